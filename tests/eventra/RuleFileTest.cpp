// Rules and the rule file: a record's bytes, the collection's members, damaged files (what
// loads, what is kept, what the log says), a save that fails, and the file's protection.
#include "EventraRules.h"
#include "FakeRule.h"
#include "helpers/CommonHelpers.h"
#include "RuleFile.h"
#include "RuleStore.h"

#include <cstring>
#include <limits>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::Variant;

namespace {

void Append(std::vector<BYTE>* out, const void* data, size_t size) {
    const BYTE* b = static_cast<const BYTE*>(data);
    out->insert(out->end(), b, b + size);
}
void U16(std::vector<BYTE>* out, USHORT v) { Append(out, &v, 2); }
void U32(std::vector<BYTE>* out, ULONG v) { Append(out, &v, 4); }
void Dbl(std::vector<BYTE>* out, double v) { Append(out, &v, 8); }

std::string ServerLogText() {
    char path[velmora::kServerLogPathSize] = {};
    velmora::GetServerLogPath(velmora::ComponentResourceModule(), path);
    std::string narrow(path);
    const std::vector<BYTE> bytes = ReadAll(std::wstring(narrow.begin(), narrow.end()));
    return std::string(bytes.begin(), bytes.end());
}

class RuleFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        StartEventraModule();
        actions_ = new TestActions;
    }
    static void TearDownTestSuite() {
        delete actions_;
        actions_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(actions_->Registered());
        DeleteFileW(RulePath().c_str());
        DeleteCopies();
    }
    // RULEINFO.BAD, RULEINFO.1.BAD, ... beside the rule file.
    static std::wstring CopyPath(int n) { return BesideProgram(velmora::DamagedCopyName(L"RULEINFO", n).c_str()); }
    static void DeleteCopies() {
        for (int n = 0; n < 10; ++n) DeleteFileW(CopyPath(n).c_str());
    }
    // Three rules on file: "One" (any event), "Two" (zone 4 not ready), "Three" (phone, any).
    // Returns the stream and the offsets where records 2 and 3 start.
    std::vector<BYTE> ThreeRules(size_t* second, size_t* third) {
        ComPtr<IEventRules> rules = OpenRules();
        ComPtr<IEventZoneCondition> zone;
        NewConditionOf(CLSID_EventZoneCondition).As(&zone);
        zone->put_State(*Num(1).Get());
        zone->put_Zone(*Num(4).Get());
        const wchar_t* names[] = {L"One", L"Two", L"Three"};
        IUnknown* conditions[] = {NewConditionOf(CLSID_EventAnyCondition).Detach(), zone.Detach(),
                                  NewConditionOf(CLSID_EventPhoneCondition).Detach()};
        std::vector<size_t> sizes;
        for (int i = 0; i < 3; ++i) {
            auto rule = NewRule(rules.Get(), names[i], conditions[i], NewAction().Get());
            conditions[i]->Release();
            EXPECT_EQ(S_OK, AddRule(rules.Get(), rule.Get()));
            sizes.push_back(RuleStreamBytes().size());
        }
        *second = sizes[0];
        *third = sizes[1];
        return RuleStreamBytes();
    }

    static TestActions* actions_;
};
TestActions* RuleFile::actions_ = nullptr;

TEST_F(RuleFile, ARuleRecordHoldsItsSevenPropertiesInOrder) {
    ComPtr<IEventRules> rules = OpenRules();
    ASSERT_EQ(0, CountOf(rules.Get()));
    EXPECT_EQ((std::vector<BYTE>{}), RuleStreamBytes()) << "a missing file is made with an empty stream";

    auto rule = NewRule(rules.Get(), L"R1", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
    ASSERT_EQ(S_OK, rule->put_RangeBegin(*Date(45000.25).Get()));
    ASSERT_EQ(S_OK, rule->put_LastOccurred(*Date(45001.5).Get()));
    ASSERT_EQ(S_OK, AddRule(rules.Get(), rule.Get()));
    // A rule without a condition or an action, and without a name.
    ComPtr<IDispatch> bare;
    ASSERT_EQ(S_OK, rules->CreateNew(bare.Receive()));
    ComPtr<IEventRule> bareRule;
    bare.As(&bareRule);
    ASSERT_EQ(S_OK, AddRule(rules.Get(), bareRule.Get()));

    std::vector<BYTE> expected;
    U32(&expected, 2);
    // Record 1.
    U32(&expected, 0x900);
    U16(&expected, VT_BSTR);
    U32(&expected, 6);
    Append(&expected, L"R1", 6);
    U16(&expected, VT_BOOL);
    U16(&expected, 0xFFFF);
    U16(&expected, VT_DISPATCH);
    Append(&expected, &CLSID_EventAnyCondition, 16);
    U32(&expected, 0x900);
    U16(&expected, VT_DISPATCH);
    Append(&expected, &CLSID_TestEventAction, 16);
    U32(&expected, 0x900);
    U16(&expected, VT_DATE);
    Dbl(&expected, 45000.25);
    U16(&expected, VT_DATE);
    Dbl(&expected, 0);
    U16(&expected, VT_DATE);
    Dbl(&expected, 45001.5);
    // Record 2: no name, no condition, no action.
    U32(&expected, 0x900);
    U16(&expected, VT_BSTR);
    U32(&expected, 0);
    U16(&expected, VT_BOOL);
    U16(&expected, 0xFFFF);
    for (int i = 0; i < 2; ++i) {
        U16(&expected, VT_ERROR);
        U32(&expected, static_cast<ULONG>(DISP_E_PARAMNOTFOUND));
    }
    for (int i = 0; i < 3; ++i) {
        U16(&expected, VT_DATE);
        Dbl(&expected, 0);
    }
    const std::vector<BYTE> actual = RuleStreamBytes();
    EXPECT_EQ(expected.size(), actual.size());
    auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    EXPECT_TRUE(diff.first == expected.end()) << "first difference at byte " << (diff.first - expected.begin());
}

TEST_F(RuleFile, CollectionMembersFindRenameAndDelete) {
    ComPtr<IEventRules> rules = OpenRules();
    Variant item;
    EXPECT_EQ(E_FAIL, rules->Item(*Num(1).Get(), *Missing().Get(), item.Get())) << "empty";
    auto a = NewRule(rules.Get(), L"Garage Door", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
    // A new rule changed before Add: the file is saved without it.
    EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 0}), RuleStreamBytes());
    ASSERT_EQ(S_OK, AddRule(rules.Get(), a.Get()));
    auto b = NewRule(rules.Get(), L"Porch", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
    ASSERT_EQ(S_OK, AddRule(rules.Get(), b.Get()));
    ASSERT_EQ(S_OK, rules->Item(*Text(L"garage DOOR").Get(), *Missing().Get(), item.Get()));
    EXPECT_EQ(static_cast<IUnknown*>(a.Get()), V_UNKNOWN(item.Get()));
    EXPECT_EQ(E_INVALIDARG, rules->Item(*Text(L"Attic").Get(), *Missing().Get(), item.Get()));
    EXPECT_EQ(E_FAIL, rules->Item(*Num(0).Get(), *Missing().Get(), item.Get()));
    EXPECT_EQ(E_FAIL, rules->Item(*Num(3).Get(), *Missing().Get(), item.Get()));
    EXPECT_EQ(E_FAIL, rules->Item(*Num(-1).Get(), *Missing().Get(), item.Get()));
    // Puts: a date must be a date; RangeEnd leaves RangeBegin alone.
    EXPECT_EQ(E_INVALIDARG, a->put_LastOccurred(*Text(L"2024-01-01").Get()));
    EXPECT_EQ(S_OK, a->put_RangeEnd(*Date(45100).Get()));
    Variant begin;
    a->get_RangeBegin(begin.Get());
    EXPECT_EQ(0.0, V_DATE(begin.Get()));
    EXPECT_EQ(E_INVALIDARG, a->put_Event(*Num(3).Get()));
    Variant nullObject;
    V_VT(nullObject.Get()) = VT_DISPATCH;
    EXPECT_EQ(E_POINTER, a->put_Event(*nullObject.Get()));

    // A change of a loaded rule rewrites the file.
    ASSERT_EQ(S_OK, b->put_Name(Bstr(L"Back Porch").Get()));
    rules.Reset();
    a.Reset();
    b.Reset();
    rules = OpenRules();
    ASSERT_EQ(2, CountOf(rules.Get()));
    EXPECT_EQ(L"Back Porch", NameOf(RuleAt(rules.Get(), 2).Get()));
    EXPECT_EQ(E_FAIL, rules->Delete(*Num(3).Get()));
    EXPECT_EQ(S_OK, rules->Delete(*Num(1).Get()));
    rules.Reset();
    rules = OpenRules();
    ASSERT_EQ(1, CountOf(rules.Get()));
    EXPECT_EQ(L"Back Porch", NameOf(RuleAt(rules.Get(), 1).Get()));
}

// Rules saved without an action, without a condition, or with neither load as they were, and so
// do the rules after them; saved again, the file is the same byte for byte.
TEST_F(RuleFile, IncompleteRulesLoadAsTheyWereSavedWithTheRulesAfterThem) {
    ComPtr<IEventRules> rules = OpenRules();
    const struct {
        const wchar_t* name;
        bool condition, action;
    } made[] = {{L"First", true, true},
                {L"Name only", false, false},
                {L"Condition only", true, false},
                {L"Action only", false, true},
                {L"Last", true, true}};
    for (const auto& m : made) {
        ComPtr<IEventZoneCondition> zone;
        NewConditionOf(CLSID_EventZoneCondition).As(&zone);
        zone->put_State(*Num(-1).Get());
        zone->put_Zone(*Num(-1).Get());
        auto rule = NewRule(rules.Get(), m.name, m.condition ? zone.Get() : nullptr, m.action ? NewAction().Get() : nullptr);
        ASSERT_EQ(S_OK, rule->put_LastOccurred(*Date(45000.5).Get()));
        ASSERT_EQ(S_OK, AddRule(rules.Get(), rule.Get()));
    }
    rules.Reset();
    const std::vector<BYTE> saved = RuleStreamBytes();

    rules = OpenRules();
    ASSERT_EQ(5, CountOf(rules.Get()));
    for (LONG i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        auto rule = RuleAt(rules.Get(), i);
        EXPECT_EQ(made[i - 1].name, NameOf(rule.Get()));
        Variant condition, action;
        ASSERT_EQ(S_OK, rule->get_Event(condition.Get()));
        ASSERT_EQ(S_OK, rule->get_EventHandler(action.Get()));
        EXPECT_EQ(made[i - 1].condition ? VT_DISPATCH : VT_ERROR, condition.Type());
        EXPECT_EQ(made[i - 1].action ? VT_DISPATCH : VT_ERROR, action.Type());
        EXPECT_EQ(45000.5, LastOccurredOf(rule.Get()));
    }
    ASSERT_EQ(S_OK, rules->SaveRules());
    EXPECT_EQ(saved, RuleStreamBytes()) << "saved again as they were";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(CopyPath(0).c_str())) << "nothing was damaged";
}

// A rule's enabled flag is True or False, and its dates are days a calendar shows: the setters
// refuse anything else with a description, and keep what they held. A rule file that holds such a
// value (written by an earlier build) still loads it as it was stored.
TEST_F(RuleFile, RuleSettersRefuseWhatNoRuleHoldsAndAFileLoadsWhatItStored) {
    ComPtr<IEventRules> rules = OpenRules();
    auto rule = NewRule(rules.Get(), L"R", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        double date;
        bool taken;
    } dates[] = {
        {"1 January 100", -657434.0, true}, {"31 December 9999, 23:59", 2958465.999, true},
        {"before the year 100", -657435.0, false}, {"after the year 9999", 2958466.0, false},
        {"1e300", 1e300, false}, {"NaN", nan, false}, {"infinite", inf, false},
    };
    for (const auto& d : dates) {
        SCOPED_TRACE(d.what);
        ASSERT_EQ(S_OK, rule->put_RangeBegin(*Date(45000).Get()));
        for (int which = 0; which < 3; ++which) {
            Variant before, after;
            auto put = which == 0 ? &IEventRule::put_RangeBegin : which == 1 ? &IEventRule::put_RangeEnd
                                                                            : &IEventRule::put_LastOccurred;
            auto get = which == 0 ? &IEventRule::get_RangeBegin : which == 1 ? &IEventRule::get_RangeEnd
                                                                            : &IEventRule::get_LastOccurred;
            (rule.Get()->*get)(before.Get());
            EXPECT_EQ(d.taken ? S_OK : E_INVALIDARG, (rule.Get()->*put)(*Date(d.date).Get()));
            (rule.Get()->*get)(after.Get());
            if (d.taken) {
                EXPECT_EQ(d.date, V_DATE(after.Get()));
            } else {
                EXPECT_EQ(V_DATE(before.Get()), V_DATE(after.Get())) << "kept";
            }
        }
    }
    for (VARIANT_BOOL flag : {VARIANT_BOOL(7), VARIANT_BOOL(1), VARIANT_BOOL(-2)}) {
        EXPECT_EQ(E_INVALIDARG, rule->put_Enabled(flag)) << flag;
        VARIANT_BOOL now = 0;
        rule->get_Enabled(&now);
        EXPECT_EQ(VARIANT_TRUE, now);
    }
    EXPECT_EQ(S_OK, rule->put_Enabled(VARIANT_FALSE));
    ComPtr<IErrorInfo> info;
    rule->put_Enabled(7);
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.Receive()));
    Bstr description;
    info->GetDescription(description.Receive());
    EXPECT_STREQ(L"Enabled is either True or False.", description.Get());

    // A file's record: enabled 7 and a NaN last occurrence, as stored.
    std::vector<BYTE> stored;
    U32(&stored, 1);
    U32(&stored, 0x900);
    U16(&stored, VT_BSTR);
    U32(&stored, 4);
    Append(&stored, L"S", 4);
    U16(&stored, VT_BOOL);
    U16(&stored, 7);
    for (int i = 0; i < 2; ++i) {
        U16(&stored, VT_ERROR);
        U32(&stored, static_cast<ULONG>(DISP_E_PARAMNOTFOUND));
    }
    for (double date : {0.0, 1e300, nan}) {
        U16(&stored, VT_DATE);
        Dbl(&stored, date);
    }
    rule.Reset();
    rules.Reset();
    PlantRuleStream(stored);
    rules = OpenRules();
    ASSERT_EQ(1, CountOf(rules.Get()));
    ASSERT_EQ(S_OK, rules->SaveRules());
    EXPECT_EQ(stored, RuleStreamBytes()) << "loaded and saved as it was stored";
}

TEST_F(RuleFile, ARuleThatOutlivesItsCollectionSavesNothing) {
    ComPtr<IEventRules> rules = OpenRules();
    auto rule = NewRule(rules.Get(), L"Kept", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
    ASSERT_EQ(S_OK, AddRule(rules.Get(), rule.Get()));
    const auto before = RuleStreamBytes();
    rules.Reset();  // the collection goes; the script still holds the rule
    EXPECT_EQ(S_OK, rule->put_Name(Bstr(L"Changed").Get()));
    EXPECT_EQ(before, RuleStreamBytes());
}

// Each damaged stream: every rule that reads loads, the rules after a record that cannot be read
// among them; loading leaves the bytes alone, the log says what was skipped, the file as it was
// found lies beside it as RULEINFO.BAD, and the next save keeps the unread records after the rules.
TEST_F(RuleFile, DamagedFilesLoadWhatTheyCanAndKeepTheRest) {
    size_t second = 0, third = 0;
    const std::vector<BYTE> good = ThreeRules(&second, &third);
    ASSERT_GT(third, second);
    // A record's action made to name a class that is no action of the list.
    auto unlisted = [](std::vector<BYTE>* bytes, size_t from) {
        auto at = std::search(bytes->begin() + from, bytes->end(), reinterpret_cast<const BYTE*>(&CLSID_TestEventAction),
                              reinterpret_cast<const BYTE*>(&CLSID_TestEventAction) + 16);
        ASSERT_NE(at, bytes->end());
        const GUID other = {0x1234abcd, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
        std::memcpy(&*at, &other, 16);
    };
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        std::vector<const wchar_t*> loads;  // the rules, in order
        size_t keptFrom, keptTo;  // the unread bytes kept (keptFrom == keptTo: none)
        ULONG keptRecords;
        const char* logSays;
    };
    std::vector<Case> cases;
    {
        std::vector<BYTE> cut(good.begin(), good.end() - 5);
        cases.push_back({"cut short", cut, {L"One", L"Two"}, third, cut.size(), 1, "are kept unread"});
    }
    {
        std::vector<BYTE> more = good;
        more[0] = 5;
        cases.push_back({"count larger than its records", more, {L"One", L"Two", L"Three"}, more.size(), more.size(), 0,
                         "the file ends before it. Nothing after the 3 records before it is kept."});
    }
    {
        std::vector<BYTE> unknown = good;
        unlisted(&unknown, second);
        cases.push_back({"unknown class", unknown, {L"One", L"Three"}, second, third, 1,
                         "Rule 2 of 3 in the rule file could not be read"});
    }
    {
        std::vector<BYTE> both = good;
        unlisted(&both, 4);
        unlisted(&both, second);
        cases.push_back({"two records in a row", both, {L"Three"}, 4, third, 2, "and the rules after it load"});
    }
    {
        // Record 2's name claims more bytes than the stream holds.
        std::vector<BYTE> longName = good;
        const ULONG huge = 0x7FFFFFF0;
        std::memcpy(&longName[second + 6], &huge, 4);
        cases.push_back({"string count past the end", longName, {L"One", L"Three"}, second, third, 1,
                         "is kept unread, behind the rules, and the rules after it load"});
    }
    {
        // The last record's action unlisted: nothing after it to find.
        std::vector<BYTE> last = good;
        unlisted(&last, third);
        cases.push_back({"the last record", last, {L"One", L"Two"}, third, last.size(), 1, "are kept unread"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteCopies();
        PlantRuleStream(c.bytes);
        const std::vector<BYTE> found = ReadAll(RulePath());
        const std::string logBefore = ServerLogText();
        ComPtr<IEventRules> rules = OpenRules();
        ASSERT_TRUE(rules);
        ASSERT_EQ(static_cast<LONG>(c.loads.size()), CountOf(rules.Get()));
        for (size_t i = 0; i < c.loads.size(); ++i)
            EXPECT_EQ(c.loads[i], NameOf(RuleAt(rules.Get(), static_cast<LONG>(i + 1)).Get()));
        EXPECT_EQ(c.bytes, RuleStreamBytes()) << "loading writes nothing";
        const std::string log = ServerLogText();
        EXPECT_GT(log.size(), logBefore.size());
        const size_t since = logBefore.size() > 20 ? logBefore.size() - 20 : 0;
        EXPECT_NE(log.find("could not be read", since), std::string::npos);
        EXPECT_NE(log.find(c.logSays, since), std::string::npos) << log.substr(since);
        if (c.keptRecords) {
            EXPECT_NE(log.find("The rule file as it was found is kept in RULEINFO.BAD.", since), std::string::npos);
            EXPECT_TRUE(found == ReadAll(CopyPath(0))) << "the copy is the file as it was found";
        } else {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(CopyPath(0).c_str())) << "nothing was lost";
        }

        auto added = NewRule(rules.Get(), L"Added", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
        ASSERT_EQ(S_OK, AddRule(rules.Get(), added.Get()));
        const std::vector<BYTE> saved = RuleStreamBytes();
        const std::vector<BYTE> kept(c.bytes.begin() + c.keptFrom, c.bytes.begin() + c.keptTo);
        ASSERT_GE(saved.size(), kept.size());
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), saved.end() - kept.size())) << "the unread records stay as they were";
        ULONG count = 0;
        std::memcpy(&count, saved.data(), 4);
        EXPECT_EQ(static_cast<ULONG>(c.loads.size() + 1 + c.keptRecords), count);
        rules.Reset();
        added.Reset();
        rules = OpenRules();
        EXPECT_EQ(static_cast<LONG>(c.loads.size() + 1), CountOf(rules.Get())) << "the added rule comes before the damage";
        EXPECT_EQ(L"Added", NameOf(RuleAt(rules.Get(), static_cast<LONG>(c.loads.size() + 1)).Get()));
        rules.Reset();
        // Loaded again, the same records do not read: the copy that holds them is the one kept.
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(CopyPath(1).c_str()));
    }
    DeleteCopies();
}

// A count near the top of its range with a record that cannot be read: every rule and every kept
// record survive the next save and the next load, which reads them all once the record's action
// is listed again.
TEST_F(RuleFile, ACountNearItsTopLosesNoRule) {
    size_t second = 0, third = 0;
    const std::vector<BYTE> good = ThreeRules(&second, &third);
    const std::wstring listed = L"SOFTWARE\\Corvella\\Event Manager\\Handlers\\" +
                                velmora::GuidString(CLSID_TestEventAction);
    struct Case {
        const char* what;
        ULONG count;
        bool unlist;       // the test action is no longer listed: no record reads (the added one's neither)
        LONG loads;        // at first
        LONG loadsAgain;   // after a rule was added
        LONG loadsListed;  // once the action is listed again
    };
    const Case cases[] = {
        {"all unread, count 2^32 - 1", 0xFFFFFFFF, true, 0, 0, 4},
        {"the second unread, count 2^32 - 1", 0xFFFFFFFF, false, 2, 3, 3},
        {"the second unread, count 2^32 - 2", 0xFFFFFFFE, false, 2, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> bytes = good;
        std::memcpy(bytes.data(), &c.count, 4);
        size_t keptFrom = 4, keptTo = bytes.size();
        if (!c.unlist) {
            // Record 2's action names a class that is no action of the list.
            auto at = std::search(bytes.begin() + second, bytes.end(), reinterpret_cast<const BYTE*>(&CLSID_TestEventAction),
                                  reinterpret_cast<const BYTE*>(&CLSID_TestEventAction) + 16);
            ASSERT_NE(at, bytes.end());
            const GUID other = {0x1234abcd, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
            std::memcpy(&*at, &other, 16);
            keptFrom = second;
            keptTo = third;
        }
        PlantRuleStream(bytes);
        if (c.unlist) {
            ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, listed.c_str()));
        }
        ComPtr<IEventRules> rules = OpenRules();
        ASSERT_TRUE(rules);
        EXPECT_EQ(c.loads, CountOf(rules.Get()));
        auto added = NewRule(rules.Get(), L"Added", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
        ASSERT_EQ(S_OK, AddRule(rules.Get(), added.Get()));
        const std::vector<BYTE> saved = RuleStreamBytes();
        const std::vector<BYTE> tail(bytes.begin() + keptFrom, bytes.begin() + keptTo);
        ASSERT_GE(saved.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), saved.end() - tail.size())) << "the unread records stay";
        ULONG count = 0;
        std::memcpy(&count, saved.data(), 4);
        // The rules, and the records behind them: no fewer than there are, no more than fit.
        const ULONG rulesNow = static_cast<ULONG>(c.loads + 1), unreadRecords = static_cast<ULONG>(3 - c.loads);
        EXPECT_GE(count, rulesNow + unreadRecords);
        EXPECT_LE(count, rulesNow + tail.size() / RuleStore::kSmallestRecordBytes);
        rules.Reset();
        added.Reset();
        rules = OpenRules();
        EXPECT_EQ(c.loadsAgain, CountOf(rules.Get())) << "the rules read and the added one load again";
        rules.Reset();

        if (c.unlist) {
            HKEY key;
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, listed.c_str(), 0, nullptr, 0, KEY_WRITE,
                                                     nullptr, &key, nullptr));
            RegCloseKey(key);
        }
        const std::string logBefore = ServerLogText();
        rules = OpenRules();
        ASSERT_EQ(c.loadsListed, CountOf(rules.Get()));
        if (c.unlist) {
            EXPECT_EQ(L"Added", NameOf(RuleAt(rules.Get(), 1).Get()));
            EXPECT_EQ(L"One", NameOf(RuleAt(rules.Get(), 2).Get()));
            EXPECT_EQ(L"Three", NameOf(RuleAt(rules.Get(), 4).Get()));
            // Whatever the count claimed beyond the records, the stream ends there, and the log says
            // that nothing is kept.
            const std::string log = ServerLogText();
            if (count > 4) {
                EXPECT_NE(log.find("Nothing after the 4 records before it is kept.", logBefore.size()), std::string::npos);
            }
            ASSERT_EQ(S_OK, rules->SaveRules());
            std::memcpy(&count, RuleStreamBytes().data(), 4);
            EXPECT_EQ(4u, count) << "once every record reads, the count is theirs";
        }
        rules.Reset();
    }
    DeleteCopies();
}

TEST_F(RuleFile, AnUnlistedActionClassIsNotCreatedByTheLoader) {
    size_t second = 0, third = 0;
    ThreeRules(&second, &third);
    // The test action is still a registered class, but no longer a listed action.
    const std::wstring listed = L"SOFTWARE\\Corvella\\Event Manager\\Handlers\\" +
                                velmora::GuidString(CLSID_TestEventAction);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, listed.c_str()));
    ComPtr<IEventRules> rules = OpenRules();
    EXPECT_EQ(0, CountOf(rules.Get()));
    rules.Reset();
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, listed.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                             nullptr));
    RegCloseKey(key);
    rules = OpenRules();
    EXPECT_EQ(3, CountOf(rules.Get())) << "listed again, the same file loads whole";
    DeleteCopies();
}

TEST_F(RuleFile, ASaveThatFailsLeavesTheFileAsItWas) {
    ComPtr<IEventRules> rules = OpenRules();
    auto good = NewRule(rules.Get(), L"Good", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
    ASSERT_EQ(S_OK, AddRule(rules.Get(), good.Get()));
    const auto before = RuleStreamBytes();
    auto bad = NewRule(rules.Get(), L"Bad", NewConditionOf(CLSID_EventAnyCondition).Get(),
                       NewAction(CLSID_TestFailingAction).Get());
    EXPECT_TRUE(FAILED(AddRule(rules.Get(), bad.Get())));
    EXPECT_EQ(before, RuleStreamBytes());
    rules.Reset();
    rules = OpenRules();
    EXPECT_EQ(1, CountOf(rules.Get()));
}

// A rule of another implementation that saves itself by hand: before it writes its record at the
// start of the stream it is given, it looks at what that stream holds.
class PeekingRule : public FakeRule, public IPersistStream {
public:
    BEGIN_COM_MAP(PeekingRule)
        COM_INTERFACE(IEventRule)
        COM_INTERFACE2(IDispatch, IEventRule)
        COM_INTERFACE(IPersistStream)
    END_COM_MAP()
    std::vector<BYTE> record;           // what it writes
    std::vector<ULONGLONG> sizesSeen;   // the stream's size at each save
    std::vector<ULONG> bytesRead;       // what it read from the stream's start at each save

    STDMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = CLSID_EventRule;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
    STDMETHODIMP Save(IStream* stream, BOOL) override {
        STATSTG stat = {};
        stream->Stat(&stat, STATFLAG_NONAME);
        sizesSeen.push_back(stat.cbSize.QuadPart);
        LARGE_INTEGER start = {};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        BYTE buffer[4096];
        ULONG got = 0;
        stream->Read(buffer, sizeof buffer, &got);
        bytesRead.push_back(got);
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        return stream->Write(record.data(), static_cast<ULONG>(record.size()), nullptr);
    }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
        size->QuadPart = record.size();
        return S_OK;
    }
};

// Each rule saves into a stream of its own: a rule that reads back from the start of its stream
// finds nothing of the rules before it (an action's settings, a mail password among them), and
// what it writes there is its own record, after theirs, not a rewrite of them.
TEST_F(RuleFile, EachRuleSavesIntoAStreamOfItsOwn) {
    ComPtr<IEventRules> rules = OpenRules();
    auto first = NewRule(rules.Get(), L"First", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
    ASSERT_EQ(S_OK, AddRule(rules.Get(), first.Get()));
    const std::vector<BYTE> alone = RuleStreamBytes();
    ASSERT_GT(alone.size(), 4u);

    velmora::ComObject<PeekingRule>* peeking = nullptr;
    ASSERT_EQ(S_OK, velmora::ComObject<PeekingRule>::Create(&peeking));
    ComPtr<IEventRule> peek(static_cast<IEventRule*>(peeking));
    peeking->Release();
    U32(&peeking->record, 0x900);
    U16(&peeking->record, VT_BSTR);
    U32(&peeking->record, 10);
    Append(&peeking->record, L"Mine", 10);
    U16(&peeking->record, VT_BOOL);
    U16(&peeking->record, 0xFFFF);
    U16(&peeking->record, VT_DISPATCH);
    Append(&peeking->record, &CLSID_EventAnyCondition, 16);
    U32(&peeking->record, 0x900);
    U16(&peeking->record, VT_DISPATCH);
    Append(&peeking->record, &CLSID_TestEventAction, 16);
    U32(&peeking->record, 0x900);
    for (int i = 0; i < 3; ++i) {
        U16(&peeking->record, VT_DATE);
        Dbl(&peeking->record, 0);
    }
    ASSERT_EQ(S_OK, AddRule(rules.Get(), peek.Get()));
    ASSERT_EQ(S_OK, rules->SaveRules());

    EXPECT_EQ((std::vector<ULONGLONG>{0, 0}), peeking->sizesSeen);
    EXPECT_EQ((std::vector<ULONG>{0, 0}), peeking->bytesRead);
    std::vector<BYTE> expected = alone;
    expected[0] = 2;
    expected.insert(expected.end(), peeking->record.begin(), peeking->record.end());
    EXPECT_EQ(expected, RuleStreamBytes());
    rules.Reset();
    first.Reset();
    peek.Reset();
    rules = OpenRules();
    ASSERT_EQ(2, CountOf(rules.Get()));
    EXPECT_EQ(L"First", NameOf(RuleAt(rules.Get(), 1).Get()));
    EXPECT_EQ(L"Mine", NameOf(RuleAt(rules.Get(), 2).Get()));
}

TEST_F(RuleFile, ANewRuleFileIsForSystemAndAdministratorsOnly) {
    ComPtr<IEventRules> rules = OpenRules();
    BYTE buffer[4096];
    DWORD needed = 0;
    ASSERT_TRUE(GetFileSecurityW(RulePath().c_str(), DACL_SECURITY_INFORMATION, buffer, sizeof buffer, &needed));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    PSID everyone = nullptr, users = nullptr;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY, nt = SECURITY_NT_AUTHORITY;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        PSID sid = &ace->SidStart;
        EXPECT_FALSE(EqualSid(sid, everyone)) << "entry " << i;
        EXPECT_FALSE(EqualSid(sid, users)) << "entry " << i;
    }
    FreeSid(everyone);
    FreeSid(users);
}

}  // namespace

#include "EventraFakes.h"

namespace {

// The texts rules give for events, from the resource library, by the rule's condition kind.
TEST_F(RuleFile, DescriptionsFollowTheConditionsKind) {
    ComPtr<IEventRules> rules = OpenRules();
    struct Row {
        const CLSID* kind;
        FakeEvent* event;
        const wchar_t* text;
    };
    auto zoneEvent = new FakeEvent(17, &IID_IQXASystemZoneEvent);
    zoneEvent->zone_ = Field::Obj(FakeElement::Make(IID_IQXAZone, 4, L"Front Door"));
    zoneEvent->state_ = Field::Num(1);
    auto alarmEvent = new FakeEvent(16, &IID_IQXASystemAlarmEvent);
    alarmEvent->area_ = Field::Obj(FakeElement::Make(IID_IQXAArea, 1, L"Main"));
    alarmEvent->alarmType_ = Field::Num(2);
    auto unitEvent = new FakeEvent(18, &IID_IQXASystemUnitEvent);
    unitEvent->unit_ = Field::Obj(FakeElement::Make(IID_IQXAUnit, 3, L"Porch Light"));
    unitEvent->state_ = Field::Num(0);
    const Row rows[] = {
        {&CLSID_EventZoneCondition, zoneEvent, L"Front Door changed to Not Ready"},
        {&CLSID_EventAlarmCondition, alarmEvent, L"Main Fire Alarm"},
        {&CLSID_EventUnitCondition, unitEvent, L"Porch Light changed to Off"},
        {&CLSID_EventBatteryCondition, new FakeEvent(7), L"Battery Low"},
        {&CLSID_EventPhoneCondition, new FakeEvent(2), L"Phone Line Ringing"},
        {&CLSID_EventPowerCondition, new FakeEvent(6), L"AC Power Restored"},
        {&CLSID_EventAnyCondition, new FakeEvent(25), nullptr},
    };
    for (const Row& row : rows) {
        auto rule = NewRule(rules.Get(), L"R", NewConditionOf(*row.kind).Get(), nullptr);
        Bstr text;
        EXPECT_EQ(S_OK, rule->GenerateDescription(row.event->Dispatch(), text.Receive()));
        if (row.text)
            EXPECT_STREQ(row.text, text.Get());
        else
            EXPECT_EQ(nullptr, text.Get());
        row.event->Release();
    }
    auto bare = NewRule(rules.Get(), L"No condition", nullptr, nullptr);
    Bstr text;
    EXPECT_EQ(S_OK, bare->GenerateDescription(nullptr, text.Receive()));
    EXPECT_EQ(nullptr, text.Get());
    EXPECT_EQ(E_POINTER, bare->GenerateDescription(nullptr, nullptr));
}

}  // namespace
