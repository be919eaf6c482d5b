// The event manager against a root object of our own: its sink across Start and Stop, rule
// evaluation (order, LastOccurred, disabled rules, failing actions), a Start that fails, scripts
// changing rules while events fire, and saves that meet at the rule file.
#include "EventManager.h"
#include "EventRules.h"
#include "ServerCPSink.h"
#include "EventraFakes.h"
#include "EventraRules.h"
#include "com/AutomationObject.h"
#include "RuleFileSeam.h"
#include "RuleStore.h"
#include "helpers/CommonHelpers.h"

#include <atomic>
#include <iterator>
#include <thread>

using velmora::Bstr;
using velmora::ComObject;
using velmora::ComPtr;
using velmora::Variant;

namespace {

class Manager : public ::testing::Test {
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
        TestActions::ClearLog();
        server_ = new FakeServer;
        ASSERT_EQ(S_OK, ComObject<CEventManager>::Create(&manager_));
    }
    void TearDown() override {
        if (manager_) {
            manager_->Stop();
            manager_->Release();
        }
        server_->Release();
    }
    // The rules the running manager evaluates (the process's collection).
    ComPtr<IEventRules> Rules() {
        ComPtr<IDispatch> d;
        EXPECT_EQ(S_OK, manager_->get_Rules(d.Receive()));
        ComPtr<IEventRules> rules;
        d.As(&rules);
        return rules;
    }
    ComPtr<IEventRule> Add(const wchar_t* name, REFCLSID condition, const CLSID* action) {
        ComPtr<IEventRules> rules = Rules();
        auto rule = NewRule(rules.Get(), name, NewConditionOf(condition).Get(),
                            action ? NewAction(*action).Get() : nullptr);
        AddRule(rules.Get(), rule.Get());
        return rule;
    }

    static TestActions* actions_;
    FakeServer* server_ = nullptr;
    ComObject<CEventManager>* manager_ = nullptr;
};
TestActions* Manager::actions_ = nullptr;

TEST_F(Manager, StartAdvisesOneSinkAndStopTakesItAway) {
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    EXPECT_EQ(1u, server_->Sinks());
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    EXPECT_EQ(1u, server_->Sinks()) << "a second Start detaches first";
    EXPECT_EQ(E_NOTIMPL, manager_->ServerStatusChange(ssInteractive));
    EXPECT_EQ(S_OK, manager_->Stop());
    EXPECT_EQ(0u, server_->Sinks());
    // Nothing holds the manager any more.
    EXPECT_EQ(0u, manager_->Release());
    manager_ = nullptr;
}

TEST_F(Manager, MatchingRulesFireInOrderWithTheEventsTime) {
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    auto first = Add(L"First", CLSID_EventAnyCondition, &CLSID_TestEventAction);
    auto off = Add(L"Off", CLSID_EventAnyCondition, &CLSID_TestEventAction);
    ASSERT_EQ(S_OK, off->put_Enabled(VARIANT_FALSE));
    auto other = Add(L"Other kind", CLSID_EventBatteryCondition, &CLSID_TestEventAction);
    auto second = Add(L"Second", CLSID_EventPhoneCondition, &CLSID_TestEventAction);
    auto bare = Add(L"No action", CLSID_EventAnyCondition, nullptr);

    FakeEvent* event = new FakeEvent(2);  // a phone line ringing, code 2000
    server_->FireSystemEvent(event->Dispatch());
    const double at = V_DATE(event->time_.Get());
    event->Release();

    EXPECT_EQ((std::vector<std::string>{"CALL First|2000|46000.500000", "CALL Second|2000|46000.500000"}),
              TestActions::Calls());
    EXPECT_EQ(at, LastOccurredOf(first.Get()));
    EXPECT_EQ(at, LastOccurredOf(second.Get()));
    EXPECT_EQ(at, LastOccurredOf(bare.Get())) << "a rule without an action still occurs";
    EXPECT_EQ(0.0, LastOccurredOf(off.Get()));
    EXPECT_EQ(0.0, LastOccurredOf(other.Get()));

    // A security-log event evaluates nothing.
    auto sinks = server_->Snapshot();
    ASSERT_EQ(1u, sinks.size());
    ComPtr<IDispatch> logEvent = FakeElement::Make(IID_IQXAEvent, 1);
    logEvent->Release();
    EXPECT_EQ(S_OK, sinks[0]->OnEvent(logEvent.Get()));
    EXPECT_EQ(E_NOINTERFACE, sinks[0]->OnSystemEvent(logEvent.Get()));
    EXPECT_EQ(2u, TestActions::Calls().size());
}

// However many rules an event matches, the rule file is written once for it (none when nothing
// matches), and then holds what a save of every rule as it is gives: each match's LastOccurred.
TEST_F(Manager, AnEventWritesTheRuleFileOnceHoweverManyRulesMatch) {
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    ComPtr<IEventRules> rules = Rules();
    CEventRules* own = CEventRules::OfModule(rules.Get());
    ASSERT_TRUE(own);
    const struct {
        int matching;
        int other;  // another kind's condition, or a matching rule switched off
    } cases[] = {{0, 3}, {1, 0}, {3, 2}, {40, 4}};
    double at = 46000.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.matching << " matching rules");
        while (CountOf(rules.Get()) > 0) ASSERT_EQ(S_OK, rules->Delete(*Num(1).Get()));
        std::vector<ComPtr<IEventRule>> matching;
        for (int i = 0; i < c.other; ++i) {
            auto rule = Add(L"Other", i % 2 ? CLSID_EventBatteryCondition : CLSID_EventAnyCondition,
                            &CLSID_TestEventAction);
            if (i % 2 == 0) {
                ASSERT_EQ(S_OK, rule->put_Enabled(VARIANT_FALSE));
            }
        }
        for (int i = 0; i < c.matching; ++i)
            matching.push_back(Add(L"Match", CLSID_EventPhoneCondition, i % 3 ? &CLSID_TestEventAction : nullptr));

        at += 1;
        FakeEvent* event = new FakeEvent(2);  // a phone line ringing
        V_DATE(event->time_.Get()) = at;
        const ULONGLONG before = own->FileWrites();
        server_->FireSystemEvent(event->Dispatch());
        const ULONGLONG writes = own->FileWrites() - before;
        event->Release();
        EXPECT_EQ(c.matching ? 1u : 0u, writes);
        for (auto& rule : matching) EXPECT_EQ(at, LastOccurredOf(rule.Get()));

        const std::vector<BYTE> fired = RuleStreamBytes();
        ASSERT_EQ(S_OK, rules->SaveRules());
        EXPECT_EQ(fired, RuleStreamBytes()) << "the file holds every match's LastOccurred";
    }
}

// Saves that meet at the rule file. While a save has the file and will look again after its
// write, an event's save on another thread leaves its bytes to it and returns at once; the writer
// looks again a few times, and an event's save that meets its last write waits for that write and
// writes its own bytes. Here each write is met by the next event (the test build's hook fires it
// from another thread while the write is held), and once every call has returned the file holds
// every event's LastOccurred.
TEST_F(Manager, SavesThatMeetLeaveEveryEventsStampOnFile) {
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    // One rule per event kind: each event stamps a rule of its own.
    const struct {
        const CLSID* condition;
        LONG type;
    } kinds[] = {{&CLSID_EventPhoneCondition, 1},
                 {&CLSID_EventPowerCondition, 5},
                 {&CLSID_EventBatteryCondition, 7},
                 {&CLSID_EventDCMCondition, 9},
                 {&CLSID_EventEnergyCondition, 11}};
    // The writes the first writer makes at most: its own and one per look.
    const int writes = 1 + RuleStore::kWriterLooks;
    ASSERT_LE(static_cast<size_t>(writes + 1), std::size(kinds));
    std::vector<ComPtr<IEventRule>> stamped;
    ComPtr<IEventRules> rules = Rules();
    for (const auto& k : kinds) {
        // State 1: the kind's first event type.
        auto condition = NewConditionOf(*k.condition);
        velmora::AutomationObject settings;
        ASSERT_EQ(S_OK, velmora::AutomationObject::From(condition.Get(), &settings));
        ASSERT_EQ(S_OK, settings.Put(L"State", Num(1)));
        stamped.push_back(NewRule(rules.Get(), L"Kind", condition.Get(), NewAction().Get()));
        ASSERT_EQ(S_OK, AddRule(rules.Get(), stamped.back().Get()));
    }
    const struct {
        bool scriptFirst;  // the file is first a script's SaveRules', else the first event's save's
        int meeting;       // events met by the writes, one per write
    } cases[] = {{false, 1}, {false, writes - 1}, {false, writes}, {true, 1}, {true, writes}};
    double at = 46100.25;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.scriptFirst ? "a script's save" : "an event's save") << " met by "
                                        << c.meeting << " event(s)");
        for (auto& rule : stamped) ASSERT_EQ(S_OK, rule->put_LastOccurred(*Date(0).Get()));
        std::vector<double> times(std::size(kinds), 0.0);
        for (double& t : times) t = at += 1;
        auto fire = [&](size_t k) {
            FakeEvent* event = new FakeEvent(kinds[k].type);
            V_DATE(event->time_.Get()) = times[k];
            server_->FireSystemEvent(event->Dispatch());
            event->Release();
        };
        const size_t firstMeeting = c.scriptFirst ? 0 : 1;
        std::atomic<int> met{0};
        std::thread last;  // the event that meets the first writer's last write
        velmora::seams::SetRuleFileWritingHook([&] {
            const int n = met;
            if (n == c.meeting) return;
            met = n + 1;
            // Another thread: the writer's own would enter the file lock it holds.
            std::thread other([&, k = firstMeeting + n] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                fire(k);
                CoUninitialize();
            });
            // Met during a write the writer looks again after, the event returns at once; met
            // during its last, it writes its own bytes once that write is done.
            if (n + 1 < writes)
                other.join();
            else
                last = std::move(other);
        });
        if (c.scriptFirst) {
            EXPECT_EQ(S_OK, rules->SaveRules());
        } else {
            fire(0);
        }
        if (last.joinable()) last.join();
        velmora::seams::SetRuleFileWritingHook(nullptr);
        EXPECT_EQ(c.meeting, met.load()) << "a write for every event's bytes";
        const size_t fired = firstMeeting + c.meeting;

        // A collection of its own reads what the file holds.
        ComObject<CEventRules>* onFile = nullptr;
        ASSERT_EQ(S_OK, ComObject<CEventRules>::Create(&onFile));
        ComPtr<IEventRules> read;
        read.Attach(static_cast<IEventRules*>(onFile));
        ASSERT_EQ(static_cast<LONG>(stamped.size()), CountOf(read.Get()));
        for (size_t k = 0; k < stamped.size(); ++k)
            EXPECT_EQ(k < fired ? times[k] : 0.0, LastOccurredOf(RuleAt(read.Get(), static_cast<LONG>(k + 1)).Get()))
                << "rule " << k + 1;
    }
}

TEST_F(Manager, AFailingActionIsLoggedAndTheNextRuleStillFires) {
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    Add(L"Fails", CLSID_EventAnyCondition, &CLSID_TestFailingAction);
    Add(L"After", CLSID_EventAnyCondition, &CLSID_TestEventAction);
    FakeEvent* event = new FakeEvent(25);
    server_->FireSystemEvent(event->Dispatch());
    event->Release();
    EXPECT_EQ((std::vector<std::string>{"FAIL Fails|25000", "CALL After|25000|46000.500000"}), TestActions::Calls());
}

TEST_F(Manager, AStartThatFailsLeavesNoSinkAndNothingHoldingTheManager) {
    // The rule file cannot be opened: the collection cannot be made.
    { ComPtr<IEventRules> make = OpenRules(); }
    HANDLE locked = CreateFileW(RulePath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, locked);
    EXPECT_TRUE(FAILED(manager_->Start(server_->AsServer())));
    CloseHandle(locked);
    EXPECT_EQ(0u, server_->Sinks());
    EXPECT_EQ(0u, manager_->Release());
    manager_ = nullptr;
}

TEST_F(Manager, ASinkStillFiringAfterStopIsNotFreedUnderTheCall) {
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    Add(L"Any", CLSID_EventAnyCondition, &CLSID_TestEventAction);
    auto firing = server_->Snapshot();  // a firing under way holds the sink
    ASSERT_EQ(S_OK, manager_->Stop());
    EXPECT_EQ(0u, server_->Sinks());
    FakeEvent* event = new FakeEvent(25);
    EXPECT_EQ(E_FAIL, firing[0]->OnSystemEvent(event->Dispatch())) << "no rules after Stop";
    event->Release();
    EXPECT_TRUE(TestActions::Calls().empty());
    firing.clear();
}

TEST_F(Manager, ScriptsAddAndDeleteRulesWhileEventsFire) {
    ASSERT_EQ(S_OK, manager_->Start(server_->AsServer()));
    ComPtr<IEventRules> rules = Rules();
    for (int i = 0; i < 5; ++i) Add(L"Base", CLSID_EventAnyCondition, &CLSID_TestEventAction);
    std::atomic<bool> stop{false};
    std::vector<std::thread> firing;
    for (int t = 0; t < 3; ++t) {
        firing.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            while (!stop) {
                FakeEvent* event = new FakeEvent(25);
                server_->FireSystemEvent(event->Dispatch());
                event->Release();
            }
            CoUninitialize();
        });
    }
    int added = 0, deleted = 0;
    for (int i = 0; i < 30; ++i) {
        auto rule = NewRule(rules.Get(), L"Added", NewConditionOf(CLSID_EventAnyCondition).Get(), NewAction().Get());
        if (SUCCEEDED(AddRule(rules.Get(), rule.Get()))) ++added;
        if (i % 3 == 0 && SUCCEEDED(rules->Delete(*Num(1).Get()))) ++deleted;
    }
    stop = true;
    for (auto& t : firing) t.join();
    const LONG expected = 5 + added - deleted;
    EXPECT_EQ(expected, CountOf(rules.Get()));
    EXPECT_FALSE(TestActions::Calls().empty());
    ASSERT_EQ(S_OK, manager_->Stop());
    rules.Reset();
    rules = OpenRules();
    EXPECT_EQ(expected, CountOf(rules.Get())) << "no rule lost on file";
}

TEST_F(Manager, NameSettingsPageAndPrivateCollections) {
    Bstr name;
    ASSERT_EQ(S_OK, manager_->get_Name(name.Receive()));
    EXPECT_STREQ(L"Event Manager", name.Get());
    GUID page = IID_IUnknown;
    ASSERT_EQ(S_OK, manager_->get_SettingsUI(&page));
    EXPECT_TRUE(IsEqualGUID(CLSID_NULL, page));
    CAUUID pages = {};
    ASSERT_EQ(S_OK, manager_->GetPages(&pages));
    ASSERT_EQ(1u, pages.cElems);
    EXPECT_TRUE(IsEqualGUID(CLSID_EventManagerPage, pages.pElems[0]));
    CoTaskMemFree(pages.pElems);
    // The manager's collections are its own, not the shared ones.
    ComPtr<IDispatch> conditions, shared, handlers, sharedHandlers;
    ASSERT_EQ(S_OK, manager_->get_Conditions(conditions.Receive()));
    ASSERT_EQ(S_OK, EventraClassObject(CLSID_EventConditions)->CreateInstance(nullptr, IID_IDispatch, shared.ReceiveVoid()));
    EXPECT_NE(conditions.Get(), shared.Get());
    ASSERT_EQ(S_OK, manager_->get_Handlers(handlers.Receive()));
    ASSERT_EQ(S_OK, EventraClassObject(CLSID_EventHandlers)->CreateInstance(nullptr, IID_IDispatch, sharedHandlers.ReceiveVoid()));
    EXPECT_NE(handlers.Get(), sharedHandlers.Get());
    ComPtr<IEventHandlers> list;
    handlers.As(&list);
    Variant item;
    ASSERT_EQ(S_OK, list->Item(*Text(L"test ACTION").Get(), *Missing().Get(), item.Get()));
    ComPtr<IEventHandler> action;
    V_DISPATCH(item.Get())->QueryInterface(IID_IEventHandler, action.ReceiveVoid());
    ASSERT_TRUE(action);
    Bstr actionName;
    action->get_Name(actionName.Receive());
    EXPECT_STREQ(L"Test Action", actionName.Get());
}

}  // namespace

namespace {

// The base sink on its own: its interfaces, a count that two firing threads share, and Advise
// and Unadvise against the root object's connection point.
TEST(ServerCPSink, CountsAcrossThreadsAdvisesAndUnadvises) {
    StartEventraModule();
    velmora::CServerCPSink* lonely = new velmora::CServerCPSink(nullptr);
    EXPECT_EQ(E_UNEXPECTED, lonely->Advise());
    EXPECT_EQ(S_OK, lonely->Unadvise()) << "not advised";
    EXPECT_EQ(0u, lonely->Release());

    FakeServer* server = new FakeServer;
    velmora::CServerCPSink* sink = new velmora::CServerCPSink(static_cast<IConnectionPointContainer*>(server));
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(S_OK, sink->QueryInterface(IID_IUnknown, unknown.ReceiveVoid()));
    ComPtr<_DQXAServerEvents> events;
    EXPECT_EQ(S_OK, sink->QueryInterface(IID__DQXAServerEvents, events.ReceiveVoid()));
    ComPtr<IDispatch> none;
    EXPECT_EQ(E_NOINTERFACE, sink->QueryInterface(IID_IDispatch, none.ReceiveVoid()));
    EXPECT_EQ(nullptr, none.Get());
    unknown.Reset();
    events.Reset();

    ASSERT_EQ(S_OK, sink->Advise());
    EXPECT_EQ(1u, server->Sinks());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([sink] {
            for (int i = 0; i < 100000; ++i) {
                sink->AddRef();
                sink->OnSystemEvent(nullptr);
                sink->Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(3u, sink->AddRef()) << "ours, the point's, and this one";
    sink->Release();
    EXPECT_EQ(S_OK, sink->Unadvise());
    EXPECT_EQ(0u, server->Sinks());
    EXPECT_EQ(0u, sink->Release());
    server->Release();
}

}  // namespace
