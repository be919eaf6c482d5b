// The security-side elements on their own: status parsers fed as their collections feed them,
// the system-zone tables, the zone's place in a collection, the area's zone list, and names
// read while a load replaces them.
#include "ControllerModel.h"
#include "ElementCommands.h"
#include "FakeCollection.h"
#include "ObjectsTestSupport.h"
#include "QXAArea.h"
#include "QXAButton.h"
#include "QXAExpansion.h"
#include "QXAMessage.h"
#include "QXAZone.h"
#include "SystemZones.h"

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

using velmora::ComPtr;

namespace {


// A reply frame handed to a status parser as the collections do: the bytes after the type byte,
// and the frame's length byte as the size.
HRESULT LoadReply(IUnknown* element, const Bytes& frame) {
    ComPtr<IPersistMemory> memory;
    EXPECT_EQ(S_OK, element->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    return memory->Load(const_cast<BYTE*>(frame.data()) + 3, frame[1]);
}

// A record that is not a frame (messages, expansions): its bytes and their count.
HRESULT LoadRecord(IUnknown* element, Bytes record) {
    ComPtr<IPersistMemory> memory;
    EXPECT_EQ(S_OK, element->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    record.push_back(0xEE);  // a byte past the record, which no parser may take for its own
    return memory->Load(record.data(), static_cast<ULONG>(record.size() - 1));
}

LONG IntegerOf(const std::function<HRESULT(VARIANT*)>& get) {
    velmora::Variant value;
    EXPECT_EQ(S_OK, get(value.Get()));
    EXPECT_EQ(VT_I4, value.Type());
    return V_I4(value.Get());
}

const Bytes kNak = {0x5A, 0x01, 0x06, 0x81, 0x92};

// Every zone starts from status 0x56 and loop reading 0x80; a refused reply leaves them.
TEST(SecurityElementTest, ZoneStatusReplies) {
    const struct Case {
        const char* what;
        Bytes frame;
        HRESULT result;
        LONG condition, alarm, arming;
        bool trouble;
        LONG loop;
    } cases[] = {
        {"0x56: condition 2, alarm 1, arming 1, trouble", Frame({0x16, 0x56, 0x80}), S_OK, 2, 1, 1, true, 0x80},
        {"0x3F: every field 3, no trouble", Frame({0x16, 0x3F, 0x00}), S_OK, 3, 3, 3, false, 0},
        {"0x40: the trouble bit alone", Frame({0x16, 0x40, 0xFF}), S_OK, 0, 0, 0, true, 0xFF},
        {"bit 7 belongs to no property", Frame({0x16, 0x80, 0x01}), S_OK, 0, 0, 0, false, 1},
        {"more data than the zone's two bytes", Frame({0x16, 0x21, 0x07, 0x99}), S_OK, 1, 0, 2, false, 7},
        {"a reply of another type, read by its length", Frame({0x18, 0x01, 0x02, 0x03}), S_OK, 1, 0, 0, false, 2},
        {"the negative acknowledgement", kNak, E_FAIL, 2, 1, 1, true, 0x80},
        {"a zone reply cut after the status byte", Frame({0x16, 0x3F}), E_FAIL, 2, 1, 1, true, 0x80},
        {"a zone reply with no data", Frame({0x16}), E_FAIL, 2, 1, 1, true, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXAZone> zone = NewElement<CQXAZone, IQXAZone>();
        ASSERT_TRUE(zone);
        ASSERT_EQ(S_OK, LoadReply(zone.Get(), Frame({0x16, 0x56, 0x80})));
        EXPECT_EQ(c.result, LoadReply(zone.Get(), c.frame));
        EXPECT_EQ(c.condition, IntegerOf([&](VARIANT* v) { return zone->get_CurrCondition(v); }));
        EXPECT_EQ(c.alarm, IntegerOf([&](VARIANT* v) { return zone->get_AlarmStatus(v); }));
        EXPECT_EQ(c.arming, IntegerOf([&](VARIANT* v) { return zone->get_ArmingStatus(v); }));
        EXPECT_EQ(c.loop, IntegerOf([&](VARIANT* v) { return zone->get_LoopReading(v); }));
        VARIANT_BOOL trouble = VARIANT_FALSE;
        ASSERT_EQ(S_OK, zone->get_HadTrouble(&trouble));
        EXPECT_EQ(c.trouble ? VARIANT_TRUE : VARIANT_FALSE, trouble);
    }
}

// A system status reply of the given length byte whose data byte i holds 0xA0 + i.
Bytes SystemStatus(BYTE length, BYTE type = 0x14) {
    Bytes body{type};
    for (BYTE i = 0; i + 1 < length; ++i) body.push_back(static_cast<BYTE>(0xA0 + i));
    return Frame(body);
}

// The area at position Index reads data byte 13 + Index; every area starts in mode 7.
TEST(SecurityElementTest, AreaModeFromTheSystemStatus) {
    const struct Case {
        const char* what;
        Bytes frame;
        ULONG index;
        HRESULT result;
        LONG mode;
    } cases[] = {
        {"model classes 0, 4, 7 (length 0x11): area 1 reads d14", SystemStatus(0x11), 1, S_OK, 0xA0 + 14},
        {"model classes 0, 4, 7: area 2 reads d15, the last data byte", SystemStatus(0x11), 2, S_OK, 0xA0 + 15},
        {"model classes 0, 4, 7: no byte for area 3", SystemStatus(0x11), 3, E_FAIL, 7},
        {"model classes 3, 9 (0x10): area 1 reads d14, the last data byte", SystemStatus(0x10), 1, S_OK, 0xA0 + 14},
        {"model classes 3, 9: no byte for area 2", SystemStatus(0x10), 2, E_FAIL, 7},
        {"model classes 1, 2 (0x1F): area 8 reads d21", SystemStatus(0x1F), 8, S_OK, 0xA0 + 21},
        {"model class 5 (0x27): area 8 reads d21", SystemStatus(0x27), 8, S_OK, 0xA0 + 21},
        {"model class 10 (0x20): area 8 reads d21", SystemStatus(0x20), 8, S_OK, 0xA0 + 21},
        {"a reply of another type", SystemStatus(0x11, 0x12), 1, E_FAIL, 7},
        {"the negative acknowledgement", kNak, 1, E_FAIL, 7},
        {"an area outside a collection has no place in the status", SystemStatus(0x27), 0, E_FAIL, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXAArea> area = NewElement<CQXAArea, IQXAArea>(
            Bag({{kPersistedIndex, I4(c.index)}, {kPersistedId, I4(c.index)}, {kPersistedSecurityMode, I4(7)}})
                .Get());
        ASSERT_TRUE(area);
        EXPECT_EQ(c.result, LoadReply(area.Get(), c.frame));
        EXPECT_EQ(c.mode, IntegerOf([&](VARIANT* v) { return area->get_SecurityMode(v); }));
    }
}

// Every message starts displayed and not acknowledged.
TEST(SecurityElementTest, MessageFlagsFromTheCollectionsTwoBytes) {
    const struct Case {
        const char* what;
        Bytes record;
        HRESULT result;
        bool displayed, acknowledged;
    } cases[] = {
        {"FF FF", {0xFF, 0xFF}, S_OK, true, true},
        {"00 00", {0x00, 0x00}, S_OK, false, false},
        {"FF 00", {0xFF, 0x00}, S_OK, true, false},
        {"00 FF", {0x00, 0xFF}, S_OK, false, true},
        {"any non-zero byte counts", {0x01, 0x80}, S_OK, true, true},
        {"one byte is too short", {0x00}, E_FAIL, true, false},
        {"no bytes", {}, E_FAIL, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXAMessage> message = NewElement<CQXAMessage, IQXAMessage>(
            Bag({{kPersistedDisplayed, Flag(true)}, {kPersistedAcknowledged, Flag(false)}}).Get());
        ASSERT_TRUE(message);
        EXPECT_EQ(c.result, LoadRecord(message.Get(), c.record));
        VARIANT_BOOL displayed = VARIANT_FALSE, acknowledged = VARIANT_FALSE;
        ASSERT_EQ(S_OK, message->get_Displayed(&displayed));
        ASSERT_EQ(S_OK, message->get_Acknowledged(&acknowledged));
        EXPECT_EQ(c.displayed ? VARIANT_TRUE : VARIANT_FALSE, displayed);
        EXPECT_EQ(c.acknowledged ? VARIANT_TRUE : VARIANT_FALSE, acknowledged);
    }
}

// Every expansion starts with status 5 and battery level 6.
TEST(SecurityElementTest, ExpansionStatusFromItsTwoBytes) {
    const struct Case {
        const char* what;
        Bytes record;
        HRESULT result;
        LONG status, battery;
    } cases[] = {
        {"status then battery level", {0x12, 0xC8}, S_OK, 0x12, 0xC8},
        {"zeros", {0x00, 0x00}, S_OK, 0, 0},
        {"one byte is too short", {0x12}, E_FAIL, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXAExpansion> expansion = NewElement<CQXAExpansion, IQXAExpansion>(
            Bag({{kPersistedStatus, I4(5)}, {kPersistedBatteryLevel, I4(6)}}).Get());
        ASSERT_TRUE(expansion);
        EXPECT_EQ(c.result, LoadRecord(expansion.Get(), c.record));
        EXPECT_EQ(c.status, IntegerOf([&](VARIANT* v) { return expansion->get_Status(v); }));
        EXPECT_EQ(c.battery, IntegerOf([&](VARIANT* v) { return expansion->get_BatteryLevel(v); }));
    }
}

TEST(SecurityElementTest, SystemZoneTables) {
    const struct Case {
        const char* what;
        int modelClass;
        USHORT regularZones;
        ULONG n;
        HRESULT result;
        SystemZoneRow row;
    } cases[] = {
        {"table A, row 1", 0, 32, 1, S_OK, {236, 33, 0x36, 1}},
        {"table A, first group, area 1", 0, 32, 2, S_OK, {200, 34, 0x21, 1}},
        {"table A, first group, area 2", 0, 32, 3, S_OK, {201, 35, 0x21, 2}},
        {"table A, second group", 0, 32, 4, S_OK, {208, 36, 0x11, 1}},
        {"table A, fourth group, area 2", 0, 32, 9, S_OK, {225, 41, 0x12, 2}},
        {"table A, first type-0x40 row", 0, 32, 10, S_OK, {232, 42, 0x40, 1}},
        {"table A, last row", 0, 32, 13, S_OK, {235, 45, 0x40, 1}},
        {"table A ends at row 13", 0, 32, 14, E_INVALIDARG, {}},
        {"there is no row 0", 0, 32, 0, E_INVALIDARG, {}},
        {"table B (class 2), second group, area 8", 2, 96, 17, S_OK, {215, 113, 0x11, 8}},
        {"table B, last row", 1, 96, 37, S_OK, {235, 133, 0x40, 1}},
        {"table C, one area per group", 3, 25, 5, S_OK, {224, 30, 0x12, 1}},
        {"table C, last row", 3, 25, 11, S_OK, {238, 36, 0x40, 1}},
        {"table D (class 9), row 2", 9, 48, 2, S_OK, {200, 50, 0x21, 1}},
        {"table D (class 7), fifth type-0x40 row", 7, 48, 14, S_OK, {237, 62, 0x40, 1}},
        {"table E (class 10), last row", 10, 176, 39, S_OK, {238, 215, 0x40, 1}},
        {"table E (class 5) ends at row 39", 5, 176, 40, E_INVALIDARG, {}},
        {"class 6 has no table", 6, 176, 1, E_FAIL, {}},
        {"class 8 has no table", 8, 48, 1, E_FAIL, {}},
        {"no model class", -1, 0, 1, E_FAIL, {}},
        {"a class past the table", 11, 0, 1, E_FAIL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemZoneRow row = {};
        EXPECT_EQ(c.result, GetSystemZoneRow(c.modelClass, c.regularZones, c.n, &row));
        if (c.result != S_OK) continue;
        EXPECT_EQ(c.row.nameString, row.nameString);
        EXPECT_EQ(c.row.zone, row.zone);
        EXPECT_EQ(c.row.type, row.type);
        EXPECT_EQ(c.row.area, row.area);
    }
}

// A zone's Type and Area by its number: a system zone's come from the model's table, a regular
// zone's from the setup through the root object, of which this program has none.
TEST(SecurityElementTest, ZoneTypeAndAreaByNumber) {
    const struct Case {
        const char* what;
        int modelClass;
        USHORT zone;
        HRESULT typeResult;
        VARTYPE typeVt;
        LONG type;
        HRESULT areaResult;
    } cases[] = {
        {"class 0, zone 33", 0, 33, S_OK, VT_I4, 0x36, E_UNEXPECTED},
        {"class 0, zone 34", 0, 34, S_OK, VT_I4, 0x21, E_UNEXPECTED},
        {"class 0, zone 45", 0, 45, S_OK, VT_I4, 0x40, E_UNEXPECTED},
        {"class 0, zone 46 lies past the table", 0, 46, E_INVALIDARG, VT_EMPTY, 0, E_INVALIDARG},
        {"class 9, zone 50 (table D row 2)", 9, 50, S_OK, VT_I4, 0x21, E_UNEXPECTED},
        {"class 3, zone 28", 3, 28, S_OK, VT_I4, 0x11, E_UNEXPECTED},
        {"class 6 has no table", 6, 200, E_FAIL, VT_I4, 255, E_FAIL},
        {"class 8 has no table", 8, 49, E_FAIL, VT_I4, 255, E_FAIL},
        {"no model class", -1, 1, E_FAIL, VT_I4, 255, E_FAIL},
        {"a regular zone asks the setup", 4, 48, E_UNEXPECTED, VT_EMPTY, 0, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedModelClass model(c.modelClass);
        ComPtr<IQXAZone> zone = NewElement<CQXAZone, IQXAZone>(Bag({{kPersistedId, I4(c.zone)}}).Get());
        ASSERT_TRUE(zone);
        velmora::Variant type, area;
        EXPECT_EQ(c.typeResult, zone->get_Type(type.Get()));
        EXPECT_EQ(c.typeVt, type.Type());
        if (c.typeVt == VT_I4) {
            EXPECT_EQ(c.type, V_I4(type.Get()));
        }
        EXPECT_EQ(c.areaResult, zone->get_Area(area.Get()));
        EXPECT_EQ(VT_EMPTY, area.Type());
    }
}

ComPtr<FakeCollection> NewFakeCollection() {
    velmora::ComObject<FakeCollection>* made = nullptr;
    EXPECT_EQ(S_OK, velmora::ComObject<FakeCollection>::Create(&made));
    ComPtr<FakeCollection> collection;
    collection.Attach(made);
    return collection;
}

// A zone's refresh after a command finds the zone in the root object's collection by its number:
// an area's zone list renumbers the zones it lists, so Index may name another zone there.
TEST(SecurityElementTest, ZoneFoundInACollectionByItsNumber) {
    ComPtr<FakeCollection> zones = NewFakeCollection();
    ASSERT_TRUE(zones);
    for (LONG id : {3, 7, 9}) {
        ComPtr<IQXAZone> zone = NewElement<CQXAZone, IQXAZone>(Bag({{kPersistedId, I4(id)}}).Get());
        ASSERT_TRUE(zone);
        zones->items.emplace_back(zone.Get());
    }
    const struct Case {
        const char* what;
        USHORT id;
        ULONG index;
        HRESULT result;
        ULONG position;
    } cases[] = {
        {"Index right", 9, 3, S_OK, 3},
        {"Index from an area's list, naming the first zone", 9, 1, S_OK, 3},
        {"Index from an area's list, naming no zone", 7, 5, S_OK, 2},
        {"no Index", 3, 0, S_OK, 1},
        {"a number the collection does not hold", 5, 1, S_FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG position = 99;
        EXPECT_EQ(c.result, FindPositionById(zones.Get(), c.id, c.index, &position));
        EXPECT_EQ(c.position, position);
    }
}

// An area's zone list is kept only once it was built in full: a failed build (here: no root
// object to give the zones) hands out nothing and is tried again next time.
TEST(SecurityElementTest, AreaZoneListIsNotKeptAfterAFailedBuild) {
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_QXAZones, velmora::ClassFactory<FakeCollection>::Get(),
                                          CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    ComPtr<IQXAArea> area =
        NewElement<CQXAArea, IQXAArea>(Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(1)}}).Get());
    ASSERT_TRUE(area);
    for (const char* call : {"first call", "second call"}) {
        SCOPED_TRACE(call);
        ComPtr<IDispatch> zones;
        EXPECT_EQ(E_UNEXPECTED, area->get_Zones(zones.Receive()));
        EXPECT_FALSE(zones);
    }
    EXPECT_EQ(E_POINTER, area->get_Zones(nullptr));
    CoRevokeClassObject(cookie);
}

// In a bag, a zone's AREA is the area object; as text it is the area's name (its default member).
TEST(SecurityElementTest, AreaObjectInABagReadsAsItsName) {
    ComPtr<IQXAArea> area =
        NewElement<CQXAArea, IQXAArea>(Bag({{kPersistedId, I4(2)}, {kPersistedName, Text(L"Upstairs")}}).Get());
    ASSERT_TRUE(area);
    VARIANT object;
    VariantInit(&object);
    V_VT(&object) = VT_DISPATCH;
    V_DISPATCH(&object) = area.Get();
    area->AddRef();
    ComPtr<IPropertyBag> bag = Bag({{kPersistedArea, object}});
    velmora::Variant text;
    V_VT(text.Get()) = VT_BSTR;
    ASSERT_EQ(S_OK, bag->Read(kPersistedArea, text.Get(), nullptr));
    ASSERT_EQ(VT_BSTR, text.Type());
    EXPECT_STREQ(L"Upstairs", V_BSTR(text.Get()));
}

// A client's bag whose Read waits until it is let go, as a script's bag that calls back into the
// element from another thread would.
class HeldBag : public IPropertyBag {
public:
    HeldBag()
        : inside_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~HeldBag() {
        CloseHandle(inside_);
        CloseHandle(release_);
    }
    bool WaitInside() { return WaitForSingleObject(inside_, 5000) == WAIT_OBJECT_0; }
    void LetGo() { SetEvent(release_); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
            *ppv = static_cast<IPropertyBag*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Holds nothing: every entry is left as it is.
    STDMETHODIMP Read(LPCOLESTR, VARIANT*, IErrorLog*) override {
        SetEvent(inside_);
        WaitForSingleObject(release_, 5000);
        return E_INVALIDARG;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

private:
    HANDLE inside_, release_;
};

// A load that is inside a client's bag holds no lock of the element: other clients read Name and
// FriendlyName meanwhile. The names download replaces Name under the element's lock while clients
// read it, so a read always copies one whole name.
TEST(SecurityElementTest, NamesAreReadWhileALoadWaitsOnItsBagAndNeverHalfReplaced) {
    const struct Case {
        const char* what;
        ComPtr<IQXACollectionElement> element;
    } cases[] = {
        {"zone", NewElement<CQXAZone, IQXACollectionElement>()},
        {"area", NewElement<CQXAArea, IQXACollectionElement>()},
        {"message", NewElement<CQXAMessage, IQXACollectionElement>()},
        {"expansion", NewElement<CQXAExpansion, IQXACollectionElement>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.element);
        ComPtr<IPersistPropertyBag> persist;
        ASSERT_EQ(S_OK, c.element.As(&persist));
        HeldBag bag;
        std::thread loader([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            persist->Load(&bag, nullptr);
            CoUninitialize();
        });
        if (!bag.WaitInside()) {
            ADD_FAILURE() << "the load never reached the bag";
            bag.LetGo();
            loader.join();
            continue;
        }
        std::atomic<bool> namesRead{false};
        std::thread reader([&] {
            velmora::Bstr name, friendly;
            c.element->get_Name(name.Receive());
            c.element->get_FriendlyName(friendly.Receive());
            namesRead = true;
        });
        for (int i = 0; i < 200 && !namesRead; ++i) Sleep(10);
        EXPECT_TRUE(namesRead) << "a read waited for the bag";
        bag.LetGo();
        loader.join();
        reader.join();

        const wchar_t* const names[] = {L"Front Door", L"A much longer name than that"};
        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        std::thread readers([&] {
            while (!done) {
                velmora::Bstr name;
                c.element->get_Name(name.Receive());
                if (name.Get() && wcscmp(name.Get(), names[0]) != 0 && wcscmp(name.Get(), names[1]) != 0) ++torn;
            }
        });
        for (int i = 0; i < 500; ++i) persist->Load(Bag({{kPersistedName, Text(names[i % 2])}}).Get(), nullptr);
        done = true;
        readers.join();
        EXPECT_EQ(0, torn.load());
    }
}

}  // namespace
