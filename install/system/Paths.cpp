/*
 * Builds the paths the set-up program works with from system calls and the product's registry key,
 * with fixed fallbacks when a call fails. ProgramFolder and GetInstallFolder end in a backslash,
 * so callers append file names directly. GetWebPath returns the registry text as it stands.
 */
#include "Paths.h"
#include "system/Registry.h"

#include <windows.h>
#include <shlobj.h>

namespace velmora {
namespace setup {

namespace {
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Corvella\\Velmora";
constexpr wchar_t kDefaultWebFolder[] = L"c:\\inetpub\\wwwroot\\Velmora";

// An empty folder becomes a lone backslash.
std::wstring WithBackslash(std::wstring folder) {
    if (folder.empty() || folder.back() != L'\\') folder += L'\\';
    return folder;
}
}  // namespace

std::wstring ProgramFolder() {
    // The buffer starts at MAX_PATH and doubles. A truncated path makes the call return the full
    // buffer size, so n < size means the whole path fit. Example: a 300-character path returns 260
    // on the first call, the buffer grows to 520, and the next call returns 300.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        // On failure this returns the relative folder ".\".
        if (n == 0) return L".\\";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Both separators are accepted; slash + 1 keeps the separator on the result.
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L".\\" : path.substr(0, slash + 1);
}

std::wstring GetInstallFolder() {
    wchar_t folder[MAX_PATH] = {};
    // An empty result counts as a failure as well.
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK || !folder[0])
        lstrcpynW(folder, L"C:\\Program Files", MAX_PATH);
    std::wstring result = folder;
    // The trailing backslash is dropped so that exactly one joins the suffix: "C:\Program Files\"
    // becomes "C:\Program Files\QXA\Velmora\".
    if (!result.empty() && result.back() == L'\\') result.pop_back();
    return result + L"\\QXA\\Velmora\\";
}

std::wstring GetWebPath() {
    std::wstring path;
    // A missing, empty, mistyped or over-long value gives the default. A REG_EXPAND_SZ value is
    // not expanded.
    if (!ReadRegistryString(HKEY_LOCAL_MACHINE, kProductKey, L"WebPath", &path) || path.empty())
        return kDefaultWebFolder;
    return path;
}

std::wstring SystemProgram(const wchar_t* file) {
    wchar_t folder[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // A return of MAX_PATH or more means the buffer was too small; the bare file name is returned
    // instead.
    if (n == 0 || n >= MAX_PATH) return file;
    return WithBackslash(folder) + file;
}

std::wstring WindowsProgram(const wchar_t* file) {
    wchar_t folder[MAX_PATH] = {};
    UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return file;
    return WithBackslash(folder) + file;
}

bool FileExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

unsigned WindowsMajorVersion() {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info)) return 0;
    return info.dwMajorVersion;
}

}  // namespace setup
}  // namespace velmora
