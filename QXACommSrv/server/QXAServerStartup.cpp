// CQXAServer: Start, Stop, the controller login and the communications handler.
#include "QXAServer.h"
#include "CommHandlers.h"
#include "ControllerMessage.h"
#include "DataFile.h"

using namespace velmora;

namespace {

constexpr HRESULT kModelNotSupported = static_cast<HRESULT>(0xC0000003);
constexpr HRESULT kAccessCodeRefused = static_cast<HRESULT>(0xC0000004);
constexpr wchar_t kDataFileName[] = L"QXAINFO.DAT";

}  // namespace

// ---------------------------------------------------------------------------------------
// Start-up and stop

STDMETHODIMP CQXAServer::Start() {
    HRESULT hr = StartUp();
    // What the start's downloads brought, and what the update threads caught while it ran, fires
    // once the object is interactive, with no lock held.
    if (SUCCEEDED(hr)) FireDeferredEvents();
    return hr;
}

HRESULT CQXAServer::StartUp() {
    {
        CritSecLock guard(lifecycle_);
        if (CurrentStatus() == ssInteractive) return S_OK;
        SetStatus(ssStarting);
        // Opened once per process; a file already open becomes this object's to close.
        HRESULT hr = OpenDataFile(kDataFileName);
        if (FAILED(hr)) return Fail(hr);
        SetStatus(ssLoadingExtensions);
    }
    {
        // Outside the lifecycle lock: the extensions call back into this object as they start.
        ComPtr<IDispatch> extensions;
        GetCollection(kExtensionsEntry, extensions.Receive());
    }

    CritSecLock guard(lifecycle_);
    // Another client's Start may have finished meanwhile.
    if (CurrentStatus() == ssInteractive) return S_OK;
    // A handler that LoadSetup has just connected is not taken down and up again: opening a
    // serial port costs, and the controller sees the line drop.
    bool connectedHere = false;
    if (!CurrentHandler()) {
        HRESULT hr = LoadSetup();
        if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return Fail(hr);
        connectedHere = SUCCEEDED(hr);
    }
    HRESULT hr = ConnectAndLoginLocked(!connectedHere);
    if (FAILED(hr)) return Fail(hr);
    hr = LoadControllerData();
    if (FAILED(hr)) return Fail(hr);
    VARIANT_BOOL setTime;
    {
        CritSecLock lock(state_);
        setTime = setControllerTime_;
    }
    // A failed setting is logged and waits for midnight; the start goes on.
    if (setTime == VARIANT_TRUE) SetControllerTimeNow();
    SetStatus(ssInteractive);
    return hr;
}

HRESULT CQXAServer::ConnectAndLogin() {
    return Relogin(LinkGeneration());
}

HRESULT CQXAServer::Relogin(ULONG seen) {
    // An update thread must never wait here: Stop may be waiting for that very thread.
    if (!lifecycle_.TryEnter()) return S_FALSE;
    HRESULT hr = LinkGeneration() != seen ? S_OK : ConnectAndLoginLocked();
    lifecycle_.Leave();
    return hr;
}

HRESULT CQXAServer::ConnectAndLoginLocked(bool reconnect) {
    HRESULT hr = LoginOverLink(reconnect);
    if (SUCCEEDED(hr)) ++linkGeneration_;
    return hr;
}

HRESULT CQXAServer::LoginOverLink(bool reconnect) {
    Bstr code;
    {
        CritSecLock lock(state_);
        code = accessCode_;
    }
    if (code.Length() != 4) return kAccessCodeRefused;
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return E_FAIL;
    if (reconnect) {
        RETURN_IF_FAILED(handler->Disconnect());
        RETURN_IF_FAILED(handler->Connect());
    }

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
    RETURN_IF_FAILED(LearnController());
    if (GetModelClass() == -1) return kModelNotSupported;
    SetStatus(ssLoadingSetup);
    VARIANT_BOOL download;
    {
        CritSecLock lock(state_);
        download = downloadSetup_;
    }
    if (download == VARIANT_TRUE) {
        RETURN_IF_FAILED(DownloadSetupNow(VARIANT_FALSE));
    } else {
        Variant setup;
        RETURN_IF_FAILED(LoadSystemSetup(setup.Get()));
        SwapSystemSetup(setup.Get());
    }
    SetStatus(ssLoadingNames);
    VARIANT_BOOL downloadNames;
    {
        CritSecLock lock(state_);
        downloadNames = downloadNames_;
    }
    if (downloadNames == VARIANT_TRUE) {
        // Also loads the friendly names and initialises the collections.
        RETURN_IF_FAILED(DownloadNamesNow(VARIANT_FALSE));
    } else {
        if (FAILED(LoadNames())) RETURN_IF_FAILED(DownloadAndStoreNames());
        if (SUCCEEDED(LoadFriendlyNames())) InitCollections();
    }
    SetStatus(ssInitializing);
    return S_OK;
}

STDMETHODIMP CQXAServer::Stop() {
    // Reset waits for the update threads, which never wait for this lock (ConnectAndLogin).
    CritSecLock guard(lifecycle_);
    Reset();
    DisconnectControllerLocked();
    return S_OK;
}

STDMETHODIMP CQXAServer::Reset() {
    for (int i = 0; i < kControllerCollections; ++i) {
        ComPtr<IDispatch> entry;
        {
            CritSecLock lock(state_);
            // The two event logs stay for the life of the service: a restart goes on with them.
            if (i == kEventsEntry || i == kSystemEventsEntry) entry = collections_[i];
            else entry.Swap(collections_[i]);
        }
        ComPtr<IQXACollection> collection;
        if (entry && SUCCEEDED(entry.As(&collection))) collection->StopUpdate();
    }
    return S_OK;
}

HRESULT CQXAServer::DisconnectController() {
    CritSecLock guard(lifecycle_);
    return DisconnectControllerLocked();
}

HRESULT CQXAServer::DisconnectControllerLocked() {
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
// The communications handler

STDMETHODIMP CQXAServer::put_CommunicationsHandler(IDispatch* handler) {
    if (!handler) return E_INVALIDARG;
    ComPtr<IQXACommHandler> typed;
    RETURN_IF_FAILED(handler->QueryInterface(__uuidof(IQXACommHandler), typed.ReceiveVoid()));
    // The handler receives the access code and carries every frame: only the service's own
    // handler objects qualify, never an object from another process.
    if (!IsServiceCommHandler(typed.Get())) return E_INVALIDARG;
    CritSecLock guard(lifecycle_);
    const bool wasInteractive = LeaveController();
    HRESULT hr = SetHandler(typed.Get());
    if (FAILED(hr)) SetStatus(ssFailure, hr);
    else if (wasInteractive) SetStatus(ssStopped);
    return hr;
}

// A client changes the handler: the facts, the model and the collections describe a controller
// that may no longer be the one on the line, so they are dropped and the interactive state is
// left (its caller reports it) until a Start learns the new one.
bool CQXAServer::LeaveController() {
    const bool wasInteractive = CurrentStatus() == ssInteractive;
    if (wasInteractive) Reset();
    ForgetController();
    return wasInteractive;
}

HRESULT CQXAServer::SetHandler(IQXACommHandler* handler) {
    ComPtr<IQXACommHandler> old;
    {
        CritSecLock lock(state_);
        old.Swap(handler_);
        handler_ = handler;
    }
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

HRESULT CQXAServer::MakeHandler(REFCLSID clsid, IStream* settings, bool mustBeOwnHandler) {
    ComPtr<IQXACommHandler> handler;
    RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXACommHandler),
                                      handler.ReceiveVoid()));
    if (mustBeOwnHandler && !IsServiceCommHandler(handler.Get())) return E_ACCESSDENIED;
    ComPtr<IPersistStreamInit> persist;
    if (SUCCEEDED(handler.As(&persist))) {
        persist->InitNew();
        if (settings) persist->Load(settings);
    }
    return SetHandler(handler.Get());
}
