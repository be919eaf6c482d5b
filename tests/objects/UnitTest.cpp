// Units on their own: the unit status record and its refusals, the X10 status byte, the unit
// number within its house-code group, the interfaces of the five classes, the order in which
// they save into a property bag, and the unit kind of a number under each capability record.
#include "ObjectsTestSupport.h"
#include "QXACounterUnit.h"
#include "QXAExpansionUnit.h"
#include "QXAUnit.h"
#include "QXAVoltageUnit.h"
#include "QXAX10Unit.h"
#include "RecordingBag.h"
#include "UnitKinds.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>

using velmora::ComPtr;

namespace {

// A reply frame handed to a status parser as the units collection does: the bytes after the
// type byte, and the frame's length byte as the size.
HRESULT LoadReply(IUnknown* unit, const Bytes& frame) {
    ComPtr<IPersistMemory> memory;
    EXPECT_EQ(S_OK, unit->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    return memory->Load(const_cast<BYTE*>(frame.data()) + 3, frame[1]);
}

LONG IntegerOf(const std::function<HRESULT(VARIANT*)>& get) {
    velmora::Variant value;
    EXPECT_EQ(S_OK, get(value.Get()));
    EXPECT_EQ(VT_I4, value.Type());
    return V_I4(value.Get());
}

std::wstring TextOf(const std::function<HRESULT(VARIANT*)>& get) {
    velmora::Variant value;
    EXPECT_EQ(S_OK, get(value.Get()));
    EXPECT_EQ(VT_BSTR, value.Type());
    return value.Type() == VT_BSTR && V_BSTR(value.Get()) ? V_BSTR(value.Get()) : L"(none)";
}

const struct UnitClass {
    const char* what;
    std::function<ComPtr<IUnknown>(IPropertyBag*)> make;
    const IID* own;  // the kind's interface; null for the plain unit
    const CLSID* clsid;
} kUnitClasses[] = {
    {"plain unit", [](IPropertyBag* v) { return NewElement<CQXAUnit, IUnknown>(v); }, nullptr, &CLSID_QXAUnit},
    {"X10 unit", [](IPropertyBag* v) { return NewElement<CQXAX10Unit, IUnknown>(v); }, &__uuidof(IQXAX10Unit),
     &CLSID_QXAX10Unit},
    {"voltage unit", [](IPropertyBag* v) { return NewElement<CQXAVoltageUnit, IUnknown>(v); },
     &__uuidof(IQXAVoltageUnit), &CLSID_QXAVoltageUnit},
    {"expansion unit", [](IPropertyBag* v) { return NewElement<CQXAExpansionUnit, IUnknown>(v); },
     &__uuidof(IQXAExpansionUnit), &CLSID_QXAExpansionUnit},
    {"counter unit", [](IPropertyBag* v) { return NewElement<CQXACounterUnit, IUnknown>(v); },
     &__uuidof(IQXACounterUnit), &CLSID_QXACounterUnit},
};

// Every unit starts from status 0x69 with an hour left (01 0E 10); a refused record leaves both.
TEST(UnitTest, UnitStatusRecord) {
    const struct Case {
        const char* what;
        Bytes frame;
        HRESULT result;
        LONG status;
        const wchar_t* remaining;
    } cases[] = {
        {"status 1, 3600 s", Frame({0x18, 0x01, 0x0E, 0x10}), S_OK, 1, L"01:00:00"},
        {"nothing left", Frame({0x18, 0x00, 0x00, 0x00}), S_OK, 0, L"00:00:00"},
        {"59 s", Frame({0x18, 0xC8, 0x00, 0x3B}), S_OK, 200, L"00:00:59"},
        {"the seconds come high byte first", Frame({0x18, 0x02, 0x01, 0x00}), S_OK, 2, L"00:04:16"},
        {"3599 s", Frame({0x18, 0x03, 0x0E, 0x0F}), S_OK, 3, L"00:59:59"},
        {"the longest time, 65535 s", Frame({0x18, 0xFF, 0xFF, 0xFF}), S_OK, 255, L"18:12:15"},
        {"more data than one unit's record", Frame({0x18, 0x04, 0x00, 0x3C, 0x99}), S_OK, 4, L"00:01:00"},
        {"a reply of another type, read by its length", Frame({0x16, 0x01, 0x02, 0x03}), S_OK, 1, L"00:08:35"},
        {"the negative acknowledgement", {0x5A, 0x01, 0x06, 0x81, 0x92}, E_FAIL, 0x69, L"01:00:00"},
        {"a unit record cut after the first byte of the time", Frame({0x18, 0x01, 0x00}), E_FAIL, 0x69,
         L"01:00:00"},
        {"a unit reply with no data", Frame({0x18}), E_FAIL, 0x69, L"01:00:00"},
    };
    for (const UnitClass& k : kUnitClasses) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.what) + ": " + c.what);
            ComPtr<IQXAUnit> unit;
            ASSERT_EQ(S_OK, k.make(nullptr)->QueryInterface(__uuidof(IQXAUnit), unit.ReceiveVoid()));
            ASSERT_EQ(S_OK, LoadReply(unit.Get(), Frame({0x18, 0x69, 0x0E, 0x10})));
            EXPECT_EQ(c.result, LoadReply(unit.Get(), c.frame));
            EXPECT_EQ(c.status, IntegerOf([&](VARIANT* v) { return unit->get_Status(v); }));
            EXPECT_EQ(c.remaining, TextOf([&](VARIANT* v) { return unit->get_TimeRemaining(v); }));
        }
    }
}

// The X10 status byte is a scene (2-13), a dimming (17-25) or brightening (33-41) by steps, or a
// level in percent (100-200); each property reads 0 outside its range.
TEST(UnitTest, X10StatusByte) {
    const struct Case {
        BYTE status;
        LONG scene, level, brighten, dim;
    } cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {3, 1, 0, 0, 0}, {13, 11, 0, 0, 0}, {14, 0, 0, 0, 0},
        {16, 0, 0, 0, 0}, {17, 0, 0, 0, 1}, {25, 0, 0, 0, 9}, {26, 0, 0, 0, 0}, {32, 0, 0, 0, 0}, {33, 0, 0, 1, 0},
        {35, 0, 0, 3, 0}, {41, 0, 0, 9, 0}, {42, 0, 0, 0, 0}, {99, 0, 0, 0, 0}, {100, 0, 0, 0, 0}, {105, 0, 5, 0, 0},
        {200, 0, 100, 0, 0}, {201, 0, 0, 0, 0}, {255, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        ComPtr<IQXAX10Unit> unit = NewElement<CQXAX10Unit, IQXAX10Unit>();
        ASSERT_TRUE(unit);
        ASSERT_EQ(S_OK, LoadReply(unit.Get(), Frame({0x18, c.status, 0x00, 0x00})));
        EXPECT_EQ(c.status, IntegerOf([&](VARIANT* v) { return unit->get_Status(v); }));
        EXPECT_EQ(c.scene, IntegerOf([&](VARIANT* v) { return unit->get_Scene(v); }));
        EXPECT_EQ(c.level, IntegerOf([&](VARIANT* v) { return unit->get_CurrentLevel(v); }));
        EXPECT_EQ(c.brighten, IntegerOf([&](VARIANT* v) { return unit->get_BrightenSteps(v); }));
        EXPECT_EQ(c.dim, IntegerOf([&](VARIANT* v) { return unit->get_DimSteps(v); }));
    }
}

// Sixteen units to a house-code group, numbered 1 to 16 within it.
TEST(UnitTest, X10UnitNumberWithinItsGroup) {
    const struct Case {
        LONG id, number;
    } cases[] = {{1, 1}, {15, 15}, {16, 16}, {17, 1}, {32, 16}, {33, 1}, {256, 16}, {300, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE("unit " + std::to_string(c.id));
        ComPtr<IQXAX10Unit> unit = NewElement<CQXAX10Unit, IQXAX10Unit>(Bag({{kPersistedId, I4(c.id)}}).Get());
        ASSERT_TRUE(unit);
        EXPECT_EQ(c.number, IntegerOf([&](VARIANT* v) { return unit->get_UnitNumber(v); }));
    }
}

// Units answer no stream interface; their error information covers their own interface and
// IQXAUnit; no class answers another kind's interface.
TEST(UnitTest, EachUnitClassAnswersItsInterfaces) {
    const IID* kinds[] = {&__uuidof(IQXAX10Unit), &__uuidof(IQXAVoltageUnit), &__uuidof(IQXAExpansionUnit),
                          &__uuidof(IQXACounterUnit)};
    for (const UnitClass& k : kUnitClasses) {
        SCOPED_TRACE(k.what);
        ComPtr<IUnknown> unit = k.make(nullptr);
        ASSERT_TRUE(unit);
        ComPtr<IUnknown> p;
        for (const IID* iid : {&IID_IDispatch, &__uuidof(IQXACollectionElement), &__uuidof(IQXAUnit),
                               &IID_IPersistMemory, &IID_IPersistPropertyBag, &IID_ISupportErrorInfo}) {
            EXPECT_EQ(S_OK, unit->QueryInterface(*iid, p.ReceiveVoid()));
        }
        for (const IID* iid : kinds) {
            EXPECT_EQ(k.own == iid ? S_OK : E_NOINTERFACE, unit->QueryInterface(*iid, p.ReceiveVoid()));
        }
        for (const IID* iid : {&IID_IPersistStream, &IID_IPersistStreamInit, &IID_IPersist}) {
            EXPECT_EQ(E_NOINTERFACE, unit->QueryInterface(*iid, p.ReceiveVoid()));
        }
        ComPtr<ISupportErrorInfo> errors;
        ASSERT_EQ(S_OK, unit->QueryInterface(IID_ISupportErrorInfo, errors.ReceiveVoid()));
        EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(__uuidof(IQXAUnit)));
        if (k.own) {
            EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(*k.own));
        }
        EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(__uuidof(IQXACollectionElement)));
        EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(__uuidof(IQXAZone)));

        ComPtr<IPersistPropertyBag> bag;
        ASSERT_EQ(S_OK, unit->QueryInterface(IID_IPersistPropertyBag, bag.ReceiveVoid()));
        CLSID clsid = {};
        ASSERT_EQ(S_OK, bag->GetClassID(&clsid));
        EXPECT_TRUE(IsEqualCLSID(*k.clsid, clsid));
        EXPECT_EQ(E_NOTIMPL, bag->InitNew());
    }
}

// What each class writes into a property bag, in order: the element's five entries, TYPE,
// STATUS, TIMEREMAINING. TYPE is worked out from the number, so a plain unit (in no range) has
// none and its save ends there; the X10 unit's FORMAT comes from the root object's setup, which
// this program has not got (its whole list is saved in the link tests).
TEST(UnitTest, PropertyBagSaveOrder) {
    ScopedModelClass model(1);  // X10 1-128, expansion units 129-192, voltage 193-200, counters 201-255
    const std::string head = "INDEX=UI4:2 ID=UI2:";
    const struct Case {
        const char* what;
        int kindClass;  // in kUnitClasses
        LONG id;
        HRESULT result;
        std::string entries;
    } cases[] = {
        {"plain unit 256", 0, 256, E_FAIL, head + "256 NAME=BSTR:Pump FRIENDLYNAME=BSTR:Pump DISPLAY=BOOL:0"},
        {"X10 unit 5", 1, 5, E_FAIL,
         head + "5 NAME=BSTR:Pump FRIENDLYNAME=BSTR:Pump DISPLAY=BOOL:0 TYPE=I4:0 STATUS=UI2:33 "
                "TIMEREMAINING=BSTR:00:01:40"},
        {"voltage unit 193", 2, 193, S_OK,
         head + "193 NAME=BSTR:Pump FRIENDLYNAME=BSTR:Pump DISPLAY=BOOL:0 TYPE=I4:1 STATUS=UI2:33 "
                "TIMEREMAINING=BSTR:00:01:40"},
        {"expansion unit 129", 3, 129, S_OK,
         head + "129 NAME=BSTR:Pump FRIENDLYNAME=BSTR:Pump DISPLAY=BOOL:0 TYPE=I4:2 STATUS=UI2:33 "
                "TIMEREMAINING=BSTR:00:01:40"},
        {"counter unit 255", 4, 255, S_OK,
         head + "255 NAME=BSTR:Pump FRIENDLYNAME=BSTR:Pump DISPLAY=BOOL:0 TYPE=I4:3 STATUS=UI2:33 "
                "TIMEREMAINING=BSTR:00:01:40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IUnknown> unit = kUnitClasses[c.kindClass].make(
            Bag({{kPersistedIndex, I4(2)}, {kPersistedId, I4(c.id)}, {kPersistedName, Text(L"Pump")},
                 {kPersistedDisplay, Flag(false)}})
                .Get());
        ASSERT_TRUE(unit);
        ASSERT_EQ(S_OK, LoadReply(unit.Get(), Frame({0x18, 33, 0x00, 100})));
        ComPtr<IPersistPropertyBag> persist;
        ASSERT_EQ(S_OK, unit->QueryInterface(IID_IPersistPropertyBag, persist.ReceiveVoid()));
        RecordingBag bag({kPersistedIndex, kPersistedId, kPersistedName, kPersistedFriendlyName, kPersistedDisplay,
                          kPersistedType, kPersistedStatus, kPersistedTimeRemaining});
        EXPECT_EQ(c.result, persist->Save(&bag, TRUE, TRUE));
        EXPECT_EQ(c.entries, bag.Entries());
    }
}

// A unit's STATUS comes back from a bag; its time left is not kept.
TEST(UnitTest, StatusComesBackFromABag) {
    ScopedModelClass model(1);
    ComPtr<IQXACounterUnit> unit = NewElement<CQXACounterUnit, IQXACounterUnit>(
        Bag({{kPersistedId, I4(201)}, {kPersistedStatus, I4(7)}, {kPersistedTimeRemaining, Text(L"01:00:00")}})
            .Get());
    ASSERT_TRUE(unit);
    EXPECT_EQ(7, IntegerOf([&](VARIANT* v) { return unit->get_Status(v); }));
    EXPECT_EQ(L"00:00:00", TextOf([&](VARIANT* v) { return unit->get_TimeRemaining(v); }));
}

// A record of our own with ranges that start at 0: unit numbers start at 1, so such a range
// holds nothing, not even its other numbers.
ModelCapabilities RecordWithRangesFromZero() {
    ModelCapabilities record = *GetCapabilityRecord(0);
    record.X10First = 0;
    record.X10Last = 16;
    record.VoltageFirst = 17;
    record.VoltageLast = 20;
    record.AudioSourceFirst = 0;
    record.AudioSourceLast = 18;
    return record;
}

TEST(UnitKindsTest, KindOfANumberUnderEachCapabilityRecord) {
    const LONG none = -1;
    const ModelCapabilities fromZero = RecordWithRangesFromZero();
    const struct Case {
        const char* what;
        const ModelCapabilities* record;
        bool audio;
        ULONG number;
        LONG kind;
    } cases[] = {
        // Record 0: X10 1-32, voltage 33-40, no expansion units (0-0), counters 41-64, no audio.
        {"record 0: number 0 is no unit, though the empty ranges run 0 to 0", GetCapabilityRecord(0), false, 0, none},
        {"record 0: number 0 with the audio ranges (0 to 0) tried", GetCapabilityRecord(0), true, 0, none},
        {"record 0: first X10 unit", GetCapabilityRecord(0), false, 1, ukX10Unit},
        {"record 0: last X10 unit", GetCapabilityRecord(0), false, 32, ukX10Unit},
        {"record 0: first voltage unit", GetCapabilityRecord(0), false, 33, ukVoltageUnit},
        {"record 0: last voltage unit", GetCapabilityRecord(0), false, 40, ukVoltageUnit},
        {"record 0: first counter", GetCapabilityRecord(0), false, 41, ukCounterUnit},
        {"record 0: last counter", GetCapabilityRecord(0), true, 64, ukCounterUnit},
        {"record 0: past every range", GetCapabilityRecord(0), false, 65, none},
        // Record 1: X10 1-128, expansion units 129-192, voltage 193-200, counters 201-255.
        {"record 1: last X10 unit", GetCapabilityRecord(1), false, 128, ukX10Unit},
        {"record 1: first expansion unit", GetCapabilityRecord(1), false, 129, ukExpansionUnit},
        {"record 1: last expansion unit", GetCapabilityRecord(1), false, 192, ukExpansionUnit},
        {"record 1: first voltage unit", GetCapabilityRecord(1), false, 193, ukVoltageUnit},
        {"record 1: last counter", GetCapabilityRecord(1), false, 255, ukCounterUnit},
        {"record 1: 256", GetCapabilityRecord(1), false, 256, none},
        // Record 3: the audio ranges lie over units: sources 29-34 over counters 29-36, zones
        // 17-24 over voltage units 17-28.
        {"record 3: audio source, with an audio system", GetCapabilityRecord(3), true, 29, ukAudioSource},
        {"record 3: the same number without one is a counter", GetCapabilityRecord(3), false, 29, ukCounterUnit},
        {"record 3: last audio source", GetCapabilityRecord(3), true, 34, ukAudioSource},
        {"record 3: past the audio sources, a counter", GetCapabilityRecord(3), true, 35, ukCounterUnit},
        {"record 3: first audio zone", GetCapabilityRecord(3), true, 17, ukAudioZone},
        {"record 3: first audio zone's number without an audio system", GetCapabilityRecord(3), false, 17,
         ukVoltageUnit},
        {"record 3: last audio zone", GetCapabilityRecord(3), true, 24, ukAudioZone},
        {"record 3: past the audio zones, a voltage unit", GetCapabilityRecord(3), true, 25, ukVoltageUnit},
        {"record 3: below the audio ranges, an X10 unit", GetCapabilityRecord(3), true, 16, ukX10Unit},
        // Record 5: numbers above 255.
        {"record 5: last X10 unit", GetCapabilityRecord(5), false, 256, ukX10Unit},
        {"record 5: first expansion unit", GetCapabilityRecord(5), false, 257, ukExpansionUnit},
        {"record 5: audio source", GetCapabilityRecord(5), true, 460, ukAudioSource},
        {"record 5: audio source's number without an audio system", GetCapabilityRecord(5), false, 460,
         ukCounterUnit},
        {"record 5: between the audio ranges", GetCapabilityRecord(5), true, 470, ukCounterUnit},
        {"record 5: last audio zone", GetCapabilityRecord(5), true, 508, ukAudioZone},
        {"record 5: last counter", GetCapabilityRecord(5), true, 511, ukCounterUnit},
        {"record 5: 512", GetCapabilityRecord(5), true, 512, none},
        // Ranges from 0.
        {"an X10 range from 0 holds none of its numbers", &fromZero, false, 5, none},
        {"nor its first", &fromZero, false, 0, none},
        {"the range after it still counts", &fromZero, false, 17, ukVoltageUnit},
        {"an audio range from 0 holds nothing either", &fromZero, true, 18, ukVoltageUnit},
        {"no capability record", nullptr, true, 1, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::Variant kind;
        V_VT(kind.Get()) = VT_I4;
        V_I4(kind.Get()) = 99;
        const HRESULT hr = ClassifyUnitNumber(c.record, c.audio, c.number, kind.Get());
        if (c.kind == none) {
            EXPECT_EQ(E_FAIL, hr);
            EXPECT_EQ(VT_EMPTY, kind.Type());
        } else {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(VT_I4, kind.Type());
            EXPECT_EQ(c.kind, V_I4(kind.Get()));
        }
    }
}

// The class the names download gives a unit number, under the current record, and a unit's Type,
// which is its number's kind whatever its class.
TEST(UnitKindsTest, ClassAndTypeOfANumber) {
    const struct Case {
        const char* what;
        int modelClass;
        bool audio;
        LONG number;
        const CLSID* clsid;
    } cases[] = {
        {"class 3: X10 unit", 3, false, 1, &CLSID_QXAX10Unit},
        {"class 3: voltage unit", 3, false, 17, &CLSID_QXAVoltageUnit},
        {"class 3: the same number with an audio system is an audio zone, no unit", 3, true, 17, nullptr},
        {"class 3: counter", 3, false, 29, &CLSID_QXACounterUnit},
        {"class 3: an audio source is no unit", 3, true, 29, nullptr},
        {"class 3: a number in no range is a plain unit", 3, true, 37, &CLSID_QXAUnit},
        {"class 1: expansion unit", 1, false, 129, &CLSID_QXAExpansionUnit},
        {"class 1: number 0 is no unit", 1, false, 0, nullptr},
        {"no model: every number is a plain unit", -1, false, 5, &CLSID_QXAUnit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedModelClass model(c.modelClass);
        const CLSID* clsid = UnitClassForNumber(c.audio, c.number);
        ASSERT_EQ(c.clsid == nullptr, clsid == nullptr);
        if (c.clsid) {
            EXPECT_TRUE(IsEqualCLSID(*c.clsid, *clsid));
        }
        // This program has no root object, hence no audio system: Type is the kind without one.
        if (c.audio) continue;
        ComPtr<IQXAUnit> unit = NewElement<CQXAUnit, IQXAUnit>(Bag({{kPersistedId, I4(c.number)}}).Get());
        ASSERT_TRUE(unit);
        velmora::Variant type;
        const HRESULT hr = unit->get_Type(type.Get());
        if (c.clsid && !IsEqualCLSID(*c.clsid, CLSID_QXAUnit)) {
            EXPECT_EQ(S_OK, hr);
            CLSID ofType = {};
            ASSERT_EQ(S_OK, GetUnitClsid(V_I4(type.Get()), &ofType));
            EXPECT_TRUE(IsEqualCLSID(*c.clsid, ofType));
        } else {
            EXPECT_EQ(E_FAIL, hr);
            EXPECT_EQ(VT_EMPTY, type.Type());
        }
    }
    CLSID clsid = {};
    EXPECT_EQ(S_OK, GetUnitClsid(ukAudioSource, &clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_QXAAudioSource, clsid));
    EXPECT_EQ(S_OK, GetUnitClsid(ukAudioZone, &clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_QXAAudioZone, clsid));
    EXPECT_EQ(E_FAIL, GetUnitClsid(6, &clsid));
    EXPECT_EQ(E_FAIL, GetUnitClsid(-1, &clsid));
}

}  // namespace
