// The video extension inside the running service, against the controller simulator: a rule with
// the "Record Video" action fires on a simulated event and the clip named for the rule appears in
// the video folder; a script records through the service's Extensions collection.
//
// The service, the event manager, the video extension and the encoder stand-in are registered
// for this program alone (their lists are one per prefix) and removed again at its end.
#include <winsock2.h>
#include "VistrelLib.h"
#include "TestPaths.h"
#include "ServiceRun.h"
#include "com/Holders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The extension's settings key. SetUpTestSuite resets it with the test device names, and
// TearDownTestSuite removes it.
constexpr wchar_t kVistrelKey[] = L"SOFTWARE\\Corvella\\Vistrel";
constexpr wchar_t kStandInKey[] = L"SOFTWARE\\Corvella\\VelmoraTest\\MediaEncoder";
// The product key whose WebPath value points the service at this suite's web folder.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Corvella\\Velmora";

// The web folder under the temp directory; clips are looked for in its Video subfolder.
// SetUpTestSuite sets it before any test runs.
std::wstring g_web;

// Writes a string value under HKEY_LOCAL_MACHINE, creating the key if needed. The byte count
// includes the terminating null, and the result is not checked.
void SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}
void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

// Loads the library and calls a parameterless export by name. It returns the load error as an
// HRESULT, E_FAIL when the export is absent, and otherwise the export's own result.
HRESULT CallExport(const std::wstring& dll, const char* name) {
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    auto fn = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(module, name));
    return fn ? fn() : E_FAIL;
}

// The controller simulator on COM1 (the serial handler's default port) while a test runs.
class Simulator : public ControllerSimulator {
public:
    Simulator() : ControllerSimulator(".video-sim.ready") {}
};

// The braced text form of the GUID needs 39 characters with its terminator, which the 40-character
// buffer holds.
std::wstring Guid(REFGUID guid) {
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

std::wstring RegText(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t buf[512];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"<none>";
    return buf;
}

bool KeyExists(HKEY root, const std::wstring& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The first file of the video folder matching `pattern`, waited for.
std::wstring WaitForClip(const std::wstring& pattern, DWORD timeoutMs, ULONGLONG* size) {
    // Polls every 100 ms, counting waits rather than reading a clock, so the real wait can exceed
    // timeoutMs by the time the searches take. On timeout it returns an empty name and leaves
    // *size untouched.
    for (DWORD waited = 0; waited < timeoutMs; waited += 100) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((g_web + L"\\Video\\" + pattern).c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            FindClose(find);
            *size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            return data.cFileName;
        }
        Sleep(100);
    }
    return std::wstring();
}

class VideoService : public ::testing::Test {
protected:
    // Runs once for the suite: a fresh video folder with old clips deleted, the settings, the log
    // variables, data files removed, then registration.
    static void SetUpTestSuite() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        g_web = std::wstring(temp) + L"vistrel_service_web";
        CreateDirectoryW(g_web.c_str(), nullptr);
        CreateDirectoryW((g_web + L"\\Video").c_str(), nullptr);
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((g_web + L"\\Video\\*.wmv").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do DeleteFileW((g_web + L"\\Video\\" + data.cFileName).c_str());
            while (FindNextFileW(find, &data));
            FindClose(find);
        }
        SetString(kProductKey, L"WebPath", g_web);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVistrelKey);
        // Device names the extension reads at start; they name test devices, not real ones.
        SetString(kVistrelKey, L"VideoInput", L"Velmora Test Capture");
        SetString(kVistrelKey, L"AudioInput", L"Velmora Test Audio");
        SetString(kVistrelKey, L"ConfigProfile", L"Velmora Test LAN");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
        SetDword(kStandInKey, L"Version", 9);

        // What registration would run is only written down.
        commands_ = std::wstring(temp) + L"vistrel-service-commands.log";
        // Processes started later, such as the service below, inherit these environment variables.
        SetEnvironmentVariableW(L"VELMORA_COMMAND_LOG", commands_.c_str());
        SetEnvironmentVariableW(L"VELMORA_EVENT_LOG", (std::wstring(temp) + L"vistrel-service-events.log").c_str());
        // Data files left by an earlier run are deleted, so the service does not load them.
        DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
        DeleteFileW(BinPath(L"RULEINFO.DAT").c_str());
        // Unregistering first clears a registration left by an earlier run. Its result is ignored,
        // since there may be nothing to remove.
        Service(L"/UnregServer");
        ASSERT_EQ(0u, Service(L"/RegServer"));
        ASSERT_EQ(S_OK, CallExport(BinPath(L"standin\\EncoderStandIn.dll"), "DllRegisterServer"));
        ASSERT_EQ(S_OK, CallExport(BinPath(L"Eventra.dll"), "DllRegisterServer"));
        ASSERT_EQ(S_OK, CallExport(BinPath(L"Vistrel.dll"), "DllRegisterServer"));
    }
    static void TearDownTestSuite() {
        // The service is stopped before its extension and handlers are unregistered.
        StopServiceAndWait();
        CallExport(BinPath(L"Vistrel.dll"), "DllUnregisterServer");
        CallExport(BinPath(L"Eventra.dll"), "DllUnregisterServer");
        CallExport(BinPath(L"standin\\EncoderStandIn.dll"), "DllUnregisterServer");
        Service(L"/UnregServer");
        DeleteFileW(BinPath(L"RULEINFO.DAT").c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVistrelKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"WebPath");
        SetEnvironmentVariableW(L"VELMORA_COMMAND_LOG", nullptr);
        SetEnvironmentVariableW(L"VELMORA_EVENT_LOG", nullptr);
    }
    // The service stopped, and no rule of the tests before records on an event its next start brings.
    static void StopWithNoRules() {
        ASSERT_TRUE(StopServiceAndWait());
        // The rule file is deleted only after the stop has completed.
        DeleteFileW(BinPath(L"RULEINFO.DAT").c_str());
    }
    // Runs the test build's service executable with the given switches and returns its exit code.
    // The path is quoted so that folders with spaces survive.
    static DWORD Service(const wchar_t* arguments) {
        return RunAndWait(L"\"" + BinPath(L"testbuild\\QXACommSrv.exe") + L"\" " + arguments);
    }
    // Path of the command log, set in SetUpTestSuite and kept for the suite's lifetime.
    static std::wstring commands_;
};
std::wstring VideoService::commands_;

TEST_F(VideoService, ARuleRecordsAClipNamedForItOnAnEventAndAScriptRecordsThroughTheExtensions) {
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    std::string output;
    // The script's output is captured in `output`. The markers below must all be present before
    // the simulated event is sent.
    RunScript(SourcePath(L"tests\\video\\scripts\\record_rule.vbs"), &output, L"1500");
    // 16 is the status that StatusName calls Interactive.
    ASSERT_NE(output.find("STATUS=16"), std::string::npos) << output;
    ASSERT_NE(output.find("RULE-ADDED"), std::string::npos) << output;
    EXPECT_NE(output.find("ENCODER=4"), std::string::npos) << output;  // started with the service
    ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;

    // Zone 5 changes: a system event, which the rule's condition takes.
    ASSERT_TRUE(sim.Command("event 0405"));
    ULONGLONG size = 0;
    // Each '?' matches one character, so any twelve-character stamp between "Evnt_" and the rule's
    // name matches. The wait allows up to a minute.
    std::wstring clip = WaitForClip(L"Evnt_????????????_Front Door.wmv", 60000, &size);
    ASSERT_FALSE(clip.empty()) << "no clip for the rule";
    EXPECT_GT(size, 0u);
    printf("rule clip: %ls (%llu bytes)\n", clip.c_str(), size);

    output.clear();
    // The requested name climbs out with "..\". The expected clip shows the backslash turned into
    // '_', keeping the file in the video folder, and no file appears in the web folder above it.
    RunScript(SourcePath(L"tests\\video\\scripts\\record_start.vbs"), &output, L"0 1000 \"..\\Script clip.wmv\"");
    EXPECT_NE(output.find("RECORDING"), std::string::npos) << output;
    EXPECT_NE(output.find("NAME=Vistrel"), std::string::npos) << output;
    EXPECT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
    clip = WaitForClip(L".._Script clip.wmv", 60000, &size);
    EXPECT_EQ(L".._Script clip.wmv", clip) << "the clip stays inside the video folder";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((g_web + L"\\Script clip.wmv").c_str()));
}

// The extension's Stop and Start are the video page's (run as an administrator, as every caller
// is under Wine) and stay open to an administrator in another process; its status changes and
// the Record Video action serve the service alone.
TEST_F(VideoService, AClientInAnotherProcessStopsAndStartsTheExtensionButActsForNoEvent) {
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    std::string output;
    RunScript(SourcePath(L"tests\\video\\scripts\\record_rule.vbs"), &output, L"1500");
    ASSERT_NE(output.find("STATUS=16"), std::string::npos) << output;
    // COM is initialised on this thread for the calls below.
    velmora::ComApartment apartment;
    velmora::ComPtr<IQXAServer> server;
    // CLSCTX_LOCAL_SERVER reaches the running service process, so every call below comes from
    // another process.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IQXAServer, server.ReceiveVoid()));
    velmora::ComPtr<IDispatch> list;
    velmora::ComPtr<IQXAServerExtensions> extensions;
    ASSERT_EQ(S_OK, server->get_Extensions(list.Receive()));
    ASSERT_EQ(S_OK, list.As(&extensions));
    // A VT_ERROR variant holding DISP_E_PARAMNOTFOUND is the COM form of an omitted optional
    // argument; it fills Item's second parameter.
    VARIANT noKey;
    V_VT(&noKey) = VT_ERROR;
    V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
    velmora::Variant vistrelName(L"Vistrel"), managerName(L"Event Manager"), item;
    ASSERT_EQ(S_OK, extensions->Item(*vistrelName.Get(), noKey, item.Get()));
    velmora::ComPtr<IVistrel> vistrel;
    ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IVistrel, vistrel.ReceiveVoid()));
    ASSERT_EQ(S_OK, extensions->Item(*managerName.Get(), noKey, item.Receive()));
    velmora::ComPtr<IEventManager> manager;
    ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventManager, manager.ReceiveVoid()));
    velmora::ComPtr<IDispatch> rulesDispatch;
    velmora::ComPtr<IEventRules> rules;
    ASSERT_EQ(S_OK, manager->get_Rules(rulesDispatch.Receive()));
    ASSERT_EQ(S_OK, rulesDispatch.As(&rules));
    // Item 1 takes the collection's first rule; only its action's interface is used here.
    velmora::Variant first(1L), ruleItem, action;
    ASSERT_EQ(S_OK, rules->Item(*first.Get(), noKey, ruleItem.Get()));
    velmora::ComPtr<IEventRule> rule;
    ASSERT_EQ(S_OK, V_DISPATCH(ruleItem.Get())->QueryInterface(IID_IEventRule, rule.ReceiveVoid()));
    ASSERT_EQ(S_OK, rule->get_EventHandler(action.Get()));
    velmora::ComPtr<IEventVideoHandler> recorder;
    ASSERT_EQ(S_OK, V_DISPATCH(action.Get())->QueryInterface(IID_IEventVideoHandler, recorder.ReceiveVoid()));

    // From another process, the status change and the action's invocation are refused, while Stop
    // and Start succeed. After the restart the encoder status reads 4 again, the value the scripts
    // print as ENCODER=4.
    EXPECT_EQ(E_ACCESSDENIED, vistrel->ServerStatusChange(ssStopped));
    EXPECT_EQ(E_ACCESSDENIED, recorder->InvokeHandler(rule.Get(), nullptr));
    EXPECT_EQ(S_OK, vistrel->Stop());
    EXPECT_EQ(S_OK, vistrel->Start(nullptr));
    long status = 0;
    EXPECT_EQ(S_OK, vistrel->get_EncoderStatus(&status));
    EXPECT_EQ(4, status) << "started again";

    // The extension asks the service's own administrator check: when the test build's hook makes
    // that one say no, the extension's Stop and Start say no as well, and the encoder runs on.
    const char* testKey = "SOFTWARE\\Corvella\\Velmora\\Test";
    const char* refuse = "VELMORA_NOT_ADMINISTRATOR";
    // The destructor removes the hook value when the test leaves, even after a failed ASSERT, so
    // later tests meet the administrator check without it.
    struct Hook {
        const char* key;
        const char* value;
        ~Hook() { RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, key, value); }
    } hook = {testKey, refuse};
    // The byte count of 2 covers "1" and its terminating null.
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_LOCAL_MACHINE, testKey, refuse, REG_SZ, "1", 2));
    EXPECT_EQ(E_ACCESSDENIED, vistrel->Stop());
    EXPECT_EQ(E_ACCESSDENIED, vistrel->Start(nullptr));
    // The refused Stop left the encoder running, so its status is still 4.
    EXPECT_EQ(S_OK, vistrel->get_EncoderStatus(&status));
    EXPECT_EQ(4, status) << "still running";
}

TEST_F(VideoService, RegistrationListsTheExtensionAndTheAction) {
    const std::wstring vistrel = L"CLSID\\" + Guid(CLSID_Vistrel), action = L"CLSID\\" + Guid(CLSID_EventVideoHandler);
    // CurVer points the version-independent ProgID at the versioned one, whose CLSID key leads
    // back to the class.
    EXPECT_EQ(L"Vistrel.Vistrel.1", RegText(HKEY_CLASSES_ROOT, L"Vistrel.Vistrel\\CurVer", nullptr));
    EXPECT_EQ(Guid(CLSID_Vistrel), RegText(HKEY_CLASSES_ROOT, L"Vistrel.Vistrel.1\\CLSID", nullptr));
    EXPECT_EQ(L"Vistrel Class", RegText(HKEY_CLASSES_ROOT, vistrel, nullptr));
    EXPECT_EQ(L"Vistrel.Vistrel.1", RegText(HKEY_CLASSES_ROOT, vistrel + L"\\ProgID", nullptr));
    EXPECT_EQ(L"Vistrel.Vistrel", RegText(HKEY_CLASSES_ROOT, vistrel + L"\\VersionIndependentProgID", nullptr));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, vistrel + L"\\Programmable"));
    EXPECT_EQ(L"Both", RegText(HKEY_CLASSES_ROOT, vistrel + L"\\InprocServer32", L"ThreadingModel"));
    // A plain string equality, so the registered path must match the library beside the test
    // program exactly, case included.
    EXPECT_EQ(BinPath(L"Vistrel.dll"), RegText(HKEY_CLASSES_ROOT, vistrel + L"\\InprocServer32", nullptr));
    EXPECT_EQ(Guid(LIBID_VISTRELLib), RegText(HKEY_CLASSES_ROOT, vistrel + L"\\TypeLib", nullptr));
    // The extension is listed by its CLSID under the service's Server Extensions key with its
    // display name; the action is listed likewise under the event manager's Handlers key.
    EXPECT_EQ(L"Vistrel",
              RegText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvella\\Velmora\\Server Extensions\\" + Guid(CLSID_Vistrel), nullptr));

    EXPECT_EQ(L"Vistrel.EventVideoHandler.1", RegText(HKEY_CLASSES_ROOT, L"Vistrel.EventVideoHandler\\CurVer", nullptr));
    EXPECT_EQ(L"EventVideoHandler Class", RegText(HKEY_CLASSES_ROOT, action, nullptr));
    EXPECT_EQ(L"Both", RegText(HKEY_CLASSES_ROOT, action + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(Guid(LIBID_VISTRELLib), RegText(HKEY_CLASSES_ROOT, action + L"\\TypeLib", nullptr));
    EXPECT_EQ(L"Record Video",
              RegText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvella\\Event Manager\\Handlers\\" + Guid(CLSID_EventVideoHandler), nullptr));
}

TEST_F(VideoService, TheTypeLibraryCarriesEveryInterfaceUnderItsOwnIdentifier) {
    velmora::ComPtr<ITypeLib> library;
    // Version 1.0, language 0.
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_VISTRELLib, 1, 0, 0, library.Receive()));
    // The library must hold its own interfaces, the service interfaces it repeats, and both
    // classes.
    for (const GUID* guid : {&IID_IVistrel, &IID_IQXAServerExtension, &IID_IQXAServer, &IID_IQXAServerConfig,
                             &IID_IQXASystemInformation, &IID_IEventHandler, &IID_IEventRule, &IID_IEventVideoHandler,
                             &CLSID_Vistrel, &CLSID_EventVideoHandler}) {
        velmora::ComPtr<ITypeInfo> info;
        EXPECT_EQ(S_OK, library->GetTypeInfoOfGuid(*guid, info.Receive())) << Guid(*guid).c_str();
    }
    // found starts at 1 to ask for at most one match and comes back as the number found, so 1
    // means the name exists. The copy gives FindName writable text.
    for (const wchar_t* name : {L"ServerStatus", L"DownloadStatus", L"AudioControlModel"}) {
        std::wstring text = name;
        ITypeInfo* info = nullptr;
        MEMBERID member = 0;
        USHORT found = 1;
        EXPECT_EQ(S_OK, library->FindName(&text[0], 0, &info, &member, &found));
        EXPECT_EQ(1, found) << text.c_str();
        // FindName hands back a type info reference, released here.
        if (info) info->Release();
    }
    // Each member's dispatch id must equal this fixed table. Port's 0x60030010 is also invoked by
    // number in TheModuleHandsOutOneExtensionPerProcess.
    const struct { const GUID* iid; const wchar_t* name; DISPID id; } members[] = {
        {&IID_IVistrel, L"Name", 0x60020000}, {&IID_IVistrel, L"Stop", 0x60020004},
        {&IID_IVistrel, L"VideoInput", 0x60030000}, {&IID_IVistrel, L"AudioInput", 0x60030002},
        {&IID_IVistrel, L"ConfigurationProfile", 0x60030004}, {&IID_IVistrel, L"TunerMode", 0x60030006},
        {&IID_IVistrel, L"BroadcastURL", 0x60030008}, {&IID_IVistrel, L"Enabled", 0x6003000A},
        {&IID_IVistrel, L"AutoStart", 0x6003000C}, {&IID_IVistrel, L"Channel", 0x6003000E},
        {&IID_IVistrel, L"Port", 0x60030010}, {&IID_IVistrel, L"TunerSupport", 0x60030012},
        {&IID_IVistrel, L"EncoderStatus", 0x60030013}, {&IID_IVistrel, L"Version", 0x60030014},
        {&IID_IVistrel, L"InitializeEncoder", 0x60030015}, {&IID_IVistrel, L"StartEncoder", 0x60030016},
        {&IID_IVistrel, L"StopEncoder", 0x60030017}, {&IID_IVistrel, L"ControlEncoder", 0x60030018},
        {&IID_IVistrel, L"RecordStart", 0x60030019}, {&IID_IVistrel, L"RecordStop", 0x6003001A},
        {&IID_IEventVideoHandler, L"Name", 0x60020000}, {&IID_IEventVideoHandler, L"CreateNew", 0x60020001},
        {&IID_IEventVideoHandler, L"InvokeHandler", 0x60020002}, {&IID_IEventVideoHandler, L"Channel", 0x503},
        {&IID_IEventVideoHandler, L"RecordDuration", 0x504},
    };
    for (const auto& m : members) {
        velmora::ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(*m.iid, info.Receive()));
        std::wstring name = m.name;
        LPOLESTR names[] = {&name[0]};
        MEMBERID id = 0;
        EXPECT_EQ(S_OK, info->GetIDsOfNames(names, 1, &id)) << name.c_str();
        EXPECT_EQ(m.id, id) << name.c_str();
    }
}

// The enumerations the library repeats read as in the service's own library, help strings and all.
TEST_F(VideoService, TheRepeatedEnumerationsCarryTheServicesHelpStrings) {
    velmora::ComPtr<ITypeLib> library, service;
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_VISTRELLib, 1, 0, 0, library.Receive()));
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_QXACOMMSRVLib, 1, 0, 0, service.Receive()));
    size_t enumerators = 0;
    // Only enumerations are compared. Each is matched by name to one in the service's library, and
    // the inner loop stops at the first match.
    for (UINT t = 0; t < library->GetTypeInfoCount(); ++t) {
        TYPEKIND kind = TKIND_MAX;
        if (FAILED(library->GetTypeInfoType(t, &kind)) || kind != TKIND_ENUM) continue;
        velmora::ComPtr<ITypeInfo> info, theirs;
        ASSERT_EQ(S_OK, library->GetTypeInfo(t, info.Receive()));
        velmora::Bstr enumName;
        ASSERT_EQ(S_OK, info->GetDocumentation(MEMBERID_NIL, enumName.Receive(), nullptr, nullptr, nullptr));
        for (UINT u = 0; u < service->GetTypeInfoCount() && !theirs; ++u) {
            velmora::Bstr serviceName;
            if (SUCCEEDED(service->GetTypeInfoType(u, &kind)) && kind == TKIND_ENUM &&
                SUCCEEDED(service->GetDocumentation(u, serviceName.Receive(), nullptr, nullptr, nullptr)) &&
                VarBstrCmp(serviceName.Get(), enumName.Get(), 0, 0) == VARCMP_EQ)
                service->GetTypeInfo(u, theirs.Receive());
        }
        ASSERT_TRUE(theirs) << enumName.Get();
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        // The member count is copied out before the attribute block is released.
        const UINT count = attr->cVars;
        info->ReleaseTypeAttr(attr);
        for (UINT i = 0; i < count; ++i) {
            VARDESC* var = nullptr;
            ASSERT_EQ(S_OK, info->GetVarDesc(i, &var));
            velmora::Bstr name, help, theirHelp;
            EXPECT_EQ(S_OK, info->GetDocumentation(var->memid, name.Receive(), help.Receive(), nullptr, nullptr));
            info->ReleaseVarDesc(var);
            LPOLESTR names[] = {name.Get()};
            MEMBERID theirId = MEMBERID_NIL;
            // Each enumerator is looked up by name in the service's enumeration, so a member
            // missing there fails here.
            EXPECT_EQ(S_OK, theirs->GetIDsOfNames(names, 1, &theirId)) << enumName.Get() << "." << name.Get();
            EXPECT_EQ(S_OK, theirs->GetDocumentation(theirId, nullptr, theirHelp.Receive(), nullptr, nullptr));
            // The help string must be non-empty and equal to the service's; a null string compares
            // as empty.
            EXPECT_GT(help.Length(), 0u) << enumName.Get() << "." << name.Get();
            EXPECT_STREQ(theirHelp.Get() ? theirHelp.Get() : L"", help.Get() ? help.Get() : L"")
                << enumName.Get() << "." << name.Get();
            ++enumerators;
        }
    }
    // The total of the enumerators across the three repeated enumerations.
    EXPECT_EQ(25u, enumerators) << "ServerStatus, DownloadStatus and AudioControlModel";
}

TEST_F(VideoService, TheModuleHandsOutOneExtensionPerProcess) {
    velmora::ComApartment apartment;
    velmora::ComPtr<IVistrel> first, second;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Vistrel, nullptr, CLSCTX_INPROC_SERVER, IID_IVistrel, first.ReceiveVoid()));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Vistrel, nullptr, CLSCTX_INPROC_SERVER, IID_IVistrel, second.ReceiveVoid()));
    // Both creations return the same pointer: one object per process.
    EXPECT_EQ(first.Get(), second.Get());
    velmora::Bstr name, version;
    EXPECT_EQ(S_OK, first->get_Name(name.Receive()));
    EXPECT_STREQ(L"Vistrel", name.Get());
    EXPECT_EQ(S_OK, first->get_Version(version.Receive()));
    EXPECT_STREQ(L"3.0.9127.0", version.Get());
    // In this process the extension answers a status change with E_NOTIMPL, whereas the service's
    // instance reached from another process answers E_ACCESSDENIED.
    EXPECT_EQ(E_NOTIMPL, first->ServerStatusChange(ssInteractive));
    // Through IDispatch, as the settings page and scripts reach it.
    velmora::ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, first.As(&dispatch));
    DISPPARAMS none = {};
    velmora::Variant port;
    // Invoked by number with no arguments, as a late-bound client would. The id is Port's, which
    // must come back as a four-byte integer.
    EXPECT_EQ(S_OK, dispatch->Invoke(0x60030010, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, port.Receive(), nullptr, nullptr));
    EXPECT_EQ(VT_I4, port.Type());
}

TEST_F(VideoService, UnregisteringRemovesTheEntriesAndLeavesTheServiceInterfacesAlone) {
    // The library repeats the service's interfaces: registering it changes nothing of theirs.
    const std::wstring server = L"Interface\\" + Guid(IID_IQXAServer);
    // Snapshot of the service interface's proxy and library entries, taken before the extension
    // registers again.
    const std::wstring proxy = RegText(HKEY_CLASSES_ROOT, server + L"\\ProxyStubClsid32", nullptr);
    const std::wstring typeLib = RegText(HKEY_CLASSES_ROOT, server + L"\\TypeLib", nullptr);
    ASSERT_EQ(S_OK, CallExport(BinPath(L"Vistrel.dll"), "DllRegisterServer"));
    EXPECT_EQ(proxy, RegText(HKEY_CLASSES_ROOT, server + L"\\ProxyStubClsid32", nullptr));
    EXPECT_EQ(typeLib, RegText(HKEY_CLASSES_ROOT, server + L"\\TypeLib", nullptr));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + Guid(IID_IVistrel)));

    ASSERT_EQ(S_OK, CallExport(BinPath(L"Vistrel.dll"), "DllUnregisterServer"));
    // Unregistering removes only the extension's own entries; the service interface's proxy entry
    // survives.
    EXPECT_EQ(proxy, RegText(HKEY_CLASSES_ROOT, server + L"\\ProxyStubClsid32", nullptr));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + Guid(IID_IVistrel)));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Vistrel.Vistrel"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + Guid(CLSID_EventVideoHandler)));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvella\\Velmora\\Server Extensions\\" + Guid(CLSID_Vistrel)));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvella\\Event Manager\\Handlers\\" + Guid(CLSID_EventVideoHandler)));
    velmora::ComPtr<ITypeLib> library;
    // The extension's type library must no longer load.
    EXPECT_NE(S_OK, LoadRegTypeLib(LIBID_VISTRELLib, 1, 0, 0, library.Receive()));
    // Registered again so that the remaining tests find the extension.
    ASSERT_EQ(S_OK, CallExport(BinPath(L"Vistrel.dll"), "DllRegisterServer"));
}

// The clips of the video folder matching `pattern`, sorted.
std::vector<std::wstring> Clips(const std::wstring& pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((g_web + L"\\Video\\" + pattern).c_str(), &data);
    // No match gives an empty list.
    if (find == INVALID_HANDLE_VALUE) return names;
    do names.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    // An ordinal sort of wide characters: ' ' sorts before '.', so "Velmora (2).wmv" comes before
    // "Velmora.wmv".
    std::sort(names.begin(), names.end());
    return names;
}

void DeleteClips(const std::wstring& pattern) {
    // Failed deletions are ignored.
    for (const auto& clip : Clips(pattern)) DeleteFileW((g_web + L"\\Video\\" + clip).c_str());
}

// An encoder written apart from ours, in both versions: its video source knows no tuner by our
// names, and it tells of a finished archive's indexing without the file's name, inside the
// archive's stop call or later on its own thread. A script records a clip under the archive's
// own name and then one under the numbered name the next archive would take (the second starting
// once the first has ended, or once it lies under its name); after the service has stopped, each
// lies under the name it asked for.
TEST_F(VideoService, EveryClipKeepsItsNameWithAnEncoderOfAnotherMake) {
    const struct {
        DWORD version, names, inside, delayMs;
        bool waitForName;
        const char* shape;
    } rounds[] = {
        {9, 0, 1, 0, true, "version 9, no tuner names, indexed inside the stop, each named before the next"},
        {9, 1, 0, 300, false, "version 9, the tuner's names without device pages, indexed 300 ms later"},
        {7, 0, 1, 0, false, "version 7, indexed inside the stop"},
        {7, 0, 0, 0, true, "version 7, indexed on its own thread, each named before the next"},
    };
    // Start from a stopped service with no stored rules, so no rule records beside the script's
    // clips.
    ASSERT_NO_FATAL_FAILURE(StopWithNoRules());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.shape);
        // The previous round's clips are cleared, so the final comparison sees only this round's.
        DeleteClips(L"Velmora*.wmv");
        SetDword(kStandInKey, L"Version", round.version);
        SetDword(kStandInKey, L"TunerNames", round.names);
        SetDword(kStandInKey, L"IndexerInline", round.inside);
        SetDword(kStandInKey, L"IndexerFile", 0);
        SetDword(kStandInKey, L"IndexerDelayMs", round.delayMs);
        std::string output;
        // The script gets 200, then the video folder when the round waits for each name or "-"
        // when it does not, then the two names to record under.
        const std::wstring arguments = L"200 \"" + (round.waitForName ? g_web + L"\\Video" : L"-") +
                                       L"\" \"Velmora.wmv\" \"Velmora (2).wmv\"";
        RunScript(SourcePath(L"tests\\video\\scripts\\record_pair.vbs"), &output, arguments);
        ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
        EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
        EXPECT_EQ(output.find("NOT-NAMED"), std::string::npos) << output;
        EXPECT_NE(output.find("ENCODER=4"), std::string::npos) << output;
        // Only version 9 rounds must report TUNER=False.
        if (round.version == 9) {
            EXPECT_NE(output.find("TUNER=False"), std::string::npos) << output;
        }
        EXPECT_NE(output.find("RECORDED=2"), std::string::npos) << output;
        DWORD net = 0;
        // Any clip not yet named must have its name once the stop returns, so the names are
        // checked only after it.
        ASSERT_TRUE(StopServiceAndWait(&net));
        // Sorted, so the "(2)" name comes first.
        EXPECT_EQ((std::vector<std::wstring>{L"Velmora (2).wmv", L"Velmora.wmv"}), Clips(L"Velmora*.wmv")) << output;
        for (const auto& clip : Clips(L"Velmora*.wmv")) {
            std::ifstream in((g_web + L"\\Video\\" + clip).c_str(), std::ios::binary);
            char header[4] = {};
            in.read(header, sizeof header);
            // The first four bytes must match the fixed leading bytes of a recording; a file with
            // other content fails.
            EXPECT_EQ(std::string("\x30\x26\xB2\x75", 4), std::string(header, sizeof header)) << "a recording";
        }
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
    SetDword(kStandInKey, L"Version", 9);
}

// The log of the video extension inside the service: beside its resource library.
std::string ExtensionLog() {
    // The whole log file; empty when it does not exist.
    std::ifstream in(BinPath(L"SRVRLOG.XML").c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the extension's log holds `text` after its first `from` bytes.
bool WaitForLogEntry(const std::string& text, size_t from, DWORD timeoutMs = 30000) {
    // Reads at least once, even with a zero timeout, then every 100 ms. Only text after `from`
    // counts, so entries from earlier rounds never satisfy the wait.
    for (DWORD waited = 0;; waited += 100) {
        const std::string log = ExtensionLog();
        // The search is skipped while the log is no longer than `from`.
        if (log.size() > from && log.find(text, from) != std::string::npos) return true;
        if (waited >= timeoutMs) return false;
        Sleep(100);
    }
}

// A real encoder indexes a finished clip for a while and holds its file meanwhile. A stop of the
// service that meets such a clip (its recording ended, or cut short by the stop) waits for the
// indexer to let go and names it; a clip the indexer holds past that wait is logged with both
// names, stays under its archive's name and is named by the next start, which logs both names
// again. Both versions.
TEST_F(VideoService, AClipStillBeingIndexedAtTheStopIsNamedByTheStopOrByTheNextStart) {
    // A duration of 60000 leaves the recording running at the stop, while 500 lets it end first.
    // The test expects the stop to wait out a 2 s hold but not a 10 s one.
    const struct {
        DWORD version, durationMs, holdMs;
        bool byTheStop;
        const char* shape;
    } rounds[] = {
        {9, 60000, 2000, true, "version 9, cut short by the stop, indexed for 2 s: named by the stop"},
        {7, 60000, 2000, true, "version 7, cut short by the stop, indexed for 2 s: named by the stop"},
        {9, 500, 10000, false, "version 9, ended, indexed for 10 s: named by the next start"},
        {7, 500, 10000, false, "version 7, ended, indexed for 10 s: named by the next start"},
    };
    // The exact line expected when the stop gives up on a held clip; the next line is the one the
    // following start writes when it names it.
    const std::string leftAtStop =
        "Clip name: ended clip.wmv could not be given before the stop; the recording stays as Velmora.wmv and the next "
        "start names it";
    const std::string namedAtStart = "Clip name: the recording kept as Velmora.wmv since the last stop is named ended clip.wmv";
    ASSERT_NO_FATAL_FAILURE(StopWithNoRules());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.shape);
        DeleteClips(L"*.wmv");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
        SetDword(kStandInKey, L"Version", round.version);
        SetDword(kStandInKey, L"IndexerHoldMs", round.holdMs);
        // The log's size before this round; only later entries are searched.
        const size_t logBefore = ExtensionLog().size();

        // The service starts with the encoder the stand-in's settings now make.
        std::string output;
        RunScript(SourcePath(L"tests\\video\\scripts\\record_start.vbs"), &output,
                  L"0 " + std::to_wstring(round.durationMs) + L" \"ended clip.wmv\"");
        ASSERT_NE(output.find("RECORDING"), std::string::npos) << output;
        ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
        ASSERT_TRUE(StopServiceAndWait());
        // When the stop names the clip, the give-up line must never appear and no second start is
        // needed.
        if (round.byTheStop) {
            EXPECT_EQ(std::vector<std::wstring>{L"ended clip.wmv"}, Clips(L"*.wmv"));
            EXPECT_EQ(std::string::npos, ExtensionLog().find("could not be given before the stop", logBefore));
            continue;
        }
        // The clip still lies under its archive's name after the stop.
        EXPECT_EQ(std::vector<std::wstring>{L"Velmora.wmv"}, Clips(L"*.wmv"));
        EXPECT_TRUE(WaitForLogEntry(leftAtStop, logBefore)) << ExtensionLog().substr(logBefore);

        output.clear();
        // A second start, through the pair script with "-", must name the remembered clip.
        RunScript(SourcePath(L"tests\\video\\scripts\\record_pair.vbs"), &output, L"200 \"-\"");
        ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
        EXPECT_EQ(std::vector<std::wstring>{L"ended clip.wmv"}, Clips(L"*.wmv"));
        EXPECT_TRUE(WaitForLogEntry(namedAtStart, logBefore)) << ExtensionLog().substr(logBefore);
        ASSERT_TRUE(StopServiceAndWait());
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
    SetDword(kStandInKey, L"Version", 9);
}

// Each wide character is cut to its low byte, so only ASCII text keeps its meaning.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string FileText(const std::wstring& path) {
    // Empty when the file does not exist.
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileText(const std::wstring& path, const std::string& text) {
    // Creates or truncates the file and writes the text as raw bytes.
    std::ofstream out(path.c_str(), std::ios::binary);
    out << text;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The number of values in the Unnamed Clips key; 0 when the key is absent.
DWORD RememberedCount() {
    HKEY key = nullptr;
    DWORD values = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvella\\Vistrel\\Unnamed Clips", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return values;
}

// The "Unnamed Clips" list lies in the registry, outside the service: at its start the service
// names only an archive of ours in the video folder, and only to a plain file name of that folder.
// An entry for a file in another folder, one that climbs out of the video folder, a relative one
// (the service's own folder) and one whose name is a stream is logged and dropped, and its file
// stays where and as it was; a sound entry, written with '/' and in other case, is named.
TEST_F(VideoService, AStartNamesOnlyRememberedClipsOfTheVideoFolder) {
    const std::wstring video = g_web + L"\\Video\\";
    wchar_t windows[MAX_PATH], system[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    GetSystemDirectoryW(system, MAX_PATH);
    // A sibling folder of Video, for the "another folder" row.
    const std::wstring docs = g_web + L"\\Docs\\";
    CreateDirectoryW(docs.c_str(), nullptr);
    // Each row pairs the entry written to the list with the files that show its effect; only the
    // last row must be named.
    const struct {
        const char* shape;
        std::wstring archive, target;       // the entry as listed
        std::vector<std::wstring> files;   // where its archive lies (a relative one: each folder the service may run in)
        std::vector<std::wstring> targets; // where its name would put it
        bool named;
    } rows[] = {
        {"another folder", docs + L"Velmora.wmv", docs + L"renamed-by-service.wmv", {docs + L"Velmora.wmv"},
         {docs + L"renamed-by-service.wmv"}, false},
        {"out of the video folder", video + L"..\\Velmora.wmv", video + L"..\\escaped.wmv", {g_web + L"\\Velmora.wmv"},
         {g_web + L"\\escaped.wmv"}, false},
        {"relative", L"Velmora.wmv", L"rel-moved.wmv",
         {std::wstring(windows) + L"\\Velmora.wmv", std::wstring(system) + L"\\Velmora.wmv"},
         {std::wstring(windows) + L"\\rel-moved.wmv", std::wstring(system) + L"\\rel-moved.wmv"}, false},
        {"a stream", video + L"Velmora (2).wmv", video + L"a.wmv:hidden", {video + L"Velmora (2).wmv"}, {video + L"a.wmv"},
         false},
        {"sound", g_web + L"/VIDEO/Velmora (3).wmv", g_web + L"/video/good.wmv", {video + L"Velmora (3).wmv"},
         {video + L"good.wmv"}, true},
    };
    ASSERT_NO_FATAL_FAILURE(StopWithNoRules());
    DeleteClips(L"*.wmv");
    // The list is cleared so that only these rows' entries exist.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvella\\Vistrel\\Unnamed Clips");
    for (const auto& row : rows) {
        // Each archive file holds text naming its row, so a later read shows which row's file lies
        // where.
        for (const auto& file : row.files) WriteFileText(file, std::string("recording ") + row.shape);
        // Targets are deleted first, so any file found there later came from the service.
        for (const auto& target : row.targets) DeleteFileW(target.c_str());
        // The value name is the archive path and the data is the target. The byte count is the
        // target's length plus the null, which holds because Narrow keeps one byte per character.
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvella\\Vistrel\\Unnamed Clips",
                                                 Narrow(row.archive).c_str(), REG_SZ, Narrow(row.target).c_str(),
                                                 static_cast<DWORD>(row.target.size() + 1)));
    }
    // Only log entries written after this point are searched.
    const size_t logBefore = ExtensionLog().size();
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    std::string output;
    // Starting the service through the script makes it work through the list at its start.
    RunScript(SourcePath(L"tests\\video\\scripts\\record_pair.vbs"), &output, L"200 \"-\"");
    ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
    ASSERT_TRUE(StopServiceAndWait());

    const std::string log = ExtensionLog().substr(logBefore);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        const std::string recording = std::string("recording ") + row.shape;
        if (row.named) {
            for (const auto& file : row.files) EXPECT_FALSE(Exists(file)) << Narrow(file);
            // The named row's file has moved: it is gone from the archive path and present, with
            // the same text, at the target.
            for (const auto& target : row.targets) EXPECT_EQ(recording, FileText(target)) << Narrow(target);
            EXPECT_NE(std::string::npos, log.find("since the last stop is named good.wmv")) << log;
            continue;
        }
        for (const auto& file : row.files) EXPECT_EQ(recording, FileText(file)) << Narrow(file);
        for (const auto& target : row.targets) EXPECT_FALSE(Exists(target)) << Narrow(target);
        // Every dropped row needs this exact line, with its entry and target as listed.
        const std::string dropped = "Clip name: the remembered entry " + Narrow(row.archive) + " (to be named " +
                                    Narrow(row.target) + ") names no clip of the video folder";
        EXPECT_NE(std::string::npos, log.find(dropped)) << dropped << "\n" << log;
    }
    // Named and dropped entries alike are removed from the list.
    EXPECT_EQ(0u, RememberedCount()) << "every entry is off the list";
    for (const auto& row : rows)
        for (const auto& file : row.files) DeleteFileW(file.c_str());
    DeleteClips(L"*.wmv");
}

// Version 9 keeps a clip already under the name a recording asks for, as version 7 does: the new
// clip takes a numbered name beside it, and the log says so. Whether the indexing event names the
// clip or the stop does once the indexer lets go of it late.
TEST_F(VideoService, Version9KeepsAClipOfTheSameNameBesideTheNewOne) {
    const struct {
        DWORD durationMs, holdMs;
        bool byTheStop;
        const char* shape;
    } rounds[] = {
        {500, 0, false, "named by its indexing event"},
        {60000, 2000, true, "cut short by the stop, indexed for 2 s: named by the stop"},
    };
    const std::wstring video = g_web + L"\\Video\\";
    // The exact log line expected in both rounds.
    const std::string entry = "Clip name: exists.wmv could not be given; the recording is kept as exists (2).wmv";
    ASSERT_NO_FATAL_FAILURE(StopWithNoRules());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.shape);
        DeleteClips(L"*.wmv");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
        SetDword(kStandInKey, L"Version", 9);
        SetDword(kStandInKey, L"IndexerHoldMs", round.holdMs);
        // A clip already holds the name the recording asks for.
        WriteFileText(video + L"exists.wmv", "the earlier clip");
        const size_t logBefore = ExtensionLog().size();
        std::string output;
        RunScript(SourcePath(L"tests\\video\\scripts\\record_start.vbs"), &output,
                  L"0 " + std::to_wstring(round.durationMs) + L" \"exists.wmv\"");
        ASSERT_NE(output.find("RECORDING"), std::string::npos) << output;
        ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
        // When the indexing event names the clip, the test waits for it before stopping, so the
        // stop does not name it instead.
        if (!round.byTheStop) {
            ULONGLONG size = 0;
            EXPECT_EQ(L"exists (2).wmv", WaitForClip(L"exists (2).wmv", 60000, &size));
        }
        ASSERT_TRUE(StopServiceAndWait());
        // Both clips remain: the earlier one unchanged, and the new recording beside it under the
        // numbered name.
        EXPECT_EQ((std::vector<std::wstring>{L"exists (2).wmv", L"exists.wmv"}), Clips(L"*.wmv"));
        EXPECT_EQ("the earlier clip", FileText(video + L"exists.wmv"));
        EXPECT_EQ(std::string("\x30\x26\xB2\x75", 4), FileText(video + L"exists (2).wmv").substr(0, 4)) << "a recording";
        EXPECT_TRUE(WaitForLogEntry(entry, logBefore)) << ExtensionLog().substr(logBefore);
    }
    DeleteClips(L"*.wmv");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
    SetDword(kStandInKey, L"Version", 9);
}

}  // namespace
