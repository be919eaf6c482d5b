#include "ShellExec.h"
#include "PlatformSeams.h"
#include <shellapi.h>
#include <string>

HRESULT ShellExecuteAndWait(const char* file, const char* parameters, int showCommand) {
    // Test hook: record the command instead of running it.
    std::string line = std::string(file ? file : "") + "\t" + (parameters ? parameters : "") + "\t" +
                       std::to_string(showCommand);
    if (velmora::seams::RecordCommand(line)) return S_OK;

    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "open";
    info.lpFile = file;
    info.lpParameters = parameters;
    info.nShow = showCommand;
    if (!ShellExecuteExA(&info)) {
        DWORD error = GetLastError();
        return HRESULT_FROM_WIN32(error ? error : ERROR_FILE_NOT_FOUND);
    }
    // A document handed to a running program has no process of its own.
    if (info.hProcess) {
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hProcess);
    }
    return S_OK;
}
