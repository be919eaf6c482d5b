// The event objects on their own (no root object here, so nothing they name can be looked up):
// the kinds of the controller's event words, the numbers each system-event class decodes from
// its word, the numbers the security events decode from a log record, the members both kinds
// share, the persistence interfaces each class answers, and the system events' streams.
#include "ObjectsTestSupport.h"
#include "RecordingBag.h"
#include "QXAAccessEvent.h"
#include "QXAAlarmEvent.h"
#include "QXAArmEvent.h"
#include "QXABypassEvent.h"
#include "QXAEvent.h"
#include "QXAMessageEvent.h"
#include "QXARestoreEvent.h"
#include "QXASystemAlarmEvent.h"
#include "QXASystemAllOnOffEvent.h"
#include "QXASystemComposeEvent.h"
#include "QXASystemEvent.h"
#include "QXASystemMacroEvent.h"
#include "QXASystemSecurityEvent.h"
#include "QXASystemUnitEvent.h"
#include "QXASystemX10Event.h"
#include "QXASystemZoneEvent.h"
#include "QXATroubleEvent.h"

#include <gtest/gtest.h>
#include <string>

using velmora::ComPtr;
using velmora::Variant;

namespace {

template <class C>
ComPtr<IDispatch> Make() {
    ComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, velmora::ComObject<C>::CreateInstance(IID_IDispatch, object.ReceiveVoid()));
    return object;
}
using Maker = ComPtr<IDispatch> (*)();

// A property read the way a script reads it: by name through the object's IDispatch.
HRESULT ReadProperty(IDispatch* object, const wchar_t* name, VARIANT* value) {
    VariantInit(value);
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none = {};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
}

// A system event as the system-events collection makes one: Index, Time and Code set.
ComPtr<IDispatch> SystemEvent(Maker make, LONG word) {
    ComPtr<IDispatch> object = make();
    ComPtr<IQXASystemEvent> event;
    if (!object || FAILED(object.As(&event))) return {};
    Variant code(word), index(LONG(1)), time;
    V_VT(time.Get()) = VT_DATE;
    V_DATE(time.Get()) = 46000.5;
    EXPECT_EQ(S_OK, event->put_Index(*index.Get()));
    EXPECT_EQ(S_OK, event->put_Time(*time.Get()));
    EXPECT_EQ(S_OK, event->put_Code(*code.Get()));
    return object;
}

// A security event made from a log download's reply frame as the events collection makes one:
// Type from frame byte 9, Data from bytes 10 (parameter 1), 12 (the object's number) and 13.
ComPtr<IDispatch> LogEvent(Maker make, const Bytes& frame) {
    ComPtr<IDispatch> object = make();
    ComPtr<IQXAEvent> event;
    if (!object || FAILED(object.As(&event))) return {};
    VARIANT type, data;
    VariantInit(&type);
    VariantInit(&data);
    V_VT(&type) = VT_I4;
    V_I4(&type) = frame[9];
    V_VT(&data) = VT_UI4;
    V_UI4(&data) = ULONG(frame[10]) | (ULONG(frame[12]) << 16) | (ULONG(frame[13]) << 24);
    EXPECT_EQ(S_OK, event->put_Type(type));
    EXPECT_EQ(S_OK, event->put_Data(data));
    return object;
}

// A log record: type, parameter 1, object number and the byte after it; no time.
Bytes LogRecord(BYTE type, BYTE parameter1, BYTE number, BYTE last = 0) {
    return {0x5A, 0x0C, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, type, parameter1, 0x00, number, last, 0x00, 0x00};
}

std::string Shown(const VARIANT& v) {
    switch (V_VT(&v)) {
    case VT_I4: return "I4:" + std::to_string(V_I4(&v));
    case VT_BOOL: return std::string("BOOL:") + (V_BOOL(&v) == VARIANT_TRUE ? "true" : V_BOOL(&v) ? "?" : "false");
    default: return "vt " + std::to_string(V_VT(&v));
    }
}

TEST(EventTest, EventWordKinds) {
    const struct Case {
        ULONG word;
        LONG kind;
    } cases[] = {
        {0x0205, 16}, {0x0401, 17}, {0x0603, 17}, {0x0800, 18}, {0x0C12, 19}, {0xFC01, 24},
        {0xF123, 23}, {0x7123, 22}, {0x03E5, 21}, {0x03D2, 26}, {0x0042, 15}, {0x0105, 25},
        {0x0185, 25}, {0x0145, 20}, {0x0300, 1},  {0x030D, 14}, {0x030E, 27}, {0x0313, 27},
        {0x8123, 20}, {0x0314, 20}, {0x0000, 15}, {0x02FF, 16}, {0x0306, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kind, DecodeSystemEventWord(c.word)) << std::hex << "word 0x" << c.word;
    }
}

// Each class's numbers from its word, and its Type, read by name as scripts read them.
TEST(EventTest, SystemEventNumbersFromTheWord) {
    const struct Case {
        const char* what;
        Maker make;
        LONG word;
        const wchar_t* property;
        std::string value;
    } cases[] = {
        {"security: exit delay", &Make<CQXASystemSecurityEvent>, 0x8123, L"ExitDelay", "I4:1"},
        {"security: mode", &Make<CQXASystemSecurityEvent>, 0x8123, L"SecurityMode", "I4:0"},
        {"security: kind", &Make<CQXASystemSecurityEvent>, 0x8123, L"Type", "I4:20"},
        {"security: mode 3, no delay", &Make<CQXASystemSecurityEvent>, 0x3523, L"SecurityMode", "I4:3"},
        {"security: no delay", &Make<CQXASystemSecurityEvent>, 0x3523, L"ExitDelay", "I4:0"},
        {"alarm: type", &Make<CQXASystemAlarmEvent>, 0x0235, L"AlarmType", "I4:3"},
        {"alarm: kind", &Make<CQXASystemAlarmEvent>, 0x0235, L"Type", "I4:16"},
        {"all on", &Make<CQXASystemAllOnOffEvent>, 0x03F2, L"State", "I4:1"},
        {"all off", &Make<CQXASystemAllOnOffEvent>, 0x03E2, L"State", "I4:0"},
        {"compose: state", &Make<CQXASystemComposeEvent>, 0x7A5C, L"State", "I4:10"},
        {"compose: house code", &Make<CQXASystemComposeEvent>, 0x7A5C, L"HouseCode", "I4:5"},
        {"compose: unit", &Make<CQXASystemComposeEvent>, 0x7A5C, L"Unit", "I4:12"},
        {"compose: kind", &Make<CQXASystemComposeEvent>, 0x7A5C, L"Type", "I4:22"},
        {"unit on", &Make<CQXASystemUnitEvent>, 0x0A05, L"State", "I4:1"},
        {"unit off", &Make<CQXASystemUnitEvent>, 0x0805, L"State", "I4:0"},
        {"zone 3, state 1", &Make<CQXASystemZoneEvent>, 0x0603, L"State", "I4:1"},
        {"zone 1, state 0", &Make<CQXASystemZoneEvent>, 0x0401, L"State", "I4:0"},
        {"X10: all units, off", &Make<CQXASystemX10Event>, 0x0D37, L"AllUnits", "BOOL:true"},
        {"X10: off", &Make<CQXASystemX10Event>, 0x0D37, L"State", "I4:0"},
        {"X10: house code", &Make<CQXASystemX10Event>, 0x0D37, L"HouseCode", "I4:3"},
        {"X10: unit number", &Make<CQXASystemX10Event>, 0x0D37, L"UnitNumber", "I4:7"},
        {"X10: one unit, on", &Make<CQXASystemX10Event>, 0x0E25, L"AllUnits", "BOOL:false"},
        {"X10: on", &Make<CQXASystemX10Event>, 0x0E25, L"State", "I4:1"},
        {"macro: kind", &Make<CQXASystemMacroEvent>, 0x0042, L"Type", "I4:15"},
        {"phone line", &Make<CQXASystemEvent>, 0x0300, L"Type", "I4:1"},
        {"plain event", &Make<CQXASystemEvent>, 0x0185, L"Type", "I4:25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IDispatch> event = SystemEvent(c.make, c.word);
        ASSERT_TRUE(event);
        Variant value;
        EXPECT_EQ(S_OK, ReadProperty(event.Get(), c.property, value.Get()));
        EXPECT_EQ(c.value, Shown(*value.Get()));
    }
}

// Index, Time and Code come back as they were given; Type and Name follow the word when read.
TEST(EventTest, SystemEventKeepsItsValuesAndNamesItsKind) {
    ComPtr<IDispatch> object = SystemEvent(&Make<CQXASystemZoneEvent>, 0x0401);
    ComPtr<IQXASystemEvent> event;
    ASSERT_EQ(S_OK, object.As(&event));
    Variant index, time, code, type;
    ASSERT_EQ(S_OK, event->get_Index(index.Get()));
    EXPECT_EQ("I4:1", Shown(*index.Get()));
    ASSERT_EQ(S_OK, event->get_Time(time.Get()));
    ASSERT_EQ(VT_DATE, time.Type());
    EXPECT_EQ(46000.5, V_DATE(time.Get()));
    ASSERT_EQ(S_OK, event->get_Code(code.Get()));
    EXPECT_EQ("I4:1025", Shown(*code.Get()));

    velmora::Bstr name;
    ASSERT_EQ(S_OK, event->get_Name(name.Receive()));
    EXPECT_STREQ(L"Zone changed", name.Get());

    // A later word is a later kind and name: nothing is kept from the first.
    Variant armed(LONG(0x8123));
    ASSERT_EQ(S_OK, event->put_Code(*armed.Get()));
    ASSERT_EQ(S_OK, event->get_Type(type.Get()));
    EXPECT_EQ("I4:20", Shown(*type.Get()));
    ASSERT_EQ(S_OK, event->get_Name(name.Receive()));
    EXPECT_STREQ(L"Area armed", name.Get());

    // A string time is kept as a string.
    Variant text(L"now");
    ASSERT_EQ(S_OK, event->put_Time(*text.Get()));
    ASSERT_EQ(S_OK, event->get_Time(time.Receive()));
    ASSERT_EQ(VT_BSTR, time.Type());
    EXPECT_STREQ(L"now", V_BSTR(time.Get()));

    EXPECT_EQ(E_NOTIMPL, event->put_Name(name.Get()));
    EXPECT_EQ(E_POINTER, event->get_Name(nullptr));
    EXPECT_EQ(E_POINTER, event->get_Code(nullptr));
    EXPECT_EQ(E_POINTER, event->get_Type(nullptr));
    EXPECT_EQ(E_NOTIMPL, event->SaveXML(*text.Get()));
}

// The numbers the security events decode from a log record, read by name.
TEST(EventTest, SecurityEventNumbersFromTheLogRecord) {
    const struct Case {
        const char* what;
        Maker make;
        Bytes record;
        const wchar_t* property;
        std::string value;
    } cases[] = {
        {"arm: area 1 by code 2 in mode 3", &Make<CQXAArmEvent>, LogRecord(51, 2, 1), L"SecurityMode", "I4:3"},
        {"arm: area 1 is one area", &Make<CQXAArmEvent>, LogRecord(51, 2, 1), L"AllAreas", "BOOL:false"},
        {"arm: area 0 is every area", &Make<CQXAArmEvent>, LogRecord(48, 2, 0), L"AllAreas", "BOOL:true"},
        {"arm: disarmed", &Make<CQXAArmEvent>, LogRecord(48, 2, 0), L"SecurityMode", "I4:0"},
        {"arm: type and data", &Make<CQXAArmEvent>, LogRecord(51, 2, 1, 0x7F), L"Data", "I4:2130771970"},
        {"arm: the log type", &Make<CQXAArmEvent>, LogRecord(51, 2, 1), L"Type", "I4:51"},
        {"alarm type 135", &Make<CQXAAlarmEvent>, LogRecord(135, 4, 2), L"Mode", "I4:0"},
        {"alarm type 136", &Make<CQXAAlarmEvent>, LogRecord(136, 4, 2), L"Mode", "I4:1"},
        {"alarm: its type", &Make<CQXAAlarmEvent>, LogRecord(136, 4, 2), L"AlarmType", "I4:4"},
        {"bypass type 4", &Make<CQXABypassEvent>, LogRecord(4, 1, 9), L"Mode", "I4:0"},
        {"bypass type 132", &Make<CQXABypassEvent>, LogRecord(132, 1, 9), L"Mode", "I4:1"},
        {"restore type 5, zone 0", &Make<CQXARestoreEvent>, LogRecord(5, 1, 0), L"AllZones", "BOOL:false"},
        {"restore type 6, zone 0", &Make<CQXARestoreEvent>, LogRecord(6, 1, 0), L"AllZones", "BOOL:true"},
        {"restore type 6, zone 4", &Make<CQXARestoreEvent>, LogRecord(6, 1, 4), L"AllZones", "BOOL:false"},
        {"trouble type 128", &Make<CQXATroubleEvent>, LogRecord(128, 0, 3), L"TroubleType", "I4:0"},
        {"trouble type 129", &Make<CQXATroubleEvent>, LogRecord(129, 0, 3), L"TroubleType", "I4:1"},
        {"trouble type 133", &Make<CQXATroubleEvent>, LogRecord(133, 0, 3), L"TroubleType", "I4:2"},
        {"plain entry", &Make<CQXAEvent>, LogRecord(137, 0, 0), L"Type", "I4:137"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IDispatch> event = LogEvent(c.make, c.record);
        ASSERT_TRUE(event);
        Variant value;
        EXPECT_EQ(S_OK, ReadProperty(event.Get(), c.property, value.Get()));
        EXPECT_EQ(c.value, Shown(*value.Get()));
    }
}

// Index and Data keep the VARIANT's 32-bit value field whatever its type, Type its low 16 bits;
// a time that is no date leaves the time as it was.
TEST(EventTest, SecurityEventMembers) {
    ComPtr<IQXAEvent> event;
    ASSERT_EQ(S_OK, Make<CQXAAlarmEvent>().As(&event));
    VARIANT raw;
    VariantInit(&raw);
    V_VT(&raw) = VT_UI4;
    V_UI4(&raw) = 0xFFFF0088;
    ASSERT_EQ(S_OK, event->put_Index(raw));
    ASSERT_EQ(S_OK, event->put_Type(raw));
    ASSERT_EQ(S_OK, event->put_Data(raw));
    Variant index, type, data, time;
    ASSERT_EQ(S_OK, event->get_Index(index.Get()));
    EXPECT_EQ("I4:-65400", Shown(*index.Get()));
    ASSERT_EQ(S_OK, event->get_Type(type.Get()));
    EXPECT_EQ("I4:136", Shown(*type.Get()));
    ASSERT_EQ(S_OK, event->get_Data(data.Get()));
    EXPECT_EQ("I4:-65400", Shown(*data.Get()));

    VARIANT date;
    VariantInit(&date);
    V_VT(&date) = VT_DATE;
    V_DATE(&date) = 46100.25;
    ASSERT_EQ(S_OK, event->put_Time(date));
    Variant text(L"Nothing here");
    EXPECT_EQ(S_OK, event->put_Time(*text.Get()));
    ASSERT_EQ(S_OK, event->get_Time(time.Get()));
    ASSERT_EQ(VT_DATE, time.Type());
    EXPECT_EQ(46100.25, V_DATE(time.Get()));

    velmora::Bstr name;
    EXPECT_EQ(E_NOTIMPL, event->get_Name(name.Receive()));
    EXPECT_EQ(E_POINTER, event->get_Name(nullptr));
    EXPECT_EQ(E_NOTIMPL, event->put_Name(name.Get()));
    EXPECT_EQ(E_POINTER, event->get_Time(nullptr));
    // Without a root object there is no placeholder to stand for a missing time.
    ComPtr<IQXAEvent> fresh;
    ASSERT_EQ(S_OK, Make<CQXAEvent>().As(&fresh));
    EXPECT_EQ(E_UNEXPECTED, fresh->get_Time(time.Receive()));
}

// Security events answer the property bag only; system events the bag and both streams, except
// the all on/off and compose events, which answer no persistence at all.
TEST(EventTest, PersistenceInterfacesOfEachClass) {
    const struct Case {
        const char* what;
        Maker make;
        const CLSID* clsid;  // null: no persistence interface
        bool streams;
    } cases[] = {
        {"plain entry", &Make<CQXAEvent>, &CLSID_QXAEvent, false},
        {"access", &Make<CQXAAccessEvent>, &CLSID_QXAAccessEvent, false},
        {"alarm", &Make<CQXAAlarmEvent>, &CLSID_QXAAlarmEvent, false},
        {"arm", &Make<CQXAArmEvent>, &CLSID_QXAArmEvent, false},
        {"bypass", &Make<CQXABypassEvent>, &CLSID_QXABypassEvent, false},
        {"message", &Make<CQXAMessageEvent>, &CLSID_QXAMessageEvent, false},
        {"restore", &Make<CQXARestoreEvent>, &CLSID_QXARestoreEvent, false},
        {"trouble", &Make<CQXATroubleEvent>, &CLSID_QXATroubleEvent, false},
        {"system", &Make<CQXASystemEvent>, &CLSID_QXASystemEvent, true},
        {"system macro", &Make<CQXASystemMacroEvent>, &CLSID_QXASystemMacroEvent, true},
        {"system alarm", &Make<CQXASystemAlarmEvent>, &CLSID_QXASystemAlarmEvent, true},
        {"system zone", &Make<CQXASystemZoneEvent>, &CLSID_QXASystemZoneEvent, true},
        {"system unit", &Make<CQXASystemUnitEvent>, &CLSID_QXASystemUnitEvent, true},
        {"system X10", &Make<CQXASystemX10Event>, &CLSID_QXASystemX10Event, true},
        {"system security", &Make<CQXASystemSecurityEvent>, &CLSID_QXASystemSecurityEvent, true},
        {"system all on/off", &Make<CQXASystemAllOnOffEvent>, nullptr, false},
        {"system compose", &Make<CQXASystemComposeEvent>, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IDispatch> event = c.make();
        ASSERT_TRUE(event);
        ComPtr<IPersistPropertyBag> bag;
        ComPtr<IPersistStream> stream;
        ComPtr<IPersistStreamInit> streamInit;
        ComPtr<IPersist> persist;
        ComPtr<IPersistMemory> memory;
        EXPECT_EQ(c.clsid ? S_OK : E_NOINTERFACE, event.As(&bag));
        EXPECT_EQ(c.streams ? S_OK : E_NOINTERFACE, event.As(&stream));
        EXPECT_EQ(c.streams ? S_OK : E_NOINTERFACE, event.As(&streamInit));
        EXPECT_EQ(c.streams ? S_OK : E_NOINTERFACE, event.As(&persist));
        EXPECT_EQ(E_NOINTERFACE, event.As(&memory));
        if (bag) {
            CLSID clsid = {};
            EXPECT_EQ(S_OK, bag->GetClassID(&clsid));
            EXPECT_TRUE(IsEqualCLSID(*c.clsid, clsid));
            EXPECT_EQ(E_NOTIMPL, bag->InitNew());
        }
        ComPtr<ISupportErrorInfo> errors;
        ASSERT_EQ(S_OK, event.As(&errors));
        EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(__uuidof(IQXAEventCollectionElement)));
    }
}

// A system event with an empty map writes the version alone, and reads it back.
TEST(EventTest, SystemEventStreamIsTheVersionAlone) {
    for (Maker make : {&Make<CQXASystemEvent>, &Make<CQXASystemMacroEvent>, &Make<CQXASystemAlarmEvent>,
                       &Make<CQXASystemZoneEvent>, &Make<CQXASystemUnitEvent>, &Make<CQXASystemX10Event>}) {
        ComPtr<IDispatch> event = SystemEvent(make, 0x0401);
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(S_OK, event.As(&persist));
        ComPtr<IStream> stream = NewStream();
        ASSERT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
        EXPECT_EQ("00 09 00 00", Hex(StreamBytes(stream.Get())));
        ULARGE_INTEGER size = {};
        ASSERT_EQ(S_OK, persist->GetSizeMax(&size));
        EXPECT_EQ(4u, size.QuadPart);
        EXPECT_EQ(S_OK, persist->Load(NewStream({0x00, 0x09, 0x00, 0x00}).Get()));
        EXPECT_NE(S_OK, persist->Load(NewStream({0x00, 0x0A, 0x00, 0x00}).Get())) << "a later version";
        EXPECT_NE(S_OK, persist->Load(NewStream({0x00, 0x09}).Get())) << "a short stream";
    }
}

// Saved into a bag, a security event writes its four common entries, then its own (which stop
// here at the first object it names: no root object to find it in).
TEST(EventTest, SecurityEventBagOrder) {
    ComPtr<IDispatch> event = LogEvent(&Make<CQXAAlarmEvent>, LogRecord(136, 4, 2));
    ComPtr<IQXAEvent> typed;
    ASSERT_EQ(S_OK, event.As(&typed));
    VARIANT date;
    VariantInit(&date);
    V_VT(&date) = VT_DATE;
    V_DATE(&date) = 2.0;
    ASSERT_EQ(S_OK, typed->put_Time(date));
    VARIANT index;
    VariantInit(&index);
    V_VT(&index) = VT_I4;
    V_I4(&index) = 3;
    ASSERT_EQ(S_OK, typed->put_Index(index));
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, event.As(&persist));
    RecordingBag bag({kPersistedIndex, kPersistedType, kPersistedTime, kPersistedData, kPersistedAlarmType,
                      kPersistedMode, kPersistedArea});
    EXPECT_EQ(E_FAIL, persist->Save(&bag, TRUE, TRUE));
    // The date's text depends on the locale: only its type is checked.
    const std::string entries = bag.Entries();
    EXPECT_EQ(0u, entries.find("INDEX=UI4:3 TYPE=UI2:136 TIME=7:")) << entries;
    const std::string tail = " DATA=UI4:131076 ALARMTYPE=I4:4 MODE=I4:1";
    EXPECT_TRUE(entries.size() > tail.size() && entries.compare(entries.size() - tail.size(), tail.size(), tail) == 0)
        << entries;
}

}  // namespace
