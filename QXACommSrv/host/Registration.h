// Registration of the service program and the set-up of the local web server for the
// product's pages.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

class CServiceModule;

// The service's application identifier (LocalService, launch permission).
// {91D7415F-6DA1-4FA3-BDF5-CC48D2505E82}
extern const GUID APPID_QXACommSrv;

// Registry scripts (REGISTRY resources of the program).
constexpr UINT IDR_QXASERVER = 132;
constexpr UINT IDR_QXACOMMSRV = 133;
constexpr UINT IDR_COMMHANDLER_SERIAL = 134;
constexpr UINT IDR_COMMHANDLER_NETWORK = 135;

// HKLM key of the controller settings that only administrators may read or write
// (DefaultAccessCode, SystemLoginCode); registration gives it that DACL and never removes it.
constexpr const char kControllerSettingsKey[] = "SOFTWARE\\Corvella\\Velmora\\Controller";

// The product's virtual directory on the local web server.
constexpr const wchar_t kVirtualDirectoryName[] = L"Velmora";
constexpr DWORD kWebSite = 1;
constexpr DWORD kVirtualDirectoryAccess = 513;  // read and script

constexpr const char kPkgmgrParameters[] =
    "/iu:IIS-WebServerRole;IIS-HttpErrors;IIS-ApplicationDevelopment;IIS-ASP;IIS-ASPNET;IIS-ISAPIExtensions;"
    "IIS-IIS6ManagementCompatibility;IIS-Metabase;WAS-WindowsActivationService;WAS-ProcessModel";
constexpr const char kHttpPortParameters[] = "firewall add portopening TCP 80 \"Web Server (HTTP)\" ENABLE";
constexpr const char kSmtpPortParameters[] = "firewall add portopening TCP 25 \"SMTP\" ENABLE";

// Stops at the first step that fails (a registry script, the type library, the proxy/stub
// library, the controller key, the launch permission), writes it to the server log and the
// event log, and returns its result. The web-server set-up and the firewall are best effort.
HRESULT RegisterServer(CServiceModule& module, BOOL registerTypeLibrary);
HRESULT UnregisterServer(CServiceModule& module);

// The web folder: Program Files + "\QXA\Velmora\Web".
std::string WebFolderPath();
HRESULT ConfigureWebServer(CServiceModule& module);
HRESULT ConfigureWebFolder(const char* webFolder);
HRESULT RemoveProductVirtualDirectory();
// FALSE with the last error set on failure.
BOOL CreateVirtualDirectory(const wchar_t* name, const wchar_t* path, DWORD access, DWORD site);
HRESULT OpenHttpFirewallPort();
HRESULT OpenSmtpFirewallPort();
HRESULT AddFileAccess(const char* path, const char* account, BYTE inheritanceFlags, DWORD accessMask);
// The DACL AddFileAccess writes: `dacl`'s explicit entries without those for `sid`, an allowed
// entry for `sid`, then `dacl`'s inherited entries (from the first inherited one on).
DWORD BuildDaclWithAccess(PACL dacl, PSID sid, BYTE inheritanceFlags, DWORD accessMask, std::vector<BYTE>* acl);

// Rebuilds the COM launch permission of HKCR "APPID\<appId>" so that `account` is allowed
// once, as the last entry. `appId` is the identifier with braces.
HRESULT SetAppIdLaunchPermission(const char* appId, const char* account);

// Creates kControllerSettingsKey if needed and gives it a protected DACL: full control for
// Administrators and SYSTEM, nothing for anyone else. Its values are left alone.
HRESULT ProtectControllerSettingsKey();
