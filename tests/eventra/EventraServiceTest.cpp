// End to end: the service (the test build) with the event manager registered beside it and the
// tests' action listed, against the controller simulator on COM1. A script makes rules through
// the root object's Extensions; the simulator raises system events; the action records the
// matching ones; LastOccurred reaches RULEINFO.DAT; and the rules survive a restart of the
// service byte for byte.
#include "Eventra.h"
#include "TestEventAction.h"
#include "com/Registrar.h"
#include "TestPaths.h"
#include "ServiceRun.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> ReadBytes(const std::wstring& path) {
    std::vector<BYTE> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    BYTE buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(file);
    return bytes;
}

std::vector<std::string> Lines(const std::wstring& path) {
    const auto bytes = ReadBytes(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The rule file's stream "EventRules".
std::vector<BYTE> RuleStream(const std::wstring& path) {
    std::vector<BYTE> bytes;
    velmora::ComPtr<IStorage> storage;
    velmora::ComPtr<IStream> stream;
    if (FAILED(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, storage.Receive())) ||
        FAILED(storage->OpenStream(L"EventRules", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Receive())))
        return bytes;
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    bytes.resize(stat.cbSize.QuadPart);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    bytes.resize(got);
    return bytes;
}

// The controller simulator on COM1 of the prefix, with its control port.
class Simulator : public ControllerSimulator {
public:
    Simulator() : ControllerSimulator(".eventra-sim.ready") {}
};

class EventraService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Service(L"/UnregServer");
        ASSERT_EQ(0u, Service(L"/RegServer"));
        ASSERT_EQ(0u, RunAndWait(L"regsvr32.exe /s \"" + BinPath(L"testbuild\\Eventra.dll") + L"\""));
        ASSERT_EQ(0u, RunAndWait(L"regsvr32.exe /s \"" + BinPath(L"eventaction\\TestEventAction.dll") + L"\""));
    }
    static void TearDownTestSuite() {
        StopServiceAndWait();
        RunAndWait(L"regsvr32.exe /s /u \"" + BinPath(L"eventaction\\TestEventAction.dll") + L"\"");
        RunAndWait(L"regsvr32.exe /s /u \"" + BinPath(L"testbuild\\Eventra.dll") + L"\"");
        Service(L"/UnregServer");
    }
    static DWORD Service(const std::wstring& arguments) {
        return RunAndWait(L"\"" + BinPath(L"testbuild\\QXACommSrv.exe") + L"\" " + arguments);
    }
    static std::wstring Calls() { return BinPath(L"eventaction\\EventActionCalls.txt"); }
    static std::wstring RuleFile() { return BinPath(L"testbuild\\RULEINFO.DAT"); }
    // Waits until the action has recorded `count` calls.
    static std::vector<std::string> WaitForCalls(size_t count) {
        std::vector<std::string> lines;
        for (int i = 0; i < 300 && lines.size() < count; ++i) {
            lines = Lines(Calls());
            if (lines.size() < count) Sleep(100);
        }
        return lines;
    }
};

std::string Script(const wchar_t* name) {
    std::string output;
    RunScript(SourcePath(std::wstring(L"tests\\eventra\\") + name), &output);
    return output;
}

TEST_F(EventraService, ARuleMadeByAScriptFiresOnTheControllersEventAndSurvivesARestart) {
    ASSERT_TRUE(StopServiceAndWait());
    DeleteFileW(RuleFile().c_str());
    DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    DeleteFileW(Calls().c_str());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";

    std::string made = Script(L"make_rules.vbs");
    ASSERT_NE(made.find("SCRIPT-DONE"), std::string::npos) << made;
    EXPECT_NE(made.find("MANAGER=Event Manager"), std::string::npos) << made;
    EXPECT_NE(made.find("RULE 1 Any zone enabled=True kind=13 action=Test Action"), std::string::npos) << made;
    EXPECT_NE(made.find("RULE 2 Arming enabled=True kind=10 action=Test Action"), std::string::npos) << made;
    EXPECT_NE(made.find("RULE 3 Battery low enabled=True kind=4 action=Test Action"), std::string::npos) << made;

    // A C++ client reaches the same objects through their interfaces, marshalled by the type
    // libraries: the manager's interface and the rule collection's come from EVENTRALib.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IQXAServer,
                                         server.ReceiveVoid()));
        velmora::ComPtr<IDispatch> extensionsDispatch;
        ASSERT_EQ(S_OK, server->get_Extensions(extensionsDispatch.Receive()));
        velmora::ComPtr<IQXAServerExtensions> extensions;
        ASSERT_EQ(S_OK, extensionsDispatch.As(&extensions));
        velmora::Variant name(L"Event Manager"), missing, item;
        V_VT(missing.Get()) = VT_ERROR;
        V_ERROR(missing.Get()) = DISP_E_PARAMNOTFOUND;
        ASSERT_EQ(S_OK, extensions->Item(*name.Get(), *missing.Get(), item.Get()));
        ASSERT_EQ(VT_DISPATCH, item.Type());
        velmora::ComPtr<IEventManager> manager;
        ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventManager, manager.ReceiveVoid()));
        velmora::ComPtr<IDispatch> rulesDispatch;
        ASSERT_EQ(S_OK, manager->get_Rules(rulesDispatch.Receive()));
        velmora::ComPtr<IEventRules> rules;
        ASSERT_EQ(S_OK, rulesDispatch.As(&rules));
        velmora::Variant count;
        ASSERT_EQ(S_OK, rules->get_Count(count.Get()));
        EXPECT_EQ(3, V_I4(count.Get()));
        GUID page = IID_IUnknown;
        EXPECT_EQ(S_OK, manager->get_SettingsUI(&page));
        EXPECT_TRUE(IsEqualGUID(GUID_NULL, page));
    }
    CoUninitialize();

    // A zone change, then a plain event (0x0123) and an arming with its exit delay (0x8123).
    ASSERT_TRUE(sim.Command("event 0405"));
    auto calls = WaitForCalls(1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].rfind("CALL Any zone|1029|", 0)) << calls[0];
    ASSERT_TRUE(sim.Command("event 0123"));
    Sleep(2500);
    ASSERT_TRUE(sim.Command("event 8123"));
    calls = WaitForCalls(2);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(0u, calls[1].rfind("CALL Arming|33059|", 0)) << calls[1];
    Sleep(2500);
    EXPECT_EQ(2u, Lines(Calls()).size()) << "each event fires its rule once";

    std::string listed = Script(L"list_rules.vbs");
    EXPECT_NE(listed.find("COUNT=3"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 1 Any zone occurred=True"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 2 Arming occurred=True"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 3 Battery low occurred=False"), std::string::npos) << listed;

    // The sink lets the manager go: the service ends when asked.
    ASSERT_TRUE(StopServiceAndWait());
    const std::vector<BYTE> before = RuleStream(RuleFile());
    ASSERT_GT(before.size(), 4u);
    EXPECT_EQ(3, before[0]);

    listed = Script(L"list_rules.vbs");
    EXPECT_NE(listed.find("RULE 1 Any zone occurred=True"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 3 Battery low occurred=False"), std::string::npos) << listed;
    // The restarted service's manager fires once per event too.
    ASSERT_TRUE(sim.Command("event 0406"));
    calls = WaitForCalls(3);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(0u, calls[2].rfind("CALL Any zone|1030|", 0)) << calls[2];
    Sleep(2500);
    EXPECT_EQ(3u, Lines(Calls()).size());
    ASSERT_TRUE(StopServiceAndWait());
    const std::vector<BYTE> after = RuleStream(RuleFile());
    // Only the fired rule's LastOccurred changed: the file is the same length, and equal
    // before the restart's firing when that is put back.
    EXPECT_EQ(before.size(), after.size());

    listed = Script(L"list_rules.vbs");
    ASSERT_TRUE(StopServiceAndWait());
    EXPECT_EQ(after, RuleStream(RuleFile())) << "a start and a stop leave the rules byte for byte";
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::string RegString(HKEY root, const std::string& key, const char* name) {
    char data[1024] = {};
    DWORD size = sizeof data;
    if (RegGetValueA(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return "(none)";
    return data;
}

bool KeyExists(HKEY root, const std::string& key) {
    HKEY k;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

TEST_F(EventraService, RegistrationListsTheExtensionAndItsClasses) {
    const std::string manager = Narrow(velmora::GuidString(CLSID_EventManager));
    EXPECT_EQ("Event Manager",
              RegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvella\\Velmora\\Server Extensions\\" + manager, nullptr));
    EXPECT_EQ(manager, RegString(HKEY_CLASSES_ROOT, "Eventra.EventManager\\CLSID", nullptr));
    EXPECT_EQ(manager, RegString(HKEY_CLASSES_ROOT, "Eventra.EventManager.1\\CLSID", nullptr));
    const std::pair<const char*, const CLSID*> progIds[] = {{"Eventra.EventRule", &CLSID_EventRule},
                                                            {"Eventra.EventRules", &CLSID_EventRules},
                                                            {"Eventra.EventConditions", &CLSID_EventConditions},
                                                            {"Eventra.EventHandlers", &CLSID_EventHandlers}};
    for (const auto& [progId, clsid] : progIds) {
        const std::string id = Narrow(velmora::GuidString(*clsid));
        EXPECT_EQ(id, RegString(HKEY_CLASSES_ROOT, std::string(progId) + ".1\\CLSID", nullptr)) << progId;
        EXPECT_EQ("Both", RegString(HKEY_CLASSES_ROOT, "CLSID\\" + id + "\\InprocServer32", "ThreadingModel"));
    }
    const std::string zone = Narrow(velmora::GuidString(CLSID_EventZoneCondition));
    EXPECT_EQ(Narrow(BinPath(L"testbuild\\Eventra.dll")),
              RegString(HKEY_CLASSES_ROOT, "CLSID\\" + zone + "\\InprocServer32", nullptr));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + zone + "\\ProgID")) << "conditions have no ProgID";
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvella\\Event Manager\\Handlers"));
}

// The library repeats the service's interfaces: unregistering it gives them back to the
// service's library, and removes only what is the event manager's own.
TEST_F(EventraService, UnregisteringLeavesTheServicesInterfacesMarshalled) {
    const std::string server = "Interface\\" + Narrow(velmora::GuidString(IID_IQXAServer)) + "\\TypeLib";
    const std::string rule = "Interface\\" + Narrow(velmora::GuidString(IID_IEventRule));
    EXPECT_EQ(Narrow(velmora::GuidString(LIBID_EVENTRALib)), RegString(HKEY_CLASSES_ROOT, server, nullptr));
    ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, rule));
    ASSERT_EQ(0u, RunAndWait(L"regsvr32.exe /s /u \"" + BinPath(L"testbuild\\Eventra.dll") + L"\""));
    EXPECT_EQ(Narrow(velmora::GuidString(LIBID_QXACOMMSRVLib)), RegString(HKEY_CLASSES_ROOT, server, nullptr));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, rule));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "TypeLib\\" + Narrow(velmora::GuidString(LIBID_EVENTRALib))));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvella\\Velmora\\Server Extensions\\" +
                                                   Narrow(velmora::GuidString(CLSID_EventManager))));
    ASSERT_EQ(0u, RunAndWait(L"regsvr32.exe /s \"" + BinPath(L"testbuild\\Eventra.dll") + L"\""));
}

// A copy of the module without its resource library beside it serves and registers nothing.
TEST_F(EventraService, WithoutItsResourceLibraryTheModuleServesAndRegistersNothing) {
    const std::wstring folder = BinPath(L"eventrasvc\\alone");
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring lone = folder + L"\\Eventra.dll";
    ASSERT_TRUE(CopyFileW(BinPath(L"testbuild\\Eventra.dll").c_str(), lone.c_str(), FALSE));
    HMODULE module = LoadLibraryW(lone.c_str());
    ASSERT_TRUE(module);
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    using Register = HRESULT(WINAPI*)();
    auto get = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    auto reg = reinterpret_cast<Register>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_TRUE(get && reg);
    IClassFactory* factory = nullptr;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, get(CLSID_EventRules, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    EXPECT_TRUE(FAILED(reg()));
    FreeLibrary(module);
    const std::string manager = Narrow(velmora::GuidString(CLSID_EventManager));
    EXPECT_EQ(Narrow(BinPath(L"testbuild\\Eventra.dll")),
              RegString(HKEY_CLASSES_ROOT, "CLSID\\" + manager + "\\InprocServer32", nullptr))
        << "the registration still names the module that has its library";
}

}  // namespace
