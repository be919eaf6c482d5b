#include "TestPaths.h"
#include <atomic>
#include <vector>

std::wstring WinPathFromEnv(const wchar_t* var) {
    wchar_t buf[1024];
    DWORD n = GetEnvironmentVariableW(var, buf, 1024);
    if (n == 0 || n >= 1024) return L"";
    std::wstring p(buf, n);
    if (!p.empty() && p[0] == L'/') {
        for (auto& c : p) if (c == L'/') c = L'\\';
        p = L"Z:" + p;
    }
    if (!p.empty() && p.back() == L'\\') p.pop_back();
    return p;
}

std::wstring BinPath(const std::wstring& file) {
    std::wstring dir = WinPathFromEnv(L"VELMORA_BIN");
    if (dir.empty()) {
        // Beside the test program.
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        dir = self;
        dir = dir.substr(0, dir.find_last_of(L'\\'));
    }
    return dir + L"\\" + file;
}

std::wstring SourcePath(const std::wstring& relative) { return WinPathFromEnv(L"VELMORA_SRC") + L"\\" + relative; }

BOOL StartProcess(const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                  const wchar_t* currentFolder, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application, commandLine, nullptr, nullptr, inheritHandles, flags, nullptr, currentFolder, si,
                           pi))
            return TRUE;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
            SetLastError(error);
            return FALSE;
        }
        Sleep(200);
    }
}

DWORD RunProcess(const std::wstring& commandLine, std::string* output, DWORD timeoutMs) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return ~0u;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(0);
    BOOL ok = StartProcess(nullptr, cmd.data(), TRUE, CREATE_NO_WINDOW, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!ok) {
        CloseHandle(readEnd);
        return ~0u;
    }
    // Read while the program runs, and what is left once it has ended: a process it started (the
    // desktop process Wine starts for the first window, for one) may hold the pipe open long after.
    char buf[4096];
    auto drain = [&] {
        DWORD available = 0, got = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
               ReadFile(readEnd, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) && got > 0) {
            if (output) output->append(buf, got);
        }
    };
    DWORD code = ~0u;
    bool ended = false;
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
        drain();
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
    }
    drain();
    CloseHandle(readEnd);
    if (ended) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

DWORD RunScript(const std::wstring& scriptPath, std::string* output, const std::wstring& args) {
    // Wine's script host opens its script for itself alone: a second host that opens the same
    // file meanwhile ends at once, printing nothing. Each run reads a copy of its own.
    static std::atomic<unsigned> runs{0};
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    size_t dot = scriptPath.find_last_of(L'.');
    std::wstring copy = std::wstring(temp, n < MAX_PATH ? n : 0) + L"velmora-script-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++runs) +
                        (dot == std::wstring::npos ? L"" : scriptPath.substr(dot));
    const std::wstring& run = CopyFileW(scriptPath.c_str(), copy.c_str(), FALSE) ? copy : scriptPath;
    const std::wstring command = L"cscript.exe //nologo //B \"" + run + L"\" " + args;
    std::string out;
    DWORD code = RunProcess(command, &out);
    // Wine's script host now and then ends before the script's first line, for reasons of its
    // own (no output at all, exit code 0): that host is run once more. Never once the script
    // printed its first line: what it did after that is the script's own outcome.
    if (code != ~0u && out.find(kScriptBegin) == std::string::npos) {
        out.clear();
        code = RunProcess(command, &out);
    }
    if (run == copy) DeleteFileW(copy.c_str());
    if (output) output->append(out);
    return code;
}

bool StartHostProgram(std::string commandLine) {
    STARTUPINFOA si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
        return false;
    // For a program of the host, Wine hands back no handles: what it leaves in `pi` is whatever its
    // stack held. Closing those values closed handles of this process's own (the registry key
    // through which COM finds every proxy, for one), so only handles that are what they say are closed.
    if (pi.dwThreadId && GetThreadId(pi.hThread) == pi.dwThreadId) CloseHandle(pi.hThread);
    if (pi.dwProcessId && GetProcessId(pi.hProcess) == pi.dwProcessId) CloseHandle(pi.hProcess);
    return true;
}
