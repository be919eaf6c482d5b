// CQXAServer: creation, status and its delivery, failures, the collection table, simple
// properties, class and error information.
#include "QXAServer.h"
#include "CommHandlers.h"
#include "CollectionElementImpl.h"
#include "QXAButtons.h"
#include "QXACodes.h"
#include "QXAThermostats.h"
#include "QXAUnits.h"
#include "QXAAreas.h"
#include "QXAExpansions.h"
#include "QXAMessages.h"
#include "QXAZones.h"
#include "QXATemperatureSensors.h"
#include "QXAAudioSources.h"
#include "QXAAudioZones.h"
#include "ServerExtensions.h"
#include "ServiceClasses.h"
#include "DataFile.h"
#include "ServiceResources.h"
#include "com/ErrorInfo.h"
#include "ControllerMessage.h"

using namespace velmora;

namespace {

constexpr wchar_t kProgId[] = L"Nerova.QXAServer";
constexpr wchar_t kControllerSettingsKey[] = L"SOFTWARE\\Corvella\\Velmora\\Controller";
constexpr wchar_t kDefaultAccessCodeValue[] = L"DefaultAccessCode";
constexpr wchar_t kFactoryAccessCode[] = L"5937";

// A client whose calls wait or that has gone, in the server log.
void LogClientNote(const char* text, HRESULT hr) {
    WriteServerLogError("QXACommSrv", "Events", text, ServiceResourceModule(), hr);
}

}  // namespace

Bstr DefaultAccessCode() {
    wchar_t buf[64] = {};
    DWORD size = sizeof buf;
    LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, kControllerSettingsKey, kDefaultAccessCodeValue, RRF_RT_REG_SZ,
                           nullptr, buf, &size);
    return Bstr(rc == ERROR_SUCCESS ? buf : kFactoryAccessCode);
}

// ---------------------------------------------------------------------------------------
// Creation and destruction

CQXAServer::CQXAServer()
    : events_(this, __uuidof(_DQXAServerEvents)), notifier_(&CQXAServer::DeliverStatus, &CQXAServer::HoldSelf, this) {
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    VariantInit(&setupLastDownload_);
    VariantInit(&namesLastDownload_);
    VariantInit(&systemSetup_);
    AddConnectionPoint(&events_);
    ClientQueue::SetNoteWriter(&LogClientNote);
}

CQXAServer::~CQXAServer() {
    if (stopEvent_) CloseHandle(stopEvent_);
    VariantClear(&setupLastDownload_);
    VariantClear(&namesLastDownload_);
    VariantClear(&systemSetup_);
}

HRESULT CQXAServer::FinalConstruct() {
    accessCode_ = DefaultAccessCode();
    ComPtr<IQXACollectionElement> placeholder;
    CreatePlaceholderElement(placeholder.Receive());
    {
        CritSecLock lock(state_);
        placeholder_ = placeholder;
    }
    LoadEnabledModels(ServiceResourceModule());
    SetLinkLostHook(&LinkLostHook);
    return S_OK;
}

ComPtr<IQXACollectionElement> CQXAServer::Placeholder() {
    CritSecLock lock(state_);
    return placeholder_;
}

ComPtr<IQXAServer> ProcessRootServer() {
    ComPtr<IQXAServerConfig> config;
    if (GetProcessRootObject(config.Receive()) != S_OK || !config) return {};
    // The root object's IQXAServerConfig is its IQXAServer.
    return static_cast<IQXAServer*>(config.Get());
}

ComPtr<IQXACommHandler> ProcessCommHandler() {
    ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root) return {};
    return static_cast<CQXAServer*>(root.Get())->CurrentHandler();
}

void CQXAServer::FinalRelease() {
    // The last reference may be a client's: the stop and the extensions' end are still the
    // service's own.
    ServiceCall own;
    // The daily clock setting first: its worker calls into this object.
    std::unique_ptr<DailyClock> clock;
    {
        CritSecLock lock(state_);
        clockClosed_ = true;
        clock.swap(dailyClock_);
    }
    clock.reset();
    // Nobody holds the object any more: the last status changes are delivered on this thread.
    notifier_.Shutdown();
    Stop();
    SetLinkLostHook(nullptr);
    // The extensions have heard the stop; they end while the object is still whole.
    EndExtensions();
    for (auto& cb : callbacks_) cb.Clear();
    events_.UnadviseAll();
    DataFile::Process().Close(this);
    ComPtr<IQXACollectionElement> placeholder;
    {
        CritSecLock lock(state_);
        placeholder.Swap(placeholder_);
    }
    ResetControllerModel();
}

// ---------------------------------------------------------------------------------------
// Status, failures and the events that report them

ServerStatus CQXAServer::CurrentStatus() {
    CritSecLock lock(state_);
    return status_;
}

ComPtr<IQXACommHandler> CQXAServer::CurrentHandler() {
    CritSecLock lock(state_);
    return handler_;
}

HRESULT CQXAServer::SetStatus(ServerStatus status, HRESULT hr) {
    const std::wstring text = status == ssFailure ? FailureText(hr) : std::wstring();
    bool queued;
    {
        // Stored and queued under one lock: observers hear the statuses in the order they were
        // set, and one that asks why the object failed finds that failure already recorded.
        CritSecLock lock(state_);
        status_ = status;
        if (status == ssFailure) {
            lastFailure_ = hr;
            lastFailureText_ = text;
        }
        queued = notifier_.Post(status);
    }
    if (status == ssFailure) ReportError(hr, text);
    if (!queued) DeliverStatus(status);
    return S_OK;
}

void CQXAServer::DeliverStatus(void* self, ServerStatus status) { static_cast<CQXAServer*>(self)->DeliverStatus(status); }

void CQXAServer::HoldSelf(void* self, bool hold) {
    IQXAServer* object = static_cast<CQXAServer*>(self);
    if (hold) object->AddRef();
    else object->Release();
}

void CQXAServer::DeliverStatus(ServerStatus status) {
    VARIANT arg;
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = status;
    InvokeCallback(kStatusCallbackSlot, arg);
    FireServerStatusChange(status);
    NotifyExtensions(status);
}

bool CQXAServer::WaitStatusDelivered(DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    if (!notifier_.WaitDelivered(timeoutMs)) return false;
    const ULONGLONG now = GetTickCount64();
    return ClientQueue::WaitAllServed(now < end ? static_cast<DWORD>(end - now) : 0);
}

void CQXAServer::NotifyExtensions(ServerStatus status) {
    ComPtr<IDispatch> extensions;
    {
        CritSecLock lock(state_);
        extensions = collections_[kExtensionsEntry];
    }
    // Every loaded extension hears of every status change.
    NotifyServerExtensions(extensions.Get(), status);
}

HRESULT CQXAServer::Fail(HRESULT hr) {
    SetStatus(ssFailure, hr);
    return hr;
}

HRESULT CQXAServer::ReportError(HRESULT hr) { return ReportError(hr, FailureText(hr)); }

HRESULT CQXAServer::ReportError(HRESULT hr, const std::wstring& text) {
    {
        CritSecLock lock(state_);
        lastFailure_ = hr;
        lastFailureText_ = text;
    }
    if (!text.empty()) SetErrorText(hr, text.c_str(), __uuidof(IQXAServer), kProgId);
    return S_OK;
}

std::wstring CQXAServer::FailureText(HRESULT hr) {
    // The link knows which address it tried, and the network link which of its steps failed:
    // one code stands for a controller that is silent and for one that holds another key.
    if (ComPtr<IQXALink> link = LinkOf(CurrentHandler().Get())) {
        std::wstring text;
        if (link->FailureText(hr, &text) == S_OK && !text.empty()) return text;
    }
    char* text = nullptr;
    if (FAILED(GetErrorText(ServiceResourceModule(), hr, &text)) || !text) return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
    LocalFree(text);
    return wide;
}

// The service's own sinks hear at once; a client's from its own queue (see ClientQueue).
void CQXAServer::FireServerStatusChange(ServerStatus status) {
    events_.Fire<_DQXAServerEvents>([status](_DQXAServerEvents* sink) { return sink->OnServerStatusChange(status); });
}

HRESULT CQXAServer::SetCallback(int slot, const VARIANT& value) { return callbacks_[slot].Set(value); }

// The argument is held (an event, by reference) until every client's call has been made.
void CQXAServer::InvokeCallback(int slot, const VARIANT& argument) {
    const Variant held(argument);
    callbacks_[slot].Fire([held](IDispatch* callback, bool* raised) {
        VARIANT arg = *held.Get();
        DISPPARAMS params = {&arg, nullptr, 1, 0};
        Variant result;
        try {
            return callback->Invoke(DISPID_VALUE, IID_NULL, 0x400, DISPATCH_METHOD, &params, result.Receive(), nullptr,
                                    nullptr);
        } catch (...) {
            // A callback that throws is dropped; the firing goes on.
            *raised = true;
            return S_OK;
        }
    });
}

// ---------------------------------------------------------------------------------------
// The collection table

HRESULT CQXAServer::GetCollection(int index, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index < 0 || index >= kCollectionCount) return E_FAIL;
    {
        CritSecLock lock(state_);
        if (collections_[index]) return collections_[index].CopyTo(out);
    }
    if (index == kExtensionsEntry) return MakeExtensions(out);
    ComPtr<IDispatch> made;
    RETURN_IF_FAILED(CreateCollection(index, made.Receive()));
    CritSecLock lock(state_);
    // Two first uses on two threads keep the first one made.
    if (!collections_[index]) collections_[index] = made;
    return collections_[index].CopyTo(out);
}

void CQXAServer::EndExtensions() {
    // Under the making lock: one being made is whole before it ends, and none is made after.
    CritSecLock making(extensionsMaking_);
    ComPtr<IDispatch> extensions;
    {
        CritSecLock lock(state_);
        extensionsEnded_ = true;
        extensions.Swap(collections_[kExtensionsEntry]);
    }
    // Outside the state lock: each extension's Stop may call back into this object.
    extensions.Reset();
}

HRESULT CQXAServer::MakeExtensions(IDispatch** out) {
    // Made once: making it starts every extension, and a second collection made beside it would
    // start them again and, discarded, stop the ones the first one keeps. Those who ask meanwhile
    // wait for the one being made.
    CritSecLock making(extensionsMaking_);
    {
        CritSecLock lock(state_);
        if (collections_[kExtensionsEntry]) return collections_[kExtensionsEntry].CopyTo(out);
        if (extensionsEnded_) return CO_E_SERVER_STOPPING;
    }
    // An extension that asks for the collection while it starts finds none yet.
    if (makingExtensions_) return E_UNEXPECTED;
    makingExtensions_ = true;
    ComPtr<IDispatch> made;
    HRESULT hr = CreateCollection(kExtensionsEntry, made.Receive());
    makingExtensions_ = false;
    RETURN_IF_FAILED(hr);
    CritSecLock lock(state_);
    collections_[kExtensionsEntry] = made;
    return made.CopyTo(out);
}

HRESULT CQXAServer::CreateCollection(int index, IDispatch** out) {
    // Whoever asks first, the collection fills itself (the log replays, the areas come from the
    // setup, the extensions start) as the service's own code.
    ServiceCall own;
    switch (index) {
    case 0:
        return ComObject<CQXAUnits>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 1:
        return ComObject<CQXAThermostats>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 2:
        return ComObject<CQXATemperatureSensors>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 3:
        return ComObject<CQXAZones>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 4:
        return CoCreateInstance(CLSID_QXAEvents, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(out));
    case 5:
        return CoCreateInstance(CLSID_QXASystemEvents, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(out));
    case 6:
        return ComObject<CQXAButtons>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 7:
        return ComObject<CQXACodes>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 8:
        return ComObject<CQXAExpansions>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 9:
        return ComObject<CQXAMessages>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 10:
        return ComObject<CQXAAreas>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 11:
        return ComObject<CQXAAudioSources>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case 12:
        return ComObject<CQXAAudioZones>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
    case kCommHandlersEntry:
        return CreateCommHandlers(out);
    case kExtensionsEntry:
        // Loads and starts the extensions; a failure leaves the entry empty for the next use.
        return CreateServerExtensions(out);
    default:
        // The controller's object collections come with the object model.
        return E_NOTIMPL;
    }
}

STDMETHODIMP CQXAServer::get_Expansions(IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    int modelClass = GetModelClass();
    if (modelClass == 0 || modelClass == 3 || modelClass == 9) return CO_E_NOT_SUPPORTED;
    ComPtr<IDispatch> entry;
    RETURN_IF_FAILED(GetCollection(8, entry.Receive()));
    // The start-up makes the collection empty; the first look fills it from the system status.
    ComPtr<IQXACollection> expansions;
    RETURN_IF_FAILED(entry.As(&expansions));
    long count = 0;
    expansions->get_Count(&count);
    if (count == 0) RETURN_IF_FAILED(FillExpansions(expansions.Get()));
    *out = entry.Detach();
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Simple properties

STDMETHODIMP CQXAServer::put_AccessCode(BSTR code) {
    CritSecLock lock(state_);
    accessCode_ = Bstr(code, SysStringLen(code));
    return S_OK;
}

// Another process reads the controller's access code as an administrator only; writing it stays
// open.
STDMETHODIMP CQXAServer::get_AccessCode(BSTR* code) {
    if (!code) return E_POINTER;
    *code = nullptr;
    RETURN_IF_FAILED(AdministratorsOnly());
    CritSecLock lock(state_);
    return accessCode_.CopyTo(code);
}

// Plain fields: a copy in or out under the state lock. The two dates are VT_DATE or empty, so a
// bitwise copy owns nothing.
template <class T>
HRESULT CQXAServer::StoreField(T& field, const T& value) {
    CritSecLock lock(state_);
    field = value;
    return S_OK;
}

template <class T>
HRESULT CQXAServer::ReadField(const T& field, T* value) {
    if (!value) return E_POINTER;
    CritSecLock lock(state_);
    *value = field;
    return S_OK;
}

STDMETHODIMP CQXAServer::put_DownloadSetup(VARIANT_BOOL value) { return StoreField(downloadSetup_, value); }
STDMETHODIMP CQXAServer::get_DownloadSetup(VARIANT_BOOL* value) { return ReadField(downloadSetup_, value); }
STDMETHODIMP CQXAServer::get_SetupLastDownload(VARIANT* value) { return ReadField(setupLastDownload_, value); }
STDMETHODIMP CQXAServer::put_DownloadNames(VARIANT_BOOL value) { return StoreField(downloadNames_, value); }
STDMETHODIMP CQXAServer::get_DownloadNames(VARIANT_BOOL* value) { return ReadField(downloadNames_, value); }
STDMETHODIMP CQXAServer::get_NamesLastDownload(VARIANT* value) { return ReadField(namesLastDownload_, value); }
STDMETHODIMP CQXAServer::put_SetControllerTime(VARIANT_BOOL value) { return StoreField(setControllerTime_, value); }
STDMETHODIMP CQXAServer::get_SetControllerTime(VARIANT_BOOL* value) { return ReadField(setControllerTime_, value); }

STDMETHODIMP CQXAServer::get_Status(ServerStatus* status) {
    if (!status) return E_POINTER;
    *status = CurrentStatus();
    return S_OK;
}

STDMETHODIMP CQXAServer::get_EventConnections(VARIANT* count) {
    if (!count) return E_POINTER;
    VariantInit(count);
    V_VT(count) = VT_I4;
    V_I4(count) = static_cast<LONG>(events_.Count());
    return S_OK;
}

// Members that come with the later parts of the object model.
STDMETHODIMP CQXAServer::get_DownloadSetupStatus(DownloadStatus* status) { return ReadField(setupStatus_, status); }
STDMETHODIMP CQXAServer::get_DownloadNamesStatus(DownloadStatus* status) { return ReadField(namesStatus_, status); }

// ---------------------------------------------------------------------------------------
// Class information, error information, external connections

STDMETHODIMP CQXAServer::GetClassInfo(ITypeInfo** info) { return GetModuleTypeInfo(CLSID_QXAServer, info); }

STDMETHODIMP CQXAServer::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = __uuidof(_DQXAServerEvents);
    return S_OK;
}

STDMETHODIMP CQXAServer::InterfaceSupportsErrorInfo(REFIID riid) {
    return IsEqualIID(riid, __uuidof(IQXAServer)) || IsEqualIID(riid, __uuidof(IQXAServerConfig)) ? S_OK : S_FALSE;
}

STDMETHODIMP CQXAServer::GetGUID(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    *guid = __uuidof(IQXAServer);
    return S_OK;
}

STDMETHODIMP CQXAServer::GetSource(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::GetHelpFile(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::GetHelpContext(DWORD*) { return E_NOTIMPL; }

STDMETHODIMP CQXAServer::GetDescription(BSTR* description) {
    if (!description) return E_INVALIDARG;
    *description = nullptr;
    HRESULT failure;
    std::wstring recorded;
    {
        CritSecLock lock(state_);
        failure = lastFailure_;
        recorded = lastFailureText_;
    }
    if (!recorded.empty()) {
        *description = SysAllocString(recorded.c_str());
        return *description ? S_OK : E_OUTOFMEMORY;
    }
    char* text = nullptr;
    RETURN_IF_FAILED(GetErrorText(ServiceResourceModule(), failure, &text));
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
    LocalFree(text);
    *description = SysAllocString(wide.c_str());
    return *description ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP_(DWORD) CQXAServer::AddConnection(DWORD flags, DWORD) {
    if (flags & EXTCONN_STRONG) ComModule::Lock();
    return 2;
}

STDMETHODIMP_(DWORD) CQXAServer::ReleaseConnection(DWORD flags, DWORD, BOOL) {
    if (flags & EXTCONN_STRONG) ComModule::Unlock();
    return 1;
}
