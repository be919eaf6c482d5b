// What the mail tests share: a client with a fixed clock, a short response time-out and a
// record of its exchanges; the server log's entries; the peers' ports and saved files.
#pragma once
#include "SMTPClient.h"
#include "SmtpMail.h"

#include <memory>
#include <string>
#include <vector>

// Tue, 5 Mar 2024 09:07:03 local time.
SYSTEMTIME FixedTime();
constexpr LONG kFixedBias = -330;  // +0530

class TestClient : public CSMTPClient {
public:
    using CSMTPClient::CSMTPClient;

    struct Exchange {
        std::string command;
        int code;
        std::string reply;
    };

    void SetResponseTimeout(DWORD ms) { responseTimeoutMs_ = ms; }
    void OnResponse(const char* command, int code, const char* reply) override;

    // The message Send composes for these arguments, as this client composes it.
    static std::string ComposeLike(const char* from, const char* to, const char* subject, const char* body, BOOL html);

    std::vector<Exchange> exchanges;

protected:
    std::unique_ptr<CSmtpMail> CreateMail() override;
};

struct LogEntry {
    std::string feature;
    std::string description;
    std::string result;
    unsigned long hr = 0;
};

// Empties the server log that the mail code writes to.
void ClearMailLog();
std::string ReadMailLogText();
std::vector<LogEntry> ReadMailLog();
// "feature|description|0xHRESULT" per entry, one a line, for readable failures.
std::string Describe(const std::vector<LogEntry>& entries);

// A whole file, or empty when it cannot be read.
std::string ReadWholeFile(const std::wstring& path);
bool FileExists(const std::wstring& path);
// Files of a folder matching a pattern such as L"*.eml", sorted by name.
std::vector<std::wstring> ListFiles(const std::wstring& folder, const std::wstring& pattern);

// NAME=PORT from an environment variable holding "NAME=PORT,NAME=PORT"; 0 when missing.
unsigned short PortFromList(const char* variable, const char* name);
