// Thermostats and temperature sensors with the root object, its setup and the fake handler: the
// sensors the sensor collection makes from the zones, the sensors' links to their zone and unit,
// names passed on to the zone, the set-point, mode and output commands with their frames, and a
// sensor's stream with its Type read from the setup.
#include "CollectionFixture.h"
#include "ControllerModel.h"
#include "QXATemperatureSensor.h"
#include "QXATemperatureSensors.h"
#include "QXAThermostat.h"
#include "QXAZone.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::Variant;

namespace {

VARIANT Missing() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// Where a model class 7 controller (the scripted controller's model 30) keeps these setup items;
// each is one byte per object from the object's number minus one.
constexpr size_t kAreaCountAt = 986;
constexpr size_t kZoneAreaAt = 1006;
constexpr size_t kZoneTypeAt = 780;
constexpr size_t kThermostatTypeAt = 1085;

// A setup image: one area, and each zone given with its type, in area 1.
Bytes SetupWithZones(std::initializer_list<std::pair<USHORT, BYTE>> zoneTypes) {
    Bytes image(4096, 0);
    image[kAreaCountAt] = 1;
    for (const auto& zone : zoneTypes) {
        image[kZoneTypeAt + zone.first - 1] = zone.second;
        image[kZoneAreaAt + zone.first - 1] = 1;
    }
    return image;
}

Bytes PlainController(const Bytes& request) { return ScriptedController(request); }

class TemperatureObjectsTest : public CollectionFixture {
protected:
    // Starts the root object on a controller with this setup; `answer` plays the rest of the
    // controller from then on. The collections' own threads are stopped, so that every frame
    // the test sees comes from its own calls.
    void StartWithSetup(Bytes image, std::function<Bytes(const Bytes&)> answer = PlainController) {
        auto server = std::make_shared<SetupServer>(std::move(image), answer);
        Fake().reply = [server](const Bytes& f) { return server->Answer(f); };
        ComPtr<IQXAServerConfig> config;
        ASSERT_EQ(S_OK, root_.As(&config));
        ASSERT_EQ(S_OK, config->Start());
        ServerStatus status;
        ASSERT_EQ(S_OK, root_->get_Status(&status));
        ASSERT_EQ(ssInteractive, status);
        for (auto get : {&IQXAServer::get_Units, &IQXAServer::get_Thermostats, &IQXAServer::get_Messages,
                         &IQXAServer::get_TemperatureSensors}) {
            ComPtr<IQXACollection> collection = RootCollection(get);
            if (collection) collection->StopUpdate();
        }
        Fake().Clear();
        Fake().reply = answer;
    }

    // The root object's collection, or none where it has none (yet).
    ComPtr<IQXACollection> RootCollection(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**)) {
        ComPtr<IDispatch> entry;
        ComPtr<IQXACollection> collection;
        if (SUCCEEDED((root_.Get()->*get)(entry.Receive())) && entry) entry.As(&collection);
        return collection;
    }

    static ComPtr<IDispatch> Loaded(ComPtr<IDispatch> element,
                                    std::initializer_list<std::pair<const wchar_t*, Variant>> values) {
        ComPtr<IPersistPropertyBag> persist;
        EXPECT_EQ(S_OK, element.As(&persist));
        ComPtr<IPropertyBag> bag;
        bag.Attach(new CPropertyBag());
        for (const auto& v : values) bag->Write(v.first, const_cast<Variant&>(v.second).Get());
        if (persist) persist->Load(bag.Get(), nullptr);
        return element;
    }
    static ComPtr<IDispatch> Zone(USHORT id, const wchar_t* name, LONG status = 0, bool display = true) {
        Variant shown;
        V_VT(shown.Get()) = VT_BOOL;
        V_BOOL(shown.Get()) = display ? VARIANT_TRUE : VARIANT_FALSE;
        return Loaded(New<CQXAZone, IDispatch>(), {{kPersistedId, Variant(LONG(id))},
                                                   {kPersistedName, Variant(name)},
                                                   {kPersistedStatus, Variant(status)},
                                                   {kPersistedDisplay, shown}});
    }
    static ComPtr<IQXATemperatureSensor> Sensor(USHORT id) {
        ComPtr<IQXATemperatureSensor> sensor;
        Loaded(New<CQXATemperatureSensor, IDispatch>(), {{kPersistedId, Variant(LONG(id))}}).As(&sensor);
        return sensor;
    }

    static std::wstring FriendlyName(IUnknown* element) {
        ComPtr<IQXACollectionElement> e;
        Bstr name;
        if (SUCCEEDED(element->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid())))
            e->get_FriendlyName(name.Receive());
        return name.Get() ? name.Get() : L"";
    }
    static std::wstring Name(IUnknown* element) {
        ComPtr<IQXACollectionElement> e;
        Bstr name;
        if (SUCCEEDED(element->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid())))
            e->get_Name(name.Receive());
        return name.Get() ? name.Get() : L"";
    }
    static VARIANT_BOOL Display(IUnknown* element) {
        ComPtr<IQXACollectionElement> e;
        VARIANT_BOOL display = 0;
        if (SUCCEEDED(element->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid())))
            e->get_Display(&display);
        return display;
    }
    static IUnknown* Identity(IUnknown* object) {
        ComPtr<IUnknown> unknown;
        object->QueryInterface(IID_IUnknown, unknown.ReceiveVoid());
        return unknown.Get();  // compared only while the caller holds the object
    }
    static IDispatch* At(IQXACollection* collection, LONG position, Variant* holder) {
        collection->Item(*Variant(position).Get(), Missing(), holder->Receive());
        return holder->Type() == VT_DISPATCH ? V_DISPATCH(holder->Get()) : nullptr;
    }
    // The request frames of these types, in order.
    static std::vector<std::string> FramesOf(std::initializer_list<BYTE> types) {
        std::lock_guard<std::mutex> g(Fake().lock);
        std::vector<std::string> out;
        for (const Bytes& f : Fake().frames)
            for (BYTE t : types)
                if (f.size() > 2 && f[2] == t) out.push_back(Hex(f));
        return out;
    }
    IQXACollectionElement* Placeholder() { return static_cast<CQXAServer*>(root_.Get())->Placeholder().Get(); }
};

// Zones of types 80 to 95 become sensors, 79 and 96 do not. Each sensor takes its zone's number,
// names, Display and Status, and a number of its own; loading it passes nothing back to any
// zone: zone 2's sensor once renamed the zone at position 2 (zone 7) after itself, zone 7's
// renamed the placeholder, found at position 7, and even the right zone would keep its name as
// a local one.
TEST_F(TemperatureObjectsTest, SensorsAreMadeFromTheZonesOfTheirTypes) {
    // Sensor 7 reports its status, sensor 2's request is refused.
    auto answer = [](const Bytes& f) {
        if (f[2] == 0x19 && f[3] == 7) return MakeFrame(0x1A, {0x05, 124, 120, 130});
        if (f[2] == 0x19) return Bytes(kNakFrame, kNakFrame + 5);
        return ScriptedController(f);
    };
    ASSERT_NO_FATAL_FAILURE(StartWithSetup(SetupWithZones({{4, 1}, {7, 80}, {2, 95}, {5, 79}, {6, 96}}), answer));
    ComPtr<IQXACollection> zones = RootCollection(&IQXAServer::get_Zones);
    ASSERT_TRUE(zones);

    // Without zones: no sensors, but the thread runs all the same.
    ComPtr<IQXACollection> none = New<CQXATemperatureSensors, IQXACollection>();
    EXPECT_EQ(S_OK, none->Init());
    OLE_HANDLE event = 0;
    EXPECT_EQ(S_OK, none->get_ThreadTermEvent(&event));
    EXPECT_NE(0u, event);
    EXPECT_EQ(S_OK, none->StopUpdate());

    ComPtr<IDispatch> zone7 = Zone(7, L"Zone Seven", 0x11);
    ComPtr<IDispatch> zone2 = Zone(2, L"Cellar", 0x21, false);
    for (const auto& z : {Zone(4, L"Door"), zone7, zone2, Zone(5, L"Five"), Zone(6, L"Six")})
        ASSERT_EQ(S_OK, Add(zones.Get(), z.Get()));
    ComPtr<IQXACollectionElement> named;
    ASSERT_EQ(S_OK, zone7.As(&named));
    ASSERT_EQ(S_OK, named->put_FriendlyName(Bstr(L"Attic").Get()));
    const std::wstring placeholderName = Name(Placeholder());

    ComPtr<IQXACollection> sensors = New<CQXATemperatureSensors, IQXACollection>();
    EXPECT_EQ(S_OK, sensors->Init());
    EXPECT_EQ(S_OK, sensors->get_ThreadTermEvent(&event));
    EXPECT_NE(0u, event);
    EXPECT_EQ(S_OK, sensors->StopUpdate());
    EXPECT_EQ((std::vector<std::string>{Hex(Frame({0x19, 7, 7})), Hex(Frame({0x19, 2, 2}))}), FramesOf({0x19}))
        << "the first update, one request per sensor";

    long count = 0;
    ASSERT_EQ(S_OK, sensors->get_Count(&count));
    ASSERT_EQ(2, count);
    const struct Expected {
        LONG id, index;
        const wchar_t *name, *friendlyName;
        VARIANT_BOOL display;
        LONG type, status;
        double temperatureF;
    } expected[] = {
        // Its status from the controller's reply, which came after the copy.
        {7, 1, L"Zone Seven", L"Attic", VARIANT_TRUE, 0, 5, 71.6},
        // The controller refused: its status is the zone's.
        {2, 2, L"Cellar", L"Cellar", VARIANT_FALSE, 15, 0x21, 0.0},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        Variant item;
        IDispatch* at = At(sensors.Get(), e.index, &item);
        ComPtr<IQXATemperatureSensor> sensor;
        ASSERT_TRUE(at && SUCCEEDED(at->QueryInterface(__uuidof(IQXATemperatureSensor), sensor.ReceiveVoid())));
        EXPECT_EQ(e.id, Number(item.Get(), false));
        EXPECT_EQ(e.index, Number(item.Get(), true));
        EXPECT_EQ(e.name, Name(sensor.Get()));
        EXPECT_EQ(e.friendlyName, FriendlyName(sensor.Get()));
        EXPECT_EQ(e.display, Display(sensor.Get()));
        Variant type, status, temperature;
        EXPECT_EQ(S_OK, sensor->get_Type(type.Receive()));
        EXPECT_EQ(e.type, V_I4(type.Get()));
        EXPECT_EQ(S_OK, sensor->get_Status(status.Receive()));
        EXPECT_EQ(e.status, V_I4(status.Get()));
        EXPECT_EQ(S_OK, sensor->get_TemperatureF(temperature.Receive()));
        EXPECT_NEAR(e.temperatureF, V_R8(temperature.Get()), 1e-9);
    }

    EXPECT_EQ(L"Attic", FriendlyName(zone7.Get()));
    EXPECT_EQ(L"Cellar", FriendlyName(zone2.Get()));
    // Zone 2's own name did not come back as a local name: a new name from the controller shows.
    Loaded(zone2, {{kPersistedName, Variant(L"Wine Cellar")}});
    EXPECT_EQ(L"Wine Cellar", FriendlyName(zone2.Get()));
    EXPECT_EQ(VARIANT_TRUE, Display(zone7.Get()));
    EXPECT_EQ(placeholderName, FriendlyName(Placeholder())) << "the placeholder was renamed";
}

// A sensor finds its zone by the zone's number and its unit by the zone-to-unit mapping (zone 7
// of a class 7 controller: unit 63), not by their positions; it keeps what it found, but never
// the placeholder, so a zone or unit that comes later is found then.
TEST_F(TemperatureObjectsTest, SensorLinksFindTheirObjectsByNumber) {
    ASSERT_NO_FATAL_FAILURE(StartWithSetup(SetupWithZones({{3, 80}, {7, 80}, {9, 1}})));
    ComPtr<IQXACollection> zones = RootCollection(&IQXAServer::get_Zones);
    ComPtr<IQXACollection> units = RootCollection(&IQXAServer::get_Units);
    ASSERT_TRUE(zones && units);
    ComPtr<IQXATemperatureSensor> sensor7 = Sensor(7), sensor3 = Sensor(3);
    ASSERT_TRUE(sensor7 && sensor3);
    IUnknown* placeholder = Identity(Placeholder());

    Variant zone, unit;
    EXPECT_EQ(S_FALSE, sensor7->get_Zone(zone.Receive())) << "no zones yet";
    ASSERT_EQ(VT_DISPATCH, zone.Type());
    EXPECT_EQ(placeholder, Identity(V_DISPATCH(zone.Get())));
    EXPECT_EQ(S_FALSE, sensor7->get_Unit(unit.Receive())) << "no units yet";
    ASSERT_EQ(VT_DISPATCH, unit.Type());
    EXPECT_EQ(placeholder, Identity(V_DISPATCH(unit.Get())));

    // Position 3 holds zone 7, position 2 unit 63.
    ComPtr<IDispatch> zone9 = Zone(9, L"Nine"), zone3 = Zone(3, L"Three"), zone7 = Zone(7, L"Seven");
    for (const auto* z : {&zone9, &zone3, &zone7}) ASSERT_EQ(S_OK, Add(zones.Get(), z->Get()));
    ComPtr<IDispatch> unit5 = Element(5), unit63 = Element(63);
    for (const auto* u : {&unit5, &unit63}) ASSERT_EQ(S_OK, Add(units.Get(), u->Get()));

    const struct Case {
        const char* what;
        IQXATemperatureSensor* sensor;
        std::function<HRESULT(IQXATemperatureSensor*, VARIANT*)> get;
        IDispatch* expected;
    } cases[] = {
        {"zone 7, asked before it was there", sensor7.Get(), &IQXATemperatureSensor::get_Zone, zone7.Get()},
        {"zone 3, not the zone at position 3", sensor3.Get(), &IQXATemperatureSensor::get_Zone, zone3.Get()},
        {"unit 63, asked before it was there", sensor7.Get(), &IQXATemperatureSensor::get_Unit, unit63.Get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Variant found;
        EXPECT_EQ(S_OK, c.get(c.sensor, found.Receive()));
        ASSERT_EQ(VT_DISPATCH, found.Type());
        EXPECT_EQ(Identity(c.expected), Identity(V_DISPATCH(found.Get())));
    }

    // The root object lets its collections go: the sensor keeps what it found.
    ASSERT_EQ(S_OK, root_->Reset());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", again");
        Variant found;
        EXPECT_EQ(S_OK, c.get(c.sensor, found.Receive()));
        ASSERT_EQ(VT_DISPATCH, found.Type());
        EXPECT_EQ(Identity(c.expected), Identity(V_DISPATCH(found.Get())));
    }
}

// A client's FriendlyName and Display go to the zone of the sensor's number too; with no such
// zone they stay in the sensor, and the placeholder is left alone.
TEST_F(TemperatureObjectsTest, SensorNamesGoToItsZone) {
    ASSERT_NO_FATAL_FAILURE(StartWithSetup(SetupWithZones({{3, 80}, {7, 80}})));
    ComPtr<IQXACollection> zones = RootCollection(&IQXAServer::get_Zones);
    ASSERT_TRUE(zones);
    ComPtr<IDispatch> zone9 = Zone(9, L"Nine"), zone3 = Zone(3, L"Three"), zone7 = Zone(7, L"Seven");
    for (const auto* z : {&zone9, &zone3, &zone7}) ASSERT_EQ(S_OK, Add(zones.Get(), z->Get()));
    const std::wstring placeholderName = FriendlyName(Placeholder());

    ComPtr<IQXATemperatureSensor> sensor3 = Sensor(3), sensor40 = Sensor(40);
    ASSERT_TRUE(sensor3 && sensor40);
    EXPECT_EQ(S_OK, sensor3->put_FriendlyName(Bstr(L"Den").Get()));
    EXPECT_EQ(S_OK, sensor3->put_Display(VARIANT_FALSE));
    EXPECT_EQ(L"Den", FriendlyName(sensor3.Get()));
    EXPECT_EQ(L"Den", FriendlyName(zone3.Get()));
    EXPECT_EQ(VARIANT_FALSE, Display(zone3.Get()));
    EXPECT_EQ(L"Seven", FriendlyName(zone7.Get())) << "the zone at position 3";
    EXPECT_EQ(VARIANT_TRUE, Display(zone7.Get()));

    EXPECT_EQ(S_FALSE, sensor40->put_FriendlyName(Bstr(L"Nowhere").Get()));
    EXPECT_EQ(S_FALSE, sensor40->put_Display(VARIANT_FALSE));
    EXPECT_EQ(L"Nowhere", FriendlyName(sensor40.Get()));
    EXPECT_EQ(VARIANT_FALSE, Display(sensor40.Get()));
    EXPECT_EQ(placeholderName, FriendlyName(Placeholder()));
    EXPECT_EQ(VARIANT_TRUE, Display(Placeholder()));
}

// Every command frame, and the refresh that follows an acknowledged one: thermostat 5 in the root
// object's thermostats, sensor 7 (zone type 80, so Type 0) and sensor 8 (type 81) among the
// sensors, zone 7 among the zones.
// The controller of the command tests: it answers the status requests, refuses commands when
// told to, and notes when each request came.
struct CommandLine {
    std::atomic<bool> refuse{false};
    std::mutex lock;
    std::vector<std::pair<std::string, ULONGLONG>> times;

    Bytes Answer(const Bytes& f) {
        {
            std::lock_guard<std::mutex> g(lock);
            times.emplace_back(Hex(f), GetTickCount64());
        }
        if (f[2] == 0x0F && refuse) return Bytes(kNakFrame, kNakFrame + 5);
        if (f[2] == 0x1E) return MakeFrame(0x1F, {1, 124, 120, 130, 1, 2, 3});
        if (f[2] == 0x19) return MakeFrame(0x1A, {1, 124, 120, 130});
        if (f[2] == 0x15) return MakeFrame(0x16, {0, 0});
        return ScriptedController(f);
    }
    // Milliseconds from the first frame `from` to the first frame `to` after it.
    ULONGLONG Between(const std::string& from, const std::string& to) {
        std::lock_guard<std::mutex> g(lock);
        ULONGLONG sent = 0;
        bool seen = false;
        for (const auto& t : times) {
            if (!seen && t.first == from) {
                sent = t.second;
                seen = true;
            } else if (seen && t.first == to) {
                return t.second - sent;
            }
        }
        return 0;
    }
};

// Every command frame, and the refresh that follows an acknowledged one: thermostat 5 in the root
// object's thermostats, sensor 7 (zone type 80, so Type 0) and sensor 8 (type 81) among the
// sensors, zone 7 among the zones.
TEST_F(TemperatureObjectsTest, CommandsAndTheirFrames) {
    Bytes image = SetupWithZones({{7, 80}, {8, 81}});
    image[kThermostatTypeAt + 5 - 1] = 2;
    auto line = std::make_shared<CommandLine>();
    auto answer = [line](const Bytes& f) { return line->Answer(f); };
    ASSERT_NO_FATAL_FAILURE(StartWithSetup(image, answer));
    ComPtr<IQXACollection> thermostats = RootCollection(&IQXAServer::get_Thermostats);
    ComPtr<IQXACollection> zones = RootCollection(&IQXAServer::get_Zones);
    ASSERT_TRUE(thermostats && zones);
    ComPtr<IQXAThermostat> thermostat;
    ASSERT_EQ(S_OK, Loaded(New<CQXAThermostat, IDispatch>(), {{kPersistedId, Variant(5L)}}).As(&thermostat));
    ASSERT_EQ(S_OK, Add(thermostats.Get(), thermostat.Get()));
    ASSERT_EQ(S_OK, Add(zones.Get(), Zone(7, L"Seven").Get()));
    ComPtr<IQXATemperatureSensor> sensor = Sensor(7), sensor81 = Sensor(8);
    ASSERT_TRUE(sensor && sensor81);

    Variant type;
    EXPECT_EQ(S_OK, thermostat->get_Type(type.Receive()));
    EXPECT_EQ(2, V_I4(type.Get())) << "the thermostat's type from the setup";

    // The sensors refresh through the root object's sensor collection; where the root object
    // hands out none, a set point's result is that failure, after the command.
    ComPtr<IDispatch> sensorsEntry;
    const HRESULT sensors = root_->get_TemperatureSensors(sensorsEntry.Receive());
    if (SUCCEEDED(sensors)) {
        ComPtr<IQXACollection> collection;
        ASSERT_EQ(S_OK, sensorsEntry.As(&collection));
        ASSERT_EQ(S_OK, Add(collection.Get(), sensor.Get()));
    }
    const HRESULT sensorResult = SUCCEEDED(sensors) ? S_OK : sensors;
    const std::string sensorRefresh = SUCCEEDED(sensors) ? Hex(Frame({0x19, 7, 7})) : "";
    const std::string thermostatRefresh = Hex(Frame({0x1E, 5, 5}));
    const std::string zoneRefresh = Hex(Frame({0x15, 7, 7}));
    auto command = [](BYTE code, BYTE parameter1, BYTE number) {
        return Hex(Frame({0x0F, code, parameter1, 0, number}));
    };

    // A setter called with a value, as the case's call.
    auto onThermostat = [&](HRESULT (STDMETHODCALLTYPE IQXAThermostat::*put)(VARIANT), Variant value) {
        return [&thermostat, put, value]() mutable { return (thermostat.Get()->*put)(*value.Get()); };
    };
    auto onSensor = [&](HRESULT (STDMETHODCALLTYPE IQXATemperatureSensor::*put)(VARIANT), Variant value) {
        return [&sensor, put, value]() mutable { return (sensor.Get()->*put)(*value.Get()); };
    };
    using T = IQXAThermostat;
    using S = IQXATemperatureSensor;
    const Variant none(Missing());

    const struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT result;
        std::string commandFrame, refreshFrame;  // "" for none
        bool paused;                              // a second between the two
        bool refused = false;                     // the controller answers the command with NAK
    } cases[] = {
        {"thermostat HeatSetpointF 72", onThermostat(&T::put_HeatSetpointF, Variant(72L)), S_OK,
         command(0x42, 124, 5), thermostatRefresh, false},
        {"thermostat HeatSetpointC 21.25 (text)", onThermostat(&T::put_HeatSetpointC, Variant(L"21.25")), S_OK,
         command(0x42, 123, 5), thermostatRefresh, false},
        {"thermostat CoolSetpointF 150: the limit", onThermostat(&T::put_CoolSetpointF, Variant(150L)), S_OK,
         command(0x43, 180, 5), thermostatRefresh, false},
        {"thermostat HeatSetpointF -20: the limit", onThermostat(&T::put_HeatSetpointF, Variant(-20L)), S_OK,
         command(0x42, 44, 5), thermostatRefresh, false},
        {"thermostat HeatSetpointC -50: the limit, not 50 C", onThermostat(&T::put_HeatSetpointC, Variant(-50L)),
         S_OK, command(0x42, 44, 5), thermostatRefresh, false},
        {"thermostat HeatSetpointF 0 is none", onThermostat(&T::put_HeatSetpointF, Variant(0L)), S_OK,
         command(0x42, 0, 5), thermostatRefresh, false},
        {"thermostat CoolSetpointC -40 is none, after a pause", onThermostat(&T::put_CoolSetpointC, Variant(-40L)),
         S_OK, command(0x43, 0, 5), thermostatRefresh, true},
        {"thermostat CoolSetpointC 30, after a pause", onThermostat(&T::put_CoolSetpointC, Variant(30L)), S_OK,
         command(0x43, 140, 5), thermostatRefresh, true},
        {"thermostat SystemMode 3", onThermostat(&T::put_SystemMode, Variant(3L)), S_OK, command(0x44, 3, 5),
         thermostatRefresh, false},
        {"thermostat FanMode 1", onThermostat(&T::put_FanMode, Variant(1L)), S_OK, command(0x45, 1, 5),
         thermostatRefresh, false},
        {"thermostat HoldMode 255", onThermostat(&T::put_HoldMode, Variant(255L)), S_OK, command(0x46, 255, 5),
         thermostatRefresh, false},
        {"thermostat SystemMode 256 is no byte", onThermostat(&T::put_SystemMode, Variant(256L)), DISP_E_OVERFLOW,
         "", "", false},
        {"thermostat HeatSetpointF \"warm\"", onThermostat(&T::put_HeatSetpointF, Variant(L"warm")),
         DISP_E_TYPEMISMATCH, "", "", false},
        {"thermostat HeatSetpointF refused: no refresh", onThermostat(&T::put_HeatSetpointF, Variant(72L)),
         CO_E_NOT_SUPPORTED, command(0x42, 124, 5), "", false, true},
        {"sensor HeatSetpointF -20: no limit", onSensor(&S::put_HeatSetpointF, Variant(-20L)), sensorResult,
         command(0x42, 22, 7), sensorRefresh, true},
        {"sensor CoolSetpointF 150: no limit", onSensor(&S::put_CoolSetpointF, Variant(150L)), sensorResult,
         command(0x43, 211, 7), sensorRefresh, true},
        {"sensor CoolSetpointC -50: the limit", onSensor(&S::put_CoolSetpointC, Variant(-50L)), sensorResult,
         command(0x43, 44, 7), sensorRefresh, true},
        {"sensor HeatSetpointF -50: the bottom of the scale, not 180.5 F",
         onSensor(&S::put_HeatSetpointF, Variant(-50L)), sensorResult, command(0x42, 1, 7), sensorRefresh, true},
        {"sensor HeatSetpointC 100: the top of the scale", onSensor(&S::put_HeatSetpointC, Variant(100L)),
         sensorResult, command(0x42, 255, 7), sensorRefresh, true},
        {"sensor On()", onSensor(&S::On, none), S_OK, command(0x41, 0, 7), zoneRefresh, false},
        {"sensor On(30)", onSensor(&S::On, Variant(30L)), S_OK, command(0x41, 30, 7), zoneRefresh, false},
        {"sensor Off(5)", onSensor(&S::Off, Variant(5L)), S_OK, command(0x40, 5, 7), zoneRefresh, false},
        {"sensor On(\"x\")", onSensor(&S::On, Variant(L"x")), DISP_E_TYPEMISMATCH, "", "", false},
        {"sensor Off refused: no refresh", onSensor(&S::Off, none), CO_E_NOT_SUPPORTED, command(0x40, 0, 7), "",
         false, true},
        {"sensor of Type 1: On is not supported", [&] { return sensor81->On(Missing()); }, CO_E_NOT_SUPPORTED, "",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake().Clear();
        Fake().reply = answer;
        line->refuse = c.refused;
        EXPECT_EQ(c.result, c.call());
        std::vector<std::string> expected;
        if (!c.commandFrame.empty()) expected.push_back(c.commandFrame);
        if (!c.refreshFrame.empty()) expected.push_back(c.refreshFrame);
        // A refresh of every zone asks the built-in zones too (49 and up on this model class).
        std::vector<std::string> frames;
        for (const std::string& f : FramesOf({0x0F, 0x15, 0x19, 0x1E})) {
            if (f.compare(0, 8, "5A 03 15") != 0 || std::stoi(f.substr(9, 2), nullptr, 16) < 49) frames.push_back(f);
        }
        EXPECT_EQ(expected, frames);
        if (c.paused && !c.refreshFrame.empty()) {
            EXPECT_GE(line->Between(c.commandFrame, c.refreshFrame), 950u)
                << "the refresh waits a second after the command";
        }
    }

    // The refresh read the thermostat again.
    Variant temperature;
    EXPECT_EQ(S_OK, thermostat->get_TemperatureC(temperature.Receive()));
    EXPECT_NEAR(22.0, V_R8(temperature.Get()), 1e-9);
}

// With the setup at hand a sensor's stream is whole: TYPE is its zone type less 80 (VT_I4), the
// temperatures VT_R8 (raw 124 heat: 124 x 0.9 - 40 F as the double arithmetic gives it, 22 C).
TEST_F(TemperatureObjectsTest, SensorStreamWithItsTypeFromTheSetup) {
    ASSERT_NO_FATAL_FAILURE(StartWithSetup(SetupWithZones({{7, 82}})));
    ComPtr<IDispatch> sensor = Loaded(New<CQXATemperatureSensor, IDispatch>(),
                                      {{kPersistedIndex, Variant(1L)}, {kPersistedId, Variant(7L)},
                                       {kPersistedName, Variant(L"Attic")}});
    ComPtr<IPersistMemory> memory;
    ASSERT_EQ(S_OK, sensor.As(&memory));
    Bytes reply = MakeFrame(0x1A, {0x05, 0, 124, 100});
    ASSERT_EQ(S_OK, memory->Load(reply.data() + 3, reply[1]));

    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(S_OK, sensor.As(&persist));
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    ASSERT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
    STATSTG stat = {};
    ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
    Bytes written(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    stream->Read(written.data(), static_cast<ULONG>(written.size()), &got);
    EXPECT_EQ("00 09 00 00 01 00 00 00 07 00 0C 00 00 00 41 00 74 00 74 00 69 00 63 00 00 00 "
              "08 00 0C 00 00 00 41 00 74 00 74 00 69 00 63 00 00 00 FF FF 05 00 "
              "03 00 02 00 00 00 "
              "05 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 "
              "05 00 67 66 66 66 66 E6 51 40 05 00 00 00 00 00 00 00 36 40 "
              "05 00 00 00 00 00 00 00 49 40 05 00 00 00 00 00 00 00 24 40",
              Hex(written));
    ULARGE_INTEGER size = {};
    ASSERT_EQ(S_OK, persist->GetSizeMax(&size));
    EXPECT_EQ(written.size(), size.QuadPart);
}

}  // namespace
