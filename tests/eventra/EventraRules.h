// Making rules for the tests: through the module's own classes, as a script would.
#pragma once
#include "EventraTestSupport.h"
#include "EventraClasses.h"
#include "TestEventAction.h"
#include "com/Holders.h"

inline velmora::ComPtr<IEventRules> OpenRules() {
    velmora::ComPtr<IEventRules> rules;
    // Created through the module's class object directly, not through CoCreateInstance as
    // NewAction is. A failure is only an expectation, and the returned pointer is then null.
    HRESULT hr = EventraClassObject(CLSID_EventRules)->CreateInstance(nullptr, IID_IEventRules, rules.ReceiveVoid());
    EXPECT_EQ(S_OK, hr);
    return rules;
}

inline velmora::ComPtr<IEventCondition> NewConditionOf(REFCLSID clsid) {
    velmora::ComPtr<IEventCondition> c;
    // The result is not checked; a class that fails leaves c null.
    EventraClassObject(clsid)->CreateInstance(nullptr, IID_IEventCondition, c.ReceiveVoid());
    return c;
}

inline velmora::ComPtr<IEventHandler> NewAction(REFCLSID clsid = CLSID_TestEventAction) {
    velmora::ComPtr<IEventHandler> h;
    // CoCreateInstance finds the class through COM's class lookup, so the tests' action must be
    // reachable that way.
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IEventHandler, h.ReceiveVoid()));
    return h;
}

// A new rule of `rules` (not added) with a name, and a condition and an action when given.
inline velmora::ComPtr<IEventRule> NewRule(IEventRules* rules, const wchar_t* name, IUnknown* condition,
                                           IUnknown* action) {
    velmora::ComPtr<IDispatch> unknown;
    EXPECT_EQ(S_OK, rules->CreateNew(unknown.Receive()));
    velmora::ComPtr<IEventRule> rule;
    // If the new object does not answer IEventRule, rule stays null and is returned before any
    // put.
    unknown.As(&rule);
    if (!rule) return rule;
    rule->put_Name(velmora::Bstr(name).Get());
    // A null condition or action leaves that part of the rule unset, which yields the incomplete
    // rules the tests need.
    if (condition) {
        EXPECT_EQ(S_OK, rule->put_Event(*Object(condition).Get()));
    }
    if (action) {
        EXPECT_EQ(S_OK, rule->put_EventHandler(*Object(action).Get()));
    }
    return rule;
}

// The HRESULT is returned rather than checked, so tests can expect Add to refuse.
inline HRESULT AddRule(IEventRules* rules, IEventRule* rule) { return rules->Add(*Object(rule).Get()); }

inline LONG CountOf(IEventRules* rules) {
    velmora::Variant count;
    rules->get_Count(count.Get());
    // Reads the count as VT_I4 without checking the type or the result.
    return V_I4(count.Get());
}

inline velmora::ComPtr<IEventRule> RuleAt(IEventRules* rules, LONG i) {
    velmora::Variant item;
    velmora::ComPtr<IEventRule> rule;
    // The caller gets null when Item fails or does not return an object.
    if (SUCCEEDED(rules->Item(*Num(i).Get(), *Missing().Get(), item.Get())) && item.Type() == VT_DISPATCH)
        V_DISPATCH(item.Get())->QueryInterface(IID_IEventRule, rule.ReceiveVoid());
    return rule;
}

inline std::wstring NameOf(IEventRule* rule) {
    velmora::Bstr name;
    rule->get_Name(name.Receive());
    // A null BSTR counts as the empty string.
    return name.Get() ? name.Get() : L"";
}

inline double LastOccurredOf(IEventRule* rule) {
    velmora::Variant last;
    rule->get_LastOccurred(last.Get());
    return V_DATE(last.Get());
}

// The stream "EventRules" as the file holds it (read and written here with the platform's
// structured storage directly).
inline std::vector<BYTE> RuleStreamBytes() {
    std::vector<BYTE> bytes;
    velmora::ComPtr<IStorage> storage;
    velmora::ComPtr<IStream> stream;
    // The storage is opened with exclusive read access. If the file or its stream cannot be
    // opened, the result is empty.
    if (FAILED(StgOpenStorage(RulePath().c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                              storage.Receive())) ||
        FAILED(storage->OpenStream(L"EventRules", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Receive())))
        return bytes;
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    bytes.resize(stat.cbSize.QuadPart);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    // The buffer is sized from Stat and then trimmed to the bytes actually read.
    bytes.resize(got);
    return bytes;
}

inline void PlantRuleStream(const std::vector<BYTE>& bytes) {
    // The old file is deleted first, so the planted file holds nothing but this stream. The
    // ASSERTs return from this void helper on failure.
    DeleteFileW(RulePath().c_str());
    velmora::ComPtr<IStorage> storage;
    velmora::ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, StgCreateDocfile(RulePath().c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                     storage.Receive()));
    ASSERT_EQ(S_OK, storage->CreateStream(L"EventRules", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                          stream.Receive()));
    ULONG written = 0;
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
}
