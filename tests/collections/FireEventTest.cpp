// FireEvent's routing: for every kind of security-log and system event, the generic callback and
// then the kind's own, the generic sink method and then the kind's own; nothing while the root
// object is not interactive.
#include "CollectionFixture.h"
#include "EventRecorders.h"
#include "QXASystemEvents.h"

#include <string>
#include <vector>

using velmora::ComPtr;
using velmora::Variant;

namespace {

using FireEventTest = CollectionFixture;

// Every callback property and the sink write into one Heard log. Each case's new entries must then
// appear in the order: generic callback, the kind's callback, generic sink, the kind's sink.
TEST_F(FireEventTest, EachKindReachesItsCallbackAndSinkMethod) {
    Heard heard;
    // One recorder per callback property, labelled with the property's name.
    struct Slot {
        const char* name;
        // This is a pointer to an IQXAServer put_ member, so one loop can set every callback
        // property.
        HRESULT (STDMETHODCALLTYPE IQXAServer::*put)(VARIANT);
    } slots[] = {
        {"OnEvent", &IQXAServer::put_OnEvent}, {"OnAccessEvent", &IQXAServer::put_OnAccessEvent},
        {"OnAlarmEvent", &IQXAServer::put_OnAlarmEvent}, {"OnArmEvent", &IQXAServer::put_OnArmEvent},
        {"OnBypassEvent", &IQXAServer::put_OnBypassEvent}, {"OnMessageEvent", &IQXAServer::put_OnMessageEvent},
        {"OnRestoreEvent", &IQXAServer::put_OnRestoreEvent}, {"OnTroubleEvent", &IQXAServer::put_OnTroubleEvent},
        {"OnSystemEvent", &IQXAServer::put_OnSystemEvent},
        {"OnSystemAlarmActivate", &IQXAServer::put_OnSystemAlarmActivate},
        {"OnSystemAllOnOff", &IQXAServer::put_OnSystemAllOnOff},
        {"OnSystemBatteryStatus", &IQXAServer::put_OnSystemBatteryStatus},
        {"OnSystemDCMStatusChange", &IQXAServer::put_OnSystemDCMStatusChange},
        {"OnSystemEnergyCostChange", &IQXAServer::put_OnSystemEnergyCostChange},
        {"OnSystemMacroButton", &IQXAServer::put_OnSystemMacroButton},
        {"OnSystemPhoneLineStatusChange", &IQXAServer::put_OnSystemPhoneLineStatusChange},
        {"OnSystemPowerStatusChange", &IQXAServer::put_OnSystemPowerStatusChange},
        {"OnSystemSecurityArming", &IQXAServer::put_OnSystemSecurityArming},
        {"OnSystemUnitStatusChange", &IQXAServer::put_OnSystemUnitStatusChange},
        {"OnSystemX10CodeReceived", &IQXAServer::put_OnSystemX10CodeReceived},
        {"OnSystemZoneStatusChange", &IQXAServer::put_OnSystemZoneStatusChange},
        {"OnSystemComposeCodeReceived", &IQXAServer::put_OnSystemComposeCodeReceived},
        {"OnSystemALCUPBSwitchPress", &IQXAServer::put_OnSystemALCUPBSwitchPress},
        {"OnSystemUPBLink", &IQXAServer::put_OnSystemUPBLink},
    };
    std::vector<std::unique_ptr<EventCallback>> callbacks;
    for (const Slot& s : slots) {
        // Each callback is labelled with its property's name, so each Heard entry tells which
        // property fired.
        callbacks.push_back(std::make_unique<EventCallback>(&heard, s.name));
        VARIANT v;
        V_VT(&v) = VT_DISPATCH;
        V_DISPATCH(&v) = callbacks.back().get();
        ASSERT_EQ(S_OK, (root_.Get()->*s.put)(v));
    }
    // The sink records into the same Heard as the callbacks, so the callback and sink calls form
    // one ordered list.
    EventSink sink(&heard);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, root_.As(&container));
    ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(_DQXAServerEvents), point.Receive()));
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));

    // A security-log event of a kind (its Type), or a system event of a word.
    auto logEvent = [](LONG kind) {
        ComPtr<IQXAEvent> event;
        // Types 48 to 54 create the arm event class, and every other type creates the plain event.
        // So only 48 and 54 here reach OnArmEvent.
        EXPECT_EQ(S_OK, CoCreateInstance(kind >= 48 && kind <= 54 ? CLSID_QXAArmEvent : CLSID_QXAEvent, nullptr,
                                         CLSCTX_INPROC_SERVER, __uuidof(IQXAEvent), event.ReceiveVoid()));
        if (event) event->put_Type(*Variant(kind).Get());
        return ComPtr<IDispatch>(event.Get());
    };
    auto systemEvent = [](LONG word) {
        ComPtr<IQXASystemEvent> event;
        // The class comes from GetSystemEventClsid on the word, so each word builds the kind of
        // event that the root then routes.
        EXPECT_EQ(S_OK, CoCreateInstance(GetSystemEventClsid(static_cast<USHORT>(word)), nullptr,
                                         CLSCTX_INPROC_SERVER, __uuidof(IQXASystemEvent), event.ReceiveVoid()));
        if (event) event->put_Code(*Variant(word).Get());
        return ComPtr<IDispatch>(event.Get());
    };

    // Before the start: dropped.
    EXPECT_EQ(E_FAIL, root_->FireEvent(systemEvent(0x0401).Get()));
    // A short wait that hears nothing shows that the event before Start reached no callback and no
    // sink.
    EXPECT_TRUE(heard.WaitFor(1, 200).empty());
    ComPtr<IQXAServerConfig> config;
    ASSERT_EQ(S_OK, root_.As(&config));
    ASSERT_EQ(S_OK, config->Start());

    // kind is the number the callbacks report. For log events it equals the type. For system
    // events it is given per word: 0x0300 and 0x0303 report 1 and 4 but reach the same specific
    // callback.
    const struct Case {
        bool log;
        LONG value;  // kind of a security-log event, or a system event's word
        LONG kind;
        const char* specific;  // "" for none
    } cases[] = {
        {true, 4, 4, "OnBypassEvent"}, {true, 5, 5, "OnRestoreEvent"}, {true, 6, 6, "OnRestoreEvent"},
        {true, 48, 48, "OnArmEvent"}, {true, 54, 54, "OnArmEvent"}, {true, 128, 128, "OnTroubleEvent"},
        {true, 129, 129, "OnTroubleEvent"}, {true, 130, 130, "OnAccessEvent"}, {true, 131, 131, ""},
        {true, 132, 132, "OnBypassEvent"}, {true, 133, 133, "OnTroubleEvent"}, {true, 134, 134, "OnAccessEvent"},
        {true, 135, 135, "OnAlarmEvent"}, {true, 136, 136, "OnAlarmEvent"}, {true, 137, 137, ""},
        {true, 138, 138, "OnMessageEvent"}, {true, 7, 7, ""},
        {false, 0x0300, 1, "OnSystemPhoneLineStatusChange"}, {false, 0x0303, 4, "OnSystemPhoneLineStatusChange"},
        {false, 0x0304, 5, "OnSystemPowerStatusChange"}, {false, 0x0306, 7, "OnSystemBatteryStatus"},
        {false, 0x0308, 9, "OnSystemDCMStatusChange"}, {false, 0x030A, 11, "OnSystemEnergyCostChange"},
        {false, 0x030D, 14, "OnSystemEnergyCostChange"}, {false, 0x0042, 15, "OnSystemMacroButton"},
        {false, 0x0205, 16, "OnSystemAlarmActivate"}, {false, 0x0401, 17, "OnSystemZoneStatusChange"},
        {false, 0x0801, 18, "OnSystemUnitStatusChange"}, {false, 0x0C25, 19, "OnSystemX10CodeReceived"},
        {false, 0x8123, 20, "OnSystemSecurityArming"}, {false, 0x03E5, 21, "OnSystemAllOnOff"},
        {false, 0x7123, 22, "OnSystemComposeCodeReceived"}, {false, 0xF123, 23, "OnSystemALCUPBSwitchPress"},
        {false, 0xFC01, 24, "OnSystemUPBLink"}, {false, 0x0105, 25, ""},
    };
    // Entries heard before the loop are skipped, so each case compares only what its own FireEvent
    // produced.
    size_t seen = heard.WaitFor(0, 0).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.log) + " " + std::to_string(c.value));
        ComPtr<IDispatch> event = c.log ? logEvent(c.value) : systemEvent(c.value);
        ASSERT_TRUE(event);
        EXPECT_EQ(S_OK, root_->FireEvent(event.Get()));
        const std::string kind = std::to_string(c.kind);
        const std::string generic = c.log ? "OnEvent" : "OnSystemEvent";
        // Callback entries carry the kind number and sink entries do not. For 0x0304 the expected
        // list is "callback OnSystemEvent 5", "callback OnSystemPowerStatusChange 5", "sink
        // OnSystemEvent", "sink OnSystemPowerStatusChange".
        std::vector<std::string> expected = {"callback " + generic + " " + kind};
        // An empty specific name, as for types 131, 137 and 7 and word 0x0105, expects only the
        // generic pair.
        if (*c.specific) expected.push_back(std::string("callback ") + c.specific + " " + kind);
        expected.push_back("sink " + generic);
        if (*c.specific) expected.push_back(std::string("sink ") + c.specific);
        // Delivery may lag behind FireEvent, so this waits for the expected total, up to 2000.
        std::vector<std::string> all = heard.WaitFor(seen + expected.size(), 2000);
        // std::min keeps the begin iterator inside the log if fewer entries arrived than were
        // seen.
        EXPECT_EQ(expected, std::vector<std::string>(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end()));
        // seen moves to the full log size, so the next case starts after everything heard so far.
        seen = all.size();
    }
    point->Unadvise(cookie);
    VARIANT null;
    V_VT(&null) = VT_NULL;
    // Clearing each property to VT_NULL lets the root let go of the raw callback pointers before
    // the vector destroys them.
    for (const Slot& s : slots) (root_.Get()->*s.put)(null);
}

}  // namespace
