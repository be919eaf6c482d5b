// The root object against an in-process fake handler: the start sequence as sinks and script
// callbacks see it, login and its failures, stop, handler changes, the Setup stream, and the
// frame helpers every exchange goes through.
#include "FakeHandler.h"
#include "ControllerMessage.h"
#include "QXAServer.h"
#include "ServiceClasses.h"
#include "RootObjectEnd.h"
#include "ServiceResources.h"
#include "com/Holders.h"
#include "com/Registrar.h"
#include "CommHandlers.h"
#include "AtomicRequestLock.h"
#include "LockQueue.h"
#include "ControllerModel.h"
#include "DataFile.h"

#include <gtest/gtest.h>
#define EXPECT_FAILED(expr) EXPECT_TRUE(FAILED(expr))
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sddl.h>

using namespace velmora;

namespace {

constexpr HRESULT kAccessCodeRefused = static_cast<HRESULT>(0xC0000004);
constexpr HRESULT kModelNotSupported = static_cast<HRESULT>(0xC0000003);

// Records the statuses a sink hears.
class StatusSink : public _DQXAServerEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(_DQXAServerEvents))) {
            *ppv = static_cast<_DQXAServerEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
#define SINK_EVENT(name) STDMETHODIMP name(IDispatch*) override { return S_OK; }
    SINK_EVENT(OnEvent) SINK_EVENT(OnAccessEvent) SINK_EVENT(OnAlarmEvent) SINK_EVENT(OnArmEvent)
    SINK_EVENT(OnBypassEvent) SINK_EVENT(OnMessageEvent) SINK_EVENT(OnRestoreEvent) SINK_EVENT(OnTroubleEvent)
    SINK_EVENT(OnSystemEvent) SINK_EVENT(OnSystemAlarmActivate) SINK_EVENT(OnSystemALCUPBSwitchPress)
    SINK_EVENT(OnSystemAllOnOff) SINK_EVENT(OnSystemBatteryStatus) SINK_EVENT(OnSystemComposeCodeReceived)
    SINK_EVENT(OnSystemDCMStatusChange) SINK_EVENT(OnSystemEnergyCostChange) SINK_EVENT(OnSystemMacroButton)
    SINK_EVENT(OnSystemPhoneLineStatusChange) SINK_EVENT(OnSystemPowerStatusChange)
    SINK_EVENT(OnSystemSecurityArming) SINK_EVENT(OnSystemUnitStatusChange) SINK_EVENT(OnSystemUPBLink)
    SINK_EVENT(OnSystemX10CodeReceived) SINK_EVENT(OnSystemZoneStatusChange)
#undef SINK_EVENT
    STDMETHODIMP OnServerStatusChange(ServerStatus status) override {
        statuses.push_back(status);
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::vector<int> statuses;
    virtual ~StatusSink() = default;
};

// A sink on the heap that ends with its last reference.
class CountedSink : public StatusSink {
public:
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }
};

// A script callback: an object whose default method is called with one argument.
class CallbackRecorder : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        EXPECT_EQ(id, DISPID_VALUE);
        EXPECT_EQ(lcid, 0x400u);
        EXPECT_EQ(flags, DISPATCH_METHOD);
        if (params->cArgs == 1 && V_VT(&params->rgvarg[0]) == VT_I4) statuses.push_back(V_I4(&params->rgvarg[0]));
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::vector<int> statuses;
};

std::wstring DataFilePath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscpy(wcsrchr(path, L'\\') + 1, L"QXAINFO.DAT");
    return path;
}

// The data file, once a root object that is still ending has let go of it.
ComPtr<IStorage> OpenDataFileWhenFree(const wchar_t* path, DWORD mode) {
    ComPtr<IStorage> file;
    for (int i = 0; i < 500; ++i) {
        HRESULT hr = StgOpenStorage(path, nullptr, mode, nullptr, 0, file.Receive());
        if (hr != STG_E_SHAREVIOLATION && hr != STG_E_LOCKVIOLATION) break;
        Sleep(10);
    }
    return file;
}

// Replaces the data file's Setup stream (no root object may hold the file).
void WriteSetupStream(const std::vector<BYTE>& bytes) {
    ComPtr<IStorage> file = OpenDataFileWhenFree(DataFilePath().c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    ASSERT_TRUE(file);
    ComPtr<IStream> s;
    ASSERT_EQ(file->CreateStream(L"Setup", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, s.Receive()),
              S_OK);
    ASSERT_EQ(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
}

// The frames of a Start: `head` (the link, the facts, the setup and the names requests), then
// only the collections' first status round (zone status, security log, system events, message
// status).
void ExpectStartFrames(const std::vector<BYTE>& head) {
    std::vector<BYTE> types = Fake().Types();
    ASSERT_GE(types.size(), head.size());
    EXPECT_EQ(head, std::vector<BYTE>(types.begin(), types.begin() + head.size()));
    for (size_t i = head.size(); i < types.size(); ++i)
        EXPECT_TRUE(types[i] == 0x15 || types[i] == 0x0D || types[i] == 0x22 || types[i] == 0x24) << i;
}

const std::vector<int> kStartSequence = {ssStarting, ssLoadingExtensions, ssLoadingSetup, ssLoadingNames,
                                         ssInitializing, ssInteractive};

class RootObject : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(classes_.Register(ServiceClassTable(), CLSCTX_INPROC_SERVER), S_OK);
        DWORD cookie;
        ASSERT_EQ(CoRegisterClassObject(CLSID_FakeHandler, CCustomComClassFactorySingleton<CFakeHandler>::Get(),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        std::wstring key = std::wstring(kCommHandlersKey) + L"\\" + GuidString(CLSID_FakeHandler);
        HKEY k;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"Fake"), 10);
        RegCloseKey(k);
    }
    static void TearDownTestSuite() {
        std::wstring key = std::wstring(kCommHandlersKey) + L"\\" + GuidString(CLSID_FakeHandler);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    }

    void SetUp() override {
        Fake().Clear();
        Fake().reply = [](const Bytes& f) { return ScriptedController(f); };
        ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                   root.ReceiveVoid()), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_FakeHandler, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   handler.ReceiveVoid()), S_OK);
    }
    void TearDown() override {
        if (cookie_) Points()->Unadvise(cookie_);
        root.Reset();
        handler.Reset();
        WaitUntilNoRootObject();
    }
    // The root object ends once its last queued status change has been delivered.
    static void WaitUntilNoRootObject() {
        ASSERT_TRUE(WaitForRootObjectEnd()) << "the root object outlived its last reference by a minute";
    }

    ComPtr<IConnectionPoint> Points() {
        ComPtr<IConnectionPointContainer> cpc;
        EXPECT_EQ(root.As(&cpc), S_OK);
        ComPtr<IConnectionPoint> cp;
        EXPECT_EQ(cpc->FindConnectionPoint(__uuidof(_DQXAServerEvents), cp.Receive()), S_OK);
        return cp;
    }
    void Watch() {
        ASSERT_EQ(Points()->Advise(&sink, &cookie_), S_OK);
        VARIANT v;
        V_VT(&v) = VT_DISPATCH;
        V_DISPATCH(&v) = &callback;
        ASSERT_EQ(root->put_OnServerStatusChange(v), S_OK);
    }
    void UseFake(const wchar_t* code = L"1234") {
        ASSERT_EQ(root->put_AccessCode(Bstr(code).Get()), S_OK);
        ASSERT_EQ(root->put_CommunicationsHandler(handler.Get()), S_OK);
    }
    // The data file as Start opens it, for this root object to close when it ends.
    HRESULT OpenDataFile() { return DataFile::Process().Open(L"QXAINFO.DAT", static_cast<CQXAServer*>(root.Get())); }
    // Status changes reach the observers on the root object's notifier thread.
    void Delivered() { ASSERT_TRUE(static_cast<CQXAServer*>(root.Get())->WaitStatusDelivered(10000)); }
    ServerStatus Status() {
        ServerStatus s = ssUnknown;
        root->get_Status(&s);
        return s;
    }
    std::wstring Text(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(BSTR*)) {
        Bstr b;
        (root.Get()->*get)(b.Receive());
        return b.Get() ? b.Get() : L"";
    }

    ComPtr<IQXAServer> root;
    ComPtr<IDispatch> handler;
    StatusSink sink;
    CallbackRecorder callback;
    DWORD cookie_ = 0;
    static ClassObjectRegistration classes_;
};
ClassObjectRegistration RootObject::classes_;

TEST_F(RootObject, OneObjectPerProcessStartingBeforeFirstStart) {
    ComPtr<IQXAServer> again;
    ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                               again.ReceiveVoid()), S_OK);
    EXPECT_EQ(again.Get(), root.Get());
    EXPECT_EQ(Status(), ssStarting);
    Bstr code;
    root->get_AccessCode(code.Receive());
    EXPECT_STREQ(code.Get(), L"5937") << "the default when no setting overrides it";
}

TEST_F(RootObject, StartWalksEveryStatusInOrderThenStopLogsOut) {
    Watch();
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    Delivered();
    EXPECT_EQ(sink.statuses, kStartSequence);
    EXPECT_EQ(callback.statuses, kStartSequence);
    EXPECT_EQ(Status(), ssInteractive);
    ExpectStartFrames({0x05, 0x20, 0x11, 0x04, 0x0C});  // probe, login, facts, setup, names
    EXPECT_EQ(Fake().frames[0], (Bytes{0x5A, 0x01, 0x05, 0xC1, 0x93})) << "the link probe is the ACK frame";
    EXPECT_EQ(Fake().frames[3], (Bytes{0x5A, 0x01, 0x04, 0x00, 0x53})) << "the setup request";
    EXPECT_EQ(Fake().frames[1], (Bytes{0x5A, 0x05, 0x20, 0x01, 0x02, 0x03, 0x04, 0x20, 0x9D}));
    EXPECT_EQ(Fake().begins, Fake().ends);
    EXPECT_EQ(Text(&IQXAServer::get_Version), L"2.16A");
    EXPECT_EQ(Text(&IQXAServer::get_PhoneNumber), L"5551234");
    EXPECT_EQ(Text(&IQXAServer::get_Model), LoadServiceString(135)) << "model code 30";

    sink.statuses.clear();
    callback.statuses.clear();
    ASSERT_EQ(root->Stop(), S_OK);
    Delivered();
    EXPECT_EQ(sink.statuses, (std::vector<int>{ssStopping, ssStopped}));
    EXPECT_EQ(callback.statuses, (std::vector<int>{ssStopping, ssStopped}));
    EXPECT_EQ(Fake().Types().back(), 0x21) << "logout";
    ComPtr<IDispatch> none;
    EXPECT_EQ(root->get_CommunicationsHandler(none.Receive()), E_UNEXPECTED) << "Stop releases the handler";
}

TEST_F(RootObject, StartWhileInteractiveChangesNothing) {
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    Delivered();
    Watch();
    Fake().frames.clear();
    EXPECT_EQ(root->Start(), S_OK);
    Delivered();
    EXPECT_TRUE(Fake().frames.empty());
    EXPECT_TRUE(sink.statuses.empty());
}

TEST_F(RootObject, OpenSessionSkipsTheLoginFrame) {
    Fake().reply = [](const Bytes& f) { return ScriptedController(f, 30, true); };
    UseFake(L"9999");
    ASSERT_EQ(root->Start(), S_OK);
    ExpectStartFrames({0x05, 0x11, 0x04, 0x0C});
}

TEST_F(RootObject, LoginFailures) {
    struct Case {
        const wchar_t* code;
        std::vector<BYTE> frames;  // what reaches the controller
    } cases[] = {
        {L"123", {}},               // not four characters: refused before any frame
        {L"12345", {}},
        {L"", {}},
        {L"9999", {0x05, 0x20}},    // the controller refuses the code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code '" << std::string(c.code, c.code + wcslen(c.code)) << "'");
        root->Stop();
        Fake().Clear();
        Fake().reply = [](const Bytes& f) { return ScriptedController(f); };
        UseFake(c.code);
        Fake().frames.clear();
        EXPECT_EQ(root->Start(), kAccessCodeRefused);
        EXPECT_EQ(Status(), ssFailure);
        EXPECT_EQ(Fake().Types(), c.frames);
        ComPtr<IErrorInfo> own;
        ASSERT_EQ(root.As(&own), S_OK);
        Bstr text;
        EXPECT_EQ(own->GetDescription(text.Receive()), S_OK);
        EXPECT_GT(text.Length(), 0u) << "the failure's text from the message table";
        GUID iid;
        own->GetGUID(&iid);
        EXPECT_TRUE(IsEqualIID(iid, __uuidof(IQXAServer)));
    }
}

TEST_F(RootObject, UnsupportedModelFailsAfterSystemInformation) {
    for (BYTE model : {0, 3, 38, 200}) {
        SCOPED_TRACE(int(model));
        root->Stop();
        Fake().Clear();
        Fake().reply = [model](const Bytes& f) { return ScriptedController(f, model); };
        UseFake();
        EXPECT_EQ(root->Start(), kModelNotSupported);
        EXPECT_EQ(Status(), ssFailure);
        EXPECT_EQ(Fake().Types().back(), 0x11);
    }
}

TEST_F(RootObject, ModelFactsAreLearnedAfreshOnEachStart) {
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    EXPECT_EQ(Text(&IQXAServer::get_Model), LoadServiceString(135));
    ASSERT_EQ(root->Stop(), S_OK);
    Fake().reply = [](const Bytes& f) { return ScriptedController(f, 37); };
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    EXPECT_EQ(Text(&IQXAServer::get_Model), LoadServiceString(142)) << "a new controller, a new model";
}

// Sinks come and go and clients read state while the object starts and stops on another
// thread: every firing sees a consistent list and every exchange keeps its handler alive.
TEST_F(RootObject, AdviseReadAndRestartRaceSafely) {
    UseFake();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ComPtr<IConnectionPoint> cp = Points();
            while (!done) {
                // A firing in progress may still hold the sink for its call after Unadvise
                // returns, as COM allows: the sink lives by its references.
                auto* s = new CountedSink;
                DWORD c = 0;
                if (SUCCEEDED(cp->Advise(s, &c))) cp->Unadvise(c);
                s->Release();
                Bstr model;
                root->get_Model(model.Receive());
                ComPtr<IQXACommHandler> h;
                ComPtr<IDispatch> d;
                if (SUCCEEDED(root->get_CommunicationsHandler(d.Receive())) && SUCCEEDED(d.As(&h))) {
                    ControllerReply r;
                    SendControllerRequest(h.Get(), true, kSystemStatusRequest, 5, &r);
                }
            }
            CoUninitialize();
        });
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(root->Start(), S_OK);
        EXPECT_EQ(root->Stop(), S_OK);
        UseFake();
    }
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(Fake().begins, Fake().ends);
}

TEST_F(RootObject, StopWithoutHandler) {
    Watch();
    EXPECT_EQ(root->Stop(), S_OK);
    Delivered();
    EXPECT_EQ(sink.statuses, (std::vector<int>{ssStopping, ssStopped}));
}

TEST_F(RootObject, CommunicationsHandlerAcceptsOnlyTheServicesOwnHandlers) {
    UseFake();
    EXPECT_EQ(root->put_CommunicationsHandler(nullptr), E_INVALIDARG);
    EXPECT_EQ(root->put_CommunicationsHandler(&callback), E_NOINTERFACE) << "not a handler at all";
    // A handler object that is not this process's singleton of a listed class.
    ComPtr<IDispatch> stranger;
    ASSERT_EQ(ComObject<CFakeHandler>::CreateInstance(IID_IDispatch, stranger.ReceiveVoid()), S_OK);
    EXPECT_EQ(root->put_CommunicationsHandler(stranger.Get()), E_INVALIDARG);
    ComPtr<IDispatch> current;
    ASSERT_EQ(root->get_CommunicationsHandler(current.Receive()), S_OK);
    ComPtr<IUnknown> a, b;
    current.As(&a);
    handler.As(&b);
    EXPECT_EQ(a.Get(), b.Get()) << "the old handler stays";
    EXPECT_EQ(root->get_CommunicationsHandler(nullptr), E_INVALIDARG);
}

TEST_F(RootObject, HandlerThatCannotConnectSetsFailureAndStaysCurrent) {
    Watch();
    Fake().connectResult = static_cast<HRESULT>(0xC0030001);
    ASSERT_EQ(root->put_AccessCode(Bstr(L"1234").Get()), S_OK);
    EXPECT_EQ(root->put_CommunicationsHandler(handler.Get()), static_cast<HRESULT>(0xC0030001));
    EXPECT_EQ(Status(), ssFailure);
    Delivered();
    EXPECT_EQ(sink.statuses, (std::vector<int>{ssFailure}));
    ComPtr<IDispatch> current;
    EXPECT_EQ(root->get_CommunicationsHandler(current.Receive()), S_OK);
}

// A callback whose client has gone (the call fails with a disconnection) is cleared and
// released; one whose script fails is kept.
TEST_F(RootObject, ACallbackOfAClientThatHasGoneIsCleared) {
    class Failing : public CallbackRecorder {
    public:
        explicit Failing(HRESULT hr) : hr_(hr) {}
        STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
            ++calls;
            return hr_;
        }
        std::atomic<int> calls{0};

    private:
        HRESULT hr_;
    };
    const struct Case {
        HRESULT failure;
        bool kept;
    } cases[] = {{RPC_E_DISCONNECTED, false}, {RPC_E_SERVER_DIED_DNE, false},
                 {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), false}, {DISP_E_EXCEPTION, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        Failing failing(c.failure);
        VARIANT disp;
        V_VT(&disp) = VT_DISPATCH;
        V_DISPATCH(&disp) = &failing;
        const ULONG before = failing.refs;
        ASSERT_EQ(root->put_OnServerStatusChange(disp), S_OK);
        root->Stop();
        Delivered();
        root->Stop();
        Delivered();
        EXPECT_EQ(c.kept ? 4 : 1, failing.calls.load()) << "ssStopping and ssStopped, twice";
        EXPECT_EQ(c.kept ? before + 1 : before, failing.refs.load());
        VARIANT null;
        V_VT(&null) = VT_NULL;
        root->put_OnServerStatusChange(null);
    }
}

// FireEvent takes only the service's own event objects: one from another process, or any other
// object that looks like an event, is refused before anything is refreshed or called.
TEST_F(RootObject, FireEventRefusesObjectsTheServiceDidNotMake) {
    class LookAlike : public IDispatch {
    public:
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            // Claims to be a system event; only IUnknown's members are ever called on it.
            if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
                IsEqualIID(riid, __uuidof(IQXASystemEvent))) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
        STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
        STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
            return E_NOTIMPL;
        }
        std::atomic<ULONG> refs{1};
    } lookAlike;
    VARIANT disp;
    V_VT(&disp) = VT_DISPATCH;
    V_DISPATCH(&disp) = &callback;
    ASSERT_EQ(root->put_OnSystemEvent(disp), S_OK);
    EXPECT_EQ(E_ACCESSDENIED, root->FireEvent(&lookAlike));
    EXPECT_EQ(E_NOINTERFACE, root->FireEvent(&callback)) << "not an event at all";
    EXPECT_EQ(E_INVALIDARG, root->FireEvent(nullptr));
    EXPECT_TRUE(callback.statuses.empty()) << "no callback was called";
    EXPECT_EQ(1u, lookAlike.refs.load());
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root->put_OnSystemEvent(null);
}

TEST_F(RootObject, CallbackPropertiesTakeDispatchOrNull) {
    VARIANT number;
    V_VT(&number) = VT_I4;
    V_I4(&number) = 3;
    EXPECT_EQ(root->put_OnAlarmEvent(number), E_UNEXPECTED);
    VARIANT disp;
    V_VT(&disp) = VT_DISPATCH;
    V_DISPATCH(&disp) = &callback;
    ULONG before = callback.refs;
    EXPECT_EQ(root->put_OnAlarmEvent(disp), S_OK);
    EXPECT_EQ(callback.refs, before + 1);
    VARIANT null;
    V_VT(&null) = VT_NULL;
    EXPECT_EQ(root->put_OnAlarmEvent(null), S_OK);
    EXPECT_EQ(callback.refs, before);
}

TEST_F(RootObject, CollectionTable) {
    ComPtr<IDispatch> handlers, again;
    ASSERT_EQ(root->get_CommHandlers(handlers.Receive()), S_OK);
    ASSERT_EQ(root->get_CommHandlers(again.Receive()), S_OK);
    EXPECT_EQ(handlers.Get(), again.Get()) << "made once, kept";
    ComPtr<ICollection> list;
    ASSERT_EQ(handlers.As(&list), S_OK);
    long count = 0;
    list->get_Count(&count);
    EXPECT_GE(count, 1);
    // By name in any case, by position, and the failures.
    VARIANT noKey;
    V_VT(&noKey) = VT_ERROR;
    V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
    Variant item;
    EXPECT_EQ(list->Item(*Variant(L"fAKE").Get(), noKey, item.Receive()), S_OK);
    EXPECT_EQ(item.Type(), VT_DISPATCH);
    EXPECT_EQ(list->Item(*Variant(L"3").Get(), noKey, item.Receive()), E_INVALIDARG);
    EXPECT_EQ(list->Item(*Variant(LONG(count + 1)).Get(), noKey, item.Receive()), E_FAIL);
    EXPECT_EQ(list->Item(*Variant(LONG(0)).Get(), noKey, item.Receive()), E_FAIL);
    EXPECT_EQ(root->get_Zones(nullptr), E_POINTER);
}

// The Setup stream: exact bytes of the fields, and read back by a new root object.
TEST_F(RootObject, SetupStreamRoundTrip) {
    UseFake(L"12");
    ASSERT_EQ(root->Start(), kAccessCodeRefused);  // opens the data file; the code cannot log in
    root->put_DownloadSetup(VARIANT_FALSE);
    root->put_SetControllerTime(VARIANT_TRUE);
    ASSERT_EQ(root->SaveSetup(), S_OK);
    root->Stop();
    root.Reset();
    WaitUntilNoRootObject();

    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscpy(wcsrchr(path, L'\\') + 1, L"QXAINFO.DAT");
    {
        ComPtr<IStorage> file = OpenDataFileWhenFree(path, STGM_READ | STGM_SHARE_EXCLUSIVE);
        ASSERT_TRUE(file);
        ComPtr<IStream> setup;
        ASSERT_EQ(file->OpenStream(L"Setup", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, setup.Receive()), S_OK);
        BYTE bytes[128] = {};
        ULONG got = 0;
        setup->Read(bytes, sizeof bytes, &got);
        ASSERT_EQ(got, 48u + 16 + 4) << "the fake handler's class and its stream with no settings";
        EXPECT_EQ(memcmp(bytes + 48, &CLSID_FakeHandler, 16), 0);
        const BYTE code[10] = {'1', 0, '2', 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(bytes, code, 10), 0);
        EXPECT_EQ(bytes[10], 0);  // DownloadSetup FALSE
        EXPECT_EQ(bytes[11], 0);
        EXPECT_EQ(bytes[28], 0xFF);  // DownloadNames TRUE
        EXPECT_EQ(bytes[46], 0xFF);  // SetControllerTime TRUE
    }
    ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                               root.ReceiveVoid()), S_OK);
    // No handler is set: Start runs LoadSetup, which reads the fields and makes the fake handler
    // again; the code "12" cannot log in.
    EXPECT_EQ(root->Start(), kAccessCodeRefused);
    Bstr code;
    root->get_AccessCode(code.Receive());
    EXPECT_STREQ(code.Get(), L"12");
    VARIANT_BOOL flag = VARIANT_TRUE;
    root->get_DownloadSetup(&flag);
    EXPECT_EQ(flag, VARIANT_FALSE);
}

// ---------------------------------------------------------------------------------------
// Lifecycle calls from observers and from several clients at once

// Runs `action` on a thread of its own and waits for it, as an out-of-process client's
// observer does when it reacts to a status by calling the service. False when it hung.
bool RunElsewhere(std::function<void()> action, DWORD timeoutMs = 10000) {
    struct Job {
        std::function<void()> action;
        HANDLE done;
    };
    auto* job = new Job{std::move(action), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE done = job->done;
    std::thread([job] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        job->action();
        SetEvent(job->done);
        CoUninitialize();
        delete job;  // the event handle stays with the waiter
    }).detach();
    bool finished = WaitForSingleObject(done, timeoutMs) == WAIT_OBJECT_0;
    if (finished) CloseHandle(done);  // a hung job keeps it: it still signals it later
    return finished;
}

// A sink and a callback that react to each status by calling the root object from another
// thread and waiting for that call; they record every hang.
class ReactingSink : public StatusSink {
public:
    std::function<void(ServerStatus)> react;
    std::atomic<int> hangs{0};
    STDMETHODIMP OnServerStatusChange(ServerStatus status) override {
        StatusSink::OnServerStatusChange(status);
        if (react && !RunElsewhere([this, status] { react(status); })) ++hangs;
        return S_OK;
    }
};

TEST_F(RootObject, ObserversMayStopStartAndChangeTheHandlerFromAnotherThread) {
    UseFake();
    ReactingSink reacting;
    IQXAServer* server = root.Get();
    IDispatch* fake = handler.Get();
    std::atomic<int> reactions{0};
    reacting.react = [&](ServerStatus status) {
        // Once per kind of call, then quiet, so the statuses settle.
        int n = reactions++;
        if (status == ssFailure && n < 2) server->Stop();
        if (status == ssLoadingSetup && n < 4) server->Stop();
        if (status == ssInteractive && n < 6) server->put_CommunicationsHandler(fake);
        if (status == ssStopped && n < 8) server->Start();
    };
    DWORD cookie = 0;
    ASSERT_EQ(Points()->Advise(&reacting, &cookie), S_OK);

    ASSERT_EQ(root->put_AccessCode(Bstr(L"9999").Get()), S_OK);
    EXPECT_EQ(root->Start(), kAccessCodeRefused);  // ssFailure: the sink stops the object
    Delivered();
    ASSERT_EQ(root->put_AccessCode(Bstr(L"1234").Get()), S_OK);
    UseFake();
    root->Start();
    Delivered();
    Delivered();  // what the reactions started has been heard as well
    EXPECT_EQ(reacting.hangs, 0) << "a call from an observer waited for the call out it reacted to";
    EXPECT_GE(reactions, 8);
    Points()->Unadvise(cookie);

    // Whatever the interleaving, a Start afterwards works.
    UseFake();
    EXPECT_EQ(root->Start(), S_OK);
    EXPECT_EQ(Status(), ssInteractive);
}

TEST_F(RootObject, ACallbackThatCallsBackDoesNotHangTheObject) {
    // The script callback this time: it calls Stop from another thread on every ssInteractive.
    class Reacting : public CallbackRecorder {
    public:
        IQXAServer* server = nullptr;
        std::atomic<int> hangs{0};
        STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO* e, UINT* a) override {
            CallbackRecorder::Invoke(id, iid, lcid, flags, params, result, e, a);
            if (V_I4(&params->rgvarg[0]) == ssInteractive && !RunElsewhere([this] { server->Stop(); })) ++hangs;
            return S_OK;
        }
    } reacting;
    reacting.server = root.Get();
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &reacting;
    ASSERT_EQ(root->put_OnServerStatusChange(v), S_OK);
    UseFake();
    EXPECT_EQ(root->Start(), S_OK);
    Delivered();
    Delivered();
    EXPECT_EQ(reacting.hangs, 0);
    EXPECT_EQ(Status(), ssStopped);
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root->put_OnServerStatusChange(null);
}

TEST_F(RootObject, ASlowObserverHoldsUpNoOtherClient) {
    // A callback that stays busy until the test lets it go.
    class Busy : public CallbackRecorder {
    public:
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> entered{0};
        STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO* e, UINT* a) override {
            ++entered;
            WaitForSingleObject(release, 30000);
            return CallbackRecorder::Invoke(id, iid, lcid, flags, params, result, e, a);
        }
    } busy;
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &busy;
    ASSERT_EQ(root->put_OnServerStatusChange(v), S_OK);
    UseFake();
    // Other clients stop and start while the callback sits in its first status.
    EXPECT_TRUE(RunElsewhere([&] { root->Start(); }));
    EXPECT_TRUE(RunElsewhere([&] { root->Stop(); }));
    EXPECT_TRUE(RunElsewhere([&] { UseFake(); root->Start(); }));
    EXPECT_EQ(Status(), ssInteractive);
    EXPECT_EQ(busy.entered, 1) << "the callback is still in its first status";
    SetEvent(busy.release);
    Delivered();
    // Every status reached it, in the order they were set.
    std::vector<int> expected = kStartSequence;
    expected.insert(expected.end(), {ssStopping, ssStopped});
    expected.insert(expected.end(), kStartSequence.begin(), kStartSequence.end());
    EXPECT_EQ(busy.statuses, expected);
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root->put_OnServerStatusChange(null);
    CloseHandle(busy.release);
}

TEST_F(RootObject, TheCallbackHearsEachStatusBeforeTheSinks) {
    std::mutex lock;
    std::vector<std::string> heard;
    class Tagged : public StatusSink {
    public:
        std::function<void(int)> note;
        STDMETHODIMP OnServerStatusChange(ServerStatus s) override { note(s); return S_OK; }
    } first, second;
    class TaggedCallback : public CallbackRecorder {
    public:
        std::function<void(int)> note;
        STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
            note(V_I4(&params->rgvarg[0]));
            return S_OK;
        }
    } script;
    auto tag = [&](const char* who) {
        return [&, who](int s) {
            std::lock_guard<std::mutex> g(lock);
            heard.push_back(std::string(who) + std::to_string(s));
        };
    };
    script.note = tag("callback:");
    first.note = tag("sink1:");
    second.note = tag("sink2:");
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(Points()->Advise(&first, &c1), S_OK);
    ASSERT_EQ(Points()->Advise(&second, &c2), S_OK);
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &script;
    ASSERT_EQ(root->put_OnServerStatusChange(v), S_OK);
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    ASSERT_EQ(root->Stop(), S_OK);
    Delivered();
    std::vector<std::string> expected;
    std::vector<int> all = kStartSequence;
    all.insert(all.end(), {ssStopping, ssStopped});
    for (int s : all)
        for (const char* who : {"callback:", "sink1:", "sink2:"}) expected.push_back(who + std::to_string(s));
    EXPECT_EQ(heard, expected);
    Points()->Unadvise(c1);
    Points()->Unadvise(c2);
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root->put_OnServerStatusChange(null);
}

TEST_F(RootObject, ManyClientsStoppingAndStartingLeaveAWorkingLink) {
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 10; ++i) {
                root->Stop();
                root->Start();  // no handler after a Stop: LoadSetup's serial default may fail here
                root->put_CommunicationsHandler(handler.Get());
            }
            CoUninitialize();
        });
    }
    for (auto& c : clients) c.join();
    Delivered();
    UseFake();
    EXPECT_EQ(root->Start(), S_OK);
    EXPECT_EQ(Status(), ssInteractive);
    EXPECT_EQ(Fake().begins, Fake().ends);
}

TEST_F(RootObject, HandlerAndLinkAreDisconnectedWhereTheyShouldBe) {
    UseFake();
    int connects = Fake().connects, disconnects = Fake().disconnects;
    // A put disconnects the old handler (here the same singleton) and connects the new one.
    ASSERT_EQ(root->put_CommunicationsHandler(handler.Get()), S_OK);
    EXPECT_EQ(Fake().disconnects, disconnects + 1);
    EXPECT_EQ(Fake().connects, connects + 1);
    // Login: the link is taken down and up again first; a refused login leaves it connected.
    root->put_AccessCode(Bstr(L"9999").Get());
    connects = Fake().connects, disconnects = Fake().disconnects;
    EXPECT_EQ(root->Start(), kAccessCodeRefused);
    EXPECT_EQ(Fake().disconnects, disconnects + 1);
    EXPECT_EQ(Fake().connects, connects + 1);
    // DisconnectController (through Stop) logs out and disconnects.
    disconnects = Fake().disconnects;
    ASSERT_EQ(root->Stop(), S_OK);
    EXPECT_EQ(Fake().disconnects, disconnects + 1);
    EXPECT_EQ(Fake().Types().back(), 0x21);
}

TEST_F(RootObject, ModelFactsStayWholeForReadersWhileOthersStopAndStart) {
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    const std::wstring model = Text(&IQXAServer::get_Model), version = Text(&IQXAServer::get_Version);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            while (!done) {
                Bstr m, v, p;
                if (FAILED(root->get_Model(m.Receive())) || FAILED(root->get_Version(v.Receive())) ||
                    FAILED(root->get_PhoneNumber(p.Receive())))
                    ++failed;
                else if (model != m.Get() || version != v.Get() || std::wstring(L"5551234") != p.Get())
                    ++wrong;
            }
            CoUninitialize();
        });
    }
    ASSERT_EQ(root->SaveSetup(), S_OK);  // a Start after a Stop finds the fake handler again
    for (int i = 0; i < 30; ++i) {
        root->Stop();
        root->Start();
    }
    EXPECT_EQ(Status(), ssInteractive);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0) << "a reader saw empty or foreign facts";
    EXPECT_EQ(failed, 0);
}

TEST_F(RootObject, AHandlerChangeLeavesTheInteractiveStateAndForgetsTheOldController) {
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    EXPECT_EQ(Text(&IQXAServer::get_Model), LoadServiceString(135));
    Fake().reply = [](const Bytes& f) { return ScriptedController(f, 37); };
    ASSERT_EQ(root->put_CommunicationsHandler(handler.Get()), S_OK);
    EXPECT_EQ(Status(), ssStopped);
    EXPECT_EQ(Text(&IQXAServer::get_Model), LoadServiceString(kUnknownModelString)) << "no foreign model";
    Fake().frames.clear();
    ASSERT_EQ(root->Start(), S_OK) << "a Start learns the new controller";
    ExpectStartFrames({0x05, 0x20, 0x11, 0x04, 0x0C});
    EXPECT_EQ(Text(&IQXAServer::get_Model), LoadServiceString(142));
}

// ---------------------------------------------------------------------------------------
// The Setup stream: the handler class it names, the access code, a short stream

std::string ServerLogText() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscpy(wcsrchr(path, L'\\') + 1, L"SRVRLOG.XML");
    UniqueHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    if (!file) return {};
    std::string text(GetFileSize(file.Get(), nullptr), '\0');
    DWORD got = 0;
    ReadFile(file.Get(), &text[0], static_cast<DWORD>(text.size()), &got, nullptr);
    text.resize(got);
    return text;
}

// A registered class that is no communications handler of the list; counts its creations.
// {5B0D2A71-49E3-4F0C-8C55-2E7A9D13B6F4}
const CLSID CLSID_Stranger = {0x5b0d2a71, 0x49e3, 0x4f0c, {0x8c, 0x55, 0x2e, 0x7a, 0x9d, 0x13, 0xb6, 0xf4}};
std::atomic<int> g_strangersMade{0};
class CStranger : public CFakeHandler {
public:
    CStranger() { ++g_strangersMade; }
};

TEST_F(RootObject, TheDataFileNamesOnlyTheServicesOwnHandlers) {
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Stranger, CCustomComClassFactorySingleton<CStranger>::Get(),
                                    CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    root->Start();  // opens the data file
    root->Stop();
    // A Setup stream naming the stranger: the six fields, then its class identifier.
    std::vector<BYTE> setup(48, 0);
    const wchar_t code[] = L"1234";
    memcpy(setup.data(), code, 8);
    setup.resize(48 + 16);
    memcpy(setup.data() + 48, &CLSID_Stranger, 16);
    root.Reset();
    WaitUntilNoRootObject();
    WriteSetupStream(setup);
    ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                               root.ReceiveVoid()), S_OK);
    size_t logBefore = ServerLogText().size();
    g_strangersMade = 0;
    root->Start();  // falls back to the serial handler, which finds no controller here
    EXPECT_EQ(g_strangersMade, 0) << "an unlisted class was created";
    ComPtr<IDispatch> current;
    if (SUCCEEDED(root->get_CommunicationsHandler(current.Receive()))) {
        ComPtr<IUnknown> serial, unknown;
        current.As(&unknown);
        CoCreateInstance(CLSID_QXACommHandlerSerial, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, serial.ReceiveVoid());
        EXPECT_EQ(unknown.Get(), serial.Get()) << "the serial handler serves instead";
    }
    std::string log = ServerLogText();
    ASSERT_GT(log.size(), logBefore);
    EXPECT_NE(log.find("not a communications handler", logBefore), std::string::npos);
    root->Stop();
    root.Reset();
    WaitUntilNoRootObject();
    {
        ComPtr<IStorage> file = OpenDataFileWhenFree(DataFilePath().c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE);
        ASSERT_TRUE(file);
        ComPtr<IStream> s;
        ASSERT_EQ(file->OpenStream(L"Setup", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.Receive()), S_OK);
        std::vector<BYTE> back(128);
        ULONG got = 0;
        s->Read(back.data(), 128, &got);
        back.resize(got);
        EXPECT_EQ(back, std::vector<BYTE>(setup.begin(), setup.begin() + 48)) << "the fixed fields stay, the class goes";
    }
    const size_t named = log.find("stream Setup did not read whole", logBefore);
    EXPECT_NE(named, std::string::npos) << "named as damage";
    const size_t copy = log.find("kept as it was found in QXAINFO.", named);
    EXPECT_NE(copy, std::string::npos) << "the file as found is kept aside";
    if (copy != std::string::npos) {
        const std::string name = log.substr(copy + 24, log.find(';', copy) - copy - 24);
        const std::wstring path = DataFilePath().substr(0, DataFilePath().size() - 11) + std::wstring(name.begin(), name.end());
        EXPECT_TRUE(DeleteFileW(path.c_str())) << name;
    }
    CoRevokeClassObject(cookie);
    ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                               root.ReceiveVoid()), S_OK);
}

// Without a handler the time reads answer from the (empty) status cache and the clock setting
// fails with a server-log entry; a reply that is no system status fails the read.
TEST_F(RootObject, TheControllerTimeWithoutAHandlerAndWithAStrangeReply) {
    Variant date, battery;
    ASSERT_EQ(S_OK, root->get_Date(date.Get()));
    ASSERT_EQ(VT_BSTR, date.Type());
    EXPECT_EQ(LoadServiceString(130), V_BSTR(date.Get())) << "the clock-not-set text";
    ASSERT_EQ(S_OK, root->get_BatteryLevel(battery.Get()));
    EXPECT_EQ(VT_I4, battery.Type());
    HRESULT (STDMETHODCALLTYPE IQXAServer::* const getters[])(VARIANT*) = {
        &IQXAServer::get_Date, &IQXAServer::get_Sunrise, &IQXAServer::get_Sunset, &IQXAServer::get_BatteryLevel,
        &IQXAServer::get_TimeZone, &IQXAServer::get_TemperatureFormat};
    for (auto get : getters) EXPECT_EQ(E_POINTER, (root.Get()->*get)(nullptr));
    EXPECT_EQ(E_POINTER, root->get_DaylightSavings(nullptr));

    const size_t logBefore = ServerLogText().size();
    EXPECT_EQ(E_FAIL, root->SetControllerTimeNow());
    EXPECT_NE(ServerLogText().find("Failed to set controller time", logBefore), std::string::npos);

    UseFake();
    Fake().frames.clear();
    Variant acknowledged;
    EXPECT_EQ(E_FAIL, root->get_Date(acknowledged.Get())) << "an ACK is no system status";
    EXPECT_EQ(Fake().Types(), (std::vector<BYTE>{0x13}));
    EXPECT_EQ(S_OK, root->SetControllerTimeNow());
    ASSERT_EQ(Fake().frames.size(), 2u);
    EXPECT_EQ(Fake().frames[1].size(), 12u);
    EXPECT_EQ(Fake().frames[1][2], 0x10);
    EXPECT_EQ(Fake().begins, Fake().ends) << "sent inside the atomic-request lock";
}

TEST_F(RootObject, SetupStreamKeepsAFiveCharacterCodeAndReportsAShortStream) {
    UseFake(L"12345");
    root->Start();  // opens the data file; five characters cannot log in
    ASSERT_EQ(root->SaveSetup(), S_OK);
    ASSERT_EQ(root->put_AccessCode(Bstr(L"0000").Get()), S_OK);
    EXPECT_EQ(root->LoadSetup(), S_OK);
    Bstr code;
    root->get_AccessCode(code.Receive());
    EXPECT_STREQ(code.Get(), L"12345") << "all five code units come back";

    // A stream cut inside the flags: the read's S_FALSE, the fields before it taken.
    root->Stop();
    UseFake(L"1234");
    root.Reset();
    WaitUntilNoRootObject();
    WriteSetupStream({'4', 0, '3', 0, '2', 0, '1', 0, 0, 0, 0});
    ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                               root.ReceiveVoid()), S_OK);
    UseFake(L"123");
    root->Start();  // opens the data file; a code that cannot log in saves nothing over the stream
    EXPECT_EQ(root->LoadSetup(), S_FALSE);
    root->get_AccessCode(code.Receive());
    EXPECT_STREQ(code.Get(), L"4321");
}

// ---------------------------------------------------------------------------------------
// The Setup stream's fields, the setup bytes and the data file shared by every thread

void AppendBytes(Bytes& to, const void* bytes, size_t count) {
    const BYTE* b = static_cast<const BYTE*>(bytes);
    to.insert(to.end(), b, b + count);
}

// A date field of the Setup stream: 16-bit type, 6 reserved bytes, 8-byte value.
void AppendDateField(Bytes& to, VARTYPE type, double value) {
    Bytes field(16, 0);
    memcpy(field.data(), &type, 2);
    memcpy(field.data() + 8, &value, 8);
    to.insert(to.end(), field.begin(), field.end());
}

// Fields 1 to 6 of the Setup stream, both date fields of one type.
Bytes SetupFields(const wchar_t* code, VARIANT_BOOL downloadSetup, VARTYPE dateType, double setupWhen,
                  VARIANT_BOOL downloadNames, double namesWhen, VARIANT_BOOL setTime) {
    Bytes bytes;
    wchar_t codeField[5] = {};
    wcsncpy(codeField, code, 5);
    AppendBytes(bytes, codeField, 10);
    AppendBytes(bytes, &downloadSetup, 2);
    AppendDateField(bytes, dateType, setupWhen);
    AppendBytes(bytes, &downloadNames, 2);
    AppendDateField(bytes, dateType, namesWhen);
    AppendBytes(bytes, &setTime, 2);
    return bytes;
}

Bytes DataFileStream(const wchar_t* name) {
    Bytes bytes;
    EXPECT_EQ(DataFile::Process().Lock().ReadStream(name, &bytes), S_OK) << "stream " << name;
    return bytes;
}

// Setup bytes with a distinct value at each offset, and the byte `temperature` where model
// class 7 keeps its temperature format (offset 945).
Bytes SetupImage(size_t size, BYTE seed, BYTE temperature) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<BYTE>(i * 7 + seed);
    if (size > 945) image[945] = temperature;
    return image;
}

// The controller's side of the setup download: blocks of the current image (type 0x0A, the
// block's offset high byte first, the payload), one per acknowledgement, then end-of-data;
// everything else as ScriptedController answers it.
struct SetupPlayer {
    std::mutex lock;
    Bytes image;
    size_t blockSize = 250;
    size_t next = SIZE_MAX;  // SIZE_MAX: no download under way
    DWORD pauseMs = 0;       // before each block: a download that takes a while

    Bytes NextBlock() {
        if (pauseMs) Sleep(pauseMs);
        if (next >= image.size()) {
            next = SIZE_MAX;
            return {0x5A, 0x01, 0x03, 0x41, 0x91};
        }
        size_t n = std::min(blockSize, image.size() - next);
        std::vector<BYTE> data = {static_cast<BYTE>(next >> 8), static_cast<BYTE>(next & 0xFF)};
        data.insert(data.end(), image.begin() + next, image.begin() + next + n);
        next += n;
        return MakeFrame(0x0A, data);
    }
    // The fake handler takes no lock of its own, so the update threads' polls may come between
    // a download's frames (more often the slower the machine): they leave the download where it is.
    Bytes Answer(const Bytes& request) {
        std::lock_guard<std::mutex> g(lock);
        if (request[2] == 0x04) {
            next = 0;
            return NextBlock();
        }
        if (request[2] == 0x05 && next != SIZE_MAX) return NextBlock();
        return ScriptedController(request);
    }
    void Serve(std::shared_ptr<SetupPlayer> self) {
        Fake().reply = [self](const Bytes& request) { return self->Answer(request); };
    }
};

LONG TemperatureFormat(IQXAServer* root, HRESULT* hr) {
    Variant item{LONG(sikTemperatureFormat)}, value;
    *hr = root->get_SystemParametersInfo(*item.Get(), value.Receive());
    return value.Type() == VT_I4 ? V_I4(value.Get()) : -1000;
}

TEST_F(RootObject, SetupStreamCutAfterItsFlagsLoadsThemThenTheSerialHandlerWithDefaults) {
    ASSERT_EQ(OpenDataFile(), S_OK);
    const Bytes fields = SetupFields(L"24", VARIANT_FALSE, VT_DATE, 45000.5, VARIANT_FALSE, 45001.25, VARIANT_TRUE);
    ASSERT_EQ(fields.size(), 48u);
    ASSERT_EQ(DataFile::Process().Lock().WriteStream(L"Setup", fields.data(), fields.size()), S_OK);
    root->LoadSetup();  // the serial handler's Connect decides the result; no controller here

    Bstr code;
    root->get_AccessCode(code.Receive());
    EXPECT_STREQ(code.Get(), L"24");
    VARIANT_BOOL downloadSetup = VARIANT_TRUE, downloadNames = VARIANT_TRUE, setTime = VARIANT_FALSE;
    root->get_DownloadSetup(&downloadSetup);
    root->get_DownloadNames(&downloadNames);
    root->get_SetControllerTime(&setTime);
    EXPECT_EQ(downloadSetup, VARIANT_FALSE);
    EXPECT_EQ(downloadNames, VARIANT_FALSE);
    EXPECT_EQ(setTime, VARIANT_TRUE);
    Variant setupWhen, namesWhen;
    ComPtr<IQXAServerConfig> config;
    ASSERT_EQ(root.As(&config), S_OK);
    config->get_SetupLastDownload(setupWhen.Receive());
    config->get_NamesLastDownload(namesWhen.Receive());
    ASSERT_EQ(setupWhen.Type(), VT_DATE);
    EXPECT_EQ(V_DATE(setupWhen.Get()), 45000.5);
    ASSERT_EQ(namesWhen.Type(), VT_DATE);
    EXPECT_EQ(V_DATE(namesWhen.Get()), 45001.25);

    ComPtr<IDispatch> current;
    ASSERT_EQ(root->get_CommunicationsHandler(current.Receive()), S_OK);
    ComPtr<IQXACommHandlerSerial> serial;
    ASSERT_EQ(current.As(&serial), S_OK) << "no handler named: the serial one";
    Variant port, rate;
    serial->get_Port(port.Receive());
    serial->get_BaudRate(rate.Receive());
    EXPECT_EQ(V_UI1(port.Get()), 1);
    EXPECT_EQ(V_UI4(rate.Get()), 9600u);
    root->Stop();
}

// The two date fields are copied into the object only as VT_EMPTY or VT_DATE: any other type
// (a pointer above all) would hand a client whatever its bytes point at.
TEST_F(RootObject, SetupStreamDateFieldsOfAnotherTypeLoadAsEmpty) {
    ASSERT_EQ(OpenDataFile(), S_OK);
    UseFake();
    ComPtr<IQXAServerConfig> config;
    ASSERT_EQ(root.As(&config), S_OK);
    const double pointerBits = 1.3e-300;  // not a date anybody would keep
    const struct {
        VARTYPE stored;
        VARTYPE loaded;
    } cases[] = {
        {VT_EMPTY, VT_EMPTY},
        {VT_DATE, VT_DATE},
        {VT_BSTR, VT_EMPTY},
        {VT_DATE, VT_DATE},
        {VT_DISPATCH, VT_EMPTY},
        {VT_DATE, VT_DATE},
        {VT_UNKNOWN, VT_EMPTY},
        {VT_DATE | VT_BYREF, VT_EMPTY},
        {VT_ARRAY | VT_UI1, VT_EMPTY},
        {VT_I4, VT_EMPTY},
        {VT_NULL, VT_EMPTY},
        {VT_RECORD, VT_EMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored type 0x" << std::hex << c.stored);
        const Bytes fields =
            SetupFields(L"1234", VARIANT_TRUE, c.stored, pointerBits, VARIANT_TRUE, pointerBits, VARIANT_FALSE);
        ASSERT_EQ(DataFile::Process().Lock().WriteStream(L"Setup", fields.data(), fields.size()), S_OK);
        EXPECT_EQ(root->LoadSetup(), S_FALSE) << "cut after the flags, with the handler kept";
        Variant setupWhen, namesWhen;
        config->get_SetupLastDownload(setupWhen.Receive());
        config->get_NamesLastDownload(namesWhen.Receive());
        EXPECT_EQ(setupWhen.Type(), c.loaded);
        EXPECT_EQ(namesWhen.Type(), c.loaded);
        if (c.loaded == VT_DATE) {
            EXPECT_EQ(V_DATE(setupWhen.Get()), pointerBits);
        }
    }
}

TEST_F(RootObject, AHandlerWithoutClassIsSavedWithoutClassOrSettings) {
    ASSERT_EQ(OpenDataFile(), S_OK);
    UseFake();
    const struct {
        bool nullClass;
        size_t size;
    } cases[] = {
        {true, 48},           // the six fields only
        {false, 48 + 16 + 4},  // the class, then its stream (no settings)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nullClass ? "null class" : "fake class");
        Fake().nullClassId = c.nullClass;
        ASSERT_EQ(root->SaveSetup(), S_OK);
        Bytes stream = DataFileStream(L"Setup");
        ASSERT_EQ(stream.size(), c.size);
        if (!c.nullClass) {
            EXPECT_EQ(memcmp(stream.data() + 48, &CLSID_FakeHandler, 16), 0);
        }
    }
}

// A Start that makes the handler from the data file connects it once: the serial port is not
// opened, closed and opened again before the login.
TEST_F(RootObject, StartConnectsTheHandlerItLoadsOnce) {
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    ASSERT_EQ(root->SaveSetup(), S_OK);  // names the fake handler
    ASSERT_EQ(root->Stop(), S_OK);       // and lets go of it
    int connects = Fake().connects, disconnects = Fake().disconnects;
    Fake().frames.clear();
    ASSERT_EQ(root->Start(), S_OK);
    EXPECT_EQ(Fake().connects, connects + 1);
    EXPECT_EQ(Fake().disconnects, disconnects);
    ExpectStartFrames({0x05, 0x20, 0x11, 0x04, 0x0C});
}

// Readers of the setup bytes on other threads always find whole bytes, the old ones or the new.
TEST_F(RootObject, SetupReadersNeverFindTheBytesMissingWhileTheyAreReplaced) {
    auto player = std::make_shared<SetupPlayer>();
    const Bytes first = SetupImage(1000, 1, 1), second = SetupImage(1000, 2, 2);
    player->image = first;
    player->pauseMs = 2;
    player->Serve(player);
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    HRESULT hr;
    ASSERT_EQ(TemperatureFormat(root.Get(), &hr), 1);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            while (!done) {
                HRESULT r;
                LONG v = TemperatureFormat(root.Get(), &r);
                if (r != S_OK || (v != 1 && v != 2)) ++wrong;
            }
            CoUninitialize();
        });
    }
    for (int i = 0; i < 20; ++i) {
        {
            std::lock_guard<std::mutex> g(player->lock);
            player->image = i % 2 ? first : second;
        }
        EXPECT_EQ(root->DownloadSetupNow(VARIANT_FALSE), S_OK);
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0) << "a reader found no setup bytes or foreign ones";
    EXPECT_EQ(TemperatureFormat(root.Get(), &hr), 1) << "the last download's bytes";
}

// Loads, saves and downloads on several threads at once share the one data file: afterwards it
// opens and holds exactly what the last save and download wrote.
TEST_F(RootObject, SetupLoadsSavesAndDownloadsAtOnceLeaveAWholeDataFile) {
    const Bytes image = SetupImage(200, 5, 1);
    // Without state, so that interleaved exchanges all get the same one-block setup.
    Fake().reply = [image](const Bytes& request) {
        if (request[2] == 0x04) {
            std::vector<BYTE> data = {0, 0};
            data.insert(data.end(), image.begin(), image.end());
            return MakeFrame(0x0A, data);
        }
        if (request[2] == 0x05) return Bytes{0x5A, 0x01, 0x03, 0x41, 0x91};
        return ScriptedController(request);
    };
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);
    ASSERT_EQ(root->SaveSetup(), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 100; ++i) {
                switch ((t + i) % 4) {
                case 0: root->SaveSetup(); break;
                case 1: root->LoadSetup(); break;
                case 2: root->DownloadSetupNow(VARIANT_FALSE); break;
                default: {
                    HRESULT hr;
                    TemperatureFormat(root.Get(), &hr);
                }
                }
            }
            CoUninitialize();
        });
    }
    for (auto& t : threads) t.join();
    UseFake();  // a LoadSetup may have left the handler disconnected
    ASSERT_EQ(root->DownloadSetupNow(VARIANT_FALSE), S_OK);
    root->Stop();
    root.Reset();
    WaitUntilNoRootObject();

    ComPtr<IStorage> file = OpenDataFileWhenFree(DataFilePath().c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE);
    ASSERT_TRUE(file);
    ComPtr<IEnumSTATSTG> elements;
    ASSERT_EQ(file->EnumElements(0, nullptr, 0, elements.Receive()), S_OK);
    std::set<std::wstring> names;
    STATSTG stat;
    while (elements->Next(1, &stat, nullptr) == S_OK) {
        names.insert(stat.pwcsName);
        CoTaskMemFree(stat.pwcsName);
    }
    EXPECT_EQ(names, (std::set<std::wstring>{L"Events", L"EventsFired", L"EventsState", L"Names.2", L"Setup", L"SystemSetup"}));
    auto read = [&](const wchar_t* name) {
        ComPtr<IStream> s;
        Bytes bytes(4096);
        ULONG got = 0;
        if (SUCCEEDED(file->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.Receive())))
            s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
        bytes.resize(got);
        return bytes;
    };
    EXPECT_EQ(read(L"SystemSetup"), image);
    Bytes setup = read(L"Setup");
    ASSERT_EQ(setup.size(), 48u + 16 + 4);
    const BYTE code[10] = {'1', 0, '2', 0, '3', 0, '4', 0, 0, 0};
    EXPECT_EQ(memcmp(setup.data(), code, 10), 0);
    VARTYPE when;
    memcpy(&when, setup.data() + 12, 2);
    EXPECT_EQ(when, VT_DATE) << "the last download's time";
    EXPECT_EQ(memcmp(setup.data() + 48, &CLSID_FakeHandler, 16), 0);
}

// A root object ends after the next one has started (its class makes a new object once the old
// one's count reached zero): the old one's end must leave the file open for the new one.
TEST(DataFileHolder, OnlyTheLastOpenerClosesTheFile) {
    int older = 0, newer = 0;
    DataFile& file = DataFile::Process();
    ASSERT_FALSE(file.IsOpen());
    ASSERT_EQ(file.Open(L"QXAINFO.DAT", &older), S_OK);
    ASSERT_EQ(file.Open(L"QXAINFO.DAT", &newer), S_OK);
    file.Close(&older);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.Lock().Storage() != nullptr);
    file.Close(&newer);
    EXPECT_FALSE(file.IsOpen());
}

// Each entry of a DACL as "allow|deny flags mask sid".
std::vector<std::string> DaclEntries(PSECURITY_DESCRIPTOR sd) {
    std::vector<std::string> out;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* p = nullptr;
        GetAce(acl, i, &p);
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
        char* sid = nullptr;
        ConvertSidToStringSidA(&ace->SidStart, &sid);
        char line[200];
        snprintf(line, sizeof line, "%s %u 0x%lx %s", ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "deny",
                 ace->Header.AceFlags, static_cast<unsigned long>(ace->Mask), sid ? sid : "?");
        LocalFree(sid);
        out.push_back(line);
    }
    return out;
}

// The file holds the access code in the clear: SYSTEM and Administrators only, whatever the
// folder grants. Wine keeps no file ACL of its own (it maps the entries to Unix permission
// bits), so the descriptor is checked as built, and the new file for what Wine keeps of it.
TEST_F(RootObject, ANewDataFileIsForSystemAndAdministratorsOnly) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(BuildDataFileSecurity(&sd), S_OK);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the program folder";
    EXPECT_EQ(DaclEntries(sd), (std::vector<std::string>{"allow 0 0x1f01ff S-1-5-18", "allow 0 0x1f01ff S-1-5-32-544"}));
    LocalFree(sd);

    ASSERT_TRUE(DeleteFileW(DataFilePath().c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
    UseFake();
    ASSERT_EQ(root->Start(), S_OK);  // creates the file
    BYTE buffer[4096];
    DWORD needed = 0;
    ASSERT_TRUE(GetFileSecurityW(DataFilePath().c_str(), DACL_SECURITY_INFORMATION, buffer, sizeof buffer, &needed));
    for (const std::string& entry : DaclEntries(buffer)) {
        for (const char* other : {" S-1-1-0", " S-1-5-32-545", " S-1-5-11"})  // Everyone, Users, Authenticated Users
            EXPECT_EQ(entry.find(other), std::string::npos) << entry;
    }
}

// ---------------------------------------------------------------------------------------
// The atomic-request lock: held inside the service, only leased to clients

TEST(AtomicRequestLease, ALeaseEndsByItselfAndNeverBlocksTheServiceForLong) {
    AtomicRequestLock lock;
    ASSERT_EQ(lock.BeginLease(), S_OK);  // a client takes it and goes away
    ULONGLONG start = GetTickCount64();
    std::atomic<bool> entered{false};
    std::thread inside([&] {
        lock.Enter();  // a request of the service waits for the lease, and no longer
        entered = true;
        lock.Enter();  // re-entrant for its holder
        lock.Leave();
        lock.Leave();
    });
    inside.join();
    EXPECT_TRUE(entered);
    EXPECT_GE(GetTickCount64() - start, kAtomicLeaseMs - 100);
    EXPECT_EQ(lock.EndLease(), S_FALSE) << "the lease ran out";
    // A lease is not given while the service holds the lock, and ends with EndAtomicRequest.
    lock.Enter();
    std::thread client([&] { EXPECT_EQ(lock.BeginLease(), HRESULT_FROM_WIN32(ERROR_TIMEOUT)); });
    client.join();
    lock.Leave();
    ASSERT_EQ(lock.BeginLease(), S_OK);
    EXPECT_EQ(lock.EndLease(), S_OK);
    lock.Enter();
    lock.Leave();
}

// The order in which the lock is handed out, step by step. Parties A, B, C and S are threads of
// the service (S acts even while the link is aborted), P and Q clients in other processes; p is
// another ask of client P, on another of its threads.
// "hold"/"hold!"/"lease" ask (and wait in line when not served at once), "try" asks again for the
// party's waiting ticket; "release" and "end" give a hold or a lease back; "abort" and "resume"
// set the link's state. `expect`: whether the step took (or gave back) the lock.
TEST(AtomicRequestLease, TheLockGoesInTheOrderAskedAndALeaseTakenAgainWaitsItsTurn) {
    struct Step {
        ULONGLONG at;
        const char* op;
        char who;
        bool expect;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } scenarios[] = {
        {"in the order asked",
         {{0, "hold", 'A', true}, {1, "hold", 'B', false}, {2, "hold", 'C', false}, {3, "release", 'A', true},
          {4, "try", 'C', false}, {5, "try", 'B', true}, {6, "release", 'B', true}, {7, "try", 'C', true}}},
        {"its holder enters again at once",
         {{0, "hold", 'A', true}, {1, "hold", 'B', false}, {2, "hold", 'A', true}, {3, "release", 'A', true},
          {4, "try", 'B', false}, {5, "release", 'A', true}, {6, "try", 'B', true}, {7, "release", 'A', false}}},
        {"a lease runs out by itself",
         {{0, "lease", 'P', true}, {1000, "hold", 'A', false}, {4999, "try", 'A', false}, {5000, "try", 'A', true},
          {5001, "end", 'P', false}}},
        // The client that takes its lease again and again: asked again while its lease runs, it has
        // it at once and no longer; asked once it has run out, it waits behind the command.
        {"a lease taken again waits behind what waited for it",
         {{0, "lease", 'P', true}, {1000, "hold", 'A', false}, {3000, "lease", 'P', true}, {4999, "try", 'A', false},
          {5000, "lease", 'P', false}, {5000, "try", 'A', true}, {5002, "try", 'P', false}, {5010, "release", 'A', true},
          {5011, "try", 'P', true}}},
        {"a lease asked twice ends at the second end, and only its holder ends it",
         {{0, "lease", 'P', true}, {1, "lease", 'P', true}, {2, "end", 'Q', false}, {3, "hold", 'A', false},
          {4, "end", 'P', true}, {5, "try", 'A', false}, {6, "end", 'P', true}, {7, "try", 'A', true},
          {8, "end", 'P', false}}},
        {"while aborted only what acts even then is served",
         {{0, "hold", 'A', true}, {1, "hold", 'B', false}, {2, "abort", 0, true}, {3, "hold!", 'S', false},
          {4, "release", 'A', true}, {5, "try", 'B', false}, {6, "try", 'S', true}, {7, "release", 'S', true},
          {8, "resume", 0, true}, {9, "try", 'B', true}}},
        {"a lease waits out an abort",
         {{0, "abort", 0, true}, {1, "lease", 'P', false}, {2, "resume", 0, true}, {3, "try", 'P', true}}},
        // Its asks that waited together are all served by the first one's lease, whether or not
        // they try again before it ends: none is left in line to take a second lease ahead of
        // the command that waited out the first.
        {"a client's asks waiting together are served by one lease",
         {{0, "hold", 'A', true}, {1, "lease", 'P', false}, {2, "lease", 'p', false}, {3, "release", 'A', true},
          {4, "try", 'p', false}, {5, "try", 'P', true}, {6, "hold", 'B', false}, {5004, "try", 'B', false},
          {5005, "try", 'B', true}, {5006, "try", 'p', true}, {5007, "release", 'B', true}, {5008, "end", 'P', false}}},
        {"a thread's own lease and hold are one holder's",
         {{0, "lease", 'A', true}, {1, "hold", 'A', true}, {5000, "hold", 'B', false}, {5001, "release", 'A', true},
          {5002, "try", 'B', true}}},
    };
    for (const auto& scenario : scenarios) {
        LockQueue queue(kAtomicLeaseMs);
        std::map<char, LockQueue::Ticket> waiting;
        bool aborted = false;
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            const std::string op = step.op;
            const char id = static_cast<char>(toupper(step.who));
            const LockParty party = id >= 'P' ? ProcessParty(id) : ThreadParty(id);
            bool got = true;
            if (op == "abort" || op == "resume") {
                aborted = op == "abort";
            } else if (op == "hold" || op == "hold!" || op == "lease") {
                const LockQueue::Ticket ticket = queue.Join(party, op == "lease", op == "hold!");
                got = queue.TryTake(ticket, step.at, aborted);
                if (!got) waiting[step.who] = ticket;
            } else if (op == "try") {
                got = queue.TryTake(waiting[step.who], step.at, aborted);
            } else if (op == "release") {
                got = queue.Release(party);
            } else if (op == "end") {
                got = queue.EndLease(party, step.at);
            }
            EXPECT_EQ(got, step.expect) << scenario.name << ", step " << i + 1 << " (" << op << " " << step.who
                                        << " at " << step.at << ")";
        }
    }
}

// ---------------------------------------------------------------------------------------
// Frames and the two routines that send them

TEST(ControllerFrames, CrcAndFixedFrames) {
    const char* check = "123456789";
    EXPECT_EQ(ComputeMessageCrc(reinterpret_cast<const BYTE*>(check), 9), 0xBB3D);
    EXPECT_EQ(ComputeMessageCrc(nullptr, 0), 0);
    const BYTE ackBody[] = {0x01, 0x05};
    EXPECT_EQ(ComputeMessageCrc(ackBody, 2), 0x93C1);
    struct {
        Bytes in, out;
    } crcCases[] = {
        {{0x5A, 0x01, 0x05, 0, 0}, {0x5A, 0x01, 0x05, 0xC1, 0x93}},
        {{0x5A, 0x03, 0x15, 0x07, 0x07, 0, 0}, {0x5A, 0x03, 0x15, 0x07, 0x07, 0x52, 0x72}},
    };
    for (auto& c : crcCases) {
        SetMessageCrc(c.in.data(), c.in.size());
        EXPECT_EQ(c.in, c.out);
    }
    // Every stored request carries its own correct CRC.
    for (const BYTE* f : {kAckFrame, kNakFrame, kEndOfDataFrame, kSystemInformationRequest, kSystemStatusRequest,
                          kSetupRequest, kNamesRequest, kEventLogRequest, kSystemEventsRequest,
                          kMessageStatusRequest, kLogoutRequest}) {
        Bytes copy(f, f + 5);
        SetMessageCrc(copy.data(), 5);
        EXPECT_EQ(copy, Bytes(f, f + 5));
    }
}

class RequestRoutines : public RootObject {};

TEST_F(RequestRoutines, CommandsAndTheirFailures) {
    UseFake();
    ComPtr<IQXACommHandler> h;
    ASSERT_EQ(handler.As(&h), S_OK);
    Fake().frames.clear();
    EXPECT_EQ(SendControllerCommand(h.Get(), 0x01, 0, 5), S_OK);
    EXPECT_EQ(Fake().frames.back(), (Bytes{0x5A, 0x05, 0x0F, 0x01, 0x00, 0x00, 0x05, 0x95, 0xAB}));
    SendControllerCommand(h.Get(), 0x02, 7, 0x0102);
    EXPECT_EQ(Fake().frames.back()[5], 0x01) << "parameter 2 high byte first";
    EXPECT_EQ(Fake().frames.back()[6], 0x02);

    Fake().reply = [](const Bytes&) { return Bytes{0x5A, 0x01, 0x06, 0x81, 0x92}; };
    EXPECT_EQ(SendControllerCommand(h.Get(), 0x01, 0, 5), CO_E_NOT_SUPPORTED);
    Fake().reply = nullptr;
    Fake().failWith = static_cast<HRESULT>(0xC0030008);
    EXPECT_EQ(SendControllerCommand(h.Get(), 0x01, 0, 5), static_cast<HRESULT>(0xC0030008))
        << "a transport failure is not a refusal";

    size_t before = Fake().frames.size();
    EXPECT_EQ(SendControllerCommand(nullptr, 0x01, 0, 5), E_FAIL);
    ControllerReply reply;
    EXPECT_EQ(SendControllerRequest(nullptr, true, kAckFrame, 5, &reply), E_FAIL);
    EXPECT_EQ(Fake().frames.size(), before) << "no call without a handler";

    Fake().returnNoBuffer = true;
    int begins = Fake().begins, ends = Fake().ends;
    EXPECT_EQ(SendControllerRequest(h.Get(), true, kAckFrame, 5, &reply), E_OUTOFMEMORY);
    EXPECT_EQ(Fake().begins, begins + 1);
    EXPECT_EQ(Fake().ends, ends + 1) << "the atomic bracket is left on failure";
}

TEST(ControllerReplyView, ReadsOnlyWithinItsFrame) {
    ControllerReply r;
    EXPECT_FALSE(r.Is(0x12, 0));
    BYTE* bytes = new BYTE[7]{0x5A, 0x03, 0x12, 0x1E, 0x02, 0, 0};
    *r.Receive() = bytes;
    EXPECT_EQ(r.FrameLength(), 7u);
    EXPECT_EQ(r.DataCount(), 2u);
    EXPECT_TRUE(r.Is(0x12, 2));
    EXPECT_FALSE(r.Is(0x12, 3)) << "too short for what the reader needs";
    EXPECT_FALSE(r.Is(0x14, 0)) << "wrong type";
}

}  // namespace
