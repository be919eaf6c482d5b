// The event manager in-process (bench/rules.sh runs it; ctest does not):
//   evaluation  time per system event with 1, 100 and 1,000 rules, fired through the manager's
//               sink, beside a loop of the same conditions' Compare calls on the same event
//   rule file   loading and saving 1,000 rules, beside reading and writing the same bytes
//               through structured storage directly; and the file's size
// Each figure is the median of RUNS runs (default 5). The rules are a zone condition (state 1,
// any zone) with the tests' action; the event is a zone going secure, so no rule fires.
#include "EventManager.h"
#include "EventRules.h"
#include "EventraClasses.h"
#include "EventraFakes.h"
#include "EventraModule.h"
#include "RuleFile.h"
#include "TestEventAction.h"
#include "com/Holders.h"

#include <algorithm>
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

// One rule's record, as the rule file holds it.
std::vector<BYTE> OneRecord() {
    DeleteFileW(RulePath().c_str());
    ComPtr<IEventRules> rules = OpenRules();
    ComPtr<IDispatch> made;
    rules->CreateNew(made.Receive());
    ComPtr<IEventRule> rule;
    made.As(&rule);
    rule->put_Name(velmora::Bstr(L"Zone rule").Get());
    ComPtr<IEventZoneCondition> zone;
    EventraClassObject(CLSID_EventZoneCondition)->CreateInstance(nullptr, IID_IEventZoneCondition, zone.ReceiveVoid());
    zone->put_State(*Variant(1L).Get());
    zone->put_Zone(*Variant(-1L).Get());
    Variant condition, action;
    V_VT(condition.Get()) = VT_DISPATCH;
    V_DISPATCH(condition.Get()) = zone.Detach();
    rule->put_Event(*condition.Get());
    ComPtr<IDispatch> handler;
    CoCreateInstance(CLSID_TestEventAction, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, handler.ReceiveVoid());
    V_VT(action.Get()) = VT_DISPATCH;
    V_DISPATCH(action.Get()) = handler.Detach();
    rule->put_EventHandler(*action.Get());
    Variant item;
    V_VT(item.Get()) = VT_DISPATCH;
    V_DISPATCH(item.Get()) = made.Detach();
    rules->Add(*item.Get());
    rules.Reset();
    std::vector<BYTE> bytes = RawRead();
    return std::vector<BYTE>(bytes.begin() + 4, bytes.end());
}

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
    const std::vector<BYTE> record = OneRecord();

    std::printf("rule evaluation per system event (median of %d runs), beside the same Compare calls in a loop\n", runs);
    std::printf("%8s %14s %14s %8s   (goal <= 1.20)\n", "rules", "manager us", "Compare us", "ratio");
    for (ULONG n : {1ul, 100ul, 1000ul}) {
        RawWrite(RuleStream(record, n));
        FakeServer* server = new FakeServer;
        ComObject<CEventManager>* manager = nullptr;
        ComObject<CEventManager>::Create(&manager);
        if (FAILED(manager->Start(server->AsServer()))) {
            std::printf("the manager did not start\n");
            return 1;
        }
        ComPtr<IDispatch> rulesDispatch;
        manager->get_Rules(rulesDispatch.Receive());
        ComPtr<IEventRules> rules;
        rulesDispatch.As(&rules);
        std::vector<ComPtr<IEventCondition>> conditions;
        for (auto& rule : CEventRules::OfModule(rules.Get())->Snapshot()) {
            Variant c;
            rule->get_Event(c.Get());
            ComPtr<IEventCondition> condition;
            V_DISPATCH(c.Get())->QueryInterface(IID_IEventCondition, condition.ReceiveVoid());
            conditions.push_back(condition);
        }
        FakeEvent* event = new FakeEvent(17, &IID_IQXASystemZoneEvent);
        event->state_ = Field::Num(0);
        const int events = n >= 1000 ? 20 : n >= 100 ? 200 : 5000;
        // The manager's sink as the server calls it; the fake server's own firing (its list of sinks
        // copied for each event) is the harness's cost, not the evaluation's.
        const auto sinks = server->Snapshot();
        if (sinks.size() != 1) {
            std::printf("the manager advised %zu sinks\n", sinks.size());
            return 1;
        }
        _DQXAServerEvents* sink = sinks[0].Get();
        std::vector<double> managerTimes, floorTimes;
        for (int r = 0; r < runs; ++r) {
            double start = Now();
            for (int e = 0; e < events; ++e) sink->OnSystemEvent(event->Dispatch());
            managerTimes.push_back((Now() - start) / events * 1e6);
            start = Now();
            for (int e = 0; e < events; ++e) {
                for (auto& c : conditions) {
                    VARIANT_BOOL match = VARIANT_FALSE;
                    c->Compare(event->Dispatch(), &match);
                }
            }
            floorTimes.push_back((Now() - start) / events * 1e6);
        }
        const double m = Median(managerTimes), f = Median(floorTimes);
        std::printf("%8lu %14.2f %14.2f %7.2fx\n", n, m, f, m / f);
        event->Release();
        rules.Reset();
        rulesDispatch.Reset();
        conditions.clear();
        manager->Stop();
        manager->Release();
        server->Release();
    }

    std::printf("\nthe rule file with 1,000 rules (median of %d runs), beside the same bytes through structured storage\n", runs);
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
