// The serial handler against the controller simulator on a pty linked as a COM port of the
// prefix (run.sh starts it and passes SERIAL_TEST_PORT, SERIAL_TEST_BUSY_PORT,
// SERIAL_TEST_MISSING_PORT and SIM_CONTROL_PORT).
#include "CommHandlerSerial.h"
#include "ControllerMessage.h"
#include "ControllerModel.h"
#include "SimControl.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using velmora::ComPtr;

namespace {


const Bytes kProbe = FromHex("5A 01 05 C1 93");
const Bytes kSystemInformation = FromHex("5A 01 11 C1 9C");
const Bytes kAck = FromHex("5A 01 05 C1 93");
const Bytes kNak = FromHex("5A 01 06 81 92");

class SerialLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        port_ = EnvNumber("SERIAL_TEST_PORT");
        missingPort_ = EnvNumber("SERIAL_TEST_MISSING_PORT");
        busyPort_ = EnvNumber("SERIAL_TEST_BUSY_PORT");
        int control = EnvNumber("SIM_CONTROL_PORT");
        if (!port_ || !control) return;
        sim_ = new SimControl;
        if (!sim_->Connect(static_cast<unsigned short>(control))) return;
        // The handler as the service has it: the one object of its class.
        IClassFactory* factory = velmora::CCustomComClassFactorySingleton<CQXACommHandlerSerial>::Get();
        factory->CreateInstance(nullptr, __uuidof(IQXACommHandlerSerial), reinterpret_cast<void**>(&handler_));
        LoadEnabledModels(GetModuleHandleW(nullptr));
    }
    static void TearDownTestSuite() {
        if (handler_) handler_->Release();
        handler_ = nullptr;
        delete sim_;
        sim_ = nullptr;
        RestoreBuiltInModelFlags();
    }

    void SetUp() override {
        if (!sim_ || !handler_) GTEST_SKIP() << "no simulator (run through run.sh)";
        ASSERT_TRUE(sim_->Command("fault clear"));
        ASSERT_TRUE(sim_->Command("patch {\"model\": 16, \"firmware\": {\"major\": 2, \"minor\": 15, \"revision\": 0}, "
                                  "\"phone\": \"5550100\", \"phone_nul\": true, \"session_open\": true, "
                                  "\"require_login\": true, \"replies\": {\"11\": null}}"));
        ASSERT_EQ(S_OK, handler_->put_Port(Value(port_)));
        ASSERT_EQ(S_OK, handler_->put_BaudRate(Value(9600)));
        ASSERT_EQ(S_OK, handler_->Connect());
        ResetControllerModel();
    }
    void TearDown() override {
        if (HasFailure() && sim_) {
            ADD_FAILURE() << "simulator log (last lines):\n" << sim_->LogTail(12);
        }
    }

    static HRESULT Send(const Bytes& frame, Bytes* reply) { return SendThroughHandler(handler_, frame, reply); }
    // The first TX line of the simulator's log from line `from` on, as hex.
    static std::string LoggedReply(int from, int timeoutSeconds = 5) {
        std::string line = sim_->Query("wait TX from=" + std::to_string(from) + " timeout=" + std::to_string(timeoutSeconds));
        size_t at = line.find(" TX ");
        if (at == std::string::npos) return "";
        std::string hex = line.substr(at + 4);
        return hex.substr(0, hex.find(" ;"));
    }

    static int port_, missingPort_, busyPort_;
    static SimControl* sim_;
    static IQXACommHandlerSerial* handler_;
};
int SerialLinkTest::port_ = 0;
int SerialLinkTest::missingPort_ = 0;
int SerialLinkTest::busyPort_ = 0;
SimControl* SerialLinkTest::sim_ = nullptr;
IQXACommHandlerSerial* SerialLinkTest::handler_ = nullptr;

TEST_F(SerialLinkTest, ReachesTheControllerLogsInAndReadsWholeFrames) {
    ASSERT_TRUE(sim_->Command("set session closed"));
    Bytes reply;
    int from = sim_->Count("");
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
    EXPECT_EQ(Hex(kNak), Hex(reply));
    EXPECT_EQ(1, sim_->Count("RX 5A 01 05 C1 93 from=" + std::to_string(from)));

    Bytes login = {0x5A, 0x05, 0x20, 1, 2, 3, 4, 0, 0};
    SetMessageCrc(login.data(), login.size());
    ASSERT_EQ(S_OK, Send(login, &reply));
    EXPECT_EQ(Hex(kAck), Hex(reply));
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
    EXPECT_EQ(Hex(kAck), Hex(reply));

    from = sim_->Count("");
    ASSERT_EQ(S_OK, Send(kSystemInformation, &reply));
    EXPECT_EQ(Hex(Frame(FromHex("12 10 02 0F 00 35 35 35 30 31 30 30 00"))), Hex(reply));
    EXPECT_EQ(LoggedReply(from), Hex(reply));
}

// Model code, firmware, the class before the request -> class, record, name and version.
struct ModelCase {
    int code;
    int major, minor, revision;
    int classBefore, recordBefore;
    int modelClass, record;
    UINT name;
    const wchar_t* version;
};

TEST_F(SerialLinkTest, IdentifiesTheModelFromTheSystemInformation) {
    const ModelCase cases[] = {
        {2, 2, 15, 0, -1, -1, 0, 0, 105, L"2.15"},
        {16, 2, 15, 0, -1, -1, 5, 5, 117, L"2.15"},
        {16, 2, 16, 1, -1, -1, 5, 6, 117, L"2.16A"},
        {16, 3, 0, -1, -1, -1, 5, 6, 117, L"3.0X1"},
        {30, 2, 16, 0, -1, -1, 7, 8, 135, L"2.16"},
        {30, 1, 99, 0, -1, -1, 7, 7, 135, L"1.99"},
        {37, 2, 16, 2, -1, -1, 10, 10, 142, L"2.16B"},
        {3, 2, 15, 0, -1, -1, 0, 0, 106, L"2.15"},       // enabled by the list
        {7, 2, 15, 0, 4, 4, -1, 4, 103, L"2.15"},        // disabled by the list: record untouched
        {38, 2, 15, 0, 4, 4, 4, 4, 103, L"2.15"},        // past the table: class untouched
        {255, 2, 16, 0, -1, -1, -1, -1, 103, L"2.16"},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "model " << c.code << " firmware " << c.major << "." << c.minor << "."
                                          << c.revision);
        char patch[160];
        std::snprintf(patch, sizeof patch,
                      "patch {\"model\": %d, \"firmware\": {\"major\": %d, \"minor\": %d, \"revision\": %d}}",
                      c.code, c.major, c.minor, c.revision);
        ASSERT_TRUE(sim_->Command(patch));
        SetControllerModel(c.classBefore, GetCapabilityRecord(c.recordBefore));

        ControllerFacts facts;
        ASSERT_EQ(S_OK, RequestSystemInformation(handler_, GetModuleHandleW(nullptr), &facts));
        EXPECT_EQ(c.modelClass, GetModelClass());
        EXPECT_EQ(GetCapabilityRecord(c.record), GetModelCapabilities());
        ASSERT_TRUE(facts.Complete());
        EXPECT_EQ(ResourceString(c.name), std::wstring(facts.model.Get()));
        EXPECT_STREQ(c.version, facts.version.Get());
        EXPECT_STREQ(L"5550100", facts.phone.Get());
    }
}

TEST_F(SerialLinkTest, SystemInformationIsCachedAndCheckedBeforeUse) {
    ControllerFacts facts;
    ASSERT_EQ(S_OK, RequestSystemInformation(handler_, GetModuleHandleW(nullptr), &facts));
    int asked = sim_->Count("RX 5A 01 11");
    // Cached: no second request, and the first model stays.
    ASSERT_TRUE(sim_->Command("set model 2"));
    EXPECT_EQ(S_OK, RequestSystemInformation(handler_, GetModuleHandleW(nullptr), &facts));
    EXPECT_EQ(asked, sim_->Count("RX 5A 01 11"));
    EXPECT_EQ(5, GetModelClass());
    EXPECT_EQ(S_FALSE, RequestSystemInformation(nullptr, GetModuleHandleW(nullptr), &facts));

    // The phone number ends with the frame when it carries no NUL.
    ASSERT_TRUE(sim_->Command("patch {\"phone\": \"5551234\", \"phone_nul\": false}"));
    facts.phone.Reset();
    ASSERT_EQ(S_OK, RequestSystemInformation(handler_, GetModuleHandleW(nullptr), &facts));
    EXPECT_STREQ(L"5551234", facts.phone.Get());

    const struct {
        const char* reply;
        HRESULT result;
    } refused[] = {
        {"nak", E_FAIL},
        {"ack", E_FAIL},
        {"12 10 02", E_FAIL},  // no room for the revision
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.reply);
        ASSERT_TRUE(sim_->Command(std::string("reply 11 = ") + r.reply));
        ControllerFacts fresh;
        ResetControllerModel();
        EXPECT_EQ(r.result, RequestSystemInformation(handler_, GetModuleHandleW(nullptr), &fresh));
        EXPECT_FALSE(fresh.model.Get());
        EXPECT_EQ(-1, GetModelClass());
    }
    // Only the four model and version bytes: an empty phone number.
    ASSERT_TRUE(sim_->Command("reply 11 = 12 10 02 10 00"));
    ControllerFacts shortest;
    ASSERT_EQ(S_OK, RequestSystemInformation(handler_, GetModuleHandleW(nullptr), &shortest));
    EXPECT_STREQ(L"", shortest.phone.Get());
    EXPECT_EQ(5, GetModelClass());
}

// Faults on the line and what the next request gets afterwards.
struct LineCase {
    const char* what;
    const char* setup;  // simulator commands, ';'-separated
    HRESULT result;
};

TEST_F(SerialLinkTest, FaultsOnTheLine) {
    const LineCase cases[] = {
        {"split reply", "fault split 0x11 1 at=3", S_OK},
        {"split after the start byte", "fault split 0x11 1 at=1 delay=0.5", S_OK},
        {"bad CRC", "fault badcrc 0x11 1", E_FAIL},
        {"leading garbage", "fault garbage 0x11 1 bytes=00", E_FAIL},
        {"length byte 0", "reply 11 = raw 5A 00 12 00 00", E_FAIL},
        {"bytes after the frame", "reply 11 = raw 5A 01 06 81 92 5A 01 05 C1 93", S_OK},
        {"silent controller", "fault silence 0x11 1", kSerialNoReply},
        {"frame cut short", "fault cut 0x11 1 at=3", kSerialNoReply},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string setup = c.setup;
        for (size_t at = 0; at < setup.size();) {
            size_t end = setup.find(';', at);
            if (end == std::string::npos) end = setup.size();
            ASSERT_TRUE(sim_->Command(setup.substr(at, end - at)));
            at = end + 1;
        }
        Bytes reply;
        int from = sim_->Count("");
        EXPECT_EQ(c.result, Send(kSystemInformation, &reply));
        if (c.result == S_OK) {
            EXPECT_EQ(LoggedReply(from).substr(0, 3 * reply.size() - 1), Hex(reply));
        } else {
            EXPECT_TRUE(reply.empty());
        }
        // Whatever was left on the line, the next exchange is clean.
        ASSERT_TRUE(sim_->Command("patch {\"replies\": {\"11\": null}}"));
        ASSERT_EQ(S_OK, Send(kProbe, &reply));
        EXPECT_EQ(Hex(kAck), Hex(reply));
    }
}

TEST_F(SerialLinkTest, LateReplyIsNotTakenForTheNextAnswer) {
    // Twice the handler's 3 s wait: on a busy machine the handler may start waiting well after its
    // request went out, and the frame must still come after the wait has ended.
    ASSERT_TRUE(sim_->Command("fault late 0x11 1 delay=6"));
    Bytes reply;
    int from = sim_->Count("");
    EXPECT_EQ(kSerialNoReply, Send(kSystemInformation, &reply));
    // The late frame is on the line before the next request is written.
    ASSERT_FALSE(LoggedReply(from, 15).empty());
    Sleep(200);
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
    EXPECT_EQ(Hex(kAck), Hex(reply));
}

// The controller's end of the line goes away while the handler waits for a reply: no reply, as
// from a silent controller (not the platform's broken pipe), and the port opened again reaches the
// line that took its place.
TEST_F(SerialLinkTest, ALineThatDropsGivesNoReplyAndOpensAgain) {
    ASSERT_TRUE(sim_->Command("fault hangup 0x11 1"));
    Bytes reply;
    EXPECT_EQ(kSerialNoReply, Send(kSystemInformation, &reply));
    EXPECT_TRUE(reply.empty());
    std::vector<std::string> log;
    ASSERT_TRUE(sim_->Command("log", &log));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(std::string::npos, log.back().find("NOTE hangup")) << log.back();

    EXPECT_EQ(S_OK, handler_->Disconnect());
    ASSERT_EQ(S_OK, handler_->Connect());
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
    EXPECT_EQ(Hex(kAck), Hex(reply));
}

// A port the platform refuses with access denied is a port in use (run.sh makes one: Wine
// does not keep a device exclusive to its first opener as Windows does).
TEST_F(SerialLinkTest, PortInUseAndMissingPort) {
    const struct {
        const char* what;
        int port;
        HRESULT result;
    } cases[] = {
        {"in use", busyPort_, kSerialPortInUse},
        {"missing", missingPort_, kSerialPortNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(0, c.port);
        ASSERT_EQ(S_OK, handler_->put_Port(Value(c.port)));
        EXPECT_EQ(c.result, handler_->Connect());
        Bytes reply;
        EXPECT_EQ(E_FAIL, Send(kProbe, &reply)) << "a failed connect leaves the handler disconnected";
        EXPECT_EQ(S_FALSE, handler_->Disconnect());
    }
    ASSERT_EQ(S_OK, handler_->put_Port(Value(port_)));
    EXPECT_EQ(S_OK, handler_->Connect());
}

TEST_F(SerialLinkTest, SettingAValueDisconnectsAndZeroBaudIsRefused) {
    Bytes reply;
    EXPECT_EQ(E_INVALIDARG, handler_->put_BaudRate(Value(0)));
    ASSERT_EQ(S_OK, Send(kProbe, &reply)) << "a refused value leaves the link as it was";

    EXPECT_EQ(S_OK, handler_->put_BaudRate(Value(19200)));
    EXPECT_EQ(E_FAIL, Send(kProbe, &reply));
    ASSERT_EQ(S_OK, handler_->Connect());
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
    EXPECT_EQ(Hex(kAck), Hex(reply));

    EXPECT_EQ(S_OK, handler_->put_Port(Value(port_)));
    EXPECT_EQ(E_FAIL, Send(kProbe, &reply));
    EXPECT_EQ(S_FALSE, handler_->Disconnect());
    ASSERT_EQ(S_OK, handler_->Connect());
    EXPECT_EQ(S_OK, handler_->Connect()) << "connected already";
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
}

}  // namespace
