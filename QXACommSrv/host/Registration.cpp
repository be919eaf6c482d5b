/*
 * Registers and unregisters the service program and sets up the local web server for the product's
 * pages. RegisterServer reinstalls the service and runs the registry scripts with the identifiers
 * filled in. It then registers the type library and the proxy/stub library, protects the
 * controller settings key, does the best-effort web server and firewall set-up, and last adds the
 * launch permission for the users group. UnregisterServer undoes the service, scripts, proxy/stub
 * library and virtual directory without checking their results. The descriptor helpers take
 * security descriptors apart into raw entry bytes and rebuild them, so one account's entry can be
 * replaced without touching the others.
 */
#include "Registration.h"
#include "ServiceModule.h"
#include "ShellExec.h"
#include "QXACommSrv.h"
#include "QXACommSrvResIds.h"
#include "com/Registrar.h"
#include "helpers/CommonHelpers.h"

#include <aclapi.h>
#include <shlobj.h>
#include <cstdio>
#include <vector>

// The IIS admin interfaces' identifiers are defined here, where they are used.
#include <initguid.h>
#include <iadmw.h>
#include <iiscnfg.h>
#include <iwamreg.h>

using velmora::ComPtr;

// {91D7415F-6DA1-4FA3-BDF5-CC48D2505E82}
const GUID APPID_QXACommSrv = {0x91d7415f, 0x6da1, 0x4fa3, {0xbd, 0xf5, 0xcc, 0x48, 0xd2, 0x50, 0x5e, 0x82}};

namespace {

using Bytes = std::vector<BYTE>;

// How long a metabase OpenKey waits for the key when another writer holds it: 60 seconds.
constexpr DWORD kMetabaseTimeoutMs = 60000;
// The COM execute right, the only right the launch permission entries written here grant.
constexpr DWORD kComRightsExecute = 1;

// Converts with the ANSI code page; the first call counts characters with the terminator, so "abc"
// gives n = 4 and a string of 3, and an empty input gives n = 1 and skips the second call.
std::wstring Widen(const char* s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], n);
    return w;
}

// The reverse of Widen, sized the same way: the count includes the terminator, which is left out
// of the string's length.
std::string Narrow(const std::wstring& s) {
    int n = WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string a(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, &a[0], n, nullptr, nullptr);
    return a;
}

// When a failing call left the last error at zero, ERROR_GEN_FAILURE is used instead, so a failure
// never turns into S_OK.
HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return HRESULT_FROM_WIN32(error ? error : ERROR_GEN_FAILURE);
}

// Copies as many bytes as GetLengthSid reports, so the result outlives the buffer the SID came
// from.
Bytes SidBytes(PSID sid) {
    const BYTE* p = static_cast<const BYTE*>(sid);
    return Bytes(p, p + GetLengthSid(sid));
}

// Builds a well-known SID for the local machine; false with the last error set by
// CreateWellKnownSid.
bool WellKnownSid(WELL_KNOWN_SID_TYPE type, Bytes* sid) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (!CreateWellKnownSid(type, nullptr, buf, &size)) return false;
    sid->assign(buf, buf + size);
    return true;
}

// The account's SID by name; the built-in groups also by their identity, whose names differ
// on localised systems.
bool AccountSid(const char* account, Bytes* sid) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    char domain[256];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    if (LookupAccountNameA(nullptr, account, buf, &size, domain, &domainSize, &use)) {
        sid->assign(buf, buf + size);
        return true;
    }
    DWORD error = GetLastError();
    // Only these names, compared without case, fall back to a well-known SID; "\\Everyone" is the
    // form ConfigureWebFolder passes.
    static const struct {
        const char* name;
        WELL_KNOWN_SID_TYPE type;
    } kKnown[] = {{"BUILTIN\\Users", WinBuiltinUsersSid}, {"\\Everyone", WinWorldSid}, {"Everyone", WinWorldSid}};
    for (const auto& k : kKnown) {
        if (lstrcmpiA(account, k.name) == 0) return WellKnownSid(k.type, sid);
    }
    // Restores the lookup's error, which the comparisons may have overwritten, so a caller's
    // LastErrorResult reports why the lookup failed.
    SetLastError(error);
    return false;
}

// The first GetTokenInformation call only learns the size; the buffer holds at least one byte so
// data() is usable, and with a zero size the second call fails.
bool ProcessUserSid(Bytes* sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    Bytes buffer(needed ? needed : 1);
    bool ok = GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed);
    CloseHandle(token);
    if (!ok) return false;
    *sid = SidBytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    return true;
}

// Entries whose SID follows the mask directly (allowed, denied, audit, alarm).
bool AceHasPlainSid(const ACE_HEADER* ace) { return ace->AceType <= SYSTEM_ALARM_ACE_TYPE; }

// Allowed, denied, audit and alarm entries all keep their SID at SidStart, so one cast serves
// them; callers check the entry type first.
PSID AceSid(const ACE_HEADER* ace) {
    return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart);
}

// The header and mask come first, then the SID in place of the SidStart placeholder: with SYSTEM's
// 12-byte SID the entry is 12 - 4 + 12 = 20 bytes.
Bytes AllowedAce(const Bytes& sid, DWORD mask, BYTE flags = 0) {
    Bytes ace(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
    auto* a = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace.data());
    a->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    a->Header.AceFlags = flags;
    a->Header.AceSize = static_cast<WORD>(ace.size());
    a->Mask = mask;
    memcpy(&a->SidStart, sid.data(), sid.size());
    return ace;
}

// A security descriptor taken apart: owner, group and the raw entries of its DACL.
struct Descriptor {
    // Empty when the descriptor had no owner; BuildSelfRelative then writes none.
    Bytes owner;
    Bytes group;
    // Each entry's bytes as stored, of any type, sized by its header's AceSize.
    std::vector<Bytes> aces;
};

// The size check comes before IsValidSecurityDescriptor, so a short buffer is rejected before its
// header is read. An absent or null DACL yields no entries; an entry GetAce cannot read ends the
// parse with its error.
DWORD ParseDescriptor(const Bytes& data, Descriptor* out) {
    auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(const_cast<BYTE*>(data.data()));
    if (data.size() < SECURITY_DESCRIPTOR_MIN_LENGTH || !IsValidSecurityDescriptor(sd))
        return ERROR_INVALID_SECURITY_DESCR;
    BOOL defaulted = FALSE, present = FALSE;
    PSID sid = nullptr;
    if (GetSecurityDescriptorOwner(sd, &sid, &defaulted) && sid) out->owner = SidBytes(sid);
    sid = nullptr;
    if (GetSecurityDescriptorGroup(sd, &sid, &defaulted) && sid) out->group = SidBytes(sid);
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return GetLastError();
    for (DWORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return GetLastError();
        const BYTE* p = static_cast<const BYTE*>(ace);
        out->aces.emplace_back(p, p + static_cast<ACE_HEADER*>(ace)->AceSize);
    }
    return ERROR_SUCCESS;
}

// The ACL is sized to its header plus the entries, rounded up to a multiple of four: header 8 plus
// entries of 20, 20 and 24 gives 72. Entries keep their order, each appended at the end
// (MAXDWORD), and the DACL is always marked present, even with no entries.
DWORD BuildSelfRelative(Descriptor& d, Bytes* out) {
    DWORD aclSize = sizeof(ACL);
    for (const Bytes& ace : d.aces) aclSize += static_cast<DWORD>(ace.size());
    aclSize = (aclSize + 3) & ~3u;
    Bytes aclBuffer(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return GetLastError();
    for (Bytes& ace : d.aces) {
        if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size()))) return GetLastError();
    }
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, d.owner.empty() ? nullptr : d.owner.data(), FALSE) ||
        !SetSecurityDescriptorGroup(&sd, d.group.empty() ? nullptr : d.group.data(), FALSE) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
        return GetLastError();
    // The first MakeSelfRelativeSD call reports the size needed; a length still zero means it
    // failed for another reason.
    DWORD length = 0;
    MakeSelfRelativeSD(&sd, nullptr, &length);
    if (!length) return GetLastError();
    out->resize(length);
    if (!MakeSelfRelativeSD(&sd, out->data(), &length)) return GetLastError();
    return ERROR_SUCCESS;
}

// The launch permission of the key, or a new one: owner, group and first entry the calling
// user, then SYSTEM and INTERACTIVE, each allowed to launch.
DWORD ReadLaunchPermission(const std::string& keyPath, Descriptor* d) {
    *d = Descriptor();
    velmora::UniqueHKey key;
    // If the key or the value is missing, a new descriptor is built below; a value that exists but
    // fails to read or parse returns that error instead.
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.Receive()) == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExA(key.Get(), "LaunchPermission", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            Bytes data(size);
            LONG rc = RegQueryValueExA(key.Get(), "LaunchPermission", nullptr, &type, data.data(), &size);
            if (rc != ERROR_SUCCESS) return rc;
            // The second query can report fewer bytes; only those are parsed.
            data.resize(size);
            return ParseDescriptor(data, d);
        }
    }
    Bytes user, system, interactive;
    if (!ProcessUserSid(&user) || !WellKnownSid(WinLocalSystemSid, &system) ||
        !WellKnownSid(WinInteractiveSid, &interactive))
        return GetLastError();
    d->owner = user;
    d->group = user;
    d->aces.push_back(AllowedAce(user, kComRightsExecute));
    d->aces.push_back(AllowedAce(system, kComRightsExecute));
    d->aces.push_back(AllowedAce(interactive, kComRightsExecute));
    return ERROR_SUCCESS;
}

// The descriptor is built before the key is opened, so a build error leaves the registry
// unchanged; the key is created if missing.
DWORD WriteLaunchPermission(const std::string& keyPath, Descriptor& d) {
    Bytes data;
    DWORD error = BuildSelfRelative(d, &data);
    if (error) return error;
    velmora::UniqueHKey key;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              key.Receive(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    return RegSetValueExA(key.Get(), "LaunchPermission", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

// Register and unregister use the same list, so each script finds the same identifiers when it
// removes what it wrote.
std::vector<velmora::Replacement> ScriptReplacements(const CServiceModule& module) {
    std::vector<velmora::Replacement> r;
    module.AddCommonRGSReplacements(&r);
    r.push_back({L"APPID", velmora::GuidString(APPID_QXACommSrv)});
    r.push_back({L"CLSID_QXASERVER", velmora::GuidString(CLSID_QXAServer)});
    r.push_back({L"CLSID_SERIAL", velmora::GuidString(CLSID_QXACommHandlerSerial)});
    r.push_back({L"CLSID_NETWORK", velmora::GuidString(CLSID_QXACommHandlerNetwork)});
    return r;
}

// The scripts of the classes with registry entries: the root object and the two handlers.
constexpr UINT kClassScripts[] = {IDR_QXASERVER, IDR_COMMHANDLER_SERIAL, IDR_COMMHANDLER_NETWORK};

// Loads the type library from the program's own file without registering it, then registers it
// with the program's folder as help folder: "C:\Dir\prog.exe" gives "C:\Dir\".
HRESULT RegisterTypeLibrary(HINSTANCE module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, library.Receive()));
    std::wstring folder = path;
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    return RegisterTypeLib(library.Get(), path, const_cast<wchar_t*>(folder.c_str()));
}

// Win32 results give back their plain code, so HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) leaves
// ERROR_ACCESS_DENIED for GetLastError; any other result is stored whole.
void SetLastErrorFromResult(HRESULT hr) {
    SetLastError(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr));
}

// "/LM/W3SVC/<site>/ROOT/<name>"
std::wstring VirtualDirectoryKey(DWORD site, const wchar_t* name) {
    wchar_t key[MAX_PATH];
    // Site 1 and L"Velmora" give "/LM/W3SVC/1/ROOT/Velmora".
    swprintf(key, MAX_PATH, L"/LM/W3SVC/%d/ROOT/%ls", static_cast<int>(site), name);
    return key;
}

// Cuts at the last slash: "/LM/W3SVC/1/ROOT/Velmora" gives "/LM/W3SVC/1/ROOT"; a key without a
// slash comes back whole.
std::wstring ParentKey(const std::wstring& key) { return key.substr(0, key.find_last_of(L'/')); }

HRESULT CreateAdminBase(ComPtr<IMSAdminBase>* admin) {
    return CoCreateInstance(CLSID_MSAdminBase, nullptr, CLSCTX_ALL, IID_IMSAdminBase, admin->ReceiveVoid());
}

// Writes the property on the open key itself (empty path), inherited below it; the length is in
// bytes with the terminator, so L"abc" is 8.
HRESULT SetStringData(IMSAdminBase* admin, METADATA_HANDLE key, DWORD id, DWORD userType, const wchar_t* text) {
    METADATA_RECORD record = {};
    record.dwMDIdentifier = id;
    record.dwMDAttributes = METADATA_INHERIT;
    record.dwMDUserType = userType;
    record.dwMDDataType = STRING_METADATA;
    record.dwMDDataLen = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
    record.pbMDData = reinterpret_cast<unsigned char*>(const_cast<wchar_t*>(text));
    return admin->SetData(key, L"", &record);
}

// As SetStringData, for a 4-byte value.
HRESULT SetDwordData(IMSAdminBase* admin, METADATA_HANDLE key, DWORD id, DWORD userType, DWORD value) {
    METADATA_RECORD record = {};
    record.dwMDIdentifier = id;
    record.dwMDAttributes = METADATA_INHERIT;
    record.dwMDUserType = userType;
    record.dwMDDataType = DWORD_METADATA;
    record.dwMDDataLen = sizeof value;
    record.pbMDData = reinterpret_cast<unsigned char*>(&value);
    return admin->SetData(key, L"", &record);
}

// TRUE only for WM_INITDIALOG, so the dialog sets its default focus; every other message gets
// default dialog handling.
INT_PTR CALLBACK WebSetupDialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

}  // namespace

// ---- Registration -----------------------------------------------------------------------

// The proxy/stub library beside the program marshals the plain vtable interfaces (sinks,
// handler pages); without it only the dual interfaces cross processes.
static HRESULT RegisterProxyStub(bool doRegister) {
    // The library is loaded by full path from the program's own folder only.
    std::wstring path = velmora::ModulePath(nullptr);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"QXACommPrx.dll";
    HMODULE proxy = LoadLibraryW(path.c_str());
    if (!proxy) return HRESULT_FROM_WIN32(GetLastError());
    // Calls the library's own self-registration export; a library without it gives
    // ERROR_PROC_NOT_FOUND, and the library is freed whatever the result.
    auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        GetProcAddress(proxy, doRegister ? "DllRegisterServer" : "DllUnregisterServer"));
    HRESULT hr = entry ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(proxy);
    return hr;
}

// A failed step ends the registration: the set-up program sees it in the exit code, the
// administrator in the server log and the event log.
static HRESULT RegistrationFailed(CServiceModule& module, const char* description, HRESULT hr) {
    // Returns hr unchanged, so each caller ends with `return RegistrationFailed(...)`.
    module.LogEventWithData(kEventServiceFailed, EVENTLOG_ERROR_TYPE, hr);
    velmora::WriteServerLogError(kServiceLogComponent, "Registration", description, module.ResourceInstance(), hr);
    return hr;
}

HRESULT RegisterServer(CServiceModule& module, BOOL registerTypeLibrary) {
    // The apartment lasts until the function returns, covering every COM call made below.
    velmora::ComApartment apartment(COINIT_MULTITHREADED);
    RETURN_IF_FAILED(apartment.Result());

    // Their results are not checked; Install reports its own failure to the event log.
    module.Uninstall();
    module.Install();

    // The same replacements serve the application script and each class script.
    auto replacements = ScriptReplacements(module);
    HRESULT hr = velmora::RunRegistryScript(module.Instance(), IDR_QXACOMMSRV, true, replacements);
    if (FAILED(hr))
        return RegistrationFailed(module, "Failed to register the Velmora application and event source.", hr);

    // Called only when oleaut32 is already loaded and exports OaEnablePerUserTLibRegistration, and
    // before the class scripts and the type library are registered.
    if (HMODULE oleaut = GetModuleHandleA("oleaut32.dll")) {
        auto enablePerUser = reinterpret_cast<void(WINAPI*)()>(GetProcAddress(oleaut, "OaEnablePerUserTLibRegistration"));
        if (enablePerUser) enablePerUser();
    }

    // Scripts run in kClassScripts order; a failure stops the rest and leaves the earlier classes
    // registered.
    for (UINT script : kClassScripts) {
        hr = velmora::RunRegistryScript(module.Instance(), script, true, replacements);
        if (FAILED(hr)) return RegistrationFailed(module, "Failed to register the Velmora classes.", hr);
    }
    if (registerTypeLibrary) {
        hr = RegisterTypeLibrary(module.Instance());
        if (FAILED(hr)) return RegistrationFailed(module, "Failed to register the Velmora type library.", hr);
    }
    hr = RegisterProxyStub(true);
    if (FAILED(hr)) return RegistrationFailed(module, "Failed to register the Velmora proxy/stub library.", hr);
    hr = ProtectControllerSettingsKey();
    if (FAILED(hr)) return RegistrationFailed(module, "Failed to protect the Velmora controller settings.", hr);

    // The web server and the firewall are best effort and never stop the registration.
    ConfigureWebServer(module);
    OpenSmtpFirewallPort();

    // Runs after the application script has written the APPID key; the identifier goes in as the
    // narrow brace-form string the helper expects.
    hr = SetAppIdLaunchPermission(Narrow(velmora::GuidString(APPID_QXACommSrv)).c_str(), "BUILTIN\\Users");
    if (FAILED(hr)) return RegistrationFailed(module, "Failed to set the Velmora launch permission.", hr);
    return hr;
}

HRESULT UnregisterServer(CServiceModule& module) {
    velmora::ComApartment apartment(COINIT_MULTITHREADED);
    RETURN_IF_FAILED(apartment.Result());

    // Every step runs whatever the earlier ones returned; once the apartment is entered the result
    // is S_OK.
    module.Uninstall();
    auto replacements = ScriptReplacements(module);
    velmora::RunRegistryScript(module.Instance(), IDR_QXACOMMSRV, false, replacements);
    // The type library stays registered.
    for (UINT script : kClassScripts) velmora::RunRegistryScript(module.Instance(), script, false, replacements);
    RegisterProxyStub(false);
    RemoveProductVirtualDirectory();
    return S_OK;
}

// ---- Web server -------------------------------------------------------------------------

std::string WebFolderPath() {
    // If the shell cannot give the Program Files folder, "C:\Program Files" is used, giving
    // "C:\Program Files\QXA\Velmora\Web".
    char folder[MAX_PATH] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
        lstrcpyA(folder, "C:\\Program Files");
    return std::string(folder) + "\\QXA\\Velmora\\Web";
}

HRESULT ConfigureWebServer(CServiceModule& module) {
    std::string folder = WebFolderPath();
    DWORD attributes = GetFileAttributesA(folder.c_str());
    // Without the web folder nothing is set up and the result is S_OK.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_OK;

    OSVERSIONINFOA version = {sizeof version};
    // On major version 6 and above, pkgmgr installs the IIS features named in kPkgmgrParameters
    // first; older systems go straight to the folder set-up.
    if (GetVersionExA(&version) && version.dwMajorVersion >= 6) {
        // Over the product installer's window when it runs us.
        HWND owner = FindWindowA("MsiDialogCloseClass", "QXA Kestrane");
        if (!owner) owner = FindWindowA("MsiDialogCloseClass", "QXA Velmora II");
        if (!owner) owner = GetActiveWindow();
        // The note is modeless: it is shown before pkgmgr runs and destroyed after
        // ShellExecuteAndWait returns; with no owner window, pkgmgr runs without it.
        HWND message = nullptr;
        if (owner) {
            message = CreateDialogParamA(module.ResourceInstance(), MAKEINTRESOURCEA(IDD_WEB_SETUP), owner,
                                         &WebSetupDialogProc, 0);
            if (message) {
                char text[1024] = {};
                LoadStringA(module.ResourceInstance(), IDS_WEB_SETUP_MESSAGE, text, sizeof text);
                SetDlgItemTextA(message, IDC_WEB_SETUP_TEXT, text);
                ShowWindow(message, SW_SHOW);
                UpdateWindow(message);
            }
        }
        ShellExecuteAndWait("pkgmgr.exe", kPkgmgrParameters, SW_SHOWNORMAL);
        if (message) {
            ShowWindow(message, SW_HIDE);
            DestroyWindow(message);
        }
    }
    // The folder set-up's result is not checked; only the HTTP firewall result is returned.
    ConfigureWebFolder(folder.c_str());
    return OpenHttpFirewallPort();
}

HRESULT ConfigureWebFolder(const char* webFolder) {
    // Any earlier virtual directory is removed first, so CreateVirtualDirectory adds its key anew
    // with these settings.
    RemoveProductVirtualDirectory();
    std::string folder = webFolder;
    // Neither result is checked, so a missing Video folder does not stop the virtual directory.
    AddFileAccess(folder.c_str(), "\\Everyone", 0x13, GENERIC_ALL);
    AddFileAccess((folder + "\\Video").c_str(), "\\Everyone", 0x13, GENERIC_ALL);
    if (!CreateVirtualDirectory(kVirtualDirectoryName, Widen(webFolder).c_str(), kVirtualDirectoryAccess, kWebSite))
        return LastErrorResult();
    return S_OK;
}

// Adds the key under the site's ROOT, then sets its type, physical path, access, out-of-process
// components and a limit of 1024 connections, each only if the step before succeeded, and saves
// the metabase. Each key opened is closed whatever the writes returned.
BOOL CreateVirtualDirectory(const wchar_t* name, const wchar_t* path, DWORD access, DWORD site) {
    std::wstring key = VirtualDirectoryKey(site, name);
    ComPtr<IMSAdminBase> admin;
    HRESULT hr = CreateAdminBase(&admin);
    METADATA_HANDLE handle = 0;
    if (SUCCEEDED(hr)) hr = admin->OpenKey(METADATA_MASTER_ROOT_HANDLE, ParentKey(key).c_str(),
                                           METADATA_PERMISSION_WRITE, kMetabaseTimeoutMs, &handle);
    if (SUCCEEDED(hr)) {
        hr = admin->AddKey(handle, name);
        admin->CloseKey(handle);
    }
    if (SUCCEEDED(hr)) hr = admin->OpenKey(METADATA_MASTER_ROOT_HANDLE, key.c_str(), METADATA_PERMISSION_WRITE,
                                           kMetabaseTimeoutMs, &handle);
    if (SUCCEEDED(hr)) {
        hr = SetStringData(admin.Get(), handle, MD_KEY_TYPE, IIS_MD_UT_SERVER, L"IIsWebVirtualDir");
        if (SUCCEEDED(hr)) hr = SetStringData(admin.Get(), handle, MD_VR_PATH, IIS_MD_UT_FILE, path);
        if (SUCCEEDED(hr)) hr = SetDwordData(admin.Get(), handle, MD_ACCESS_PERM, IIS_MD_UT_FILE, access);
        if (SUCCEEDED(hr)) hr = SetDwordData(admin.Get(), handle, MD_ASP_ALLOWOUTOFPROCCMPNTS, ASP_MD_UT_APP, 1);
        if (SUCCEEDED(hr)) hr = SetDwordData(admin.Get(), handle, MD_MAX_CONNECTIONS, IIS_MD_UT_SERVER, 1024);
        admin->CloseKey(handle);
    }
    if (SUCCEEDED(hr)) hr = admin->SaveData();
    if (FAILED(hr)) {
        SetLastErrorFromResult(hr);
        return FALSE;
    }
    return TRUE;
}

// Deletes the application through IWamAdmin, then the key under ROOT, saving only when the delete
// worked. Each step runs only if the one before succeeded, so without IIS nothing happens.
HRESULT RemoveProductVirtualDirectory() {
    std::wstring key = VirtualDirectoryKey(kWebSite, kVirtualDirectoryName);
    ComPtr<IWamAdmin> wam;
    HRESULT hr = CoCreateInstance(CLSID_WamAdmin, nullptr, CLSCTX_ALL, IID_IWamAdmin, wam.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = wam->AppDeleteRecoverable(key.c_str(), TRUE);
    ComPtr<IMSAdminBase> admin;
    if (SUCCEEDED(hr)) hr = CreateAdminBase(&admin);
    METADATA_HANDLE handle = 0;
    if (SUCCEEDED(hr)) hr = admin->OpenKey(METADATA_MASTER_ROOT_HANDLE, ParentKey(key).c_str(),
                                           METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE, kMetabaseTimeoutMs,
                                           &handle);
    if (SUCCEEDED(hr)) {
        hr = admin->DeleteKey(handle, kVirtualDirectoryName);
        if (SUCCEEDED(hr)) admin->SaveData();
        admin->CloseKey(handle);
    }
    // Nothing to remove is the usual case.
    return S_OK;
}

// netsh runs minimized; the result is ShellExecuteAndWait's.
HRESULT OpenHttpFirewallPort() { return ShellExecuteAndWait("netsh", kHttpPortParameters, SW_SHOWMINIMIZED); }

HRESULT OpenSmtpFirewallPort() { return ShellExecuteAndWait("netsh", kSmtpPortParameters, SW_SHOWMINIMIZED); }

DWORD BuildDaclWithAccess(PACL dacl, PSID sid, BYTE inheritanceFlags, DWORD accessMask, std::vector<BYTE>* out) {
    // Explicit entries, then the new one, then the inherited ones: the canonical order.
    BYTE revision = dacl ? dacl->AclRevision : ACL_REVISION;
    // The old ACL plus one new entry, rounded up to four: AclSize 100 and the 12-byte Everyone SID
    // give 100 + 8 + 12 = 120. Dropped entries for sid only leave spare room.
    DWORD size = (dacl ? dacl->AclSize : sizeof(ACL)) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    size = (size + 3) & ~3u;
    out->assign(size, 0);
    PACL acl = reinterpret_cast<PACL>(out->data());
    if (!InitializeAcl(acl, size, revision)) return GetLastError();
    DWORD count = dacl ? dacl->AceCount : 0, i = 0;
    for (; i < count; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return GetLastError();
        auto* header = static_cast<ACE_HEADER*>(ace);
        // From the first inherited entry on, the second loop copies entries unchanged, including
        // any for sid.
        if (header->AceFlags & INHERITED_ACE) break;
        // Only plain-SID entries are compared; other entries for sid are kept.
        if (AceHasPlainSid(header) && EqualSid(AceSid(header), sid)) continue;
        if (!AddAce(acl, revision, MAXDWORD, ace, header->AceSize)) return GetLastError();
    }
    if (!AddAccessAllowedAceEx(acl, revision, inheritanceFlags, accessMask, sid)) return GetLastError();
    for (; i < count; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || !AddAce(acl, revision, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize))
            return GetLastError();
    }
    return ERROR_SUCCESS;
}

// The first GetFileSecurityA call only sizes the buffer; a zero size means the descriptor cannot
// be read.
HRESULT AddFileAccess(const char* path, const char* account, BYTE inheritanceFlags, DWORD accessMask) {
    Bytes sid;
    if (!AccountSid(account, &sid)) return LastErrorResult();
    DWORD needed = 0;
    GetFileSecurityA(path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (!needed) return LastErrorResult();
    Bytes buffer(needed);
    auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
    if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd, needed, &needed)) return LastErrorResult();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(sd, &control, &revision))
        return LastErrorResult();
    Bytes acl;
    // With no DACL present, the new DACL holds only the new entry.
    DWORD error = BuildDaclWithAccess(present ? dacl : nullptr, sid.data(), inheritanceFlags, accessMask, &acl);
    if (error) return HRESULT_FROM_WIN32(error);

    // The new descriptor carries only a DACL and is written with DACL_SECURITY_INFORMATION, so
    // owner and group stay as they are.
    SECURITY_DESCRIPTOR newSd;
    if (!InitializeSecurityDescriptor(&newSd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&newSd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE))
        return LastErrorResult();
    // The file's auto-inheritance and protection bits are copied over, so a protected DACL stays
    // protected.
    const SECURITY_DESCRIPTOR_CONTROL inheritance = SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;
    SetSecurityDescriptorControl(&newSd, inheritance, control & inheritance);
    if (!SetFileSecurityA(path, DACL_SECURITY_INFORMATION, &newSd)) return LastErrorResult();
    return S_OK;
}

HRESULT SetAppIdLaunchPermission(const char* appId, const char* account) {
    Bytes sid;
    if (!AccountSid(account, &sid)) return LastErrorResult();
    std::string keyPath = std::string("APPID\\") + appId;

    // Take the account out first, so that it is never listed twice.
    Descriptor d;
    // With no stored value, the new descriptor holds the user, SYSTEM and INTERACTIVE; nothing
    // matches the users group, those three are written, read back, and the group is appended as
    // the fourth entry.
    DWORD error = ReadLaunchPermission(keyPath, &d);
    if (!error) {
        for (auto it = d.aces.begin(); it != d.aces.end(); ++it) {
            auto* header = reinterpret_cast<ACE_HEADER*>(it->data());
            // Only the first matching entry is removed; the loop stops because erase leaves the
            // iterator invalid.
            if (header->AceType <= SYSTEM_AUDIT_ACE_TYPE && EqualSid(AceSid(header), sid.data())) {
                d.aces.erase(it);
                break;
            }
        }
        error = WriteLaunchPermission(keyPath, d);
    }
    // Reads back what was just written, so the append works on the stored form.
    if (!error) error = ReadLaunchPermission(keyPath, &d);
    if (!error) {
        d.aces.push_back(AllowedAce(sid, kComRightsExecute));
        error = WriteLaunchPermission(keyPath, d);
    }
    return error ? HRESULT_FROM_WIN32(error) : S_OK;
}

HRESULT ProtectControllerSettingsKey() {
    Bytes admins, system;
    if (!WellKnownSid(WinBuiltinAdministratorsSid, &admins) || !WellKnownSid(WinLocalSystemSid, &system))
        return LastErrorResult();
    // Exact size: ACL header 8, two entries of 8 bytes without the SidStart placeholder, then the
    // 16-byte Administrators and 12-byte SYSTEM SIDs: 52, already a multiple of four.
    DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                 static_cast<DWORD>(admins.size() + system.size());
    Bytes aclBuffer(size);
    PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
    SECURITY_DESCRIPTOR sd;
    // SE_DACL_PROTECTED keeps entries inheritable from the parent key out of this key's DACL.
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, admins.data()) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, system.data()) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return LastErrorResult();
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &sd, FALSE};
    velmora::UniqueHKey key;
    // The handle asks only for WRITE_DAC and READ_CONTROL, as no values are written.
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kControllerSettingsKey, 0, nullptr, 0, WRITE_DAC | READ_CONTROL,
                              &attributes, key.Receive(), nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    // An existing key (a re-registration) gets the same protection.
    rc = RegSetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, &sd);
    return HRESULT_FROM_WIN32(rc);
}
