// The mail benchmark's floor (bench/mail.sh runs it): a bare SMTP exchange over Winsock, doing the
// SMTP client's work with the fewest socket calls and nothing else.
//   mail_floor --messages <folder> --port <smtp port> --count <mails> [--hold-winsock 1]
//       sends the messages <folder>\000001.eml ... (as a server saved them) one after another to
//       the SMTP server on 127.0.0.1: per mail one blocking connection, the greeting, EHLO, MAIL,
//       RCPT, DATA with the message sent in one call, QUIT; one receive per reply unless a reply
//       comes in pieces. Prints "deliver_ms=<total>". The socket library is started once
//       (--hold-winsock) or for each mail, as the client's two runs do.
#include <winsock2.h>

#include "BenchClient.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern const char kBenchProgram[] = "mail_floor";

namespace {

const char* Option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

bool ReadFile(const std::string& path, std::string* text) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char buffer[65536];
    DWORD got = 0;
    text->clear();
    while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got) text->append(buffer, got);
    CloseHandle(file);
    return true;
}

// What goes after DATA: the saved message with its dots stuffed back, and the end of the data.
std::string DataText(const std::string& message) {
    std::string text;
    text.reserve(message.size() + 64);
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.') text += '.';
        text += c;
        lineStart = c == '\n';
    }
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    text += ".\r\n";
    return text;
}

// Reads one reply to its last line; its code, or 0.
int Reply(SOCKET s) {
    char buffer[1024];
    size_t used = 0;
    for (;;) {
        int n = recv(s, buffer + used, static_cast<int>(sizeof(buffer) - used), 0);
        if (n <= 0) return 0;
        used += static_cast<size_t>(n);
        // The last line is the one whose fourth character is not a hyphen.
        size_t start = 0;
        for (size_t i = 0; i < used; ++i) {
            if (buffer[i] != '\n') continue;
            if (i - start > 3 && buffer[start + 3] != '-') return std::atoi(std::string(buffer + start, 3).c_str());
            start = i + 1;
        }
        if (used == sizeof(buffer)) return 0;
    }
}

bool Command(SOCKET s, const std::string& line, int expected) {
    if (send(s, line.data(), static_cast<int>(line.size()), 0) != static_cast<int>(line.size())) return false;
    return Reply(s) == expected;
}

bool Deliver(const sockaddr_in& server, const std::string& data) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    bool ok = connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 && Reply(s) == 220 &&
              Command(s, "EHLO mail.corvella.com\r\n", 250) && Command(s, "MAIL FROM: <alarm@home.test>\r\n", 250) &&
              Command(s, "RCPT TO: <owner@mail.test>\r\n", 250) && Command(s, "DATA\r\n", 354) &&
              Command(s, data, 250) && Command(s, "QUIT\r\n", 221);
    closesocket(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = Option(argc, argv, "--messages", "");
    const int port = std::atoi(Option(argc, argv, "--port", "0"));
    const int count = std::atoi(Option(argc, argv, "--count", "200"));
    const bool hold = std::atoi(Option(argc, argv, "--hold-winsock", "0")) != 0;
    if (folder.empty() || port <= 0 || count <= 0) {
        std::fprintf(stderr, "usage: mail_floor --messages FOLDER --port P --count N [--hold-winsock 1]\n");
        return 2;
    }
    std::vector<std::string> data;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "\\%06d.eml", i);
        std::string message;
        if (!ReadFile(folder + name, &message)) {
            Error((folder + name).c_str());
            return 1;
        }
        data.push_back(DataText(message));
    }
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<u_short>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    WSADATA wsa;
    if (hold && WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Error("WSAStartup"), 1;
    const double start = NowMs();
    for (const std::string& text : data) {
        if (!hold && WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Error("WSAStartup"), 1;
        const bool ok = Deliver(server, text);
        if (!hold) WSACleanup();
        if (!ok) return Error("delivery"), 1;
    }
    std::printf("deliver_ms=%.1f\n", NowMs() - start);
    if (hold) WSACleanup();
    return 0;
}
