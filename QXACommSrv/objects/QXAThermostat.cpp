/*
 * Fills a thermostat from its seven-byte status reply and turns client requests into controller
 * commands. Getters only read what ParseStatus last stored. Temperatures and set points stay raw
 * and are converted to the requested scale on each read. Each setter reduces its argument to one
 * byte and hands it to CommandThenRefresh, together with id_, a pause, the thermostats collection
 * and this element's index. No setter writes a field itself, so a new value shows only after
 * ParseStatus runs again.
 */
#include "QXAThermostat.h"
#include "ControllerModel.h"
#include "ElementCommands.h"

namespace {
// Each mode command is sent by SetMode with the new mode as its one data byte.
constexpr BYTE kSystemModeCommand = 0x44;
constexpr BYTE kFanModeCommand = 0x45;
constexpr BYTE kHoldModeCommand = 0x46;

// Every thermostat set point is kept within 44 to 180; the controller needs a moment before its
// status shows a new cool set point given in Celsius.
constexpr SetpointCommand kHeatF = {kHeatSetpointCommand, TemperatureScale::Fahrenheit, true, 0};
constexpr SetpointCommand kHeatC = {kHeatSetpointCommand, TemperatureScale::Celsius, true, 0};
constexpr SetpointCommand kCoolF = {kCoolSetpointCommand, TemperatureScale::Fahrenheit, true, 0};
// Only the Celsius cool setter carries a pause, 1000 passed as pauseMs; the other three pass 0.
constexpr SetpointCommand kCoolC = {kCoolSetpointCommand, TemperatureScale::Celsius, true, 1000};
}  // namespace

// Type, status and the three modes are persisted straight from their members as VT_UI2.
// Temperature and set points are entries through IQXAThermostat, one for each scale.
const PropertyMapEntry* CQXAThermostat::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAThermostat),
        PROPERTY_MAP_MEMBER(kPersistedType, CQXAThermostat, type_, VT_UI2),
        PROPERTY_MAP_MEMBER(kPersistedStatus, CQXAThermostat, status_, VT_UI2),
        PROPERTY_MAP_PROPERTY(kPersistedTemperatureF, 1426, IQXAThermostat),
        PROPERTY_MAP_PROPERTY(kPersistedTemperatureC, 1427, IQXAThermostat),
        PROPERTY_MAP_PROPERTY(kPersistedHeatSetpointF, 1428, IQXAThermostat),
        PROPERTY_MAP_PROPERTY(kPersistedHeatSetpointC, 1429, IQXAThermostat),
        PROPERTY_MAP_PROPERTY(kPersistedCoolSetpointF, 1430, IQXAThermostat),
        PROPERTY_MAP_PROPERTY(kPersistedCoolSetpointC, 1431, IQXAThermostat),
        PROPERTY_MAP_MEMBER(kPersistedSystemMode, CQXAThermostat, systemMode_, VT_UI2),
        PROPERTY_MAP_MEMBER(kPersistedFanMode, CQXAThermostat, fanMode_, VT_UI2),
        PROPERTY_MAP_MEMBER(kPersistedHoldMode, CQXAThermostat, holdMode_, VT_UI2),
        PROPERTY_MAP_END(),
    };
    return map;
}

// Every byte is copied as it stands into a USHORT field, with no conversion. The length check
// comes before the first write, so a short reply fails with E_FAIL and leaves all fields
// unchanged.
HRESULT CQXAThermostat::ParseStatus(const BYTE* data, ULONG size) {
    if (!HasStatusBytes(size, 7)) return E_FAIL;
    status_ = data[0];
    temperature_ = data[1];
    heatSetpoint_ = data[2];
    coolSetpoint_ = data[3];
    systemMode_ = data[4];
    fanMode_ = data[5];
    holdMode_ = data[6];
    return S_OK;
}

// The value comes from the setup item for id_, not from type_. VariantInit first leaves the out
// value empty if that read fails.
STDMETHODIMP CQXAThermostat::get_Type(VARIANT* type) {
    if (!type) return E_POINTER;
    VariantInit(type);
    return ReadSetupItemOf(id_, sikThermostatType, type);
}

STDMETHODIMP CQXAThermostat::get_Status(VARIANT* status) { return IntegerOut(status_, status); }

// F and C getters of one field both convert the same stored raw byte, so the two always agree.
STDMETHODIMP CQXAThermostat::get_TemperatureF(VARIANT* temperature) {
    return TemperatureOut(temperature_, TemperatureScale::Fahrenheit, temperature);
}
STDMETHODIMP CQXAThermostat::get_TemperatureC(VARIANT* temperature) {
    return TemperatureOut(temperature_, TemperatureScale::Celsius, temperature);
}
STDMETHODIMP CQXAThermostat::get_HeatSetpointF(VARIANT* setpoint) {
    return TemperatureOut(heatSetpoint_, TemperatureScale::Fahrenheit, setpoint);
}
STDMETHODIMP CQXAThermostat::get_HeatSetpointC(VARIANT* setpoint) {
    return TemperatureOut(heatSetpoint_, TemperatureScale::Celsius, setpoint);
}
STDMETHODIMP CQXAThermostat::get_CoolSetpointF(VARIANT* setpoint) {
    return TemperatureOut(coolSetpoint_, TemperatureScale::Fahrenheit, setpoint);
}
STDMETHODIMP CQXAThermostat::get_CoolSetpointC(VARIANT* setpoint) {
    return TemperatureOut(coolSetpoint_, TemperatureScale::Celsius, setpoint);
}
STDMETHODIMP CQXAThermostat::get_SystemMode(VARIANT* mode) { return IntegerOut(systemMode_, mode); }
STDMETHODIMP CQXAThermostat::get_FanMode(VARIANT* mode) { return IntegerOut(fanMode_, mode); }
STDMETHODIMP CQXAThermostat::get_HoldMode(VARIANT* mode) { return IntegerOut(holdMode_, mode); }

// A value that TemperatureArgumentToRaw rejects returns its error before any command goes out. The
// four setpoint setters differ only in the command, scale, limit flag and pause that they pass
// here.
HRESULT CQXAThermostat::SetSetpoint(const SetpointCommand& setter, const VARIANT& value) {
    BYTE raw = 0;
    RETURN_IF_FAILED(TemperatureArgumentToRaw(value, setter.scale, setter.limited, &raw));
    return CommandThenRefresh(setter.command, raw, id_, setter.pauseMs, RootCollection::Thermostats, index_);
}

STDMETHODIMP CQXAThermostat::put_HeatSetpointF(VARIANT setpoint) { return SetSetpoint(kHeatF, setpoint); }
STDMETHODIMP CQXAThermostat::put_HeatSetpointC(VARIANT setpoint) { return SetSetpoint(kHeatC, setpoint); }
STDMETHODIMP CQXAThermostat::put_CoolSetpointF(VARIANT setpoint) { return SetSetpoint(kCoolF, setpoint); }
STDMETHODIMP CQXAThermostat::put_CoolSetpointC(VARIANT setpoint) { return SetSetpoint(kCoolC, setpoint); }

// The mode values are the controller's: passed on as a byte, never interpreted.
HRESULT CQXAThermostat::SetMode(BYTE command, const VARIANT& value) {
    // VariantChangeType to VT_UI1 fails on anything outside 0 to 255 or not numeric. Its error is
    // returned, so nothing is sent.
    velmora::Variant converted;
    RETURN_IF_FAILED(VariantChangeType(converted.Get(), const_cast<VARIANT*>(&value), 0, VT_UI1));
    // Modes go out with no pause.
    return CommandThenRefresh(command, V_UI1(converted.Get()), id_, 0, RootCollection::Thermostats, index_);
}

// System, fan and hold mode differ only in the command byte: 0x44, 0x45 or 0x46.
STDMETHODIMP CQXAThermostat::put_SystemMode(VARIANT mode) { return SetMode(kSystemModeCommand, mode); }
STDMETHODIMP CQXAThermostat::put_FanMode(VARIANT mode) { return SetMode(kFanModeCommand, mode); }
STDMETHODIMP CQXAThermostat::put_HoldMode(VARIANT mode) { return SetMode(kHoldModeCommand, mode); }
