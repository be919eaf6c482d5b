// Finding an installed older version in the list of installed programs, and removing it.
#pragma once
#include <windows.h>
#include <string>

namespace velmora {
namespace setup {

constexpr wchar_t kUninstallListKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct PreviousVersion {
    std::wstring uninstallCommand;
    bool oldStyle = false;  // installed by the earliest installer
};

// S_OK with the first entry of the product's identification order whose key opens and whose
// "UninstallString" reads, else E_FAIL. The list is HKLM's unless a test names another.
HRESULT FindPreviousVelmora(PreviousVersion* found, HKEY root = HKEY_LOCAL_MACHINE,
                            const wchar_t* listKey = kUninstallListKey);
HRESULT FindPreviousKestrane(PreviousVersion* found, HKEY root = HKEY_LOCAL_MACHINE,
                             const wchar_t* listKey = kUninstallListKey);

// Tell the user, then run the uninstaller and wait for it.
void UninstallPreviousVelmora(const std::wstring& uninstallCommand);
// The same with Windows Explorer stopped around it, and the install option turned into the
// remove option.
void UninstallPreviousKestrane(const std::wstring& uninstallCommand);

}  // namespace setup
}  // namespace velmora
