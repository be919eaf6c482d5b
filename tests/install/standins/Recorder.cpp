// Stand-in for a program of the test medium (a set-up program, an uninstaller, an encoder
// installer). It appends "<its own path>|<its parameters>" as one line to the file named by
// VELMORA_MEDIUM_LOG, then acts the part its name gives it:
//   SETUP.EXE   when VELMORA_NEW_WEBPATH is set: creates that folder with its "Video" folder
//               and makes it the product's web folder (as a new installation would)
//   uninst*.exe deletes the files named in VELMORA_UNINSTALL_REMOVES ('|' between them)
#include <windows.h>
#include <string>

namespace {

std::wstring Env(const wchar_t* name) {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(name, buf, 4096);
    return (n > 0 && n < 4096) ? std::wstring(buf, n) : std::wstring();
}

// The command line without the program token.
std::wstring Parameters() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

void AppendLine(const std::wstring& path, const std::wstring& line) {
    std::wstring text = line + L"\n";
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &bytes[0], n, nullptr, nullptr);
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(n - 1), &written, nullptr);
    CloseHandle(file);
}

std::wstring Upper(std::wstring s) {
    CharUpperBuffW(&s[0], static_cast<DWORD>(s.size()));
    return s;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring log = Env(L"VELMORA_MEDIUM_LOG");
    if (!log.empty()) AppendLine(log, std::wstring(self) + L"|" + Parameters());

    std::wstring path = self;
    std::wstring name = Upper(path.substr(path.find_last_of(L'\\') + 1));
    if (name == L"SETUP.EXE") {
        std::wstring web = Env(L"VELMORA_NEW_WEBPATH");
        if (!web.empty()) {
            CreateDirectoryW(web.c_str(), nullptr);
            CreateDirectoryW((web + L"\\Video").c_str(), nullptr);
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvella\\Velmora", L"WebPath", REG_SZ, web.c_str(),
                            static_cast<DWORD>((web.size() + 1) * sizeof(wchar_t)));
        }
    } else if (name.rfind(L"UNINST", 0) == 0) {
        std::wstring list = Env(L"VELMORA_UNINSTALL_REMOVES");
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find(L'|', at);
            if (end == std::wstring::npos) end = list.size();
            if (end > at) DeleteFileW(list.substr(at, end - at).c_str());
            at = end + 1;
        }
    }
    return 0;
}
