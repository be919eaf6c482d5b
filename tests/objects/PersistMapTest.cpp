// The persisted-object stream of the element classes: exact bytes, size, reload, and the streams
// that must be refused or stop short.
#include "CommHandlerSerial.h"
#include "ObjectsTestSupport.h"
#include "QXAArea.h"
#include "QXAAudioSource.h"
#include "QXAAudioZone.h"
#include "QXAButton.h"
#include "QXACode.h"
#include "QXAExpansion.h"
#include "QXAMessage.h"
#include "QXATemperatureSensor.h"
#include "QXAThermostat.h"
#include "QXAZone.h"

#include <gtest/gtest.h>
#include <functional>

using velmora::ComPtr;

namespace {

// These factories build an element through its property-bag load, so each case can make both the
// object it saves and a blank copy to reload into.
ComPtr<IUnknown> Button(IPropertyBag* values) { return NewElement<CQXAButton, IUnknown>(values); }
ComPtr<IUnknown> Code(IPropertyBag* values) { return NewElement<CQXACode, IUnknown>(values); }
ComPtr<IUnknown> Area(IPropertyBag* values) { return NewElement<CQXAArea, IUnknown>(values); }
ComPtr<IUnknown> Message(IPropertyBag* values) { return NewElement<CQXAMessage, IUnknown>(values); }
ComPtr<IUnknown> Expansion(IPropertyBag* values) { return NewElement<CQXAExpansion, IUnknown>(values); }
ComPtr<IUnknown> AudioZone(IPropertyBag* values) { return NewElement<CQXAAudioZone, IUnknown>(values); }
ComPtr<IUnknown> AudioSource(IPropertyBag* values) { return NewElement<CQXAAudioSource, IUnknown>(values); }
// The serial handler is built without a bag, so its bytes come from its defaults alone.
ComPtr<IUnknown> SerialHandler(IPropertyBag*) {
    ComPtr<IUnknown> handler;
    velmora::ComObject<CQXACommHandlerSerial>::CreateInstance(IID_IUnknown, handler.ReceiveVoid());
    return handler;
}

// An ASSERT in a void helper returns only from the helper, so a failed put leaves the test running
// with the name unchanged.
void SetFriendlyName(IUnknown* element, const wchar_t* name) {
    ComPtr<IQXACollectionElement> e;
    ASSERT_EQ(S_OK, element->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid()));
    velmora::Bstr text(name);
    ASSERT_EQ(S_OK, e->put_FriendlyName(text.Get()));
}

// Saves through IPersistStream when the object offers it, else through IPersistStreamInit, with
// fClearDirty TRUE. Then it hands back every byte the stream holds.
Bytes Saved(IUnknown* object) {
    ComPtr<IPersistStream> persist;
    ComPtr<IPersistStreamInit> persistInit;
    ComPtr<IStream> stream = NewStream();
    if (SUCCEEDED(object->QueryInterface(IID_IPersistStream, persist.ReceiveVoid()))) {
        EXPECT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
    } else {
        // If neither interface is there, this expectation fails and the bytes come back empty.
        EXPECT_EQ(S_OK, object->QueryInterface(IID_IPersistStreamInit, persistInit.ReceiveVoid()));
        if (persistInit) {
            EXPECT_EQ(S_OK, persistInit->Save(stream.Get(), TRUE));
        }
    }
    return StreamBytes(stream.Get());
}

// Also checks that a null size pointer is refused with E_POINTER.
ULONGLONG SizeMax(IUnknown* object) {
    ComPtr<IPersistStreamInit> persist;
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IPersistStreamInit, persist.ReceiveVoid()));
    ULARGE_INTEGER size = {};
    EXPECT_EQ(S_OK, persist->GetSizeMax(&size));
    EXPECT_EQ(E_POINTER, persist->GetSizeMax(nullptr));
    return size.QuadPart;
}

// Every class that has a stream: the bytes its Save writes, GetSizeMax equal to their number,
// and a fresh object loaded from them writes the same bytes again.
TEST(PersistMapTest, ClassesWriteTheirMapsByteForByte) {
    const struct Case {
        const char* what;
        std::function<ComPtr<IUnknown>(IPropertyBag*)> make;
        // This is null for the serial handler, whose factory ignores the bag.
        ComPtr<IPropertyBag> values;
        // Put after the bag load, and only when not null.
        const wchar_t* friendlyName;
        // Traced from the first case: index 01 00 00 00 and ID 05 00. NAME is a four-byte byte
        // count that includes the terminator ("Go" gives 2 × 2 + 2 = 6), followed by the UTF-16
        // text. Then come 08 00 (VT_BSTR) and FRIENDLYNAME in the same form, and last DISPLAY as
        // FF FF for true or 00 00 for false.
        const char* bytes;
    } cases[] = {
        {"button 1, ID 5, Go", Button,
         Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(5)}, {kPersistedName, Text(L"Go")}}), nullptr,
         "00 09 00 00 01 00 00 00 05 00 06 00 00 00 47 00 6F 00 00 00 08 00 06 00 00 00 47 00 6F 00 00 00 FF FF"},
        {"a friendly name is written in place of the name, which stays null", Button,
         Bag({{kPersistedIndex, I4(2)}, {kPersistedId, I4(300)}, {kPersistedDisplay, Flag(false)}}), L"Hall",
         "00 09 00 00 02 00 00 00 2C 01 00 00 00 00 08 00 0A 00 00 00 48 00 61 00 6C 00 6C 00 00 00 00 00"},
        {"an empty name is a terminator alone", Code,
         Bag({{kPersistedIndex, I4(3)}, {kPersistedId, I4(12)}, {kPersistedName, Text(L"")}}), nullptr,
         "00 09 00 00 03 00 00 00 0C 00 02 00 00 00 00 00 08 00 02 00 00 00 00 00 FF FF"},
        {"a hidden code", Code,
         Bag({{kPersistedIndex, I4(4)}, {kPersistedId, I4(2)}, {kPersistedName, Text(L"A")},
              {kPersistedDisplay, Flag(false)}}),
         nullptr, "00 09 00 00 04 00 00 00 02 00 04 00 00 00 41 00 00 00 08 00 04 00 00 00 41 00 00 00 00 00"},
        {"area 2 in mode 4: SECURITYMODE after the common entries", Area,
         Bag({{kPersistedIndex, I4(2)}, {kPersistedId, I4(2)}, {kPersistedName, Text(L"Up")},
              {kPersistedSecurityMode, I4(4)}}),
         nullptr,
         "00 09 00 00 02 00 00 00 02 00 06 00 00 00 55 00 70 00 00 00 08 00 06 00 00 00 55 00 70 00 00 00 FF FF "
         "04 00"},
        {"message 7, displayed, not acknowledged", Message,
         Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(7)}, {kPersistedName, Text(L"Fire")},
              {kPersistedDisplayed, Flag(true)}, {kPersistedAcknowledged, Flag(false)}}),
         nullptr,
         "00 09 00 00 01 00 00 00 07 00 0A 00 00 00 46 00 69 00 72 00 65 00 00 00 "
         "08 00 0A 00 00 00 46 00 69 00 72 00 65 00 00 00 FF FF FF FF 00 00"},
        {"an expansion, nameless on the controller, with a local name: STATUS, then BATTERYLEVEL", Expansion,
         Bag({{kPersistedIndex, I4(3)}, {kPersistedId, I4(3)}, {kPersistedStatus, I4(0x12)},
              {kPersistedBatteryLevel, I4(0xC8)}}),
         L"Hub",
         "00 09 00 00 03 00 00 00 03 00 00 00 00 00 08 00 08 00 00 00 48 00 75 00 62 00 00 00 FF FF 12 00 C8 00"},
        {"audio zone 2: power, source, volume, mute as 16-bit values", AudioZone,
         Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(2)}, {kPersistedName, Text(L"Z")},
              {kPersistedPowerStatus, I4(1)}, {kPersistedSourceId, I4(2)}, {kPersistedVolumeLevel, I4(30)},
              {kPersistedMuteStatus, I4(0)}}),
         nullptr,
         "00 09 00 00 01 00 00 00 02 00 04 00 00 00 5A 00 00 00 08 00 04 00 00 00 5A 00 00 00 FF FF "
         "01 00 02 00 1E 00 00 00"},
        {"audio source 1: the seven texts, null ones as an empty count", AudioSource,
         Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(1)}, {kPersistedName, Text(L"S")},
              {kPersistedSongTitle, Text(L"A")}, {kPersistedChannelName, Text(L"7")}}),
         nullptr,
         "00 09 00 00 01 00 00 00 01 00 04 00 00 00 53 00 00 00 08 00 04 00 00 00 53 00 00 00 FF FF "
         "00 00 00 00 04 00 00 00 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "04 00 00 00 37 00 00 00"},
        {"the serial handler's defaults: Port as a byte, BaudRate as an unsigned long", SerialHandler, nullptr,
         nullptr, "00 09 00 00 11 00 01 13 00 80 25 00 00"},
    };
    // In the serial case, 11 00 (VT_UI1) comes before the port byte 01, and 13 00 (VT_UI4) comes
    // before 80 25 00 00, which is 0x2580 = 9600. In the audio source, a null text is just 00 00
    // 00 00, while "A" is 04 00 00 00 41 00 00 00.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IUnknown> object = c.make(c.values.Get());
        ASSERT_TRUE(object);
        if (c.friendlyName) SetFriendlyName(object.Get(), c.friendlyName);
        const Bytes written = Saved(object.Get());
        EXPECT_EQ(c.bytes, Hex(written));
        // GetSizeMax has to equal the written size exactly, not merely bound it.
        EXPECT_EQ(written.size(), SizeMax(object.Get()));

        // A blank object of the same class, so the reload shows the stream alone restores every
        // value.
        ComPtr<IUnknown> copy = c.make(nullptr);
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(S_OK, copy->QueryInterface(IID_IPersistStreamInit, persist.ReceiveVoid()));
        ASSERT_EQ(S_OK, persist->Load(NewStream(written).Get()));
        // Loading leaves the new object clean.
        EXPECT_EQ(S_FALSE, persist->IsDirty());
        // Saving the copy must give back the original bytes.
        EXPECT_EQ(c.bytes, Hex(Saved(copy.Get())));
    }
}

// What a damaged or foreign stream does to a button that already has values: ID 9, name "Old".
// A stream that fails changes nothing; an older writer's shorter one sets what it holds.
TEST(PersistMapTest, RefusedStreamsChangeNothingAndShortOnesKeepWhatTheyDoNotReach) {
    // Each row gives the stream loaded into a button that holds index 1, ID 9 and name Old, the
    // result of the load, and the values read back afterwards.
    const struct Case {
        const char* what;
        const char* bytes;
        HRESULT result;
        ULONG index;
        USHORT id;
        const wchar_t* name;
    } cases[] = {
        {"a newer writer's version", "01 09 00 00 07 00 00 00 05 00 00 00 00 00", E_FAIL, 1, 9, L"Old"},
        {"version 0 is an older writer's", "00 00 00 00 07 00 00 00 05 00 00 00 00 00 08 00 00 00 00 00 00 00",
         S_OK, 7, 5, nullptr},
        {"a member cut in half is not set", "00 09 00 00 07 00 00 00 05", S_FALSE, 7, 9, L"Old"},
        {"an odd string count", "00 09 00 00 07 00 00 00 05 00 03 00 00 00 41 00 00", E_FAIL, 1, 9, L"Old"},
        {"a string count past the end", "00 09 00 00 07 00 00 00 05 00 40 00 00 00 41 00 00 00", E_FAIL, 1, 9,
         L"Old"},
        {"FRIENDLYNAME of a type other than text is refused by the property", "00 09 00 00 07 00 00 00 05 00 "
         "00 00 00 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         E_FAIL, 1, 9, L"Old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXAButton> button = NewElement<CQXAButton, IQXAButton>(
            Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(9)}, {kPersistedName, Text(L"Old")}}).Get());
        ComPtr<IPersistStream> persist;
        ASSERT_EQ(S_OK, button.As(&persist));
        // A failing load changes nothing: the odd-count stream reads index 7 first, yet the index
        // stays 1. An S_FALSE load keeps what it read: the cut stream sets index 7, but its lone
        // 05 byte cannot make a two-byte ID, so the ID stays 9.
        EXPECT_EQ(c.result, persist->Load(NewStream(FromHex(c.bytes)).Get()));
        velmora::Variant index, id;
        velmora::Bstr name;
        button->get_Index(index.Get());
        button->get_ID(id.Get());
        button->get_Name(name.Receive());
        EXPECT_EQ(static_cast<LONG>(c.index), V_I4(index.Get()));
        EXPECT_EQ(c.id, V_I4(id.Get()));
        // A null expected name means the getter must hand back a null BSTR, as after the version 0
        // load, whose NAME count is zero.
        if (c.name) {
            EXPECT_STREQ(c.name, name.Get());
        } else {
            EXPECT_EQ(nullptr, name.Get());
        }
    }
}

// A zone's AREA comes after the common entries and is the zone's area object, which the root
// object's areas give; without them the save stops there with E_FAIL, the common entries written.
TEST(PersistMapTest, ZoneWithoutItsAreaStopsAfterTheCommonEntries) {
    ScopedModelClass model(4);  // zone 12 is a regular zone, its area number in the setup
    ComPtr<IUnknown> zone = NewElement<CQXAZone, IUnknown>(
        Bag({{kPersistedIndex, I4(3)}, {kPersistedId, I4(12)}, {kPersistedName, Text(L"Front")}}).Get());
    ASSERT_TRUE(zone);
    ComPtr<IPersistStream> persist;
    ASSERT_EQ(S_OK, zone->QueryInterface(IID_IPersistStream, persist.ReceiveVoid()));
    ComPtr<IStream> stream = NewStream();
    // Save returns E_FAIL on reaching AREA, but the common entries already written stay in the
    // stream.
    EXPECT_EQ(E_FAIL, persist->Save(stream.Get(), TRUE));
    EXPECT_EQ("00 09 00 00 03 00 00 00 0C 00 0C 00 00 00 46 00 72 00 6F 00 6E 00 74 00 00 00 "
              "08 00 0C 00 00 00 46 00 72 00 6F 00 6E 00 74 00 00 00 FF FF",
              Hex(StreamBytes(stream.Get())));
}

// A status reply handed to an element's parser as its collection hands it.
void LoadStatus(IUnknown* element, Bytes frame) {
    ComPtr<IPersistMemory> memory;
    ASSERT_EQ(S_OK, element->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    // frame[1] is taken as the byte count, and the parser gets the bytes from offset 3 on.
    ASSERT_EQ(S_OK, memory->Load(frame.data() + 3, frame[1]));
}

// A thermostat's TYPE is its stored field (from the bag, not the setup), and its six
// temperatures are VT_R8 values converted from the raw bytes: 124 is 124 x 0.9 - 40 F as the
// double arithmetic gives it, raw 0 is 0.0.
TEST(PersistMapTest, ThermostatWritesItsTemperaturesAsDoubles) {
    // TYPE 4 comes from the bag, so the thermostat needs no setup to write it.
    ComPtr<IUnknown> thermostat = NewElement<CQXAThermostat, IUnknown>(
        Bag({{kPersistedIndex, I4(2)}, {kPersistedId, I4(3)}, {kPersistedName, Text(L"Hall")},
             {kPersistedType, I4(4)}})
            .Get());
    ASSERT_TRUE(thermostat);
    // status 1, temperature 124, heat 120, cool 0, modes 1 2 3
    LoadStatus(thermostat.Get(), Frame({0x1F, 0x01, 124, 120, 0, 1, 2, 3}));
    const Bytes written = Saved(thermostat.Get());
    // After the common entries come TYPE 04 00 and status 01 00, then each temperature as 05 00
    // (VT_R8) and eight bytes. The first, 67 66 66 66 66 E6 51 40, is 71.6 with the last bit
    // rounded up; the two all-zero doubles are the raw zeros; the modes follow as 16-bit values.
    EXPECT_EQ("00 09 00 00 02 00 00 00 03 00 0A 00 00 00 48 00 61 00 6C 00 6C 00 00 00 "
              "08 00 0A 00 00 00 48 00 61 00 6C 00 6C 00 00 00 FF FF 04 00 01 00 "
              "05 00 67 66 66 66 66 E6 51 40 05 00 00 00 00 00 00 00 36 40 "
              "05 00 00 00 00 00 00 00 51 40 05 00 00 00 00 00 00 00 34 40 "
              "05 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 "
              "01 00 02 00 03 00",
              Hex(written));
    // The size check also holds for a class whose entries are doubles.
    EXPECT_EQ(written.size(), SizeMax(thermostat.Get()));
}

// A sensor's TYPE comes from the setup through the root object, of which this program has none:
// the save stops there, after STATUS, with E_FAIL.
TEST(PersistMapTest, SensorWithoutTheSetupStopsAfterItsStatus) {
    // STATUS 0x21 is written before TYPE, and TYPE is the entry that needs the setup.
    ComPtr<IUnknown> sensor = NewElement<CQXATemperatureSensor, IUnknown>(
        Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(7)}, {kPersistedName, Text(L"Attic")},
             {kPersistedStatus, I4(0x21)}})
            .Get());
    ASSERT_TRUE(sensor);
    ComPtr<IPersistStream> persist;
    ASSERT_EQ(S_OK, sensor->QueryInterface(IID_IPersistStream, persist.ReceiveVoid()));
    ComPtr<IStream> stream = NewStream();
    EXPECT_EQ(E_FAIL, persist->Save(stream.Get(), TRUE));
    // The stream ends at 21 00, the status, with nothing written for TYPE.
    EXPECT_EQ("00 09 00 00 01 00 00 00 07 00 0C 00 00 00 41 00 74 00 74 00 69 00 63 00 00 00 "
              "08 00 0C 00 00 00 41 00 74 00 74 00 69 00 63 00 00 00 FF FF 21 00",
              Hex(StreamBytes(stream.Get())));
}

}  // namespace
