// The root object in-process with the real serial handler against the controller simulator on a
// pty (run.sh starts it and passes SERIAL_TEST_PORT and SIM_CONTROL_PORT): the start-up sequence as
// a sink and a script callback hear it, the frames on the line, a refused login, the handler's
// settings carried across a restart by the Setup stream, and the controller's setup download.
//
// Status changes may reach the watchers on another thread after Start or Stop has returned:
// the tests wait for what they expect, with a time-out, and then compare the whole order.
#include "CommHandlerSerial.h"
#include "CommHandlers.h"
#include "ControllerModel.h"
#include "DataFile.h"
#include "com/Registrar.h"
#include "QXAServer.h"
#include "ServiceClasses.h"
#include "RootLinkSupport.h"
#include "SimControl.h"
#include "TestSupport.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

constexpr HRESULT kAccessCodeRefused = static_cast<HRESULT>(0xC0000004);
constexpr DWORD kDeliveryTimeoutMs = 10000;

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
const std::string kSetupRequest = "5A 01 04 00 53";
const std::string kSystemStatus = "5A 01 13 40 5D";

// The controller's setup as the simulator serves it: 1100 bytes in blocks of 100. Each byte
// differs from its neighbours, and the temperature format of model class 7 (offset 945) is the
// seed, so two images tell apart.
constexpr size_t kSetupBlock = 100;
Bytes SetupImage(BYTE seed) {
    Bytes image(1100);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 7 + seed);
    image[945] = seed;
    return image;
}
std::string SetupScenario(const Bytes& image) {
    return "{\"hex\": \"" + Hex(image) + "\", \"block_size\": " + std::to_string(kSetupBlock) + ", \"end\": \"eod\"}";
}
// The frames of a whole setup download: the request, then an acknowledgement per block.
std::vector<std::string> SetupExchange(const Bytes& image) {
    std::vector<std::string> frames = {kSetupRequest};
    for (size_t at = 0; at < image.size(); at += kSetupBlock) frames.push_back(kProbe);
    return frames;
}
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
Bytes SetupStream(const wchar_t* code, BYTE port, DWORD baudRate, bool downloadSetup = true) {
    Bytes bytes;
    wchar_t codeField[5] = {};
    wcsncpy(codeField, code, 5);
    Append(bytes, codeField, 10);
    const BYTE noDate[16] = {};
    Append(bytes, downloadSetup ? "\xFF\xFF" : "\x00\x00", 2);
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

// A new data file with this Setup stream and, when given, this SystemSetup stream.
HRESULT WriteSetupStream(const Bytes& bytes, const Bytes* systemSetup = nullptr) {
    ComPtr<IStorage> file;
    RETURN_IF_FAILED(StgCreateDocfile(DataFilePath().c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                      file.Receive()));
    const struct {
        const wchar_t* name;
        const Bytes* bytes;
    } streams[] = {{L"Setup", &bytes}, {L"SystemSetup", systemSetup}};
    for (const auto& entry : streams) {
        if (!entry.bytes) continue;
        ComPtr<IStream> stream;
        RETURN_IF_FAILED(file->CreateStream(entry.name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                            stream.Receive()));
        ULONG written = 0;
        RETURN_IF_FAILED(stream->Write(entry.bytes->data(), static_cast<ULONG>(entry.bytes->size()), &written));
        if (written != entry.bytes->size()) return E_FAIL;
    }
    return S_OK;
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
        RegisterRootLinkClasses(&classes_);
        if (HasFatalFailure()) return;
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
                                  "\"access_code\": \"2580\", \"session_open\": false, \"require_login\": true, "
                                  "\"replies\": {\"04\": null}, \"setup\": " + SetupScenario(SetupImage(1)) + "}"));
        DeleteFileW(DataFilePath().c_str());
    }
    void TearDown() override {
        if (sim_ && HasFailure()) {
            ADD_FAILURE() << "simulator log (last lines):\n" << sim_->LogTail(16);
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
    // Both ended, not only out of reach: the next test's root object must not start while this
    // one still disconnects the handler.
    static bool WaitUntilGone() {
        if (!WaitForRootObjectEnd()) return false;
        for (DWORD waited = 0; CCustomComClassFactorySingleton<CQXACommHandlerSerial>::Occupied(); waited += 20) {
            if (waited >= kDeliveryTimeoutMs) return false;
            Sleep(20);
        }
        return true;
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

    // A setup item as SystemParametersInfo gives it: kind in the low 16 bits, index in the high.
    HRESULT SetupItem(USHORT kind, USHORT index, LONG* value) {
        Variant item{LONG(kind | (index << 16))}, result;
        HRESULT hr = root_->get_SystemParametersInfo(*item.Get(), result.Receive());
        *value = result.Type() == VT_I4 ? V_I4(result.Get()) : -1000;
        return hr;
    }
    LONG TemperatureFormat() {
        LONG value = -1;
        EXPECT_EQ(S_OK, SetupItem(sikTemperatureFormat, 0, &value));
        return value;
    }
    DownloadStatus SetupStatus() {
        DownloadStatus status = dsUnknown;
        root_->get_DownloadSetupStatus(&status);
        return status;
    }
    // The status once no download is under way, or dsDownloading after the time-out.
    DownloadStatus DownloadEnd() {
        for (DWORD waited = 0; SetupStatus() == dsDownloading && waited < 20000; waited += 20) Sleep(20);
        return SetupStatus();
    }
    Variant LastDownload() {
        ComPtr<IQXAServerConfig> config;
        Variant when;
        if (SUCCEEDED(root_.As(&config))) config->get_SetupLastDownload(when.Receive());
        return when;
    }
    // Read in-process, the root object holding the file.
    static Bytes SystemSetupStream(HRESULT* hr) {
        Bytes bytes;
        *hr = DataFile::Process().Lock().ReadStream(L"SystemSetup", &bytes);
        return bytes;
    }
    // A root object started over the line with setup image 1.
    void StartWithSetup() {
        ASSERT_EQ(S_OK, WriteSetupStream(SetupStream(L"2580", static_cast<BYTE>(port_), 9600)));
        CreateRoot();
        ASSERT_EQ(S_OK, root_->Start());
        ASSERT_EQ(1, TemperatureFormat());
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
        for (const std::string& frame : SetupExchange(SetupImage(1))) expected.push_back(frame);
        // Then the names and the collections' first status round, with no second look at the
        // controller's facts and no second login.
        std::vector<std::string> received = Received(from);
        ASSERT_GE(received.size(), expected.size());
        EXPECT_EQ(expected, std::vector<std::string>(received.begin(), received.begin() + expected.size()))
            << "the facts come from the one system-information exchange";
        for (size_t i = expected.size(); i < received.size(); ++i) {
            EXPECT_NE(kSystemInformation, received[i]);
            EXPECT_NE("5A 05 20", received[i].substr(0, 8));
        }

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

// ---------------------------------------------------------------------------------------
// The controller's setup

// Start downloads the setup: the blocks' payloads in order make the SystemSetup stream and the
// bytes SystemParametersInfo reads, and the time of the download is saved.
TEST_F(RootObjectLinkTest, StartDownloadsTheSetupAndAnswersFromIt) {
    const Bytes image = SetupImage(1);
    StartWithSetup();
    EXPECT_EQ(ssInteractive, Status());
    EXPECT_EQ(dsCompleted, SetupStatus());
    HRESULT hr;
    EXPECT_EQ(Hex(image), Hex(SystemSetupStream(&hr)));
    EXPECT_EQ(S_OK, hr);
    // Zone types of class 7 from offset 780 on: three blocks' worth, byte by byte.
    for (USHORT i = 0; i < 300; ++i) {
        LONG value = -1;
        ASSERT_EQ(S_OK, SetupItem(sikZoneType, i, &value));
        ASSERT_EQ(image[780 + i], value) << "zone type " << i;
    }
    LONG areas = -1;
    EXPECT_EQ(S_OK, SetupItem(sikAreaCount, 0, &areas));
    EXPECT_EQ(image[986], areas);
    Variant when = LastDownload();
    EXPECT_EQ(VT_DATE, when.Type());

    // The Setup stream carries the time of the download.
    ASSERT_EQ(S_OK, root_->Stop());
    CloseRoot();
    Bytes stored;
    ASSERT_EQ(S_OK, ReadSetupStream(&stored));
    ASSERT_GE(stored.size(), 28u);
    VARTYPE type = 0;
    double date = 0;
    memcpy(&type, stored.data() + 12, 2);
    memcpy(&date, stored.data() + 20, 8);
    EXPECT_EQ(VT_DATE, type);
    EXPECT_EQ(V_DATE(when.Get()), date);
}

// With DownloadSetup FALSE the stored setup serves; without one it is downloaded all the same.
TEST_F(RootObjectLinkTest, WithoutDownloadSetupTheStoredSetupServesUnlessThereIsNone) {
    const Bytes stored = SetupImage(7);
    const struct {
        const char* what;
        const Bytes* systemSetup;
        bool downloads;
        LONG temperature;
    } cases[] = {
        {"stored setup", &stored, false, 7},
        {"no stored setup", nullptr, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, WriteSetupStream(SetupStream(L"2580", static_cast<BYTE>(port_), 9600, false), c.systemSetup));
        int from = sim_->Count("");
        CreateRoot();
        ASSERT_EQ(S_OK, root_->Start());
        EXPECT_EQ(c.temperature, TemperatureFormat());
        std::vector<std::string> frames = Received(from);
        EXPECT_EQ(c.downloads, std::find(frames.begin(), frames.end(), kSetupRequest) != frames.end());
        CloseRoot();
    }
}

// A download that fails part-way leaves the setup of the last good one: the stream, the bytes
// readers get, and its time.
TEST_F(RootObjectLinkTest, AFailedDownloadKeepsTheLastGoodSetup) {
    std::string threeBlocks;
    const Bytes next = SetupImage(2);
    for (size_t at = 0; at < 3 * kSetupBlock; at += kSetupBlock) {
        Bytes body = {0x0A, static_cast<BYTE>(at >> 8), static_cast<BYTE>(at & 0xFF)};
        body.insert(body.end(), next.begin() + at, next.begin() + at + kSetupBlock);
        threeBlocks += (threeBlocks.empty() ? "\"" : ", \"") + Hex(body) + "\"";
    }
    const struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"NAK after three blocks", "patch {\"replies\": {\"04\": {\"records\": [" + threeBlocks + "], \"end\": \"nak\"}}}"},
        {"NAK for the first acknowledgement", "fault nak 0x05 1"},
        {"no reply to the first acknowledgement", "fault silence 0x05 1"},
        {"a damaged block", "fault badcrc 0x05 1"},
    };
    StartWithSetup();
    const Bytes good = SetupImage(1);
    const Variant when = LastDownload();
    ASSERT_EQ(VT_DATE, when.Type());
    ASSERT_TRUE(sim_->Command("patch {\"setup\": " + SetupScenario(next) + "}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_->Command(c.command));
        EXPECT_TRUE(FAILED(root_->DownloadSetupNow(VARIANT_FALSE)));
        EXPECT_EQ(dsFailure, SetupStatus());
        HRESULT hr;
        EXPECT_EQ(Hex(good), Hex(SystemSetupStream(&hr)));
        EXPECT_EQ(1, TemperatureFormat());
        Variant after = LastDownload();
        ASSERT_EQ(VT_DATE, after.Type());
        EXPECT_EQ(V_DATE(when.Get()), V_DATE(after.Get()));
        ASSERT_TRUE(sim_->Command("fault clear"));
        ASSERT_TRUE(sim_->Command("patch {\"replies\": {\"04\": null}}"));
    }
    // The link still serves a whole download afterwards.
    EXPECT_EQ(S_OK, root_->DownloadSetupNow(VARIANT_FALSE));
    EXPECT_EQ(2, TemperatureFormat());
}

// A controller that answers the setup request with end-of-data has nothing to send: the download
// succeeds with an empty stream and bytes that hold no array, so the data access of
// SystemParametersInfo fails. A NAK or an ACK in its place is a controller that did not take the
// request: the download fails and the stored setup stays.
TEST_F(RootObjectLinkTest, ADownloadThatGetsNoBlocksSucceedsWithNoBytesOnlyAtEndOfData) {
    const struct {
        const char* what;
        const char* command;
        bool noSetup;
    } cases[] = {
        {"NAK", "fault nak 0x04 1", false},
        {"ACK", "patch {\"replies\": {\"04\": \"ack\"}}", false},
        {"end of data", "patch {\"setup\": \"\"}", true},
    };
    StartWithSetup();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_->Command(c.command));
        HRESULT hr;
        const size_t stored = SystemSetupStream(&hr).size();
        LONG value;
        if (!c.noSetup) {
            EXPECT_EQ(E_FAIL, root_->DownloadSetupNow(VARIANT_FALSE));
            EXPECT_EQ(dsFailure, SetupStatus());
            EXPECT_EQ(stored, SystemSetupStream(&hr).size());
            EXPECT_EQ(S_OK, SetupItem(sikTemperatureFormat, 0, &value)) << "the setup before stays";
            ASSERT_TRUE(sim_->Command("fault clear"));
            ASSERT_TRUE(sim_->Command("patch {\"replies\": {\"04\": null}}"));
            continue;
        }
        EXPECT_EQ(S_OK, root_->DownloadSetupNow(VARIANT_FALSE));
        EXPECT_EQ(dsCompleted, SetupStatus());
        EXPECT_TRUE(SystemSetupStream(&hr).empty());
        EXPECT_EQ(S_OK, hr) << "the stream is there, empty";
        EXPECT_EQ(E_INVALIDARG, SetupItem(sikTemperatureFormat, 0, &value)) << "no array to reach";
        ASSERT_TRUE(sim_->Command("fault clear"));
        ASSERT_TRUE(sim_->Command("patch {\"replies\": {\"04\": null}, \"setup\": " + SetupScenario(SetupImage(1)) +
                                  "}"));
    }
}

// The exchange holds the link's atomic-request lock from the request to the last block: another
// client's request, made while the first reply is on its way, reaches the controller after it.
TEST_F(RootObjectLinkTest, TheSetupExchangeHoldsTheLinkUntilItEnds) {
    StartWithSetup();
    ComPtr<IDispatch> current;
    ASSERT_EQ(S_OK, root_->get_CommunicationsHandler(current.Receive()));
    ComPtr<IQXACommHandler> handler;
    ASSERT_EQ(S_OK, current.As(&handler));
    ASSERT_TRUE(sim_->Command("fault split 0x04 1 at=3 delay=1"));
    int from = sim_->Count("");
    ASSERT_EQ(S_OK, root_->DownloadSetupNow(VARIANT_TRUE));
    ASSERT_TRUE(sim_->Command("wait RX " + kSetupRequest + " from=" + std::to_string(from)));
    HRESULT begin = E_FAIL, sent = E_FAIL;
    BYTE replyType = 0;
    std::thread client([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        begin = handler->BeginAtomicRequest();
        BYTE request[] = {0x5A, 0x01, 0x13, 0x40, 0x5D};
        BYTE* reply = nullptr;
        sent = handler->SendRequest(request, sizeof request, &reply);
        if (reply) replyType = reply[2];
        delete[] reply;  // the handler hands out array-new buffers
        handler->EndAtomicRequest();
        CoUninitialize();
    });
    client.join();
    EXPECT_EQ(S_OK, begin);
    EXPECT_EQ(S_OK, sent);
    EXPECT_EQ(0x14, replyType) << "the system status";
    EXPECT_EQ(dsCompleted, DownloadEnd());
    std::vector<std::string> expected = SetupExchange(SetupImage(1));
    expected.push_back(kSystemStatus);
    // The update threads' polls may come between exchanges, never inside the setup exchange.
    std::vector<std::string> received;
    for (const std::string& frame : Received(from)) {
        if (frame.compare(0, 8, "5A 03 17") != 0 && frame.compare(0, 8, "5A 05 17") != 0 &&
            frame.compare(0, 8, "5A 01 24") != 0 && frame.compare(0, 8, "5A 03 1E") != 0 &&
            frame.compare(0, 8, "5A 01 22") != 0 && frame.compare(0, 8, "5A 03 19") != 0 &&
            frame.compare(0, 8, "5A 01 0D") != 0)
            received.push_back(frame);
    }
    EXPECT_EQ(expected, received);
}

// DownloadSetupNow(TRUE) returns while the download runs on a worker; a second one meanwhile
// is refused; the status ends completed or failed.
TEST_F(RootObjectLinkTest, AnAsynchronousDownloadReportsWhereItIs) {
    const struct {
        const char* what;
        const char* fault;
        DownloadStatus end;
        LONG temperature;
    } cases[] = {
        {"whole", "fault split 0x04 1 at=3 delay=1", dsCompleted, 3},
        {"no reply", "fault silence 0x04 1", dsFailure, 3},
    };
    StartWithSetup();
    ASSERT_TRUE(sim_->Command("patch {\"setup\": " + SetupScenario(SetupImage(3)) + "}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_->Command(c.fault));
        ASSERT_EQ(S_OK, root_->DownloadSetupNow(VARIANT_TRUE));
        EXPECT_EQ(dsDownloading, SetupStatus()) << "the call came back before the first reply";
        EXPECT_EQ(E_FAIL, root_->DownloadSetupNow(VARIANT_TRUE)) << "one download at a time";
        EXPECT_EQ(c.end, DownloadEnd());
        EXPECT_EQ(c.temperature, TemperatureFormat());
        EXPECT_EQ(VT_DATE, LastDownload().Type());
        ASSERT_TRUE(sim_->Command("fault clear"));
    }
}

}  // namespace
