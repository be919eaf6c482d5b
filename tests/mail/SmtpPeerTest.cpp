// The SMTP client against a scripted peer (error paths, as a table) and against a real SMTP
// server (delivery, login, what the server received). Both peers are started by run.sh on
// 127.0.0.1, which hands their ports and folders over in the environment.
#include "Base64.h"
#include "MailTestSupport.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The HRESULTs Send returns for a failed send and for a failed connection. The last log entry of
// each failing case also carries them as its hr.
constexpr HRESULT kSendFailed = static_cast<HRESULT>(0xC0000005);
constexpr HRESULT kNoConnection = static_cast<HRESULT>(0xC0000007);

constexpr char kFrom[] = "alarm@home.test";
constexpr char kTo[] = "owner@mail.test";
constexpr char kUser[] = "mailer";
constexpr char kPassword[] = "s3cret pass";

// Used to check that the password is absent from the log in encoded form as well as in plain form.
std::string Base64Text(const char* text) {
    CBase64 codec;
    return codec.Encode(text);
}

// Uses EXPECT because a helper returning a value cannot ASSERT. Each caller asserts on the 0 it
// gets back.
unsigned short PeerPort(const char* scenario) {
    unsigned short port = PortFromList("MAIL_PEER_PORTS", scenario);
    EXPECT_NE(0, port) << "no port for " << scenario << ": run through tests/mail/run.sh";
    return port;
}

// The lines the scripted peer received for a scenario, in order.
std::vector<std::string> PeerLines(const char* scenario) {
    // The scenario name is widened one char at a time, which fits ASCII names only. The loop keeps
    // only lines ended by a line feed, so a partial last line is dropped.
    std::string text = ReadWholeFile(WinPathFromEnv(L"MAIL_PEER_DIR") + L"\\" +
                                     std::wstring(scenario, scenario + std::strlen(scenario)) + L".log");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The commands (first word, upper case) a peer connection received.
std::string PeerCommands(const std::vector<std::string>& lines, int connection) {
    // Matching is anchored at the start of the line, so connection 2 takes "2 C: MAIL FROM:<a>" as
    // MAIL but not a line of connection 12.
    std::string prefix = std::to_string(connection) + " ";
    std::string commands;
    for (const auto& line : lines) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = line.substr(prefix.size());
        if (rest.compare(0, 3, "C: ") == 0) {
            // The word is the text from offset 3 up to the next space, or the rest of the line
            // when there is no space, as with a line that is a single encoded credential.
            std::string word = rest.substr(3, rest.find(' ', 3) == std::string::npos ? std::string::npos
                                                                                       : rest.find(' ', 3) - 3);
            commands += (commands.empty() ? "" : ",") + word;
        } else if (rest.compare(0, 3, "D: ") == 0) {
            commands += ",<data>";
        }
    }
    return commands;
}

// The peer log accumulates across tests, so callers compare counts taken before and after a Send.
int ConnectionCount(const std::vector<std::string>& lines) {
    int count = 0;
    for (const auto& line : lines) {
        if (line.find(" connected") != std::string::npos) ++count;
    }
    return count;
}

// One expected log entry, matched in order. otherHr and thirdHr default to ~0ul, which leaves hr
// as the only value to match unless they are set.
struct ExpectedEntry {
    const char* feature;
    const char* description;  // the entry's description starts with this
    unsigned long hr;
    // Also accepted: socket errors that depend on timing (a closed peer seen by a send or a receive).
    unsigned long otherHr = ~0ul;
    unsigned long thirdHr = ~0ul;
};

// One scripted peer scenario. commands is compared with the commands received on the connection
// this Send opened. It is not checked when accepted is false, because no connection line appears
// then.
struct PeerCase {
    const char* scenario;
    bool login;
    DWORD timeoutMs;
    HRESULT result;
    std::vector<ExpectedEntry> log;
    const char* commands;  // what the peer's last connection received
    bool accepted = true;  // the peer takes the connection (else it never completes)
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.scenario; }

class SmtpPeer : public ::testing::TestWithParam<PeerCase> {};

}  // namespace

TEST_P(SmtpPeer, Transcript) {
    const PeerCase& c = GetParam();
    unsigned short port = PeerPort(c.scenario);
    ASSERT_NE(0, port);
    ClearMailLog();
    // The connection number this Send gets is derived from the count taken here.
    int connectionsBefore = ConnectionCount(PeerLines(c.scenario));

    // Without a login, the client gets empty user and password strings.
    TestClient client("127.0.0.1", port, c.login ? kUser : "", c.login ? kPassword : "");
    client.SetResponseTimeout(c.timeoutMs);
    const ULONGLONG started = GetTickCount64();
    HRESULT hr = client.Send(kFrom, kTo, "Zone 3 open", "Front door open.\r\n", FALSE);
    const ULONGLONG elapsed = GetTickCount64() - started;
    EXPECT_EQ(c.result, hr) << std::hex << hr;
    // A silent peer costs at most a time-out per command tried (EHLO, HELO).
    EXPECT_LT(elapsed, 3 * c.timeoutMs + 10000);

    // Send has ended the session: QUIT went out before it returned, not at destruction.
    const auto lines = PeerLines(c.scenario);
    // An unanswered connect never appears in the peer log, so the count rises by one only for an
    // accepted case.
    EXPECT_EQ(connectionsBefore + (c.accepted ? 1 : 0), ConnectionCount(lines));
    if (c.accepted) {
        // connectionsBefore + 1 is the number of the connection this Send opened, assuming the
        // peer numbers connections in order.
        EXPECT_EQ(c.commands, PeerCommands(lines, connectionsBefore + 1));
    }

    const auto entries = ReadMailLog();
    // ASSERT on the size so that the indexing below stays within both vectors.
    ASSERT_EQ(c.log.size(), entries.size()) << Describe(entries);
    for (size_t i = 0; i < c.log.size(); ++i) {
        EXPECT_EQ(c.log[i].feature, entries[i].feature) << Describe(entries);
        // A find result of 0 means the expected text is a prefix of the description. This lets the
        // port in "Unable to connect" messages vary.
        EXPECT_EQ(0u, entries[i].description.find(c.log[i].description)) << Describe(entries);
        EXPECT_TRUE(entries[i].hr == c.log[i].hr || entries[i].hr == c.log[i].otherHr || entries[i].hr == c.log[i].thirdHr)
            << Describe(entries);
    }
    // The password, plain or encoded, is in no log entry.
    const std::string log = ReadMailLogText();
    EXPECT_EQ(std::string::npos, log.find(kPassword));
    EXPECT_EQ(std::string::npos, log.find(Base64Text(kPassword)));
}

// Each scenario string is also the test name and the key into MAIL_PEER_PORTS. A name must
// therefore be unique and valid as a gtest name.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SmtpPeer,
    ::testing::Values(
        PeerCase{"helo_fallback", true, 30000, S_OK, {}, "EHLO,HELO,MAIL,RCPT,DATA,<data>,QUIT"},
        PeerCase{"auth_refused",
                 true,
                 30000,
                 kSendFailed,
                 {{"SMTP", "Smtp Warning", 535},
                  {"SMTP", "SMTP Error", 535},
                  {"SMTP", "Smtp Warning", 535},
                  {"SMTP", "Smtp Warning", 535},
                  {"SMTP", "SMTP Error", 530},
                  {"SMTPEmail", "Email Message Send Failed", 0xC0000005}},
                 "EHLO,AUTH,bWFpbGVy,czNjcmV0IHBhc3M=,MAIL,AUTH,MAIL,AUTH,MAIL,QUIT"},
        PeerCase{"lower_prompt", true, 30000, S_OK, {}, "EHLO,AUTH,bWFpbGVy,czNjcmV0IHBhc3M=,MAIL,RCPT,DATA,<data>,QUIT"},
        PeerCase{"odd_prompt",
                 true,
                 30000,
                 kSendFailed,
                 {{"SMTP", "SMTP Error", 334}, {"SMTP", "SMTP Error", 501}, {"SMTPEmail", "Email Message Send Failed", 0xC0000005}},
                 "EHLO,AUTH,MAIL,QUIT"},
        PeerCase{"long_prompt",
                 true,
                 30000,
                 kSendFailed,
                 {{"SMTP", "SMTP Error", 334}, {"SMTP", "SMTP Error", 501}, {"SMTPEmail", "Email Message Send Failed", 0xC0000005}},
                 "EHLO,AUTH,MAIL,QUIT"},
        PeerCase{"greeting_554",
                 false,
                 30000,
                 kNoConnection,
                 {{"SMTP", "SMTP Error", 554}, {"SMTPEmail", "Unable to connect to SMTP Server (127.0.0.1:", 0xC0000007}},
                 ""},
        PeerCase{"split_reply", false, 30000, S_OK, {}, "EHLO,MAIL,RCPT,DATA,<data>,QUIT"},
        PeerCase{"long_greeting",
                 false,
                 30000,
                 kNoConnection,
                 {{"SMTP", "SMTP Error", WSAEMSGSIZE}, {"SMTPEmail", "Unable to connect to SMTP Server (", 0xC0000007}},
                 ""},
        PeerCase{"closes_mid_reply",
                 false,
                 30000,
                 kNoConnection,
                 {{"SMTP", "SMTP Error", WSAEDISCON, WSAECONNRESET, WSAECONNABORTED}, {"SMTPEmail", "Unable to connect to SMTP Server (", 0xC0000007}},
                 "EHLO"},
        PeerCase{"silent_after_greeting",
                 false,
                 1000,
                 kNoConnection,
                 {{"SMTP", "SMTP Error", WSAETIMEDOUT}, {"SMTPEmail", "Unable to connect to SMTP Server (", 0xC0000007}},
                 "EHLO,HELO"},
        PeerCase{"no_greeting",
                 false,
                 1000,
                 kNoConnection,
                 {{"SMTP", "SMTP Error", WSAETIMEDOUT}, {"SMTPEmail", "Unable to connect to SMTP Server (", 0xC0000007}},
                 ""},
        PeerCase{"garbage",
                 false,
                 30000,
                 kNoConnection,
                 {{"SMTP", "SMTP Error", ERROR_INVALID_DATA}, {"SMTPEmail", "Unable to connect to SMTP Server (", 0xC0000007}},
                 ""},
        PeerCase{"rcpt_refused",
                 false,
                 30000,
                 kSendFailed,
                 {{"SMTP", "Smtp Warning", 550}, {"SMTP", "SMTP Error", 550}, {"SMTPEmail", "Email Message Send Failed", 0xC0000005}},
                 "EHLO,MAIL,RCPT,QUIT"},
        // The connection itself is bounded by the time-out, not the system's minutes.
        PeerCase{"unanswered_connect",
                 false,
                 1000,
                 kNoConnection,
                 {{"SMTPEmail", "Unable to connect to SMTP Server (127.0.0.1:", 0xC0000007}},
                 "",
                 false}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.scenario); });

// An abort (the queue's stop) ends whatever the client waits for at once, with the response
// time-out at its full 30 s; the attempt logs nothing of its own.
struct AbortCase {
    const char* scenario;
    const char* waitingFor;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.scenario; }

class SmtpPeerAbort : public ::testing::TestWithParam<AbortCase> {};

TEST_P(SmtpPeerAbort, EndsTheWaitAtOnceAndLogsNothing) {
    const AbortCase& c = GetParam();
    unsigned short port = PeerPort(c.scenario);
    ASSERT_NE(0, port);
    ClearMailLog();
    // A manual-reset event that starts unsignaled. Once set, it stays set, so every later wait in
    // the client sees it.
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(abort);
    TestClient client("127.0.0.1", port, "", "");
    client.SetAbortEvent(abort);
    // Sets the event after 500 ms, by which time Send is blocked on what the scenario withholds.
    std::thread stopper([abort] {
        Sleep(500);
        SetEvent(abort);
    });
    const ULONGLONG started = GetTickCount64();
    const HRESULT hr = client.Send(kFrom, kTo, "Zone 3 open", "Front door open.\r\n", FALSE);
    const ULONGLONG elapsed = GetTickCount64() - started;
    // The thread is joined before CloseHandle, so SetEvent never runs on a closed handle.
    stopper.join();
    CloseHandle(abort);
    EXPECT_EQ(E_ABORT, hr) << std::hex << hr << " waiting for " << c.waitingFor;
    EXPECT_TRUE(client.Aborted());
    // 10 s is far below the 30 s response time-out, so passing shows the abort ended the wait and
    // the time-out did not.
    EXPECT_LT(elapsed, 10000u) << "waiting for " << c.waitingFor;
    EXPECT_TRUE(ReadMailLog().empty()) << Describe(ReadMailLog());
}

INSTANTIATE_TEST_SUITE_P(Waits, SmtpPeerAbort,
                         ::testing::Values(AbortCase{"unanswered_connect", "the connection"},
                                           AbortCase{"no_greeting", "the greeting"},
                                           AbortCase{"slow", "the reply to EHLO"}),
                         [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.scenario); });

// With no login, exchanges 0 to 5 are the greeting and the replies to EHLO, MAIL, RCPT, DATA and
// the end of the data.
TEST(SmtpPeerReplies, MultiLineReplySplitOverPacketsIsReadWhole) {
    unsigned short port = PeerPort("split_reply");
    ASSERT_NE(0, port);
    TestClient client("127.0.0.1", port, "", "");
    ASSERT_EQ(S_OK, client.Send(kFrom, kTo, "s", "b\r\n", FALSE));
    ASSERT_GE(client.exchanges.size(), 6u);
    EXPECT_EQ("220 peer.test ready", client.exchanges[0].reply);
    EXPECT_EQ(250, client.exchanges[1].code);
    // The three lines of the EHLO reply, which the peer sends in separate pieces, are stored as
    // one reply joined by CRLF, without a trailing one.
    EXPECT_EQ("250-peer.test greets you\r\n250-SIZE 1000000\r\n250 HELP", client.exchanges[1].reply);
    // Each later command got its own reply.
    EXPECT_EQ("250 2.1.0 Sender ok", client.exchanges[2].reply);
    EXPECT_EQ("250 2.1.5 Recipient ok", client.exchanges[3].reply);
    EXPECT_EQ("354 Go ahead", client.exchanges[4].reply);
    EXPECT_EQ("250 2.0.0 Queued", client.exchanges[5].reply);
}

TEST(SmtpPeerReplies, UnsafeAddressesAreRefusedBeforeAnythingIsSent) {
    unsigned short port = PeerPort("record");
    ASSERT_NE(0, port);
    const int before = ConnectionCount(PeerLines("record"));
    // Each address carries a line break or angle brackets that would let it add a command or break
    // the envelope.
    const char* bad[] = {"owner@mail.test>\r\nRCPT TO: <thief@evil.test", "owner@mail.test\nDATA", "<owner@mail.test>",
                         "owner@mail.test\r"};
    for (const char* address : bad) {
        TestClient client("127.0.0.1", port, "", "");
        EXPECT_EQ(E_INVALIDARG, client.Send(kFrom, address, "s", "b", FALSE)) << address;
        EXPECT_EQ(E_INVALIDARG, client.Send(address, kTo, "s", "b", FALSE)) << address;
    }
    TestClient client("127.0.0.1", port, "", "");
    EXPECT_EQ(E_INVALIDARG, client.Send(nullptr, kTo, "s", "b", FALSE));
    EXPECT_EQ(E_INVALIDARG, client.Send(kFrom, kTo, nullptr, "b", FALSE));
    EXPECT_EQ(E_INVALIDARG, client.Send(kFrom, std::string(247, 'a').c_str(), "s", "b", FALSE));
    EXPECT_EQ(E_INVALIDARG, client.Send(std::string(245, 'a').c_str(), kTo, "s", "b", FALSE));
    // An unchanged connection count shows that every refusal happened before any connection was
    // opened.
    EXPECT_EQ(before, ConnectionCount(PeerLines("record")));
}

TEST(SmtpPeerReplies, RecipientWithoutDomainAndNoServer) {
    ClearMailLog();
    // A default client has no server, so the domain of the recipient would be needed for an MX
    // lookup. "owner" has none, which yields two log entries and E_UNEXPECTED.
    TestClient client;
    EXPECT_EQ(E_UNEXPECTED, client.Send(kFrom, "owner", "s", "b", FALSE));
    const auto entries = ReadMailLog();
    ASSERT_EQ(2u, entries.size()) << Describe(entries);
    EXPECT_EQ("Unable to determine domain name from email name.", entries[0].description);
    EXPECT_EQ("Unable to Resolve MX", entries[1].description);
    EXPECT_EQ(static_cast<unsigned long>(E_UNEXPECTED), entries[1].hr);
    EXPECT_EQ("SMTPEmail", entries[1].feature);
}

TEST(SmtpPeerReplies, NothingListeningIsNoConnection) {
    // A port of the loopback that nobody listens on: take one and close it.
    WSADATA data;
    // WSAStartup must come before socket(). It is paired with the WSACleanup at the end of the
    // test.
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address makes the system pick a free port, which getsockname then reads
    // back. Closing the socket leaves that port with no listener.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int size = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    closesocket(probe);
    ClearMailLog();
    TestClient client("127.0.0.1", ntohs(address.sin_port), "", "");
    EXPECT_EQ(kNoConnection, client.Send(kFrom, kTo, "s", "b", FALSE));
    const auto entries = ReadMailLog();
    ASSERT_EQ(1u, entries.size()) << Describe(entries);
    EXPECT_EQ("Unable to connect to SMTP Server (127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ")",
              entries[0].description);
    WSACleanup();
}

// --- The real server ------------------------------------------------------------------

namespace {

std::wstring ServerFolder(const wchar_t* name) { return WinPathFromEnv(L"MAIL_SERVER_DIR") + L"\\" + name; }

// The message as a server holds it after removing the dot that each line starting with one got.
std::string Unstuffed(const std::string& text) {
    // Drops only the first dot of each line. For example, "..x\r\n.\r\n" becomes ".x\r\n\r\n",
    // because lineStart turns false after the skipped dot.
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (lineStart && text[i] == '.') {
            lineStart = false;
            continue;
        }
        out += text[i];
        lineStart = text[i] == '\n';
    }
    return out;
}

// The three files the server saves per message, sharing one base name.
struct Delivered {
    std::string message;
    std::string envelope;
    std::string subject;  // as a mail reader reads it
};

// The message a server saved last, once Send has returned (the server saves before its 250).
Delivered LastDelivered(const wchar_t* server, size_t countBefore, size_t* count) {
    // count always receives the current number of files. An empty Delivered comes back when no
    // file was added beyond countBefore.
    auto files = ListFiles(ServerFolder(server), L"*.eml");
    *count = files.size();
    if (files.size() <= countBefore) return {};
    std::wstring eml = files.back();
    // Strips the four characters of ".eml" to reach the sibling .json and .subject files.
    std::wstring base = eml.substr(0, eml.size() - 4);
    return {ReadWholeFile(eml), ReadWholeFile(base + L".json"), ReadWholeFile(base + L".subject")};
}

// About 300 KB of text lines, some starting with a dot: sent in many pieces.
std::string LargeBody() {
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) {
        body += i % 7 == 0 ? "." : "";
        body += "Zone " + std::to_string(i % 176 + 1) + " (Front door) changed to Not Ready.\r\n";
    }
    return body;
}

}  // namespace

TEST(SmtpServer, DeliveredBytesEqualTheComposedMessage) {
    unsigned short port = PortFromList("MAIL_SERVER_PORTS", "plain");
    ASSERT_NE(0, port) << "run through tests/mail/run.sh";
    std::string latin(100, 'a');
    // Places eleven 0xE9 bytes at offsets 0, 9, up to 90 in 100 'a's. The table expects base64 for
    // this body.
    for (int i = 0; i < 11; ++i) latin[i * 9] = '\xE9';
    const struct {
        const char* name;
        std::string body;
        BOOL html;
        const char* encoding;
    } bodies[] = {
        {"7bit", ".Front door open.\r\nArea 1\r\n.\r\n..\r\nend", FALSE, "7bit"},
        {"8bit", "Caf\xE9 zone\r\n", FALSE, "8bit"},
        {"quoted-printable", std::string(120, 'q') + " \r\n.x=y\r\n", FALSE, "quoted-printable"},
        {"base64", latin, FALSE, "base64"},
        {"html", "<html><body><p>Zone 3</p></body></html>", TRUE, "7bit"},
        {"bare line feeds", "one\n.\ntwo\n", FALSE, "7bit"},
        {"large", LargeBody(), FALSE, "7bit"},
    };
    // count carries from one body to the next, so each iteration expects exactly one new file.
    size_t count = ListFiles(ServerFolder(L"plain"), L"*.eml").size();
    for (const auto& b : bodies) {
        TestClient client("127.0.0.1", port, "", "");
        ASSERT_EQ(S_OK, client.Send(kFrom, kTo, "Zone 3 open", b.body.c_str(), b.html)) << b.name;
        size_t before = count;
        Delivered got = LastDelivered(L"plain", before, &count);
        ASSERT_EQ(before + 1, count) << b.name;
        const std::string composed = TestClient::ComposeLike(kFrom, kTo, "Zone 3 open", b.body.c_str(), b.html);
        EXPECT_NE(std::string::npos, composed.find(std::string("Content-Transfer-Encoding: ") + b.encoding)) << b.name;
        // The server keeps the line break that ends the last line; ".\r\n" ends the data.
        EXPECT_EQ(Unstuffed(composed) + "\r\n", got.message) << b.name;
        EXPECT_NE(std::string::npos, got.envelope.find("\"from\": \"alarm@home.test\"")) << got.envelope;
        EXPECT_NE(std::string::npos, got.envelope.find("\"to\": [\"owner@mail.test\"]")) << got.envelope;
    }
}

TEST(SmtpServer, SubjectWithLineBreaksStaysOneHeader) {
    unsigned short port = PortFromList("MAIL_SERVER_PORTS", "plain");
    ASSERT_NE(0, port);
    size_t count = ListFiles(ServerFolder(L"plain"), L"*.eml").size();
    TestClient client("127.0.0.1", port, "", "");
    ASSERT_EQ(S_OK, client.Send(kFrom, kTo, "Alarm\r\nBcc: thief@evil.test\r\n\r\nforged body", "real body\r\n", FALSE));
    size_t before = count;
    Delivered got = LastDelivered(L"plain", before, &count);
    ASSERT_EQ(before + 1, count);
    // Each CR and each LF in the subject becomes a space, so "Alarm\r\nBcc" reads "Alarm  Bcc" and
    // the blank line becomes four spaces. Everything stays on one Subject line.
    EXPECT_NE(std::string::npos, got.message.find("\r\nSubject: Alarm  Bcc: thief@evil.test    forged body\r\n"));
    // No Bcc header line exists and the envelope lists no extra recipient, so the injected text
    // stayed inside the subject.
    EXPECT_EQ(std::string::npos, got.message.find("\r\nBcc:"));
    EXPECT_EQ(std::string::npos, got.envelope.find("evil"));
}

TEST(SmtpServer, ALongSubjectArrivesInLinesSmtpCarriesAndReadsAsGiven) {
    unsigned short port = PortFromList("MAIL_SERVER_PORTS", "plain");
    ASSERT_NE(0, port);
    std::string words;
    while (words.size() < 6000) words += "Front door ";
    // One subject is a single unbroken 10004-character word. The other mixes about 6000 characters
    // of short words with a 3000-character word.
    const std::string subjects[] = {"Velmora Event Notification: " + std::string(10004, 'x'),
                                    "Velmora Event Notification: " + words + std::string(3000, 'y')};
    size_t count = ListFiles(ServerFolder(L"plain"), L"*.eml").size();
    for (const std::string& subject : subjects) {
        TestClient client("127.0.0.1", port, "", "");
        ASSERT_EQ(S_OK, client.Send(kFrom, kTo, subject.c_str(), "Front door open.\r\n", FALSE)) << "refused";
        size_t before = count;
        Delivered got = LastDelivered(L"plain", before, &count);
        ASSERT_EQ(before + 1, count);
        // Every line of the delivered message, CRLF excluded, must be at most 998 characters,
        // including the lines a long subject is split into.
        for (size_t start = 0, end; (end = got.message.find("\r\n", start)) != std::string::npos; start = end + 2)
            EXPECT_LE(end - start, 998u) << got.message.substr(start, 80);
        // The subject file holds the subject as a reader rebuilds it from the split lines, which
        // must equal what was passed to Send.
        EXPECT_EQ(subject, got.subject);
    }
}

TEST(SmtpServer, AuthenticatedDelivery) {
    unsigned short port = PortFromList("MAIL_SERVER_PORTS", "auth");
    ASSERT_NE(0, port);
    ClearMailLog();
    size_t count = ListFiles(ServerFolder(L"auth"), L"*.eml").size();
    {
        TestClient client("127.0.0.1", port, kUser, kPassword);
        ASSERT_EQ(S_OK, client.Send(kFrom, kTo, "Zone 3 open", "Front door open.\r\n", FALSE));
        size_t before = count;
        Delivered got = LastDelivered(L"auth", before, &count);
        ASSERT_EQ(before + 1, count);
        EXPECT_NE(std::string::npos, got.envelope.find("\"login\": \"mailer\"")) << got.envelope;
        EXPECT_EQ(Unstuffed(TestClient::ComposeLike(kFrom, kTo, "Zone 3 open", "Front door open.\r\n", FALSE)) + "\r\n",
                  got.message);
    }
    // A successful authenticated send leaves the log empty.
    EXPECT_TRUE(ReadMailLog().empty()) << Describe(ReadMailLog());

    // Without a login, or with the wrong password, the server refuses the mail.
    for (const char* password : {"", "wrong password"}) {
        ClearMailLog();
        // An empty password sends no user either. The second pass sends the correct user with the
        // wrong password.
        TestClient client("127.0.0.1", port, *password ? kUser : "", password);
        EXPECT_EQ(kSendFailed, client.Send(kFrom, kTo, "s", "b", FALSE)) << password;
        const auto entries = ReadMailLog();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ("Email Message Send Failed", entries.back().description) << Describe(entries);
        const std::string log = ReadMailLogText();
        // Guarded because find of an empty string matches at 0 and would always fail the check.
        if (*password) {
            EXPECT_EQ(std::string::npos, log.find(password));
            EXPECT_EQ(std::string::npos, log.find(Base64Text(password)));
        }
        // No new .eml file shows that the server stored nothing for a refused login.
        EXPECT_EQ(count, ListFiles(ServerFolder(L"auth"), L"*.eml").size());
    }
}
