/*
 * Finds modules' folders and the component's resource library, loads that library once as a data
 * file for message texts, and adds text, XML and whole-file helpers. GetResourceLibraryPath
 * prefers a folder written under HKLM and otherwise takes the module's own folder, falling back to
 * the mapped file name when the module was loaded as a data file. g_library, guarded by
 * g_libraryLock, is the one resource module of the process, and g_libraryLoadTried limits the
 * automatic load to a single attempt. XmlEscape turns ANSI text into plain-ASCII XML text. The
 * file helpers create files only SYSTEM and Administrators may use, and read or write a file
 * whole.
 */
#include "CommonHelpers.h"
#include "HelpersInternal.h"

#include <psapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifndef VELMORA_HELPERS_RESOURCE_LIBRARY
#error "VELMORA_HELPERS_RESOURCE_LIBRARY names the component's resource library"
#endif

namespace velmora {

namespace {

// A module loaded as a data file has no loader entry, so the system tells no file name
// for it; the name of the file mapped at its base does. Wine gives it as a DOS device
// path ("\??\C:\dir\x.dll"), Windows as an NT device path ("\Device\HarddiskVolume2\dir\x.dll").
bool MappedModuleFile(HMODULE module, char* file, size_t size) {
    // A handle from LOAD_LIBRARY_AS_DATAFILE carries flag bits in its low two bits; clearing them
    // gives the address the file is mapped at.
    void* base = reinterpret_cast<void*>(reinterpret_cast<ULONG_PTR>(module) & ~static_cast<ULONG_PTR>(3));
    char mapped[MAX_PATH * 2];
    DWORD length = K32GetMappedFileNameA(GetCurrentProcess(), base, mapped, sizeof(mapped));
    // A length that fills the buffer may be cut short, so it is treated as failure.
    if (length == 0 || length >= sizeof(mapped)) return false;
    const std::string name(mapped, length);
    auto startsWith = [&name](const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; };
    std::string path;
    if (startsWith("\\??\\UNC\\")) {
        path = "\\\\" + name.substr(8);
    } else if (startsWith("\\??\\")) {
        path = name.substr(4);
    } else if (startsWith("\\Device\\Mup\\")) {
        path = "\\\\" + name.substr(12);
    } else {
        char drives[128];
        // A result of zero, or one as large as the buffer (the size it would need), skips the
        // drive search.
        DWORD count = GetLogicalDriveStringsA(sizeof(drives), drives);
        for (const char* drive = drives; count && count < sizeof(drives) && *drive; drive += std::strlen(drive) + 1) {
            char device[MAX_PATH];
            const char letter[3] = {drive[0], ':', '\0'};
            // The device name must be followed by a backslash, so "\Device\HarddiskVolume2" does
            // not match "\Device\HarddiskVolume21\x.dll". On a match
            // "\Device\HarddiskVolume2\dir\x.dll" becomes "C:\dir\x.dll".
            if (QueryDosDeviceA(letter, device, sizeof(device)) && startsWith(std::string(device) + "\\")) {
                path = letter + name.substr(std::strlen(device));
                break;
            }
        }
    }
    // A path cut short by the caller's buffer counts as no path.
    return !path.empty() && SUCCEEDED(helpers_detail::BoundedCopy(file, size, path.c_str(), false));
}

}  // namespace

namespace helpers_detail {

HRESULT BoundedCopy(char* buffer, size_t size, const char* text, bool append) {
    if (!buffer || size == 0) return E_INVALIDARG;
    size_t used = append ? strnlen(buffer, size) : 0;
    // An unterminated buffer is treated as full to its last character, so the terminator still
    // lands inside it.
    if (used >= size) used = size - 1;
    size_t length = text ? std::strlen(text) : 0;
    bool fits = used + length < size;
    // For example, with size 8, "abc" and an appended "defgh", the result is "abcdefg" and
    // ERROR_INSUFFICIENT_BUFFER.
    if (!fits) length = size - 1 - used;
    if (length) std::memcpy(buffer + used, text, length);
    buffer[used + length] = '\0';
    return fits ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

HRESULT GetModuleFolder(HMODULE module, char* folder, size_t size) {
    // Long-path names can exceed MAX_PATH; the caller's buffer bounds the result.
    std::vector<char> file(32768);
    DWORD length = GetModuleFileNameA(module, file.data(), static_cast<DWORD>(file.size()));
    // The name length is only tested against zero from here on, so 1 marks that MappedModuleFile
    // filled the buffer. A null module is the program itself and is not looked up this way.
    if (length == 0 && module && MappedModuleFile(module, file.data(), file.size())) length = 1;
    if (length == 0) {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    // "C:\dir\x.dll" is cut after its last backslash to give "C:\dir\".
    char* slash = std::strrchr(file.data(), '\\');
    if (slash) slash[1] = '\0';
    else file[0] = '\0';
    return BoundedCopy(folder, size, file.data(), false);
}

bool ReadMachineString(const char* keyPath, const char* valueName, char* text, size_t size) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char value[MAX_PATH * 2 + 2] = {};
    DWORD type = REG_NONE;
    // The registry's count may include a terminator or not. Index 0 to count-1 is the value, and
    // the zeroed spare byte keeps a full-size value terminated.
    DWORD bytes = sizeof(value) - 1;  // keeps room for a terminator the value may lack
    LONG status = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    value[bytes < sizeof(value) ? bytes : sizeof(value) - 1] = '\0';
    if (type == REG_EXPAND_SZ) {
        char expanded[sizeof(value)];
        DWORD needed = ExpandEnvironmentStringsA(value, expanded, sizeof(expanded));
        // The count that is returned includes the terminator. A count larger than the buffer is
        // the size that would have been needed, so the expansion did not fit.
        if (needed == 0 || needed > sizeof(expanded)) return false;
        std::memcpy(value, expanded, needed);
    }
    if (value[0] == '\0') return false;
    return SUCCEEDED(BoundedCopy(text, size, value, false));
}

}  // namespace helpers_detail

using namespace helpers_detail;

namespace {

// The module (program or DLL) these helpers are linked into.
HMODULE OwnModule() {
    HMODULE module = nullptr;
    // The function's own address locates the module these helpers are in. With UNCHANGED_REFCOUNT
    // the handle needs no FreeLibrary.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OwnModule), &module);
    return module;
}

// The component's resource library.
std::mutex g_libraryLock;
HMODULE g_library = nullptr;
// Set before any load, even one that fails, so ComponentResourceModule tries its automatic load at
// most once and later calls fall back to OwnModule.
bool g_libraryLoadTried = false;

// Called with g_libraryLock held.
HRESULT LoadLibraryLocked(HMODULE owner, HMODULE* library) {
    char path[MAX_PATH + 1];
    HRESULT hr = GetResourceLibraryPath(owner, ComponentResourceLibraryName(), path, sizeof(path));
    if (FAILED(hr)) return hr;
    HMODULE loaded = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!loaded) {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    // Only a successful load replaces the shared handle.
    g_library = loaded;
    if (library) *library = loaded;
    return S_OK;
}

}  // namespace

const char* ComponentResourceLibraryName() { return VELMORA_HELPERS_RESOURCE_LIBRARY; }

HRESULT LoadComponentResourceLibrary(HMODULE owner, HMODULE* library) {
    if (library) *library = nullptr;
    std::lock_guard<std::mutex> guard(g_libraryLock);
    g_libraryLoadTried = true;
    return LoadLibraryLocked(owner, library);
}

void SetComponentResourceModule(HMODULE library) {
    std::lock_guard<std::mutex> guard(g_libraryLock);
    g_library = library;
    g_libraryLoadTried = true;
}

HMODULE ComponentResourceModule() {
    std::lock_guard<std::mutex> guard(g_libraryLock);
    if (!g_library && !g_libraryLoadTried) {
        g_libraryLoadTried = true;
        LoadLibraryLocked(OwnModule(), nullptr);
    }
    return g_library ? g_library : OwnModule();
}

HRESULT GetResourceLibraryPath(HMODULE module, const char* libraryFileName, char* path, size_t size) {
    if (!path || size == 0) return E_POINTER;
    if (!libraryFileName) return E_INVALIDARG;
    char folder[MAX_PATH * 2 + 2];
    // One character is held back so that the backslash appended below always fits.
    if (ReadMachineString(kResourceLibraryKey, libraryFileName, folder, sizeof(folder) - 1)) {
        // The folder is meant to end with a backslash; one written without it still works.
        size_t length = std::strlen(folder);
        if (folder[length - 1] != '\\') std::strcpy(folder + length, "\\");
    } else {
        HRESULT hr = GetModuleFolder(module, folder, sizeof(folder));
        if (FAILED(hr)) return hr;
    }
    // If the folder is cut, the buffer is full, and appending a non-empty file name then returns
    // ERROR_INSUFFICIENT_BUFFER. That result is what the caller gets.
    BoundedCopy(path, size, folder, false);
    return BoundedCopy(path, size, libraryFileName, true);
}

HRESULT GetErrorText(HMODULE module, HRESULT hr, char** text, DWORD* length) {
    if (length) *length = 0;
    if (!text) return E_POINTER;
    *text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD count = FormatMessageA(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(hr),
                                 LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(text), 0, nullptr);
    // The module's own message table is consulted only for codes the system does not know.
    if (count == 0 && module) {
        count = FormatMessageA(flags | FORMAT_MESSAGE_FROM_HMODULE, module, static_cast<DWORD>(hr),
                               LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(text), 0, nullptr);
    }
    if (count == 0) {
        // The error is read before LocalFree, which could otherwise change it.
        DWORD error = GetLastError();
        if (*text) LocalFree(*text);
        *text = nullptr;
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    if (length) *length = count;
    return S_OK;
}

int ShowErrorMessage(HWND window, HRESULT hr, const char* caption, UINT flags) {
    char* text = nullptr;
    // This may trigger the first automatic load of the resource library.
    if (FAILED(GetErrorText(ComponentResourceModule(), hr, &text))) return -1;
    int result = MessageBoxA(window, text, caption, flags);
    LocalFree(text);
    return result;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

namespace {

void AppendReference(std::string& output, unsigned long codePoint) {
    char reference[16];
    // The largest code point, 1114111, gives "&#1114111;", which is 10 characters, so 16 is
    // enough.
    int length = std::snprintf(reference, sizeof(reference), "&#%lu;", codePoint);
    output.append(reference, length);
}

// Controls other than tab, CR and LF have no XML 1.0 form, not even as a reference: one
// of them (from a mail server's reply, say) would make the whole document unreadable.
constexpr unsigned long kReplacementCharacter = 0xFFFD;

void AppendAscii(std::string& output, char c) {
    switch (c) {
    case '"': case '&': case '\'': case '<': case '>':
        AppendReference(output, static_cast<unsigned char>(c));
        break;
    case '\t': case '\r': case '\n':
        output.push_back(c);
        break;
    default:
        // For example, the byte 0x07 becomes "&#65533;".
        if (static_cast<unsigned char>(c) < 0x20) AppendReference(output, kReplacementCharacter);
        else output.push_back(c);
    }
}

}  // namespace

void XmlEscape(const char* input, std::string& output) {
    output.clear();
    if (!input) return;
    size_t length = std::strlen(input);
    output.reserve(length + 16);

    bool ascii = true;
    // The scan stops at the first byte of 0x80 or above. Pure-ASCII text skips the UTF-16
    // conversion.
    for (size_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(input[i]) < 0x80;
    if (ascii) {
        for (size_t i = 0; i < length; ++i) AppendAscii(output, input[i]);
        return;
    }

    // Raw ANSI bytes above 0x7F are not valid in a file without an encoding declaration;
    // the text goes through UTF-16 (which also keeps double-byte code pages whole) and
    // everything outside ASCII is written as a character reference.
    int wideLength = MultiByteToWideChar(CP_ACP, 0, input, static_cast<int>(length), nullptr, 0);
    std::wstring wide(wideLength, L'\0');
    MultiByteToWideChar(CP_ACP, 0, input, static_cast<int>(length), &wide[0], wideLength);
    for (size_t i = 0; i < wide.size(); ++i) {
        unsigned long c = wide[i];
        // ASCII characters still get the same escaping and control handling as on the ASCII-only
        // path.
        if (c < 0x80) {
            AppendAscii(output, static_cast<char>(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            // A pair is joined into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600, written as "&#128512;".
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        // A lone surrogate, U+FFFE and U+FFFF are no XML characters either.
        bool xmlCharacter = (c < 0xD800 || c > 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
        AppendReference(output, xmlCharacter ? c : kReplacementCharacter);
    }
}

namespace {

constexpr wchar_t kAdminOnlyFileSecurity[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

HRESULT LastErrorOrFail() {
    DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

HRESULT BuildAdminOnlyFileSecurity(PSECURITY_DESCRIPTOR* descriptor) {
    if (!descriptor) return E_POINTER;
    *descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlyFileSecurity, SDDL_REVISION_1, descriptor,
                                                              nullptr))
        return LastErrorOrFail();
    return S_OK;
}

HRESULT CreateAdminOnlyFile(const wchar_t* path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    HRESULT hr = BuildAdminOnlyFileSecurity(&descriptor);
    if (FAILED(hr)) return hr;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    // CREATE_NEW fails with ERROR_FILE_EXISTS when the file is present, so the descriptor is
    // applied only to a file made here.
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    hr = file != INVALID_HANDLE_VALUE ? S_OK : LastErrorOrFail();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // The descriptor is freed only after CreateFileW, because `attributes` points into it.
    LocalFree(descriptor);
    return hr;
}

HRESULT ReadWholeFile(const std::wstring& path, std::vector<BYTE>* bytes) {
    constexpr LONGLONG kLargest = 0x40000000;
    bytes->clear();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Folding ERROR_PATH_NOT_FOUND into ERROR_FILE_NOT_FOUND lets callers treat a missing
        // folder like a missing file.
        return HRESULT_FROM_WIN32(error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
    }
    HRESULT hr = S_OK;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size)) hr = LastErrorOrFail();
    else if (size.QuadPart > kLargest) hr = E_OUTOFMEMORY;
    // An empty file gives an empty vector and S_OK.
    if (SUCCEEDED(hr) && size.QuadPart > 0) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr)) hr = LastErrorOrFail();
        else if (got != bytes->size()) hr = E_FAIL;
    }
    CloseHandle(file);
    // On failure the caller never sees part of a file.
    if (FAILED(hr)) bytes->clear();
    return hr;
}

HRESULT WriteWholeFile(const std::wstring& path, const std::vector<BYTE>& bytes) {
    // OPEN_EXISTING without truncation writes from offset 0 over what is there. The file is
    // expected to be empty.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastErrorOrFail();
    HRESULT hr = S_OK;
    DWORD written = 0;
    if (!bytes.empty() && !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        hr = LastErrorOrFail();
    else if (written != bytes.size()) hr = STG_E_MEDIUMFULL;
    // The flush puts the data on disk before the caller continues.
    if (SUCCEEDED(hr) && !FlushFileBuffers(file)) hr = LastErrorOrFail();
    CloseHandle(file);
    return hr;
}

std::wstring DamagedCopyName(const wchar_t* stem, int n) {
    if (n < 0 || n > 99) return {};
    // n = 0 gives "stem.BAD" and n = 3 gives "stem.3.BAD". A negative n or n = 100 gives an empty
    // name.
    return std::wstring(stem) + (n == 0 ? L".BAD" : L"." + std::to_wstring(n) + L".BAD");
}

}  // namespace velmora
