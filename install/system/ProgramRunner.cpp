/*
 * Starts programs through ShellExecuteEx and, when asked, blocks until they exit. KillProcess
 * builds a taskkill command line on top of it.
 */
#include "ProgramRunner.h"
#include "system/Paths.h"
#include "com/Holders.h"

#include <shellapi.h>

namespace velmora {
namespace setup {

HRESULT RunProgram(const std::wstring& file, const std::wstring& parameters, int show, bool wait) {
    // An empty name is refused before the shell is called.
    if (file.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS makes the shell return the process handle that the wait needs.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = show;
    if (!ShellExecuteExW(&info)) return HRESULT_FROM_WIN32(GetLastError());
    // hProcess can be null when no new process was created. Then nothing is waited for and S_OK is
    // still returned.
    UniqueHandle process(info.hProcess);
    if (process && wait) WaitForSingleObject(process.Get(), INFINITE);
    // The started program's exit code is never examined.
    return S_OK;
}

bool KillProcess(const wchar_t* imageName) {
    std::wstring parameters = L"/F /IM ";
    parameters += imageName;
    // Example: "explorer.exe" gives "/F /IM explorer.exe". True only means taskkill started and
    // finished, not that any process ended.
    return SUCCEEDED(RunProgram(SystemProgram(L"taskkill.exe"), parameters, SW_SHOWMINIMIZED, true));
}

}  // namespace setup
}  // namespace velmora
