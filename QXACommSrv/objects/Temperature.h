// The controller's one-byte temperature scale. A reading or set point r of 0 means none and
// reads as 0.0; any other r is r x 0.9 - 40 degrees Fahrenheit and r x 0.5 - 40 Celsius, so the
// scale holds -39.1 to 189.5 F (-39.5 to 87.5 C).
#pragma once
#include <windows.h>
#include <oaidl.h>

enum class TemperatureScale { Fahrenheit, Celsius };

// The set points the thermostats take, and some sensor set points: raw 44 to 180
// (-0.4 to 122 F, -18 to 50 C).
constexpr BYTE kLowestLimitedRaw = 44;
constexpr BYTE kHighestLimitedRaw = 180;

double RawToTemperature(BYTE raw, TemperatureScale scale);
inline double RawToFahrenheit(BYTE raw) { return RawToTemperature(raw, TemperatureScale::Fahrenheit); }
inline double RawToCelsius(BYTE raw) { return RawToTemperature(raw, TemperatureScale::Celsius); }

// The raw byte nearest a temperature (halves round up). 0 and -40 give raw 0, "none", which no
// limit changes. Any other temperature is first held within the scale (raw 1 to 255), so one
// below or above it never wraps round to the other end; `limited` then keeps the raw value
// within 44 to 180.
BYTE TemperatureToRaw(double degrees, TemperatureScale scale, bool limited);
inline BYTE FahrenheitToRaw(double degrees, bool limited) {
    return TemperatureToRaw(degrees, TemperatureScale::Fahrenheit, limited);
}
inline BYTE CelsiusToRaw(double degrees, bool limited) {
    return TemperatureToRaw(degrees, TemperatureScale::Celsius, limited);
}

// A script's set point: converted to a double (the conversion's failure is returned; not a
// number is E_INVALIDARG), then to the raw byte as above.
HRESULT TemperatureArgumentToRaw(const VARIANT& value, TemperatureScale scale, bool limited, BYTE* raw);
// A stored raw value as a script reads it: VT_R8 in the scale; E_POINTER for no out pointer.
HRESULT TemperatureOut(USHORT raw, TemperatureScale scale, VARIANT* out);

// One set-point setter: the command it sends with the raw value, whether the raw value is kept
// within 44 to 180, and the pause before the element is read again.
struct SetpointCommand {
    BYTE command;
    TemperatureScale scale;
    bool limited;
    DWORD pauseMs;
};
constexpr BYTE kHeatSetpointCommand = 0x42;
constexpr BYTE kCoolSetpointCommand = 0x43;
