// The fourteen condition kinds: Compare as tables per kind against events of our own, the
// setters, the prototypes and the conditions' streams.
#include "EventraFakes.h"
#include "EventraTestSupport.h"
#include "EventraClasses.h"
#include "com/Holders.h"

#include <functional>

using velmora::ComPtr;
using velmora::Variant;

namespace {

// Returns an empty pointer when the module has no factory for clsid or when CreateInstance fails.
// Callers check for that with ASSERT_TRUE.
ComPtr<IDispatch> NewCondition(REFCLSID clsid) {
    ComPtr<IDispatch> condition;
    IClassFactory* factory = EventraClassObject(clsid);
    if (factory) factory->CreateInstance(nullptr, IID_IDispatch, condition.ReceiveVoid());
    return condition;
}

// Stays DISPID_UNKNOWN when the name is unknown, so the Invoke that follows fails instead of
// reaching some other member.
DISPID IdOf(IDispatch* object, const wchar_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    return id;
}

// A property put needs its one argument named DISPID_PROPERTYPUT. arg is a bitwise copy of value,
// so it is neither owned nor cleared here.
HRESULT Put(IDispatch* object, const wchar_t* name, const Variant& value) {
    VARIANT arg = *value.Get();
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&arg, &named, 1, 1};
    return object->Invoke(IdOf(object, name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr,
                          nullptr, nullptr);
}

// The HRESULT is dropped, so a failed get returns out exactly as it was constructed.
Variant Get(IDispatch* object, const wchar_t* name) {
    Variant out;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    object->Invoke(IdOf(object, name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, out.Get(), nullptr,
                   nullptr);
    return out;
}

// Failures of the QueryInterface or of Compare itself are recorded by the EXPECTs. The result is
// true only when the condition wrote exactly VARIANT_TRUE.
bool Compare(IDispatch* condition, IDispatch* event) {
    ComPtr<IEventCondition> c;
    EXPECT_EQ(S_OK, condition->QueryInterface(IID_IEventCondition, c.ReceiveVoid()));
    VARIANT_BOOL match = VARIANT_TRUE;
    EXPECT_EQ(S_OK, c->Compare(event, &match));
    return match == VARIANT_TRUE;
}

using EventMaker = std::function<FakeEvent*()>;

FakeEvent* Typed(LONG type) { return new FakeEvent(type); }

// Returns a maker rather than an event, so every row that runs gets a fresh type-16 alarm event.
EventMaker Alarm(LONG alarmType, Field area) {
    return [=] {
        auto* e = new FakeEvent(16, &IID_IQXASystemAlarmEvent);
        e->alarmType_ = Field::Num(alarmType);
        e->area_ = area;
        return e;
    };
}
// more runs after the state is set, so a row can add a button, unit, zone or codes. An event made
// without them leaves those fields in FakeEvent's default, which the rows treat as unreadable.
EventMaker StateWith(LONG type, const IID* kind, LONG state, std::function<void(FakeEvent*)> more = {}) {
    return [=] {
        auto* e = new FakeEvent(type, kind);
        e->state_ = Field::Num(state);
        if (more) more(e);
        return e;
    };
}
// Wraps a fake element of the given interface and ID as an object field. Alarm and security
// events, for example, carry their area this way.
Field Area(LONG id) { return Field::Obj(FakeElement::Make(IID_IQXAArea, id)); }
Field Unit(LONG id) { return Field::Obj(FakeElement::Make(IID_IQXAUnit, id)); }
Field Zone(LONG id) { return Field::Obj(FakeElement::Make(IID_IQXAZone, id)); }
Field Button(LONG id) { return Field::Obj(FakeElement::Make(IID_IQXAButton, id)); }

// One case: a label for failure messages, the condition class, the properties to put in order, a
// maker for the event and the expected result.
struct Row {
    const char* what;
    const CLSID* kind;
    std::vector<std::pair<const wchar_t*, Variant>> settings;
    EventMaker event;
    bool match;
};

EventMaker Security(LONG exitDelay, LONG mode, Field area, Field code) {
    return [=] {
        auto* e = new FakeEvent(20, &IID_IQXASystemSecurityEvent);
        e->exitDelay_ = Field::Num(exitDelay);
        e->securityMode_ = Field::Num(mode);
        e->area_ = area;
        e->securityCode_ = code;
        return e;
    };
}

EventMaker X10(LONG state, VARIANT_BOOL all, LONG house, Field unit) {
    return [=] {
        auto* e = new FakeEvent(19, &IID_IQXASystemX10Event);
        e->state_ = Field::Num(state);
        e->allUnits_ = all;
        e->houseCode_ = Field::Num(house);
        e->unit_ = unit;
        return e;
    };
}

class Conditions : public ::testing::Test {
protected:
    void SetUp() override { StartEventraModule(); }
};

TEST_F(Conditions, CompareFollowsEachKindsRules) {
    // Used by the X10 rows as the event's AllUnits flag.
    const VARIANT_BOOL T = VARIANT_TRUE, F = VARIANT_FALSE;
    // Num(-1) is the "any" value for most settings, though not for battery State. An unset setting
    // never matches: see alarm Area, power State and the X10 unit settings. An unreadable event
    // field passes for alarm area, macro button, zone and security code, but fails for unit and
    // X10 unit.
    const std::vector<Row> rows = {
        // Alarm: an unset Area never matches; -1 accepts anything; the area by its ID.
        {"alarm, Area unset", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(1)}}, Alarm(1, Area(1)), false},
        {"alarm, any, alarm event", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(-1)}, {L"Area", Num(-1)}},
         Alarm(5, Area(2)), true},
        {"alarm, any, zone event", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(-1)}, {L"Area", Num(-1)}},
         StateWith(17, &IID_IQXASystemZoneEvent, 1), false},
        {"alarm, type and area", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(2)}, {L"Area", Num(3)}},
         Alarm(2, Area(3)), true},
        {"alarm, other area", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(2)}, {L"Area", Num(3)}},
         Alarm(2, Area(4)), false},
        {"alarm, other type", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(2)}, {L"Area", Num(3)}},
         Alarm(1, Area(3)), false},
        {"alarm, area unreadable passes", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(2)}, {L"Area", Num(3)}},
         Alarm(2, Field::Fails()), true},
        {"alarm, area no element", &CLSID_EventAlarmCondition, {{L"AlarmType", Num(2)}, {L"Area", Num(3)}},
         Alarm(2, Field::Obj(FakeElement::Make(IID_IQXAZone, 3))), false},
        // Battery: no "any"; state 1 is kind 7, state 2 kind 8.
        {"battery -1, kind 7", &CLSID_EventBatteryCondition, {{L"State", Num(-1)}}, [] { return Typed(7); }, false},
        {"battery -1, kind 8", &CLSID_EventBatteryCondition, {{L"State", Num(-1)}}, [] { return Typed(8); }, false},
        {"battery 2, kind 8", &CLSID_EventBatteryCondition, {{L"State", Num(2)}}, [] { return Typed(8); }, true},
        {"battery 2, kind 7", &CLSID_EventBatteryCondition, {{L"State", Num(2)}}, [] { return Typed(7); }, false},
        {"battery 1, kind 1", &CLSID_EventBatteryCondition, {{L"State", Num(1)}}, [] { return Typed(1); }, false},
        // Phone: a new condition takes every phone-line kind, 1 to 4.
        {"phone new, kind 1", &CLSID_EventPhoneCondition, {}, [] { return Typed(1); }, true},
        {"phone new, kind 2", &CLSID_EventPhoneCondition, {}, [] { return Typed(2); }, true},
        {"phone new, kind 3", &CLSID_EventPhoneCondition, {}, [] { return Typed(3); }, true},
        {"phone new, kind 4", &CLSID_EventPhoneCondition, {}, [] { return Typed(4); }, true},
        {"phone new, kind 5", &CLSID_EventPhoneCondition, {}, [] { return Typed(5); }, false},
        {"phone 3, kind 3", &CLSID_EventPhoneCondition, {{L"State", Num(3)}}, [] { return Typed(3); }, true},
        {"phone 3, kind 4", &CLSID_EventPhoneCondition, {{L"State", Num(3)}}, [] { return Typed(4); }, false},
        {"DCM 2, kind 10", &CLSID_EventDCMCondition, {{L"State", Num(2)}}, [] { return Typed(10); }, true},
        {"DCM 2, kind 9", &CLSID_EventDCMCondition, {{L"State", Num(2)}}, [] { return Typed(9); }, false},
        {"energy 4, kind 14", &CLSID_EventEnergyCondition, {{L"State", Num(4)}}, [] { return Typed(14); }, true},
        {"energy 4, kind 13", &CLSID_EventEnergyCondition, {{L"State", Num(4)}}, [] { return Typed(13); }, false},
        {"power 1, kind 5", &CLSID_EventPowerCondition, {{L"State", Num(1)}}, [] { return Typed(5); }, true},
        {"power unset, kind 5", &CLSID_EventPowerCondition, {}, [] { return Typed(5); }, false},
        // Any: every object.
        {"any, plain event", &CLSID_EventAnyCondition, {}, [] { return Typed(25); }, true},
        // Macro button by its ID; an unreadable button passes.
        {"macro 5, button 5", &CLSID_EventMacroButtonCondition, {{L"Button", Num(5)}},
         StateWith(15, &IID_IQXASystemMacroEvent, 0, [](FakeEvent* e) { e->button_ = Button(5); }), true},
        {"macro 5, button 6", &CLSID_EventMacroButtonCondition, {{L"Button", Num(5)}},
         StateWith(15, &IID_IQXASystemMacroEvent, 0, [](FakeEvent* e) { e->button_ = Button(6); }), false},
        {"macro 5, unreadable", &CLSID_EventMacroButtonCondition, {{L"Button", Num(5)}},
         StateWith(15, &IID_IQXASystemMacroEvent, 0), true},
        // Unit: an unreadable unit fails.
        {"unit 1/7, unit 7 on", &CLSID_EventUnitCondition, {{L"State", Num(1)}, {L"Unit", Num(7)}},
         StateWith(18, &IID_IQXASystemUnitEvent, 1, [](FakeEvent* e) { e->unit_ = Unit(7); }), true},
        {"unit 1/7, unit 7 off", &CLSID_EventUnitCondition, {{L"State", Num(1)}, {L"Unit", Num(7)}},
         StateWith(18, &IID_IQXASystemUnitEvent, 0, [](FakeEvent* e) { e->unit_ = Unit(7); }), false},
        {"unit 1/7, unreadable", &CLSID_EventUnitCondition, {{L"State", Num(1)}, {L"Unit", Num(7)}},
         StateWith(18, &IID_IQXASystemUnitEvent, 1), false},
        // Zone: an unreadable zone passes.
        {"zone -1/4, zone 4", &CLSID_EventZoneCondition, {{L"State", Num(-1)}, {L"Zone", Num(4)}},
         StateWith(17, &IID_IQXASystemZoneEvent, 1, [](FakeEvent* e) { e->zone_ = Zone(4); }), true},
        {"zone -1/4, zone 5", &CLSID_EventZoneCondition, {{L"State", Num(-1)}, {L"Zone", Num(4)}},
         StateWith(17, &IID_IQXASystemZoneEvent, 1, [](FakeEvent* e) { e->zone_ = Zone(5); }), false},
        {"zone -1/4, unreadable", &CLSID_EventZoneCondition, {{L"State", Num(-1)}, {L"Zone", Num(4)}},
         StateWith(17, &IID_IQXASystemZoneEvent, 1), true},
        // All on / all off.
        {"all off, area any", &CLSID_EventAllOnOffCondition, {{L"State", Num(0)}, {L"Area", Num(-1)}},
         StateWith(21, &IID_IQXASystemAllOnOffEvent, 0), true},
        {"all off, all on event", &CLSID_EventAllOnOffCondition, {{L"State", Num(0)}, {L"Area", Num(-1)}},
         StateWith(21, &IID_IQXASystemAllOnOffEvent, 1), false},
        // Security: only with the exit delay; a code that cannot be read passes.
        {"security any, delay 1", &CLSID_EventSecurityCondition,
         {{L"SecurityMode", Num(-1)}, {L"Area", Num(-1)}, {L"SecurityCode", Num(-1)}},
         Security(1, 3, Area(1), Field::Num(2)), true},
        {"security any, delay 0", &CLSID_EventSecurityCondition,
         {{L"SecurityMode", Num(-1)}, {L"Area", Num(-1)}, {L"SecurityCode", Num(-1)}},
         Security(0, 3, Area(1), Field::Num(2)), false},
        {"security mode 3 code 2 area 1", &CLSID_EventSecurityCondition,
         {{L"SecurityMode", Num(3)}, {L"Area", Num(1)}, {L"SecurityCode", Num(2)}},
         Security(1, 3, Area(1), Field::Num(2)), true},
        {"security other code", &CLSID_EventSecurityCondition,
         {{L"SecurityMode", Num(3)}, {L"Area", Num(1)}, {L"SecurityCode", Num(2)}},
         Security(1, 3, Area(1), Field::Num(9)), false},
        {"security code unreadable", &CLSID_EventSecurityCondition,
         {{L"SecurityMode", Num(3)}, {L"Area", Num(1)}, {L"SecurityCode", Num(2)}},
         Security(1, 3, Area(1), Field::Fails()), true},
        {"security other mode", &CLSID_EventSecurityCondition,
         {{L"SecurityMode", Num(3)}, {L"Area", Num(-1)}, {L"SecurityCode", Num(-1)}},
         Security(1, 2, Area(1), Field::Num(2)), false},
        // X10: AllUnits must equal the event's; both true needs nothing more.
        {"x10 all, all event", &CLSID_EventX10Condition,
         {{L"State", Num(-1)}, {L"AllUnits", Variant(L"-1")}, {L"HouseCode", Num(5)}, {L"Unit", Num(9)}},
         X10(1, T, 2, Field::Fails()), true},
        {"x10 all, single event", &CLSID_EventX10Condition,
         {{L"State", Num(-1)}, {L"AllUnits", Variant(L"-1")}, {L"HouseCode", Num(5)}, {L"Unit", Num(9)}},
         X10(1, F, 5, Unit(9)), false},
        {"x10 unit, match", &CLSID_EventX10Condition,
         {{L"State", Num(1)}, {L"HouseCode", Num(5)}, {L"Unit", Num(9)}}, X10(1, F, 5, Unit(9)), true},
        {"x10 unit, other house", &CLSID_EventX10Condition,
         {{L"State", Num(1)}, {L"HouseCode", Num(5)}, {L"Unit", Num(9)}}, X10(1, F, 6, Unit(9)), false},
        {"x10 unit, unreadable unit", &CLSID_EventX10Condition,
         {{L"State", Num(1)}, {L"HouseCode", Num(5)}, {L"Unit", Num(9)}}, X10(1, F, 5, Field::Fails()), false},
        {"x10 all, unit settings unset", &CLSID_EventX10Condition,
         {{L"State", Num(-1)}, {L"AllUnits", Variant(L"-1")}}, X10(1, T, 2, Field::Fails()), false},
        // Compose: three numbers.
        {"compose match", &CLSID_EventComposeCondition, {{L"State", Num(1)}, {L"HouseCode", Num(2)}, {L"Unit", Num(3)}},
         StateWith(22, &IID_IQXASystemComposeEvent, 1,
                   [](FakeEvent* e) { e->houseCode_ = Field::Num(2); e->unit_ = Field::Num(3); }), true},
        {"compose other unit", &CLSID_EventComposeCondition,
         {{L"State", Num(1)}, {L"HouseCode", Num(-1)}, {L"Unit", Num(3)}},
         StateWith(22, &IID_IQXASystemComposeEvent, 1,
                   [](FakeEvent* e) { e->houseCode_ = Field::Num(2); e->unit_ = Field::Num(4); }), false},
    };
    for (const Row& row : rows) {
        // A fresh condition per row keeps one row's settings from carrying into the next.
        ComPtr<IDispatch> condition = NewCondition(*row.kind);
        ASSERT_TRUE(condition) << row.what;
        // Settings are applied in the row's order. A refused put stops the whole test, naming the
        // row.
        for (const auto& [name, value] : row.settings) ASSERT_EQ(S_OK, Put(condition.Get(), name, value)) << row.what;
        FakeEvent* event = row.event();
        EXPECT_EQ(row.match, Compare(condition.Get(), event->Dispatch())) << row.what;
        // The condition holds no reference once Compare returns, so the test's reference to the
        // event is dropped here.
        event->Release();
    }
}

TEST_F(Conditions, AnyMatchesASecurityLogEventAndNoOtherKindMatchesIt) {
    // A security-log event is no system event: an object of another kind altogether.
    ComPtr<IDispatch> plain = FakeElement::Make(IID_IQXAEvent, 1);
    plain->Release();
    // Any matches even an object that offers no system-event interface.
    EXPECT_TRUE(Compare(NewCondition(CLSID_EventAnyCondition).Get(), plain.Get()));
    ComPtr<IDispatch> zone = NewCondition(CLSID_EventZoneCondition);
    Put(zone.Get(), L"State", Num(-1));
    Put(zone.Get(), L"Zone", Num(-1));
    // Even with State and Zone both at "any", the zone kind rejects a non-system event and a null
    // event.
    EXPECT_FALSE(Compare(zone.Get(), plain.Get()));
    EXPECT_FALSE(Compare(zone.Get(), nullptr));
}

TEST_F(Conditions, SettersConvertToNumbersAndKeepTheOldValueOnAText) {
    ComPtr<IDispatch> zone = NewCondition(CLSID_EventZoneCondition);
    // Before any put, a new zone condition's State is empty, not zero.
    EXPECT_EQ(VT_EMPTY, Get(zone.Get(), L"State").Type());
    // Text holding a number is converted on put, so "7" reads back as VT_I4 7.
    EXPECT_EQ(S_OK, Put(zone.Get(), L"State", Text(L"7")));
    Variant state = Get(zone.Get(), L"State");
    EXPECT_EQ(VT_I4, state.Type());
    EXPECT_EQ(7, V_I4(state.Get()));
    ComPtr<IEventZoneCondition> typed;
    ASSERT_EQ(S_OK, zone->QueryInterface(IID_IEventZoneCondition, typed.ReceiveVoid()));
    // The typed interface is called directly so the raw HRESULT is seen. Text that is not a number
    // is refused with DISP_E_TYPEMISMATCH, and State keeps 7.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, typed->put_State(*Text(L"seven").Get()));
    state = Get(zone.Get(), L"State");
    EXPECT_EQ(7, V_I4(state.Get()));
    // The phone kind starts at "any".
    Variant phone = Get(NewCondition(CLSID_EventPhoneCondition).Get(), L"State");
    EXPECT_EQ(VT_I4, phone.Type());
    EXPECT_EQ(-1, V_I4(phone.Get()));
}

TEST_F(Conditions, PrototypesComeInTheEditorsOrderAndAreFoundByName) {
    ComPtr<IEventConditions> list;
    ASSERT_EQ(S_OK, EventraClassObject(CLSID_EventConditions)
                        ->CreateInstance(nullptr, IID_IEventConditions, list.ReceiveVoid()));
    Variant count;
    ASSERT_EQ(S_OK, list->get_Count(count.Get()));
    ASSERT_EQ(14, V_I4(count.Get()));
    // Expected type by one-based position. The fifth entry is kind 15, so the list order is not
    // the numeric order, and kind 14 does not appear.
    const LONG kinds[] = {1, 2, 3, 4, 15, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    for (LONG i = 1; i <= 14; ++i) {
        Variant item;
        ASSERT_EQ(S_OK, list->Item(*Num(i).Get(), *Missing().Get(), item.Get()));
        ComPtr<IEventCondition> c;
        ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventCondition, c.ReceiveVoid()));
        Variant type;
        c->get_Type(type.Get());
        EXPECT_EQ(kinds[i - 1], V_I4(type.Get())) << i;
    }
    Variant item;
    // Numeric indexes are one-based: 0 and 15 fall outside the 14 entries and give E_FAIL.
    EXPECT_EQ(E_FAIL, list->Item(*Num(15).Get(), *Missing().Get(), item.Get()));
    EXPECT_EQ(E_FAIL, list->Item(*Num(0).Get(), *Missing().Get(), item.Get()));
    // A name that matches no kind gives E_INVALIDARG, not the E_FAIL of a bad number.
    EXPECT_EQ(E_INVALIDARG, list->Item(*Text(L"no such kind").Get(), *Missing().Get(), item.Get()));
    // The security kind's display name, in other letter case.
    ASSERT_EQ(S_OK, list->Item(*Text(L"SECURITY MODE").Get(), *Missing().Get(), item.Get()));
    ComPtr<IEventCondition> security;
    ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventCondition, security.ReceiveVoid()));
    ComPtr<IDispatch> made;
    // CreateNew gives a separate object of the prototype's kind, here type 10, and leaves the
    // listed prototype in place.
    ASSERT_EQ(S_OK, security->CreateNew(made.Receive()));
    Variant type;
    ComPtr<IEventCondition> madeCondition;
    made->QueryInterface(IID_IEventCondition, madeCondition.ReceiveVoid());
    madeCondition->get_Type(type.Get());
    EXPECT_EQ(10, V_I4(type.Get()));
    EXPECT_NE(made.Get(), V_DISPATCH(item.Get()));
}

// Saves the object into a memory stream and returns every byte written. It also checks that
// GetSizeMax reports exactly that many bytes.
std::vector<BYTE> SaveBytes(IDispatch* object) {
    ComPtr<IPersistStream> persist;
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IPersistStream, persist.ReceiveVoid()));
    ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    EXPECT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    // Stat gives the stream's total size after Save.
    std::vector<BYTE> bytes(stat.cbSize.QuadPart);
    LARGE_INTEGER zero = {};
    // Save leaves the seek pointer at the end, so it must go back to the start before Read.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    ULARGE_INTEGER size = {};
    persist->GetSizeMax(&size);
    EXPECT_EQ(bytes.size(), size.QuadPart);
    return bytes;
}

TEST_F(Conditions, StreamHoldsTheSettingsInOrderAndAnUnsetOneComesBackAsZero) {
    ComPtr<IDispatch> x10 = NewCondition(CLSID_EventX10Condition);
    Put(x10.Get(), L"State", Num(1));
    Put(x10.Get(), L"AllUnits", Variant(L"-1"));
    Put(x10.Get(), L"Unit", Num(0x0102));
    const std::vector<BYTE> bytes = SaveBytes(x10.Get());
    // A four-byte version comes first, then each setting in declaration order as a two-byte
    // little-endian VT code followed by its value. For example, Unit 0x0102 is VT_I4 (03 00) then
    // 02 01 00 00. AllUnits, put as the text "-1", is stored as VT_BOOL true.
    const std::vector<BYTE> expected = {
        0x00, 0x09, 0x00, 0x00,                                     // version
        0x03, 0x00, 0x01, 0x00, 0x00, 0x00,                         // State VT_I4 1
        0x0B, 0x00, 0xFF, 0xFF,                                     // AllUnits VT_BOOL true
        0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,             // HouseCode never set: empty text
        0x03, 0x00, 0x02, 0x01, 0x00, 0x00,                         // Unit VT_I4 0x102
    };
    EXPECT_EQ(expected, bytes);

    ComPtr<IDispatch> loaded = NewCondition(CLSID_EventX10Condition);
    ComPtr<IPersistStream> persist;
    loaded->QueryInterface(IID_IPersistStream, persist.ReceiveVoid());
    ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    // The saved bytes go into a new stream, which is rewound so Load reads from the version on.
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(S_OK, persist->Load(stream.Get()));
    // A freshly loaded condition reports nothing to save.
    EXPECT_EQ(S_FALSE, persist->IsDirty());
    // HouseCode, saved while unset, comes back as VT_I4 0 rather than empty.
    Variant house = Get(loaded.Get(), L"HouseCode");
    EXPECT_EQ(VT_I4, house.Type());
    EXPECT_EQ(0, V_I4(house.Get()));
    EXPECT_EQ(VARIANT_TRUE, V_BOOL(Get(loaded.Get(), L"AllUnits").Get()));
    EXPECT_EQ(0x102, V_I4(Get(loaded.Get(), L"Unit").Get()));
    // The any kind's stream is the version alone.
    EXPECT_EQ((std::vector<BYTE>{0x00, 0x09, 0x00, 0x00}), SaveBytes(NewCondition(CLSID_EventAnyCondition).Get()));
}

}  // namespace

#include "com/Dispatch.h"

namespace {

// The type library carries the dispatch ids scripts and the rule file's property maps use.
TEST_F(Conditions, TypeLibraryHoldsTheDispatchIds) {
    // This local Row hides the table type Row used by the other tests.
    struct Row {
        const IID* iid;
        const wchar_t* name;
        DISPID id;
    };
    // Item is 0, the default-member id, and _NewEnum is -4, DISPID_NEWENUM. The MSNIM id is
    // decimal 1520. Each condition interface has its own 0x5n0 block, with properties at their
    // offsets within it.
    const Row rows[] = {
        {&IID_IEventRule, L"Name", 0x600},          {&IID_IEventRule, L"Enabled", 0x601},
        {&IID_IEventRule, L"Event", 0x602},         {&IID_IEventRule, L"EventHandler", 0x603},
        {&IID_IEventRule, L"RangeBegin", 0x604},    {&IID_IEventRule, L"RangeEnd", 0x605},
        {&IID_IEventRule, L"LastOccurred", 0x606},  {&IID_IEventRule, L"GenerateDescription", 0x607},
        {&IID_IEventHandler, L"Name", 0x60020000},  {&IID_IEventHandler, L"CreateNew", 0x60020001},
        {&IID_IEventHandler, L"InvokeHandler", 0x60020002},
        {&IID_IEventHandlers, L"Count", 0x60020000}, {&IID_IEventHandlers, L"Item", 0},
        {&IID_IEventHandlers, L"_NewEnum", -4},
        {&IID_IEventAlarmCondition, L"AlarmType", 0x510}, {&IID_IEventAlarmCondition, L"Area", 0x511},
        {&IID_IEventAllOnOffCondition, L"State", 0x520}, {&IID_IEventBatteryCondition, L"State", 0x530},
        {&IID_IEventComposeCondition, L"Unit", 0x542},   {&IID_IEventDCMCondition, L"State", 0x550},
        {&IID_IEventEnergyCondition, L"State", 0x560},   {&IID_IEventMacroButtonCondition, L"Button", 0x570},
        {&IID_IEventPhoneCondition, L"State", 0x580},    {&IID_IEventPowerCondition, L"State", 0x590},
        {&IID_IEventSecurityCondition, L"SecurityMode", 0x5a0},
        {&IID_IEventSecurityCondition, L"SecurityCode", 0x5a2}, {&IID_IEventUnitCondition, L"Unit", 0x5b1},
        {&IID_IEventX10Condition, L"AllUnits", 0x5c1},   {&IID_IEventX10Condition, L"Unit", 0x5c3},
        {&IID_IEventZoneCondition, L"Zone", 0x5d1},      {&IID_IEventMSNIMHandler, L"EmailAddress", 1520},
        {&IID_IEventManager, L"Start", 0x60020002},      {&IID_IEventManager, L"Rules", 0x60030002},
    };
    for (const Row& row : rows) {
        ComPtr<ITypeInfo> info;
        // Names are looked up in each interface's own type info, not through an object's
        // IDispatch.
        ASSERT_EQ(S_OK, velmora::GetModuleTypeInfo(*row.iid, info.Receive()));
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(row.name)};
        // The failure label narrows each wide character to a char, which is enough for these ASCII
        // names.
        EXPECT_EQ(S_OK, info->GetIDsOfNames(names, 1, &id)) << std::string(row.name, row.name + wcslen(row.name));
        EXPECT_EQ(row.id, id) << std::string(row.name, row.name + wcslen(row.name));
    }
}

}  // namespace
