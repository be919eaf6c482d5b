// Running the medium's programs, the uninstallers and the system's tools.
#pragma once
#include <windows.h>
#include <string>

namespace velmora {
namespace setup {

// Opens `file` with `parameters` through the shell, without its error dialogs; when `wait`,
// waits for the started process to end. A launch failure is returned as an HRESULT.
HRESULT RunProgram(const std::wstring& file, const std::wstring& parameters, int show, bool wait);

// Ends every process of that image name with the system's taskkill; true when taskkill ran.
bool KillProcess(const wchar_t* imageName);

}  // namespace setup
}  // namespace velmora
