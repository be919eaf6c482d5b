// CQXAServer: the service's single root object. It owns the current communications handler,
// the data file, the collection table, the script callbacks and the cached controller facts,
// and walks its ServerStatus through the start-up sequence that every client can watch.
//
// One class, a source per concern: QXAServer.cpp (creation, status and its delivery, errors,
// simple properties, the collection table), QXAServerStartup.cpp (Start, Stop, login, the
// handler), QXAServerDataFile.cpp (the Setup stream, the setup download and its SystemSetup
// stream), QXAServerController.cpp (the controller's facts), QXAServerSessions.cpp (web-page
// logins), QXAServerTime.cpp (the controller's date, system status and clock setting). The data
// file itself is DataFile; the sessions are SessionList's.
//
// Locks: lifecycle_ keeps Start, Stop, LoadSetup and handler changes apart; state_ guards the
// fields for short reads and writes. Neither is ever held while calling out: status changes go
// to the callback, the sinks and the extensions through the StatusNotifier's thread. Order:
// lifecycle_, then statusRefresh_, then a handler's atomic-request lock, then the data file's
// lock, then state_;
// the data file's lock is never held across a controller exchange.
#pragma once
#include "QXACommSrv.h"
#include "AspPage.h"
#include "ControllerModel.h"
#include "ControllerTime.h"
#include "DailyClock.h"
#include "NameRecords.h"
#include "Sessions.h"
#include "StatusNotifier.h"
#include "AtomicRequestLock.h"
#include "com/ComObject.h"
#include "com/ConnectionPoint.h"
#include "com/Dispatch.h"
#include "com/ObjectSafety.h"
#include "com/ScriptCallback.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class CQXAServer : public velmora::ComObjectRoot,
                   public velmora::DispatchImpl<IQXAServer>,
                   public velmora::ConnectionPointContainerImpl,
                   public IProvideClassInfo2,
                   public ISupportErrorInfo,
                   public IErrorInfo,
                   public IExternalConnection,
                   public velmora::ObjectSafetyImpl<> {
public:
    static constexpr int kCollectionCount = 15;
    // Entries 0..12: Reset releases them, except the event logs, which it only stops.
    static constexpr int kControllerCollections = 13;
    static constexpr int kEventsEntry = 4, kSystemEventsEntry = 5;
    static constexpr int kCommHandlersEntry = 13;
    static constexpr int kExtensionsEntry = 14;
    static constexpr int kCallbackCount = 25;
    static constexpr int kStatusCallbackSlot = 24;

    CQXAServer();
    ~CQXAServer();
    HRESULT FinalConstruct();
    void FinalRelease();

    BEGIN_COM_MAP(CQXAServer)
        COM_INTERFACE(IQXAServer)
        COM_INTERFACE2(IQXAServerConfig, IQXAServer)
        COM_INTERFACE2(IDispatch, IQXAServer)
        COM_INTERFACE(IConnectionPointContainer)
        COM_INTERFACE(IProvideClassInfo2)
        COM_INTERFACE2(IProvideClassInfo, IProvideClassInfo2)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE(IErrorInfo)
        COM_INTERFACE(IExternalConnection)
        COM_INTERFACE(IObjectSafety)
    END_COM_MAP()

    // IQXAServerConfig
    STDMETHODIMP get_ProductVersion(BSTR* value) override;
    STDMETHODIMP put_CommunicationsHandler(IDispatch* handler) override;
    STDMETHODIMP get_CommunicationsHandler(IDispatch** handler) override;
    STDMETHODIMP put_AccessCode(BSTR code) override;
    STDMETHODIMP get_AccessCode(BSTR* code) override;
    STDMETHODIMP put_DownloadSetup(VARIANT_BOOL value) override;
    STDMETHODIMP get_DownloadSetup(VARIANT_BOOL* value) override;
    STDMETHODIMP get_SetupLastDownload(VARIANT* value) override;
    STDMETHODIMP put_DownloadNames(VARIANT_BOOL value) override;
    STDMETHODIMP get_DownloadNames(VARIANT_BOOL* value) override;
    STDMETHODIMP get_NamesLastDownload(VARIANT* value) override;
    STDMETHODIMP put_SetControllerTime(VARIANT_BOOL value) override;
    STDMETHODIMP get_SetControllerTime(VARIANT_BOOL* value) override;
    STDMETHODIMP Start() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP LoadSetup() override;
    STDMETHODIMP SaveSetup() override;

    // IQXAServer
    STDMETHODIMP get_Model(BSTR* value) override;
    STDMETHODIMP get_Version(BSTR* value) override;
    STDMETHODIMP get_PhoneNumber(BSTR* value) override;
    STDMETHODIMP get_Date(VARIANT* value) override;
    STDMETHODIMP get_TimeZone(VARIANT* value) override;
    STDMETHODIMP get_DaylightSavings(VARIANT_BOOL* value) override;
    STDMETHODIMP get_Sunrise(VARIANT* value) override;
    STDMETHODIMP get_Sunset(VARIANT* value) override;
    STDMETHODIMP get_TemperatureFormat(VARIANT* value) override;
    STDMETHODIMP get_BatteryLevel(VARIANT* value) override;
    STDMETHODIMP get_Areas(IDispatch** out) override { return GetCollection(10, out); }
    STDMETHODIMP get_AudioSources(IDispatch** out) override { return GetCollection(11, out); }
    STDMETHODIMP get_AudioZones(IDispatch** out) override { return GetCollection(12, out); }
    STDMETHODIMP get_Buttons(IDispatch** out) override { return GetCollection(6, out); }
    STDMETHODIMP get_Codes(IDispatch** out) override { return GetCollection(7, out); }
    STDMETHODIMP get_Events(IDispatch** out) override { return GetCollection(kEventsEntry, out); }
    STDMETHODIMP get_SystemEvents(IDispatch** out) override { return GetCollection(kSystemEventsEntry, out); }
    STDMETHODIMP get_Expansions(IDispatch** out) override;
    STDMETHODIMP get_Messages(IDispatch** out) override { return GetCollection(9, out); }
    STDMETHODIMP get_TemperatureSensors(IDispatch** out) override { return GetCollection(2, out); }
    STDMETHODIMP get_Thermostats(IDispatch** out) override { return GetCollection(1, out); }
    STDMETHODIMP get_Units(IDispatch** out) override { return GetCollection(0, out); }
    STDMETHODIMP get_Zones(IDispatch** out) override { return GetCollection(3, out); }
    STDMETHODIMP get_CommHandlers(IDispatch** out) override { return GetCollection(kCommHandlersEntry, out); }
    STDMETHODIMP get_Extensions(IDispatch** out) override { return GetCollection(kExtensionsEntry, out); }
    STDMETHODIMP get_SystemInformation(IQXASystemInformation** out) override;
    STDMETHODIMP get_SystemParametersInfo(VARIANT item, VARIANT* value) override;
    STDMETHODIMP get_EventConnections(VARIANT* count) override;
    STDMETHODIMP get_Status(ServerStatus* status) override;
    STDMETHODIMP get_Utils(IDispatch** out) override;

    STDMETHODIMP put_OnEvent(VARIANT v) override { return SetCallback(0, v); }
    STDMETHODIMP put_OnAccessEvent(VARIANT v) override { return SetCallback(1, v); }
    STDMETHODIMP put_OnAlarmEvent(VARIANT v) override { return SetCallback(2, v); }
    STDMETHODIMP put_OnArmEvent(VARIANT v) override { return SetCallback(3, v); }
    STDMETHODIMP put_OnBypassEvent(VARIANT v) override { return SetCallback(4, v); }
    STDMETHODIMP put_OnMessageEvent(VARIANT v) override { return SetCallback(5, v); }
    STDMETHODIMP put_OnRestoreEvent(VARIANT v) override { return SetCallback(6, v); }
    STDMETHODIMP put_OnTroubleEvent(VARIANT v) override { return SetCallback(7, v); }
    STDMETHODIMP put_OnSystemEvent(VARIANT v) override { return SetCallback(8, v); }
    STDMETHODIMP put_OnSystemAlarmActivate(VARIANT v) override { return SetCallback(9, v); }
    STDMETHODIMP put_OnSystemAllOnOff(VARIANT v) override { return SetCallback(10, v); }
    STDMETHODIMP put_OnSystemBatteryStatus(VARIANT v) override { return SetCallback(11, v); }
    STDMETHODIMP put_OnSystemDCMStatusChange(VARIANT v) override { return SetCallback(12, v); }
    STDMETHODIMP put_OnSystemEnergyCostChange(VARIANT v) override { return SetCallback(13, v); }
    STDMETHODIMP put_OnSystemMacroButton(VARIANT v) override { return SetCallback(14, v); }
    STDMETHODIMP put_OnSystemPhoneLineStatusChange(VARIANT v) override { return SetCallback(15, v); }
    STDMETHODIMP put_OnSystemPowerStatusChange(VARIANT v) override { return SetCallback(16, v); }
    STDMETHODIMP put_OnSystemSecurityArming(VARIANT v) override { return SetCallback(17, v); }
    STDMETHODIMP put_OnSystemUnitStatusChange(VARIANT v) override { return SetCallback(18, v); }
    STDMETHODIMP put_OnSystemX10CodeReceived(VARIANT v) override { return SetCallback(19, v); }
    STDMETHODIMP put_OnSystemZoneStatusChange(VARIANT v) override { return SetCallback(20, v); }
    STDMETHODIMP put_OnSystemComposeCodeReceived(VARIANT v) override { return SetCallback(21, v); }
    STDMETHODIMP put_OnSystemALCUPBSwitchPress(VARIANT v) override { return SetCallback(22, v); }
    STDMETHODIMP put_OnSystemUPBLink(VARIANT v) override { return SetCallback(23, v); }
    STDMETHODIMP put_OnServerStatusChange(VARIANT v) override { return SetCallback(24, v); }

    STDMETHODIMP OnStartPage(IUnknown* context) override;
    STDMETHODIMP OnEndPage() override;
    STDMETHODIMP Login(VARIANT user, VARIANT code, VARIANT* cookie) override;
    STDMETHODIMP Logout(VARIANT cookie) override;
    STDMETHODIMP DownloadSetupNow(VARIANT_BOOL async) override;
    STDMETHODIMP get_DownloadSetupStatus(DownloadStatus* status) override;
    STDMETHODIMP DownloadNamesNow(VARIANT_BOOL async) override;
    STDMETHODIMP get_DownloadNamesStatus(DownloadStatus* status) override;
    STDMETHODIMP SetControllerTimeNow() override;
    STDMETHODIMP SaveStatusXML(VARIANT destination) override;
    STDMETHODIMP SaveFriendlyNames() override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP InitCollections() override;
    STDMETHODIMP FireEvent(IDispatch* event) override;

    // IProvideClassInfo2
    STDMETHODIMP GetClassInfo(ITypeInfo** info) override;
    STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;
    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
    // IErrorInfo: the last failure of the object itself
    STDMETHODIMP GetGUID(GUID* guid) override;
    STDMETHODIMP GetSource(BSTR* source) override;
    STDMETHODIMP GetDescription(BSTR* description) override;
    STDMETHODIMP GetHelpFile(BSTR* file) override;
    STDMETHODIMP GetHelpContext(DWORD* context) override;
    // IExternalConnection
    STDMETHODIMP_(DWORD) AddConnection(DWORD flags, DWORD) override;
    STDMETHODIMP_(DWORD) ReleaseConnection(DWORD flags, DWORD, BOOL) override;

    // Used by the other parts of the service.
    HRESULT SetStatus(ServerStatus status, HRESULT hr = S_OK);
    HRESULT ReportError(HRESULT hr);
    HRESULT ReportError(HRESULT hr, const std::wstring& text);
    // The text of a failure: the link's own account when it has one (the address it tried and
    // what happened there), else the code's message text.
    std::wstring FailureText(HRESULT hr);
    HRESULT GetCollection(int index, IDispatch** out);
    // An item of the controller's setup, as SystemParametersInfo gives it to administrators.
    HRESULT SetupItem(const VARIANT& item, VARIANT* value);
    // For the update threads' reconnection: does nothing (S_FALSE) while a Start, Stop or
    // handler change is under way, which looks after the link itself.
    HRESULT ConnectAndLogin();
    // The update threads' re-login after a run of failed rounds: as ConnectAndLogin, and S_OK
    // without touching the link when it was made again since `seen` (a LinkGeneration()).
    HRESULT Relogin(ULONG seen);
    // Counts the logins that succeeded.
    ULONG LinkGeneration() const { return linkGeneration_.load(); }
    HRESULT DisconnectController();
    // After a request's tries all went unanswered on the current handler: a new session and
    // login at once, while interactive and unless a Start, Stop or handler change is under way.
    HRESULT RecoverLink(IQXACommHandler* handler);
    // A Stop has been asked for and has not ended: a Start gives up at its next step.
    bool StopPending() const { return stopsPending_.load() > 0; }
    // Signalled while a Stop is pending: pauses between tries end at once.
    HANDLE StopEvent() const { return stopEvent_; }
    // The current handler with a reference held by the caller's holder (empty when none).
    velmora::ComPtr<IQXACommHandler> CurrentHandler();
    ServerStatus CurrentStatus();
    // Makes or finds the element a name record names in its collection and gives it the name
    // (or, for a friendly-names record, the friendly name and display flag). S_FALSE for a
    // record that makes nothing (an area past those in use, an old stream's audio record).
    HRESULT ApplyNameRecord(NameRecord& record, int version, bool friendly, VARIANT* element);
    // The element every collection hands out when nothing matches (null if it could not be made).
    velmora::ComPtr<IQXACollectionElement> Placeholder();
    // Waits at most timeoutMs until the observers have heard every status change so far: the
    // clients in other processes too, each from its own queue.
    bool WaitStatusDelivered(DWORD timeoutMs);
    // Stops and releases the extensions for good (the service's end, or the object's): an
    // extension holds this object while it runs, so only this ends that hold. Extensions
    // asked for afterwards are not loaded again.
    void EndExtensions();
    // The web pages' sessions (guarded by their own lock).
    SessionList& Sessions() { return sessions_; }
    // The ID of the Codes element of that name (any case); S_FALSE when no code has that name.
    HRESULT UserNumberOf(const std::wstring& name, BYTE* id);
    // The audio system the controller's setup names (acmUnknown without a controller model).
    AudioControlModel ControllerAudioModel();
    // Fires a log or system event at once while the object is interactive; otherwise (a start
    // under way, a stop) keeps it, in order, for the moment the object is interactive again.
    // `handedOn` runs once the event has gone to the callbacks and sinks, with no lock held; an
    // event that has one is never dropped while kept.
    void FireWhenInteractive(IDispatch* event, std::function<void()> handedOn = nullptr);
    // The body of FireEvent.
    HRESULT FireOwnEvent(IDispatch* event);
    // Asks again, once a login has come since, the refreshes that events asked for and that
    // failed; the update threads call it at each round, holding nothing.
    void RefreshAgainOnceLinkIsBack();


private:
    // With lifecycle_ held.
    // reconnect: Disconnect and Connect first (not for a handler this very Start connected).
    HRESULT ConnectAndLoginLocked(bool reconnect = true);
    HRESULT LoginOverLink(bool reconnect);
    // The re-login of a link found gone or failing; a failed one leaves the link closed.
    HRESULT ReloginLocked();
    // LoadSetup; `login`, when given, takes the new handler's link before it is opened (for the
    // login that follows).
    HRESULT LoadSetupHolding(AtomicRequest* login);
    // With lifecycle_ held and the status at ssStopping: the logout (one try) and the end of the
    // link.
    // failureIsStop: a failed logout still ends in ssStopped (the link never logged in).
    HRESULT DisconnectControllerLocked(bool failureIsStop = false);
    // A Stop begins (before lifecycle_ is had) and ends: the link and the update threads are
    // told at once, so that whatever holds them ends soon.
    void BeginStop();
    void EndStop();
    void AbortLink(IQXACommHandler* handler);  // until the pending stops have ended
    // Start's step result: E_ABORT (no status change) when a Stop came meanwhile, else as Fail.
    HRESULT StartStep(HRESULT hr);
    HRESULT LoadControllerData();
    // The bodies of Reset and InitCollections, the service's own.
    void StopCollections();
    void InitControllerCollections();
    HRESULT StartUp();  // Start but for the events kept meanwhile
    // Replaces the current one, disconnecting the old; `login` as for LoadSetupHolding.
    HRESULT SetHandler(IQXACommHandler* handler, AtomicRequest* login = nullptr);
    // Creates, loads and connects a handler as the current one; mustBeOwnHandler refuses
    // (E_ACCESSDENIED) an object that is not this process's handler of a listed class.
    HRESULT MakeHandler(REFCLSID clsid, IStream* settings, bool mustBeOwnHandler, AtomicRequest* login = nullptr);
    // The Setup stream's bytes: the six fields, then the handler's class and settings.
    HRESULT BuildSetupBytes(std::vector<BYTE>* bytes);
    // The SystemSetup stream into `setup`, or a download when it is missing or unreadable.
    HRESULT LoadSystemSetup(VARIANT* setup);
    // The names: downloaded (each attempt afresh, up to five), stored in Names.2 and applied;
    // or loaded from the stream; then the built-in objects.
    HRESULT DownloadControllerNames(std::vector<NameRecord>* records);
    HRESULT DownloadAndStoreNames();
    HRESULT LoadNames();
    HRESULT LoadFriendlyNames();  // S_FALSE without a friendly-names stream
    HRESULT AddBuiltInObjects();
    HRESULT RunNamesDownload(bool worker = false);
    bool ControllerHasAudioSystem();
    // One setup exchange with the controller; on success the bytes replace the SystemSetup
    // stream and go to `setup`. A failure leaves the stream and `setup` alone.
    HRESULT DownloadSystemSetup(VARIANT* setup);
    // The download with its status, last-download time and SaveSetup; `worker` ends the mark
    // of an asynchronous one.
    HRESULT RunSetupDownload(bool worker = false);
    // Runs `run` on a worker thread in the MTA, unless a download of its kind runs or was
    // started (E_FAIL): `worker` and `status` are that kind's mark and status.
    HRESULT StartDownloadWorker(bool& worker, DownloadStatus& status, HRESULT (CQXAServer::*run)(bool));
    static DWORD WINAPI DownloadWorker(void* job);
    // Swaps the new setup bytes in whole; `setup` receives the old ones.
    void SwapSystemSetup(VARIANT* setup);

    HRESULT Fail(HRESULT hr);  // ssFailure with hr, which it returns
    // The three observers of a status change, in order; on the notifier's thread.
    void DeliverStatus(ServerStatus status);
    static void DeliverStatus(void* self, ServerStatus status);
    static void HoldSelf(void* self, bool hold);
    HRESULT SetCallback(int slot, const VARIANT& value);
    void InvokeCallback(int slot, const VARIANT& argument);
    void FireServerStatusChange(ServerStatus status);
    // A refresh that an event asks for (without events): a whole collection of the table, or one
    // element of it by its number. `link`: the LinkGeneration() when it was asked.
    struct AskedRefresh {
        int entry;
        bool whole;
        bool tryOnly;  // a whole collection busy with another round is left to that round
        USHORT id;
        ULONG hint;  // where the element stood when asked
        ULONG link;
        static AskedRefresh Whole(int entry, bool tryOnly) { return {entry, true, tryOnly, 0, 0, 0}; }
    };
    HRESULT RunRefresh(const AskedRefresh& refresh);
    // Runs it; one that fails, or that a new login met, is kept for RefreshAgainOnceLinkIsBack.
    void AskRefresh(const AskedRefresh& refresh);
    void RefreshElementOf(int entry, const VARIANT& element);
    void ForgetKeptRefreshes();
    void NotifyExtensions(ServerStatus status);
    struct DeferredEvent {
        velmora::ComPtr<IDispatch> event;
        std::function<void()> handedOn;
    };
    // Fires what FireWhenInteractive kept; with no lock held.
    void FireDeferredEvents();
    // Fires one event; false when a stop came first (the event is still to be fired).
    bool HandOn(DeferredEvent& deferred);
    HRESULT CreateCollection(int index, IDispatch** out);
    HRESULT MakeExtensions(IDispatch** out);  // the Extensions entry, made once
    HRESULT OpenDataFile(const wchar_t* name);
    // Asks the controller who it is and swaps facts and model in whole on success.
    HRESULT LearnController();
    HRESULT RequestSystemInformation();
    // Swaps in what was learned through `from` unless the handler changed meanwhile.
    HRESULT StoreLearned(IQXACommHandler* from, const ControllerFacts& facts, const ControllerModelState& model,
                         HRESULT hr);
    void ForgetController();  // facts and model of a controller that is no longer current
    bool LeaveController();   // with lifecycle_ held; true when the object was interactive
    HRESULT GetControllerFact(velmora::Bstr ControllerFacts::*field, BSTR* value);
    // The controller's users for a login: the Codes collection's elements by ID and name.
    HRESULT CodeUsers(std::vector<CodeUser>* users);
    // The cached system status, asked of the controller at most every 1.5 s: S_FALSE without
    // a handler (the cache as it is), a failed exchange's result (the cache unchanged).
    HRESULT GetSystemStatus(SystemStatusCache* status);
    // The daily clock setting, delayMs from now (made on first use).
    HRESULT ArmDailyClock(ULONGLONG delayMs);
    template <class T> HRESULT StoreField(T& field, const T& value);
    template <class T> HRESULT ReadField(const T& field, T* value);

    // Serialises Start, Stop, handler changes and reconnection against each other.
    velmora::CritSec lifecycle_;
    // Guards the fields below for short reads and writes; never held across a call out.
    velmora::CritSec state_;

    velmora::Bstr accessCode_;
    VARIANT_BOOL downloadSetup_ = VARIANT_TRUE;
    VARIANT setupLastDownload_;
    DownloadStatus setupStatus_ = dsUnknown;
    VARIANT_BOOL downloadNames_ = VARIANT_TRUE;
    VARIANT namesLastDownload_;
    DownloadStatus namesStatus_ = dsUnknown;
    VARIANT_BOOL setControllerTime_ = VARIANT_FALSE;
    ControllerFacts facts_;
    VARIANT systemSetup_;
    velmora::ComPtr<IQXACommHandler> handler_;
    ServerStatus status_ = ssStarting;
    HRESULT lastFailure_ = S_OK;
    std::wstring lastFailureText_;  // its text, taken when it was recorded
    std::array<velmora::ComPtr<IDispatch>, kCollectionCount> collections_;
    std::array<velmora::ScriptCallback, kCallbackCount> callbacks_;
    velmora::ComPtr<IQXACollectionElement> placeholder_;
    std::atomic<ULONG> linkGeneration_{0};
    bool loggingIn_ = false;  // lifecycle_; a login is under way on the thread that holds it
    std::atomic<LONG> stopsPending_{0};
    HANDLE stopEvent_ = nullptr;  // manual reset; signalled while stopsPending_ > 0
    velmora::CritSec stopEventLock_;  // keeps the count, the event and the list in step
    std::vector<velmora::ComPtr<IQXALink>> abortedLinks_;
    // Keeps the making of the Extensions entry to one thread; held while the extensions start.
    velmora::CritSec extensionsMaking_;
    bool makingExtensions_ = false;  // extensionsMaking_
    bool extensionsEnded_ = false;   // state_
    // One names download at a time, synchronous or not; held for a whole download.
    velmora::CritSec namesDownload_;
    velmora::ConnectionPoint events_;
    StatusNotifier notifier_;
    bool namesWorker_ = false;  // an asynchronous names download was started and has not ended
    bool setupWorker_ = false;  // an asynchronous setup download was started and has not ended

    SessionList sessions_;
    // Keeps status refreshes apart, so that readers at the same moment share one request.
    // Taken before the handler's atomic-request lock, and never with state_ held.
    velmora::CritSec statusRefresh_;
    SystemStatusCache systemStatus_;   // state_
    ULONGLONG lastStatusRequest_ = 0;  // state_; tick count
    bool statusRequested_ = false;     // state_
    std::unique_ptr<DailyClock> dailyClock_;  // state_
    bool clockClosed_ = false;                // state_; the object is ending
    velmora::ComPtr<IQXASystemInformation> systemInformation_;  // made on first use; under state_
    AspPageObjects page_;  // the objects of the page that called OnStartPage; its own lock

    // Events kept until the object is interactive, oldest first; under deferLock_ (taken with
    // no other lock of this object held, never across a call out).
    velmora::CritSec deferLock_;
    std::vector<DeferredEvent> deferred_;
    bool firingDeferred_ = false;  // a thread is firing deferred_; it goes on to what comes

    // Refreshes that events asked for and that did not go through, oldest first; under
    // refreshLock_ (never held across a call out).
    velmora::CritSec refreshLock_;
    std::vector<AskedRefresh> refreshAgain_;
    std::atomic<bool> refreshesKept_{false};
};

// Given to the link: a request's tries all went unanswered on `handler`.
void LinkLostHook(IQXACommHandler* handler);

// The process's root object and its current handler, for the elements and collections (empty
// when there is none).
velmora::ComPtr<IQXAServer> ProcessRootServer();
velmora::ComPtr<IQXACommHandler> ProcessCommHandler();

// The access code used until the data file gives one: an administrators-only setting.
velmora::Bstr DefaultAccessCode();
