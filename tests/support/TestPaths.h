// Where the tests find the build and the sources under Wine, and running helper processes.
#pragma once
#include <windows.h>
#include <string>

// A unix path from the environment as Wine sees it (Z:\...).
std::wstring WinPathFromEnv(const wchar_t* var);
// A file of the build's bin folder.
std::wstring BinPath(const std::wstring& file);
// A file of the source tree (relative path with backslashes).
std::wstring SourcePath(const std::wstring& relative);
// CreateProcessW, tried again (up to three times in all) when Wine's own start of the new process
// failed before the program ran: it then reports ERROR_INTERNAL_ERROR, seen a few times in whole
// runs on fresh, loaded machines. Nothing of the program has run then, so a second start is safe.
BOOL StartProcess(const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                  const wchar_t* currentFolder, STARTUPINFOW* si, PROCESS_INFORMATION* pi);
// Runs a command line, collecting its standard output and error; returns the exit code
// (or ~0u when it could not start or did not end within the time-out).
DWORD RunProcess(const std::wstring& commandLine, std::string* output, DWORD timeoutMs = 120000);
// What a test script prints first, before it makes any object: output without it is a script
// host that ended before the script began.
constexpr char kScriptBegin[] = "SCRIPT-BEGIN";
// Runs a script with cscript (no logo, batch mode) on a copy of its own; a host that ended
// before the script's first line is run once more.
DWORD RunScript(const std::wstring& scriptPath, std::string* output, const std::wstring& args = L"");
// Starts a program of the host (a Z:\ path) and leaves it running; Wine hands back no usable handle
// of a Unix process, so the caller watches for what it leaves behind. False when it did not start.
bool StartHostProgram(std::string commandLine);
