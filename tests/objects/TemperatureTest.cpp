// The raw temperature scale, and the thermostat's and the temperature sensor's status parsers and
// getters on their own (no root object: nothing here reaches the controller).
#include "ObjectsTestSupport.h"
#include "QXATemperatureSensor.h"
#include "QXAThermostat.h"
#include "Temperature.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>

using velmora::ComPtr;

namespace {

// Short names so each case table below keeps one row per case.
constexpr auto F = TemperatureScale::Fahrenheit;
constexpr auto C = TemperatureScale::Celsius;

// The expected pairs fit C = raw / 2 - 40 and F = C * 9 / 5 + 32. Raw 124 gives 22 C and 71.6 F,
// and raw 255 gives 87.5 C and 189.5 F. Raw 0 is the one exception: it reads 0 in both scales
// instead of -40.
TEST(TemperatureTest, RawReadsInBothScales) {
    const struct Case {
        BYTE raw;
        double fahrenheit, celsius;
    } cases[] = {
        {124, 71.6, 22.0}, {0, 0.0, 0.0},     {1, -39.1, -39.5}, {255, 189.5, 87.5},
        {44, -0.4, -18.0}, {180, 122.0, 50.0}, {100, 50.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.raw));
        // A tolerance rather than exact equality, since values such as 71.6 and -39.1 have no
        // exact binary form.
        EXPECT_NEAR(c.fahrenheit, RawToFahrenheit(c.raw), 1e-9);
        EXPECT_NEAR(c.celsius, RawToCelsius(c.raw), 1e-9);
    }
}

// Without and with the thermostats' limit of 44 to 180.
TEST(TemperatureTest, TemperaturesToRaw) {
    // Rounding rows worked through: 72 F is 22.22 C, and (22.22 + 40) * 2 = 124.44, which rounds
    // to 124. 21.25 C gives (21.25 + 40) * 2 = 122.5, which rounds up to 123.
    const struct Case {
        const char* what;
        TemperatureScale scale;
        double degrees;
        BYTE raw, limitedRaw;
    } cases[] = {
        {"72 F: 124.44 rounds down", F, 72, 124, 124},
        {"71.6 F comes back as raw 124", F, 71.6, 124, 124},
        {"21.25 C: 122.5 rounds up", C, 21.25, 123, 123},
        {"47.25 C: 174.5 rounds up", C, 47.25, 175, 175},
        {"0 F is none, limit or not", F, 0, 0, 0},
        {"0 C is none", C, 0, 0, 0},
        {"-40 F is none", F, -40, 0, 0},
        {"-40 C is none", C, -40, 0, 0},
        {"150 F", F, 150, 211, 180},
        {"-20 F", F, -20, 22, 44},
        {"the top of the scale, 189.5 F", F, 189.5, 255, 180},
        {"87.5 C", C, 87.5, 255, 180},
        // Below and above the scale: held at its ends, never wrapped round to the other end.
        {"-50 C (once raw 236, then 180: 50 C)", C, -50, 1, 44},
        {"-50 F (once sent as 180.5 F)", F, -50, 1, 44},
        {"-39.8 F, just above -40, is a reading, not none", F, -39.8, 1, 44},
        {"190.1 F rounds past 255 (once raw 0)", F, 190.1, 255, 180},
        {"87.75 C, x = 255.5 (once raw 0)", C, 87.75, 255, 180},
        {"200 F (once raw 11)", F, 200, 255, 180},
        {"100 C (once raw 25)", C, 100, 255, 180},
        {"a huge value", C, 1e300, 255, 180},
        {"a huge negative value", F, -1e300, 1, 44},
        {"infinity", F, std::numeric_limits<double>::infinity(), 255, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the limit, out-of-scale values hold at raw 1 and 255, never 0, because 0 is kept
        // for none. -50 C works out to raw -20 and -39.8 F to about 0.22, and both end as 1.
        // Exactly -40 and 0 in either scale give 0 rather than their scaled raw, such as 44 for 0
        // F or 80 for 0 C.
        EXPECT_EQ(c.raw, TemperatureToRaw(c.degrees, c.scale, false));
        // With the limit, readings are held to raw 44..180, which is -0.4 to 122 F. So 150 F at
        // raw 211 becomes 180 and -20 F at raw 22 becomes 44. A none value of 0 stays 0 rather
        // than rising to 44.
        EXPECT_EQ(c.limitedRaw, TemperatureToRaw(c.degrees, c.scale, true));
    }
}

TEST(TemperatureTest, ScriptArgumentsToRaw) {
    // NaN and null have no helper here, so their VARIANTs are built by hand; neither holds memory
    // to free.
    VARIANT nan;
    VariantInit(&nan);
    V_VT(&nan) = VT_R8;
    V_R8(&nan) = std::numeric_limits<double>::quiet_NaN();
    VARIANT null;
    VariantInit(&null);
    V_VT(&null) = VT_NULL;
    // Numbers arrive as script VARIANTs. "72" in F and integer 21 in C convert like
    // TemperatureToRaw, with 21 C giving (21 + 40) * 2 = 122. An empty VARIANT counts as 0, and 0
    // C maps to none, raw 0. Text that is no number and null are type mismatches, while NaN is an
    // invalid argument.
    const struct Case {
        const char* what;
        VARIANT value;
        TemperatureScale scale;
        HRESULT result;
        BYTE raw;
    } cases[] = {
        {"a number as text", Text(L"72"), F, S_OK, 124},
        {"an integer", I4(21), C, S_OK, 122},
        {"empty reads as 0", VARIANT{}, C, S_OK, 0},
        {"not a number as text", Text(L"warm"), F, DISP_E_TYPEMISMATCH, 99},
        {"null", null, C, DISP_E_TYPEMISMATCH, 99},
        {"NaN", nan, C, E_INVALIDARG, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Preset to 99 so the failing cases show that the out value is left untouched.
        BYTE raw = 99;
        EXPECT_EQ(c.result, TemperatureArgumentToRaw(c.value, c.scale, false, &raw));
        EXPECT_EQ(c.raw, raw);
        // c is const and the cases are plain VARIANTs with no destructor, so each one is cleared
        // through a shallow copy after use. For a string value, VariantClear frees the string it
        // holds.
        VARIANT copy = c.value;
        VariantClear(&copy);
    }
}

// The pointer starts at the first data byte, and the size is the frame's length byte, which counts
// the type byte and the data. A thermostat reply with seven data bytes is therefore loaded with
// size 8, and one with six is loaded with size 7 and refused.
HRESULT LoadReply(IUnknown* element, const Bytes& frame) {
    ComPtr<IPersistMemory> memory;
    EXPECT_EQ(S_OK, element->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    return memory->Load(const_cast<BYTE*>(frame.data()) + 3, frame[1]);
}

// Fails the test unless the getter succeeds with a VT_R8, then returns the double.
double Real(const std::function<HRESULT(VARIANT*)>& get) {
    velmora::Variant value;
    EXPECT_EQ(S_OK, get(value.Get()));
    EXPECT_EQ(VT_R8, value.Type());
    return V_R8(value.Get());
}

// The VT_I4 counterpart of Real, for status and mode getters.
LONG Integer(const std::function<HRESULT(VARIANT*)>& get) {
    velmora::Variant value;
    EXPECT_EQ(S_OK, get(value.Get()));
    EXPECT_EQ(VT_I4, value.Type());
    return V_I4(value.Get());
}

// Both parsers refuse this reply and keep every earlier value.
const Bytes kNak = {0x5A, 0x01, 0x06, 0x81, 0x92};

// Every thermostat first takes status 9, temperature raw 100 (50 F, 10 C), heat 120 (68 F,
// 20 C), cool 124 (71.6 F, 22 C) and modes 4, 5, 6; a reply it refuses leaves all of them.
TEST(TemperatureTest, ThermostatStatusReplies) {
    // Each field here differs from the matching field of every accepted case, so a field the
    // parser failed to write would still show its first value.
    const Bytes first = Frame({0x1F, 9, 100, 120, 124, 4, 5, 6});
    const struct Case {
        const char* what;
        Bytes frame;
        HRESULT result;
        LONG status;
        double temperatureF, temperatureC, heatF, heatC, coolF, coolC;
        LONG systemMode, fanMode, holdMode;
    } cases[] = {
        {"the seven bytes in order", Frame({0x1F, 1, 124, 0, 100, 2, 0, 1}), S_OK, 1, 71.6, 22, 0, 0, 50, 10, 2, 0, 1},
        {"more data than seven bytes", Frame({0x1F, 0, 0, 124, 120, 7, 8, 9, 0xEE}), S_OK, 0, 0, 0, 71.6, 22, 68, 20,
         7, 8, 9},
        {"cut after the fan mode", Frame({0x1F, 1, 124, 0, 100, 2, 0}), E_FAIL, 9, 50, 10, 68, 20, 71.6, 22, 4, 5, 6},
        {"a sensor status reply", Frame({0x1A, 1, 124, 0, 100}), E_FAIL, 9, 50, 10, 68, 20, 71.6, 22, 4, 5, 6},
        {"a zone status reply", Frame({0x16, 1, 2}), E_FAIL, 9, 50, 10, 68, 20, 71.6, 22, 4, 5, 6},
        {"the negative acknowledgement", kNak, E_FAIL, 9, 50, 10, 68, 20, 71.6, 22, 4, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXAThermostat> t = NewElement<CQXAThermostat, IQXAThermostat>();
        ASSERT_TRUE(t);
        ASSERT_EQ(S_OK, LoadReply(t.Get(), first));
        // The refused cases expect every field unchanged, even the fields a cut reply did carry,
        // so a reply is taken whole or not at all. The thermostat also refuses sensor and zone
        // replies, unlike the sensor.
        EXPECT_EQ(c.result, LoadReply(t.Get(), c.frame));
        EXPECT_EQ(c.status, Integer([&](VARIANT* v) { return t->get_Status(v); }));
        EXPECT_NEAR(c.temperatureF, Real([&](VARIANT* v) { return t->get_TemperatureF(v); }), 1e-9);
        EXPECT_NEAR(c.temperatureC, Real([&](VARIANT* v) { return t->get_TemperatureC(v); }), 1e-9);
        // Heat raw 0 in the first case reads 0 in both scales, the none value, not -40.
        EXPECT_NEAR(c.heatF, Real([&](VARIANT* v) { return t->get_HeatSetpointF(v); }), 1e-9);
        EXPECT_NEAR(c.heatC, Real([&](VARIANT* v) { return t->get_HeatSetpointC(v); }), 1e-9);
        EXPECT_NEAR(c.coolF, Real([&](VARIANT* v) { return t->get_CoolSetpointF(v); }), 1e-9);
        EXPECT_NEAR(c.coolC, Real([&](VARIANT* v) { return t->get_CoolSetpointC(v); }), 1e-9);
        EXPECT_EQ(c.systemMode, Integer([&](VARIANT* v) { return t->get_SystemMode(v); }));
        EXPECT_EQ(c.fanMode, Integer([&](VARIANT* v) { return t->get_FanMode(v); }));
        EXPECT_EQ(c.holdMode, Integer([&](VARIANT* v) { return t->get_HoldMode(v); }));
    }
}

// Every sensor first takes status 9, temperature raw 100, heat 120 and cool 124.
TEST(TemperatureTest, SensorStatusReplies) {
    // The sensor takes its four fields from any reply long enough. A thermostat reply is accepted
    // and its first four data bytes are read, while a sensor reply with only three data bytes is
    // refused.
    const Bytes first = Frame({0x1A, 9, 100, 120, 124});
    const struct Case {
        const char* what;
        Bytes frame;
        HRESULT result;
        LONG status;
        double temperatureF, temperatureC, heatF, heatC, coolF, coolC;
    } cases[] = {
        {"the four bytes in order", Frame({0x1A, 1, 124, 0, 100}), S_OK, 1, 71.6, 22, 0, 0, 50, 10},
        {"more data than four bytes", Frame({0x1A, 0, 0, 124, 120, 0xEE}), S_OK, 0, 0, 0, 71.6, 22, 68, 20},
        {"cut after the heat set point", Frame({0x1A, 1, 124, 0}), E_FAIL, 9, 50, 10, 68, 20, 71.6, 22},
        {"a reply of another type, read by its length", Frame({0x1F, 1, 124, 0, 100, 2, 0, 1}), S_OK, 1, 71.6, 22, 0, 0,
         50, 10},
        {"the negative acknowledgement", kNak, E_FAIL, 9, 50, 10, 68, 20, 71.6, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXATemperatureSensor> s = NewElement<CQXATemperatureSensor, IQXATemperatureSensor>();
        ASSERT_TRUE(s);
        ASSERT_EQ(S_OK, LoadReply(s.Get(), first));
        EXPECT_EQ(c.result, LoadReply(s.Get(), c.frame));
        EXPECT_EQ(c.status, Integer([&](VARIANT* v) { return s->get_Status(v); }));
        EXPECT_NEAR(c.temperatureF, Real([&](VARIANT* v) { return s->get_TemperatureF(v); }), 1e-9);
        EXPECT_NEAR(c.temperatureC, Real([&](VARIANT* v) { return s->get_TemperatureC(v); }), 1e-9);
        EXPECT_NEAR(c.heatF, Real([&](VARIANT* v) { return s->get_HeatSetpointF(v); }), 1e-9);
        EXPECT_NEAR(c.heatC, Real([&](VARIANT* v) { return s->get_HeatSetpointC(v); }), 1e-9);
        EXPECT_NEAR(c.coolF, Real([&](VARIANT* v) { return s->get_CoolSetpointF(v); }), 1e-9);
        EXPECT_NEAR(c.coolC, Real([&](VARIANT* v) { return s->get_CoolSetpointC(v); }), 1e-9);
    }
}

// Every getter of both elements, Type, Unit and Zone included, must return E_POINTER for a null
// out pointer.
TEST(TemperatureTest, GettersRefuseANullOutPointer) {
    ComPtr<IQXAThermostat> t = NewElement<CQXAThermostat, IQXAThermostat>();
    ComPtr<IQXATemperatureSensor> s = NewElement<CQXATemperatureSensor, IQXATemperatureSensor>();
    ASSERT_TRUE(t && s);
    const struct Case {
        const char* what;
        // std::function lets lambdas that capture t and s by reference share one table type.
        std::function<HRESULT()> call;
    } cases[] = {
        {"thermostat Type", [&] { return t->get_Type(nullptr); }},
        {"thermostat Status", [&] { return t->get_Status(nullptr); }},
        {"thermostat TemperatureF", [&] { return t->get_TemperatureF(nullptr); }},
        {"thermostat TemperatureC", [&] { return t->get_TemperatureC(nullptr); }},
        {"thermostat HeatSetpointF", [&] { return t->get_HeatSetpointF(nullptr); }},
        {"thermostat HeatSetpointC", [&] { return t->get_HeatSetpointC(nullptr); }},
        {"thermostat CoolSetpointF", [&] { return t->get_CoolSetpointF(nullptr); }},
        {"thermostat CoolSetpointC", [&] { return t->get_CoolSetpointC(nullptr); }},
        {"thermostat SystemMode", [&] { return t->get_SystemMode(nullptr); }},
        {"thermostat FanMode", [&] { return t->get_FanMode(nullptr); }},
        {"thermostat HoldMode", [&] { return t->get_HoldMode(nullptr); }},
        {"sensor Type", [&] { return s->get_Type(nullptr); }},
        {"sensor Status", [&] { return s->get_Status(nullptr); }},
        {"sensor Unit", [&] { return s->get_Unit(nullptr); }},
        {"sensor Zone", [&] { return s->get_Zone(nullptr); }},
        {"sensor TemperatureF", [&] { return s->get_TemperatureF(nullptr); }},
        {"sensor TemperatureC", [&] { return s->get_TemperatureC(nullptr); }},
        {"sensor HeatSetpointF", [&] { return s->get_HeatSetpointF(nullptr); }},
        {"sensor HeatSetpointC", [&] { return s->get_HeatSetpointC(nullptr); }},
        {"sensor CoolSetpointF", [&] { return s->get_CoolSetpointF(nullptr); }},
        {"sensor CoolSetpointC", [&] { return s->get_CoolSetpointC(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(E_POINTER, c.call());
    }
}

}  // namespace
