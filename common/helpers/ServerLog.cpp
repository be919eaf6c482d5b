#include "CommonHelpers.h"
#include "HelpersInternal.h"

#include <sddl.h>
#include <cstdio>
#include <cstring>

#ifndef VELMORA_HELPERS_PRODUCT_KEY_STRING
#error "VELMORA_HELPERS_PRODUCT_KEY_STRING is the resource string holding the product key path"
#endif

namespace velmora {

using namespace helpers_detail;

namespace {

constexpr char kOpenTag[] = "<SERVERLOG>";
constexpr char kCloseTag[] = "</SERVERLOG>";
constexpr DWORD kOpenTagLength = sizeof(kOpenTag) - 1;    // 11
constexpr DWORD kCloseTagLength = sizeof(kCloseTag) - 1;  // 12

// Global\ so that the service (session 0) and programs in a user's session share it.
constexpr char kLogMutexName[] = "Global\\Velmora.ServerLog";
constexpr DWORD kLogMutexWaitMs = 10000;
// SYNCHRONIZE | MUTEX_MODIFY_STATE for SYSTEM and Administrators, nobody else.
constexpr char kLogMutexSecurity[] = "D:(A;;0x00100001;;;SY)(A;;0x00100001;;;BA)";

// Another program (an editor, a viewer) may hold the file without write sharing.
constexpr int kOpenAttempts = 50;
constexpr DWORD kOpenRetryDelayMs = 20;

constexpr int kAsideNames = 99;

// Holds the log mutex for one write. When the mutex cannot be had the write goes on: the
// file's share mode still keeps two writers out of each other's way.
class LogWriteLock {
public:
    LogWriteLock() {
        SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Only the service (LocalSystem) and administrators may take it: anyone else holding
        // it would delay every entry of the service by the wait.
        if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kLogMutexSecurity, SDDL_REVISION_1, &descriptor,
                                                                 nullptr)) {
            attributes.lpSecurityDescriptor = descriptor;
        }
        mutex_ = CreateMutexExA(&attributes, kLogMutexName, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
        if (!mutex_) mutex_ = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kLogMutexName);
        if (descriptor) LocalFree(descriptor);
        if (mutex_) {
            // An abandoning writer may have left the file cut short; the frame check mends that.
            DWORD wait = WaitForSingleObject(mutex_, kLogMutexWaitMs);
            owned_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        }
    }
    ~LogWriteLock() {
        if (owned_) ReleaseMutex(mutex_);
        if (mutex_) CloseHandle(mutex_);
    }
    LogWriteLock(const LogWriteLock&) = delete;
    LogWriteLock& operator=(const LogWriteLock&) = delete;

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

HANDLE OpenLogFile(const char* path, DWORD access, DWORD disposition) {
    for (int attempt = 1;; ++attempt) {
        HANDLE file = CreateFileA(path, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || attempt == kOpenAttempts) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        Sleep(kOpenRetryDelayMs);
    }
}

HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

bool WriteAll(HANDLE file, const char* data, size_t size) {
    DWORD written = 0;
    return WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

bool ReadAt(HANDLE file, LONGLONG offset, char* buffer, DWORD size) {
    LARGE_INTEGER position;
    position.QuadPart = offset;
    DWORD read = 0;
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && ReadFile(file, buffer, size, &read, nullptr) &&
           read == size;
}

// True when the file starts with the opening tag and ends with the closing tag.
bool HasLogFrame(HANDLE file, LONGLONG size) {
    if (size < kOpenTagLength + kCloseTagLength) return false;
    char head[kOpenTagLength];
    char tail[kCloseTagLength];
    return ReadAt(file, 0, head, kOpenTagLength) && std::memcmp(head, kOpenTag, kOpenTagLength) == 0 &&
           ReadAt(file, size - kCloseTagLength, tail, kCloseTagLength) &&
           std::memcmp(tail, kCloseTag, kCloseTagLength) == 0;
}

// Keeps a damaged log's content under the first free name SRVRLOG.XML.bad, .bad.2, ...
HRESULT MoveDamagedLogAside(const char* path) {
    for (int n = 1; n <= kAsideNames; ++n) {
        char aside[kServerLogPathSize + 16];
        std::snprintf(aside, sizeof(aside), n == 1 ? "%s.bad" : "%s.bad.%d", path, n);
        if (MoveFileExA(path, aside, 0)) return S_OK;
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return HRESULT_FROM_WIN32(error);
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

// Local time as "ddd MMM dd HH:mm:ss yyyy" in the user's default locale.
std::string LogDateTime() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char day[64] = "", time[32] = "", year[16] = "";
    GetDateFormatA(LOCALE_USER_DEFAULT, 0, &now, "ddd MMM dd ", day, sizeof(day));
    GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &now, "HH:mm:ss", time, sizeof(time));
    GetDateFormatA(LOCALE_USER_DEFAULT, 0, &now, " yyyy", year, sizeof(year));
    // Day and month names of some locales are not ASCII: escaped like every other text.
    std::string text;
    XmlEscape((std::string(day) + time + year).c_str(), text);
    return text;
}

std::string BuildEntry(const char* component, const char* feature, const char* description,
                       const char* resultText, HRESULT hr) {
    std::string escaped;
    std::string entry = "<LOGENTRY COMPONENT=\"";
    XmlEscape(component, escaped);
    entry += escaped;
    entry += "\" FEATURE=\"";
    XmlEscape(feature, escaped);
    entry += escaped;
    entry += "\"><DATETIME>";
    entry += LogDateTime();
    entry += "</DATETIME><DESCRIPTION>";
    XmlEscape(description, escaped);
    entry += escaped;
    entry += "</DESCRIPTION><RESULT>";
    XmlEscape(resultText, escaped);
    entry += escaped;
    entry += "</RESULT><HRESULT>";
    char code[16];
    std::snprintf(code, sizeof(code), "0x%.8x", static_cast<unsigned>(hr));
    entry += code;
    entry += "</HRESULT></LOGENTRY>";
    return entry;
}

}  // namespace

HRESULT GetServerLogPath(HMODULE module, char* path) {
    if (!path) return E_POINTER;
    char keyPath[MAX_PATH + 1];
    char folder[kServerLogPathSize];
    bool installed = LoadStringA(ComponentResourceModule(), VELMORA_HELPERS_PRODUCT_KEY_STRING, keyPath,
                                 sizeof(keyPath)) > 0 &&
                     ReadMachineString(keyPath, "InstallPath", folder, sizeof(folder));
    if (!installed) {
        HRESULT hr = GetModuleFolder(module, folder, sizeof(folder));
        if (FAILED(hr)) return hr;
    }
    // One backslash between folder and file, whether or not the folder ends with one.
    size_t length = std::strlen(folder);
    if (length && folder[length - 1] == '\\') folder[length - 1] = '\0';
    BoundedCopy(path, kServerLogPathSize, folder, false);
    BoundedCopy(path, kServerLogPathSize, "\\", true);
    return BoundedCopy(path, kServerLogPathSize, kServerLogFileName, true);
}

HRESULT CreateEmptyServerLog(HMODULE module) {
    char path[kServerLogPathSize];
    HRESULT hr = GetServerLogPath(module, path);
    if (FAILED(hr)) return hr;
    LogWriteLock lock;
    HANDLE file = OpenLogFile(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (file != INVALID_HANDLE_VALUE) {
        static const char kEmptyLog[] = "<SERVERLOG>\r\n</SERVERLOG>";
        WriteAll(file, kEmptyLog, sizeof(kEmptyLog) - 1);
        CloseHandle(file);
    }
    return hr;
}

HRESULT WriteServerLogEntry(const char* component, const char* feature, const char* description,
                            const char* resultText, HMODULE module, HRESULT hr) {
    char path[kServerLogPathSize];
    HRESULT result = GetServerLogPath(module, path);
    if (FAILED(result)) return result;
    const std::string entry = BuildEntry(component, feature, description, resultText, hr);

    LogWriteLock lock;
    // At most one damaged log is moved aside per entry; the second pass finds a new file.
    for (int pass = 0; pass < 2; ++pass) {
        HANDLE file = OpenLogFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
        if (file == INVALID_HANDLE_VALUE) return LastErrorResult();

        LARGE_INTEGER size = {};
        if (!GetFileSizeEx(file, &size)) {
            result = LastErrorResult();
            CloseHandle(file);
            return result;
        }
        if (size.QuadPart != 0 && !HasLogFrame(file, size.QuadPart)) {
            CloseHandle(file);
            result = MoveDamagedLogAside(path);
            if (FAILED(result)) return result;
            continue;
        }

        std::string data;
        LARGE_INTEGER position = {};
        if (size.QuadPart == 0) {
            data = kOpenTag;
        } else {
            // Over the closing tag; in the empty log also over the CR LF after the opening tag.
            position.QuadPart = size.QuadPart - kCloseTagLength;
            if (position.QuadPart == kOpenTagLength + 2) position.QuadPart = kOpenTagLength;
        }
        data += entry;
        data += "\r\n";
        data += kCloseTag;
        bool written = SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && WriteAll(file, data.data(), data.size()) &&
                       SetEndOfFile(file) && FlushFileBuffers(file);
        result = written ? S_OK : LastErrorResult();
        CloseHandle(file);
        return result;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
}

HRESULT WriteServerLogError(const char* component, const char* feature, const char* description,
                            HMODULE module, HRESULT hr) {
    char* text = nullptr;
    GetErrorText(module, hr, &text);
    HRESULT result = WriteServerLogEntry(component, feature, description, text ? text : "", module, hr);
    if (text) LocalFree(text);
    return result;
}

}  // namespace velmora
