/*
 * Gives the mail tests reproducible messages and readable evidence of what happened. TestClient
 * pins the clock and bias of every mail it composes and records each reply, so a composed message
 * can be rebuilt byte for byte with ComposeLike. ClearMailLog, ReadMailLogText, ReadMailLog and
 * Describe empty, read, parse and print the server log the mail code writes. The file helpers and
 * PortFromList locate what run.sh started and what the peers saved.
 */
#include "MailTestSupport.h"

#include "helpers/CommonHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

SYSTEMTIME FixedTime() {
    SYSTEMTIME t = {};
    t.wYear = 2024;
    t.wMonth = 3;
    t.wDayOfWeek = 2;
    t.wDay = 5;
    t.wHour = 9;
    t.wMinute = 7;
    t.wSecond = 3;
    return t;
}

// Records the exchange first, then forwards to the base class, so the client still does whatever
// it does on a reply. A null command or reply is stored as an empty string.
void TestClient::OnResponse(const char* command, int code, const char* reply) {
    exchanges.push_back({command ? command : "", code, reply ? reply : ""});
    CSMTPClient::OnResponse(command, code, reply);
}

// Every mail this client sends carries the same date header, which lets a test compare delivered
// bytes with ComposeLike's output.
std::unique_ptr<CSmtpMail> TestClient::CreateMail() { return std::make_unique<CSmtpMail>(FixedTime(), kFixedBias); }

// Builds the mail with the same fixed time, bias and body part settings the tests expect Send to
// use. If Send's part settings differ, the byte comparisons in the delivery tests fail.
std::string TestClient::ComposeLike(const char* from, const char* to, const char* subject, const char* body,
                                    BOOL html) {
    CSmtpMail mail(FixedTime(), kFixedBias);
    mail.SetSender(from);
    mail.SetRecipient(to);
    mail.SetSubject(subject);
    SmtpBodyPart part;
    part.contentType = html ? "text/html" : "text/plain";
    part.charset = "iso-8859-1";
    part.content = body;
    mail.AddBodyPart(part);
    return mail.Compose();
}

namespace {

std::string LogPath() {
    char path[velmora::kServerLogPathSize] = "";
    velmora::GetServerLogPath(velmora::ComponentResourceModule(), path);
    return path;
}

// Returns the text between the first open marker at or after from and the next close marker, or
// empty when either is missing. For example, FEATURE="SMTP" with open FEATURE=" and close " gives
// SMTP.
std::string Between(const std::string& text, size_t from, const char* open, const char* close) {
    size_t start = text.find(open, from);
    if (start == std::string::npos) return "";
    start += std::strlen(open);
    size_t end = text.find(close, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

}  // namespace

void ClearMailLog() { velmora::CreateEmptyServerLog(velmora::ComponentResourceModule()); }

// Reads in binary mode, so CRLF pairs stay as written. A missing log reads as empty.
std::string ReadMailLogText() {
    std::ifstream in(LogPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<LogEntry> ReadMailLog() {
    std::vector<LogEntry> entries;
    const std::string text = ReadMailLogText();
    // Each field search starts at this entry's tag and takes the first match from there on.
    for (size_t at = text.find("<LOGENTRY"); at != std::string::npos; at = text.find("<LOGENTRY", at + 1)) {
        LogEntry entry;
        entry.feature = Between(text, at, "FEATURE=\"", "\"");
        entry.description = Between(text, at, "<DESCRIPTION>", "</DESCRIPTION>");
        entry.result = Between(text, at, "<RESULT>", "</RESULT>");
        // Parsed as base 16, which also accepts a leading 0x. A missing HRESULT element parses as
        // 0.
        entry.hr = std::strtoul(Between(text, at, "<HRESULT>", "</HRESULT>").c_str(), nullptr, 16);
        entries.push_back(entry);
    }
    return entries;
}

std::string Describe(const std::vector<LogEntry>& entries) {
    std::string text;
    for (const auto& e : entries) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08lx", e.hr);
        text += e.feature + "|" + e.description + "|" + code + "|" + e.result + "\n";
    }
    return text;
}

std::string ReadWholeFile(const std::wstring& path) {
    // The share flags let the file be read while the server still holds it open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string data;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) data.append(buffer, got);
    CloseHandle(file);
    return data;
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> ListFiles(const std::wstring& folder, const std::wstring& pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(folder + L"\\" + data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // The caller gets full paths in name order, so back() is the last name.
    std::sort(names.begin(), names.end());
    return names;
}

unsigned short PortFromList(const char* variable, const char* name) {
    const char* list = std::getenv(variable);
    if (!list) return 0;
    // The text is wrapped in commas so that the key matches only a whole name. With
    // "no_greeting=5002", a search for greeting finds nothing, while no_greeting finds
    // ",no_greeting=" and atoi reads 5002 and stops at the comma.
    std::string text = std::string(",") + list + ",";
    std::string key = std::string(",") + name + "=";
    size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    return static_cast<unsigned short>(std::atoi(text.c_str() + at + key.size()));
}
