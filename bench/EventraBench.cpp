// The event manager in-process (bench/rules.sh runs it; ctest does not):
//   evaluation  time per system event with 1, 100 and 1,000 rules, fired through the manager's
//               sink, beside a floor doing the manager's per-event work the least costly way:
//               the event asked for its interface, the rule list taken under a lock, each
//               rule's enabled flag and condition read under its lock, and the same Compare
//               calls (the rules are a zone condition, state 1, any zone, with the tests'
//               action; the event is a zone going secure, so no rule fires)
//   matching    time per system event that 1, 100 and 1,000 rules all match (an action that
//               does nothing), beside one save of the same rule file
//   rule file   loading and saving 1,000 rules, beside reading and writing the same bytes
//               through structured storage directly; and the file's size
// Each figure is the median of RUNS runs (default 5).
#include "EventHandlers.h"
#include "EventManager.h"
#include "EventRules.h"
#include "NothingAction.h"
#include "EventraClasses.h"
#include "EventraFakes.h"
#include "EventraModule.h"
#include "Goal.h"
#include "RuleFile.h"
#include "TestEventAction.h"
#include "com/Holders.h"

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using velmora::ComObject;
using velmora::ComPtr;
using velmora::Variant;

namespace {

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency.QuadPart;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// At least four significant digits, so that a ratio printed beside two figures can be checked
// from them (0.19 beside 0.16 leaves it anywhere from 1.12 to 1.23).
std::string Figure(double value) {
    const int decimals = value < 1 ? 4 : value < 10 ? 3 : value < 100 ? 2 : 1;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::wstring Beside(const wchar_t* relative) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + relative;
}

std::wstring RulePath() {
    std::wstring path;
    RuleFilePath(GetModuleHandleW(nullptr), &path);
    return path;
}

// Reads or writes the stream "EventRules" directly (the floor of the rule file's figures).
std::vector<BYTE> RawRead() {
    std::vector<BYTE> bytes;
    ComPtr<IStorage> storage;
    ComPtr<IStream> stream;
    if (FAILED(StgOpenStorage(RulePath().c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                              storage.Receive())) ||
        FAILED(storage->OpenStream(L"EventRules", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, stream.Receive())))
        return bytes;
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    bytes.resize(stat.cbSize.QuadPart);
    ULONG got = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    return bytes;
}

void RawWrite(const std::vector<BYTE>& bytes) {
    DeleteFileW(RulePath().c_str());
    ComPtr<IStorage> storage;
    ComPtr<IStream> stream;
    StgCreateDocfile(RulePath().c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.Receive());
    storage->CreateStream(L"EventRules", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.Receive());
    ULONG written = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
}

ComPtr<IEventRules> OpenRules() {
    ComPtr<IEventRules> rules;
    EventraClassObject(CLSID_EventRules)->CreateInstance(nullptr, IID_IEventRules, rules.ReceiveVoid());
    return rules;
}

// One rule's record, as the rule file holds it: a zone condition (`state`, any zone) and an
// action of class `action`.
std::vector<BYTE> OneRecord(LONG state, REFCLSID action) {
    DeleteFileW(RulePath().c_str());
    ComPtr<IEventRules> rules = OpenRules();
    ComPtr<IDispatch> made;
    rules->CreateNew(made.Receive());
    ComPtr<IEventRule> rule;
    made.As(&rule);
    rule->put_Name(velmora::Bstr(L"Zone rule").Get());
    ComPtr<IEventZoneCondition> zone;
    EventraClassObject(CLSID_EventZoneCondition)->CreateInstance(nullptr, IID_IEventZoneCondition, zone.ReceiveVoid());
    zone->put_State(*Variant(state).Get());
    zone->put_Zone(*Variant(-1L).Get());
    Variant condition, handler;
    V_VT(condition.Get()) = VT_DISPATCH;
    V_DISPATCH(condition.Get()) = zone.Detach();
    rule->put_Event(*condition.Get());
    ComPtr<IDispatch> created;
    CoCreateInstance(action, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, created.ReceiveVoid());
    V_VT(handler.Get()) = VT_DISPATCH;
    V_DISPATCH(handler.Get()) = created.Detach();
    rule->put_EventHandler(*handler.Get());
    Variant item;
    V_VT(item.Get()) = VT_DISPATCH;
    V_DISPATCH(item.Get()) = made.Detach();
    rules->Add(*item.Get());
    rules.Reset();
    std::vector<BYTE> bytes = RawRead();
    return std::vector<BYTE>(bytes.begin() + 4, bytes.end());
}

// The manager started on a fake root object, with the rules of the file as it is.
struct Running {
    FakeServer* server = new FakeServer;
    ComObject<CEventManager>* manager = nullptr;
    ComPtr<IEventRules> rules;
    _DQXAServerEvents* sink = nullptr;  // the manager's, as the server calls it
    std::vector<velmora::ComPtr<_DQXAServerEvents>> sinks;

    bool Start() {
        ComObject<CEventManager>::Create(&manager);
        if (FAILED(manager->Start(server->AsServer()))) return false;
        ComPtr<IDispatch> rulesDispatch;
        manager->get_Rules(rulesDispatch.Receive());
        rulesDispatch.As(&rules);
        // The fake server's own firing (its list of sinks copied for each event) is the harness's
        // cost, not the manager's.
        sinks = server->Snapshot();
        if (sinks.size() != 1) return false;
        sink = sinks[0].Get();
        return true;
    }
    ~Running() {
        sinks.clear();
        rules.Reset();
        if (manager) {
            manager->Stop();
            manager->Release();
        }
        server->Release();
    }
};

// The floor of the evaluation: the manager's per-event work done the least costly way.
struct FloorRule {
    velmora::CritSec lock;
    VARIANT_BOOL enabled = VARIANT_TRUE;
    ComPtr<IEventCondition> condition;
};
struct FloorRules {
    velmora::CritSec lock;
    std::shared_ptr<const std::vector<FloorRule*>> list;
};

void FloorEvent(FloorRules& rules, IDispatch* event) {
    ComPtr<IQXASystemEvent> systemEvent;
    if (FAILED(event->QueryInterface(IID_IQXASystemEvent, systemEvent.ReceiveVoid()))) return;
    std::shared_ptr<const std::vector<FloorRule*>> list;
    {
        velmora::CritSecLock lock(rules.lock);
        list = rules.list;
    }
    for (FloorRule* rule : *list) {
        ComPtr<IEventCondition> condition;
        {
            velmora::CritSecLock lock(rule->lock);
            if (rule->enabled != VARIANT_TRUE) continue;
            condition = rule->condition;
        }
        VARIANT_BOOL match = VARIANT_FALSE;
        condition->Compare(systemEvent.Get(), &match);
    }
}

// The action that does nothing, listed as a rule action for the run.
class ListedNothingAction {
public:
    ListedNothingAction() {
        static const velmora::ClassEntry table[] = {CLASS_ENTRY(CLSID_NothingAction, NothingAction), {nullptr, nullptr}};
        classes_.Register(table, CLSCTX_INPROC_SERVER);
        wchar_t id[40];
        StringFromGUID2(CLSID_NothingAction, id, 40);
        key_ = std::wstring(kEventHandlersKey) + L"\\" + id;
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS)
            RegCloseKey(key);
    }
    ~ListedNothingAction() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_.c_str()); }

private:
    velmora::ClassObjectRegistration classes_;
    std::wstring key_;
};

std::vector<BYTE> RuleStream(const std::vector<BYTE>& record, ULONG count) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &count, 4);
    for (ULONG i = 0; i < count; ++i) bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EventraModuleStart(GetModuleHandleW(nullptr));
    velmora::ClassObjectRegistration classes;
    classes.Register(EventraClassTable(), CLSCTX_INPROC_SERVER);
    HMODULE action = LoadLibraryW(Beside(L"..\\eventaction\\TestEventAction.dll").c_str());
    auto reg = action ? reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(action, "DllRegisterServer")) : nullptr;
    if (!reg || FAILED(reg())) {
        std::printf("the tests' rule action could not be registered\n");
        return 1;
    }
    const char* runsText = getenv("RUNS");
    const int runs = runsText && std::atoi(runsText) > 0 ? std::atoi(runsText) : 5;
    const std::vector<BYTE> record = OneRecord(1, CLSID_TestEventAction);

    std::printf("rule evaluation per system event (median of %d runs), beside the manager's per-event work done the\n"
                "least costly way (the event's interface, the rule list, each rule's enabled flag and Compare)\n", runs);
    std::printf("%8s %14s %14s   %s\n", "rules", "manager us", "floor us", "ratio");
    for (ULONG n : {1ul, 100ul, 1000ul}) {
        RawWrite(RuleStream(record, n));
        Running running;
        if (!running.Start()) {
            std::printf("the manager did not start\n");
            return 1;
        }
        std::vector<std::unique_ptr<FloorRule>> floorRules;
        auto floorList = std::make_shared<std::vector<FloorRule*>>();
        for (auto& rule : CEventRules::OfModule(running.rules.Get())->Snapshot()) {
            Variant c;
            rule->get_Event(c.Get());
            floorRules.push_back(std::make_unique<FloorRule>());
            V_DISPATCH(c.Get())->QueryInterface(IID_IEventCondition, floorRules.back()->condition.ReceiveVoid());
            floorList->push_back(floorRules.back().get());
        }
        FloorRules floor;
        floor.list = floorList;
        FakeEvent* event = new FakeEvent(17, &IID_IQXASystemZoneEvent);
        event->state_ = Field::Num(0);
        const int events = n >= 1000 ? 20 : n >= 100 ? 200 : 5000;
        std::vector<double> managerTimes, floorTimes;
        for (int r = 0; r < runs; ++r) {
            double start = Now();
            for (int e = 0; e < events; ++e) running.sink->OnSystemEvent(event->Dispatch());
            managerTimes.push_back((Now() - start) / events * 1e6);
            start = Now();
            for (int e = 0; e < events; ++e) FloorEvent(floor, event->Dispatch());
            floorTimes.push_back((Now() - start) / events * 1e6);
        }
        const double m = Median(managerTimes), f = Median(floorTimes);
        std::printf("%8lu %14s %14s   %s\n", n, Figure(m).c_str(), Figure(f).c_str(), RatioAgainst(m / f, 1.20).c_str());
        event->Release();
    }

    {
        ListedNothingAction listed;
        const std::vector<BYTE> matching = OneRecord(-1, CLSID_NothingAction);
        std::printf("\nper system event that every rule matches (an action that does nothing; median of %d runs),\n"
                    "beside one save of the same rule file\n", runs);
        std::printf("%8s %14s %14s %14s   %s\n", "rules", "event us", "save us", "writes/event", "ratio");
        for (ULONG n : {1ul, 100ul, 1000ul}) {
            RawWrite(RuleStream(matching, n));
            Running running;
            if (!running.Start() || CEventRules::OfModule(running.rules.Get())->Snapshot().size() != n) {
                std::printf("the manager did not start with its %lu rules\n", n);
                return 1;
            }
            CEventRules* own = CEventRules::OfModule(running.rules.Get());
            FakeEvent* event = new FakeEvent(17, &IID_IQXASystemZoneEvent);
            event->state_ = Field::Num(0);
            const int events = n >= 1000 ? 10 : n >= 100 ? 50 : 200;
            std::vector<double> eventTimes, saveTimes;
            ULONGLONG writes = 0;
            int fired = 0;
            for (int r = 0; r < runs; ++r) {
                // Events and saves take turns one by one, each going first every other time: a
                // disk whose commit time drifts then weighs on both alike (a loop of events
                // before a loop of saves gave this ratio anywhere from 0.70 to 1.52).
                double eventTime = 0, saveTime = 0;
                for (int e = 0; e < events; ++e) {
                    for (int turn = 0; turn < 2; ++turn) {
                        const bool fire = (turn == 0) == (e % 2 == 0);
                        const ULONGLONG before = own->FileWrites();
                        const double start = Now();
                        if (fire) running.sink->OnSystemEvent(event->Dispatch());
                        else running.rules->SaveRules();
                        (fire ? eventTime : saveTime) += Now() - start;
                        if (fire) writes += own->FileWrites() - before;
                    }
                }
                fired += events;
                eventTimes.push_back(eventTime / events * 1e6);
                saveTimes.push_back(saveTime / events * 1e6);
            }
            const double m = Median(eventTimes), f = Median(saveTimes);
            std::printf("%8lu %14.1f %14.1f %14.2f   %s\n", n, m, f, static_cast<double>(writes) / fired,
                        RatioAgainst(m / f, 1.20).c_str());
            event->Release();
        }
    }

    std::printf("\nthe rule file with 1,000 rules (median of %d runs), beside the same bytes through structured storage\n"
                "(no goal: the floor only moves the bytes, a load makes each rule's condition and action)\n", runs);
    const std::vector<BYTE> thousand = RuleStream(record, 1000);
    std::vector<double> load, save, rawLoad, rawSave;
    ULONGLONG fileSize = 0;
    for (int r = 0; r < runs; ++r) {
        RawWrite(thousand);
        double start = Now();
        ComPtr<IEventRules> rules = OpenRules();
        load.push_back((Now() - start) * 1e3);
        start = Now();
        rules->SaveRules();
        save.push_back((Now() - start) * 1e3);
        rules.Reset();
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(RulePath().c_str(), GetFileExInfoStandard, &data))
            fileSize = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        start = Now();
        std::vector<BYTE> bytes = RawRead();
        rawLoad.push_back((Now() - start) * 1e3);
        start = Now();
        RawWrite(bytes);
        rawSave.push_back((Now() - start) * 1e3);
    }
    std::printf("  load %.1f ms (raw read %.2f ms, %.1fx); save %.1f ms (raw write %.2f ms, %.1fx)\n", Median(load),
                Median(rawLoad), Median(load) / Median(rawLoad), Median(save), Median(rawSave),
                Median(save) / Median(rawSave));
    std::printf("  RULEINFO.DAT %llu bytes (%zu bytes of stream, %zu per rule)\n", fileSize, thousand.size(),
                record.size());
    DeleteFileW(RulePath().c_str());
    if (auto unreg = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(action, "DllUnregisterServer"))) unreg();
    return 0;
}
