// End to end: the service (the test build) with the event manager registered beside it and the
// tests' action listed, against the controller simulator on COM1. A script makes rules through
// the root object's Extensions; the simulator raises system events; the action records the
// matching ones; LastOccurred reaches RULEINFO.DAT; and the rules survive a restart of the
// service byte for byte.
#include "Eventra.h"
#include "TestEventAction.h"
#include "AudioRecorders.h"
#include "com/Registrar.h"
#include "TestPaths.h"
#include "ServiceRun.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <olectl.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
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
    // The service stopped, and its next start finds neither a rule file nor a data file.
    static void StopWithNoRulesAndNoData() {
        ASSERT_TRUE(StopServiceAndWait());
        DeleteFileW(RuleFile().c_str());
        DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
    }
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

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::string Script(const wchar_t* name) {
    std::string output;
    RunScript(SourcePath(std::wstring(L"tests\\eventra\\") + name), &output);
    return output;
}

// The service started on the simulator with make_rules.vbs's rules.
void MakeTestRules(const Simulator& sim) {
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    const std::string made = Script(L"make_rules.vbs");
    ASSERT_NE(made.find("SCRIPT-DONE"), std::string::npos) << made;
}

TEST_F(EventraService, ARuleMadeByAScriptFiresOnTheControllersEventAndSurvivesARestart) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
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

// Writes the rule file anew with `stream` as its stream "EventRules".
void PlantRuleStream(const std::wstring& path, const std::vector<BYTE>& stream) {
    DeleteFileW(path.c_str());
    velmora::ComPtr<IStorage> storage;
    velmora::ComPtr<IStream> rules;
    ASSERT_EQ(S_OK, StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                     storage.Receive()));
    ASSERT_EQ(S_OK, storage->CreateStream(L"EventRules", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                          rules.Receive()));
    ULONG written = 0;
    ASSERT_EQ(S_OK, rules->Write(stream.data(), static_cast<ULONG>(stream.size()), &written));
}

// Where the record of the rule named `name` begins: its version, and the name's type and byte
// count, come before the name.
size_t RecordOf(const std::vector<BYTE>& stream, const wchar_t* name) {
    const BYTE* n = reinterpret_cast<const BYTE*>(name);
    auto at = std::search(stream.begin(), stream.end(), n, n + (wcslen(name) + 1) * sizeof(wchar_t));
    return at == stream.end() ? 0 : static_cast<size_t>(at - stream.begin()) - 10;
}

// The lines of an incomplete_rules.vbs run.
std::string IncompleteRules(const wchar_t* mode) {
    std::string output;
    RunScript(SourcePath(L"tests\\eventra\\incomplete_rules.vbs"), &output, mode);
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
    return output;
}

// Rules saved without an action, without a condition, or with neither, load after a restart as
// they were saved, with the rules after them: those fire on the controller's events, and the
// incomplete ones never do (the one with a condition only is stamped). A record that cannot be
// read in the middle of the file is named in the server log, the file as it was found lies beside
// it as RULEINFO.BAD, the rules after the record load and fire, and the record stays in the file.
TEST_F(EventraService, IncompleteRulesLoadAsTheyWereAndADamagedRuleStopsNoRuleAfterIt) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    DeleteFileW(Calls().c_str());
    const std::wstring copy = BinPath(L"testbuild\\RULEINFO.BAD");
    DeleteFileW(copy.c_str());
    DeleteFileW(BinPath(L"testbuild\\SRVRLOG.XML").c_str());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";

    std::string out = IncompleteRules(L"new");
    ASSERT_NE(out.find("SCRIPT-DONE"), std::string::npos) << out;
    for (const char* name : {"First", "Name only", "Condition only", "Action only", "Last"})
        EXPECT_NE(out.find(std::string("ADD ") + name + "=0 "), std::string::npos) << name << "\n" << out;
    ASSERT_TRUE(StopServiceAndWait());
    const std::vector<BYTE> saved = RuleStream(RuleFile());
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(5, saved[0]);

    // After a restart: every rule, as it was; a zone change fires the first and the last.
    const char* const listed[] = {
        "RULE 1 First condition=13 action=Test Action occurred=",
        "RULE 2 Name only condition=none action=none occurred=False",
        "RULE 3 Condition only condition=13 action=none occurred=",
        "RULE 4 Action only condition=none action=Test Action occurred=False",
        "RULE 5 Last condition=13 action=Test Action occurred=",
    };
    out = IncompleteRules(L"list");
    for (const char* line : listed) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    ASSERT_TRUE(sim.Command("event 0405"));
    std::vector<std::string> calls = WaitForCalls(2);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(0u, calls[0].rfind("CALL First|1029|", 0)) << calls[0];
    EXPECT_EQ(0u, calls[1].rfind("CALL Last|1029|", 0)) << calls[1];
    Sleep(2500);
    EXPECT_EQ(2u, Lines(Calls()).size()) << "no incomplete rule ran an action";
    out = IncompleteRules(L"list");
    EXPECT_NE(out.find("RULE 3 Condition only condition=13 action=none occurred=True"), std::string::npos) << out;
    EXPECT_NE(out.find("RULE 2 Name only condition=none action=none occurred=False"), std::string::npos) << out;
    EXPECT_NE(out.find("RULE 4 Action only condition=none action=Test Action occurred=False"), std::string::npos)
        << out;
    ASSERT_TRUE(StopServiceAndWait());

    // The second record damaged: its enabled flag's type is no type at all.
    std::vector<BYTE> damaged = RuleStream(RuleFile());
    ASSERT_EQ(saved.size(), damaged.size()) << "the stamps changed nothing else";
    const size_t second = RecordOf(damaged, L"Name only"), third = RecordOf(damaged, L"Condition only");
    ASSERT_TRUE(second && third > second);
    const size_t flag = second + 10 + sizeof L"Name only";
    ASSERT_EQ(VT_BOOL, damaged[flag]);
    damaged[flag] = damaged[flag + 1] = 0x77;
    ASSERT_NO_FATAL_FAILURE(PlantRuleStream(RuleFile(), damaged));
    const std::vector<BYTE> planted = ReadBytes(RuleFile());

    out = IncompleteRules(L"list");
    EXPECT_EQ(out.find("Name only"), std::string::npos) << out;
    for (const char* line : {"RULE 1 First condition=13 action=Test Action occurred=True",
                             "RULE 2 Condition only condition=13 action=none occurred=True",
                             "RULE 3 Action only condition=none action=Test Action occurred=False",
                             "RULE 4 Last condition=13 action=Test Action occurred=True"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    const std::vector<BYTE> log = ReadBytes(BinPath(L"testbuild\\SRVRLOG.XML"));
    const std::string logText(log.begin(), log.end());
    EXPECT_NE(logText.find("Rule 2 of 5 in the rule file could not be read"), std::string::npos) << logText;
    EXPECT_NE(logText.find("kept in RULEINFO.BAD"), std::string::npos) << logText;
    EXPECT_TRUE(planted == ReadBytes(copy)) << "RULEINFO.BAD is the file as it was found, byte for byte";

    ASSERT_TRUE(sim.Command("event 0406"));
    calls = WaitForCalls(4);
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(0u, calls[2].rfind("CALL First|1030|", 0)) << calls[2];
    EXPECT_EQ(0u, calls[3].rfind("CALL Last|1030|", 0)) << calls[3];
    ASSERT_TRUE(StopServiceAndWait());
    // The record that did not read is kept, as it was, behind the rules.
    const std::vector<BYTE> after = RuleStream(RuleFile());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(5, after[0]);
    const std::vector<BYTE> record(damaged.begin() + second, damaged.begin() + third);
    ASSERT_GE(after.size(), record.size());
    EXPECT_TRUE(std::equal(record.begin(), record.end(), after.end() - record.size()));
    DeleteFileW(copy.c_str());
}

// The manager and the actions serve the service: a client in another process neither stops the
// manager, starts it on a root object of its own nor tells it a status, and no e-mail action
// mails for it; the rules go on firing on the controller's events.
TEST_F(EventraService, TheManagerAndTheActionsServeTheServiceAlone) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    DeleteFileW(Calls().c_str());
    Simulator sim;
    ASSERT_NO_FATAL_FAILURE(MakeTestRules(sim));

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IQXAServer,
                                         server.ReceiveVoid()));
        velmora::ComPtr<IDispatch> extensionsDispatch;
        velmora::ComPtr<IQXAServerExtensions> extensions;
        ASSERT_EQ(S_OK, server->get_Extensions(extensionsDispatch.Receive()));
        ASSERT_EQ(S_OK, extensionsDispatch.As(&extensions));
        velmora::Variant name(L"Event Manager"), item;
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        ASSERT_EQ(S_OK, extensions->Item(*name.Get(), noKey, item.Get()));
        velmora::ComPtr<IEventManager> manager;
        ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventManager, manager.ReceiveVoid()));
        velmora::ComPtr<IDispatch> rulesDispatch, handlersDispatch;
        velmora::ComPtr<IEventRules> rules;
        velmora::ComPtr<IEventHandlers> handlers;
        ASSERT_EQ(S_OK, manager->get_Rules(rulesDispatch.Receive()));
        ASSERT_EQ(S_OK, rulesDispatch.As(&rules));
        ASSERT_EQ(S_OK, manager->get_Handlers(handlersDispatch.Receive()));
        ASSERT_EQ(S_OK, handlersDispatch.As(&handlers));
        velmora::Variant first(1L), ruleItem;
        ASSERT_EQ(S_OK, rules->Item(*first.Get(), noKey, ruleItem.Get()));
        velmora::ComPtr<IEventRule> rule;
        ASSERT_EQ(S_OK, V_DISPATCH(ruleItem.Get())->QueryInterface(IID_IEventRule, rule.ReceiveVoid()));

        EXPECT_EQ(E_ACCESSDENIED, manager->Stop());
        EXPECT_EQ(E_ACCESSDENIED, manager->Start(server.Get()));
        EXPECT_EQ(E_ACCESSDENIED, manager->ServerStatusChange(ssStopped));
        velmora::Variant count;
        ASSERT_EQ(S_OK, handlers->get_Count(count.Get()));
        int mailActions = 0;
        for (LONG i = 1; i <= V_I4(count.Get()); ++i) {
            velmora::Variant position(i), action;
            velmora::ComPtr<IEventHandler> handler;
            velmora::Bstr actionName;
            ASSERT_EQ(S_OK, handlers->Item(*position.Get(), noKey, action.Get()));
            ASSERT_EQ(S_OK, V_DISPATCH(action.Get())->QueryInterface(IID_IEventHandler, handler.ReceiveVoid()));
            ASSERT_EQ(S_OK, handler->get_Name(actionName.Receive()));
            if (std::wstring(actionName.Get()).find(L"Email") == std::wstring::npos) continue;
            ++mailActions;
            EXPECT_EQ(E_ACCESSDENIED, handler->InvokeHandler(rule.Get(), nullptr)) << i;
        }
        EXPECT_EQ(3, mailActions);
    }
    CoUninitialize();

    // The manager still hears the controller.
    ASSERT_TRUE(sim.Command("event 0405"));
    const auto calls = WaitForCalls(1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].rfind("CALL Any zone|1029|", 0)) << calls[0];
    ASSERT_TRUE(StopServiceAndWait());
}

// A connection belongs to the process that made it. This process tries every cookie but its own
// at each connection point the service offers: the root object's (the event manager's sink and a
// second client's are advised there) and the audio collections' (the second client's): each
// answers CONNECT_E_NOCONNECTION and EventConnections does not change. Setting the callbacks to
// Null clears only this process's. The manager's rule still fires on the controller's event, the
// second client still hears it and an audio zone's change through its sinks and callbacks and
// removes its own connections at its end; this process removes its own.
TEST_F(EventraService, NoClientRemovesAConnectionItDidNotMake) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    DeleteFileW(Calls().c_str());
    Simulator sim;
    ASSERT_NO_FATAL_FAILURE(MakeTestRules(sim));

    const std::wstring ready = BinPath(L"eventrasvc\\connections.ready");
    DeleteFileW(ready.c_str());
    std::string clientOut;
    std::thread client([&] {
        RunProcess(L"\"" + BinPath(L"svchost\\connection_client.exe") + L"\" \"" + ready + L"\" 90", &clientOut);
    });
    struct Joined {
        std::thread& t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{client};
    DWORD clientCookies[3] = {};
    for (int i = 0; i < 1200 && !clientCookies[2]; ++i) {
        std::ifstream in(ready.c_str());
        std::string line;
        if (std::getline(in, line))
            sscanf(line.c_str(), "root=%lu zones=%lu sources=%lu", &clientCookies[0], &clientCookies[1], &clientCookies[2]);
        if (!clientCookies[2]) Sleep(50);
    }
    ASSERT_NE(0u, clientCookies[2]) << "the second client did not connect";

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IQXAServer,
                                         server.ReceiveVoid()));
        velmora::ComPtr<IDispatch> zones, sources;
        ASSERT_EQ(S_OK, server->get_AudioZones(zones.Receive()));
        ASSERT_EQ(S_OK, server->get_AudioSources(sources.Receive()));
        const auto connections = [&] {
            velmora::Variant count;
            EXPECT_EQ(S_OK, server->get_EventConnections(count.Get()));
            return V_I4(count.Get());
        };
        const LONG before = connections();
        EXPECT_GE(before, 2) << "the event manager's sink and the second client's";

        Heard heard;
        EventSink rootSink(&heard);
        velmora::ComPtr<_DQXAAudioZoneEvents> zoneSink;
        zoneSink.Attach(new AudioZoneSink(&heard));
        velmora::ComPtr<_DQXAAudioSourceEvents> sourceSink;
        sourceSink.Attach(new AudioSourceSink(&heard));
        struct Point {
            const char* name;
            IUnknown* object;
            IID events;
            IUnknown* sink;
            DWORD theirs;  // the second client's cookie
            velmora::ComPtr<IConnectionPoint> point;
            DWORD own;
        } points[] = {
            {"root object", server.Get(), __uuidof(_DQXAServerEvents), &rootSink, clientCookies[0], {}, 0},
            {"audio zones", zones.Get(), __uuidof(_DQXAAudioZoneEvents), zoneSink.Get(), clientCookies[1], {}, 0},
            {"audio sources", sources.Get(), __uuidof(_DQXAAudioSourceEvents), sourceSink.Get(), clientCookies[2], {}, 0},
        };
        for (auto& p : points) {
            SCOPED_TRACE(p.name);
            velmora::ComPtr<IConnectionPointContainer> container;
            ASSERT_EQ(S_OK, p.object->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()));
            ASSERT_EQ(S_OK, container->FindConnectionPoint(p.events, p.point.Receive()));
            ASSERT_EQ(S_OK, p.point->Advise(p.sink, &p.own));
            for (DWORD cookie = 1; cookie <= std::max(p.own, p.theirs) + 2; ++cookie) {
                if (cookie == p.own) continue;
                EXPECT_EQ(CONNECT_E_NOCONNECTION, p.point->Unadvise(cookie)) << "cookie " << cookie;
            }
        }
        EXPECT_EQ(before + 1, connections()) << "the manager's and the second client's are still there";
        VARIANT none;
        V_VT(&none) = VT_NULL;
        velmora::ComPtr<IQXAAudioZones> audioZones;
        ASSERT_EQ(S_OK, zones.As(&audioZones));
        EXPECT_EQ(S_OK, server->put_OnSystemEvent(none));
        EXPECT_EQ(S_OK, audioZones->put_OnAudioZoneChange(none));

        // The controller's zone event fires the manager's rule; an audio zone changes.
        ASSERT_TRUE(sim.Command("event 0405"));
        const auto calls = WaitForCalls(1);
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(0u, calls[0].rfind("CALL Any zone|1029|", 0)) << calls[0];
        ASSERT_TRUE(sim.Command("patch {\"audio\": {\"zones\": {\"2\": {\"volume\": 55}}}}"));
        client.join();
        for (const char* heardThere : {"HEARD sink OnSystemEvent", "HEARD callback client 17", "HEARD change 652 zone 2",
                                       "HEARD callback 652 2"})
            EXPECT_NE(std::string::npos, clientOut.find(heardThere)) << heardThere << "\n" << clientOut;
        EXPECT_NE(std::string::npos, clientOut.find("UNADVISE root=0x00000000 zones=0x00000000 sources=0x00000000"))
            << clientOut;
        EXPECT_NE(std::string::npos, clientOut.find("CLIENT-DONE")) << clientOut;

        for (auto& p : points) EXPECT_EQ(S_OK, p.point->Unadvise(p.own)) << p.name;
        EXPECT_EQ(before - 1, connections()) << "the manager's alone";
    }
    CoUninitialize();
    ASSERT_TRUE(StopServiceAndWait());
}

// The test build's hook that makes the service's administrator check refuse every client in
// another process (Wine makes each one an administrator); off again when this ends.
class RefusalHook {
public:
    RefusalHook() { Refuse(false); }
    ~RefusalHook() { Refuse(false); }
    void Refuse(bool refused) {
        if (refused)
            RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey, kValue, REG_SZ, "1", 2);
        else
            RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kKey, kValue);
    }

private:
    static constexpr const char* kKey = "SOFTWARE\\Corvella\\Velmora\\Test";
    static constexpr const char* kValue = "VELMORA_NOT_ADMINISTRATOR";
};

// What an object saves into a stream of this process: the result and the bytes.
HRESULT SaveIntoOwnStream(IUnknown* object, std::vector<BYTE>* bytes, ULONGLONG* sizeMax = nullptr) {
    bytes->clear();
    velmora::ComPtr<IPersistStream> persist;
    velmora::ComPtr<IStream> stream;
    HRESULT hr = object->QueryInterface(IID_IPersistStream, persist.ReceiveVoid());
    if (SUCCEEDED(hr) && sizeMax) {
        ULARGE_INTEGER size = {};
        hr = persist->GetSizeMax(&size);
        *sizeMax = size.QuadPart;
    }
    if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    if (SUCCEEDED(hr)) hr = persist->Save(stream.Get(), FALSE);
    if (!stream) return hr;
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    bytes->resize(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER origin = {};
    stream->Seek(origin, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes->empty()) stream->Read(bytes->data(), static_cast<ULONG>(bytes->size()), &got);
    bytes->resize(got);
    return hr;
}

// An object as a script passes it to a put: VT_DISPATCH.
velmora::Variant ObjectValue(IUnknown* object) {
    velmora::Variant value;
    V_VT(value.Get()) = VT_DISPATCH;
    V_DISPATCH(value.Get()) = nullptr;
    object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&V_DISPATCH(value.Get())));
    return value;
}

bool Holds(const std::vector<BYTE>& bytes, const wchar_t* text) {
    const BYTE* t = reinterpret_cast<const BYTE*>(text);
    return std::search(bytes.begin(), bytes.end(), t, t + wcslen(text) * sizeof(wchar_t)) != bytes.end();
}

// The running service's event manager as a client in this process reaches it: from the root
// object's Extensions, by name. `server` holds the root object, and so the service.
void ConnectManager(velmora::ComPtr<IQXAServer>* server, velmora::ComPtr<IEventManager>* manager) {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IQXAServer,
                                     server->ReceiveVoid()));
    velmora::ComPtr<IDispatch> list;
    velmora::ComPtr<IQXAServerExtensions> extensions;
    ASSERT_EQ(S_OK, (*server)->get_Extensions(list.Receive()));
    ASSERT_EQ(S_OK, list.As(&extensions));
    VARIANT noKey;
    V_VT(&noKey) = VT_ERROR;
    V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
    velmora::Variant managerName(L"Event Manager"), item;
    ASSERT_EQ(S_OK, extensions->Item(*managerName.Get(), noKey, item.Get()));
    ASSERT_EQ(VT_DISPATCH, item.Type());
    ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventManager, manager->ReceiveVoid()));
}

// The "Send Email" action's settings as its stream holds them, written here apart from the
// module: version, EmailName and EmailType as properties, then the server, port, user name and
// password as members (a null password as the count 0).
std::vector<BYTE> MailActionStream(const wchar_t* name, const wchar_t* server, ULONG port, const wchar_t* user,
                                   const wchar_t* password) {
    std::vector<BYTE> out;
    auto u16 = [&](USHORT x) { out.push_back(x & 0xFF), out.push_back(x >> 8); };
    auto u32 = [&](ULONG x) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(x >> (8 * i)));
    };
    auto text = [&](const wchar_t* t) {
        if (!t) return u32(0);
        u32(static_cast<ULONG>((wcslen(t) + 1) * sizeof(wchar_t)));
        for (const wchar_t* c = t; ; ++c) {
            u16(*c);
            if (!*c) break;
        }
    };
    u32(0x900);
    u16(VT_BSTR), text(name);
    u16(VT_I4), u32(1);
    text(server);
    u32(port);
    text(user);
    text(password);
    return out;
}

// The e-mail action's password goes into a stream of another process only for an administrator,
// like the service's other secrets; for anyone else the stream holds a null string in its place
// and reads back whole. The rule file, which the service writes itself, keeps the password
// whoever's change saved it.
TEST_F(EventraService, AMailPasswordReachesAnotherProcessForAnAdministratorOnlyAndStaysInTheRuleFile) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    RefusalHook hook;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server;
        velmora::ComPtr<IEventManager> manager;
        ASSERT_NO_FATAL_FAILURE(ConnectManager(&server, &manager));
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        velmora::ComPtr<IDispatch> d;
        velmora::ComPtr<IEventHandlers> handlers;
        velmora::ComPtr<IEventConditions> conditions;
        velmora::ComPtr<IEventRules> rules;
        ASSERT_EQ(S_OK, manager->get_Handlers(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&handlers));
        ASSERT_EQ(S_OK, manager->get_Conditions(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&conditions));
        ASSERT_EQ(S_OK, manager->get_Rules(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&rules));

        // The "Send Email" prototype's new action, set up as a page would.
        velmora::Variant actionName(L"Send Email"), prototype;
        ASSERT_EQ(S_OK, handlers->Item(*actionName.Get(), noKey, prototype.Get()));
        velmora::ComPtr<IEventHandler> maker;
        ASSERT_EQ(S_OK, V_DISPATCH(prototype.Get())->QueryInterface(IID_IEventHandler, maker.ReceiveVoid()));
        velmora::ComPtr<IEventEmailHandler3> action;
        ASSERT_EQ(S_OK, maker->CreateNew(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&action));
        ASSERT_EQ(S_OK, action->put_EmailName(velmora::Bstr(L"alarm@home.test").Get()));
        ASSERT_EQ(S_OK, action->put_SMTPServer(velmora::Bstr(L"127.0.0.1").Get()));
        ASSERT_EQ(S_OK, action->put_SMTPServerPort(2525));
        ASSERT_EQ(S_OK, action->put_UserName(velmora::Bstr(L"mailer").Get()));
        ASSERT_EQ(S_OK, action->put_Password(velmora::Bstr(L"S3cretPw").Get()));

        // A rule that holds it, made through the service's collection.
        velmora::Variant zoneName(L"Zone"), zonePrototype;
        ASSERT_EQ(S_OK, conditions->Item(*zoneName.Get(), noKey, zonePrototype.Get()));
        velmora::ComPtr<IEventCondition> conditionMaker;
        ASSERT_EQ(S_OK, V_DISPATCH(zonePrototype.Get())->QueryInterface(IID_IEventCondition, conditionMaker.ReceiveVoid()));
        velmora::ComPtr<IDispatch> condition;
        ASSERT_EQ(S_OK, conditionMaker->CreateNew(condition.Receive()));
        velmora::ComPtr<IEventRule> rule;
        ASSERT_EQ(S_OK, rules->CreateNew(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&rule));
        ASSERT_EQ(S_OK, rule->put_Name(velmora::Bstr(L"Mail secret").Get()));
        ASSERT_EQ(S_OK, rule->put_Event(*ObjectValue(condition.Get()).Get()));
        ASSERT_EQ(S_OK, rule->put_EventHandler(*ObjectValue(action.Get()).Get()));

        const std::vector<BYTE> withPassword =
            MailActionStream(L"alarm@home.test", L"127.0.0.1", 2525, L"mailer", L"S3cretPw");
        const std::vector<BYTE> withoutPassword = MailActionStream(L"alarm@home.test", L"127.0.0.1", 2525, L"mailer", nullptr);
        const struct {
            bool administrator;
            const std::vector<BYTE>* action;
        } callers[] = {{false, &withoutPassword}, {true, &withPassword}};
        for (const auto& caller : callers) {
            SCOPED_TRACE(caller.administrator ? "an administrator" : "refused by the administrator check");
            hook.Refuse(!caller.administrator);
            std::vector<BYTE> bytes;
            ULONGLONG sizeMax = 0;
            ASSERT_EQ(S_OK, SaveIntoOwnStream(action.Get(), &bytes, &sizeMax));
            EXPECT_EQ(*caller.action, bytes);
            EXPECT_EQ(bytes.size(), sizeMax) << "GetSizeMax tells what Save writes";
            // The rule carries its action's stream, saved for the same caller.
            ASSERT_EQ(S_OK, SaveIntoOwnStream(rule.Get(), &bytes));
            EXPECT_EQ(caller.administrator, Holds(bytes, L"S3cretPw"));
            EXPECT_NE(bytes.end(), std::search(bytes.begin(), bytes.end(), caller.action->begin(), caller.action->end()));

            // Whoever's change saved it, the rule file holds the password.
            if (!caller.administrator)
                ASSERT_EQ(S_OK, rules->Add(*ObjectValue(rule.Get()).Get()));
            else
                ASSERT_EQ(S_OK, rules->SaveRules());
            const std::vector<BYTE> file = RuleStream(RuleFile());
            ASSERT_FALSE(file.empty());
            EXPECT_EQ(1, file[0]);
            EXPECT_NE(file.end(), std::search(file.begin(), file.end(), withPassword.begin(), withPassword.end()))
                << "the rule file keeps the password";
        }

        // What a refused caller got reads back whole into a new action of the service.
        hook.Refuse(true);
        std::vector<BYTE> bytes;
        ASSERT_EQ(S_OK, SaveIntoOwnStream(action.Get(), &bytes));
        velmora::ComPtr<IStream> stream;
        ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
        ASSERT_EQ(S_OK, stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr));
        LARGE_INTEGER origin = {};
        ULARGE_INTEGER at = {};
        stream->Seek(origin, STREAM_SEEK_SET, nullptr);
        velmora::ComPtr<IEventEmailHandler3> copy;
        velmora::ComPtr<IPersistStream> persist;
        ASSERT_EQ(S_OK, maker->CreateNew(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&copy));
        ASSERT_EQ(S_OK, copy.As(&persist));
        EXPECT_EQ(S_OK, persist->Load(stream.Get()));
        stream->Seek(origin, STREAM_SEEK_CUR, &at);
        EXPECT_EQ(bytes.size(), at.QuadPart) << "read to its end";
        velmora::Bstr user;
        EXPECT_EQ(S_OK, copy->get_UserName(user.Receive()));
        EXPECT_STREQ(L"mailer", user.Get());
    }
    CoUninitialize();
    ASSERT_TRUE(StopServiceAndWait());
}

// Bytes written by hand in the rule file's layout, as a client of the service would write them.
struct Bytes {
    std::vector<BYTE> out;
    Bytes& Add(const void* data, size_t size) {
        const BYTE* b = static_cast<const BYTE*>(data);
        out.insert(out.end(), b, b + size);
        return *this;
    }
    Bytes& U16(USHORT v) { return Add(&v, 2); }
    Bytes& U32(ULONG v) { return Add(&v, 4); }
    Bytes& Text(const wchar_t* t) {
        U32(static_cast<ULONG>((wcslen(t) + 1) * sizeof(wchar_t)));
        return Add(t, (wcslen(t) + 1) * sizeof(wchar_t));
    }
    Bytes& Object(const CLSID& clsid, const std::vector<BYTE>& stream) {
        U16(VT_DISPATCH);
        Add(&clsid, sizeof clsid);
        return Add(stream.data(), stream.size());
    }
};

// The streams of the Any condition and of the tests' action (the version word alone), and of a
// Zone condition accepting every zone and state.
const std::vector<BYTE> kBareStream = Bytes().U32(0x900).out;
const std::vector<BYTE> kEveryZoneStream =
    Bytes().U32(0x900).U16(VT_I4).U32(static_cast<ULONG>(-1)).U16(VT_I4).U32(static_cast<ULONG>(-1)).out;

// A rule record: version, name, enabled, the condition and the action, and three dates (range
// begin, range end, last occurred).
std::vector<BYTE> RuleRecord(const wchar_t* name, const CLSID& condition, const CLSID& action,
                             USHORT enabled = 0xFFFF, double rangeBegin = 0, double lastOccurred = 0,
                             const std::vector<BYTE>& actionStream = kBareStream) {
    Bytes b;
    b.U32(0x900).U16(VT_BSTR).Text(name).U16(VT_BOOL).U16(enabled);
    b.Object(condition, IsEqualCLSID(condition, CLSID_EventZoneCondition) ? kEveryZoneStream : kBareStream);
    b.Object(action, actionStream);
    const double dates[] = {rangeBegin, 0, lastOccurred};
    for (double date : dates) b.U16(VT_DATE).Add(&date, sizeof date);
    return b.out;
}

// An object of this program handed to the service, as a client in another process makes one: it
// answers Iface and IPersistStream, names `clsid` for its stream, and when saved looks at the
// stream it was given first (what a save before it left there) and then writes `bytes` at its
// start. While `hold` is set, its save and its members wait for it. It counts the service's saves
// of it and its calls of Iface's own members.
template <class Iface>
class ClientObject : public Iface, public IPersistStream {
public:
    ClientObject(const CLSID& clsid, std::vector<BYTE> bytes) : clsid_(clsid), bytes_(std::move(bytes)) {}
    virtual ~ClientObject() = default;

    std::atomic<int> saves{0};
    std::atomic<int> calls{0};
    std::atomic<long long> seen{-1};  // the stream's size and the bytes read from its start
    HANDLE hold = nullptr;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, __uuidof(Iface)))
            *ppv = static_cast<Iface*>(this);
        else if (IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IPersistStream))
            *ppv = static_cast<IPersistStream*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = clsid_;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return S_OK; }
    STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
    STDMETHODIMP Save(IStream* stream, BOOL) override {
        ++saves;
        Wait();
        STATSTG stat = {};
        const ULONGLONG size = SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) ? stat.cbSize.QuadPart : 0;
        LARGE_INTEGER start = {};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        std::vector<BYTE> look(65536);
        ULONG got = 0;
        stream->Read(look.data(), static_cast<ULONG>(look.size()), &got);
        seen = static_cast<long long>(size + got);
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        ULONG written = 0;
        return stream->Write(bytes_.data(), static_cast<ULONG>(bytes_.size()), &written);
    }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
        size->QuadPart = bytes_.size();
        return S_OK;
    }

protected:
    HRESULT Called() {
        ++calls;
        Wait();
        return E_NOTIMPL;
    }
    void Wait() {
        if (hold) WaitForSingleObject(hold, 120000);
    }

private:
    std::atomic<ULONG> refs_{1};
    CLSID clsid_;
    std::vector<BYTE> bytes_;
};

class ClientRule final : public ClientObject<IEventRule> {
public:
    using ClientObject::ClientObject;
    STDMETHODIMP put_Name(BSTR) override { return Called(); }
    STDMETHODIMP get_Name(BSTR*) override { return Called(); }
    STDMETHODIMP put_Enabled(VARIANT_BOOL) override { return Called(); }
    STDMETHODIMP get_Enabled(VARIANT_BOOL* enabled) override {
        Called();
        *enabled = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP put_Event(VARIANT) override { return Called(); }
    STDMETHODIMP get_Event(VARIANT*) override { return Called(); }
    STDMETHODIMP put_EventHandler(VARIANT) override { return Called(); }
    STDMETHODIMP get_EventHandler(VARIANT*) override { return Called(); }
    STDMETHODIMP put_RangeBegin(VARIANT) override { return Called(); }
    STDMETHODIMP get_RangeBegin(VARIANT*) override { return Called(); }
    STDMETHODIMP put_RangeEnd(VARIANT) override { return Called(); }
    STDMETHODIMP get_RangeEnd(VARIANT*) override { return Called(); }
    STDMETHODIMP put_LastOccurred(VARIANT) override { return Called(); }
    STDMETHODIMP get_LastOccurred(VARIANT*) override { return Called(); }
    STDMETHODIMP GenerateDescription(IUnknown*, BSTR*) override { return Called(); }
};

class ClientCondition final : public ClientObject<IEventCondition> {
public:
    using ClientObject::ClientObject;
    STDMETHODIMP get_Type(VARIANT*) override { return Called(); }
    STDMETHODIMP get_Name(BSTR*) override { return Called(); }
    STDMETHODIMP CreateNew(IDispatch**) override { return Called(); }
    STDMETHODIMP Compare(IDispatch*, VARIANT_BOOL* match) override {
        Called();
        *match = VARIANT_TRUE;
        return S_OK;
    }
};

class ClientAction final : public ClientObject<IEventHandler> {
public:
    using ClientObject::ClientObject;
    STDMETHODIMP get_Name(BSTR*) override { return Called(); }
    STDMETHODIMP CreateNew(IDispatch**) override { return Called(); }
    STDMETHODIMP InvokeHandler(IEventRule*, IUnknown*) override {
        Called();
        return S_OK;
    }
};

// A member called as a script calls it, through IDispatch, with one object argument (a put when
// `flags` says so): the failure and its description as the service gives them.
HRESULT InvokeWithObject(IUnknown* target, DISPID id, WORD flags, IUnknown* argument, std::wstring* description) {
    description->clear();
    velmora::ComPtr<IDispatch> dispatch;
    RETURN_IF_FAILED(target->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()));
    velmora::Variant value = ObjectValue(argument);
    DISPID named = DISPID_PROPERTYPUT;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    DISPPARAMS params = {value.Get(), put ? &named : nullptr, 1, put ? 1u : 0u};
    EXCEPINFO excep = {};
    velmora::Variant result;
    HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, put ? nullptr : result.Get(),
                                  &excep, nullptr);
    if (hr == DISP_E_EXCEPTION) {
        hr = excep.scode;
        if (excep.bstrDescription) *description = excep.bstrDescription;
    }
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return hr;
}

constexpr DISPID kDispidAdd = 0x60020004, kDispidEvent = 0x602, kDispidEventHandler = 0x603;

// Rules, conditions and actions that live in another process are held by the service as copies:
// its saves and its events never call into another process. A script's own rule that it added and
// left no longer breaks every later save; a client's object reads nothing of the rule file when
// saved and changes no other rule; a class the rule file may not hold is refused with a
// description; a client's slow object holds only the client's own call, not the events' rules.
TEST_F(EventraService, RulesConditionsAndActionsFromAnotherProcessAreHeldAsCopies) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    DeleteFileW(Calls().c_str());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    HangWatch watch(240000);

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        // This program holds the service (and so its rules in memory) from script to script.
        velmora::ComPtr<IQXAServer> server;
        velmora::ComPtr<IEventManager> manager;
        ASSERT_NO_FATAL_FAILURE(ConnectManager(&server, &manager));
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        velmora::ComPtr<IDispatch> d;
        velmora::ComPtr<IEventRules> rules;
        ASSERT_EQ(S_OK, manager->get_Rules(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&rules));

        // A script's own rule, added; the script ends. Another script's rule is added and saved,
        // and every rule reads back.
        std::string output;
        RunScript(SourcePath(L"tests\\eventra\\own_rule.vbs"), &output, L"own");
        ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
        EXPECT_NE(output.find("ADD=0 "), std::string::npos) << output;
        RunScript(SourcePath(L"tests\\eventra\\own_rule.vbs"), &output, L"new");
        ASSERT_NE(output.find("SCRIPT-DONE"), std::string::npos) << output;
        EXPECT_NE(output.find("ADD=0 "), std::string::npos) << output;
        EXPECT_NE(output.find("SAVE=0 "), std::string::npos) << output;
        EXPECT_NE(output.find("RULE 1 Own rule kind=13 action=Test Action"), std::string::npos) << output;
        EXPECT_NE(output.find("RULE 2 New rule kind=3 action=Test Action"), std::string::npos) << output;
        std::vector<BYTE> file = RuleStream(RuleFile());
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(2, file[0]);
        EXPECT_TRUE(Holds(file, L"Own rule") && Holds(file, L"New rule"));

        // Client rules given to Add: each saved once, into a stream that held nothing.
        const struct {
            const char* what;
            CLSID clsid;
            std::vector<BYTE> bytes;
            HRESULT result;
            const wchar_t* description;
            int saves;
        } added[] = {
            {"a rule of the module's class", CLSID_EventRule,
             RuleRecord(L"Copied", CLSID_EventAnyCondition, CLSID_TestEventAction), S_OK, nullptr, 1},
            {"another class (a listed action)", CLSID_TestEventAction,
             RuleRecord(L"Refused", CLSID_EventAnyCondition, CLSID_TestEventAction), E_ACCESSDENIED,
             L"only the event manager's own rules can be", 0},
            {"a rule holding an action that is not listed", CLSID_EventRule,
             RuleRecord(L"Unlisted", CLSID_EventAnyCondition, CLSID_QXAServer), E_ACCESSDENIED,
             L"could not be: it does not save itself, or what it saved does not load", 1},
            {"more than a copy may hold", CLSID_EventRule, std::vector<BYTE>(9 << 20, 0x41), STG_E_MEDIUMFULL,
             L"could not be", 1},
        };
        std::vector<ClientRule*> clients;
        for (const auto& c : added) {
            SCOPED_TRACE(c.what);
            auto* client = new ClientRule(c.clsid, c.bytes);
            clients.push_back(client);
            std::wstring description;
            EXPECT_EQ(c.result, InvokeWithObject(rules.Get(), kDispidAdd, DISPATCH_METHOD,
                                                 static_cast<IEventRule*>(client), &description));
            if (c.description) {
                EXPECT_NE(std::wstring::npos, description.find(c.description)) << Narrow(description);
            }
            EXPECT_EQ(c.saves, client->saves.load());
            if (client->saves) {
                EXPECT_EQ(0, client->seen.load()) << "the stream held nothing of the rule file";
            }
        }
        velmora::Variant count;
        ASSERT_EQ(S_OK, rules->get_Count(count.Get()));
        EXPECT_EQ(3, V_I4(count.Get()));
        ASSERT_EQ(S_OK, rules->SaveRules());
        file = RuleStream(RuleFile());
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(3, file[0]);
        EXPECT_TRUE(Holds(file, L"Own rule") && Holds(file, L"New rule") && Holds(file, L"Copied"));
        EXPECT_FALSE(Holds(file, L"Refused") || Holds(file, L"Unlisted"));

        // A client's condition and action set on a listed rule: copies, or refused with the rule
        // unchanged.
        velmora::Variant second(2L), ruleItem;
        ASSERT_EQ(S_OK, rules->Item(*second.Get(), noKey, ruleItem.Get()));
        velmora::ComPtr<IEventRule> listed;
        ASSERT_EQ(S_OK, V_DISPATCH(ruleItem.Get())->QueryInterface(IID_IEventRule, listed.ReceiveVoid()));
        auto* zone = new ClientCondition(CLSID_EventZoneCondition, kEveryZoneStream);
        auto* actionOfAnother = new ClientCondition(CLSID_TestEventAction, kBareStream);
        auto* action = new ClientAction(CLSID_TestEventAction, kBareStream);
        auto* conditionOfAnother = new ClientAction(CLSID_EventZoneCondition, kEveryZoneStream);
        const struct {
            const char* what;
            DISPID member;
            IUnknown* object;
            HRESULT result;
            const wchar_t* description;
        } set[] = {
            {"a condition", kDispidEvent, static_cast<IEventCondition*>(zone), S_OK, nullptr},
            {"a condition naming an action's class", kDispidEvent, static_cast<IEventCondition*>(actionOfAnother),
             E_ACCESSDENIED, L"only the event manager's conditions can be"},
            {"an action", kDispidEventHandler, static_cast<IEventHandler*>(action), S_OK, nullptr},
            {"an action naming a condition's class", kDispidEventHandler,
             static_cast<IEventHandler*>(conditionOfAnother), E_ACCESSDENIED,
             L"only the actions listed under Event Manager\\Handlers can be"},
        };
        for (const auto& s : set) {
            SCOPED_TRACE(s.what);
            std::wstring description;
            EXPECT_EQ(s.result,
                      InvokeWithObject(listed.Get(), s.member, DISPATCH_PROPERTYPUTREF, s.object, &description));
            if (s.description) {
                EXPECT_NE(std::wstring::npos, description.find(s.description)) << Narrow(description);
            }
        }
        velmora::Variant held;
        ASSERT_EQ(S_OK, listed->get_Event(held.Get()));
        ASSERT_EQ(VT_DISPATCH, held.Type());
        velmora::ComPtr<IUnknown> heldIdentity, clientIdentity;
        V_DISPATCH(held.Get())->QueryInterface(IID_IUnknown, heldIdentity.ReceiveVoid());
        zone->QueryInterface(IID_IUnknown, clientIdentity.ReceiveVoid());
        EXPECT_NE(heldIdentity.Get(), clientIdentity.Get()) << "the rule holds a copy, not the client's condition";
        velmora::ComPtr<IEventCondition> heldCondition;
        ASSERT_EQ(S_OK, V_DISPATCH(held.Get())->QueryInterface(IID_IEventCondition, heldCondition.ReceiveVoid()));
        velmora::Variant kind;
        EXPECT_EQ(S_OK, heldCondition->get_Type(kind.Get()));
        EXPECT_EQ(13, V_I4(kind.Get()));
        EXPECT_EQ(1, zone->saves.load());
        EXPECT_EQ(1, action->saves.load());

        // A client's rule that answers slowly: its Add waits for it, and nothing else does. While it
        // waits, two events of the controller each fire the three listed rules (a listed slow rule
        // would hold the first event's rules, and the second event behind them), and another
        // save goes through.
        auto* slow =
            new ClientRule(CLSID_EventRule, RuleRecord(L"Slow", CLSID_EventAnyCondition, CLSID_TestEventAction));
        velmora::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        slow->hold = release.Get();
        std::atomic<HRESULT> slowAdd{E_PENDING};
        std::thread adder([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            slowAdd = rules->Add(*ObjectValue(static_cast<IEventRule*>(slow)).Get());
            CoUninitialize();
        });
        for (int i = 0; i < 600 && slow->saves == 0; ++i) Sleep(50);
        const bool raised = sim.Command("event 0405") && WaitForCalls(3).size() == 3 && sim.Command("event 0406");
        const std::vector<std::string> during = raised ? WaitForCalls(6) : std::vector<std::string>();
        const HRESULT addWhileEventsFired = slowAdd.load();
        const HRESULT saveWhileCopying = rules->SaveRules();
        SetEvent(release.Get());
        adder.join();
        EXPECT_EQ(1, slow->saves.load()) << "the service copied the slow rule once";
        EXPECT_EQ(E_PENDING, addWhileEventsFired) << "the slow rule was still being copied while the rules fired";
        EXPECT_EQ(S_OK, saveWhileCopying);
        EXPECT_EQ(S_OK, slowAdd.load());
        ASSERT_TRUE(raised);
        ASSERT_EQ(6u, during.size());
        const char* fired[] = {"CALL Own rule|1029|", "CALL New rule|1029|", "CALL Copied|1029|",
                               "CALL Own rule|1030|", "CALL New rule|1030|", "CALL Copied|1030|"};
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(0u, during[i].rfind(fired[i], 0)) << during[i];

        // Its copy is listed once the Add returned, and fires.
        ASSERT_TRUE(sim.Command("event 0407"));
        const std::vector<std::string> calls = WaitForCalls(10);
        ASSERT_EQ(10u, calls.size());
        EXPECT_EQ(0u, calls[9].rfind("CALL Slow|1031|", 0)) << calls[9];
        clients.push_back(slow);
        // The service called none of the clients' members and saved none of them again.
        for (ClientRule* c : clients) {
            EXPECT_EQ(0, c->calls.load());
            EXPECT_LE(c->saves.load(), 1);
        }
        for (auto* c : {zone, actionOfAnother}) EXPECT_EQ(0, c->calls.load());
        for (auto* c : {action, conditionOfAnother}) EXPECT_EQ(0, c->calls.load());
        for (ClientRule* c : clients) c->Release();
        for (auto* c : {zone, actionOfAnother}) c->Release();
        for (auto* c : {action, conditionOfAnother}) c->Release();
    }
    CoUninitialize();

    // The copies are the service's own rules: on file, and back after a restart.
    ASSERT_TRUE(StopServiceAndWait());
    const std::string listed = Script(L"list_rules.vbs");
    EXPECT_NE(listed.find("COUNT=4"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 1 Own rule occurred=True"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 2 New rule occurred=True"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 3 Copied occurred=True"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RULE 4 Slow occurred=True"), std::string::npos) << listed;
    ASSERT_TRUE(StopServiceAndWait());
}

// A copy of another process's rule or action holds only what the service's setters allow. A
// script's own rules with a name only, a condition only or an action only are taken as the same
// rules made by the service are; a client's rule whose enabled flag is neither True nor False, or
// whose date no calendar shows, and a client's e-mail action with a line break in its address,
// server, user name or password (as a rule's action too), are refused with the setter's text.
TEST_F(EventraService, ACopyFromAnotherProcessHoldsOnlyWhatTheSettersAllow) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server;
        velmora::ComPtr<IEventManager> manager;
        ASSERT_NO_FATAL_FAILURE(ConnectManager(&server, &manager));
        velmora::ComPtr<IDispatch> d;
        velmora::ComPtr<IEventRules> rules;
        ASSERT_EQ(S_OK, manager->get_Rules(d.Receive()));
        ASSERT_EQ(S_OK, d.As(&rules));

        const std::string out = IncompleteRules(L"own");
        ASSERT_NE(out.find("SCRIPT-DONE"), std::string::npos) << out;
        for (const char* line : {"ADD First=0 ", "ADD Name only=0 ", "ADD Condition only=0 ", "ADD Action only=0 ",
                                 "ADD Last=0 ", "RULE 2 Name only condition=none action=none",
                                 "RULE 3 Condition only condition=13 action=none",
                                 "RULE 4 Action only condition=none action=Test Action"})
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::vector<BYTE> crInPassword = MailActionStream(L"a@home.test", L"127.0.0.1", 25, L"u", L"pw\rX");
        // A client's rule given to Add, a client's action set on the first listed rule, or bytes of the
        // client's own stream that the first listed rule is asked to load.
        enum How { kAdd, kAction, kLoad };
        const struct {
            const char* what;
            How how;
            std::vector<BYTE> bytes;
            const wchar_t* refusal;  // null: taken; a load tells no text
        } cases[] = {
            {"enabled 7", kAdd, RuleRecord(L"Seven", CLSID_EventAnyCondition, CLSID_TestEventAction, 7),
             L"A rule from another process is copied into the service, and this one holds a value the service "
             L"refuses: Enabled is either True or False."},
            {"enabled False, dates of the calendar", kAdd,
             RuleRecord(L"Off", CLSID_EventAnyCondition, CLSID_TestEventAction, 0, 45000.5, 2958465.5), nullptr},
            {"last occurred NaN", kAdd, RuleRecord(L"Nan", CLSID_EventAnyCondition, CLSID_TestEventAction, 0xFFFF, 0, nan),
             L"A rule's date lies between the years 100 and 9999."},
            {"range begin 1e300", kAdd,
             RuleRecord(L"Far", CLSID_EventAnyCondition, CLSID_TestEventAction, 0xFFFF, 1e300),
             L"A rule's date lies between the years 100 and 9999."},
            {"a rule's action with CR in its password", kAdd,
             RuleRecord(L"Mail", CLSID_EventAnyCondition, CLSID_EventEmailHandler3, 0xFFFF, 0, 0, crInPassword),
             L"The password cannot hold a line break (CR or LF)."},
            {"a listed rule loading enabled 7", kLoad,
             RuleRecord(L"Loaded", CLSID_EventAnyCondition, CLSID_TestEventAction, 7), L""},
            {"CR LF in the address", kAction, MailActionStream(L"a@home.test\r\nRCPT TO:<x@y.test>", L"", 25, L"u", L"pw"),
             L"An action from another process is copied into the service, and this one holds a value the service "
             L"refuses: The e-mail address cannot hold a line break (CR or LF)."},
            {"LF in the server", kAction, MailActionStream(L"a@home.test", L"127.0.0.1\nX", 25, L"u", L"pw"),
             L"The mail server's name cannot hold a line break (CR or LF)."},
            {"LF in the user name", kAction, MailActionStream(L"a@home.test", L"127.0.0.1", 25, L"u\nX", L"pw"),
             L"The user name cannot hold a line break (CR or LF)."},
            {"CR in the password", kAction, crInPassword, L"The password cannot hold a line break (CR or LF)."},
            {"no line break", kAction, MailActionStream(L"a@home.test", L"127.0.0.1", 25, L"u", L"pw"), nullptr},
        };
        velmora::Variant first(1L), item, missing;
        V_VT(missing.Get()) = VT_ERROR;
        V_ERROR(missing.Get()) = DISP_E_PARAMNOTFOUND;
        ASSERT_EQ(S_OK, rules->Item(*first.Get(), *missing.Get(), item.Get()));
        velmora::ComPtr<IEventRule> listed;
        ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventRule, listed.ReceiveVoid()));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::wstring description;
            HRESULT hr;
            if (c.how == kAdd) {
                auto* client = new ClientRule(CLSID_EventRule, c.bytes);
                hr = InvokeWithObject(rules.Get(), kDispidAdd, DISPATCH_METHOD, static_cast<IEventRule*>(client),
                                      &description);
                client->Release();
            } else if (c.how == kAction) {
                auto* client = new ClientAction(CLSID_EventEmailHandler3, c.bytes);
                hr = InvokeWithObject(listed.Get(), kDispidEventHandler, DISPATCH_PROPERTYPUTREF,
                                      static_cast<IEventHandler*>(client), &description);
                client->Release();
            } else {
                velmora::ComPtr<IPersistStream> persist;
                velmora::ComPtr<IStream> stream;
                ASSERT_EQ(S_OK, listed.As(&persist));
                ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
                ASSERT_EQ(S_OK, stream->Write(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), nullptr));
                LARGE_INTEGER origin = {};
                stream->Seek(origin, STREAM_SEEK_SET, nullptr);
                hr = persist->Load(stream.Get());
                EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
                velmora::Bstr name;
                listed->get_Name(name.Receive());
                EXPECT_STREQ(L"First", name.Get()) << "the rule is as it was";
                continue;
            }
            EXPECT_EQ(c.refusal ? E_INVALIDARG : S_OK, hr) << Narrow(description);
            if (c.refusal) {
                EXPECT_NE(std::wstring::npos, description.find(c.refusal)) << Narrow(description);
            }
        }
        velmora::Variant count;
        ASSERT_EQ(S_OK, rules->get_Count(count.Get()));
        EXPECT_EQ(6, V_I4(count.Get())) << "the five own rules and the one taken";
        velmora::Variant action;
        ASSERT_EQ(S_OK, listed->get_EventHandler(action.Get()));
        velmora::ComPtr<IEventEmailHandler3> mail;
        ASSERT_EQ(VT_DISPATCH, action.Type());
        ASSERT_EQ(S_OK, V_DISPATCH(action.Get())->QueryInterface(IID_IEventEmailHandler3, mail.ReceiveVoid()));
        velmora::Bstr user;
        EXPECT_EQ(S_OK, mail->get_UserName(user.Receive()));
        EXPECT_STREQ(L"u", user.Get()) << "the action taken last is the one without a line break";
        const std::vector<BYTE> file = RuleStream(RuleFile());
        EXPECT_TRUE(Holds(file, L"Off"));
        EXPECT_FALSE(Holds(file, L"Seven") || Holds(file, L"Nan") || Holds(file, L"Far") || Holds(file, L"Mail"));
    }
    CoUninitialize();
    ASSERT_TRUE(StopServiceAndWait());
}

// The tests' real SMTP server (aiosmtpd) on a free port of 127.0.0.1, requiring AUTH LOGIN; it
// saves each mail as NNNNNN.eml (and its envelope as NNNNNN.json) in a folder of its own.
class MailServer {
public:
    MailServer() {
        const char* prefix = getenv("WINEPREFIX");
        const char* src = getenv("VELMORA_SRC");
        if (!prefix || !src) return;
        dir_ = std::string(prefix) + "/.eventra-mail";
        RunAndWait(L"cmd /c rmdir /s /q " + Wide(Win(dir_)));
        const std::string command = "Z:\\usr\\bin\\python3 " + std::string(src) + "/tests/mail/smtp_server.py --dir " +
                                    dir_ + " --server box:0:mailer:s3cret --ready-file " + dir_ + ".ready --stop-file " +
                                    dir_ + ".stop";
        DeleteFileA(Win(dir_ + ".stop").c_str());
        DeleteFileA(Win(dir_ + ".ready").c_str());
        if (!StartHostProgram(command)) return;
        for (int i = 0; i < 150 && !port_; ++i) {
            std::ifstream in(Win(dir_ + ".ready"));
            std::string text;
            while (std::getline(in, text))
                if (text.rfind("box=", 0) == 0) port_ = std::atoi(text.c_str() + 4);
            if (!port_) Sleep(100);
        }
    }
    ~MailServer() {
        if (!port_) return;
        std::ofstream(Win(dir_ + ".stop")) << "stop\n";
        for (int i = 0; i < 50 && GetFileAttributesA(Win(dir_ + ".ready").c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(100);
        DeleteFileA(Win(dir_ + ".stop").c_str());
    }
    int Port() const { return port_; }
    // Mail number n (from 1) as it arrived, or empty once `ms` have passed without it.
    std::string WaitForMail(int n, DWORD ms = 60000) { return WaitForFile(n, "eml", ms); }
    // Its subject as a mail reader reads it (UTF-8; written before the mail).
    std::string Subject(int n) { return WaitForFile(n, "subject", 0); }

private:
    std::string WaitForFile(int n, const char* extension, DWORD ms) {
        char name[24];
        snprintf(name, sizeof name, "%06d.%s", n, extension);
        const std::string path = Win(dir_ + "/box/" + name);
        for (DWORD waited = 0; waited <= ms; waited += 100) {
            std::ifstream in(path, std::ios::binary);
            if (in) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (waited < ms) Sleep(100);
        }
        return std::string();
    }
    static std::string Win(const std::string& unix) {
        std::string path = "Z:" + unix;
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    std::string dir_;
    int port_ = 0;
};

// The value of a header of a saved mail (first occurrence), without its line break.
std::string Header(const std::string& mail, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    size_t at = ("\r\n" + mail).find(key);
    if (at == std::string::npos) return "<none>";
    at += key.size() - 2;
    return mail.substr(at, mail.find("\r\n", at) - at);
}

std::string Body(const std::string& mail) {
    size_t at = mail.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : mail.substr(at + 4);
}

// Quoted-printable back to text (soft breaks and =XX).
std::string FromQuotedPrintable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            i += 2;
        } else if (text[i] == '=' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST_F(EventraService, AnEmailRuleMailsTheEventToTheLocalServerInTextAndHtml) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    MailServer mail;
    ASSERT_NE(0, mail.Port()) << "the SMTP server did not start";

    std::string made;
    RunScript(SourcePath(L"tests\\eventra\\mail_rules.vbs"), &made, std::to_wstring(mail.Port()));
    ASSERT_NE(made.find("SCRIPT-DONE"), std::string::npos) << made;
    ASSERT_NE(made.find("RULE 1 Mail on zone action=Send Email type=1"), std::string::npos) << made;
    ASSERT_NE(made.find("RULE 2 Mail HTML action=Send Email type=2"), std::string::npos) << made;

    ASSERT_TRUE(sim.Command("event 0405"));
    const std::string text = mail.WaitForMail(1);
    ASSERT_FALSE(text.empty()) << "no mail arrived";
    const std::string html = mail.WaitForMail(2);
    ASSERT_FALSE(html.empty()) << "the HTML mail did not arrive";

    EXPECT_EQ("<alarm@home.test>", Header(text, "From"));
    EXPECT_EQ("Velmora Event Notification: Mail on zone", Header(text, "Subject"));
    EXPECT_EQ("1.0", Header(text, "MIME-Version"));
    EXPECT_EQ(0u, Header(text, "Content-Type").rfind("text/plain", 0)) << Header(text, "Content-Type");
    // Details:, the event's date and time (en-US), the rule's description of the event, its name;
    // the message ends with the line break the transfer adds.
    std::string body = Body(text);
    ASSERT_EQ(body.size() - 2, body.rfind("\r\n"));
    body.resize(body.size() - 2);
    ASSERT_EQ(0u, body.rfind("Details:\r\nTime: ", 0)) << body;
    const size_t event = body.find("\r\nEvent: ");
    ASSERT_NE(std::string::npos, event) << body;
    const std::string when = body.substr(16, event - 16);
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    char half[3] = {};
    EXPECT_EQ(6, sscanf(when.c_str(), "%d/%d/%d @ %d:%d %2s", &month, &day, &year, &hour, &minute, half)) << when;
    const size_t description = body.find("\r\nDescription: Mail on zone");
    ASSERT_NE(std::string::npos, description) << body;
    EXPECT_EQ(body.size(), description + strlen("\r\nDescription: Mail on zone")) << "nothing after the name";
    EXPECT_GT(description, event + 9) << "the event's description is there";

    EXPECT_EQ("Velmora Event Notification: Mail HTML", Header(html, "Subject"));
    EXPECT_EQ(0u, Header(html, "Content-Type").rfind("text/html", 0)) << Header(html, "Content-Type");
    std::string page = Body(html);
    if (Header(html, "Content-Transfer-Encoding") == "quoted-printable") page = FromQuotedPrintable(page);
    EXPECT_EQ(0u, page.rfind("<html><body bgcolor=\"#F7F9FE\">", 0)) << page;
    EXPECT_NE(std::string::npos, page.find("<b>Description:</b></td><td>Mail HTML</td></tr>")) << page;
    // The status summary of the simulated controller.
    for (const char* part : {"<b>System Information:</b>", "<b>Temperature:</b>", "<b>Latest Events:</b>",
                             "<td width='200' valign='top'><b>Sunrise:</b>"})
        EXPECT_NE(std::string::npos, page.find(part)) << part << "\n" << page;
    EXPECT_EQ(page.size() - strlen("</body></html>\r\n\r\n"), page.rfind("</body></html>\r\n")) << "and the transfer's line break";

    // Rules, mails and the log never show the password.
    ASSERT_TRUE(StopServiceAndWait());
    std::string listed = Script(L"list_rules.vbs");
    EXPECT_EQ(std::string::npos, listed.find("s3cret")) << listed;
    const std::vector<BYTE> log = ReadBytes(BinPath(L"testbuild\\SRVRLOG.XML"));
    EXPECT_EQ(std::string::npos, std::string(log.begin(), log.end()).find("s3cret"));
    EXPECT_EQ(std::string::npos, text.find("s3cret"));
    ASSERT_TRUE(StopServiceAndWait());
}

// A script changes the e-mail action's settings in a loop (every put frees the string the action
// held) while the controller's events fire the rule: the same service process still runs at the
// end, and the mails of the events arrive, each from one of the senders the script set.
TEST_F(EventraService, MailSettingsChangedWhileTheRuleFiresLeaveTheServiceRunning) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    MailServer mail;
    ASSERT_NE(0, mail.Port()) << "the SMTP server did not start";
    const std::wstring port = std::to_wstring(mail.Port());
    std::string made;
    RunScript(SourcePath(L"tests\\eventra\\mail_rules.vbs"), &made, port + L" 1");
    ASSERT_NE(made.find("RULE 1 Mail on zone action=Send Email type=1"), std::string::npos) << made;
    const SERVICE_STATUS_PROCESS before = CurrentServiceStatus();
    ASSERT_EQ(static_cast<DWORD>(SERVICE_RUNNING), before.dwCurrentState);

    const int seconds = 30;
    std::string changed;
    std::thread script([&] {
        RunScript(SourcePath(L"tests\\eventra\\change_mail_settings.vbs"), &changed,
                  std::to_wstring(seconds) + L" " + port);
    });
    int raised = 0;
    for (int i = 0; i < seconds; ++i) {
        if (sim.Command(i % 2 ? "event 0406" : "event 0405")) ++raised;
        Sleep(1000);
    }
    script.join();
    ASSERT_NE(changed.find("SCRIPT-DONE"), std::string::npos) << changed;
    EXPECT_NE(std::string::npos, changed.find("ROUNDS=")) << "every put succeeded: " << changed;
    ASSERT_GT(raised, seconds / 2);

    const SERVICE_STATUS_PROCESS after = CurrentServiceStatus();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), after.dwCurrentState);
    EXPECT_EQ(before.dwProcessId, after.dwProcessId) << "the service process is the one that started";
    for (int n : {1, raised}) {
        const std::string m = mail.WaitForMail(n);
        ASSERT_FALSE(m.empty()) << "mail " << n << " of " << raised << " did not arrive";
        const std::string from = Header(m, "From");
        EXPECT_TRUE(from == "<alarm@home.test>" || from == "<a.second.sender.with.a.longer.name@home.test>") << from;
    }
    const std::string listed = Script(L"list_rules.vbs");
    EXPECT_NE(listed.find("RULE 1 Mail on zone occurred=True"), std::string::npos) << listed;
    EXPECT_EQ(before.dwProcessId, CurrentServiceStatus().dwProcessId);
    ASSERT_TRUE(StopServiceAndWait());
}

// A script in another process gives each text setting of the e-mail action a value holding a
// line break: each put is refused with a description, and the setting keeps its value. The rule
// made afterwards mails through the server, port and AUTH LOGIN credentials set before (the
// server accepts no other login), from the address set before.
TEST_F(EventraService, LineBreaksInAnEmailActionsSettingsAreRefusedWhenSet) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    MailServer mail;
    ASSERT_NE(0, mail.Port()) << "the SMTP server did not start";

    std::string tried;
    RunScript(SourcePath(L"tests\\eventra\\line_break_settings.vbs"), &tried, std::to_wstring(mail.Port()));
    ASSERT_NE(tried.find("SCRIPT-DONE"), std::string::npos) << tried;
    ASSERT_NE(tried.find("RULE 1 Mail on zone"), std::string::npos) << tried;
    tried.erase(std::remove(tried.begin(), tried.end(), '\r'), tried.end());
    const struct {
        const char* setting;
        const char* description;
        const char* kept;
    } settings[] = {
        {"EmailName", "The e-mail address cannot hold a line break (CR or LF).", "alarm@home.test"},
        {"SMTPServer", "The mail server's name cannot hold a line break (CR or LF).", "127.0.0.1"},
        {"UserName", "The user name cannot hold a line break (CR or LF).", "mailer"},
        {"Password", "The password cannot hold a line break (CR or LF).", "(no getter)"},
    };
    for (const auto& s : settings) {
        for (const char* lineBreak : {"CRLF", "CR", "LF"}) {
            const std::string line = std::string("TRY ") + s.setting + " " + lineBreak + " err=80070057 " +
                                     s.description + " now=" + s.kept + "\n";
            EXPECT_NE(std::string::npos, tried.find(line)) << line << tried;
        }
    }

    ASSERT_TRUE(sim.Command("event 0405"));
    const std::string sent = mail.WaitForMail(1);
    ASSERT_FALSE(sent.empty()) << "no mail arrived with the settings kept";
    EXPECT_EQ("<alarm@home.test>", Header(sent, "From"));
    EXPECT_EQ("<alarm@home.test>", Header(sent, "To"));
    ASSERT_TRUE(StopServiceAndWait());
}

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
    // The e-mail actions are listed as rule actions by their display values; they share the
    // version-independent ProgID, which the last one keeps, and ".1" ends up naming the second.
    const struct {
        const CLSID* clsid;
        const char* display;
    } actions[] = {{&CLSID_EventEmailHandler, "Send Email (Plain Text)"},
                   {&CLSID_EventEmailHandler2, "Send Email"},
                   {&CLSID_EventEmailHandler3, "Send Email"}};
    for (const auto& a : actions) {
        const std::string id = Narrow(velmora::GuidString(*a.clsid));
        EXPECT_EQ(a.display, RegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvella\\Event Manager\\Handlers\\" + id, nullptr));
        EXPECT_EQ("Both", RegString(HKEY_CLASSES_ROOT, "CLSID\\" + id + "\\InprocServer32", "ThreadingModel"));
    }
    EXPECT_EQ(Narrow(velmora::GuidString(CLSID_EventEmailHandler2)),
              RegString(HKEY_CLASSES_ROOT, "Eventra.EventEmailHandler.1\\CLSID", nullptr));
    EXPECT_EQ(Narrow(velmora::GuidString(CLSID_EventEmailHandler3)),
              RegString(HKEY_CLASSES_ROOT, "Eventra.EventEmailHandler\\CLSID", nullptr));
    EXPECT_EQ("Eventra.EventEmailHandler.3", RegString(HKEY_CLASSES_ROOT, "Eventra.EventEmailHandler\\CurVer", nullptr));
    EXPECT_EQ(Narrow(velmora::GuidString(CLSID_EmailQueue)),
              RegString(HKEY_CLASSES_ROOT, "Eventra.EmailQueue.1\\CLSID", nullptr));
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
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvella\\Event Manager\\Handlers\\" +
                                                   Narrow(velmora::GuidString(CLSID_EventEmailHandler3))));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Eventra.EventEmailHandler"));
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

// A port of 127.0.0.1 whose connections never complete: its accept queue is filled by a
// connection of its own that nobody takes, so the system drops every later connection's first
// packet.
class UnansweredPort {
public:
    UnansweredPort() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        started_ = true;
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        filler_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        port_ = ntohs(address.sin_port);
    }
    ~UnansweredPort() {
        if (filler_ != INVALID_SOCKET) closesocket(filler_);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        if (started_) WSACleanup();
    }
    int Port() const { return port_; }

private:
    bool started_ = false;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET filler_ = INVALID_SOCKET;
    int port_ = 0;
};

std::string ServerLog() {
    const std::vector<BYTE> log = ReadBytes(BinPath(L"testbuild\\SRVRLOG.XML"));
    return std::string(log.begin(), log.end());
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(EventraService, MailsNotSentWhenTheServiceStopsAreCountedInItsLog) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    DeleteFileW(BinPath(L"testbuild\\SRVRLOG.XML").c_str());
    DeleteFileW(Calls().c_str());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    UnansweredPort silent;
    ASSERT_NE(0, silent.Port());

    std::string made;
    RunScript(SourcePath(L"tests\\eventra\\mail_edge_rules.vbs"), &made, std::to_wstring(silent.Port()) + L" stop");
    ASSERT_NE(made.find("SCRIPT-DONE"), std::string::npos) << made;
    ASSERT_NE(made.find("RULE 1 length=12 action=Send Email"), std::string::npos) << made;
    ASSERT_NE(made.find("RULE 2 length=14 action=Test Action"), std::string::npos) << made;

    // Three zone changes: the first mail waits for its connection, the other two behind it.
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(sim.Command("event 040" + std::to_string(4 + n)));
        ASSERT_EQ(n, WaitForCalls(n).size()) << "the rules did not run for event " << n;
    }
    const ULONGLONG started = GetTickCount64();
    ASSERT_TRUE(StopServiceAndWait());
    // Not the connection's time-out: the stop cuts the delivery under way short.
    EXPECT_LT(GetTickCount64() - started, 15000u);
    const std::string log = ServerLog();
    EXPECT_EQ(1u, Occurrences(log, "3 queued mail(s) dropped unsent at stop")) << log;
}

TEST_F(EventraService, ALongRuleNameIsMailedInLinesSmtpCarriesAndADamagedAddressIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    DeleteFileW(BinPath(L"testbuild\\SRVRLOG.XML").c_str());
    Simulator sim;
    ASSERT_TRUE(sim.Started()) << "the controller simulator did not start";
    MailServer mail;
    ASSERT_NE(0, mail.Port()) << "the SMTP server did not start";

    std::string made;
    RunScript(SourcePath(L"tests\\eventra\\mail_edge_rules.vbs"), &made,
              std::to_wstring(mail.Port()) + L" edges \u00e9\u65e5@home.test");
    ASSERT_NE(made.find("SCRIPT-DONE"), std::string::npos) << made;
    ASSERT_NE(made.find("RULE 1 length=10004 action=Send Email"), std::string::npos) << made;
    ASSERT_NE(made.find("RULE 2 length=15 action=Send Email"), std::string::npos) << made;

    ASSERT_TRUE(sim.Command("event 0405"));
    const std::string text = mail.WaitForMail(1);
    ASSERT_FALSE(text.empty()) << "no mail arrived";
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 998u) << text.substr(start, 80);
    std::string name;
    for (int i = 0; i < 500; ++i) name += "Front door ";
    name += std::string(4504, 'x');
    EXPECT_EQ("Velmora Event Notification: " + name, mail.Subject(1));

    // The second rule's mail was never handed over: the manager logged its action's refusal.
    ASSERT_TRUE(StopServiceAndWait());
    EXPECT_TRUE(mail.WaitForMail(2, 0).empty()) << "a mail went to a changed address";
    const std::string log = ServerLog();
    const size_t refused = log.find("The action of rule 2 (");
    ASSERT_NE(std::string::npos, refused) << log;
    const size_t entryEnd = log.find("</LOGENTRY>", refused);
    EXPECT_NE(std::string::npos, log.substr(refused, entryEnd - refused).find("80070057"))
        << log.substr(refused, entryEnd - refused);
}

// A client program in a process of its own, left running until it ends or is killed.
class Peer {
public:
    explicit Peer(const std::wstring& commandLine) {
        STARTUPINFOW si = {sizeof si};
        std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
        cmd.push_back(0);
        if (!StartProcess(nullptr, cmd.data(), FALSE, CREATE_NO_WINDOW, nullptr, &si, &pi_))
            pi_ = {};
    }
    ~Peer() {
        Kill();
        if (pi_.hThread) CloseHandle(pi_.hThread);
        if (pi_.hProcess) CloseHandle(pi_.hProcess);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    DWORD Id() const { return pi_.dwProcessId; }
    void Kill() {
        if (!pi_.hProcess || WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0) return;
        TerminateProcess(pi_.hProcess, 9);
        WaitForSingleObject(pi_.hProcess, 30000);
    }

private:
    PROCESS_INFORMATION pi_ = {};
};

bool WaitForFile(const std::wstring& path, DWORD timeoutMs = 60000) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 50) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(50);
    }
    return false;
}

// A client whose callback never returns, and one whose sink never returns (a script showing a
// message box in its handler): the controller's events still fire the manager's rule, grow the
// system-event log and reach a healthy client in another process, each in order. Once killed,
// each stuck client's callback or connection is removed and the server log names it; so is the
// connection of each of a few clients killed while they waited.
TEST_F(EventraService, AClientThatNeverReturnsHoldsUpNoRuleAndNoOtherClient) {
    ASSERT_NO_FATAL_FAILURE(StopWithNoRulesAndNoData());
    DeleteFileW(BinPath(L"testbuild\\SRVRLOG.XML").c_str());
    DeleteFileW(Calls().c_str());
    Simulator sim;
    ASSERT_NO_FATAL_FAILURE(MakeTestRules(sim));

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        velmora::ComPtr<IQXAServer> server;
        velmora::ComPtr<IEventManager> manager;
        ASSERT_NO_FATAL_FAILURE(ConnectManager(&server, &manager));
        velmora::ComPtr<IDispatch> rulesDispatch, logDispatch;
        velmora::ComPtr<IEventRules> rules;
        ASSERT_EQ(S_OK, manager->get_Rules(rulesDispatch.Receive()));
        ASSERT_EQ(S_OK, rulesDispatch.As(&rules));
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        velmora::Variant first(1L), ruleItem;
        ASSERT_EQ(S_OK, rules->Item(*first.Get(), noKey, ruleItem.Get()));
        velmora::ComPtr<IEventRule> anyZone;
        ASSERT_EQ(S_OK, V_DISPATCH(ruleItem.Get())->QueryInterface(IID_IEventRule, anyZone.ReceiveVoid()));
        velmora::ComPtr<IQXACollection> systemEvents;
        ASSERT_EQ(S_OK, server->get_SystemEvents(logDispatch.Receive()));
        ASSERT_EQ(S_OK, logDispatch.As(&systemEvents));
        const auto connections = [&] {
            velmora::Variant count;
            EXPECT_EQ(S_OK, server->get_EventConnections(count.Get()));
            return V_I4(count.Get());
        };
        const auto logged = [&] {
            long count = -1;
            EXPECT_EQ(S_OK, systemEvents->get_Count(&count));
            return count;
        };
        const auto lastOccurred = [&] {
            velmora::Variant when;
            EXPECT_EQ(S_OK, anyZone->get_LastOccurred(when.Get()));
            return SUCCEEDED(VariantChangeType(when.Get(), when.Get(), 0, VT_R8)) ? V_R8(when.Get()) : 0.0;
        };
        const LONG managerOnly = connections();
        EXPECT_EQ(1, managerOnly) << "the event manager's sink";
        const long loggedBefore = logged();
        EXPECT_EQ(0.0, lastOccurred());

        const std::wstring stuckProgram = L"\"" + BinPath(L"svchost\\stuck_client.exe") + L"\" \"";
        const std::wstring callbackReady = BinPath(L"eventrasvc\\stuck-callback.ready");
        const std::wstring sinkReady = BinPath(L"eventrasvc\\stuck-sink.ready");
        const std::wstring listenerReady = BinPath(L"eventrasvc\\listener.ready");
        for (const auto& f : {callbackReady, sinkReady, listenerReady})
            DeleteFileW(f.c_str()), DeleteFileW((f + L".called").c_str());
        Peer stuckCallback(stuckProgram + callbackReady + L"\" callback 300");
        Peer stuckSink(stuckProgram + sinkReady + L"\" sink 300");
        ASSERT_TRUE(WaitForFile(callbackReady) && WaitForFile(sinkReady)) << "the stuck clients did not connect";
        std::string listenerOut;
        std::thread listener([&] {
            RunProcess(L"\"" + BinPath(L"svchost\\event_listener.exe") + L"\" \"" + listenerReady + L"\" 3 120",
                       &listenerOut);
        });
        struct Joined {
            std::thread& t;
            ~Joined() {
                if (t.joinable()) t.join();
            }
        } joined{listener};
        ASSERT_TRUE(WaitForFile(listenerReady)) << "the listener did not connect";
        EXPECT_EQ(managerOnly + 2, connections()) << "the stuck sink's and the listener's";

        // The first event: the stuck callback is called and stays in its call.
        ASSERT_TRUE(sim.Command("event 0405"));
        ASSERT_TRUE(WaitForFile(callbackReady + L".called")) << "the stuck callback was not called";
        ASSERT_TRUE(sim.Command("event 0406 0407"));
        const auto calls = WaitForCalls(3);
        ASSERT_EQ(3u, calls.size()) << "the rule fired for each event";
        EXPECT_TRUE(WaitForFile(sinkReady + L".called")) << "the stuck sink was not called";
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(0u, calls[i].rfind("CALL Any zone|" + std::to_string(1029 + i) + "|", 0)) << calls[i];
        EXPECT_NE(0.0, lastOccurred());
        for (int i = 0; i < 100 && logged() < loggedBefore + 3; ++i) Sleep(100);
        EXPECT_EQ(loggedBefore + 3, logged());
        listener.join();
        std::vector<std::string> heard;
        std::istringstream lines(listenerOut);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("HEARD sink ", 0) != 0) continue;
            std::istringstream words(line.substr(11));
            std::string method, at, type, code;
            words >> method >> at >> type >> code;
            heard.push_back(method + " " + code);
        }
        EXPECT_EQ((std::vector<std::string>{"OnSystemEvent code=1029", "OnSystemZoneStatusChange code=1029",
                                            "OnSystemEvent code=1030", "OnSystemZoneStatusChange code=1030",
                                            "OnSystemEvent code=1031", "OnSystemZoneStatusChange code=1031"}),
                  heard)
            << listenerOut;
        EXPECT_EQ(managerOnly + 1, connections()) << "the stuck sink's is still there";

        // Killed, the stuck clients' calls fail: their callback and connection go, named in the log.
        stuckCallback.Kill();
        stuckSink.Kill();
        for (int i = 0; i < 300 && connections() != managerOnly; ++i) Sleep(100);
        EXPECT_EQ(managerOnly, connections());
        std::string log;
        const auto goneNote = [](const Peer& peer, const char* what) {
            return "Client process " + std::to_string(peer.Id()) + " (stuck_client.exe) has gone: its " + what;
        };
        const std::string callbackGone = goneNote(stuckCallback, "script callback"),
                          sinkGone = goneNote(stuckSink, "connection");
        // A connection leaves the list before its note is written: wait for the notes themselves.
        const auto noted = [&log](const std::vector<std::string>& notes) {
            for (int i = 0; i < 300; ++i, Sleep(100)) {
                log = ServerLog();
                if (std::all_of(notes.begin(), notes.end(),
                                [&](const std::string& note) { return Occurrences(log, note) != 0; }))
                    return;
            }
        };
        noted({callbackGone, sinkGone});
        EXPECT_EQ(1u, Occurrences(log, callbackGone)) << log;
        EXPECT_EQ(1u, Occurrences(log, sinkGone)) << log;

        // Clients killed while they wait are removed at the next event.
        std::vector<std::unique_ptr<Peer>> killed;
        for (int i = 0; i < 3; ++i) {
            const std::wstring ready = BinPath(L"eventrasvc\\killed-" + std::to_wstring(i) + L".ready");
            DeleteFileW(ready.c_str());
            killed.push_back(std::make_unique<Peer>(stuckProgram + ready + L"\" sink 300"));
            ASSERT_TRUE(WaitForFile(ready)) << "client " << i << " did not connect";
        }
        EXPECT_EQ(managerOnly + 3, connections());
        for (auto& peer : killed) peer->Kill();
        ASSERT_TRUE(sim.Command("event 0408"));
        EXPECT_EQ(4u, WaitForCalls(4).size());
        for (int i = 0; i < 300 && connections() != managerOnly; ++i) Sleep(100);
        EXPECT_EQ(managerOnly, connections()) << "no killed client's connection stays listed";
        std::vector<std::string> killedGone;
        for (auto& peer : killed) killedGone.push_back(goneNote(*peer, "connection"));
        noted(killedGone);
        for (const auto& note : killedGone) EXPECT_EQ(1u, Occurrences(log, note)) << log;
    }
    CoUninitialize();
    ASSERT_TRUE(StopServiceAndWait());
}

}  // namespace
