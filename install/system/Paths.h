// Where the set-up program finds things: its own folder (the medium), the install folder, the
// web folder, the system's own programs.
#pragma once
#include <string>

namespace velmora {
namespace setup {

// Registry strings and paths are read into buffers of this many characters.
constexpr unsigned kTextBuffer = 261;

// The folder of this program, with a trailing backslash. The medium's set-up programs and
// packages are looked for here, never through the current folder or the search path.
std::wstring ProgramFolder();
// Program Files + "\QXA\Velmora\" (with "C:\Program Files" when the system cannot say).
std::wstring GetInstallFolder();
// "WebPath" of the product key, else "c:\inetpub\wwwroot\Velmora".
std::wstring GetWebPath();
// A program of the system folder ("taskkill.exe") or of the Windows folder ("explorer.exe").
std::wstring SystemProgram(const wchar_t* file);
std::wstring WindowsProgram(const wchar_t* file);

bool FileExists(const std::wstring& path);    // an existing file, not a folder
bool FolderExists(const std::wstring& path);

// The major version of Windows as GetVersionEx reports it.
unsigned WindowsMajorVersion();

}  // namespace setup
}  // namespace velmora
