// The e-mail queue as the service runs it: with the SMTP client, a stop during a delivery (a
// connection that never completes, a silent server, a slow one) ends it at once and counts the
// mail with those still queued; an address or server name that the ANSI code page would change
// is refused when the mail is handed over.
#include "EmailQueue.h"
#include "MailTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct RecordedLog {
    std::mutex m;
    std::vector<std::string> lines;  // "description|text"

    EmailQueueWorker::LogFn Fn() {
        return [this](const char* description, const char* text, HRESULT) {
            std::lock_guard<std::mutex> lock(m);
            lines.push_back(std::string(description) + "|" + (text ? text : ""));
        };
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m);
        return lines;
    }
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

_tagEMAILQUEUEENTRY Mail(BSTR from, BSTR to) {
    _tagEMAILQUEUEENTRY e = {};
    e.cbSize = sizeof e;
    e.bstrFrom = from;
    e.bstrTo = to;
    return e;
}

struct StopCase {
    const char* scenario;
    const char* waitingFor;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.scenario; }

class SmtpPeerQueueStop : public ::testing::TestWithParam<StopCase> {};

}  // namespace

TEST_P(SmtpPeerQueueStop, AStopDuringADeliveryEndsItAtOnceAndCountsTheMail) {
    const StopCase& c = GetParam();
    const unsigned short port = PortFromList("MAIL_PEER_PORTS", c.scenario);
    ASSERT_NE(0, port) << "run through tests/mail/run.sh";
    ClearMailLog();
    RecordedLog log;
    EmailQueueWorker queue(SendEmailThroughSmtp, log.Fn());
    ASSERT_EQ(S_OK, queue.Start());
    velmora::Bstr from(L"alarm@home.test"), to(L"owner@mail.test"), server(L"127.0.0.1"), subject(L"Zone 3 open"),
        body(L"Front door open.");
    _tagEMAILQUEUEENTRY entry = Mail(from.Get(), to.Get());
    entry.bstrSubject = subject.Get();
    entry.bstrBody = body.Get();
    entry.vbUseSMTPServer = VARIANT_TRUE;
    entry.eqesSMTPInfo.bstrServer = server.Get();
    entry.eqesSMTPInfo.wPort = port;
    ASSERT_EQ(S_OK, queue.Queue(entry));
    ASSERT_EQ(S_OK, queue.Queue(entry));
    Sleep(1000);  // the first one is under way, the second waits behind it

    const ULONGLONG started = GetTickCount64();
    queue.Stop();
    const ULONGLONG elapsed = GetTickCount64() - started;
    EXPECT_LT(elapsed, 10000u) << "the stop waited for " << c.waitingFor;
    const auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size()) << Joined(lines);
    EXPECT_EQ("Send Email|2 queued mail(s) dropped unsent at stop", lines[0]);
    // Nothing of the cut attempt reads as a failure of the server.
    EXPECT_TRUE(ReadMailLog().empty()) << Describe(ReadMailLog());
    EXPECT_EQ(E_FAIL, queue.Queue(entry));
}

INSTANTIATE_TEST_SUITE_P(Deliveries, SmtpPeerQueueStop,
                         ::testing::Values(StopCase{"unanswered_connect", "the connection"},
                                           StopCase{"no_greeting", "the greeting"},
                                           StopCase{"slow", "a slow server"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.scenario); });

TEST(MailQueue, AddressesAndServerNamesTheCodePageWouldChangeAreRefused) {
    if (GetACP() != 1252) GTEST_SKIP() << "the cases are those of code page 1252";
    std::mutex m;
    std::vector<std::wstring> sent;
    EmailQueueWorker queue(
        [&](const QueuedEmail& mail) {
            std::lock_guard<std::mutex> lock(m);
            sent.push_back(mail.from.Get());
            return S_OK;
        },
        nullptr, 20);
    ASSERT_EQ(S_OK, queue.Start());
    const struct {
        const wchar_t* text;
        HRESULT expected;
    } cases[] = {
        {L"owner@home.test", S_OK},
        {L"caf\u00e9@home.test", S_OK},        // in the code page
        {L"\u20ac@home.test", S_OK},           // in the code page, above 0x7F
        {L"\u00e9\u65e5@home.test", E_INVALIDARG},  // a character the code page lacks
        {L"\u0101lice@home.test", E_INVALIDARG},     // would go as its look-alike 'a'
        {L"\u65e5\u672c@home.test", E_INVALIDARG},
    };
    velmora::Bstr plain(L"plain@home.test");
    for (const auto& c : cases) {
        velmora::Bstr text(c.text);
        EXPECT_EQ(c.expected, queue.Queue(Mail(text.Get(), plain.Get()))) << "from " << c.text;
        EXPECT_EQ(c.expected, queue.Queue(Mail(plain.Get(), text.Get()))) << "to " << c.text;
        // A server name likewise: a changed one would be another host, given the credentials.
        const std::wstring host = std::wstring(c.text).substr(0, std::wstring(c.text).find(L'@')) + L".test";
        velmora::Bstr server(host.c_str());
        _tagEMAILQUEUEENTRY entry = Mail(plain.Get(), plain.Get());
        entry.vbUseSMTPServer = VARIANT_TRUE;
        entry.eqesSMTPInfo.bstrServer = server.Get();
        EXPECT_EQ(c.expected, queue.Queue(entry)) << "server " << host;
    }
    queue.Stop();
    std::lock_guard<std::mutex> lock(m);
    for (const auto& from : sent) EXPECT_EQ(std::wstring::npos, from.find_first_of(L"\u65e5\u0101")) << from;
}
