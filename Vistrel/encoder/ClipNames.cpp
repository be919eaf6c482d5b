/*
 * Turns file names that come from outside into single plain names for the video folder, and moves
 * finished clips to names that are free. ReducedFileName is the base for the rest. ClipPathName
 * converts its result to ANSI and checks the length. ClipPathInFolder accepts only a name that
 * reduction leaves unchanged and that resolves to a file directly inside the folder.
 * MoveToFreeName falls back to MoveToNumberedName when the target already exists.
 */
#include "ClipNames.h"

#include <windows.h>

#include <cwchar>
#include <cwctype>

namespace vistrel {

namespace {

bool IsReservedCharacter(wchar_t c) {
    // A null character is caught by the first test, before wcschr, which would otherwise match the
    // string's terminator.
    return c < 32 || wcschr(L"\\/:*?\"<>|", c) != nullptr;
}

// Only the part before the first dot counts, with trailing blanks dropped and letters upper-cased.
// For example, "com1 .txt" gives "COM1", which matches, while "COM10" has five characters and does
// not.
bool IsDeviceName(const std::wstring& name) {
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (auto& c : base) c = static_cast<wchar_t>(towupper(c));
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CLOCK$", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* d : kDevices)
        if (base == d) return true;
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
        base[3] >= L'0' && base[3] <= L'9')
        return true;
    return false;
}

std::wstring WideOf(const std::string& text) {
    if (text.empty()) return std::wstring();
    // An explicit length with no terminator makes n the exact character count, so no trim is
    // needed.
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string AnsiOf(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FullPathOf(const std::wstring& path) {
    if (path.empty()) return std::wstring();
    // The first call gives the size including the terminator, and the second gives the length
    // without it. A result of size or more means the path changed between the calls. Any failure
    // gives an empty string.
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return std::wstring();
    std::wstring full(size, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    if (got == 0 || got >= size) return std::wstring();
    full.resize(got);
    return full;
}

}  // namespace

// For example, "nul.txt " loses its trailing blank and, as a device name, becomes "_nul.txt". The
// name "a/b" becomes "a_b".
std::wstring ReducedFileName(const std::wstring& name) {
    std::wstring out;
    out.reserve(name.size());
    for (wchar_t c : name) out.push_back(IsReservedCharacter(c) ? L'_' : c);
    while (!out.empty() && (out.back() == L'.' || out.back() == L' ')) out.pop_back();
    // After the trim, a non-empty name ends in some other character, so this finds nothing only
    // for an empty name, such as one made from ".", "..", or only blanks.
    size_t first = out.find_first_not_of(L". ");
    if (first == std::wstring::npos) return std::wstring();
    if (IsDeviceName(out)) out.insert(out.begin(), L'_');
    return out;
}

std::string ClipPathName(const std::string& folder, const wchar_t* name, bool* tooLong) {
    if (tooLong) *tooLong = false;
    std::wstring reduced = ReducedFileName(name ? name : L"");
    if (reduced.empty()) return std::string();
    // "_" is the default character, so anything the code page lacks comes out as '_'. Any '?' left
    // in the result is then replaced too.
    int n = WideCharToMultiByte(CP_ACP, 0, reduced.c_str(), static_cast<int>(reduced.size()), nullptr, 0, "_", nullptr);
    std::string ansi(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, reduced.c_str(), static_cast<int>(reduced.size()), &ansi[0], n, "_", nullptr);
    for (char& c : ansi)
        if (c == '?') c = '_';
    if (ansi.empty()) return std::string();
    // tooLong is set only here, so an empty result with *tooLong false means the name reduced to
    // nothing.
    if (folder.size() + ansi.size() > kMaxClipPath) {
        if (tooLong) *tooLong = true;
        return std::string();
    }
    return ansi;
}

std::string NumberedName(const std::string& name, unsigned n) {
    size_t dot = name.find_last_of('.');
    // A name with no dot, or only a leading one, gets the number at its end. For example, ".wmv"
    // with 3 gives ".wmv (3)".
    if (dot == std::string::npos || dot == 0) dot = name.size();
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

// When there is no backslash, npos + 1 wraps to 0, so the whole path counts as the name and the
// folder is empty.
std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('\\') + 1); }

std::string MoveToNumberedName(const std::string& from, const std::string& to,
                               const std::function<bool(const std::string&)>& taken) {
    const std::string folder = FolderOf(to), name = FileNameOf(to);
    // Numbers 2 to 999 are tried in turn. MoveFileA never replaces an existing file, so a name
    // already in use fails with an exists error and the next number is tried.
    for (unsigned n = 2; n < 1000; ++n) {
        const std::string numbered = folder + NumberedName(name, n);
        if (numbered.size() > kMaxClipPath) break;
        if (taken && taken(numbered)) continue;
        if (MoveFileA(from.c_str(), numbered.c_str())) return numbered;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            // The error is set again just before returning, so the caller reads this move's error.
            // If every number is used or the names grow too long, the result is ERROR_FILE_EXISTS.
            SetLastError(error);
            return std::string();
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return std::string();
}

std::string MoveToFreeName(const std::string& from, const std::string& to,
                           const std::function<bool(const std::string&)>& taken) {
    if (MoveFileA(from.c_str(), to.c_str())) return to;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return MoveToNumberedName(from, to, taken);
    SetLastError(error);
    return std::string();
}

// For example, the path "D:\Video\x\..\a.wmv" with the folder "D:\Video" resolves to
// "D:\Video\a.wmv". Its part up to the last backslash matches "D:\Video\", so it is accepted.
std::string ClipPathInFolder(const std::string& path, const std::string& folder) {
    const std::wstring wide = WideOf(path);
    const size_t cut = wide.find_last_of(L"\\/");
    const std::wstring name = cut == std::wstring::npos ? wide : wide.substr(cut + 1);
    // The name as given: normalising would drop a trailing dot or blank, or take ".." as a step up.
    if (name.empty() || ReducedFileName(name) != name) return std::string();
    const std::wstring full = FullPathOf(wide);
    std::wstring inside = FullPathOf(WideOf(folder));
    if (full.empty() || inside.empty()) return std::string();
    if (inside.back() != L'\\') inside += L'\\';
    const size_t last = full.find_last_of(L'\\');
    // The resolved path must end in the very name given, so resolving it must not have changed
    // that name.
    if (last == std::wstring::npos || full.compare(last + 1, std::wstring::npos, name) != 0) return std::string();
    // The case-insensitive ordinal compare covers the resolved folder part, including its last
    // backslash, so a file in a subfolder does not match.
    if (CompareStringOrdinal(full.c_str(), static_cast<int>(last + 1), inside.c_str(), static_cast<int>(inside.size()),
                             TRUE) != CSTR_EQUAL)
        return std::string();
    // The path the file calls are given must name that same file.
    const std::string ansi = AnsiOf(full);
    // The round trip through ANSI rejects a path with characters the code page cannot hold, since
    // those would reach the file calls as a different name.
    if (ansi.empty() || ansi.size() > kMaxClipPath || WideOf(ansi) != full) return std::string();
    return ansi;
}

}  // namespace vistrel
