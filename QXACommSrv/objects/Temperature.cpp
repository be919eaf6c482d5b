/*
 * Converts between the controller's one-byte temperature and degrees in either scale, where raw 0
 * stands for "none". Conversion to raw rounds to the nearest step, holds the result within 1 to
 * 255, and can narrow it to the set-point range. Script arguments are converted to a double first,
 * and stored values are returned as VT_R8.
 */
#include "Temperature.h"
#include "com/Holders.h"

#include <cmath>

namespace {
constexpr double kOffset = 40.0;
constexpr double kFahrenheitStep = 0.9;
constexpr double kCelsiusStep = 0.5;
constexpr double kLowestReading = 1.0;
constexpr double kHighestReading = 255.0;
}  // namespace

double RawToTemperature(BYTE raw, TemperatureScale scale) {
    if (raw == 0) return 0.0;
    const double step = scale == TemperatureScale::Fahrenheit ? kFahrenheitStep : kCelsiusStep;
    // Example: raw 100 is 100 × 0.9 − 40 = 50 °F, or 100 × 0.5 − 40 = 10 °C.
    return raw * step - kOffset;
}

BYTE TemperatureToRaw(double degrees, TemperatureScale scale, bool limited) {
    // Only exact 0.0 or −40.0 give raw 0.
    if (degrees == 0.0 || degrees == -kOffset) return 0;
    const double step = scale == TemperatureScale::Fahrenheit ? kFahrenheitStep : kCelsiusStep;
    // Example: 72 °F gives 112 / 0.9 ≈ 124.44, which rounds to raw 124.
    double x = (degrees + kOffset) / step;
    // Written so that a value that is not a number ends at the bottom.
    if (!(x >= kLowestReading)) x = kLowestReading;
    if (x > kHighestReading) x = kHighestReading;
    const double whole = std::floor(x);
    BYTE raw = static_cast<BYTE>(whole);
    if (x - whole >= 0.5) ++raw;  // x is at most 255: no carry past the byte
    if (limited) {
        if (raw < kLowestLimitedRaw) raw = kLowestLimitedRaw;
        if (raw > kHighestLimitedRaw) raw = kHighestLimitedRaw;
    }
    return raw;
}

HRESULT TemperatureArgumentToRaw(const VARIANT& value, TemperatureScale scale, bool limited, BYTE* raw) {
    if (!raw) return E_POINTER;
    velmora::Variant converted;
    RETURN_IF_FAILED(VariantChangeType(converted.Get(), const_cast<VARIANT*>(&value), 0, VT_R8));
    // A NaN is refused here, whereas TemperatureToRaw alone would turn it into raw 1.
    if (std::isnan(V_R8(converted.Get()))) return E_INVALIDARG;
    *raw = TemperatureToRaw(V_R8(converted.Get()), scale, limited);
    return S_OK;
}

HRESULT TemperatureOut(USHORT raw, TemperatureScale scale, VARIANT* out) {
    if (!out) return E_POINTER;
    VariantInit(out);
    V_VT(out) = VT_R8;
    // Only the low byte of the stored value is used.
    V_R8(out) = RawToTemperature(static_cast<BYTE>(raw), scale);
    return S_OK;
}
