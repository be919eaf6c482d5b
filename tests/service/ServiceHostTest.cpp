// QXACommSrv.exe as a whole under Wine: registration read back from the registry (also from a
// folder whose path holds an apostrophe, and one that a locked key makes fail), the web
// server set-up seen through the command log and a stand-in metabase, the service started by
// the control manager and by a script's CreateObject, a script's zones written as XML into a
// stream of its own, the foreground server, unregistration.
//
// The service name is fixed, so everything that registers or runs the service lives in this
// one program; its tests build on each other and run in the order written.
#include <winsock2.h>
#include "QXACommSrv.h"
#include "AudioRecorders.h"
#include "CompoundFileLayout.h"
#include "TestFrames.h"
#include "TestPaths.h"
#include "RestrictedMembers.h"
#include "ServiceRun.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <thread>
#include <sddl.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char kServiceName[] = "QXACommSrv";
constexpr const char kAppId[] = "{91D7415F-6DA1-4FA3-BDF5-CC48D2505E82}";
constexpr const char kTestKey[] = "SOFTWARE\\Corvella\\Velmora\\Test";
constexpr const char kControllerKey[] = "SOFTWARE\\Corvella\\Velmora\\Controller";
constexpr const char kCommHandlersKey[] = "SOFTWARE\\Corvella\\Velmora\\Comm Handlers";
constexpr const char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QXACommSrv";
constexpr const char kWebFolder[] = "C:\\Program Files\\QXA\\Velmora\\Web";
// The web server's admin objects, served in these tests by TestMetabase.dll.
constexpr const char kMetabaseClsid[] = "{A9E69610-B80D-11D0-B9B9-00A0C922E750}";
constexpr const char kWamAdminClsid[] = "{61738644-F196-11D0-9953-00C04FD919C1}";

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::string GuidText(REFGUID guid) {
    wchar_t buf[40];
    StringFromGUID2(guid, buf, 40);
    return Narrow(buf);
}

std::string RegString(HKEY root, const std::string& key, const char* name) {
    char buf[2048];
    DWORD size = sizeof buf;
    if (RegGetValueA(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return "(missing)";
    return buf;
}

DWORD RegDword(HKEY root, const std::string& key, const char* name) {
    DWORD value = 0xDEADBEEF, size = sizeof value;
    RegGetValueA(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

bool KeyExists(HKEY root, const std::string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

bool ValueExists(HKEY root, const std::string& key, const char* name) {
    return RegGetValueA(root, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void SetString(HKEY root, const std::string& key, const char* name, const std::string& value) {
    RegSetKeyValueA(root, key.c_str(), name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string TempPath(const char* name) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

// "type flags mask sid" per entry of a self-relative descriptor's DACL, plus its owner and group.
struct DescriptorText {
    std::string owner, group;
    std::vector<std::string> entries;
    bool protectedDacl = false;
};

DescriptorText Describe(PSECURITY_DESCRIPTOR sd) {
    DescriptorText d;
    auto sidText = [](PSID sid) {
        char* s = nullptr;
        if (!sid || !ConvertSidToStringSidA(sid, &s)) return std::string("-");
        std::string r = s;
        LocalFree(s);
        return r;
    };
    PSID sid = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    GetSecurityDescriptorOwner(sd, &sid, &defaulted);
    d.owner = sidText(sid);
    sid = nullptr;
    GetSecurityDescriptorGroup(sd, &sid, &defaulted);
    d.group = sidText(sid);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    d.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    for (DWORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
        void* p = nullptr;
        GetAce(dacl, i, &p);
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
        char line[200];
        snprintf(line, sizeof line, "%s %u 0x%lx %s", ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "A" : "other",
                 ace->Header.AceFlags, static_cast<unsigned long>(ace->Mask), sidText(&ace->SidStart).c_str());
        d.entries.push_back(line);
    }
    return d;
}

std::string ProcessUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buf[512];
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
    CloseHandle(token);
    char* s = nullptr;
    ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &s);
    std::string r = s;
    LocalFree(s);
    return r;
}

using ScHandle = velmora::UniqueScHandle;

SC_HANDLE OpenTheService(DWORD access) {
    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    return manager ? OpenServiceA(manager.Get(), kServiceName, access) : nullptr;
}

// Polls until `path` holds a line starting with one of `prefixes`; returns that line.
std::string WaitForLine(const std::string& path, size_t from, const std::vector<std::string>& prefixes) {
    for (int i = 0; i < 600; ++i) {
        auto lines = ReadLines(path);
        for (size_t n = from; n < lines.size(); ++n) {
            for (const auto& p : prefixes)
                if (lines[n].compare(0, p.size(), p) == 0) return lines[n];
        }
        Sleep(100);
    }
    return "(none)";
}

class ServiceHost : public ::testing::Test {
protected:
    // The kills' entry hands on every record of its sixteen rounds to a slow sink: minutes. The
    // debugger that prints the threads stops the service while it prints, and has been seen to
    // keep it stopped for good: so only a case past any loaded machine's slowness (the link's
    // slowest takes 76 s on a quiet one) is taken for a hang.
    HangWatch hangWatch_{getenv("VELMORA_SERVICE_KILLS") ? 480000u : 300000u};

    // The case's thread stays in the multithreaded apartment from its start to its end: the
    // helpers that enter and leave it around each look at the service (ten a second while a log
    // settles) then never tear the apartment and its proxies down between two looks.
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { CoUninitialize(); }

    static void SetUpTestSuite() {
        exe_ = Narrow(BinPath(L"testbuild\\QXACommSrv.exe"));
        bin_ = exe_.substr(0, exe_.find_last_of('\\'));
        clsid_ = GuidText(CLSID_QXAServer);
        events_ = TempPath("velmora-service-events.log");
        commands_ = TempPath("velmora-service-commands.log");
        metabase_ = TempPath("velmora-service-metabase.log");
        for (const auto* f : {&events_, &commands_, &metabase_}) DeleteFileA(f->c_str());

        // The hooks, for the programs run from here and for the service under the control manager.
        SetEnvironmentVariableA("VELMORA_EVENT_LOG", events_.c_str());
        SetEnvironmentVariableA("VELMORA_COMMAND_LOG", commands_.c_str());
        SetEnvironmentVariableA("VELMORA_METABASE_LOG", metabase_.c_str());
        SetString(HKEY_LOCAL_MACHINE, kTestKey, "VELMORA_EVENT_LOG", events_);
        SetString(HKEY_LOCAL_MACHINE, kTestKey, "VELMORA_COMMAND_LOG", commands_);
        SetString(HKEY_LOCAL_MACHINE, kTestKey, "VELMORA_METABASE_LOG", metabase_);

        std::string metabase = Narrow(BinPath(L"TestMetabase.dll"));
        for (const char* clsid : {kMetabaseClsid, kWamAdminClsid}) {
            std::string key = std::string("CLSID\\") + clsid + "\\InprocServer32";
            SetString(HKEY_CLASSES_ROOT, key, nullptr, metabase);
            SetString(HKEY_CLASSES_ROOT, key, "ThreadingModel", "Both");
        }

        // The web pages are "installed".
        std::string folder;
        for (const char* part : {"C:\\Program Files\\QXA", "\\Velmora", "\\Web", "\\Video"}) {
            folder += part;
            CreateDirectoryA(folder.c_str(), nullptr);
        }
        // A value of the controller key that registration must leave alone.
        SetString(HKEY_LOCAL_MACHINE, kControllerKey, "ServiceHostTestValue", "kept");

        // From a clean slate: an earlier run may have left the service registered.
        Run("/UnregServer");
        for (const auto* f : {&events_, &commands_, &metabase_}) DeleteFileA(f->c_str());
        registerResult_ = Run("/RegServer");
    }

    static void TearDownTestSuite() {
        Run("/UnregServer");
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kControllerKey, "ServiceHostTestValue");
        // Only this program's hooks; the key goes when nobody else has values in it.
        for (const char* name : {"VELMORA_EVENT_LOG", "VELMORA_COMMAND_LOG", "VELMORA_METABASE_LOG"})
            RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kTestKey, name);
        HKEY key = nullptr;
        DWORD subkeys = 1, values = 1;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr);
            RegCloseKey(key);
            if (subkeys == 0 && values == 0) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTestKey);
        }
        for (const char* clsid : {kMetabaseClsid, kWamAdminClsid}) {
            std::string key = std::string("CLSID\\") + clsid;
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
            RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
        }
        for (const char* d : {"C:\\Program Files\\QXA\\Velmora\\Web\\Video", "C:\\Program Files\\QXA\\Velmora\\Web",
                              "C:\\Program Files\\QXA\\Velmora", "C:\\Program Files\\QXA"})
            RemoveDirectoryA(d);
        SetEnvironmentVariableA("VELMORA_EVENT_LOG", nullptr);
        SetEnvironmentVariableA("VELMORA_COMMAND_LOG", nullptr);
        SetEnvironmentVariableA("VELMORA_METABASE_LOG", nullptr);
    }

    static DWORD Run(const std::string& arguments) {
        return RunAndWait(L"\"" + BinPath(L"testbuild\\QXACommSrv.exe") + L"\" " + std::wstring(arguments.begin(), arguments.end()));
    }

    static std::string LaunchPermissionOf(DescriptorText* d) {
        BYTE data[4096];
        DWORD size = sizeof data;
        std::string key = std::string("AppID\\") + kAppId;
        LONG rc = RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "LaunchPermission", RRF_RT_REG_BINARY, nullptr, data,
                               &size);
        if (rc != ERROR_SUCCESS) return "missing";
        if (!IsValidSecurityDescriptor(data)) return "invalid";
        *d = Describe(data);
        return "ok";
    }

    void StopService() {
        ScHandle service(OpenTheService(SERVICE_STOP | SERVICE_QUERY_STATUS));
        ASSERT_TRUE(service);
        SERVICE_STATUS status;
        ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
        ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED));
    }

    static std::string exe_, bin_, clsid_, events_, commands_, metabase_;
    static DWORD registerResult_;
};

std::string ServiceHost::exe_, ServiceHost::bin_, ServiceHost::clsid_, ServiceHost::events_, ServiceHost::commands_,
    ServiceHost::metabase_;
DWORD ServiceHost::registerResult_ = ~0u;

const std::vector<std::string> kRemoveVirtualDirectory = {
    "AppDeleteRecoverable /LM/W3SVC/1/ROOT/Velmora 1",
    "OpenKey /LM/W3SVC/1/ROOT 3 60000",
    "DeleteKey /LM/W3SVC/1/ROOT/Velmora",
    "SaveData",
    "CloseKey /LM/W3SVC/1/ROOT",
};

TEST_F(ServiceHost, RegistersTheRootObjectClass) {
    ASSERT_EQ(registerResult_, 0u);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "Nerova.QXAServer", nullptr), "QXA Communications Server");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "Nerova.QXAServer\\CLSID", nullptr), clsid_);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "Nerova.QXAServer\\CurVer", nullptr), "Nerova.QXAServer.1");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "Nerova.QXAServer.1", nullptr), "QXA Communications Server");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "Nerova.QXAServer.1\\CLSID", nullptr), clsid_);
    std::string key = "CLSID\\" + clsid_;
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, nullptr), "QXA Communications Server");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key + "\\ProgID", nullptr), "Nerova.QXAServer.1");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key + "\\VersionIndependentProgID", nullptr), "Nerova.QXAServer");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, "AppID"), kAppId);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", nullptr), "QXACommSrv.EXE");
    // The type library, through which the dual interfaces marshal.
    std::string typeLib = "TypeLib\\" + GuidText(LIBID_QXACOMMSRVLib) + "\\1.0\\0\\win64";
    EXPECT_EQ(Lower(RegString(HKEY_CLASSES_ROOT, typeLib, nullptr)), Lower(exe_));
    // The proxy/stub library, through which the sinks' plain vtable interface marshals.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "Interface\\" + GuidText(IID__DQXAServerEvents) + "\\ProxyStubClsid32"));
}

TEST_F(ServiceHost, RegistersTheApplicationAndTheEventSource) {
    std::string key = std::string("AppID\\") + kAppId;
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, nullptr), "Velmora Server");
    EXPECT_EQ(RegDword(HKEY_CLASSES_ROOT, key, "AuthenticationLevel"), 1u);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, "LocalService"), "QXACommSrv");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, "ServiceParameters"), "-Service");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "AppID\\QXACommSrv.EXE", "AppID"), kAppId);

    EXPECT_EQ(Lower(RegString(HKEY_LOCAL_MACHINE, kEventSourceKey, "EventMessageFile")),
              Lower(bin_ + "\\QXACommSrvRes.DLL"));
    EXPECT_EQ(RegDword(HKEY_LOCAL_MACHINE, kEventSourceKey, "TypesSupported"), 7u);
}

TEST_F(ServiceHost, ListsBothCommunicationsHandlers) {
    std::string base = std::string(kCommHandlersKey) + "\\";
    EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, base + GuidText(CLSID_QXACommHandlerSerial), nullptr), "Serial");
    EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, base + GuidText(CLSID_QXACommHandlerNetwork), nullptr), "Network");
}

TEST_F(ServiceHost, LaunchPermissionListsUserSystemInteractiveAndUsers) {
    DescriptorText d;
    ASSERT_EQ(LaunchPermissionOf(&d), "ok");
    std::string user = ProcessUserSid();
    EXPECT_EQ(d.owner, user);
    EXPECT_EQ(d.group, user);
    EXPECT_EQ(d.entries, (std::vector<std::string>{"A 0 0x1 " + user, "A 0 0x1 S-1-5-18", "A 0 0x1 S-1-5-4",
                                                   "A 0 0x1 S-1-5-32-545"}));
}

TEST_F(ServiceHost, ControllerKeyIsForAdministratorsAndSystemOnly) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kControllerKey, 0, READ_CONTROL | KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    BYTE data[1024];
    DWORD size = sizeof data;
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, data, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    DescriptorText d = Describe(data);
    EXPECT_TRUE(d.protectedDacl) << "the DACL must not inherit the parent's entries";
    EXPECT_EQ(d.entries, (std::vector<std::string>{"A 2 0xf003f S-1-5-32-544", "A 2 0xf003f S-1-5-18"}));
    EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, kControllerKey, "ServiceHostTestValue"), "kept");
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kControllerKey, "DefaultAccessCode"))
        << "registration does not write the access code";
}

TEST_F(ServiceHost, InstallsTheServiceWithAQuotedPath) {
    ScHandle service(OpenTheService(SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(service);
    BYTE buf[8192];
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(service.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf), sizeof buf, &needed));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf);
    EXPECT_EQ(Lower(config->lpBinaryPathName), Lower("\"" + exe_ + "\""));
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    // Wine's QueryServiceConfig leaves the dependencies out; the control manager's database has them.
    char dependencies[64] = {};
    DWORD size = sizeof dependencies;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QXACommSrv", "DependOnService",
                           RRF_RT_REG_MULTI_SZ, nullptr, dependencies, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(dependencies, size), std::string("RPCSS\0\0", 7));
    EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");

    HMODULE resources = LoadLibraryExA((bin_ + "\\QXACommSrvRes.DLL").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(resources, nullptr);
    char display[256] = {}, description[1024] = {};
    LoadStringA(resources, 101, display, sizeof display);
    LoadStringA(resources, 102, description, sizeof description);
    FreeLibrary(resources);
    EXPECT_STREQ(config->lpDisplayName, display);
    ASSERT_TRUE(QueryServiceConfig2A(service.Get(), SERVICE_CONFIG_DESCRIPTION, buf, sizeof buf, &needed));
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(buf)->lpDescription, description);
}

TEST_F(ServiceHost, SetsUpTheWebServer) {
    EXPECT_EQ(ReadLines(commands_),
              (std::vector<std::string>{
                  "pkgmgr.exe\t/iu:IIS-WebServerRole;IIS-HttpErrors;IIS-ApplicationDevelopment;IIS-ASP;IIS-ASPNET;"
                  "IIS-ISAPIExtensions;IIS-IIS6ManagementCompatibility;IIS-Metabase;WAS-WindowsActivationService;"
                  "WAS-ProcessModel\t1",
                  "netsh\tfirewall add portopening TCP 80 \"Web Server (HTTP)\" ENABLE\t2",
                  "netsh\tfirewall add portopening TCP 25 \"SMTP\" ENABLE\t2",
              }));
    std::vector<std::string> expected = kRemoveVirtualDirectory;
    const std::string vdir = "/LM/W3SVC/1/ROOT/Velmora";
    for (const std::string& line : {
             std::string("OpenKey /LM/W3SVC/1/ROOT 2 60000"),
             "AddKey " + vdir,
             std::string("CloseKey /LM/W3SVC/1/ROOT"),
             "OpenKey " + vdir + " 2 60000",
             "SetData " + vdir + " id=1002 attributes=1 usertype=1 type=2 value=IIsWebVirtualDir",
             "SetData " + vdir + " id=3001 attributes=1 usertype=2 type=2 value=" + kWebFolder,
             "SetData " + vdir + " id=6016 attributes=1 usertype=2 type=1 value=513",
             "SetData " + vdir + " id=7014 attributes=1 usertype=101 type=1 value=1",
             "SetData " + vdir + " id=1014 attributes=1 usertype=1 type=1 value=1024",
             "CloseKey " + vdir,
             std::string("SaveData"),
         })
        expected.push_back(line);
    EXPECT_EQ(ReadLines(metabase_), expected);
}

TEST_F(ServiceHost, RegisteringAgainKeepsOneUsersEntryAndLeavesAMissingWebFolderAlone) {
    RemoveDirectoryA("C:\\Program Files\\QXA\\Velmora\\Web\\Video");
    ASSERT_TRUE(RemoveDirectoryA(kWebFolder));
    size_t commands = ReadLines(commands_).size(), metabase = ReadLines(metabase_).size();
    ASSERT_EQ(Run("/REGSERVER"), 0u);

    DescriptorText d;
    ASSERT_EQ(LaunchPermissionOf(&d), "ok");
    EXPECT_EQ(std::count(d.entries.begin(), d.entries.end(), "A 0 0x1 S-1-5-32-545"), 1);
    EXPECT_EQ(d.entries.size(), 4u);

    auto lines = ReadLines(commands_);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + commands, lines.end()),
              (std::vector<std::string>{"netsh\tfirewall add portopening TCP 25 \"SMTP\" ENABLE\t2"}))
        << "without web pages only the mail port is opened";
    EXPECT_EQ(ReadLines(metabase_).size(), metabase) << "without web pages the metabase is not touched";
    CreateDirectoryA(kWebFolder, nullptr);
}

// Every path that registration writes, as read back from the registry and the control manager.
struct RegisteredPaths {
    std::string service, eventMessageFile, typeLibrary, proxyStub;
};

RegisteredPaths ReadRegisteredPaths() {
    RegisteredPaths p;
    ScHandle service(OpenTheService(SERVICE_QUERY_CONFIG));
    BYTE buf[8192];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf);
    if (service && QueryServiceConfigA(service.Get(), config, sizeof buf, &needed)) p.service = config->lpBinaryPathName;
    p.eventMessageFile = RegString(HKEY_LOCAL_MACHINE, kEventSourceKey, "EventMessageFile");
    p.typeLibrary =
        RegString(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidText(LIBID_QXACOMMSRVLib) + "\\1.0\\0\\win64", nullptr);
    std::string proxyClsid =
        RegString(HKEY_CLASSES_ROOT, "Interface\\" + GuidText(IID__DQXAServerEvents) + "\\ProxyStubClsid32", nullptr);
    p.proxyStub = RegString(HKEY_CLASSES_ROOT, "CLSID\\" + proxyClsid + "\\InprocServer32", nullptr);
    return p;
}

TEST_F(ServiceHost, RegistersFromAFolderWithAnApostropheAndBlanks) {
    // The program with its libraries, as a set-up program would lay them out in "C:\Bob's Tools".
    const std::string folder = TempPath("Bob's Tools #2 = 100%");
    const char* files[] = {"QXACommSrv.exe", "QXACommSrvRes.dll", "QXACommPrx.dll"};
    CreateDirectoryA(folder.c_str(), nullptr);
    for (const char* f : files)
        ASSERT_TRUE(CopyFileA((bin_ + "\\" + f).c_str(), (folder + "\\" + f).c_str(), FALSE)) << f;
    const std::string exe = folder + "\\QXACommSrv.exe";
    auto runCopy = [&](const char* arguments) {
        return RunAndWait(L"\"" + std::wstring(exe.begin(), exe.end()) + L"\" " +
                          std::wstring(arguments, arguments + strlen(arguments)));
    };

    EXPECT_EQ(runCopy("/REGSERVER"), 0u);
    std::string appId = std::string("AppID\\") + kAppId;
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, appId, nullptr), "Velmora Server");
    EXPECT_EQ(RegDword(HKEY_CLASSES_ROOT, appId, "AuthenticationLevel"), 1u);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, appId, "LocalService"), "QXACommSrv");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, appId, "ServiceParameters"), "-Service");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "AppID\\QXACommSrv.EXE", "AppID"), kAppId);
    DescriptorText d;
    EXPECT_EQ(LaunchPermissionOf(&d), "ok");
    std::string user = ProcessUserSid();
    EXPECT_EQ(d.entries, (std::vector<std::string>{"A 0 0x1 " + user, "A 0 0x1 S-1-5-18", "A 0 0x1 S-1-5-4",
                                                   "A 0 0x1 S-1-5-32-545"}));
    std::string classKey = "CLSID\\" + clsid_;
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, classKey, nullptr), "QXA Communications Server");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, classKey, "AppID"), kAppId);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, classKey + "\\LocalServer32", nullptr), "QXACommSrv.EXE");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "Nerova.QXAServer\\CLSID", nullptr), clsid_);
    EXPECT_EQ(RegDword(HKEY_LOCAL_MACHINE, kEventSourceKey, "TypesSupported"), 7u);

    RegisteredPaths p = ReadRegisteredPaths();
    EXPECT_EQ(p.service, "\"" + exe + "\"");
    EXPECT_EQ(p.eventMessageFile, folder + "\\QXACommSrvRes.DLL");
    EXPECT_EQ(p.typeLibrary, exe);
    EXPECT_EQ(Lower(p.proxyStub), Lower(folder + "\\QXACommPrx.dll"));

    // Back to the program the other tests run.
    EXPECT_EQ(runCopy("/UNREGSERVER"), 0u);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kEventSourceKey));
    ASSERT_EQ(Run("/REGSERVER"), 0u);
    p = ReadRegisteredPaths();
    EXPECT_EQ(Lower(p.service), Lower("\"" + exe_ + "\""));
    EXPECT_EQ(Lower(p.eventMessageFile), Lower(bin_ + "\\QXACommSrvRes.DLL"));
    EXPECT_EQ(Lower(p.typeLibrary), Lower(exe_));
    EXPECT_EQ(Lower(p.proxyStub), Lower(bin_ + "\\QXACommPrx.dll"));

    for (const char* f : files) DeleteFileA((folder + "\\" + f).c_str());
    DeleteFileA((folder + "\\SRVRLOG.XML").c_str());
    EXPECT_TRUE(RemoveDirectoryA(folder.c_str())) << GetLastError();
}

// The server log's entries with their date and result text left out (both vary).
std::string LogWithoutTimesAndTexts(const std::string& path) {
    static const std::regex kVarying("<DATETIME>[^<]*</DATETIME>|<RESULT>[^<]*</RESULT>");
    return std::regex_replace(ReadText(path), kVarying, "");
}

TEST_F(ServiceHost, RegistrationStopsAtAScriptThatFailsAndSaysSo) {
    // The event source's key made read-only for everyone, as a locked-down machine may have it.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, READ_CONTROL | WRITE_DAC, &key), ERROR_SUCCESS);
    BYTE original[1024];
    DWORD size = sizeof original;
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, original, &size), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR readOnly = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;0x60019;;;WD)", SDDL_REVISION_1,
                                                                     &readOnly, nullptr));
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, readOnly), ERROR_SUCCESS);
    LocalFree(readOnly);

    const std::string log = bin_ + "\\SRVRLOG.XML";
    DeleteFileA(log.c_str());
    size_t events = ReadLines(events_).size();
    DWORD exitCode = Run("/REGSERVER");
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, original), ERROR_SUCCESS);
    RegCloseKey(key);

    EXPECT_EQ(exitCode, static_cast<DWORD>(E_ACCESSDENIED));
    auto lines = ReadLines(events_);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + events, lines.end()),
              std::vector<std::string>{"0xC0020066 1 0x80070005"});
    EXPECT_EQ(LogWithoutTimesAndTexts(log),
              "<SERVERLOG><LOGENTRY COMPONENT=\"QXACommSrv\" FEATURE=\"Registration\"><DESCRIPTION>"
              "Failed to register the Velmora application and event source.</DESCRIPTION>"
              "<HRESULT>0x80070005</HRESULT></LOGENTRY>\r\n</SERVERLOG>");
    DescriptorText d;
    EXPECT_EQ(LaunchPermissionOf(&d), "missing") << "the steps after the failed script did not run";

    // With the key writable again, registration completes.
    ASSERT_EQ(Run("/REGSERVER"), 0u);
    EXPECT_EQ(LaunchPermissionOf(&d), "ok");
    EXPECT_EQ(Lower(RegString(HKEY_LOCAL_MACHINE, kEventSourceKey, "EventMessageFile")),
              Lower(bin_ + "\\QXACommSrvRes.DLL"));
    DeleteFileA(log.c_str());
}

TEST_F(ServiceHost, ServiceStartedByTheControlManagerStartsAndStopsTheRootObject) {
    size_t from = ReadLines(events_).size();
    {
        ScHandle service(OpenTheService(SERVICE_START | SERVICE_QUERY_STATUS));
        ASSERT_TRUE(service);
        ASSERT_TRUE(StartServiceA(service.Get(), 0, nullptr)) << GetLastError();
    }
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING));
    // Whether the root object reaches a controller is not this test's business: it either
    // started or failed, and the service runs on in both cases.
    std::string started = WaitForLine(events_, from, {"0x00020064 0 -", "0xC0020066 1 0x"});
    EXPECT_NE(started, "(none)");
    EXPECT_EQ(CurrentServiceStatus().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

    StopService();
    EXPECT_EQ(WaitForLine(events_, from, {"0x00020065"}), "0x00020065 0 -");
    EXPECT_EQ(CurrentServiceStatus().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

// The service stopped through the control manager, as an administrator would.
void StopTheService() {
    DWORD net = ~0u;
    EXPECT_TRUE(StopServiceAndWait(&net));
    EXPECT_EQ(net, 0u);
}

// Ends a test whose own objects the service calls (sinks, callbacks, a stream): the service stops first,
// so that no call of its is still under way in this process when this thread leaves the
// apartment. Wine tears a multithreaded apartment down inside the incoming call that held its
// last reference, and there waits for that very call to end while it holds its lock of
// registered interfaces: the next test's first object handed to the service would hang.
void StopTheServiceThenLeaveTheApartment() {
    StopTheService();
    Sleep(500);  // a call the service made just before it ended finishes unwinding meanwhile
    CoUninitialize();
}

TEST_F(ServiceHost, ScriptStartsTheServiceThroughCom) {
    ASSERT_EQ(CurrentServiceStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    size_t from = ReadLines(events_).size();
    std::string output;
    RunScript(SourcePath(L"tests\\service\\server_status.vbs"), &output);
    EXPECT_NE(output.find("STATUS="), std::string::npos) << output;
    EXPECT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
    EXPECT_EQ(CurrentServiceStatus().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "COM started the service";

    EXPECT_EQ(RunAndWait(L"net.exe stop QXACommSrv"), 0u);
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED));
    // The service thread ran the root object's Stop before it ended.
    EXPECT_EQ(WaitForLine(events_, from, {"0x00020065"}), "0x00020065 0 -");
}

TEST_F(ServiceHost, AScriptCannotSeizeTheLink) {
    std::string seized;
    RunScript(SourcePath(L"tests\\service\\seize_link.vbs"), &seized);
    EXPECT_NE(seized.find("SEIZED"), std::string::npos) << seized;
    EXPECT_EQ(seized.find("SET-ERROR=438"), std::string::npos) << "Set on CommunicationsHandler: " << seized;
    EXPECT_NE(seized.find("SCRIPT-DONE"), std::string::npos) << seized;
    // The script ended holding the lock: another client's Stop and Start still come back (the
    // lease runs out), and the service stops when asked.
    std::string output;
    DWORD code = RunScript(SourcePath(L"tests\\service\\stop_start.vbs"), &output);
    EXPECT_NE(code, ~0u) << "the second client hung";
    EXPECT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
    StopTheService();
}

// The controller simulator of this program's tests, on COM1 or on the network.
class LinkedSimulator : public ControllerSimulator {
public:
    explicit LinkedSimulator(bool network = false) : ControllerSimulator(".service-sim.ready", network) {}
};

// The service started by a client's Stop and Start, against the simulator on COM1.
void StartOnSimulator(const LinkedSimulator& sim) {
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    std::string output;
    RunScript(SourcePath(L"tests\\service\\stop_start.vbs"), &output);
    ASSERT_NE(output.find("STATUS=16"), std::string::npos) << output;
}

// The running service's root object, for this process; null when it cannot be had.
velmora::ComPtr<IQXAServer> ServiceRoot() {
    velmora::ComPtr<IQXAServer> server;
    const HRESULT hr =
        CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer), server.ReceiveVoid());
    if (FAILED(hr)) fprintf(stderr, "the service's root object: error 0x%08lX\n", static_cast<unsigned long>(hr));
    return server;
}

TEST_F(ServiceHost, SeveralClientsStoppingAndStartingAtOnceLeaveAWorkingLink) {
    LinkedSimulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    const std::wstring script = SourcePath(L"tests\\service\\stop_start.vbs");
    std::string output;
    RunScript(script, &output);
    EXPECT_NE(output.find("START-OK"), std::string::npos) << output;
    // Four clients, each a process of its own, stop and start at the same moment.
    std::vector<std::thread> clients;
    std::vector<std::string> outputs(4);
    std::vector<DWORD> codes(4);
    for (int i = 0; i < 4; ++i) clients.emplace_back([&, i] { codes[i] = RunScript(script, &outputs[i]); });
    for (auto& c : clients) c.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(outputs[i].find("SCRIPT-DONE"), std::string::npos) << "exit code " << codes[i] << ": " << outputs[i];
    // Whatever the interleaving, the link works for the next client.
    RunScript(script, &output);
    EXPECT_NE(output.find("START-OK"), std::string::npos) << output;
    EXPECT_NE(output.find("STATUS=16"), std::string::npos) << output;
    StopTheService();
}

// The service downloads the controller's setup as it starts and answers a client's setup items
// from it: the main job's controller has two areas in use. The items are restricted (no script
// reaches them), so a client through the interface asks.
TEST_F(ServiceHost, TheRunningServiceAnswersFromTheControllersSetup) {
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        VARIANT item;
        V_VT(&item) = VT_I4;
        V_I4(&item) = 1;  // the number of areas in use
        velmora::Variant areas;
        EXPECT_EQ(server->get_SystemParametersInfo(item, areas.Receive()), S_OK);
        EXPECT_EQ(areas.Type(), VT_I4);
        EXPECT_EQ(V_I4(areas.Get()), 2);
        DownloadStatus status = dsUnknown;
        EXPECT_EQ(server->get_DownloadSetupStatus(&status), S_OK);
        EXPECT_EQ(status, dsCompleted);
    }
    CoUninitialize();
    StopTheService();
}

// The running service started on a damaged data file, by a script in another process: cut
// inside its last sector. The start goes on with the streams that read whole (the log as it was),
// the damage is in the server log, and the file as found lies beside it as QXAINFO.BAD; a second
// damage goes aside as QXAINFO.1.BAD and the first copy stays.
TEST_F(ServiceHost, TheServiceKeepsEveryWholeStreamOfADamagedDataFileAndEveryCopy) {
    const std::wstring data = BinPath(L"testbuild\\QXAINFO.DAT"), first = BinPath(L"testbuild\\QXAINFO.BAD"),
                       second = BinPath(L"testbuild\\QXAINFO.1.BAD");
    for (const std::wstring& f : {data, first, second}) DeleteFileW(f.c_str());
    LinkedSimulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    ASSERT_TRUE(sim.Command("log-record 00 00 01 01 01 00 01 30 02 00 01 00"));
    ASSERT_TRUE(sim.Command("log-record 00 00 01 01 01 00 02 83 00 00 00 00"));
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    auto logged = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        long count = -1;
        {
            velmora::ComPtr<IQXAServer> server = ServiceRoot();
            velmora::ComPtr<IDispatch> events;
            velmora::ComPtr<IQXACollection> collection;
            if (server && SUCCEEDED(server->get_Events(events.Receive())) && SUCCEEDED(events.As(&collection)))
                collection->get_Count(&count);
        }
        CoUninitialize();
        return count;
    };
    const long events = logged();
    ASSERT_EQ(2, events) << "the controller's log";
    StopTheService();

    auto bytes = [](const std::wstring& path) {
        std::ifstream in(Narrow(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto write = [](const std::wstring& path, const std::string& content) {
        std::ofstream(Narrow(path), std::ios::binary | std::ios::trunc) << content;
    };
    const std::string log = bin_ + "\\SRVRLOG.XML";
    std::string cut = bytes(data);
    ASSERT_GT(cut.size(), 1024u);
    cut.pop_back();
    write(data, cut);
    size_t before = ReadText(log).size();
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    EXPECT_EQ(events, logged()) << "the log as it was";
    StopTheService();
    std::string text = ReadText(log).substr(std::min(before, ReadText(log).size()));
    EXPECT_NE(text.find("QXAINFO.DAT is damaged: it ends inside a sector"), std::string::npos) << text;
    EXPECT_NE(text.find("a new data file holds the streams that read whole"), std::string::npos) << text;
    EXPECT_TRUE(bytes(first) == cut) << "the file as found";

    std::string again = bytes(data);
    again.resize(again.size() - 3);
    write(data, again);
    before = ReadText(log).size();
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    StopTheService();
    text = ReadText(log).substr(std::min(before, ReadText(log).size()));
    EXPECT_NE(text.find("kept as it was found in QXAINFO.1.BAD"), std::string::npos) << text;
    EXPECT_TRUE(bytes(second) == again) << "the second file as found";
    EXPECT_TRUE(bytes(first) == cut) << "the first copy stays";
    for (const std::wstring& f : {data, first, second}) DeleteFileW(f.c_str());
}

// A system event and a security-log record the controller raises reach a script's callbacks and
// a C++ sink in other processes: generic then specific, in the order raised, with their values.
TEST_F(ServiceHost, EventsReachAScriptCallbackAndASinkInOtherProcesses) {
    // A log the service has not seen yet: the record raised below is new to it.
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));

    const std::wstring sinkReady = BinPath(L"svchost\\sink.ready"), scriptReady = BinPath(L"svchost\\script.ready");
    DeleteFileW(sinkReady.c_str());
    DeleteFileW(scriptReady.c_str());
    std::string sinkOut, scriptOut;
    std::thread sink([&] {
        RunProcess(L"\"" + BinPath(L"svchost\\event_listener.exe") + L"\" \"" + sinkReady + L"\" 2 40", &sinkOut);
    });
    std::thread script([&] {
        RunScript(SourcePath(L"tests\\service\\event_listener.js"), &scriptOut, L"\"" + scriptReady + L"\" 2 40");
    });
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        ready = GetFileAttributesW(sinkReady.c_str()) != INVALID_FILE_ATTRIBUTES &&
                GetFileAttributesW(scriptReady.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (!ready) Sleep(50);
    }
    EXPECT_TRUE(ready) << "the listeners did not get ready";
    // Zone 5 changes; a poll later the controller logs an arm event of area 1 by code 2.
    EXPECT_TRUE(sim.Command("event 0405"));
    Sleep(2500);
    EXPECT_TRUE(sim.Command("log-record 00 00 01 01 01 00 01 30 02 00 01 00"));
    sink.join();
    script.join();

    // Logged on 1 January of this year at 00:01; the script cannot read a date (see the script).
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string logged = "type=48 data=65538";
    for (const auto& [via, out] : {std::pair<std::string, std::string*>{"sink", &sinkOut}, {"callback", &scriptOut}}) {
        const std::string loggedAt =
            logged + (via == "sink" ? " time=" + std::to_string(now.wYear) + "-01-01T00:01" : "");
        std::vector<std::string> heard;
        std::istringstream lines(*out);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("HEARD ", 0) != 0) continue;
            // "HEARD <via> <method> <seconds> <values>": the time left out.
            std::istringstream words(line.substr(6));
            std::string who, method, at, rest;
            words >> who >> method >> at;
            std::getline(words, rest);
            heard.push_back(who + " " + method + rest);
        }
        EXPECT_EQ((std::vector<std::string>{via + " OnSystemEvent type=17 code=1029",
                                            via + " OnSystemZoneStatusChange type=17 code=1029",
                                            via + " OnEvent " + loggedAt, via + " OnArmEvent " + loggedAt}),
                  heard)
            << *out;
        EXPECT_NE(out->find("LISTENER-DONE heard=2"), std::string::npos) << *out;
    }
    StopTheService();
}

// A change of an audio zone found by the service's update thread reaches a sink in this process
// (through the proxy/stub library) and the collection's callback: the generic sink method, the
// callback, then the specific sink method. Each reads the zone back as it is called.
TEST_F(ServiceHost, AudioZoneChangesReachASinkAndACallbackInAnotherProcessInOrder) {
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        velmora::ComPtr<IDispatch> entry;
        velmora::ComPtr<IQXAAudioZones> zones;
        ASSERT_EQ(server->get_AudioZones(entry.Receive()), S_OK);
        ASSERT_EQ(entry.As(&zones), S_OK);
        // Zone 2 of the main job's controller (volume 0) once its first status has been read.
        VARIANT two;
        V_VT(&two) = VT_I4;
        V_I4(&two) = 2;
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        velmora::Variant item;
        ASSERT_EQ(zones->Item(two, noKey, item.Get()), S_OK);
        velmora::ComPtr<IQXAAudioZone> zone;
        ASSERT_EQ(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAAudioZone), zone.ReceiveVoid()), S_OK);
        long volume = -1;
        for (int i = 0; i < 100 && (zone->get_VolumeLevel(&volume), volume != 0); ++i) Sleep(100);
        ASSERT_EQ(volume, 0);

        Heard heard;
        velmora::ComPtr<IConnectionPointContainer> container;
        velmora::ComPtr<IConnectionPoint> point;
        ASSERT_EQ(zones.As(&container), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(__uuidof(_DQXAAudioZoneEvents), point.Receive()), S_OK);
        velmora::ComPtr<_DQXAAudioZoneEvents> sink;
        sink.Attach(new AudioZoneSink(&heard));
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
        velmora::ComPtr<IDispatch> callback;
        callback.Attach(new AudioCallback(&heard));
        VARIANT value;
        V_VT(&value) = VT_DISPATCH;
        V_DISPATCH(&value) = callback.Get();
        ASSERT_EQ(zones->put_OnAudioZoneChange(value), S_OK);

        ASSERT_TRUE(sim.Command("patch {\"audio\": {\"zones\": {\"2\": {\"volume\": 55}}}}"));
        const std::vector<std::string> expected = {"change 652 zone 2", "callback 652 2", "volume zone 2"};
        EXPECT_EQ(heard.WaitFor(expected.size(), 15000), expected);
        EXPECT_EQ(zone->get_VolumeLevel(&volume), S_OK);
        EXPECT_EQ(volume, 55);

        VARIANT none;
        V_VT(&none) = VT_NULL;
        EXPECT_EQ(zones->put_OnAudioZoneChange(none), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
    }
    StopTheServiceThenLeaveTheApartment();
}

// A script hands the running service a stream object of its own, in a script variable: the first
// zone and the zones collection arrive in its files as XML.
TEST_F(ServiceHost, AScriptSavesZonesAsXmlIntoItsOwnStream) {
    HMODULE streams = LoadLibraryW(BinPath(L"teststream\\FileStream.dll").c_str());
    ASSERT_TRUE(streams) << "the script's stream object";
    auto registerStreams = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(streams, "DllRegisterServer"));
    ASSERT_TRUE(registerStreams);
    ASSERT_EQ(registerStreams(), S_OK);
    const std::string zoneFile = TempPath("velmora-zone.xml"), zonesFile = TempPath("velmora-zones.xml");
    for (const std::string* f : {&zoneFile, &zonesFile}) DeleteFileA(f->c_str());
    LinkedSimulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    std::string output;
    RunScript(SourcePath(L"tests\\service\\zone_xml.vbs"), &output,
              L"\"" + std::wstring(zoneFile.begin(), zoneFile.end()) + L"\" \"" +
                  std::wstring(zonesFile.begin(), zonesFile.end()) + L"\"");
    EXPECT_NE(output.find("STATUS=16"), std::string::npos) << output;
    EXPECT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
    const std::string zone = ReadText(zoneFile), zones = ReadText(zonesFile);
    // The main job's controller: zone 1 is clear, its area number names no area.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    const std::string frontDoor =
        "<ZONE><INDEX>1</INDEX><ID>1</ID><NAME>Front Door</NAME><FRIENDLYNAME>Front Door</FRIENDLYNAME>"
        "<DISPLAY>True</DISPLAY><STATUS>0</STATUS><TYPE>0</TYPE><AREA>Unknown</AREA>"
        "<CURRCONDITION>0</CURRCONDITION><ALARMSTATUS>0</ALARMSTATUS><ARMINGSTATUS>0</ARMINGSTATUS>"
        "<HADTROUBLE>False</HADTROUBLE><LOOPREADING>127</LOOPREADING></ZONE>";
    EXPECT_EQ(zone, declaration + frontDoor);
    EXPECT_EQ(zones.find(declaration + "<ZONES>" + frontDoor + "<ZONE><INDEX>2</INDEX><ID>2</ID><NAME>Garage</NAME>"),
              0u)
        << zones;
    EXPECT_NE(zones.find("<NAME>Freeze Sensor</NAME><FRIENDLYNAME>Freeze Sensor</FRIENDLYNAME><DISPLAY>True</DISPLAY>"
                         "<STATUS>0</STATUS><TYPE>54</TYPE><AREA>House</AREA>"),
              std::string::npos)
        << zones;
    EXPECT_EQ(zones.substr(zones.size() - 15), "</ZONE></ZONES>") << zones;
    StopTheService();
    auto unregisterStreams = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(streams, "DllUnregisterServer"));
    if (unregisterStreams) unregisterStreams();
    FreeLibrary(streams);
}

// ---------------------------------------------------------------------------------------
// The lifecycle and the link against a controller that goes silent, drops its session or sends
// what is no answer, driven from this process as a client of the running service.

// Milliseconds that `work` took.
template <class F>
DWORD TimeOf(F work) {
    const ULONGLONG start = GetTickCount64();
    work();
    return static_cast<DWORD>(GetTickCount64() - start);
}

ServerStatus StatusOf(IQXAServer* server) {
    ServerStatus status = ssUnknown;
    server->get_Status(&status);
    return status;
}

// The service's handler of that interface, from its CommHandlers collection.
template <class I>
velmora::ComPtr<I> ServiceHandler(IQXAServer* server) {
    velmora::ComPtr<IDispatch> list;
    velmora::ComPtr<IQXACommHandlers> handlers;
    if (FAILED(server->get_CommHandlers(list.Receive())) || FAILED(list.As(&handlers))) return {};
    long count = 0;
    handlers->get_Count(&count);
    for (long i = 1; i <= count; ++i) {
        velmora::Variant index(i), item;
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        velmora::ComPtr<I> typed;
        if (SUCCEEDED(handlers->Item(*index.Get(), noKey, item.Receive())) && item.Type() == VT_DISPATCH &&
            SUCCEEDED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(I), typed.ReceiveVoid())))
            return typed;
    }
    return {};
}

// The network handler pointed at the simulator and made the current one; S_OK or the put's failure.
HRESULT UseNetworkHandler(IQXAServer* server, int udpPort, const wchar_t* key) {
    velmora::ComPtr<IQXACommHandlerNetwork> handler = ServiceHandler<IQXACommHandlerNetwork>(server);
    if (!handler) return E_NOINTERFACE;
    velmora::Variant port(static_cast<LONG>(udpPort));
    RETURN_IF_FAILED(handler->put_Address(velmora::Bstr(L"127.0.0.1").Get()));
    RETURN_IF_FAILED(handler->put_Port(*port.Get()));
    RETURN_IF_FAILED(handler->put_PrivateKey(velmora::Bstr(key).Get()));
    velmora::ComPtr<IDispatch> dispatch;
    RETURN_IF_FAILED(handler.As(&dispatch));
    return server->put_CommunicationsHandler(dispatch.Get());
}

constexpr wchar_t kFactoryKeyText[] = L"3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66";

// A client's callback (IDispatch::Invoke with DISPID_VALUE) that runs `call` once it is invoked.
class CallbackObject : public IDispatch {
public:
    explicit CallbackObject(std::function<void()> call) : call_(std::move(call)) {}
    virtual ~CallbackObject() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        if (!called_.exchange(true)) call_();
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
    std::atomic<bool> called_{false};
    std::function<void()> call_;
};

// Stop comes back within 5 s against a controller that has gone silent on the serial line, and
// the collections are never seen emptied while the status still reads interactive. The frame-level
// members of the handler and the firing AddEvent are refused to this process.
TEST_F(ServiceHost, StopEndsSoonAgainstASilentSerialControllerAndFramesStayInside) {
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        ASSERT_EQ(StatusOf(server.Get()), ssInteractive);

        // Another process sends no frame: arming area 2 with no code is refused, and so are
        // Connect, Disconnect and a forged system event; the settings stay readable.
        velmora::ComPtr<IQXACommHandler> handler = ServiceHandler<IQXACommHandler>(server.Get());
        ASSERT_TRUE(handler);
        const int commandsBefore = sim.Number("count RX 5A 05 0F");
        BYTE arm[9] = {0x5A, 0x05, 0x0F, 0x03, 0x00, 0x00, 0x02, 0, 0};
        BYTE* reply = nullptr;
        EXPECT_EQ(handler->SendRequest(arm, sizeof arm, &reply), E_ACCESSDENIED);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(handler->Connect(), E_ACCESSDENIED);
        EXPECT_EQ(handler->Disconnect(), E_ACCESSDENIED);
        velmora::Bstr name;
        EXPECT_EQ(handler->get_Name(name.Receive()), S_OK);
        EXPECT_EQ(sim.Number("count RX 5A 05 0F"), commandsBefore);
        velmora::ComPtr<IDispatch> eventsObject;
        velmora::ComPtr<IQXASystemEvents> systemEvents;
        ASSERT_EQ(server->get_SystemEvents(eventsObject.Receive()), S_OK);
        ASSERT_EQ(eventsObject.As(&systemEvents), S_OK);
        velmora::Variant code(static_cast<LONG>(0x0405)), when;
        EXPECT_EQ(systemEvents->AddEvent(*code.Get(), *when.Get(), VARIANT_FALSE, VARIANT_TRUE), E_ACCESSDENIED);
        EXPECT_EQ(StatusOf(server.Get()), ssInteractive) << "the link still works";

        ASSERT_TRUE(sim.Command("fault silence"));
        Sleep(1500);  // the update threads are in their tries now
        std::atomic<bool> stopping{false};
        std::atomic<int> emptiedWhileInteractive{0}, reads{0};
        std::thread reader([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                velmora::ComPtr<IQXAServer> own = ServiceRoot();
                while (own && !stopping) {
                    const ServerStatus before = StatusOf(own.Get());
                    velmora::ComPtr<IDispatch> zonesObject;
                    velmora::ComPtr<IQXACollection> zones;
                    long count = -1;
                    if (SUCCEEDED(own->get_Zones(zonesObject.Receive())) && SUCCEEDED(zonesObject.As(&zones)))
                        zones->get_Count(&count);
                    if (before == ssInteractive && count == 0 && StatusOf(own.Get()) == ssInteractive)
                        ++emptiedWhileInteractive;
                    ++reads;
                }
            }
            CoUninitialize();
        });
        Sleep(300);
        const DWORD took = TimeOf([&] { EXPECT_EQ(server->Stop(), S_OK); });
        stopping = true;
        reader.join();
        EXPECT_LT(took, 5000u) << "Stop against a silent controller";
        EXPECT_NE(StatusOf(server.Get()), ssInteractive);
        EXPECT_EQ(emptiedWhileInteractive.load(), 0) << "of " << reads.load() << " reads";

        // And during a Start against the silent line: the Start gives up, the object is stopped.
        HRESULT started = S_OK;
        std::thread starter([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                velmora::ComPtr<IQXAServer> own = ServiceRoot();
                started = own ? own->Start() : E_FAIL;
            }
            CoUninitialize();
        });
        Sleep(700);
        const DWORD duringStart = TimeOf([&] { EXPECT_EQ(server->Stop(), S_OK); });
        starter.join();
        EXPECT_LT(duringStart, 5000u) << "Stop during a Start";
        EXPECT_TRUE(FAILED(started));
        EXPECT_EQ(StatusOf(server.Get()), ssStopped);
        sim.Command("fault clear");
    }
    CoUninitialize();
    StopTheService();
}

// A client's callback that calls Start while a Stop runs holds up neither.
TEST_F(ServiceHost, ACallbackThatCallsStartDoesNotHoldUpStop) {
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        HANDLE inCallback = CreateEventW(nullptr, TRUE, FALSE, nullptr), startDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<DWORD> startTook{0};
        auto* callback = new CallbackObject([&] {
            SetEvent(inCallback);
            Sleep(500);  // the Stop below has begun
            velmora::ComPtr<IQXAServer> own = ServiceRoot();
            startTook = TimeOf([&] {
                if (own) own->Start();
            });
            SetEvent(startDone);
        });
        VARIANT value;
        V_VT(&value) = VT_DISPATCH;
        V_DISPATCH(&value) = callback;
        ASSERT_EQ(server->put_OnSystemEvent(value), S_OK);
        ASSERT_TRUE(sim.Command("event 0405"));
        ASSERT_EQ(WaitForSingleObject(inCallback, 20000), WAIT_OBJECT_0) << "the callback was not called";
        const DWORD took = TimeOf([&] { server->Stop(); });
        EXPECT_LT(took, 5000u) << "Stop while a callback calls Start";
        EXPECT_EQ(WaitForSingleObject(startDone, 30000), WAIT_OBJECT_0);
        EXPECT_LT(startTook.load(), 25000u) << "the callback's Start";
        V_VT(&value) = VT_NULL;
        server->put_OnSystemEvent(value);
        callback->Release();
        CloseHandle(inCallback);
        CloseHandle(startDone);
    }
    StopTheServiceThenLeaveTheApartment();
}

// Stops the service and removes the data file that a test on the network left, so the next tests
// start on the serial line again.
struct SerialLineAgain {
    ~SerialLineAgain() {
        if (CurrentServiceStatus().dwCurrentState != SERVICE_STOPPED) StopServiceAndWait();
        WaitForServiceState(SERVICE_STOPPED);
        DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    }
};

// On the network: a wrong key fails in seconds and says so; a stray datagram from the
// controller's port costs no request; a session the controller drops is opened again by the
// service itself; Stop comes back soon against a silent controller, also during a Start.
TEST_F(ServiceHost, TheNetworkLinkRecoversAndStopsSoon) {
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    SerialLineAgain serialAgain;  // the next tests start on the serial line again, whatever happens here
    LinkedSimulator sim(true);
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        server->Stop();

        // A wrong key: one refusal, in seconds, and a text that says the controller refused the
        // key and names the address and port it was tried at (the code is also a silent one's).
        HRESULT hr = S_OK;
        DWORD took = TimeOf([&] { hr = UseNetworkHandler(server.Get(), sim.UdpPort(), L"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10"); });
        EXPECT_EQ(hr, static_cast<HRESULT>(0xC003000C));
        EXPECT_LT(took, 10000u) << "a wrong key";
        const std::string where = "127.0.0.1 port " + std::to_string(sim.UdpPort());
        velmora::ComPtr<IErrorInfo> info;
        velmora::Bstr text;
        if (SUCCEEDED(server.As(&info))) info->GetDescription(text.Receive());
        const std::string said = Narrow(text.Get() ? text.Get() : L"");
        EXPECT_NE(said.find("refused the secure session"), std::string::npos) << said;
        EXPECT_NE(said.find("another private key"), std::string::npos) << said;
        EXPECT_NE(said.find(where), std::string::npos) << said;

        // The service's own start on that key says the same in its server log.
        ASSERT_EQ(server->SaveSetup(), S_OK);
        server.Reset();
        info.Reset();
        const std::string log = bin_ + "\\SRVRLOG.XML";
        DeleteFileA(log.c_str());
        size_t from = ReadLines(events_).size();
        StopTheService();
        EXPECT_EQ(RunAndWait(L"net.exe start QXACommSrv"), 0u);
        EXPECT_EQ(WaitForLine(events_, from, {"0xC0020066"}), "0xC0020066 1 0xC003000C");
        const std::string logged = ReadText(log);
        const size_t entry = logged.find("Failed to start Velmora Service.");
        ASSERT_NE(entry, std::string::npos) << logged;
        EXPECT_NE(logged.find(where, entry), std::string::npos) << logged;
        EXPECT_NE(logged.find("refused the secure session", entry), std::string::npos) << logged;
        server = ServiceRoot();
        ASSERT_TRUE(server);
        server->Stop();

        ASSERT_EQ(UseNetworkHandler(server.Get(), sim.UdpPort(), kFactoryKeyText), S_OK);
        ASSERT_EQ(server->Start(), S_OK);
        ASSERT_EQ(StatusOf(server.Get()), ssInteractive);

        // Stray datagrams under the right number, before every answer: every request still goes through.
        ASSERT_TRUE(sim.Command("fault stray"));
        EXPECT_EQ(server->SetControllerTimeNow(), S_OK);
        EXPECT_NE(sim.Answer("log").find("fault stray"), std::string::npos) << "no stray datagram was sent";
        ASSERT_TRUE(sim.Command("fault clear"));

        // The controller lets the session go: the service logs in again and sees a zone change.
        velmora::ComPtr<IDispatch> zonesObject;
        velmora::ComPtr<IQXACollection> zones;
        ASSERT_EQ(server->get_Zones(zonesObject.Receive()), S_OK);
        ASSERT_EQ(zonesObject.As(&zones), S_OK);
        auto zoneOneCondition = [&]() -> LONG {
            velmora::Variant one(1L), item, condition;
            VARIANT noKey;
            V_VT(&noKey) = VT_ERROR;
            V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
            velmora::ComPtr<IQXAZone> zone;
            if (zones->Item(*one.Get(), noKey, item.Receive()) != S_OK ||
                FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAZone), zone.ReceiveVoid())) ||
                FAILED(zone->get_CurrCondition(condition.Receive())) ||
                FAILED(VariantChangeType(condition.Get(), condition.Get(), 0, VT_I4)))
                return -1;
            return V_I4(condition.Get());
        };
        ASSERT_EQ(zoneOneCondition(), 0);
        auto sessions = [&] {
            const std::string state = sim.Answer("state");
            const size_t at = state.find("\nsessions=");
            return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + 10);
        };
        const int loginsBefore = sessions();
        const ULONGLONG dropped = GetTickCount64();
        ASSERT_TRUE(sim.Command("drop-session"));
        ASSERT_TRUE(sim.Command("reply 15 01 01 = 16 01 7F"));
        ASSERT_TRUE(sim.Command("event 0401"));
        DWORD loggedInAfter = 0, seenAfter = 0;
        while (GetTickCount64() - dropped < 60000 && !seenAfter) {
            Sleep(250);
            const DWORD now = static_cast<DWORD>(GetTickCount64() - dropped);
            // The change first, then the sessions: the change comes over a new session, which a
            // slow round (under load) that asked the other way round could miss.
            const bool seen = zoneOneCondition() == 1;
            if (!loggedInAfter && sessions() > loginsBefore) loggedInAfter = now;
            if (seen) seenAfter = now;
        }
        EXPECT_NE(loggedInAfter, 0u) << "no new session";
        EXPECT_NE(seenAfter, 0u) << "the zone change was not seen";
        // One request's tries (11 x 3 s) find the session gone, then one reconnect: well before a
        // second request's tries could pass (the bench times it against the exchange's time-out).
        EXPECT_LT(seenAfter, 50000u) << "logged in again after " << loggedInAfter << " ms";
        EXPECT_EQ(StatusOf(server.Get()), ssInteractive);

        // Silent: Stop within 5 s while interactive.
        ASSERT_TRUE(sim.Command("patch {\"udp_silent\": true}"));
        Sleep(1500);
        took = TimeOf([&] { EXPECT_EQ(server->Stop(), S_OK); });
        EXPECT_LT(took, 5000u) << "Stop against a silent network controller";

        // And during a Start that is still trying to open a session.
        HRESULT started = S_OK;
        DWORD startTook = 0;
        std::thread starter([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                velmora::ComPtr<IQXAServer> own = ServiceRoot();
                startTook = TimeOf([&] { started = own ? own->Start() : E_FAIL; });
            }
            CoUninitialize();
        });
        Sleep(2000);
        took = TimeOf([&] { EXPECT_EQ(server->Stop(), S_OK); });
        starter.join();
        EXPECT_LT(took, 5000u) << "Stop during a Start";
        EXPECT_LT(startTook, 9000u) << "the Start that the Stop cancelled";
        EXPECT_TRUE(FAILED(started));
        EXPECT_EQ(StatusOf(server.Get()), ssStopped);
        sim.Command("patch {\"udp_silent\": false}");
    }
    CoUninitialize();
    StopTheService();
}

// Clients in other processes that keep the link busy (link_client.exe `mode` <ready file>
// <seconds> `extra`). Ready() once each has taken a lease or read once; Join() ends them (each
// ends when its ready file goes) and gives their outputs.
class BusyClients {
public:
    BusyClients(int count, const std::wstring& mode, const std::wstring& extra = L"") : outputs_(count) {
        for (int i = 0; i < count; ++i) {
            ready_.push_back(BinPath(L"svchost\\busy" + std::to_wstring(i) + L".ready"));
            DeleteFileW(ready_.back().c_str());
            const std::wstring command = L"\"" + BinPath(L"svchost\\link_client.exe") + L"\" " + mode + L" \"" +
                                         ready_.back() + L"\" 300 " + extra;
            threads_.emplace_back([this, command, i] { RunProcess(command, &outputs_[i]); });
        }
    }
    ~BusyClients() { Join(); }
    bool Ready() const {
        for (int i = 0; i < 400; ++i) {
            bool all = true;
            for (const auto& r : ready_) all = all && GetFileAttributesW(r.c_str()) != INVALID_FILE_ATTRIBUTES;
            if (all) return true;
            Sleep(50);
        }
        return false;
    }
    const std::vector<std::string>& Join() {
        for (const auto& r : ready_) DeleteFileW(r.c_str());
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        return outputs_;
    }

private:
    std::vector<std::wstring> ready_;
    std::vector<std::string> outputs_;
    std::vector<std::thread> threads_;
};

VARIANT NoKey() {
    VARIANT none;
    V_VT(&none) = VT_ERROR;
    V_ERROR(&none) = DISP_E_PARAMNOTFOUND;
    return none;
}

// The element at position `index` of one of the root object's collections, as interface I.
template <class I>
velmora::ComPtr<I> ElementOf(IQXAServer* server, HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**), LONG index) {
    velmora::ComPtr<IDispatch> object;
    velmora::ComPtr<IQXACollection> collection;
    velmora::Variant position(index), item;
    velmora::ComPtr<I> element;
    if (SUCCEEDED((server->*get)(object.Receive())) && SUCCEEDED(object.As(&collection)) &&
        collection->Item(*position.Get(), NoKey(), item.Receive()) == S_OK && item.Type() == VT_DISPATCH)
        V_DISPATCH(item.Get())->QueryInterface(__uuidof(I), element.ReceiveVoid());
    return element;
}

// A client in another process that takes the link's lock again each time it can (six threads
// that never end it) holds another client's unit command back about one lease at most: what was
// waiting when a lease ran out goes before that client's next lease. (Served in no order, each
// command would stand one chance in seven at each lease's end.)
TEST_F(ServiceHost, AClientThatKeepsTakingTheLinkHoldsACommandBackOneLeaseAtMost) {
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        velmora::ComPtr<IQXAUnit> unit = ElementOf<IQXAUnit>(server.Get(), &IQXAServer::get_Units, 1);
        ASSERT_TRUE(unit);
        BusyClients taker(1, L"lease", L"6");
        ASSERT_TRUE(taker.Ready()) << "the client took no lease";
        const std::string commands[] = {"5A 05 0F 01", "5A 05 0F 00", "5A 05 0F 01", "5A 05 0F 00"};  // on, off
        for (size_t i = 0; i < std::size(commands); ++i) {
            const int from = sim.Number("count");
            HRESULT sent = E_FAIL;
            std::thread command([&] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                sent = i % 2 ? unit->Off(NoKey()) : unit->On(NoKey());
                CoUninitialize();
            });
            // From the command's call to its frame at the controller.
            bool through = false;
            const DWORD took = TimeOf([&] {
                through = sim.Command("wait RX " + commands[i] + " from=" + std::to_string(from) + " timeout=30");
            });
            // A command still held back has its turn once the client has gone.
            if (!through) taker.Join();
            command.join();
            EXPECT_TRUE(through) << "command " << i + 1 << " did not reach the controller in 30 s";
            EXPECT_EQ(sent, S_OK) << "command " << i + 1;
            EXPECT_LT(took, 10000u) << "command " << i + 1 << " waited past two leases (a lease is 5 s)";
        }
        const std::string out = taker.Join()[0];
        EXPECT_NE(out.find("CLIENT-DONE"), std::string::npos) << out;
        EXPECT_EQ(out.find("TAKEN=0 "), std::string::npos) << out;
    }
    CoUninitialize();
    StopTheService();
}

// The controller drops its session while two clients in other processes read its status in
// loops, and a zone changes around the reconnect. Until the new session's login is done nothing
// else reaches the controller (which would refuse it), and the change is seen: also when the
// refresh its event asked for is the very request that finds the session gone.
TEST_F(ServiceHost, AReconnectSendsOnlyTheLoginFirstAndLosesNoChange) {
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    SerialLineAgain serialAgain;  // the next tests start on the serial line again, whatever happens here
    LinkedSimulator sim(true);
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    // As a controller does: a new session must log in before anything else is answered; and it
    // takes its time to set one up, while the readers' requests come.
    ASSERT_TRUE(sim.Command("patch {\"login_per_session\": true, \"session_delay\": 0.5}"));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        server->Stop();
        ASSERT_EQ(UseNetworkHandler(server.Get(), sim.UdpPort(), kFactoryKeyText), S_OK);
        ASSERT_EQ(server->Start(), S_OK);
        velmora::ComPtr<IQXAZone> zone = ElementOf<IQXAZone>(server.Get(), &IQXAServer::get_Zones, 1);
        ASSERT_TRUE(zone);
        auto condition = [&]() -> LONG {
            velmora::Variant value;
            if (FAILED(zone->get_CurrCondition(value.Receive())) || value.Type() != VT_I4) return -1;
            return V_I4(value.Get());
        };
        ASSERT_EQ(condition(), 0);
        BusyClients readers(2, L"read");
        ASSERT_TRUE(readers.Ready()) << "the readers read nothing";

        const struct {
            const char* what;
            const char* drop;    // how the session goes
            const char* status;  // zone 1's status after the change: its condition is its low bits
        } cases[] = {
            {"the session dropped, then the change", "drop-session", "16 01 7F"},
            {"the change's refresh meets the drop", "fault drop 1 match=150101", "16 02 7F"},
        };
        for (const auto& c : cases) {
            const LONG changed = std::stol(std::string(c.status).substr(3, 2), nullptr, 16) & 3;
            const int from = sim.Number("count");
            const ULONGLONG dropped = GetTickCount64();
            ASSERT_TRUE(sim.Command(c.drop)) << c.what;
            ASSERT_TRUE(sim.Command(std::string("reply 15 01 01 = ") + c.status)) << c.what;
            ASSERT_TRUE(sim.Command("event 0401")) << c.what;
            DWORD seenAfter = 0;
            while (GetTickCount64() - dropped < 60000 && !seenAfter) {
                Sleep(250);
                if (condition() == changed) seenAfter = static_cast<DWORD>(GetTickCount64() - dropped);
            }
            EXPECT_NE(seenAfter, 0u) << c.what << ": the zone change was not seen";
            // One request's tries (11 x 3 s) find the session gone, then one reconnect.
            EXPECT_LT(seenAfter, 50000u) << c.what;
            const std::string log = sim.Answer("log " + std::to_string(from));
            EXPECT_NE(log.find("login accepted"), std::string::npos) << c.what << ": no new login";
            size_t refused = 0;
            for (size_t at = log.find(" ; no session,"); at != std::string::npos; at = log.find(" ; no session,", at + 1))
                ++refused;
            EXPECT_EQ(refused, 0u) << c.what << ": requests that reached the controller before the login:\n"
                                   << log.substr(log.find("secure session opened") == std::string::npos
                                                     ? 0
                                                     : log.rfind('\n', log.find("secure session opened")) + 1,
                                                 3000);
            EXPECT_EQ(StatusOf(server.Get()), ssInteractive) << c.what;
        }
        server->Stop();
        for (const std::string& out : readers.Join()) {
            EXPECT_NE(out.find("CLIENT-DONE"), std::string::npos) << out;
            EXPECT_EQ(out.find("READS=0 "), std::string::npos) << out;
        }
    }
    CoUninitialize();
    StopTheService();
}

// The script's stream object registered in the prefix while a test runs.
class ScriptStreamObject {
public:
    ScriptStreamObject() : module_(LoadLibraryW(BinPath(L"teststream\\FileStream.dll").c_str())) {
        auto registerServer = module_ ? reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(module_, "DllRegisterServer"))
                                      : nullptr;
        registered_ = registerServer && registerServer() == S_OK;
    }
    ~ScriptStreamObject() {
        if (!module_) return;
        auto unregisterServer = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(module_, "DllUnregisterServer"));
        if (unregisterServer) unregisterServer();
        FreeLibrary(module_);
    }
    bool Registered() const { return registered_; }

private:
    HMODULE module_;
    bool registered_ = false;
};

// The line of the script's output that starts with `key`, without the key.
std::string ScriptLine(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return "(missing)";
}

// A script as a real client: its variables reach Item by reference; a failing element or
// collection gives the message text of its own code; an element saves into the script's own bag
// and stream while they read the element's Name back from the script's process (each read-back is
// a call from another thread of the service's while the save is under way: the element's lock
// must not be held meanwhile, or the script hangs), and refuses to load from them before it reads
// anything.
TEST_F(ServiceHost, AScriptIsAClientWithItsVariablesItsErrorsAndItsOwnBagAndStream) {
    ScriptStreamObject streams;
    ASSERT_TRUE(streams.Registered()) << "the script's stream object";
    const std::string file = TempPath("velmora-zone.stream");
    DeleteFileA(file.c_str());
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    std::string output;
    RunScript(SourcePath(L"tests\\service\\script_client.vbs"), &output,
              L"\"" + std::wstring(file.begin(), file.end()) + L"\"");
    ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;

    EXPECT_EQ(ScriptLine(output, "BYREF-POSITION="), "2 Garage") << output;
    EXPECT_EQ(ScriptLine(output, "BYREF-KEY="), "2") << output;
    EXPECT_EQ(ScriptLine(output, "BYREF-NAME="), "Network") << output;

    EXPECT_EQ(ScriptLine(output, "ELEMENT-ERROR="), "C0000005 The user name, user code or session cookie is not valid.")
        << output;
    const std::string collection = ScriptLine(output, "COLLECTION-ERROR=");
    EXPECT_EQ(collection.rfind("80004001 ", 0), 0u) << output;
    EXPECT_GT(collection.size(), std::string("80004001 ").size()) << "a description: " << output;
    EXPECT_EQ(collection.find("user code"), std::string::npos) << "an earlier failure's text: " << output;

    // Each step read the Name back at least once while the element wrote or read.
    auto reads = [&](const std::string& key) {
        const std::string line = ScriptLine(output, key);
        const size_t at = line.find(" reads ");
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
    };
    EXPECT_EQ(ScriptLine(output, "BAG-SAVE=").rfind("0 ", 0), 0u) << output;
    EXPECT_NE(ScriptLine(output, "BAG-SAVE=").find("NAME=Freeze Sensor;"), std::string::npos) << output;
    EXPECT_GT(reads("BAG-SAVE="), 0) << output;
    // A client loads nothing into an element (E_ACCESSDENIED, error 70 to a script): neither its
    // bag nor its stream is read, and the element is unchanged.
    EXPECT_EQ(ScriptLine(output, "BAG-LOAD=").rfind("46 ", 0), 0u) << output;
    EXPECT_EQ(reads("BAG-LOAD="), reads("BAG-SAVE=")) << output;
    EXPECT_NE(ScriptLine(output, "BAG-LOAD=").find("name Freeze Sensor"), std::string::npos) << output;
    EXPECT_EQ(ScriptLine(output, "STREAM-SAVE=").rfind("0 ", 0), 0u) << output;
    EXPECT_GT(reads("STREAM-SAVE="), reads("BAG-LOAD=")) << output;
    EXPECT_EQ(ScriptLine(output, "STREAM-LOAD=").rfind("46 ", 0), 0u) << output;
    EXPECT_EQ(reads("STREAM-LOAD="), reads("STREAM-SAVE=")) << output;
    EXPECT_NE(ScriptLine(output, "STREAM-LOAD=").find("name Freeze Sensor"), std::string::npos) << output;
    StopTheService();
    DeleteFileA(file.c_str());
}

// ---------------------------------------------------------------------------------------
// What serves the service's own code, and what only an administrator reads, from another process

// A collection of the root object by its getter; empty when it cannot be had.
velmora::ComPtr<IQXACollection> RootCollectionOf(IQXAServer* server, HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**)) {
    velmora::ComPtr<IDispatch> object;
    velmora::ComPtr<IQXACollection> collection;
    if (SUCCEEDED((server->*get)(object.Receive()))) object.As(&collection);
    return collection;
}

long CountOf(IQXACollection* collection) {
    long count = -1;
    if (collection) collection->get_Count(&count);
    return count;
}

// The item at `position` of a collection (null when there is none).
velmora::ComPtr<IDispatch> ItemOf(IQXACollection* collection, long position) {
    velmora::Variant index(position), item;
    VARIANT noKey;
    V_VT(&noKey) = VT_ERROR;
    V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
    if (!collection || collection->Item(*index.Get(), noKey, item.Receive()) != S_OK || item.Type() != VT_DISPATCH)
        return {};
    return velmora::ComPtr<IDispatch>(V_DISPATCH(item.Get()));
}

// Polls until `done` holds, for at most `ms`.
template <class F>
bool WaitUntil(F done, DWORD ms = 15000) {
    for (const ULONGLONG end = GetTickCount64() + ms; !done(); Sleep(100))
        if (GetTickCount64() > end) return false;
    return true;
}

// The root object's collections by their getters, as a client reaches them.
struct RootCollectionGetter {
    const char* name;
    HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**);
};
const RootCollectionGetter kRootCollections[] = {
    {"Areas", &IQXAServer::get_Areas},       {"AudioSources", &IQXAServer::get_AudioSources},
    {"AudioZones", &IQXAServer::get_AudioZones}, {"Buttons", &IQXAServer::get_Buttons},
    {"Codes", &IQXAServer::get_Codes},       {"Events", &IQXAServer::get_Events},
    {"SystemEvents", &IQXAServer::get_SystemEvents}, {"Expansions", &IQXAServer::get_Expansions},
    {"Messages", &IQXAServer::get_Messages}, {"TemperatureSensors", &IQXAServer::get_TemperatureSensors},
    {"Thermostats", &IQXAServer::get_Thermostats}, {"Units", &IQXAServer::get_Units},
    {"Zones", &IQXAServer::get_Zones},
};

// The heard lines of a listener's output, each "<who> <method> <values>" (the time left out).
std::vector<std::string> HeardLines(const std::string& output) {
    std::vector<std::string> heard;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("HEARD ", 0) != 0) continue;
        std::istringstream words(line.substr(6));
        std::string who, method, at, rest;
        words >> who >> method >> at;
        std::getline(words, rest);
        heard.push_back(who + " " + method + rest);
    }
    return heard;
}

// An arming of area 1 in the security log and a change of zone 5 among the system events, both
// kept and fired by the time this returns.
void RaiseAnEventInEachLog(ControllerSimulator& sim, IQXAServer* server) {
    velmora::ComPtr<IQXACollection> log = RootCollectionOf(server, &IQXAServer::get_Events);
    velmora::ComPtr<IQXACollection> system = RootCollectionOf(server, &IQXAServer::get_SystemEvents);
    const long logged = CountOf(log.Get()), raised = CountOf(system.Get());
    ASSERT_TRUE(sim.Command("log-record 00 00 01 01 01 00 01 30 02 00 01 00"));
    ASSERT_TRUE(sim.Command("event 0405"));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(log.Get()) > logged && CountOf(system.Get()) > raised; }))
        << "the controller's events were not kept";
    Sleep(1500);  // and fired
}

// A client in another process neither fires nor keeps an event: a logged event handed back to
// FireEvent (five times), a system event handed back, system events made up through AddEvent
// (kept, fired, both) and events appended through Add are all refused; the logs keep their
// counts, and a sink and a script's callbacks in other processes hear only what the controller
// raises next. (These members are restricted: scripts and IDispatch::Invoke do not reach them on
// this platform, the vtable does.)
TEST_F(ServiceHost, NoClientInAnotherProcessFiresOrKeepsAnEvent) {
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        velmora::ComPtr<IQXACollection> log = RootCollectionOf(server.Get(), &IQXAServer::get_Events);
        velmora::ComPtr<IQXACollection> system = RootCollectionOf(server.Get(), &IQXAServer::get_SystemEvents);
        ASSERT_TRUE(log && system);
        ASSERT_NO_FATAL_FAILURE(RaiseAnEventInEachLog(sim, server.Get()));  // events to hand back
        const long logged = CountOf(log.Get()), raised = CountOf(system.Get());

        const std::wstring sinkReady = BinPath(L"svchost\\forge-sink.ready"),
                           scriptReady = BinPath(L"svchost\\forge-script.ready");
        DeleteFileW(sinkReady.c_str());
        DeleteFileW(scriptReady.c_str());
        std::string sinkOut, scriptOut;
        std::thread sink([&] {
            RunProcess(L"\"" + BinPath(L"svchost\\event_listener.exe") + L"\" \"" + sinkReady + L"\" 1 60", &sinkOut);
        });
        std::thread script([&] {
            RunScript(SourcePath(L"tests\\service\\event_listener.js"), &scriptOut, L"\"" + scriptReady + L"\" 1 60");
        });
        EXPECT_TRUE(WaitUntil([&] {
            return GetFileAttributesW(sinkReady.c_str()) != INVALID_FILE_ATTRIBUTES &&
                   GetFileAttributesW(scriptReady.c_str()) != INVALID_FILE_ATTRIBUTES;
        }, 60000)) << "the listeners did not get ready";

        velmora::ComPtr<IDispatch> loggedEvent = ItemOf(log.Get(), 1), systemEvent = ItemOf(system.Get(), 1);
        ASSERT_TRUE(loggedEvent && systemEvent);
        velmora::ComPtr<IQXASystemEvents> adder;
        ASSERT_EQ(system.As(&adder), S_OK);
        SYSTEMTIME now;
        GetLocalTime(&now);
        VARIANT when;
        VariantInit(&when);
        V_VT(&when) = VT_DATE;
        SystemTimeToVariantTime(&now, &V_DATE(&when));
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        auto asArgument = [](IDispatch* object) {
            VARIANT v;
            V_VT(&v) = VT_DISPATCH;
            V_DISPATCH(&v) = object;
            return v;
        };
        const velmora::Variant arming(0x3704L), zoneFive(0x0405L);
        const struct {
            const char* what;
            std::function<HRESULT()> call;
        } forgeries[] = {
            {"FireEvent of the logged event", [&] { return server->FireEvent(loggedEvent.Get()); }},
            {"FireEvent of the system event", [&] { return server->FireEvent(systemEvent.Get()); }},
            {"AddEvent kept", [&] { return adder->AddEvent(*arming.Get(), when, VARIANT_TRUE, VARIANT_FALSE); }},
            {"AddEvent fired", [&] { return adder->AddEvent(*arming.Get(), when, VARIANT_FALSE, VARIANT_TRUE); }},
            {"AddEvent kept and fired", [&] { return adder->AddEvent(*zoneFive.Get(), when, VARIANT_TRUE, VARIANT_TRUE); }},
            {"Add of the logged event to the log", [&] { return log->Add(asArgument(loggedEvent.Get()), noKey); }},
            {"Add of the system event to the system events",
             [&] { return system->Add(asArgument(systemEvent.Get()), noKey); }},
        };
        for (int replay = 1; replay <= 5; ++replay)
            EXPECT_EQ(server->FireEvent(loggedEvent.Get()), E_ACCESSDENIED) << "replay " << replay;
        for (const auto& forgery : forgeries) EXPECT_EQ(forgery.call(), E_ACCESSDENIED) << forgery.what;

        Sleep(1500);  // what a forgery fired has reached the listeners by now
        EXPECT_EQ(CountOf(log.Get()), logged) << "the log kept a forged event";
        EXPECT_EQ(CountOf(system.Get()), raised) << "the system events kept a forged event";
        // The controller's next event is the first one they hear.
        EXPECT_TRUE(sim.Command("event 0406"));
        sink.join();
        script.join();
        for (const auto& [via, out] : {std::pair<std::string, std::string*>{"sink", &sinkOut}, {"callback", &scriptOut}}) {
            EXPECT_EQ((std::vector<std::string>{via + " OnSystemEvent type=17 code=1030",
                                                via + " OnSystemZoneStatusChange type=17 code=1030"}),
                      HeardLines(*out))
                << *out;
        }
    }
    StopTheServiceThenLeaveTheApartment();
}

// The objects of the running service a client in another process reaches: the root object, its
// thirteen collections, an event of each log and the communications handlers, by name.
std::vector<std::pair<std::string, velmora::ComPtr<IUnknown>>> ReachableObjects(IQXAServer* server) {
    std::vector<std::pair<std::string, velmora::ComPtr<IUnknown>>> objects;
    objects.emplace_back("the root object", velmora::ComPtr<IUnknown>(server));
    for (const auto& c : kRootCollections) {
        velmora::ComPtr<IQXACollection> collection = RootCollectionOf(server, c.get);
        if (!collection) continue;
        objects.emplace_back(c.name, velmora::ComPtr<IUnknown>(collection.Get()));
        if (std::string(c.name) == "Events" || std::string(c.name) == "SystemEvents")
            if (velmora::ComPtr<IDispatch> event = ItemOf(collection.Get(), 1))
                objects.emplace_back(std::string("an event of ") + c.name, velmora::ComPtr<IUnknown>(event.Get()));
    }
    for (const auto& [name, handler] :
         {std::pair<const char*, velmora::ComPtr<IUnknown>>{"the serial handler", ServiceHandler<IQXACommHandlerSerial>(server).Get()},
          {"the network handler", ServiceHandler<IQXACommHandlerNetwork>(server).Get()}})
        if (handler) objects.emplace_back(name, handler);
    return objects;
}

// Members the type library keeps from scripts that a program of ours reads from another process
// as an administrator: the setup's items (C++ clients read them; the users' codes are among them).
const std::set<std::wstring> kKeptForAdministrators = {L"IQXAServer.SystemParametersInfo (get)"};

// Every member the service's type library keeps from scripts (restricted or hidden: the
// collections' polling, filling and refreshing, the root object's Reset, InitCollections and
// FireEvent, AddEvent, the events' values), tried on every object a client reaches that has it,
// through the vtable and through IDispatch: each is refused, save the few kept for
// administrators. Nothing was stopped, emptied or added: the counts stay and the polling goes on.
// With `administrator` false the caller's check says no (the test build's hook), and those few
// are refused as well.
void TryEveryMemberKeptFromScripts(IQXAServer* server, bool administrator) {
    velmora::ComPtr<ITypeLib> library;
    ASSERT_EQ(LoadRegTypeLib(LIBID_QXACOMMSRVLib, 1, 0, 0, library.Receive()), S_OK);
    const std::vector<RestrictedMember> members = RestrictedMembersOf(library.Get());
    ASSERT_GE(members.size(), 10u);
    const auto objects = ReachableObjects(server);
    std::map<std::string, long> before;
    for (const auto& c : kRootCollections) before[c.name] = CountOf(RootCollectionOf(server, c.get).Get());
    ASSERT_GT(before["Zones"], 0);
    ASSERT_GT(before["Units"], 0);
    for (const RestrictedMember& member : members) {
        const std::wstring wideLabel = member.Label();
        const std::string label = Narrow(wideLabel);
        const bool open = administrator && kKeptForAdministrators.count(wideLabel) > 0;
        int tried = 0;
        for (const auto& [name, object] : objects) {
            velmora::ComPtr<IUnknown> typed;
            velmora::ComPtr<IDispatch> dispatch;
            if (FAILED(object->QueryInterface(member.iid, typed.ReceiveVoid())) || FAILED(object.As(&dispatch))) continue;
            ++tried;
            const HRESULT throughVtable = CallThroughVtable(object.Get(), member);
            const HRESULT throughDispatch = CallThroughDispatch(dispatch.Get(), member);
            // IDispatch::Invoke of this platform does not reach a restricted member at all.
            EXPECT_TRUE(throughDispatch == E_ACCESSDENIED || throughDispatch == DISP_E_MEMBERNOTFOUND)
                << label << " of " << name << " through IDispatch: 0x" << std::hex << throughDispatch;
            if (open)
                EXPECT_NE(throughVtable, E_ACCESSDENIED) << label << " of " << name;
            else
                EXPECT_EQ(throughVtable, E_ACCESSDENIED) << label << " of " << name;
        }
        EXPECT_GT(tried, 0) << "no object of the service to try " << label << " on";
    }

    Sleep(1500);
    EXPECT_EQ(StatusOf(server), ssInteractive);
    for (const auto& c : kRootCollections)
        EXPECT_EQ(CountOf(RootCollectionOf(server, c.get).Get()), before[c.name]) << c.name;
}

// A client's own bag that answers every name with one number.
class NumberBag : public IPropertyBag {
public:
    explicit NumberBag(LONG number) : number_(number) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        *out = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(LPCOLESTR, VARIANT* value, IErrorLog*) override {
        VariantInit(value);
        V_VT(value) = VT_I4;
        V_I4(value) = number_;
        return S_OK;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return S_OK; }

private:
    LONG number_;
};

TEST_F(ServiceHost, NoClientInAnotherProcessReachesTheMembersThatServeTheService) {
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());  // a log that has not seen the record raised below
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        velmora::ComPtr<IQXACollection> system = RootCollectionOf(server.Get(), &IQXAServer::get_SystemEvents);
        ASSERT_NO_FATAL_FAILURE(RaiseAnEventInEachLog(sim, server.Get()));  // their events' values are tried too
        ASSERT_NO_FATAL_FAILURE(TryEveryMemberKeptFromScripts(server.Get(), true));
        // The elements' status parser, which only the collections' refresh feeds: a status made
        // up for zone 1 is refused, and the zone keeps the controller's.
        velmora::ComPtr<IDispatch> zone = ItemOf(RootCollectionOf(server.Get(), &IQXAServer::get_Zones).Get(), 1);
        velmora::ComPtr<IQXAZone> typed;
        velmora::ComPtr<IPersistMemory> parser;
        ASSERT_TRUE(zone && SUCCEEDED(zone.As(&typed)));
        ASSERT_EQ(zone.As(&parser), S_OK);
        velmora::Variant before, after;
        ASSERT_EQ(typed->get_CurrCondition(before.Receive()), S_OK);
        BYTE madeUp[] = {0x01, 0x03, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(parser->Load(madeUp, sizeof madeUp), E_ACCESSDENIED);
        ASSERT_EQ(typed->get_CurrCondition(after.Receive()), S_OK);
        EXPECT_EQ(VarCmp(before.Get(), after.Get(), 0, 0), static_cast<HRESULT>(VARCMP_EQ));
        // An event's values through its persistence, as through its puts: a client's bag loads
        // none into an event of either log.
        for (auto get : {&IQXAServer::get_Events, &IQXAServer::get_SystemEvents}) {
            velmora::ComPtr<IDispatch> event = ItemOf(RootCollectionOf(server.Get(), get).Get(), 1);
            velmora::ComPtr<IPersistPropertyBag> persist;
            ASSERT_TRUE(event && SUCCEEDED(event.As(&persist)));
            auto typeOf = [&](velmora::Variant* type) {
                velmora::ComPtr<IQXAEvent> logged;
                velmora::ComPtr<IQXASystemEvent> raised;
                if (SUCCEEDED(event.As(&logged))) return logged->get_Type(type->Receive());
                if (SUCCEEDED(event.As(&raised))) return raised->get_Type(type->Receive());
                return E_NOINTERFACE;
            };
            velmora::Variant typeBefore, typeAfter;
            ASSERT_EQ(typeOf(&typeBefore), S_OK);
            NumberBag bag(7);
            EXPECT_EQ(persist->Load(&bag, nullptr), E_ACCESSDENIED);
            ASSERT_EQ(typeOf(&typeAfter), S_OK);
            EXPECT_EQ(VarCmp(typeBefore.Get(), typeAfter.Get(), 0, 0), static_cast<HRESULT>(VARCMP_EQ));
        }
        // The system events are still polled: the controller's next event is kept.
        const long raised = CountOf(system.Get());
        EXPECT_TRUE(sim.Command("event 0406"));
        EXPECT_TRUE(WaitUntil([&] { return CountOf(system.Get()) == raised + 1; })) << "the system events stopped";
    }
    CoUninitialize();
    StopTheService();
}

// ---------------------------------------------------------------------------------------
// No client in another process rewrites an element the service keeps

// A client's own bag holding a stranger's values for every name; it counts the service's reads.
class StrangerBag : public IPropertyBag {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        *out = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        ++reads;
        VariantInit(value);
        const std::wstring n = name ? name : L"";
        if (n == L"NAME" || n == L"FRIENDLYNAME") {
            V_VT(value) = VT_BSTR;
            V_BSTR(value) = SysAllocString(L"Intruder");
        } else if (n == L"DISPLAY") {
            V_VT(value) = VT_BOOL;
            V_BOOL(value) = VARIANT_FALSE;
        } else {
            V_VT(value) = VT_I4;
            V_I4(value) = 200;
        }
        return S_OK;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return S_OK; }

    std::atomic<int> reads{0};
};

// The five entries every element's stream begins with, written here by hand with a stranger's
// values: index 200, ID 200, "Intruder" as name and friendly name, hidden.
std::string StrangerStreamBytes() {
    std::string bytes;
    auto add = [&](ULONG value, size_t size) {
        for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    auto addText = [&](const wchar_t* text) {
        const size_t length = wcslen(text);
        add(static_cast<ULONG>(2 * length + 2), 4);
        for (size_t i = 0; i <= length; ++i) add(text[i], 2);
    };
    add(0x900, 4);   // version
    add(200, 4);     // INDEX
    add(200, 2);     // ID
    addText(L"Intruder");  // NAME
    add(VT_BSTR, 2);  // FRIENDLYNAME, a property: its type, then the text
    addText(L"Intruder");
    add(0, 2);  // DISPLAY
    return bytes;
}

velmora::ComPtr<IStream> StreamHolding(const std::string& bytes) {
    velmora::ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    if (stream && !bytes.empty()) {
        stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    }
    return stream;
}

std::string StreamContent(IStream* stream) {
    STATSTG stat = {};
    if (!stream || FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return {};
    std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(&bytes[0], static_cast<ULONG>(bytes.size()), &got);
    return bytes;
}

ULONGLONG StreamPosition(IStream* stream) {
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER at = {};
    stream->Seek(zero, STREAM_SEEK_CUR, &at);
    return at.QuadPart;
}

// What a client sees of an element: its ID, index and name, and all of its values as the XML
// it writes into the client's stream.
struct ElementView {
    LONG id = -1, index = -1;
    std::wstring name;
    std::string xml;
};

ElementView ViewOf(IDispatch* element) {
    ElementView view;
    velmora::ComPtr<IQXACollectionElement> e;
    if (!element || FAILED(element->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid()))) return view;
    velmora::Variant id, index;
    velmora::Bstr name;
    if (SUCCEEDED(e->get_ID(id.Receive())) && id.Type() == VT_I4) view.id = V_I4(id.Get());
    if (SUCCEEDED(e->get_Index(index.Receive())) && index.Type() == VT_I4) view.index = V_I4(index.Get());
    if (SUCCEEDED(e->get_Name(name.Receive())) && name.Get()) view.name = name.Get();
    velmora::ComPtr<IStream> xml = StreamHolding({});
    VARIANT to;
    V_VT(&to) = VT_UNKNOWN;
    V_UNKNOWN(&to) = xml.Get();
    if (SUCCEEDED(e->SaveXMLSnippet(to))) view.xml = StreamContent(xml.Get());
    return view;
}

// A command frame of the controller as the simulator logs it, without its CRC.
std::string CommandFrameText(BYTE command, BYTE parameter1, LONG number) {
    char text[40];
    snprintf(text, sizeof text, "5A 05 0F %02X %02X %02X %02X", command, parameter1,
             static_cast<unsigned>((number >> 8) & 0xFF), static_cast<unsigned>(number & 0xFF));
    return text;
}

// The issue's probe against one element of every collection of the running service, from this
// process: its stream and bag loads (a stranger's values written by hand, and the values another
// element of the collection saved into this process's stream) are all refused before anything is
// read from the client's stream or bag, while its saves stay open; its ID, index, name and every
// value it writes as XML stay the controller's, the collection still finds it by its ID, and a
// command sent through it reaches the controller for its own number. Zone 3 is made a temperature
// sensor (zone type 80) and the controller reports an expansion module, so that every collection
// has an element.
TEST_F(ServiceHost, NoClientInAnotherProcessLoadsValuesIntoAnElement) {
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());  // the setup below is downloaded at the start
    LinkedSimulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    ASSERT_TRUE(sim.Command("patch {\"setup\": {\"set\": {\"782\": 80}}}"));  // zone 3's type
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        // The expansions are read from the system status when a client first asks for them: the
        // controller reports a module then (past where this model's areas' refresh expects the
        // status to end), and the status the areas expect afterwards.
        ASSERT_TRUE(sim.Command("patch {\"status\": {\"expansions\": [\"05 64\"]}}"));
        ASSERT_GT(CountOf(RootCollectionOf(server.Get(), &IQXAServer::get_Expansions).Get()), 0);
        ASSERT_TRUE(sim.Command("patch {\"status\": {\"expansions\": []}}"));
        const velmora::Variant code(L"1234");  // user 1's
        // The command each element sends and its frame for that element's number; no command for
        // the elements that have none.
        using Command = std::function<HRESULT(IDispatch*)>;
        auto as = [](IDispatch* element, REFIID iid, void** out) { return element->QueryInterface(iid, out); };
        const struct {
            const char* collection;
            HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**);
            Command command;
            BYTE code, parameter1;
        } cases[] = {
            {"Areas", &IQXAServer::get_Areas,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXAArea> area;
                 HRESULT hr = as(e, __uuidof(IQXAArea), area.ReceiveVoid());
                 return FAILED(hr) ? hr : area->AllOn();
             },
             0x03, 0},
            {"Zones", &IQXAServer::get_Zones,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXAZone> zone;
                 HRESULT hr = as(e, __uuidof(IQXAZone), zone.ReceiveVoid());
                 return FAILED(hr) ? hr : zone->Bypass(*code.Get());
             },
             0x04, 1},
            {"Units", &IQXAServer::get_Units,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXAUnit> unit;
                 HRESULT hr = as(e, __uuidof(IQXAUnit), unit.ReceiveVoid());
                 return FAILED(hr) ? hr : unit->On(NoKey());
             },
             0x01, 0},
            {"Thermostats", &IQXAServer::get_Thermostats,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXAThermostat> thermostat;
                 HRESULT hr = as(e, __uuidof(IQXAThermostat), thermostat.ReceiveVoid());
                 return FAILED(hr) ? hr : thermostat->put_SystemMode(*velmora::Variant(1L).Get());
             },
             0x44, 1},
            {"TemperatureSensors", &IQXAServer::get_TemperatureSensors,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXATemperatureSensor> sensor;
                 HRESULT hr = as(e, __uuidof(IQXATemperatureSensor), sensor.ReceiveVoid());
                 return FAILED(hr) ? hr : sensor->put_HeatSetpointF(*velmora::Variant(72L).Get());
             },
             0x42, 124},
            {"Messages", &IQXAServer::get_Messages,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXAMessage> message;
                 HRESULT hr = as(e, __uuidof(IQXAMessage), message.ReceiveVoid());
                 return FAILED(hr) ? hr : message->Log();
             },
             0x51, 0},
            {"Buttons", &IQXAServer::get_Buttons,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXAButton> button;
                 HRESULT hr = as(e, __uuidof(IQXAButton), button.ReceiveVoid());
                 return FAILED(hr) ? hr : button->Execute();
             },
             0x07, 0},
            {"Codes", &IQXAServer::get_Codes, nullptr, 0, 0},
            {"Expansions", &IQXAServer::get_Expansions, nullptr, 0, 0},
            {"AudioZones", &IQXAServer::get_AudioZones,
             [&](IDispatch* e) {
                 velmora::ComPtr<IQXAAudioZone> zone;
                 HRESULT hr = as(e, __uuidof(IQXAAudioZone), zone.ReceiveVoid());
                 return FAILED(hr) ? hr : zone->put_VolumeLevel(40);
             },
             0x71, 40},
            {"AudioSources", &IQXAServer::get_AudioSources, nullptr, 0, 0},
        };
        const std::string stranger = StrangerStreamBytes();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.collection);
            velmora::ComPtr<IQXACollection> collection = RootCollectionOf(server.Get(), c.get);
            velmora::ComPtr<IDispatch> element = ItemOf(collection.Get(), 1), other = ItemOf(collection.Get(), 2);
            ASSERT_TRUE(element) << "the collection holds no element";
            const ElementView before = ViewOf(element.Get());
            ASSERT_GT(before.id, 0);
            ASSERT_FALSE(before.xml.empty());

            // What a client may load from: the stranger's entries, and another element's own save.
            std::vector<std::pair<const char*, std::string>> sources = {{"the stranger's entries", stranger}};
            velmora::ComPtr<IPersistStreamInit> otherSaves;
            velmora::ComPtr<IStream> saved = StreamHolding({});
            if (other && SUCCEEDED(other.As(&otherSaves)) && otherSaves->Save(saved.Get(), FALSE) == S_OK)
                sources.emplace_back("the second element's save", StreamContent(saved.Get()));

            velmora::ComPtr<IPersistStreamInit> streamInit;
            velmora::ComPtr<IPersistStream> stream;
            element.As(&streamInit);
            element.As(&stream);
            // Units answer no stream interface; every other element answers both.
            EXPECT_EQ(std::string(c.collection) != "Units", streamInit && stream);
            for (const auto& [what, bytes] : sources) {
                if (streamInit) {
                    velmora::ComPtr<IStream> from = StreamHolding(bytes);
                    EXPECT_EQ(streamInit->Load(from.Get()), E_ACCESSDENIED) << "IPersistStreamInit, " << what;
                    EXPECT_EQ(StreamPosition(from.Get()), 0u) << "read from the client's stream: " << what;
                }
                if (stream) {
                    velmora::ComPtr<IStream> from = StreamHolding(bytes);
                    EXPECT_EQ(stream->Load(from.Get()), E_ACCESSDENIED) << "IPersistStream, " << what;
                    EXPECT_EQ(StreamPosition(from.Get()), 0u) << "read from the client's stream: " << what;
                }
            }
            velmora::ComPtr<IPersistPropertyBag> bagged;
            ASSERT_EQ(element.As(&bagged), S_OK);
            StrangerBag bag;
            EXPECT_EQ(bagged->Load(&bag, nullptr), E_ACCESSDENIED) << "IPersistPropertyBag";
            EXPECT_EQ(bag.reads.load(), 0) << "read from the client's bag";

            // Saving stays open to clients.
            EXPECT_EQ(bagged->Save(&bag, FALSE, TRUE), S_OK) << "IPersistPropertyBag::Save";
            if (streamInit) {
                velmora::ComPtr<IStream> into = StreamHolding({});
                EXPECT_NE(streamInit->Save(into.Get(), FALSE), E_ACCESSDENIED) << "IPersistStreamInit::Save";
            }

            const ElementView after = ViewOf(element.Get());
            EXPECT_EQ(after.id, before.id);
            EXPECT_EQ(after.index, before.index);
            EXPECT_EQ(Narrow(after.name), Narrow(before.name));
            EXPECT_EQ(after.xml, before.xml) << "every value of the element";
            // The collection finds it where it was, and by its own number.
            EXPECT_EQ(ViewOf(ItemOf(collection.Get(), 1).Get()).id, before.id);
            velmora::Variant byNumber;
            VARIANT key;
            V_VT(&key) = VT_I4;
            V_I4(&key) = before.id;
            ASSERT_EQ(collection->Item(*velmora::Variant(1L).Get(), key, byNumber.Receive()), S_OK);
            EXPECT_EQ(ViewOf(V_DISPATCH(byNumber.Get())).index, before.index);

            if (!c.command) continue;
            const int from = sim.Number("count");
            const HRESULT sent = c.command(element.Get());  // S_FALSE: the refresh after it found no status
            EXPECT_TRUE(SUCCEEDED(sent)) << "the command: 0x" << std::hex << sent;
            EXPECT_TRUE(sim.Command("wait RX " + CommandFrameText(c.code, c.parameter1, before.id) +
                                    " from=" + std::to_string(from) + " timeout=30"))
                << "the command for the element's own number";
            EXPECT_EQ(sim.Number("count RX " + CommandFrameText(c.code, c.parameter1, 200) + " from=" +
                                 std::to_string(from)),
                      0)
                << "a command for the stranger's number";
        }
    }
    StopTheServiceThenLeaveTheApartment();  // the service wrote into this process's streams
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());  // the setup with the sensor
}

// The controller's access code, the network handler's key (read, or saved into a client's stream)
// and the setup's items go to a client in another process only when it is an administrator (under Wine every caller is one; the test
// build's hook makes the check say no). Writing them stays open, and the service's own use of
// them goes on for any client: SaveSetup stores the key, Stop and Start log in with the code.
TEST_F(ServiceHost, SecretsGoToAdministratorsOnly) {
    // The next tests start on the serial line again, and as administrators.
    struct Restore {
        ~Restore() {
            RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kTestKey, "VELMORA_NOT_ADMINISTRATOR");
            if (CurrentServiceStatus().dwCurrentState != SERVICE_STOPPED) StopServiceAndWait();
            WaitForServiceState(SERVICE_STOPPED);
            DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
        }
    } restore;
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    LinkedSimulator sim(true);
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        server->Stop();
        ASSERT_EQ(UseNetworkHandler(server.Get(), sim.UdpPort(), kFactoryKeyText), S_OK);
        ASSERT_EQ(server->Start(), S_OK);
        velmora::ComPtr<IQXACommHandlerNetwork> network = ServiceHandler<IQXACommHandlerNetwork>(server.Get());
        ASSERT_TRUE(network);
        ASSERT_NO_FATAL_FAILURE(RaiseAnEventInEachLog(sim, server.Get()));

        // A string property read: the code it answers, and its text ("(null)" for none).
        auto readText = [](std::function<HRESULT(BSTR*)> get, std::wstring* value) {
            BSTR text = reinterpret_cast<BSTR>(1);
            HRESULT hr = get(&text);
            *value = text ? text : L"(null)";
            SysFreeString(text);
            return hr;
        };
        const struct {
            const char* what;
            std::function<HRESULT(std::wstring*)> read;
        } reads[] = {
            {"AccessCode",
             [&](std::wstring* value) { return readText([&](BSTR* t) { return server->get_AccessCode(t); }, value); }},
            {"PrivateKey",
             [&](std::wstring* value) { return readText([&](BSTR* t) { return network->get_PrivateKey(t); }, value); }},
            {"SystemParametersInfo",
             [&](std::wstring* value) {
                 velmora::Variant areas(1L), result;
                 HRESULT hr = server->get_SystemParametersInfo(*areas.Get(), result.Receive());
                 *value = result.Type() == VT_I4 ? std::to_wstring(V_I4(result.Get())) : L"(none)";
                 return hr;
             }},
        };
        std::wstring code;
        ASSERT_EQ(reads[0].read(&code), S_OK);
        EXPECT_EQ(code.size(), 4u) << Narrow(code);
        const std::wstring readByAnAdministrator[] = {code, kFactoryKeyText, L"2"};
        for (size_t i = 1; i < std::size(reads); ++i) {
            std::wstring value;
            EXPECT_EQ(reads[i].read(&value), S_OK) << reads[i].what;
            EXPECT_EQ(value, readByAnAdministrator[i]) << reads[i].what;
        }
        // The handler's settings saved into a client's own stream carry the key as well.
        auto keyInSavedSettings = [&](HRESULT* saved) {
            velmora::ComPtr<IPersistStreamInit> persist;
            velmora::ComPtr<IStream> stream;
            *saved = network.As(&persist);
            if (SUCCEEDED(*saved)) *saved = CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
            if (SUCCEEDED(*saved)) *saved = persist->Save(stream.Get(), FALSE);
            if (!stream) return false;
            STATSTG stat = {};
            stream->Stat(&stat, STATFLAG_NONAME);
            std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
            LARGE_INTEGER origin = {};
            stream->Seek(origin, STREAM_SEEK_SET, nullptr);
            ULONG read = 0;
            stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
            const std::string key(reinterpret_cast<const char*>(kFactoryKeyText), sizeof kFactoryKeyText - sizeof(wchar_t));
            return bytes.find(key) != std::string::npos;
        };
        HRESULT saved = E_FAIL;
        EXPECT_TRUE(keyInSavedSettings(&saved)) << "the key in the saved settings";
        EXPECT_EQ(saved, S_OK);
        std::string script;
        RunScript(SourcePath(L"tests\\service\\read_secrets.vbs"), &script);
        EXPECT_EQ(ScriptLine(script, "ACCESS-CODE="), Narrow(code)) << script;
        EXPECT_EQ(ScriptLine(script, "PRIVATE-KEY="), Narrow(kFactoryKeyText)) << script;

        SetString(HKEY_LOCAL_MACHINE, kTestKey, "VELMORA_NOT_ADMINISTRATOR", "1");
        for (const auto& r : reads) {
            std::wstring value;
            EXPECT_EQ(r.read(&value), E_ACCESSDENIED) << r.what;
            EXPECT_TRUE(value == L"(null)" || value == L"(none)") << r.what << " gave " << Narrow(value);
        }
        EXPECT_FALSE(keyInSavedSettings(&saved)) << "the key saved into a client's stream";
        EXPECT_TRUE(FAILED(saved)) << "saving the handler's settings for a client: 0x" << std::hex << saved;
        script.clear();
        RunScript(SourcePath(L"tests\\service\\read_secrets.vbs"), &script);
        EXPECT_EQ(ScriptLine(script, "ACCESS-CODE="), "DENIED") << script;
        EXPECT_EQ(ScriptLine(script, "PRIVATE-KEY="), "DENIED") << script;
        EXPECT_NE(script.find("SCRIPT-DONE"), std::string::npos) << script;
        ASSERT_NO_FATAL_FAILURE(TryEveryMemberKeptFromScripts(server.Get(), false));

        // Written by anyone; used by the service for anyone.
        EXPECT_EQ(network->put_PrivateKey(velmora::Bstr(L"00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF").Get()), S_OK);
        EXPECT_EQ(network->put_PrivateKey(velmora::Bstr(kFactoryKeyText).Get()), S_OK);
        EXPECT_EQ(server->put_AccessCode(velmora::Bstr(code.c_str()).Get()), S_OK);
        EXPECT_EQ(server->SaveSetup(), S_OK) << "the handler's settings, its key among them";
        EXPECT_EQ(server->Stop(), S_OK);
        EXPECT_EQ(server->Start(), S_OK) << "logged in with the stored code and key";
        EXPECT_EQ(StatusOf(server.Get()), ssInteractive);

        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kTestKey, "VELMORA_NOT_ADMINISTRATOR");
        std::wstring key;
        EXPECT_EQ(reads[1].read(&key), S_OK);
        EXPECT_EQ(key, kFactoryKeyText) << "the key the start loaded";
    }
    CoUninitialize();
}

// A collection writes its XML from its list as it stands, without waiting for a round of status
// requests that holds the item mutex: here the units' own round while the controller answers none
// of their requests (a client in another process cannot start a round).
TEST_F(ServiceHost, ACollectionSavesItsXmlWhileARoundOfRequestsWaitsForTheController) {
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        ASSERT_TRUE(server);
        velmora::ComPtr<IDispatch> entry;
        velmora::ComPtr<IQXACollection> units;
        ASSERT_EQ(server->get_Units(entry.Receive()), S_OK);
        ASSERT_EQ(entry.As(&units), S_OK);
        velmora::ComPtr<IStream> stream;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
        VARIANT to;
        V_VT(&to) = VT_UNKNOWN;
        V_UNKNOWN(&to) = stream.Get();
        ASSERT_TRUE(sim.Command("fault silence 0x17"));
        // The units' update thread asks for a unit's status and waits one time-out (3 s) for the
        // reply, holding the item mutex from before it asked until then.
        const int from = sim.Number("count");
        ASSERT_TRUE(sim.Command("wait RX 5A 03 17 from=" + std::to_string(from) + " timeout=10"));
        const ULONGLONG asked = GetTickCount64();
        EXPECT_EQ(units->SaveXML(to), S_OK);
        const ULONGLONG savedAfter = GetTickCount64() - asked;
        sim.Command("fault clear");
        // Back well within the round's wait: the save did not wait for the round.
        EXPECT_LT(savedAfter, 2500u) << "the save waited for the round";
        STATSTG stat = {};
        stream->Stat(&stat, STATFLAG_NONAME);
        std::string xml(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG got = 0;
        if (!xml.empty()) stream->Read(&xml[0], static_cast<ULONG>(xml.size()), &got);
        EXPECT_NE(xml.find("<UNITS><UNIT><INDEX>1</INDEX>"), std::string::npos) << xml;
        EXPECT_TRUE(xml.size() >= 15 && xml.substr(xml.size() - 15) == "</UNIT></UNITS>") << xml;
    }
    StopTheServiceThenLeaveTheApartment();  // the service held this process's stream
}

// ---------------------------------------------------------------------------------------
// The data file: the security log across a stop of the process at any moment, and a file whose
// structure is damaged byte by byte

// Record n of these tests' security log: a plain entry n minutes into 1 March, its number in
// the data (parameter 1 the low byte, parameter 2 the high one).
std::string LogBody(int n) {
    char text[64];
    snprintf(text, sizeof text, "00 00 01 03 %02X %02X %02X 83 %02X 00 %02X 00", 1 + n / 1440, (n / 60) % 24, n % 60,
             n & 0xFF, n >> 8);
    return text;
}
int LogNumber(long data) { return static_cast<int>((data & 0xFF) | ((data >> 16) & 0xFF) << 8); }

// Records first to last logged by the controller at once (no download sees a part of them).
bool LogOnController(ControllerSimulator& sim, int first, int last) {
    std::string line = "log-record ";
    for (int n = first; n <= last; ++n) line += (n == first ? "" : ", ") + LogBody(n);
    return sim.Command(line);
}

// The numbers of the records in the running service's log, in its order; with `count` only,
// just as many zeros.
std::vector<int> LoggedNumbers(bool count = false) {
    std::vector<int> numbers;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server = ServiceRoot();
        velmora::ComPtr<IQXACollection> log = server ? RootCollectionOf(server.Get(), &IQXAServer::get_Events) : nullptr;
        const long n = CountOf(log.Get());
        if (count) numbers.assign(n > 0 ? n : 0, 0);
        for (long i = 1; !count && i <= n; ++i) {
            velmora::ComPtr<IDispatch> item = ItemOf(log.Get(), i);
            velmora::ComPtr<IQXAEvent> event;
            velmora::Variant data, value;
            if (!item || FAILED(item.As(&event)) || FAILED(event->get_Data(data.Get())) ||
                FAILED(VariantChangeType(value.Get(), data.Get(), 0, VT_I4)))
                numbers.push_back(-1);
            else
                numbers.push_back(LogNumber(V_I4(value.Get())));
        }
    }
    CoUninitialize();
    return numbers;
}
long LoggedCount() { return static_cast<long>(LoggedNumbers(true).size()); }

std::vector<int> Numbered(int first, int last) {
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

// Waits until the service's log holds `count` records and two more rounds of its download have
// gone by, so that a record taken twice would show.
bool LogSettlesAt(ControllerSimulator& sim, long count) {
    if (!WaitUntil([&] { return LoggedCount() >= count; }, 60000)) return false;
    const std::string request = "count RX 5A 01 0D";
    const int rounds = sim.Number(request);
    return WaitUntil([&] { return sim.Number(request) >= rounds + 2; }, 20000);
}

// A stream of the service's data file replaced, the service stopped.
void ReplaceDataStream(const wchar_t* name, const cfl::Bytes& bytes) {
    velmora::ComPtr<IStorage> file;
    ASSERT_EQ(StgOpenStorage(BinPath(L"testbuild\\QXAINFO.DAT").c_str(), nullptr,
                             STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, file.Receive()),
              S_OK);
    velmora::ComPtr<IStream> stream;
    ASSERT_EQ(file->CreateStream(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.Receive()),
              S_OK);
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
}

// A stream of the service's data file as it stands, the service stopped; empty when missing.
cfl::Bytes DataStream(const wchar_t* name) {
    velmora::ComPtr<IStorage> file;
    velmora::ComPtr<IStream> stream;
    if (FAILED(StgOpenStorage(BinPath(L"testbuild\\QXAINFO.DAT").c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                              nullptr, 0, file.Receive())) ||
        FAILED(file->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Receive())))
        return {};
    cfl::Bytes bytes(1 << 20);
    ULONG got = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    bytes.resize(got);
    return bytes;
}

// The copies of damaged data files beside the service, removed.
void RemoveDamagedCopies() {
    for (int n = 0; n < 100; ++n)
        DeleteFileW(BinPath(n ? L"testbuild\\QXAINFO." + std::to_wstring(n) + L".BAD" : L"testbuild\\QXAINFO.BAD").c_str());
}

// The service started on no data file against a controller that holds records 1 to 240 of the
// log, and back once they are kept.
// The service's data file written again with the same streams, Events' bytes last: a file of
// the service grows where its streams and its directory need room, so a stream added after the
// log grew (a test's older build's Names) may lie past Events.
void WriteEventsLast() {
    const std::wstring data = BinPath(L"testbuild\\QXAINFO.DAT");
    const std::wstring made = BinPath(L"testbuild\\QXAINFO.TMP");
    std::vector<std::pair<std::wstring, cfl::Bytes>> streams;
    {
        velmora::ComPtr<IStorage> file;
        ASSERT_EQ(StgOpenStorage(data.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, file.Receive()),
                  S_OK);
        velmora::ComPtr<IEnumSTATSTG> each;
        ASSERT_EQ(file->EnumElements(0, nullptr, 0, each.Receive()), S_OK);
        STATSTG stat;
        while (each->Next(1, &stat, nullptr) == S_OK) {
            streams.emplace_back(stat.pwcsName, cfl::Bytes());
            CoTaskMemFree(stat.pwcsName);
        }
    }
    for (auto& s : streams) s.second = DataStream(s.first.c_str());
    std::stable_partition(streams.begin(), streams.end(), [](const auto& s) { return s.first != L"Events"; });
    {
        velmora::ComPtr<IStorage> file;
        ASSERT_EQ(StgCreateDocfile(made.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, file.Receive()),
                  S_OK);
        // Every entry first, so the directory lies before the streams' bytes.
        std::vector<velmora::ComPtr<IStream>> opened(streams.size());
        for (size_t i = 0; i < streams.size(); ++i)
            ASSERT_EQ(file->CreateStream(streams[i].first.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                         0, 0, opened[i].Receive()),
                      S_OK);
        for (size_t i = 0; i < streams.size(); ++i)
            ASSERT_EQ(opened[i]->Write(streams[i].second.data(), static_cast<ULONG>(streams[i].second.size()), nullptr),
                      S_OK);
    }
    const cfl::Bytes bytes = cfl::ReadFileBytes(made);
    DeleteFileW(made.c_str());
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(cfl::WriteFileBytes(data, bytes));
}

void StartAfreshWithALog(LinkedSimulator& sim) {
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    RemoveDamagedCopies();
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    ASSERT_TRUE(LogOnController(sim, 1, 240));
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    ASSERT_TRUE(LogSettlesAt(sim, 240));
}

// The security log keeps each record the controller logged once: a state left behind its
// records (what a stop of the process between the two writes leaves) takes none of them twice,
// and an Events stream damaged at a record keeps the records before it while the rest come again
// from the controller, which still holds them.
TEST_F(ServiceHost, TheSecurityLogTakesNoRecordTwiceAndLeavesNoneBehind) {
    const std::wstring data = BinPath(L"testbuild\\QXAINFO.DAT");
    LinkedSimulator sim;
    ASSERT_NO_FATAL_FAILURE(StartAfreshWithALog(sim));
    ASSERT_EQ(Numbered(1, 240), LoggedNumbers());
    StopTheService();

    // The state names record 220, the records up to 240 are kept.
    const cfl::Bytes state = DataStream(L"EventsState");
    ASSERT_EQ(16u, state.size());
    const cfl::Bytes frame220 = Frame(FromHex(LogBody(220).c_str()));
    ReplaceDataStream(L"EventsState", cfl::Bytes(frame220.begin(), frame220.begin() + 16));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    ASSERT_TRUE(LogSettlesAt(sim, 240));
    EXPECT_EQ(Numbered(1, 240), LoggedNumbers()) << "records 221 to 240 taken twice";
    StopTheService();
    EXPECT_EQ(Hex(state), Hex(DataStream(L"EventsState"))) << "the state names record 240 again";

    // Record 100's type is none the log keeps: 99 stay, and the controller's log fills the gap.
    cfl::Bytes events = DataStream(L"Events");
    ASSERT_EQ(4u + 240 * 18, events.size()) << "dated records of 18 bytes";
    events[4 + 99 * 18] = 77;
    ReplaceDataStream(L"Events", events);
    ASSERT_FALSE(HasFatalFailure());
    const std::string log = bin_ + "\\SRVRLOG.XML";
    const size_t before = ReadText(log).size();
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    ASSERT_TRUE(LogSettlesAt(sim, 240));
    EXPECT_EQ(Numbered(1, 240), LoggedNumbers()) << "the records the controller still holds";
    StopTheService();
    const std::string text = ReadText(log).substr(std::min(before, ReadText(log).size()));
    EXPECT_NE(text.find("stream Events did not read whole: its record 100 of 240 is none the log writes"),
              std::string::npos)
        << text;

    DeleteFileW(data.c_str());
    RemoveDamagedCopies();
}

// A record alike the newest kept one (an arming of area 2 by user 2 in the same minute) is a new
// one when a record of a type the log keeps no event of came between: the state names that one,
// and the state alone ends the download. Kept once, fired to a sink in another process, and still
// kept once after a restart; the service had come back from a stop before it came.
TEST_F(ServiceHost, TheSecurityLogTakesARecordAlikeTheNewestKeptWithAnotherTypeBetween) {
    const std::wstring data = BinPath(L"testbuild\\QXAINFO.DAT");
    DeleteFileW(data.c_str());
    RemoveDamagedCopies();
    LinkedSimulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    // 1 January: type 48 at 18:00, type 49 at 18:30, type 7 at 18:30.
    const std::string armed = "00 00 01 01 01 12 1E 31 02 00 02 00";
    ASSERT_TRUE(sim.Command("log-record 00 00 01 01 01 12 00 30 01 00 01 00, " + armed + ", 00 00 01 01 01 12 1E 07 00 00 00 00"));
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    ASSERT_TRUE(LogSettlesAt(sim, 2));
    ASSERT_EQ(2, LoggedCount());
    StopTheService();
    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    ASSERT_TRUE(LogSettlesAt(sim, 2));

    const std::wstring ready = BinPath(L"svchost\\alike.ready");
    DeleteFileW(ready.c_str());
    std::string heard;
    std::thread listener(
        [&] { RunProcess(L"\"" + BinPath(L"svchost\\event_listener.exe") + L"\" \"" + ready + L"\" 1 40", &heard); });
    EXPECT_TRUE(WaitUntil([&] { return GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES; }, 60000))
        << "the listener did not get ready";
    EXPECT_TRUE(sim.Command("log-record " + armed));
    listener.join();
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string values = " type=49 data=131074 time=" + std::to_string(now.wYear) + "-01-01T18:30";
    EXPECT_EQ((std::vector<std::string>{"sink OnEvent" + values, "sink OnArmEvent" + values}), HeardLines(heard)) << heard;
    EXPECT_TRUE(LogSettlesAt(sim, 3));
    EXPECT_EQ(3, LoggedCount());
    StopTheService();

    ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
    EXPECT_TRUE(LogSettlesAt(sim, 3));
    EXPECT_EQ(3, LoggedCount()) << "the record alike is kept once";
    StopTheService();
    DeleteFileW(data.c_str());
}

// The numbers of the records in the data file's Events stream (the service stopped): dated
// records of 18 bytes (type, the date as a VARIANT, data).
std::vector<int> FiledNumbers() {
    const cfl::Bytes events = DataStream(L"Events");
    std::vector<int> numbers;
    const ULONG count = events.size() >= 4 ? cfl::At(events, 0) : 0;
    for (ULONG i = 0; i < count && 4 + (i + 1) * 18 <= events.size(); ++i)
        numbers.push_back(LogNumber(static_cast<long>(cfl::At(events, 4 + i * 18 + 14))));
    return numbers;
}

// The service started by the control manager, as after a restart of the machine: it starts its
// root object from the data file (the serial handler's defaults reach the simulator on COM1).
// Back once its start's download of the log and `rounds` more have gone by.
void StartByTheControlManager(ControllerSimulator& sim, DWORD was, int rounds) {
    const std::string from = " from=" + std::to_string(sim.Number("count"));
    {
        ScHandle service(OpenTheService(SERVICE_START));
        ASSERT_TRUE(service);
        ASSERT_TRUE(StartServiceA(service.Get(), 0, nullptr)) << GetLastError();
    }
    ASSERT_TRUE(WaitUntil([&] {
        const SERVICE_STATUS_PROCESS status = CurrentServiceStatus();
        return status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != was;
    }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return sim.Number("count RX 5A 01 0D" + from) >= 1 + rounds; }, 60000))
        << "the log was not read";
}

// The test extension whose sink records what it is handed, and the file it writes beside itself.
const char kRecordingExtension[] = "{6E1B3D52-8F0A-4C7E-9B21-5D4A7C3E9F18}";
const char kServerExtensionsKey[] = "SOFTWARE\\Corvella\\Velmora\\Server Extensions";

void ListTheRecordingExtension(bool listed) {
    const std::string clsid = std::string("CLSID\\") + kRecordingExtension;
    const std::string entry = std::string(kServerExtensionsKey) + "\\" + kRecordingExtension;
    if (listed) {
        SetString(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", nullptr, Narrow(BinPath(L"svchost\\recording_extension.dll")));
        SetString(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", "ThreadingModel", "Both");
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, entry.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS)
            RegCloseKey(key);
    } else {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, clsid.c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, clsid.c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, entry.c_str());
    }
}

// How often the recording extension was handed each record, by its number.
std::map<int, int> HandedOnCounts() {
    std::map<int, int> counts;
    for (const std::string& line : ReadLines(Narrow(BinPath(L"svchost\\handed-on.log")))) ++counts[atoi(line.c_str())];
    return counts;
}

// Sixteen kills of the service's process after a push of 150 records, and a start after each:
// every record is on file once, in the controller's order, and every record is handed on (to a
// sink in the service that takes 50 ms over each, an extension of these tests), at most the one
// being handed on at a kill twice. The first ten kill 1 to 59 ms (at random) after the data file
// began to change, while the records are written; the other six 0.1 to 5 s after, while they
// are handed on. Wine keeps a killed server's classes registered for the rest of the prefix's session
// (no client reaches the next one), so this test runs in a prefix of its own and reaches the
// service only through the control manager, the data file and the extension's file.
TEST_F(ServiceHost, KilledAtAnyMomentTheServiceKeepsEachLogRecordOnce) {
    if (!getenv("VELMORA_SERVICE_KILLS")) GTEST_SKIP() << "the kills run in a prefix of their own (service_kill_test)";
    const std::wstring data = BinPath(L"testbuild\\QXAINFO.DAT"), handed = BinPath(L"svchost\\handed-on.log");
    DeleteFileW(data.c_str());
    DeleteFileW(handed.c_str());
    RemoveDamagedCopies();
    ListTheRecordingExtension(true);
    LinkedSimulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    ASSERT_NO_FATAL_FAILURE(StartByTheControlManager(sim, 0, 1));
    const unsigned seed = static_cast<unsigned>(GetTickCount64());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int total = 0, kills = 0;
    for (int round = 1; round <= 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const DWORD pid = CurrentServiceStatus().dwProcessId;
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        ASSERT_TRUE(process) << GetLastError();
        WIN32_FILE_ATTRIBUTE_DATA was = {}, now = {};
        ASSERT_TRUE(GetFileAttributesExW(data.c_str(), GetFileExInfoStandard, &was));
        ASSERT_TRUE(LogOnController(sim, total + 1, total + 150));
        total += 150;
        const bool changed = WaitUntil(
            [&] {
                GetFileAttributesExW(data.c_str(), GetFileExInfoStandard, &now);
                return CompareFileTime(&was.ftLastWriteTime, &now.ftLastWriteTime) != 0 ||
                       was.nFileSizeLow != now.nFileSizeLow;
            },
            30000);
        Sleep(round <= 10 ? 1 + random() % 59 : 100 + random() % 4900);
        const BOOL ended = TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
        ASSERT_TRUE(changed) << "the file never changed";
        ASSERT_TRUE(ended) << GetLastError();
        ++kills;
        // Wine's control manager still takes the service for running: a start runs it again.
        ASSERT_NO_FATAL_FAILURE(StartByTheControlManager(sim, pid, 2));
    }
    // The last start hands on what the kills left, as long as it keeps handing on.
    bool allHanded = false;
    for (size_t was = 0;;) {
        allHanded = WaitUntil([&] { return HandedOnCounts().size() >= static_cast<size_t>(total); }, 30000);
        const size_t now = HandedOnCounts().size();
        if (allHanded || now == was) break;
        was = now;
    }
    StopTheService();
    ListTheRecordingExtension(false);
    const std::vector<int> filed = FiledNumbers();
    EXPECT_EQ(static_cast<size_t>(total), filed.size()) << "records on file";
    EXPECT_EQ(Numbered(1, total), filed);

    const std::map<int, int> counts = HandedOnCounts();
    std::vector<int> never, twice;
    for (int n = 1; n <= total; ++n) {
        const auto it = counts.find(n);
        if (it == counts.end()) never.push_back(n);
        for (int extra = 1; it != counts.end() && extra < it->second; ++extra) twice.push_back(n);
    }
    EXPECT_TRUE(allHanded) << "records never handed on: " << never.size();
    EXPECT_EQ(std::vector<int>(), never) << "records never handed on";
    EXPECT_LE(twice.size(), static_cast<size_t>(kills)) << "records handed on again: " << ::testing::PrintToString(twice);
    std::vector<int> strange;
    for (const auto& handed : counts)
        if (handed.first < 1 || handed.first > total) strange.push_back(handed.first);
    EXPECT_EQ(std::vector<int>(), strange) << "numbers handed on that no record has";
    RecordProperty("handed_on_twice", static_cast<int>(twice.size()));
    int copies = 0;
    for (int n = 0; n < 100; ++n)
        copies += GetFileAttributesW(BinPath(n ? L"testbuild\\QXAINFO." + std::to_wstring(n) + L".BAD"
                                               : L"testbuild\\QXAINFO.BAD").c_str()) != INVALID_FILE_ATTRIBUTES;
    RecordProperty("damaged_copies", copies);
    DeleteFileW(data.c_str());
    DeleteFileW(handed.c_str());
    RemoveDamagedCopies();
}

// The serial handler's baud rate the data file keeps in these tests: not its default.
constexpr LONG kStoredBaudRate = 19200;

// The running service started on a file whose structure is damaged byte by byte keeps what its
// chains hold: a header whose small-stream cutoff is not 4096 is read with 4096 (every stream
// whole); a stream whose directory size runs past its chain keeps its whole records (Events
// its 240, Setup its settings). A damaged Names.2 is never stood in for by an older build's
// Names (the names come again from the controller), and a friendly name's display flag of 2
// loads as shown, with the friendly names after it. A file cut short keeps the whole records of
// the sectors still there; a header the storage refuses, a table that lost its own mark, a
// size short of its chain (the handler lies past it), a state the controller never sent are
// damage like any other; a size that puts Events in the small sectors of the friendly names
// leaves them theirs; an older build's friendly names, the only ones, stay when part of the
// directory is lost. Each damage is in the server log and the file as found lies beside it.
// The controller's log is empty by then, and it names zone 1 otherwise, so what shows comes
// from the file.
TEST_F(ServiceHost, TheServiceKeepsWhatADamagedFilesChainsHold) {
    const std::wstring data = BinPath(L"testbuild\\QXAINFO.DAT");
    {
        LinkedSimulator sim;
        ASSERT_NO_FATAL_FAILURE(StartAfreshWithALog(sim));
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            velmora::ComPtr<IQXAServer> server = ServiceRoot();
            ASSERT_TRUE(server);
            velmora::ComPtr<IQXAServerConfig> config;
            ASSERT_EQ(server.As(&config), S_OK);
            ASSERT_EQ(config->put_DownloadNames(VARIANT_FALSE), S_OK);
            velmora::ComPtr<IDispatch> current;
            velmora::ComPtr<IQXACommHandlerSerial> serial;
            ASSERT_EQ(config->get_CommunicationsHandler(current.Receive()), S_OK);
            ASSERT_EQ(current.As(&serial), S_OK);
            ASSERT_EQ(serial->put_BaudRate(*velmora::Variant(kStoredBaudRate).Get()), S_OK);
            ASSERT_EQ(config->SaveSetup(), S_OK);
            velmora::ComPtr<IQXACollection> zones = RootCollectionOf(server.Get(), &IQXAServer::get_Zones);
            velmora::ComPtr<IDispatch> garage = ItemOf(zones.Get(), 2);
            velmora::ComPtr<IQXACollectionElement> element;
            ASSERT_TRUE(garage && SUCCEEDED(garage.As(&element)));
            velmora::Bstr side(L"Side Door");
            ASSERT_EQ(element->put_FriendlyName(side.Get()), S_OK);
            // A long one too: the friendly names then run through the small sector that bears the
            // number of Events' first sector, as in a file with more of them.
            velmora::ComPtr<IDispatch> back = ItemOf(zones.Get(), 3);
            velmora::ComPtr<IQXACollectionElement> third;
            ASSERT_TRUE(back && SUCCEEDED(back.As(&third)));
            velmora::Bstr note((L"Back Door, " + std::wstring(700, L'.')).c_str());
            ASSERT_EQ(third->put_FriendlyName(note.Get()), S_OK);
            ASSERT_EQ(server->SaveFriendlyNames(), S_OK);
        }
        CoUninitialize();
        StopTheService();
    }
    // An older build's names beside the current ones.
    const BYTE stale[] = {1, 0, 0, 0, 1, 0, 10, 0, 0, 0, 'S', 't', 'a', 'l', 'e', ' ', 'D', 'o', 'o', 'r'};
    ReplaceDataStream(L"Names", cfl::Bytes(stale, stale + sizeof stale));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(WriteEventsLast());
    const cfl::Bytes good = cfl::ReadFileBytes(data);
    ASSERT_FALSE(good.empty());

    // A stream's directory size, or a byte of the stream, changed in place.
    auto sizeOf = [](cfl::Bytes* file, const wchar_t* name) {
        return file->data() + cfl::EntryOffset(*file, cfl::FindEntry(*file, name)) + 0x78;
    };
    auto streamByte = [](cfl::Bytes* file, const wchar_t* name, size_t at) {
        const ULONG entry = cfl::FindEntry(*file, name);
        const size_t unit = cfl::EntryAt(*file, entry).size >= 4096 ? 512 : 64;
        return file->data() + cfl::StreamUnitOffsets(*file, entry)[at / unit] + at % unit;
    };
    // Events, 240 dated records of 18 bytes in large sectors, is the last stream of the file: a
    // file cut short takes its last sector first.
    const ULONG events = cfl::FindEntry(good, L"Events");
    ASSERT_EQ(4u + 240 * 18, cfl::EntryAt(good, events).size);
    const size_t lastSector = cfl::StreamUnitOffsets(good, events).back();
    for (const wchar_t* name : {L"Setup", L"SystemSetup", L"Names.2", L"Names", L"FriendlyNames.2", L"EventsState"})
        ASSERT_LE(cfl::StreamEnd(good, cfl::FindEntry(good, name)), lastSector) << "Events is the last stream";
    ASSERT_LE(cfl::StructuresEnd(good), lastSector);
    const long wholeBeforeLast = static_cast<long>((cfl::StreamUnitOffsets(good, events).size() - 1) * 512 - 4) / 18;
    // Read as a small stream, Events would begin in a small sector of the friendly names.
    const std::vector<ULONG> area = cfl::ChainFrom(good, cfl::EntryAt(good, 0).start);
    const ULONG eventsStart = cfl::EntryAt(good, events).start;
    ASSERT_LT(eventsStart / 8, area.size());
    const std::vector<size_t> friendly = cfl::StreamUnitOffsets(good, cfl::FindEntry(good, L"FriendlyNames.2"));
    const size_t eventsStartAsSmall = cfl::SectorOffset(area[eventsStart / 8]) + eventsStart % 8 * 64;
    ASSERT_NE(std::find(friendly.begin(), friendly.end(), eventsStartAsSmall), friendly.end())
        << "small sector " << eventsStart << " is the friendly names'";
    // The same friendly names in an older build's stream alone, and the directory's tree led to
    // an entry past its end from a leaf of it: part of the directory is lost, no stream.
    cfl::Bytes olderFriendly = good;
    {
        const cfl::Bytes names = DataStream(L"FriendlyNames.2");
        ASSERT_FALSE(names.empty());
        const std::wstring path = BinPath(L"testbuild\\QXAINFO.TMP");
        ASSERT_TRUE(cfl::WriteFileBytes(path, good));
        {
            velmora::ComPtr<IStorage> file;
            ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                     file.Receive()),
                      S_OK);
            ASSERT_EQ(file->DestroyElement(L"FriendlyNames.2"), S_OK);
            velmora::ComPtr<IStream> stream;
            ASSERT_EQ(file->CreateStream(L"FriendlyNames", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                         stream.Receive()),
                      S_OK);
            ASSERT_EQ(stream->Write(names.data(), static_cast<ULONG>(names.size()), nullptr), S_OK);
        }
        olderFriendly = cfl::ReadFileBytes(path);
        DeleteFileW(path.c_str());
        bool led = false;
        for (ULONG i = 1; !led && i < cfl::DirectorySectors(olderFriendly).size() * 4; ++i) {
            const size_t at = cfl::EntryOffset(olderFriendly, i);
            if (olderFriendly[at + 0x42] == 2 && cfl::At(olderFriendly, at + 0x44) == 0xFFFFFFFF) {
                cfl::Put(&olderFriendly, at + 0x44, 100);
                led = true;
            }
        }
        ASSERT_TRUE(led) << "a stream entry with no left sibling";
    }
    const struct {
        const char* what;
        std::function<void(cfl::Bytes*)> damage;
        const char* reported;  // null: nothing
        const wchar_t* zoneOne;
        long events = 240;
    } cases[] = {
        {"the header's small-stream cutoff 2048", [](cfl::Bytes* b) { cfl::Put(b, 56, 2048); },
         "small-stream cutoff as 2048 bytes", L"Front Door"},
        {"Events' directory size 1000 past its chain", [&](cfl::Bytes* b) { *reinterpret_cast<ULONG*>(sizeOf(b, L"Events")) += 1000; },
         "Events", L"Front Door"},
        {"Setup's directory size 200 past its chain", [&](cfl::Bytes* b) { *reinterpret_cast<ULONG*>(sizeOf(b, L"Setup")) += 200; },
         "Setup", L"Front Door"},
        {"Names.2's first record of a name type the service keeps none of",
         [&](cfl::Bytes* b) { *streamByte(b, L"Names.2", 0) = 77; }, "stream Names.2 did not read whole", L"Gate"},
        {"the first friendly name's display flag 2", [&](cfl::Bytes* b) { *streamByte(b, L"FriendlyNames.2", 6) = 2; },
         nullptr, L"Front Door"},
        {"cut before Events' last sector", [&](cfl::Bytes* b) { b->resize(lastSector); }, "Events", L"Front Door",
         wholeBeforeLast},
        {"cut 100 bytes into Events' last sector", [&](cfl::Bytes* b) { b->resize(lastSector + 100); }, "Events",
         L"Front Door", static_cast<long>(((cfl::StreamUnitOffsets(good, events).size() - 1) * 512 + 100 - 4) / 18)},
        {"the header's count of index sectors 1 where the table needs none", [](cfl::Bytes* b) { cfl::Put(b, 72, 1); },
         "index sectors is 1", L"Front Door"},
        {"the sector table's first entry changed", [](cfl::Bytes* b) { cfl::SetNext(b, 0, 0xFFFFFFFE); },
         "does not mark sector 0", L"Front Door"},
        {"Setup's directory size 30", [&](cfl::Bytes* b) { *reinterpret_cast<ULONG*>(sizeOf(b, L"Setup")) = 30; },
         "Setup does not read whole", L"Front Door"},
        {"EventsState filled with 0xAA",
         [&](cfl::Bytes* b) {
             for (size_t i = 0; i < 16; ++i) *streamByte(b, L"EventsState", i) = 0xAA;
         },
         "stream EventsState did not read whole", L"Front Door"},
        {"Events' directory size 4000, below the cutoff",
         [&](cfl::Bytes* b) { *reinterpret_cast<ULONG*>(sizeOf(b, L"Events")) = 4000; }, "Events", L"Front Door"},
        {"the friendly names in an older build's stream alone, part of the directory lost",
         [&](cfl::Bytes* b) { *b = olderFriendly; }, "tree leads past its end", L"Front Door"},
    };
    LinkedSimulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    ASSERT_TRUE(sim.Command("patch {\"names\": [[1, 1, \"Gate\"], [1, 2, \"Garage\"], [1, 3, \"Back Door\"]]}"));
    const std::string log = bin_ + "\\SRVRLOG.XML";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveDamagedCopies();
        cfl::Bytes found = good;
        c.damage(&found);
        ASSERT_TRUE(cfl::WriteFileBytes(data, found));
        const size_t before = ReadText(log).size();
        ASSERT_NO_FATAL_FAILURE(StartOnSimulator(sim));
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            velmora::ComPtr<IQXAServer> server = ServiceRoot();
            ASSERT_TRUE(server);
            velmora::ComPtr<IQXAServerConfig> config;
            ASSERT_EQ(server.As(&config), S_OK);
            VARIANT_BOOL downloadNames = VARIANT_TRUE;
            config->get_DownloadNames(&downloadNames);
            EXPECT_EQ(VARIANT_FALSE, downloadNames) << "the settings";
            velmora::ComPtr<IDispatch> current;
            velmora::ComPtr<IQXACommHandlerSerial> serial;
            velmora::Variant baud, rate;
            if (SUCCEEDED(config->get_CommunicationsHandler(current.Receive())) && SUCCEEDED(current.As(&serial)))
                serial->get_BaudRate(baud.Get());
            const bool read = SUCCEEDED(VariantChangeType(rate.Get(), baud.Get(), 0, VT_I4));
            EXPECT_EQ(kStoredBaudRate, read ? V_I4(rate.Get()) : -1) << "the handler's settings";
            EXPECT_EQ(c.events, CountOf(RootCollectionOf(server.Get(), &IQXAServer::get_Events).Get())) << "the log";
            velmora::ComPtr<IQXACollection> zones = RootCollectionOf(server.Get(), &IQXAServer::get_Zones);
            std::wstring names[2];
            VARIANT_BOOL shown = VARIANT_FALSE;
            for (long i = 0; i < 2; ++i) {
                velmora::ComPtr<IDispatch> item = ItemOf(zones.Get(), i + 1);
                velmora::ComPtr<IQXACollectionElement> zone;
                velmora::Bstr name;
                if (item && SUCCEEDED(item.As(&zone))) {
                    (i ? zone->get_FriendlyName(name.Receive()) : zone->get_Name(name.Receive()));
                    if (!i) zone->get_Display(&shown);
                }
                names[i] = name.Get() ? name.Get() : L"";
            }
            EXPECT_EQ(c.zoneOne, names[0]) << "zone 1";
            EXPECT_EQ(VARIANT_TRUE, shown) << "zone 1 shown";
            EXPECT_EQ(L"Side Door", names[1]) << "zone 2's friendly name";
        }
        CoUninitialize();
        StopTheService();
        const std::string text = ReadText(log).substr(std::min(before, ReadText(log).size()));
        const cfl::Bytes copy = cfl::ReadFileBytes(BinPath(L"testbuild\\QXAINFO.BAD"));
        if (c.reported) {
            EXPECT_NE(text.find(c.reported), std::string::npos) << text;
            EXPECT_TRUE(copy == found) << "the file as found lies beside it";
        } else {
            EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
            EXPECT_EQ(text.find("did not read whole"), std::string::npos) << text;
            EXPECT_TRUE(copy.empty()) << "nothing to copy aside";
        }
    }
    DeleteFileW(data.c_str());
    RemoveDamagedCopies();
}

TEST_F(ServiceHost, ForegroundServerEndsWhenItsClientReleases) {
    ASSERT_EQ(CurrentServiceStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // COM would start the service for a class that is not running yet; this client must reach
    // the program started here, so the service is disabled meanwhile.
    {
        ScHandle service(OpenTheService(SERVICE_CHANGE_CONFIG));
        ASSERT_TRUE(service);
        ASSERT_TRUE(ChangeServiceConfigA(service.Get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    size_t from = ReadLines(events_).size();
    std::wstring commandLine = L"\"" + BinPath(L"testbuild\\QXACommSrv.exe") + L"\"";
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(StartProcess(nullptr, &commandLine[0], FALSE, 0, nullptr, &si, &pi));

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDispatch* server = nullptr;
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 300 && FAILED(hr); ++i) {
        hr = CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&server));
        if (FAILED(hr)) Sleep(100);
    }
    EXPECT_EQ(hr, S_OK);
    if (server) {
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"Status");
        EXPECT_EQ(server->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        VARIANT status;
        VariantInit(&status);
        DISPPARAMS none = {};
        EXPECT_EQ(server->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &status, nullptr,
                                 nullptr),
                  S_OK);
        VariantClear(&status);
        server->Release();
    }
    CoUninitialize();

    DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the foreground server did not end after its client left";
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    DWORD exitCode = ~0u;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    {
        ScHandle service(OpenTheService(SERVICE_CHANGE_CONFIG));
        ChangeServiceConfigA(service.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    auto lines = ReadLines(events_);
    for (size_t n = from; n < lines.size(); ++n)
        EXPECT_TRUE(lines[n].compare(0, 10, "0x00020064") && lines[n].compare(0, 10, "0x00020065"))
            << "start and stop entries are the service's only: " << lines[n];
}

TEST_F(ServiceHost, LaunchSwitchesOpenTheProductPages) {
    size_t from = ReadLines(commands_).size();
    EXPECT_EQ(Run("-LaunchWeb"), 0u);
    EXPECT_EQ(Run("/launchhelp"), 0u);
    auto lines = ReadLines(commands_);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + from, lines.end()),
              (std::vector<std::string>{"http://localhost/Velmora/\t\t1", "http://localhost/Velmora/help.htm\t\t1"}));
}

TEST_F(ServiceHost, ProgramWithoutItsResourceLibraryEndsWithTheError) {
    // A copy of the program in a folder of its own, without the library beside it.
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string folder = std::string(dir) + "velmora-no-resources";
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string copy = folder + "\\QXACommSrv.exe";
    ASSERT_TRUE(CopyFileA(exe_.c_str(), copy.c_str(), FALSE));
    size_t from = ReadLines(events_).size();
    DWORD exitCode = RunAndWait(L"\"" + std::wstring(copy.begin(), copy.end()) + L"\" -RegServer");
    EXPECT_TRUE(exitCode == ERROR_FILE_NOT_FOUND || exitCode == ERROR_MOD_NOT_FOUND) << exitCode;
    // The library's error, also as the event's data; the source is unnamed.
    char expected[64];
    snprintf(expected, sizeof expected, "0xC0020067 1 0x%08lX",
             static_cast<unsigned long>(HRESULT_FROM_WIN32(exitCode)));
    auto lines = ReadLines(events_);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + from, lines.end()), std::vector<std::string>{expected});
    DeleteFileA(copy.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST_F(ServiceHost, UnregisteringRemovesTheRegistrationAndTheVirtualDirectory) {
    // A running service is stopped first.
    {
        ScHandle service(OpenTheService(SERVICE_START | SERVICE_QUERY_STATUS));
        ASSERT_TRUE(service);
        ASSERT_TRUE(StartServiceA(service.Get(), 0, nullptr)) << GetLastError();
    }
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING));
    size_t commands = ReadLines(commands_).size(), metabase = ReadLines(metabase_).size();
    size_t events = ReadLines(events_).size();
    ASSERT_EQ(Run("/UNREGSERVER"), 0u);
    EXPECT_EQ(WaitForLine(events_, events, {"0x00020065"}), "0x00020065 0 -");

    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle service(OpenServiceA(manager.Get(), kServiceName, SERVICE_QUERY_STATUS));
    EXPECT_FALSE(service);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    for (const std::string& key : {std::string("Nerova.QXAServer"), std::string("Nerova.QXAServer.1"), "CLSID\\" + clsid_,
                                   std::string("AppID\\") + kAppId, std::string("AppID\\QXACommSrv.EXE")})
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << key;
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kEventSourceKey));
    std::string base = std::string(kCommHandlersKey) + "\\";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, base + GuidText(CLSID_QXACommHandlerSerial)));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, base + GuidText(CLSID_QXACommHandlerNetwork)));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kCommHandlersKey)) << "the list itself stays";
    EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, kControllerKey, "ServiceHostTestValue"), "kept");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidText(LIBID_QXACOMMSRVLib))) << "the type library stays";
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Interface\\" + GuidText(IID__DQXAServerEvents) + "\\ProxyStubClsid32"));

    auto lines = ReadLines(metabase_);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + metabase, lines.end()), kRemoveVirtualDirectory);
    EXPECT_EQ(ReadLines(commands_).size(), commands) << "the firewall openings stay";
}

}  // namespace
