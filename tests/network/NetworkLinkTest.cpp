// The network handler against the controller simulator's network side on 127.0.0.1 (run.sh
// starts it and passes SIM_UDP_PORT and SIM_CONTROL_PORT). The simulator's AES is another
// implementation than the service's: a wrong key, mask or padding shows as a refusal there.
#include "CommHandlerNetwork.h"
#include "ControllerMessage.h"
#include "NetworkSession.h"
#include "NetworkTestSupport.h"
#include "ServiceResources.h"
#include "SimControl.h"
#include "helpers/CommonHelpers.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using velmora::ComPtr;

namespace {

// Drives the network handler, and standalone sessions, against the controller simulator and checks
// both the results the client sees and what the simulator logged. The test suite reads the
// simulator's two ports from the environment, connects its control channel and takes the handler
// from the singleton class factory, so every test shares one handler. Every test skips when any of
// these is missing. Before each test, SetUp clears faults, sets the simulator's session and key
// state, resets the handler's key, address and port, and connects. Tests then plant a fault or
// state through control commands and filter the simulator's log by direction and prefix. kProbe
// and kAck are the same bytes: the probe frame is the acknowledgment frame.
const Bytes kProbe = FromHex("5A 01 05 C1 93");
const Bytes kSystemStatus = FromHex("5A 01 13 40 5D");
const Bytes kSystemInformation = FromHex("5A 01 11 C1 9C");
const Bytes kAck = FromHex("5A 01 05 C1 93");
const Bytes kNak = FromHex("5A 01 06 81 92");

// Short waits for the tests that drive a session by itself; the handler uses the real ones.
const NetworkTiming kQuick = {250, 20, 11};

class NetworkLinkTest : public ::testing::Test {
protected:
    // Returning early leaves sim_ or handler_ null; SetUp then skips every test instead of failing
    // them.
    static void SetUpTestSuite() {
        udpPort_ = EnvNumber("SIM_UDP_PORT");
        int control = EnvNumber("SIM_CONTROL_PORT");
        if (!udpPort_ || !control) return;
        sim_ = new SimControl;
        if (!sim_->Connect(static_cast<unsigned short>(control))) return;
        // The handler as the service has it: the one object of its class.
        IClassFactory* factory = velmora::CCustomComClassFactorySingleton<CQXACommHandlerNetwork>::Get();
        // The factory is a singleton, so this is the same object the service would hand out, and
        // its state persists across tests.
        factory->CreateInstance(nullptr, __uuidof(IQXACommHandlerNetwork), reinterpret_cast<void**>(&handler_));
    }
    static void TearDownTestSuite() {
        // The suite holds one reference from CreateInstance and releases it here.
        if (handler_) handler_->Release();
        handler_ = nullptr;
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        // SetUp re-applies every setting, so a test may leave faults, keys or a closed session
        // behind.
        if (!sim_ || !handler_) GTEST_SKIP() << "no simulator (run through run.sh)";
        ASSERT_TRUE(sim_->Command("fault clear"));
        ASSERT_TRUE(sim_->Command(std::string("patch {\"session_id\": \"") + kSessionIdText +
                                  "\", \"private_key\": \"3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66\", \"udp_silent\": false, \"session_open\": true, \"require_login\": true, "
                                  "\"access_code\": \"1234\"}"));
        ASSERT_EQ(S_OK, handler_->put_PrivateKey(velmora::Bstr(L"3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66").Get()));
        ASSERT_EQ(S_OK, handler_->put_Address(velmora::Bstr(L"127.0.0.1").Get()));
        ASSERT_EQ(S_OK, handler_->put_Port(Value(udpPort_)));
        ASSERT_EQ(S_OK, handler_->Connect());
    }
    void TearDown() override {
        if (HasFailure() && sim_) {
            // On a failure, the last 16 simulator log lines are attached to the test output.
            ADD_FAILURE() << "simulator log (last lines):\n" << sim_->LogTail(16);
        }
    }

    static HRESULT Send(const Bytes& frame, Bytes* reply) { return SendThroughHandler(handler_, frame, reply); }
    // The log size is taken as the count of lines matching an empty prefix. Later Lines calls use
    // it as the start, so they see only what the test caused.
    static int LogSize() { return sim_->Count(""); }
    // The log lines of one direction ("RX", "RX-PKT", ...) from line `from` on, starting with `prefix`.
    static std::vector<std::string> Lines(int from, const std::string& direction, const std::string& prefix = "") {
        std::vector<std::string> all, out;
        sim_->Command("log " + std::to_string(from), &all);
        // Matching " direction prefix" with surrounding spaces keeps "RX" from also matching
        // "RX-PKT" lines.
        const std::string key = " " + direction + " " + prefix;
        for (const auto& line : all)
            if (line.find(key) != std::string::npos) out.push_back(line);
        return out;
    }
    static std::string Data(const std::string& line, const std::string& direction) {
        size_t at = line.find(" " + direction + " ");
        std::string rest = line.substr(at + direction.size() + 2);
        // Takes the text after the direction token up to " ;", which is the hex dump of that log
        // entry.
        return rest.substr(0, rest.find(" ;"));
    }
    static int SequenceOf(const std::string& line) {
        size_t at = line.find("seq=");
        // Gives -1 for a line that has no "seq=".
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4);
    }
    static bool StateHas(const std::string& entry) {
        std::vector<std::string> lines;
        sim_->Command("state", &lines);
        for (const auto& l : lines)
            if (l == entry) return true;
        return false;
    }
    static int StateNumber(const std::string& name) {
        std::vector<std::string> lines;
        sim_->Command("state", &lines);
        for (const auto& l : lines)
            if (l.compare(0, name.size() + 1, name + "=") == 0) return std::atoi(l.c_str() + name.size() + 1);
        return -1;
    }

    static int udpPort_;
    static SimControl* sim_;
    static IQXACommHandlerNetwork* handler_;
};
int NetworkLinkTest::udpPort_ = 0;
SimControl* NetworkLinkTest::sim_ = nullptr;
IQXACommHandlerNetwork* NetworkLinkTest::handler_ = nullptr;

TEST_F(NetworkLinkTest, OpensTheSessionWithTheKeyTheControllerDerives) {
    // After Disconnect the numbering starts again.
    ASSERT_EQ(S_OK, handler_->Disconnect());
    int from = LogSize();
    ASSERT_EQ(S_OK, handler_->Connect());
    auto packets = Lines(from, "RX-PKT");
    ASSERT_GE(packets.size(), 2u);
    // Numbering restarted at 1: a header-only packet with sequence 1 and type 1.
    EXPECT_EQ("01 00 01 00", Data(packets[0], "RX-PKT"));
    // The encrypted, masked echo of the new-session reply: 20 bytes under sequence 2.
    EXPECT_EQ(0u, Data(packets[1], "RX-PKT").find("02 00 03 00 "));
    // A hex dump of n bytes is 3n − 1 characters long, so 59 characters means the whole logged
    // packet, header included, is 20 bytes.
    EXPECT_EQ(20u * 3 - 1, Data(packets[1], "RX-PKT").size());
    EXPECT_TRUE(StateHas("secure=yes"));
    EXPECT_TRUE(StateHas(std::string("session_key=") + kSessionKeyText));
}

TEST_F(NetworkLinkTest, LogsInAndReadsStatusThroughTheEncryptedLink) {
    // With the session closed, the probe is answered with NAK rather than an error, so Send still
    // returns S_OK.
    ASSERT_TRUE(sim_->Command("set session closed"));
    Bytes reply;
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
    EXPECT_EQ(Hex(kNak), Hex(reply));
    int from = LogSize();
    Bytes login = {0x5A, 0x05, 0x20, 1, 2, 3, 4, 0, 0};
    // The last two zero bytes are placeholders that SetMessageCrc overwrites with the frame's CRC.
    SetMessageCrc(login.data(), login.size());
    ASSERT_EQ(S_OK, Send(login, &reply));
    EXPECT_EQ(Hex(kAck), Hex(reply));
    // The simulator found the very frame inside the datagram.
    EXPECT_EQ(1u, Lines(from, "RX", Hex(login)).size());

    from = LogSize();
    ASSERT_EQ(S_OK, Send(kSystemStatus, &reply));
    ASSERT_GE(reply.size(), 5u);
    // Byte 2 is the reply's type; a system-status request is answered with type 0x14.
    EXPECT_EQ(0x14, reply[2]);
    auto sent = Lines(from, "TX");
    ASSERT_EQ(1u, sent.size());
    // Exactly one frame went out from the simulator, and it is byte for byte the reply the handler
    // returned.
    EXPECT_EQ(Data(sent[0], "TX"), Hex(reply));
}

TEST_F(NetworkLinkTest, AStaleReplyIsDroppedAndTheTryRepeatedUnderANewNumber) {
    // The simulator delays its first reply to a 0x13 request past the handler's wait.
    ASSERT_TRUE(sim_->Command("fault stale 0x13 1"));
    int from = LogSize();
    Bytes reply;
    ASSERT_EQ(S_OK, Send(kSystemStatus, &reply));
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(0x14, reply[2]);
    auto tries = Lines(from, "RX", Hex(kSystemStatus));
    ASSERT_EQ(2u, tries.size());
    // The repeated try uses the next sequence number, not the one the stale reply carries.
    EXPECT_EQ(SequenceOf(tries[0]) + 1, SequenceOf(tries[1]));
    // The late reply to the first try came too: it must not pass for the answer to later requests.
    for (int i = 0; i < 3; ++i) {
        // Three more requests make sure the delayed 0x14 reply, if it comes in late, is never
        // taken as an answer to a 0x11 request, whose answer is 0x12.
        ASSERT_EQ(S_OK, Send(kSystemInformation, &reply));
        ASSERT_GE(reply.size(), 3u);
        EXPECT_EQ(0x12, reply[2]);
    }
}

TEST_F(NetworkLinkTest, RepliesThatAreNotTheControllersWholeFrameFailTheirTry) {
    const struct {
        const char* fault;
        size_t tries;
    } cases[] = {
        {"foreign 0x11 1", 1},           // a NAK from another port first: dropped, the real reply taken
        {"empty 0x11 1", 2},             // secure data without a payload
        {"oversize 0x11 1 at=300", 2},   // longer than the receive buffer
        {"badcrc 0x11 1", 2},
        {"claim 0x11 1 at=200", 2},      // a length byte that claims more than the datagram holds
    };
    // Each fault hits one 0x11 request. Only the foreign reply is dropped within the same try, so
    // it takes one try; every other bad reply fails its try and forces a second.
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->Command(std::string("fault ") + c.fault));
        int from = LogSize();
        Bytes reply;
        EXPECT_EQ(S_OK, Send(kSystemInformation, &reply)) << c.fault;
        // The controller's real answer, as it logged it.
        auto answers = Lines(from, "TX", "5A");
        ASSERT_FALSE(answers.empty()) << c.fault;
        // The returned reply must equal the last real frame the simulator sent, not the faulted
        // one.
        EXPECT_EQ(Data(answers.back(), "TX"), Hex(reply)) << c.fault;
        EXPECT_EQ(0x12, reply.size() > 2 ? reply[2] : 0) << c.fault;
        EXPECT_EQ(c.tries, Lines(from, "RX", Hex(kSystemInformation)).size()) << c.fault;
    }
}

TEST_F(NetworkLinkTest, ATwentyBytePayloadIsDecryptedAsTwoBlocks) {
    // The simulator's reply to the probe carries a 20-byte payload, which is not a whole 16-byte
    // block.
    ASSERT_TRUE(sim_->Command("fault resize 0x05 1 at=20"));
    int from = LogSize();
    Bytes reply;
    ASSERT_EQ(S_OK, Send(kProbe, &reply));
    EXPECT_EQ(Hex(kAck), Hex(reply));
    auto packets = Lines(from, "TX-PKT");
    ASSERT_EQ(1u, packets.size());
    // 24 bytes are the 4-byte header plus the 20-byte payload. A single probe received means the
    // handler accepted the reply without another try.
    EXPECT_EQ(24u * 3 - 1, Data(packets[0], "TX-PKT").size());
    EXPECT_EQ(1u, Lines(from, "RX", Hex(kProbe)).size());
}

TEST_F(NetworkLinkTest, FramesLongerThanAPacketHoldsAreRefused) {
    // 240 bytes: length byte 236, an unknown type the controller answers with NAK.
    Bytes longest(240, 0x33);
    longest[0] = 0x5A;
    // The length byte counts everything except start, length byte and CRC, the 4 bytes around it:
    // 240 − 4 = 236.
    longest[1] = 236;
    longest[2] = 0x7E;
    SetMessageCrc(longest.data(), longest.size());
    Bytes tooLong(241, 0x33);
    tooLong[0] = 0x5A;
    tooLong[1] = 237;
    tooLong[2] = 0x7E;
    SetMessageCrc(tooLong.data(), tooLong.size());
    int from = LogSize();
    Bytes reply;
    // 241 bytes are refused before sending; the empty RX-PKT list proves nothing reached the
    // simulator.
    EXPECT_EQ(E_INVALIDARG, Send(tooLong, &reply));
    EXPECT_TRUE(Lines(from, "RX-PKT").empty());
    ASSERT_EQ(S_OK, Send(longest, &reply));
    // The 240-byte frame does go through, and the unknown type 0x7E gets a NAK back.
    EXPECT_EQ(Hex(kNak), Hex(reply));
}

TEST_F(NetworkLinkTest, ConnectsFromSeveralThreadsOpenOneSession) {
    ASSERT_EQ(S_OK, handler_->Disconnect());
    const int before = StateNumber("sessions");
    int from = LogSize();
    std::vector<std::thread> threads;
    HRESULT results[6];
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([i, &results] {
            // Each thread joins the multithreaded COM apartment before calling the shared handler.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            results[i] = handler_->Connect();
            CoUninitialize();
        });
    }
    // Join before reading results, because the lambdas write into the array by reference.
    for (auto& t : threads) t.join();
    for (HRESULT hr : results) EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(before + 1, StateNumber("sessions"));
    // Only one new-session packet with sequence 1 was sent, so the concurrent Connect calls shared
    // one opening.
    EXPECT_EQ(1u, Lines(from, "RX-PKT", "01 00 01 00").size());
}

// What the server log holds past `from` bytes.
std::string ServerLogFrom(size_t from) {
    char path[velmora::kServerLogPathSize] = {};
    // Gives an empty string when the path cannot be found, the file cannot be opened, or `from` is
    // at or past the end.
    if (FAILED(velmora::GetServerLogPath(ServiceResourceModule(), path))) return "";
    FILE* f = fopen(path, "rb");
    if (!f) return "";
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return from < text.size() ? text.substr(from) : "";
}

TEST_F(NetworkLinkTest, OnlyAHandlerOnTheFactoryKeyWarnsWhenItConnects) {
    const struct { const char* key; bool warns; } cases[] = {
        {"3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66", true},
        {"6B-E1-09-3D-A4-72-5C-F0-18-8E-D3-27-B9-40-C6-95", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_->Command(std::string("patch {\"private_key\": \"") + c.key + "\"}"));
        std::wstring key(c.key, c.key + strlen(c.key));
        ASSERT_EQ(S_OK, handler_->put_PrivateKey(velmora::Bstr(key.c_str()).Get()));
        // The log size is taken just before Connect, so only text written by this Connect is
        // searched.
        const size_t before = ServerLogFrom(0).size();
        ASSERT_EQ(S_OK, handler_->Connect()) << c.key;
        EXPECT_EQ(c.warns, ServerLogFrom(before).find("factory private key") != std::string::npos) << c.key;
    }
}

// A session by itself, with short waits.
TEST_F(NetworkLinkTest, SequenceNumbersWrapFromFFFFToOne) {
    // Starting at 0xFFFE, the first packet takes the next number, 0xFFFF.
    NetworkSession session(kQuick, 0xFFFE);
    int from = LogSize();
    ASSERT_EQ(S_OK, session.Open("127.0.0.1", static_cast<USHORT>(udpPort_), kFactoryPrivateKey));
    BYTE* reply = nullptr;
    ASSERT_EQ(S_OK, session.Request(kProbe.data(), static_cast<ULONG>(kProbe.size()), &reply));
    // Request hands back a buffer that the caller frees with delete[].
    delete[] reply;
    auto packets = Lines(from, "RX-PKT");
    ASSERT_EQ(3u, packets.size());
    EXPECT_EQ("FF FF 01 00", Data(packets[0], "RX-PKT"));
    EXPECT_EQ(0u, Data(packets[1], "RX-PKT").find("01 00 03 00 "));
    // After 0xFFFF the numbering goes to 1, skipping 0. Then the request goes as secure data (type
    // 0x10) under sequence 2.
    EXPECT_EQ(0u, Data(packets[2], "RX-PKT").find("02 00 10 00 "));
    EXPECT_EQ(S_OK, session.Close());
}

TEST_F(NetworkLinkTest, ASilentControllerFailsEveryTryAndCloseStillCloses) {
    NetworkSession session(kQuick);
    ASSERT_EQ(S_OK, session.Open("127.0.0.1", static_cast<USHORT>(udpPort_), kFactoryPrivateKey));
    // Silence is set after Open, so only the request and the close go unanswered.
    ASSERT_TRUE(sim_->Command("patch {\"udp_silent\": true}"));
    int from = LogSize();
    BYTE* reply = nullptr;
    EXPECT_EQ(static_cast<HRESULT>(0x800705B4), session.Request(kProbe.data(), static_cast<ULONG>(kProbe.size()), &reply));
    EXPECT_EQ(nullptr, reply);
    auto tries = Lines(from, "RX-PKT");
    // The 11 tries match the last field of kQuick. Each try goes out under the next sequence
    // number.
    ASSERT_EQ(11u, tries.size());
    for (size_t i = 1; i < tries.size(); ++i) EXPECT_EQ(SequenceOf(tries[i - 1]) + 1, SequenceOf(tries[i]));
    // The terminate request goes unanswered too: its failure is reported, the session ends anyway.
    EXPECT_EQ(static_cast<HRESULT>(0x800705B4), session.Close());
    // After Close the session refuses requests with E_FAIL and its sequence is reset to 0, even
    // though the terminate request failed.
    EXPECT_EQ(E_FAIL, session.Request(kProbe.data(), static_cast<ULONG>(kProbe.size()), &reply));
    EXPECT_EQ(0, session.LastSequence());
}

// A controller that never answers and one that holds another key fail the opening with one code:
// the session tells the two apart, and the handler's text says which it was and where.
TEST_F(NetworkLinkTest, AFailedOpeningTellsASilentControllerFromARefusedKey) {
    using Failure = NetworkSession::OpenFailure;
    static const BYTE wrong[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const struct {
        const char* what;
        bool silent;
        const BYTE (*key)[16];
        HRESULT result;
        Failure failure;
    } cases[] = {
        {"the controller's key", false, &kFactoryPrivateKey, S_OK, Failure::none},
        {"another key", false, &wrong, static_cast<HRESULT>(0xC003000C), Failure::keyRefused},
        {"a silent controller", true, &kFactoryPrivateKey, static_cast<HRESULT>(0xC003000C), Failure::unanswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_->Command(std::string("patch {\"udp_silent\": ") + (c.silent ? "true}" : "false}")));
        NetworkSession session(kQuick);
        // Both failed openings return the same code; only LastOpenFailure separates a refused key
        // from no answer.
        EXPECT_EQ(c.result, session.Open("127.0.0.1", static_cast<USHORT>(udpPort_), *c.key));
        EXPECT_EQ(c.failure, session.LastOpenFailure());
        // Close is called whatever the outcome, so no session stays open between cases.
        session.Close();
    }
    ASSERT_TRUE(sim_->Command("patch {\"udp_silent\": false}"));

    // The handler: the refusal told with the address and the port, until an opening succeeds.
    velmora::ComPtr<IQXALink> link = LinkOf(handler_);
    ASSERT_TRUE(link);
    const std::wstring where = L"127.0.0.1 port " + std::to_wstring(udpPort_);
    std::wstring text;
    // Before any failed opening there is no text for this code, so S_FALSE is returned.
    EXPECT_EQ(S_FALSE, link->FailureText(static_cast<HRESULT>(0xC003000C), &text)) << "no failure yet";
    ASSERT_EQ(S_OK, handler_->put_PrivateKey(velmora::Bstr(L"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10").Get()));
    EXPECT_EQ(static_cast<HRESULT>(0xC003000C), handler_->Connect());
    EXPECT_EQ(S_OK, link->FailureText(static_cast<HRESULT>(0xC003000C), &text));
    // The text names the refusal and where it happened: address and port.
    EXPECT_EQ(L"refused: " + where, text);
    EXPECT_EQ(S_FALSE, link->FailureText(E_FAIL, &text)) << "another code has no such account";
    // For a code with no stored account, FailureText returns S_FALSE and clears the output text.
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(S_OK, handler_->put_PrivateKey(velmora::Bstr(L"3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66").Get()));
    EXPECT_EQ(S_OK, handler_->Connect());
    // A successful Connect clears the stored refusal.
    EXPECT_EQ(S_FALSE, link->FailureText(static_cast<HRESULT>(0xC003000C), &text));
}

TEST_F(NetworkLinkTest, AWrongKeyNeverOpensASession) {
    NetworkSession session(kQuick);
    const BYTE wrong[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const int refusals = StateNumber("secure_refusals");
    EXPECT_EQ(static_cast<HRESULT>(0xC003000C), session.Open("127.0.0.1", static_cast<USHORT>(udpPort_), wrong));
    // The simulator's refusal counter going up shows the wrong key did reach it and was refused.
    EXPECT_LT(refusals, StateNumber("secure_refusals"));
    BYTE* reply = nullptr;
    // A session whose opening failed refuses requests with E_FAIL.
    EXPECT_EQ(E_FAIL, session.Request(kProbe.data(), static_cast<ULONG>(kProbe.size()), &reply));
}

}  // namespace
