// The mail benchmark (bench/mail.sh runs it).
//   mail_bench deliver --port <smtp port> --count <mails> [--hold-winsock 1]
//       delivers <count> mails one after another to the SMTP server on 127.0.0.1, one client
//       object per mail as the e-mail queue does, and prints "deliver_ms=<total>". With
//       --hold-winsock the program keeps the socket library started throughout, as the service
//       does while its network link is up; without, each mail starts and cleans it up.
//   mail_bench compose --bytes <body size> --runs <n>
//       composes a message with a body of that size (plain text, then accented text that goes
//       as base64) and copies the same body plainly, alternating, until at least <n> runs are done and the last two of each agree within
//       10 %; prints the medians, one line per body.
#include "BenchClient.h"
#include "SMTPClient.h"
#include "SmtpMail.h"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <string>

extern const char kBenchProgram[] = "mail_bench";

namespace {

const char* Option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

// The body of mail number i: a short rule mail, different for each.
std::string MailBody(int i) {
    char body[512];
    std::snprintf(body, sizeof(body),
                  "Rule %d fired.\r\n"
                  "Zone 3 (Front door) changed to Not Ready at 09:07:03 on 5 Mar 2024.\r\n"
                  "Area 1 is armed in Away mode.\r\n"
                  ".\r\n"
                  "Sent by the event manager.\r\n",
                  i);
    return body;
}

int Deliver(int port, int count, bool holdWinsock) {
    WSADATA data;
    if (holdWinsock && WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        Error("WSAStartup");
        return 1;
    }
    double start = NowMs();
    for (int i = 1; i <= count; ++i) {
        CSMTPClient client("127.0.0.1", static_cast<USHORT>(port), "", "");
        char subject[64];
        std::snprintf(subject, sizeof(subject), "Zone 3 open (%d)", i);
        HRESULT hr = client.Send("alarm@home.test", "owner@mail.test", subject, MailBody(i).c_str(), FALSE);
        if (hr != S_OK) {
            Error("delivery", hr);
            return 1;
        }
    }
    std::printf("deliver_ms=%.1f\n", NowMs() - start);
    if (holdWinsock) WSACleanup();
    return 0;
}

const char* const kEncodingNames[] = {"auto", "7bit", "8bit", "quoted-printable", "base64"};

bool Agree(double a, double b) { return a > 0 && b > 0 && (a > b ? a / b : b / a) <= 1.10; }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Text lines of a rule mail repeated to the size asked; with `accented`, every line in French
// (more than a tenth of its bytes above 0x7F, so the body goes as base64).
std::string LargeBody(size_t bytes, bool accented) {
    std::string body;
    body.reserve(bytes + 128);
    for (int i = 0; body.size() < bytes; ++i) {
        char line[128];
        std::snprintf(line, sizeof(line),
                      accented ? "Zone %d (entr\xE9\x65) \xE9tat chang\xE9, zone %d arm\xE9\x65 \xE0 \xE9t\xE9.\r\n"
                               : "Zone %d (Front door) changed to Not Ready; area %d armed, away.\r\n",
                      i % 176 + 1, i % 8 + 1);
        body += line;
    }
    body.resize(bytes);
    return body;
}

int Compose(size_t bytes, int minRuns, bool accented) {
    const std::string body = LargeBody(bytes, accented);
    SYSTEMTIME now;
    GetLocalTime(&now);
    size_t sink = 0;
    std::vector<double> compose, copy;
    constexpr int kCopiesPerRun = 20;  // one copy is too short to time alone
    constexpr int kMaxRuns = 60;
    for (int run = 0; run < kMaxRuns; ++run) {
        double start = NowMs();
        CSmtpMail mail(now, 0);
        mail.SetSender("alarm@home.test");
        mail.SetRecipient("owner@mail.test");
        mail.SetSubject("Zone 3 open");
        SmtpBodyPart part;
        part.contentType = "text/plain";
        part.charset = "iso-8859-1";
        part.content = body;
        mail.AddBodyPart(part);
        std::string text = mail.Compose();
        compose.push_back(NowMs() - start);
        sink += text.size();

        start = NowMs();
        for (int i = 0; i < kCopiesPerRun; ++i) {
            std::string plain = body;
            sink += plain.size();
        }
        copy.push_back((NowMs() - start) / kCopiesPerRun);
        size_t n = compose.size();
        if (static_cast<int>(n) >= minRuns && Agree(compose[n - 1], compose[n - 2]) && Agree(copy[n - 1], copy[n - 2])) break;
    }
    std::printf("body=%s encoding=%s compose_ms=%.3f copy_ms=%.3f runs=%zu min_compose_ms=%.3f max_compose_ms=%.3f\n",
                accented ? "accented" : "text",
                kEncodingNames[CSmtpMail::ChooseEncoding(body)], Median(compose), Median(copy), compose.size(), *std::min_element(compose.begin(), compose.end()),
                *std::max_element(compose.begin(), compose.end()));
    return sink ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mail_bench deliver --port P --count N | compose --bytes B --runs N\n");
        return 2;
    }
    if (std::strcmp(argv[1], "deliver") == 0) {
        return Deliver(std::atoi(Option(argc, argv, "--port", "0")), std::atoi(Option(argc, argv, "--count", "200")),
                       std::atoi(Option(argc, argv, "--hold-winsock", "0")) != 0);
    }
    if (std::strcmp(argv[1], "compose") == 0) {
        size_t bytes = std::strtoul(Option(argc, argv, "--bytes", "1048576"), nullptr, 10);
        int runs = std::atoi(Option(argc, argv, "--runs", "5"));
        if (runs < 2) runs = 2;
        return Compose(bytes, runs, false) || Compose(bytes, runs, true);
    }
    return 2;
}
