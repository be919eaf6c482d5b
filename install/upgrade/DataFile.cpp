/*
 * Decides whether the installed service's data file must be set aside. GetInstalledServiceBuild
 * reads ProductVersion from the version resource of the service program, ParseServiceBuild takes
 * the build field out of that text, and RetireDataFile checks the build against the incompatible
 * range before telling the user and renaming the file. A build that cannot be read stays
 * kUnknownServiceBuild, which lies outside that range, so the file is kept.
 */
#include "DataFile.h"
#include "ui/Messages.h"

#include <windows.h>
#include <cwctype>
#include <vector>

namespace velmora {
namespace setup {

namespace {

// Tokens as strtok makes them: runs of delimiters separate, empty tokens do not exist.
std::vector<std::wstring> Tokens(const std::wstring& text, const wchar_t* delimiters) {
    // Example: "a,,b" split at ", " gives "a" and "b"; text made only of delimiters gives no
    // tokens.
    std::vector<std::wstring> tokens;
    size_t at = text.find_first_not_of(delimiters);
    while (at != std::wstring::npos) {
        size_t end = text.find_first_of(delimiters, at);
        tokens.push_back(text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        at = end == std::wstring::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

}  // namespace

int ParseServiceBuild(const std::wstring& productVersion) {
    // Any comma selects splitting at commas and blanks; otherwise only dots split. Example:
    // "3.0.7044.0" gives 3, 0, 7044, 0.
    const wchar_t* delimiters = productVersion.find(L',') != std::wstring::npos ? L", " : L".";
    std::vector<std::wstring> tokens = Tokens(productVersion, delimiters);
    if (tokens.size() < 3) return kUnknownServiceBuild;
    const std::wstring& field = tokens[2];
    // Example: "x12" is unknown, while "7044a" gives 7044 because the digits stop at the first
    // non-digit.
    if (field.empty() || !iswdigit(field[0])) return kUnknownServiceBuild;
    long long build = 0;
    for (wchar_t c : field) {
        if (!iswdigit(c)) break;
        build = build * 10 + (c - L'0');
        // The value is capped at the int maximum. That cap lies above the incompatible range.
        if (build > 0x7FFFFFFF) return 0x7FFFFFFF;
    }
    return static_cast<int>(build);
}

// Both ends are excluded: 7044 and 101 are incompatible, while 100, 7045 and 9999 are not.
bool IsIncompatibleServiceBuild(int build) { return build > 100 && build < 7045; }

bool GetInstalledServiceBuild(const std::wstring& installFolder, int* build) {
    *build = kUnknownServiceBuild;
    // installFolder must already end in a backslash, as GetInstallFolder's result does.
    std::wstring program = installFolder + L"QXACommSrv.EXE";
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(program.c_str(), &handle);
    // A missing program, or one without a version resource, returns false.
    if (size == 0) return false;
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(program.c_str(), 0, size, info.data())) return false;
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&text),
                        &length) ||
        !text)
        return false;
    // The length may or may not count a terminator; never read past it or past the block.
    const BYTE* end = info.data() + info.size();
    const BYTE* at = reinterpret_cast<const BYTE*>(text);
    // The value must point into the block that was read.
    if (at < info.data() || at >= end) return false;
    size_t room = static_cast<size_t>(end - at) / sizeof(wchar_t);
    // At most the characters left in the block are copied.
    std::wstring version(text, length < room ? length : room);
    // Cutting at the first null drops a terminator that the length may have counted.
    version.resize(wcsnlen(version.c_str(), version.size()));
    *build = ParseServiceBuild(version);
    return true;
}

void RetireDataFile(int build, const std::wstring& installFolder) {
    if (!IsIncompatibleServiceBuild(build)) return;
    ShowSetupMessage(SetupMessage::RetireDataFile);
    // This runs after the message whatever the move's outcome. The result of MoveFileExW is not
    // checked, and an existing QXAINFO.OLD is replaced.
    MoveFileExW((installFolder + L"QXAINFO.DAT").c_str(), (installFolder + L"QXAINFO.OLD").c_str(),
                MOVEFILE_REPLACE_EXISTING);
}

}  // namespace setup
}  // namespace velmora
