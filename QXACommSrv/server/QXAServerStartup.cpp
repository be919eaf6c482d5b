// CQXAServer: Start, Stop, the controller login and the communications handler.
#include "QXAServer.h"
#include "CommHandlers.h"
#include "ControllerMessage.h"
#include "DataFile.h"
#include "AtomicRequestLock.h"
#include "CollectionImpl.h"

using namespace velmora;

namespace {

constexpr HRESULT kModelNotSupported = static_cast<HRESULT>(0xC0000003);
constexpr HRESULT kAccessCodeRefused = static_cast<HRESULT>(0xC0000004);
constexpr wchar_t kDataFileName[] = L"QXAINFO.DAT";

}  // namespace

// ---------------------------------------------------------------------------------------
// Start-up and stop

STDMETHODIMP CQXAServer::Start() {
    // Whoever asks, the start's work (the extensions, the collections, the events it brought) is
    // the service's own.
    ServiceCall own;
    HRESULT hr = StartUp();
    // What the start's downloads brought, and what the update threads caught while it ran, fires
    // once the object is interactive, with no lock held.
    if (SUCCEEDED(hr)) FireDeferredEvents();
    return hr;
}

HRESULT CQXAServer::StartUp() {
    {
        CritSecLock guard(lifecycle_);
        if (StopPending()) return E_ABORT;
        if (CurrentStatus() == ssInteractive) return S_OK;
        SetStatus(ssStarting);
        // Opened once per process; a file already open becomes this object's to close.
        RETURN_IF_FAILED(StartStep(OpenDataFile(kDataFileName)));
        SetStatus(ssLoadingExtensions);
    }
    {
        // Outside the lifecycle lock: the extensions call back into this object as they start.
        ComPtr<IDispatch> extensions;
        GetCollection(kExtensionsEntry, extensions.Receive());
    }

    CritSecLock guard(lifecycle_);
    if (StopPending()) return E_ABORT;
    // Another client's Start may have finished meanwhile.
    if (CurrentStatus() == ssInteractive) return S_OK;
    {
        // A handler that LoadSetup has just connected is not taken down and up again: opening a
        // serial port costs, and the controller sees the line drop. From its opening to the end
        // of the login, the link serves this thread alone.
        AtomicRequest login;
        bool connectedHere = false;
        if (!CurrentHandler()) {
            HRESULT hr = LoadSetupHolding(&login);
            if (hr != STG_E_FILENOTFOUND) RETURN_IF_FAILED(StartStep(hr));
            connectedHere = SUCCEEDED(hr);
        }
        RETURN_IF_FAILED(StartStep(ConnectAndLoginLocked(!connectedHere)));
    }
    HRESULT hr = StartStep(LoadControllerData());
    if (FAILED(hr)) return hr;
    VARIANT_BOOL setTime;
    {
        CritSecLock lock(state_);
        setTime = setControllerTime_;
    }
    // A failed setting is logged and waits for midnight; the start goes on.
    if (setTime == VARIANT_TRUE) SetControllerTimeNow();
    RETURN_IF_FAILED(StartStep(S_OK));
    SetStatus(ssInteractive);
    return hr;
}

HRESULT CQXAServer::StartStep(HRESULT hr) {
    // The Stop that is waiting for this Start sets the status itself.
    if (StopPending()) return E_ABORT;
    return FAILED(hr) ? Fail(hr) : hr;
}

namespace {

// The service's own handlers through their in-process side; a test's handler as it is.
HRESULT ConnectHandler(IQXACommHandler* handler) {
    if (ComPtr<IQXALink> link = LinkOf(handler)) return link->OpenLink();
    return handler->Connect();
}

HRESULT DisconnectHandler(IQXACommHandler* handler) {
    if (ComPtr<IQXALink> link = LinkOf(handler)) return link->CloseLink();
    return handler->Disconnect();
}

}  // namespace

HRESULT CQXAServer::ConnectAndLogin() {
    return Relogin(LinkGeneration());
}

HRESULT CQXAServer::Relogin(ULONG seen) {
    // An update thread must never wait here: Stop may be waiting for that very thread.
    if (!lifecycle_.TryEnter()) return S_FALSE;
    HRESULT hr = S_FALSE;
    if (!loggingIn_) hr = LinkGeneration() != seen ? S_OK : ReloginLocked();
    lifecycle_.Leave();
    return hr;
}

HRESULT CQXAServer::ReloginLocked() {
    // A session that is open but not logged in to would carry the other requests to a controller
    // that refuses them: a failed login closes it again before anything else goes out, and the
    // update threads' failed rounds ask for the next login.
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    AtomicRequest login;
    login.Take(handler.Get());
    HRESULT hr = ConnectAndLoginLocked();
    if (FAILED(hr) && handler) DisconnectHandler(handler.Get());
    return hr;
}

void LinkLostHook(IQXACommHandler* handler) {
    if (ComPtr<IQXAServer> root = ProcessRootServer()) static_cast<CQXAServer*>(root.Get())->RecoverLink(handler);
}

HRESULT CQXAServer::RecoverLink(IQXACommHandler* handler) {
    if (StopPending() || CurrentStatus() != ssInteractive || CurrentHandler().Get() != handler) return S_FALSE;
    // Never waited for: a Start, Stop or handler change looks after the link itself.
    if (!lifecycle_.TryEnter()) return S_FALSE;
    HRESULT hr = S_FALSE;
    ComPtr<IQXALink> link = LinkOf(handler);
    // Another thread may have opened it again meanwhile; this very thread's login, whose own
    // request found the session gone, is not begun again from inside.
    if (link && link->Lost() && !loggingIn_ && !StopPending() && CurrentStatus() == ssInteractive &&
        CurrentHandler().Get() == handler)
        hr = ReloginLocked();
    lifecycle_.Leave();
    return hr;
}

HRESULT CQXAServer::ConnectAndLoginLocked(bool reconnect) {
    loggingIn_ = true;
    HRESULT hr = LoginOverLink(reconnect);
    loggingIn_ = false;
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
    // Nothing but the login reaches the controller until it is done: a controller refuses every
    // other request before it, and a refused refresh would leave a change unseen.
    AtomicRequest alone(handler.Get());
    if (!alone.Held()) return kLinkAborted;
    if (reconnect) {
        // A session found gone does not answer its end either, and the handler is closed all the
        // same: that failure does not keep the link from being opened again at once.
        ComPtr<IQXALink> link = LinkOf(handler.Get());
        const bool gone = link && link->Lost();
        const HRESULT closed = DisconnectHandler(handler.Get());
        if (FAILED(closed) && !gone) return closed;
        RETURN_IF_FAILED(ConnectHandler(handler.Get()));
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
    if (StopPending()) return E_ABORT;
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
    if (StopPending()) return E_ABORT;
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
        // Apart from a names download a client may have started: each would add every element.
        CritSecLock one(namesDownload_);
        if (FAILED(LoadNames())) RETURN_IF_FAILED(DownloadAndStoreNames());
        if (SUCCEEDED(LoadFriendlyNames())) InitControllerCollections();
    }
    if (StopPending()) return E_ABORT;
    SetStatus(ssInitializing);
    return S_OK;
}

namespace {

// How long a Stop waits, all together, for the update threads it stopped. They end at once (the
// link is aborted and their waits end on their stop event); one that is calling out to a client
// is left to its own stop flag.
constexpr DWORD kStopThreadsBudgetMs = 2000;
// How long the logout waits for the link's lock (a client's lease included).
constexpr DWORD kLogoutLockWaitMs = kAtomicLeaseMs;

}  // namespace

STDMETHODIMP CQXAServer::Stop() {
    ServiceCall own;  // whoever asks, the collections are stopped by the service's own code
    BeginStop();
    std::vector<ComPtr<IQXACollection>> stopped;
    {
        CritSecLock guard(lifecycle_);
        // A Start this Stop cancelled never logged in: its end is a stop, not a failed logout.
        const ServerStatus before = CurrentStatus();
        const bool startCancelled = before == ssStarting || before == ssLoadingExtensions ||
                                    before == ssLoadingSetup || before == ssLoadingNames || before == ssInitializing;
        // Stopping first: no client reads the emptied collections as interactive ones.
        SetStatus(ssStopping);
        {
            // Signalled here, waited for below outside the lock.
            collection_detail::StopWaitBudget signalOnly(0);
            for (int i = 0; i < kControllerCollections; ++i) {
                ComPtr<IDispatch> entry;
                {
                    CritSecLock lock(state_);
                    // The two event logs stay for the life of the service: a restart goes on with them.
                    if (i == kEventsEntry || i == kSystemEventsEntry) entry = collections_[i];
                    else entry.Swap(collections_[i]);
                }
                ComPtr<IQXACollection> collection;
                if (!entry || FAILED(entry.As(&collection))) continue;
                collection->StopUpdate();
                if (i != kEventsEntry && i != kSystemEventsEntry) stopped.push_back(collection);
            }
        }
        DisconnectControllerLocked(startCancelled);
        // A start refreshes everything anew.
        ForgetKeptRefreshes();
    }
    // The released collections' threads, outside the lock: one that calls back (a script's
    // callback that calls Start) is not held up by this stop, nor holds it up for long. The link
    // stays aborted meanwhile, so that none of them starts a long exchange on its way out.
    {
        collection_detail::StopWaitBudget budget(kStopThreadsBudgetMs);
        for (auto& collection : stopped) collection->StopUpdate();
    }
    EndStop();
    return S_OK;
}

void CQXAServer::BeginStop() {
    {
        CritSecLock lock(stopEventLock_);
        if (stopsPending_++ == 0 && stopEvent_) SetEvent(stopEvent_);
    }
    // Whatever waits for the link or in an exchange (a Start's tries, an update thread, a
    // download) ends now instead of running out its time-outs.
    AbortLink(CurrentHandler().Get());
}

void CQXAServer::AbortLink(IQXACommHandler* handler) {
    ComPtr<IQXALink> link = LinkOf(handler);
    if (!link) return;
    link->Lock().Abort();
    CritSecLock lock(stopEventLock_);
    abortedLinks_.push_back(link);
}

void CQXAServer::EndStop() {
    std::vector<ComPtr<IQXALink>> aborted;
    {
        CritSecLock lock(stopEventLock_);
        if (--stopsPending_ > 0) return;
        if (stopEvent_) ResetEvent(stopEvent_);
        aborted.swap(abortedLinks_);
    }
    // Every handler the stop aborted works again.
    for (auto& link : aborted) link->Lock().Resume();
}

STDMETHODIMP CQXAServer::Reset() {
    RETURN_IF_FAILED(ServiceOnly());
    StopCollections();
    return S_OK;
}

void CQXAServer::StopCollections() {
    ServiceCall own;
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
}

HRESULT CQXAServer::DisconnectController() {
    CritSecLock guard(lifecycle_);
    SetStatus(ssStopping);
    return DisconnectControllerLocked();
}

HRESULT CQXAServer::DisconnectControllerLocked(bool failureIsStop) {
    ComPtr<IQXACommHandler> handler;
    {
        CritSecLock lock(state_);
        handler.Swap(handler_);
    }
    HRESULT hr = S_OK;
    if (handler) {
        ControllerReply reply;
        if (ComPtr<IQXALink> link = LinkOf(handler.Get())) {
            // The link stays aborted for everyone else (whatever held it lets go at once); the
            // logout is tried once, with the normal time-out, and the link's end after it.
            AtomicRequestLock& lock = link->Lock();
            AtomicRequestLock::Exempt exempt;
            if (lock.EnterFor(kLogoutLockWaitMs, true)) {
                hr = link->Exchange(kLogoutRequest, sizeof kLogoutRequest, reply.Receive(), true);
                lock.Leave();
            } else {
                hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            }
            if (SUCCEEDED(hr) && reply.Empty()) hr = E_OUTOFMEMORY;
            link->CloseLink();
        } else {
            hr = SendControllerRequest(handler.Get(), true, kLogoutRequest, sizeof kLogoutRequest, &reply);
            handler->Disconnect();
        }
    }
    if (SUCCEEDED(hr) || failureIsStop) SetStatus(ssStopped);
    else SetStatus(ssFailure, hr);
    return hr;
}

STDMETHODIMP CQXAServer::InitCollections() {
    RETURN_IF_FAILED(ServiceOnly());
    InitControllerCollections();
    return S_OK;
}

void CQXAServer::InitControllerCollections() {
    ServiceCall own;
    for (int i = 0; i < kControllerCollections; ++i) {
        ComPtr<IDispatch> entry;
        ComPtr<IQXACollection> collection;
        if (SUCCEEDED(GetCollection(i, entry.Receive())) && SUCCEEDED(entry.As(&collection))) collection->Init();
    }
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
    if (wasInteractive) StopCollections();
    ForgetController();
    return wasInteractive;
}

HRESULT CQXAServer::SetHandler(IQXACommHandler* handler, AtomicRequest* login) {
    ComPtr<IQXACommHandler> old;
    {
        CritSecLock lock(state_);
        old.Swap(handler_);
        handler_ = handler;
    }
    if (old) DisconnectHandler(old.Get());
    old.Reset();
    // A Stop that came meanwhile reaches this handler too.
    if (handler && StopPending()) AbortLink(handler);
    if (!handler) return S_OK;
    if (login) login->Take(handler);
    return ConnectHandler(handler);
}

STDMETHODIMP CQXAServer::get_CommunicationsHandler(IDispatch** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return E_UNEXPECTED;
    return handler->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

HRESULT CQXAServer::MakeHandler(REFCLSID clsid, IStream* settings, bool mustBeOwnHandler, AtomicRequest* login) {
    ComPtr<IQXACommHandler> handler;
    RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXACommHandler),
                                      handler.ReceiveVoid()));
    if (mustBeOwnHandler && !IsServiceCommHandler(handler.Get())) return E_ACCESSDENIED;
    ComPtr<IPersistStreamInit> persist;
    if (SUCCEEDED(handler.As(&persist))) {
        persist->InitNew();
        if (settings) persist->Load(settings);
    }
    return SetHandler(handler.Get(), login);
}
