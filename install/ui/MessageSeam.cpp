// Test hook: see MessageSeam.h.
#include "MessageSeam.h"
#include "com/Holders.h"

#include <string>

namespace velmora {
namespace setup {
namespace seams {

#ifdef VELMORA_TEST_SEAMS
namespace {

std::string Setting(const char* name) {
    char buf[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    // An unset variable gives 0. A value too long for buf makes the call return the size it needs,
    // which is not below sizeof buf, so the setting reads as empty.
    return (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string();
}

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

}  // namespace

bool AnswerMessage(HWND owner, const wchar_t* text, const wchar_t* caption, UINT buttons, int* answer) {
    std::string path = Setting("VELMORA_SETUP_MESSAGES");
    if (path.empty()) return false;
    std::wstring shown = text;
    // at += 2 steps past the two characters just inserted. Example: "a\n\nb" becomes a, backslash,
    // n, backslash, n, b.
    for (size_t at = 0; (at = shown.find(L'\n', at)) != std::wstring::npos; at += 2) shown.replace(at, 1, L"\\n");
    std::string line = Utf8(caption) + "|" + Utf8(shown) + "|" + ((buttons & 0xF) == MB_YESNO ? "YESNO" : "OK") +
                       "|" + (owner == nullptr ? "none" : owner == GetDesktopWindow() ? "desktop" : "other") + "\n";
    // OPEN_ALWAYS creates the file when it is missing, and FILE_APPEND_DATA adds each line at its
    // end. The share flags let the file be read while it is open.
    UniqueHandle file(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // A failed open or write is ignored; the message is still answered.
    if (file) WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    // Any value other than exactly "YES", including an unset variable, answers IDNO.
    if ((buttons & 0xF) == MB_YESNO)
        *answer = Setting("VELMORA_SETUP_ANSWER") == "YES" ? IDYES : IDNO;
    else
        *answer = IDOK;
    return true;
}

#else

// Returning false makes the caller show the real message box.
bool AnswerMessage(HWND, const wchar_t*, const wchar_t*, UINT, int*) { return false; }

#endif

}  // namespace seams
}  // namespace setup
}  // namespace velmora
