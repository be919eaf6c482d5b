/*
 * Looks for an installed Velmora or Kestrane in the list of installed programs and runs its
 * uninstaller. Each product has an identification order whose entries are tried in sequence. Each
 * entry is either a fixed subkey of the list or a search of every subkey for a display name, and
 * the first one that yields an UninstallString wins, together with its oldStyle flag. The
 * uninstall functions tell the user first, split the stored command into program and parameters
 * and run the program, waiting for it to end. For Kestrane, Explorer is ended before the
 * uninstaller runs and started again after it.
 */
#include "PreviousVersion.h"
#include "UninstallCommand.h"
#include "system/Paths.h"
#include "system/ProgramRunner.h"
#include "system/Registry.h"
#include "ui/Messages.h"
#include "com/Holders.h"

namespace velmora {
namespace setup {

namespace {

// How an entry of the identification order is found.
enum class Lookup { Subkey, DisplayName };

struct Identification {
    Lookup lookup;
    const wchar_t* name;  // the subkey, or the display name looked for
    // Copied into PreviousVersion when this entry matches.
    bool oldStyle;
};

// Product codes of the earlier installer packages.
constexpr wchar_t kEarlierVelmoraPackage[] = L"{4659ED22-D004-4C37-B5BC-627B807A9141}";
constexpr wchar_t kFirstKestranePackage[] = L"{252958A3-1E06-4846-A7D2-DF7FC9AAA366}";
constexpr wchar_t kSecondKestranePackage[] = L"{ED4BE9FE-59AA-4A11-A9FE-4EA306A4A95C}";
constexpr wchar_t kThirdKestranePackage[] = L"{E0071197-18F8-4C48-879E-89C4CF67606F}";

// Order decides the result when several entries exist; the display-name search comes last and
// catches entries under any subkey.
const Identification kVelmoraOrder[] = {
    {Lookup::Subkey, L"QXA Velmora II", true},
    {Lookup::Subkey, kEarlierVelmoraPackage, false},
    {Lookup::DisplayName, L"QXA Velmora II", false},
};

const Identification kKestraneOrder[] = {
    {Lookup::Subkey, kFirstKestranePackage, true},
    {Lookup::Subkey, kSecondKestranePackage, false},
    {Lookup::Subkey, kThirdKestranePackage, false},
    {Lookup::DisplayName, L"QXA Kestrane", false},
};

bool ReadUninstallString(HKEY list, const wchar_t* subkey, std::wstring* command) {
    return ReadRegistryString(list, subkey, L"UninstallString", command);
}

bool FindByDisplayName(HKEY list, const wchar_t* displayName, std::wstring* command) {
    for (DWORD index = 0;; ++index) {
        wchar_t subkey[256];
        DWORD length = 256;
        LONG rc = RegEnumKeyExW(list, index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) continue;  // a name too long for any entry of ours
        // The end of the list, or an enumeration error, ends the search with false.
        if (rc != ERROR_SUCCESS) return false;
        UniqueHKey entry;
        if (RegOpenKeyExW(list, subkey, 0, KEY_READ, entry.Receive()) != ERROR_SUCCESS) continue;
        std::wstring name;
        if (!ReadRegistryString(entry.Get(), L"DisplayName", &name)) continue;
        // The whole name must match, compared ordinally without regard to case.
        if (CompareStringOrdinal(name.c_str(), -1, displayName, -1, TRUE) != CSTR_EQUAL) continue;
        // A matching name without a readable UninstallString does not end the search; later
        // subkeys are still checked.
        if (ReadRegistryString(entry.Get(), L"UninstallString", command)) return true;
    }
}

template <size_t N>
HRESULT FindPrevious(const Identification (&order)[N], PreviousVersion* found, HKEY root, const wchar_t* listKey) {
    UniqueHKey list;
    // A list key that cannot be opened gives E_FAIL, the same as no match.
    if (RegOpenKeyExW(root, listKey, 0, KEY_READ, list.Receive()) != ERROR_SUCCESS) return E_FAIL;
    for (const Identification& entry : order) {
        std::wstring command;
        bool hit = entry.lookup == Lookup::Subkey ? ReadUninstallString(list.Get(), entry.name, &command)
                                                  : FindByDisplayName(list.Get(), entry.name, &command);
        if (hit) {
            // found is written only on a hit; on E_FAIL it is left untouched.
            found->uninstallCommand = command;
            found->oldStyle = entry.oldStyle;
            return S_OK;
        }
    }
    return E_FAIL;
}

UninstallCommand Split(const std::wstring& command) {
    // The prefixes are checked against the disk, and folders do not count as files.
    return SplitUninstallCommand(command, [](const std::wstring& path) { return FileExists(path); });
}

}  // namespace

HRESULT FindPreviousVelmora(PreviousVersion* found, HKEY root, const wchar_t* listKey) {
    return FindPrevious(kVelmoraOrder, found, root, listKey);
}

HRESULT FindPreviousKestrane(PreviousVersion* found, HKEY root, const wchar_t* listKey) {
    return FindPrevious(kKestraneOrder, found, root, listKey);
}

void UninstallPreviousVelmora(const std::wstring& uninstallCommand) {
    ShowSetupMessage(SetupMessage::PreviousVelmora);
    UninstallCommand command = Split(uninstallCommand);
    // The result of RunProgram is ignored; the message has already been shown even if the
    // uninstaller cannot start.
    RunProgram(command.program, command.parameters, SW_SHOWNORMAL, true);
}

void UninstallPreviousKestrane(const std::wstring& uninstallCommand) {
    ShowSetupMessage(SetupMessage::PreviousKestrane);
    // Explorer is ended before the uninstaller runs and restarted only after the uninstaller has
    // returned.
    KillProcess(L"explorer.exe");
    UninstallCommand command = Split(uninstallCommand);
    RunProgram(command.program, ToRemoveOption(command.parameters), SW_SHOWNORMAL, true);
    // Explorer is started again by full path and is not waited for.
    RunProgram(WindowsProgram(L"explorer.exe"), L"", SW_SHOWNORMAL, false);
}

}  // namespace setup
}  // namespace velmora
