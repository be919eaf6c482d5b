/*
 * Maps the bootstrapper's command-line switch to its steps. With no switch, it upgrades whichever
 * product's installer package lies on the medium. A product switch stops the service, runs that
 * product's set-up program from its subfolder and, for Velmora, offers the media encoder. RunOnce
 * re-registers the installed service and starts it again. Each program is shown and waited for, so
 * the steps run one after another.
 */
#include "Bootstrapper.h"
#include "cmdline/CommandLine.h"
#include "service/ServiceControl.h"
#include "system/Paths.h"
#include "system/ProgramRunner.h"
#include "ui/Messages.h"
#include "upgrade/DataFile.h"
#include "upgrade/PreviousVersion.h"
#include "upgrade/WebData.h"
#include "com/Holders.h"

#include <windows.h>

namespace velmora {
namespace setup {

namespace {

constexpr DWORD kStopTimeoutMs = 15000;
constexpr DWORD kLongStopTimeoutMs = 30000;
constexpr DWORD kStartTimeoutMs = 15000;
constexpr DWORD kPauseBeforeStartMs = 5000;

constexpr wchar_t kRunOnceKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr wchar_t kRunOnceValue[] = L"Register QXA Communications Service";

// A program of the medium, beside this one.
std::wstring Medium(const wchar_t* relative) { return ProgramFolder() + relative; }

void RunAndWait(const std::wstring& program, const std::wstring& parameters = L"") {
    RunProgram(program, parameters, SW_SHOWNORMAL, true);
}

void StopService(DWORD timeoutMs) { StopServiceAndWait(kServiceName, timeoutMs); }

void UpgradeKestrane() {
    PreviousVersion previous;
    if (FAILED(FindPreviousKestrane(&previous))) return;
    // A nonzero result from the 30-second stop leads to the service's process being killed before
    // the old product is touched.
    if (StopServiceAndWait(kServiceName, kLongStopTimeoutMs) != 0) KillProcess(L"QXACommSrv.EXE");
    // An old-style Kestrane is uninstalled here only on Windows versions below 6.
    if (previous.oldStyle && WindowsMajorVersion() < 6) UninstallPreviousKestrane(previous.uninstallCommand);
    RemoveRunOnceEntry();
    RunAndWait(Medium(L"SETUP.EXE"));
}

void UpgradeVelmora() {
    PreviousVersion previous;
    if (FAILED(FindPreviousVelmora(&previous))) return;
    std::wstring oldWebFolder;
    if (previous.oldStyle) {
        const std::wstring installFolder = GetInstallFolder();
        oldWebFolder = GetWebPath();
        // When GetInstalledServiceBuild fails, its result is not checked and the build stays
        // kUnknownServiceBuild, which RetireDataFile then receives.
        int build = kUnknownServiceBuild;
        GetInstalledServiceBuild(installFolder, &build);
        // The installed build and the web data are gathered before the service is stopped and the
        // old product is uninstalled.
        BackupWebData(oldWebFolder);
        StopService(kLongStopTimeoutMs);
        UninstallPreviousVelmora(previous.uninstallCommand);
        RetireDataFile(build, installFolder);
    }
    RunAndWait(Medium(L"SETUP.EXE"));
    // The new set-up program may have chosen another web folder.
    if (previous.oldStyle) RestoreWebData(oldWebFolder, GetWebPath());
}

}  // namespace

void Upgrade() {
    // When both packages are on the medium, Kestrane's is used; when neither is, nothing is done.
    if (FileExists(Medium(L"Setup_Kestrane.msi")))
        UpgradeKestrane();
    else if (FileExists(Medium(L"Setup_Velmora.msi")))
        UpgradeVelmora();
}

void RunVelmoraSetup() { RunAndWait(Medium(L"Velmora\\SETUP.EXE")); }

void RunKestraneSetup() { RunAndWait(Medium(L"Kestrane\\SETUP.EXE")); }

void OfferMediaEncoder() {
    if (!FolderExists(Medium(L"Extras"))) return;
    if (ShowSetupMessage(SetupMessage::OfferMediaEncoder) != IDYES) return;
    // Windows 6 and later get the encoder plus a separate update package; older versions get only
    // the 7.1 encoder.
    if (WindowsMajorVersion() >= 6) {
        RunAndWait(Medium(L"Extras\\wmencoder.EXE"));
        RunAndWait(Medium(L"Extras\\windowsmedia9-kb929182-intl.EXE"));
    } else {
        RunAndWait(Medium(L"Extras\\wmencoder71.EXE"));
    }
}

void ReRegisterService() {
    StopService(kLongStopTimeoutMs);
    RunAndWait(GetInstallFolder() + L"QXACOMMSRV.EXE", L"/REGSERVER");
    // The service is started 5 seconds after its registration finishes.
    Sleep(kPauseBeforeStartMs);
    StartServiceAndWait(kServiceName, kStartTimeoutMs);
}

void RemoveRunOnceEntry() {
    UniqueHKey key;
    // The RunOnce value is deleted only when the key opens for writing; neither that failure nor
    // the file deletion's is reported.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_WRITE, key.Receive()) == ERROR_SUCCESS)
        RegDeleteValueW(key.Get(), kRunOnceValue);
    DeleteFileW((GetInstallFolder() + L"install.exe").c_str());
}

void RunBootstrapper(const wchar_t* commandLine) {
    switch (ParseSetupSwitch(TokenizeCommandLine(commandLine))) {
    case SetupSwitch::None:
        Upgrade();
        break;
    case SetupSwitch::Kestrane:
        StopService(kStopTimeoutMs);
        RunKestraneSetup();
        break;
    case SetupSwitch::Velmora:
        StopService(kStopTimeoutMs);
        RunVelmoraSetup();
        OfferMediaEncoder();
        break;
    case SetupSwitch::Both:
        StopService(kStopTimeoutMs);
        RunKestraneSetup();
        RunVelmoraSetup();
        OfferMediaEncoder();
        break;
    case SetupSwitch::Extras:
        OfferMediaEncoder();
        break;
    case SetupSwitch::RunOnce:
        ReRegisterService();
        break;
    // An unrecognised switch runs nothing.
    case SetupSwitch::Unknown:
        break;
    }
}

}  // namespace setup
}  // namespace velmora
