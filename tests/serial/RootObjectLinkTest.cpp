// The root object in-process with the real serial handler against the controller simulator on a
// pty (run.sh starts it and passes SERIAL_TEST_PORT and SIM_CONTROL_PORT): the start-up sequence as
// a sink and a script callback hear it, the frames on the line, a refused login, and the handler's
// settings carried across a restart by the Setup stream.
//
// Status changes may reach the watchers on another thread after Start or Stop has returned:
// the tests wait for what they expect, with a time-out, and then compare the whole order.
#include "CommHandlerSerial.h"
#include "CommHandlers.h"
#include "com/Registrar.h"
#include "QXAServer.h"
#include "ServiceClasses.h"
#include "SimControl.h"
#include "TestSupport.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace velmora;

namespace {

constexpr HRESULT kAccessCodeRefused = static_cast<HRESULT>(0xC0000004);
constexpr DWORD kDeliveryTimeoutMs = 10000;

int EnvNumber(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : 0;
}

std::string StatusName(int status) {
    switch (status) {
    case ssUnknown: return "ssUnknown";
    case ssStarting: return "ssStarting";
    case ssLoadingSetup: return "ssLoadingSetup";
    case ssLoadingNames: return "ssLoadingNames";
    case ssLoadingExtensions: return "ssLoadingExtensions";
    case ssInitializing: return "ssInitializing";
    case ssInteractive: return "ssInteractive";
    case ssStopping: return "ssStopping";
    case ssStopped: return "ssStopped";
    case ssFailure: return "ssFailure";
    default: return std::to_string(status);
    }
}

// Every status the callback and the sink hear, in arrival order, as "callback ssStarting".
class Journal {
public:
    void Add(const std::string& entry) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            entries_.push_back(entry);
        }
        changed_.notify_all();
    }
    // The entries once there are at least `count`, or as they stand when the time-out ends.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(kDeliveryTimeoutMs),
                          [&] { return entries_.size() >= count; });
        return entries_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// What the watchers must have heard for these statuses: the callback, then the sinks, per status.
std::vector<std::string> Heard(const std::vector<int>& statuses) {
    std::vector<std::string> entries;
    for (int s : statuses) {
        entries.push_back("callback " + StatusName(s));
        entries.push_back("sink " + StatusName(s));
    }
    return entries;
}

// Both watchers live by their references: a late delivery may still hold one after the test.
template <class Base>
class Counted : public Base {
public:
    explicit Counted(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    virtual ~Counted() = default;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    std::shared_ptr<Journal> journal_;

private:
    std::atomic<ULONG> refs_{1};
};

class StatusSink : public Counted<_DQXAServerEvents> {
public:
    using Counted::Counted;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(_DQXAServerEvents))) {
            *ppv = static_cast<_DQXAServerEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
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
        journal_->Add("sink " + StatusName(status));
        return S_OK;
    }
};

// A script callback: an object whose default method is called with the status.
class StatusCallback : public Counted<IDispatch> {
public:
    using Counted::Counted;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        // Anything but the default method with one VT_I4 argument is recorded as such.
        if (id != DISPID_VALUE || !(flags & DISPATCH_METHOD) || !params || params->cArgs != 1 ||
            V_VT(&params->rgvarg[0]) != VT_I4) {
            journal_->Add("callback: not a default-method call with one VT_I4");
            return S_OK;
        }
        journal_->Add("callback " + StatusName(V_I4(&params->rgvarg[0])));
        return S_OK;
    }
};

const std::vector<int> kStartSequence = {ssStarting,     ssLoadingExtensions, ssLoadingSetup,
                                         ssLoadingNames, ssInitializing,      ssInteractive};

// Frames as the simulator logs them.
const std::string kProbe = "5A 01 05 C1 93";
const std::string kSystemInformation = "5A 01 11 C1 9C";
const std::string kLogout = Hex(Frame({0x21}));
std::string LoginFrame(const char* code) {
    Bytes body = {0x20};
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<BYTE>(code[i] - '0'));
    return Hex(Frame(body));
}

void Append(Bytes& to, const void* bytes, size_t count) {
    const BYTE* b = static_cast<const BYTE*>(bytes);
    to.insert(to.end(), b, b + count);
}

// The Setup stream as the data file holds it with the serial handler current and every other
// setting at its default: access code (10 bytes), DownloadSetup TRUE, no last setup download,
// DownloadNames TRUE, no last names download, SetControllerTime FALSE; the handler's class
// identifier; its persisted-object stream: version 0x900, Port as VT_UI1, BaudRate as VT_UI4.
Bytes SetupStream(const wchar_t* code, BYTE port, DWORD baudRate) {
    Bytes bytes;
    wchar_t codeField[5] = {};
    wcsncpy(codeField, code, 5);
    Append(bytes, codeField, 10);
    const BYTE noDate[16] = {};
    Append(bytes, "\xFF\xFF", 2);
    Append(bytes, noDate, 16);
    Append(bytes, "\xFF\xFF", 2);
    Append(bytes, noDate, 16);
    Append(bytes, "\x00\x00", 2);
    Append(bytes, &CLSID_QXACommHandlerSerial, 16);
    Append(bytes, "\x00\x09\x00\x00", 4);
    Append(bytes, "\x11\x00", 2);
    bytes.push_back(port);
    Append(bytes, "\x13\x00", 2);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(baudRate >> (8 * i)));
    return bytes;
}

std::wstring DataFilePath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscpy(wcsrchr(path, L'\\') + 1, L"QXAINFO.DAT");
    return path;
}

HRESULT WriteSetupStream(const Bytes& bytes) {
    ComPtr<IStorage> file;
    RETURN_IF_FAILED(StgCreateDocfile(DataFilePath().c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                      file.Receive()));
    ComPtr<IStream> setup;
    RETURN_IF_FAILED(file->CreateStream(L"Setup", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                        setup.Receive()));
    ULONG written = 0;
    RETURN_IF_FAILED(setup->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    return written == bytes.size() ? S_OK : E_FAIL;
}

HRESULT ReadSetupStream(Bytes* bytes) {
    bytes->clear();
    ComPtr<IStorage> file;
    RETURN_IF_FAILED(StgOpenStorage(DataFilePath().c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                    file.Receive()));
    ComPtr<IStream> setup;
    RETURN_IF_FAILED(file->OpenStream(L"Setup", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, setup.Receive()));
    BYTE buffer[512];
    ULONG got = 0;
    RETURN_IF_FAILED(setup->Read(buffer, sizeof buffer, &got));
    bytes->assign(buffer, buffer + got);
    return S_OK;
}

class RootObjectLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The service's own class objects: the root object and the serial handler it creates.
        ASSERT_EQ(S_OK, classes_.Register(ServiceClassTable(), CLSCTX_INPROC_SERVER));
        // The serial handler in the list of handlers, as registration puts it: the data file may
        // only name a listed class.
        std::wstring key = std::wstring(kCommHandlersKey) + L"\\" + velmora::GuidString(CLSID_QXACommHandlerSerial);
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                                 nullptr));
        RegCloseKey(k);
        port_ = EnvNumber("SERIAL_TEST_PORT");
        int control = EnvNumber("SIM_CONTROL_PORT");
        if (!port_ || !control) return;
        sim_ = new SimControl;
        if (!sim_->Connect(static_cast<unsigned short>(control))) {
            delete sim_;
            sim_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
        classes_.Revoke();
    }

    void SetUp() override {
        if (!sim_) GTEST_SKIP() << "no simulator (run through run.sh)";
        ASSERT_TRUE(sim_->Command("fault clear"));
        ASSERT_TRUE(sim_->Command("patch {\"model\": 30, \"firmware\": {\"major\": 2, \"minor\": 16, \"revision\": 1}, "
                                  "\"access_code\": \"2580\", \"session_open\": false, \"require_login\": true}"));
        DeleteFileW(DataFilePath().c_str());
    }
    void TearDown() override {
        if (sim_ && HasFailure()) {
            std::vector<std::string> lines;
            sim_->Command("log", &lines);
            std::string tail;
            for (size_t i = lines.size() > 16 ? lines.size() - 16 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
            ADD_FAILURE() << "simulator log (last lines):\n" << tail;
        }
        CloseRoot();
        DeleteFileW(DataFilePath().c_str());
    }

    // A new root object, made by its class factory as a client of the service gets it.
    void CreateRoot() {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                         root_.ReceiveVoid()));
        journal_ = std::make_shared<Journal>();
    }
    // Drops every reference of the test; the root object and the serial handler must then end.
    void CloseRoot() {
        if (!root_) return;
        if (cookie_) {
            ComPtr<IConnectionPointContainer> cpc;
            ComPtr<IConnectionPoint> cp;
            if (SUCCEEDED(root_.As(&cpc)) &&
                SUCCEEDED(cpc->FindConnectionPoint(__uuidof(_DQXAServerEvents), cp.Receive())))
                cp->Unadvise(cookie_);
            cookie_ = 0;
        }
        VARIANT none;
        V_VT(&none) = VT_NULL;
        root_->put_OnServerStatusChange(none);
        root_->Stop();
        root_.Reset();
        EXPECT_TRUE(WaitUntilGone()) << "the root object or the serial handler outlived its last client reference";
    }
    static bool WaitUntilGone() {
        for (DWORD waited = 0;; waited += 20) {
            ComPtr<IQXAServerConfig> root;
            ComPtr<IQXACommHandlerSerial> handler;
            bool rootAlive = GetProcessRootObject(root.Receive()) == S_OK;
            bool handlerAlive = CCustomComClassFactorySingleton<CQXACommHandlerSerial>::FindExisting(
                                    __uuidof(IQXACommHandlerSerial), handler.ReceiveVoid()) == S_OK;
            if (!rootAlive && !handlerAlive) return true;
            if (waited >= kDeliveryTimeoutMs) return false;
            root.Reset();
            handler.Reset();
            Sleep(20);
        }
    }
    // A sink on the connection point and the OnServerStatusChange callback, both into the journal.
    void Watch() {
        ComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(S_OK, root_.As(&cpc));
        ComPtr<IConnectionPoint> cp;
        ASSERT_EQ(S_OK, cpc->FindConnectionPoint(__uuidof(_DQXAServerEvents), cp.Receive()));
        ComPtr<_DQXAServerEvents> sink;
        sink.Attach(new StatusSink(journal_));
        ASSERT_EQ(S_OK, cp->Advise(sink.Get(), &cookie_));
        ComPtr<IDispatch> callback;
        callback.Attach(new StatusCallback(journal_));
        VARIANT v;
        V_VT(&v) = VT_DISPATCH;
        V_DISPATCH(&v) = callback.Get();
        ASSERT_EQ(S_OK, root_->put_OnServerStatusChange(v));
    }

    ServerStatus Status() {
        ServerStatus s = ssUnknown;
        root_->get_Status(&s);
        return s;
    }
    std::wstring Text(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(BSTR*)) {
        Bstr b;
        EXPECT_EQ(S_OK, (root_.Get()->*get)(b.Receive()));
        return b.Get() ? b.Get() : L"";
    }
    // The frames the simulator received from log line `from` on.
    static std::vector<std::string> Received(int from) {
        std::vector<std::string> lines, frames;
        EXPECT_TRUE(sim_->Command("log " + std::to_string(from), &lines));
        for (const std::string& line : lines) {
            size_t at = line.find(" RX ");
            if (at == std::string::npos) continue;
            std::string hex = line.substr(at + 4);
            frames.push_back(hex.substr(0, hex.find(" ;")));
        }
        return frames;
    }

    ComPtr<IQXAServer> root_;
    std::shared_ptr<Journal> journal_;
    DWORD cookie_ = 0;
    static int port_;
    static SimControl* sim_;
    static ClassObjectRegistration classes_;
};
int RootObjectLinkTest::port_ = 0;
SimControl* RootObjectLinkTest::sim_ = nullptr;
ClassObjectRegistration RootObjectLinkTest::classes_;

// The controller's session closed (the probe is refused, so a login follows) or already open
// (no login); each start learns the model and firmware from the system information.
TEST_F(RootObjectLinkTest, StartsOverTheLineAndStopsWithALogout) {
    const struct {
        const char* what;
        const char* scenario;
        bool login;
        const wchar_t* model;
        const wchar_t* version;
    } cases[] = {
        {"session closed", "{\"model\": 30, \"firmware\": {\"major\": 2, \"minor\": 16, \"revision\": 1}, "
                           "\"session_open\": false}",
         true, L"Corvella 48e", L"2.16A"},
        {"session open", "{\"model\": 37, \"firmware\": {\"major\": 3, \"minor\": 0, \"revision\": -1}, "
                         "\"session_open\": true}",
         false, L"Solvane Pro", L"3.0X1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_->Command(std::string("patch ") + c.scenario));
        ASSERT_EQ(S_OK, WriteSetupStream(SetupStream(L"2580", static_cast<BYTE>(port_), 9600)));
        int from = sim_->Count("");
        CreateRoot();
        Watch();

        ASSERT_EQ(S_OK, root_->Start());
        EXPECT_EQ(ssInteractive, Status());
        EXPECT_EQ(Heard(kStartSequence), journal_->WaitFor(2 * kStartSequence.size()));
        EXPECT_EQ(c.model, Text(&IQXAServer::get_Model));
        EXPECT_EQ(c.version, Text(&IQXAServer::get_Version));
        std::vector<std::string> expected = {kProbe};
        if (c.login) expected.push_back(LoginFrame("2580"));
        expected.push_back(kSystemInformation);
        EXPECT_EQ(expected, Received(from)) << "the facts come from the one system-information exchange";

        from = sim_->Count("");
        ASSERT_EQ(S_OK, root_->Stop());
        EXPECT_EQ(ssStopped, Status());
        std::vector<int> all = kStartSequence;
        all.push_back(ssStopping);
        all.push_back(ssStopped);
        EXPECT_EQ(Heard(all), journal_->WaitFor(2 * all.size()));
        EXPECT_EQ(std::vector<std::string>{kLogout}, Received(from));
        CloseRoot();
    }
}

TEST_F(RootObjectLinkTest, RefusedLoginEndsInFailureWithItsText) {
    ASSERT_EQ(S_OK, WriteSetupStream(SetupStream(L"9999", static_cast<BYTE>(port_), 9600)));
    int from = sim_->Count("");
    CreateRoot();
    Watch();

    EXPECT_EQ(kAccessCodeRefused, root_->Start());
    EXPECT_EQ(ssFailure, Status());
    EXPECT_EQ(Heard({ssStarting, ssLoadingExtensions, ssFailure}), journal_->WaitFor(6));
    EXPECT_EQ((std::vector<std::string>{kProbe, LoginFrame("9999")}), Received(from));

    ComPtr<IErrorInfo> own;
    ASSERT_EQ(S_OK, root_.As(&own));
    Bstr text;
    ASSERT_EQ(S_OK, own->GetDescription(text.Receive()));
    ASSERT_TRUE(text.Get());
    EXPECT_NE(nullptr, wcsstr(text.Get(), L"refused the login")) << "the service's text for the refused login";
    GUID iid = GUID_NULL;
    EXPECT_EQ(S_OK, own->GetGUID(&iid));
    EXPECT_TRUE(IsEqualIID(iid, __uuidof(IQXAServer)));
}

// The serial handler's port and baud rate go into the Setup stream with SaveSetup and come back
// when a new root object of a restarted service starts without a handler.
TEST_F(RootObjectLinkTest, SerialSettingsComeBackAfterARestart) {
    const DWORD baudRate = 19200;
    CreateRoot();
    ASSERT_EQ(S_OK, root_->put_AccessCode(Bstr(L"2580").Get()));
    // No Setup stream: the serial handler with its defaults, where no controller answers.
    EXPECT_TRUE(FAILED(root_->Start()));
    {
        ComPtr<IDispatch> current;
        ASSERT_EQ(S_OK, root_->get_CommunicationsHandler(current.Receive()));
        ComPtr<IQXACommHandlerSerial> serial;
        ASSERT_EQ(S_OK, current.As(&serial));
        ASSERT_EQ(S_OK, serial->put_Port(Value(port_)));
        ASSERT_EQ(S_OK, serial->put_BaudRate(Value(baudRate)));
        ASSERT_EQ(S_OK, root_->SaveSetup());
    }
    CloseRoot();
    ASSERT_FALSE(HasFailure()) << "the first root object must be gone before the restart";

    Bytes stored;
    ASSERT_EQ(S_OK, ReadSetupStream(&stored));
    EXPECT_EQ(Hex(SetupStream(L"2580", static_cast<BYTE>(port_), baudRate)), Hex(stored));

    CreateRoot();
    Watch();
    ASSERT_EQ(S_OK, root_->Start());
    EXPECT_EQ(Heard(kStartSequence), journal_->WaitFor(2 * kStartSequence.size()));
    ComPtr<IDispatch> current;
    ASSERT_EQ(S_OK, root_->get_CommunicationsHandler(current.Receive()));
    ComPtr<IQXACommHandlerSerial> serial;
    ASSERT_EQ(S_OK, current.As(&serial));
    Variant port, rate;
    ASSERT_EQ(S_OK, serial->get_Port(port.Receive()));
    ASSERT_EQ(S_OK, serial->get_BaudRate(rate.Receive()));
    ASSERT_EQ(VT_UI1, port.Type());
    EXPECT_EQ(port_, V_UI1(port.Get()));
    ASSERT_EQ(VT_UI4, rate.Type());
    EXPECT_EQ(baudRate, V_UI4(rate.Get()));
}

}  // namespace
