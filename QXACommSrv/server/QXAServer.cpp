#include "QXAServer.h"
#include "CommHandlers.h"
#include "ControllerMessage.h"
#include "PersistStream.h"
#include "ServiceResources.h"
#include "com/ErrorInfo.h"
#include "com/Registrar.h"

#include <cstring>

using namespace velmora;

namespace {

constexpr HRESULT kModelNotSupported = static_cast<HRESULT>(0xC0000003);
constexpr HRESULT kAccessCodeRefused = static_cast<HRESULT>(0xC0000004);
constexpr wchar_t kDataFileName[] = L"QXAINFO.DAT";
constexpr wchar_t kSetupStream[] = L"Setup";
constexpr wchar_t kProgId[] = L"Nerova.QXAServer";

constexpr wchar_t kControllerSettingsKey[] = L"SOFTWARE\\Corvella\\Velmora\\Controller";
constexpr wchar_t kDefaultAccessCodeValue[] = L"DefaultAccessCode";
constexpr wchar_t kFactoryAccessCode[] = L"5937";

const DWORD kStreamModeRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
const DWORD kStreamModeWrite = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// The fixed 16-byte form of a VARIANT in the Setup stream: type, 6 reserved bytes, 8-byte value.
void WriteVariantBytes(const VARIANT& v, BYTE (&out)[16]) {
    memset(out, 0, sizeof out);
    VARTYPE vt = V_VT(&v);
    memcpy(out, &vt, 2);
    if (vt == VT_DATE) {
        DATE d = V_DATE(&v);
        memcpy(out + 8, &d, 8);
    }
}

void ReadVariantBytes(const BYTE (&in)[16], VARIANT* v) {
    VariantClear(v);
    VARTYPE vt;
    memcpy(&vt, in, 2);
    // Only the two forms this stream holds are taken; anything else reads as empty.
    if (vt == VT_DATE) {
        V_VT(v) = VT_DATE;
        memcpy(&V_DATE(v), in + 8, 8);
    }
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

CQXAServer::CQXAServer() : events_(this, __uuidof(_DQXAServerEvents)) {
    VariantInit(&setupLastDownload_);
    VariantInit(&namesLastDownload_);
    VariantInit(&systemSetup_);
    AddConnectionPoint(&events_);
}

CQXAServer::~CQXAServer() {
    VariantClear(&setupLastDownload_);
    VariantClear(&namesLastDownload_);
    VariantClear(&systemSetup_);
}

HRESULT CQXAServer::FinalConstruct() {
    accessCode_ = DefaultAccessCode();
    LoadEnabledModels(ServiceResourceModule());
    return S_OK;
}

void CQXAServer::FinalRelease() {
    Stop();
    for (auto& cb : callbacks_) cb.Reset();
    events_.UnadviseAll();
    dataFile_.Reset();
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
    {
        CritSecLock lock(state_);
        status_ = status;
    }
    if (status == ssFailure) ReportError(hr);
    VARIANT arg;
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = status;
    InvokeCallback(kStatusCallbackSlot, arg);
    FireServerStatusChange(status);
    ComPtr<IDispatch> extensions;
    {
        CritSecLock lock(state_);
        extensions = collections_[kExtensionsEntry];
    }
    if (extensions) {
        // Every loaded extension hears of every status change.
        ComPtr<ICollection> list;
        LONG count = 0;
        if (SUCCEEDED(extensions.As(&list)) && SUCCEEDED(list->get_Count(&count))) {
            for (LONG i = 1; i <= count; ++i) {
                Variant index(i), item;
                VARIANT noKey;
                V_VT(&noKey) = VT_ERROR;
                V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
                if (FAILED(list->Item(*index.Get(), noKey, item.Receive())) || item.Type() != VT_DISPATCH) continue;
                ComPtr<IQXAServerExtension> ext;
                if (V_DISPATCH(item.Get()) &&
                    SUCCEEDED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAServerExtension), ext.ReceiveVoid())))
                    ext->ServerStatusChange(status);
            }
        }
    }
    return S_OK;
}

HRESULT CQXAServer::Fail(HRESULT hr) {
    SetStatus(ssFailure, hr);
    return hr;
}

HRESULT CQXAServer::ReportError(HRESULT hr) {
    {
        CritSecLock lock(state_);
        lastFailure_ = hr;
    }
    char* text = nullptr;
    if (SUCCEEDED(GetErrorText(ServiceResourceModule(), hr, &text)) && text) {
        int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
        std::wstring wide(n > 0 ? n : 1, L'\0');
        MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
        SetErrorText(hr, wide.c_str(), __uuidof(IQXAServer), kProgId);
        LocalFree(text);
    }
    return S_OK;
}

HRESULT CQXAServer::FireServerStatusChange(ServerStatus status) {
    HRESULT result = S_OK;
    for (auto& sink : events_.Snapshot<_DQXAServerEvents>()) result = sink->OnServerStatusChange(status);
    return result;
}

HRESULT CQXAServer::SetCallback(int slot, const VARIANT& value) {
    if (V_VT(&value) != VT_DISPATCH && V_VT(&value) != VT_NULL) return E_UNEXPECTED;
    ComPtr<IDispatch> old;
    {
        CritSecLock lock(state_);
        old.Swap(callbacks_[slot]);
        if (V_VT(&value) == VT_DISPATCH) callbacks_[slot] = V_DISPATCH(&value);
    }
    try {
        old.Reset();  // released outside the lock: it may be a call into another process
    } catch (...) {
        old.Detach();
    }
    return S_OK;
}

void CQXAServer::InvokeCallback(int slot, const VARIANT& argument) {
    ComPtr<IDispatch> callback;
    {
        CritSecLock lock(state_);
        callback = callbacks_[slot];
    }
    if (!callback) return;
    VARIANT arg = argument;
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    Variant result;
    try {
        callback->Invoke(DISPID_VALUE, IID_NULL, 0x400, DISPATCH_METHOD, &params, result.Receive(), nullptr, nullptr);
    } catch (...) {
        // A callback that throws is dropped; the firing goes on.
        CritSecLock lock(state_);
        if (callbacks_[slot].Get() == callback.Get()) callbacks_[slot].Detach();
    }
}

// ---------------------------------------------------------------------------------------
// Start-up and stop

STDMETHODIMP CQXAServer::Start() {
    CritSecLock guard(lifecycle_);
    if (CurrentStatus() == ssInteractive) return S_OK;
    {
        // A new start learns the controller afresh.
        CritSecLock lock(state_);
        facts_.Clear();
    }
    ResetControllerModel();
    SetStatus(ssStarting);

    bool haveFile;
    {
        CritSecLock lock(state_);
        haveFile = static_cast<bool>(dataFile_);
    }
    if (!haveFile) {
        HRESULT hr = OpenDataFile(kDataFileName);
        if (FAILED(hr)) return Fail(hr);
    }

    SetStatus(ssLoadingExtensions);
    {
        ComPtr<IDispatch> extensions;
        GetCollection(kExtensionsEntry, extensions.Receive());
    }

    if (!CurrentHandler()) {
        HRESULT hr = LoadSetup();
        if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return Fail(hr);
    }

    HRESULT hr = ConnectAndLogin();
    if (FAILED(hr)) return Fail(hr);

    hr = LoadControllerData();
    if (FAILED(hr)) return Fail(hr);
    SetStatus(ssInteractive);
    return hr;
}

HRESULT CQXAServer::ConnectAndLogin() {
    CritSecLock guard(lifecycle_);
    Bstr code;
    {
        CritSecLock lock(state_);
        code = accessCode_;
    }
    if (code.Length() != 4) return kAccessCodeRefused;
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return E_FAIL;
    RETURN_IF_FAILED(handler->Disconnect());
    RETURN_IF_FAILED(handler->Connect());

    ControllerReply reply;
    HRESULT hr = SendControllerRequest(handler.Get(), true, kAckFrame, sizeof kAckFrame, &reply);
    if (FAILED(hr)) return hr;
    if (reply.Empty()) return E_UNEXPECTED;
    if (reply.IsAck()) return hr;  // the controller's session is already open

    BYTE login[9] = {kMessageStart, 0x05, cmtLogin, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) login[3 + i] = static_cast<BYTE>(code.Get()[i] - L'0');
    SetMessageCrc(login, sizeof login);
    hr = SendControllerRequest(handler.Get(), true, login, sizeof login, &reply);
    if (FAILED(hr)) return hr;
    return reply.IsAck() ? hr : kAccessCodeRefused;
}

HRESULT CQXAServer::LoadControllerData() {
    RETURN_IF_FAILED(RequestSystemInformation());
    if (GetModelClass() == -1) return kModelNotSupported;
    SetStatus(ssLoadingSetup);
    SetStatus(ssLoadingNames);
    InitCollections();
    SetStatus(ssInitializing);
    return S_OK;
}

STDMETHODIMP CQXAServer::Stop() {
    CritSecLock guard(lifecycle_);
    Reset();
    DisconnectController();
    return S_OK;
}

STDMETHODIMP CQXAServer::Reset() {
    for (int i = 0; i < kControllerCollections; ++i) {
        ComPtr<IDispatch> entry;
        {
            CritSecLock lock(state_);
            entry.Swap(collections_[i]);
        }
        ComPtr<IQXACollection> collection;
        if (entry && SUCCEEDED(entry.As(&collection))) collection->StopUpdate();
    }
    return S_OK;
}

HRESULT CQXAServer::DisconnectController() {
    CritSecLock guard(lifecycle_);
    SetStatus(ssStopping);
    ComPtr<IQXACommHandler> handler;
    {
        CritSecLock lock(state_);
        handler.Swap(handler_);
    }
    HRESULT hr = S_OK;
    if (handler) {
        ControllerReply reply;
        hr = SendControllerRequest(handler.Get(), true, kLogoutRequest, sizeof kLogoutRequest, &reply);
        handler->Disconnect();
    }
    if (SUCCEEDED(hr)) SetStatus(ssStopped);
    else SetStatus(ssFailure, hr);
    return hr;
}

STDMETHODIMP CQXAServer::InitCollections() {
    for (int i = 0; i < kControllerCollections; ++i) {
        ComPtr<IDispatch> entry;
        ComPtr<IQXACollection> collection;
        if (SUCCEEDED(GetCollection(i, entry.Receive())) && SUCCEEDED(entry.As(&collection))) collection->Init();
    }
    return S_OK;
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
    ComPtr<IDispatch> made;
    RETURN_IF_FAILED(CreateCollection(index, made.Receive()));
    CritSecLock lock(state_);
    // Two first uses on two threads keep the first one made.
    if (!collections_[index]) collections_[index] = made;
    return collections_[index].CopyTo(out);
}

HRESULT CQXAServer::CreateCollection(int index, IDispatch** out) {
    switch (index) {
    case kCommHandlersEntry:
        return CreateCommHandlers(out);
    default:
        // The controller's object collections and the extension host come with the object model.
        return E_NOTIMPL;
    }
}

STDMETHODIMP CQXAServer::get_Expansions(IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    int modelClass = GetModelClass();
    if (modelClass == 0 || modelClass == 3 || modelClass == 9) return CO_E_NOT_SUPPORTED;
    return GetCollection(8, out);
}

// ---------------------------------------------------------------------------------------
// The communications handler

STDMETHODIMP CQXAServer::put_CommunicationsHandler(IDispatch* handler) {
    if (!handler) return E_INVALIDARG;
    ComPtr<IQXACommHandler> typed;
    RETURN_IF_FAILED(handler->QueryInterface(__uuidof(IQXACommHandler), typed.ReceiveVoid()));
    // The handler receives the access code and carries every frame: only the service's own
    // handler objects qualify, never an object from another process.
    if (!IsServiceCommHandler(typed.Get())) return E_INVALIDARG;
    CritSecLock guard(lifecycle_);
    HRESULT hr = SetHandler(typed.Get());
    if (FAILED(hr)) SetStatus(ssFailure, hr);
    return hr;
}

HRESULT CQXAServer::SetHandler(IQXACommHandler* handler) {
    ComPtr<IQXACommHandler> old;
    {
        CritSecLock lock(state_);
        old.Swap(handler_);
        handler_ = handler;
        facts_.Clear();
    }
    ResetControllerModel();
    if (old) old->Disconnect();
    old.Reset();
    return handler ? handler->Connect() : S_OK;
}

STDMETHODIMP CQXAServer::get_CommunicationsHandler(IDispatch** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return E_UNEXPECTED;
    return handler->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

HRESULT CQXAServer::MakeHandler(REFCLSID clsid, IStream* settings) {
    ComPtr<IQXACommHandler> handler;
    RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXACommHandler),
                                      handler.ReceiveVoid()));
    {
        CritSecLock lock(state_);
        handler_ = handler;
        facts_.Clear();
    }
    ResetControllerModel();
    ComPtr<IPersistStreamInit> persist;
    if (SUCCEEDED(handler.As(&persist))) {
        persist->InitNew();
        if (settings) persist->Load(settings);
    }
    return handler->Connect();
}

// ---------------------------------------------------------------------------------------
// The data file and the Setup stream

HRESULT CQXAServer::OpenDataFile(const wchar_t* name) {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return E_FAIL;
    slash[1] = 0;
    if (wcslen(path) + wcslen(name) > MAX_PATH - 1) return E_FAIL;
    wcscat(path, name);
    ComPtr<IStorage> storage;
    const DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DIRECT;
    HRESULT hr = StgOpenStorage(path, nullptr, mode, nullptr, 0, storage.Receive());
    if (hr == STG_E_FILENOTFOUND) hr = StgCreateDocfile(path, mode | STGM_CREATE, 0, storage.Receive());
    if (FAILED(hr)) return hr;
    CritSecLock lock(state_);
    dataFile_ = storage;
    return S_OK;
}

STDMETHODIMP CQXAServer::LoadSetup() {
    ComPtr<IStorage> file;
    {
        CritSecLock lock(state_);
        file = dataFile_;
    }
    if (!file) return E_FAIL;
    CritSecLock guard(lifecycle_);

    HRESULT hr = S_OK;
    ComPtr<IStream> stream;
    hr = file->OpenStream(kSetupStream, nullptr, kStreamModeRead, 0, stream.Receive());
    if (SUCCEEDED(hr)) {
        wchar_t code[5] = {};
        BYTE when[16];
        VARIANT_BOOL flag = 0;
        CLSID clsid;
        // Fields in order; the first short read ends the reading, keeping what was read.
        do {
            if ((hr = ReadStreamBytes(stream.Get(), code, sizeof code)) != S_OK) break;
            code[4] = 0;
            put_AccessCode(Bstr(code).Get());
            if ((hr = ReadStreamBytes(stream.Get(), &flag, 2)) != S_OK) break;
            put_DownloadSetup(flag);
            if ((hr = ReadStreamBytes(stream.Get(), when, 16)) != S_OK) break;
            {
                CritSecLock lock(state_);
                ReadVariantBytes(when, &setupLastDownload_);
            }
            if ((hr = ReadStreamBytes(stream.Get(), &flag, 2)) != S_OK) break;
            put_DownloadNames(flag);
            if ((hr = ReadStreamBytes(stream.Get(), when, 16)) != S_OK) break;
            {
                CritSecLock lock(state_);
                ReadVariantBytes(when, &namesLastDownload_);
            }
            if ((hr = ReadStreamBytes(stream.Get(), &flag, 2)) != S_OK) break;
            put_SetControllerTime(flag);
            if ((hr = ReadStreamBytes(stream.Get(), &clsid, sizeof clsid)) != S_OK) break;
            hr = MakeHandler(clsid, stream.Get());
        } while (false);
        if (hr == S_FALSE) hr = S_OK;  // a short stream is no failure of its own
        stream.Reset();
    }
    if (!CurrentHandler()) {
        // No handler named (or it could not be made): the serial handler with its defaults.
        return MakeHandler(CLSID_QXACommHandlerSerial, nullptr);
    }
    return hr;
}

STDMETHODIMP CQXAServer::SaveSetup() {
    ComPtr<IStorage> file;
    Bstr code;
    VARIANT_BOOL downloadSetup, downloadNames, setTime;
    BYTE setupWhen[16], namesWhen[16];
    {
        CritSecLock lock(state_);
        file = dataFile_;
        code = accessCode_;
        downloadSetup = downloadSetup_;
        downloadNames = downloadNames_;
        setTime = setControllerTime_;
        WriteVariantBytes(setupLastDownload_, setupWhen);
        WriteVariantBytes(namesLastDownload_, namesWhen);
    }
    if (!file) return E_FAIL;
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(file->CreateStream(kSetupStream, kStreamModeWrite, 0, 0, stream.Receive()));
    wchar_t codeField[5] = {};
    for (UINT i = 0; i < code.Length() && i < 5; ++i) codeField[i] = code.Get()[i];
    HRESULT hr = S_OK;
    do {
        if (FAILED(hr = WriteStreamBytes(stream.Get(), codeField, sizeof codeField))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), &downloadSetup, 2))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), setupWhen, 16))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), &downloadNames, 2))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), namesWhen, 16))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), &setTime, 2))) break;
        ComPtr<IQXACommHandler> handler = CurrentHandler();
        ComPtr<IPersistStreamInit> persist;
        if (handler && SUCCEEDED(handler.As(&persist))) {
            CLSID clsid = CLSID_NULL;
            persist->GetClassID(&clsid);
            if (!IsEqualCLSID(clsid, CLSID_NULL)) {
                if (FAILED(hr = WriteStreamBytes(stream.Get(), &clsid, sizeof clsid))) break;
                hr = persist->Save(stream.Get(), TRUE);
            }
        }
    } while (false);
    stream->Commit(STGC_DEFAULT);
    return hr;
}

// ---------------------------------------------------------------------------------------
// Controller facts

HRESULT CQXAServer::RequestSystemInformation() {
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return S_FALSE;
    ControllerFacts facts;
    {
        CritSecLock lock(state_);
        facts = facts_;
    }
    HRESULT hr = ::RequestSystemInformation(handler.Get(), ServiceResourceModule(), &facts);
    CritSecLock lock(state_);
    // A handler change meanwhile makes these facts stale.
    if (handler_.Get() == handler.Get()) facts_ = facts;
    return hr;
}

// Model and Version: the cached text; before the object is interactive the unknown-model text;
// otherwise asked of the controller.
HRESULT CQXAServer::GetControllerFact(Bstr ControllerFacts::*field, BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    {
        CritSecLock lock(state_);
        if ((facts_.*field).Get()) return (facts_.*field).CopyTo(value);
    }
    if (CurrentStatus() != ssInteractive) {
        *value = SysAllocString(LoadServiceString(kUnknownModelString).c_str());
        return S_OK;
    }
    HRESULT hr = RequestSystemInformation();
    CritSecLock lock(state_);
    (facts_.*field).CopyTo(value);
    return hr;
}

STDMETHODIMP CQXAServer::get_Model(BSTR* value) { return GetControllerFact(&ControllerFacts::model, value); }
STDMETHODIMP CQXAServer::get_Version(BSTR* value) { return GetControllerFact(&ControllerFacts::version, value); }

STDMETHODIMP CQXAServer::get_PhoneNumber(BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    bool cached;
    {
        CritSecLock lock(state_);
        cached = facts_.phone.Get() != nullptr;
    }
    if (!cached) RETURN_IF_FAILED(RequestSystemInformation());
    CritSecLock lock(state_);
    return facts_.phone.CopyTo(value);
}

STDMETHODIMP CQXAServer::get_SystemParametersInfo(VARIANT item, VARIANT* value) {
    if (!value) return E_POINTER;
    Variant setup;
    {
        CritSecLock lock(state_);
        VariantCopy(setup.Get(), &systemSetup_);
    }
    return ::SystemParametersInfo(*setup.Get(), item, value);
}

// ---------------------------------------------------------------------------------------
// Simple properties

STDMETHODIMP CQXAServer::put_AccessCode(BSTR code) {
    CritSecLock lock(state_);
    accessCode_ = Bstr(code, SysStringLen(code));
    return S_OK;
}

STDMETHODIMP CQXAServer::get_AccessCode(BSTR* code) {
    if (!code) return E_POINTER;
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
STDMETHODIMP CQXAServer::get_ProductVersion(BSTR* value) { return value ? (*value = nullptr, E_NOTIMPL) : E_POINTER; }
STDMETHODIMP CQXAServer::get_Date(VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_TimeZone(VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_DaylightSavings(VARIANT_BOOL*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_Sunrise(VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_Sunset(VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_TemperatureFormat(VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_BatteryLevel(VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_SystemInformation(IQXASystemInformation** out) { return out ? (*out = nullptr, E_NOTIMPL) : E_POINTER; }
STDMETHODIMP CQXAServer::get_Utils(IDispatch** out) { return out ? (*out = nullptr, E_NOTIMPL) : E_POINTER; }
STDMETHODIMP CQXAServer::OnStartPage(IUnknown*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::OnEndPage() { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::Login(VARIANT, VARIANT, VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::Logout(VARIANT) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::DownloadSetupNow(VARIANT_BOOL) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_DownloadSetupStatus(DownloadStatus* status) { return ReadField(setupStatus_, status); }
STDMETHODIMP CQXAServer::DownloadNamesNow(VARIANT_BOOL) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::get_DownloadNamesStatus(DownloadStatus* status) { return ReadField(namesStatus_, status); }
STDMETHODIMP CQXAServer::SetControllerTimeNow() { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::SaveStatusXML(VARIANT) { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::SaveFriendlyNames() { return E_NOTIMPL; }
STDMETHODIMP CQXAServer::FireEvent(IDispatch*) { return E_NOTIMPL; }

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
    {
        CritSecLock lock(state_);
        failure = lastFailure_;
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
