/*
 * Serves one temperature sensor element. ParseStatus stores four raw status bytes, and the getters
 * turn the raw temperature and set points into Fahrenheit or Celsius through TemperatureOut. The
 * setters convert an argument to raw, send the set-point command and refresh this sensor's entry.
 * Zone and unit links are looked up in the root collections on first use and cached under
 * elementLock_. Name and Display changes pass on to the linked zone, except while the calling
 * thread holds PersistLock. On and Off switch the output of a Type 0 sensor and refresh every
 * zone.
 */
#include "QXATemperatureSensor.h"
#include "ControllerMessage.h"
#include "ControllerModel.h"
#include "QXAServer.h"

using velmora::ComPtr;
using velmora::CritSecLock;

namespace {
// Both output commands are sent with a duration and the sensor id.
constexpr BYTE kOutputOnCommand = 0x41;
constexpr BYTE kOutputOffCommand = 0x40;
constexpr LONG kFirstSensorZoneType = 80;  // the sensor's Type counts from here
// Handed to RefreshInRootCollection to refresh the whole Zones collection.
constexpr ULONG kEveryZone = 0xFFFFFFFF;

// Every sensor set point waits a second for the controller before the sensor is read again;
// of the four, only a cool set point in Celsius is kept within 44 to 180.
constexpr SetpointCommand kHeatF = {kHeatSetpointCommand, TemperatureScale::Fahrenheit, false, 1000};
constexpr SetpointCommand kHeatC = {kHeatSetpointCommand, TemperatureScale::Celsius, false, 1000};
constexpr SetpointCommand kCoolF = {kCoolSetpointCommand, TemperatureScale::Fahrenheit, false, 1000};
constexpr SetpointCommand kCoolC = {kCoolSetpointCommand, TemperatureScale::Celsius, true, 1000};
}  // namespace

// Status is stored straight from status_ as VT_UI2; the rest go through IQXATemperatureSensor
// properties.
const PropertyMapEntry* CQXATemperatureSensor::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXATemperatureSensor),
        PROPERTY_MAP_MEMBER(kPersistedStatus, CQXATemperatureSensor, status_, VT_UI2),
        PROPERTY_MAP_PROPERTY(kPersistedType, 1408, IQXATemperatureSensor),
        PROPERTY_MAP_PROPERTY(kPersistedTemperatureF, 1412, IQXATemperatureSensor),
        PROPERTY_MAP_PROPERTY(kPersistedTemperatureC, 1413, IQXATemperatureSensor),
        PROPERTY_MAP_PROPERTY(kPersistedHeatSetpointF, 1414, IQXATemperatureSensor),
        PROPERTY_MAP_PROPERTY(kPersistedHeatSetpointC, 1415, IQXATemperatureSensor),
        PROPERTY_MAP_PROPERTY(kPersistedCoolSetpointF, 1416, IQXATemperatureSensor),
        PROPERTY_MAP_PROPERTY(kPersistedCoolSetpointC, 1417, IQXATemperatureSensor),
        PROPERTY_MAP_END(),
    };
    return map;
}

HRESULT CQXATemperatureSensor::ParseStatus(const BYTE* data, ULONG size) {
    // Too few status bytes give E_FAIL and leave all four fields as they were; otherwise bytes 0
    // to 3 are status, temperature, heat and cool set point, kept raw.
    if (!HasStatusBytes(size, 4)) return E_FAIL;
    status_ = data[0];
    temperature_ = data[1];
    heatSetpoint_ = data[2];
    coolSetpoint_ = data[3];
    return S_OK;
}

// Holds elementLock_ until the matching PersistUnlock and counts nesting; only the outermost lock
// records the thread, so nested persists on one thread keep one owner.
void CQXATemperatureSensor::PersistLock() {
    elementLock_.Enter();
    if (persistDepth_++ == 0) persistThread_ = GetCurrentThreadId();
}

void CQXATemperatureSensor::PersistUnlock() {
    // The thread is cleared only when the outermost lock is released; each PersistLock needs one
    // PersistUnlock on the same thread.
    if (--persistDepth_ == 0) persistThread_ = 0;
    elementLock_.Leave();
}

// Only the thread holding the lock for a load can find itself named here.
bool CQXATemperatureSensor::InsidePersistCall() {
    // Another thread waits here while a persist holds the lock, then sees depth 0, so it passes
    // its change on to the zone.
    CritSecLock lock(elementLock_);
    return persistDepth_ != 0 && persistThread_ == GetCurrentThreadId();
}

// Returns S_OK with zone set only for a real linked zone element; a failure, or S_FALSE for a
// placeholder or empty result, tells the caller to stop, and it is returned as is.
HRESULT CQXATemperatureSensor::ZoneToTell(ComPtr<IQXACollectionElement>* zone) {
    velmora::Variant found;
    const HRESULT hr = get_Zone(found.Get());
    RETURN_IF_FAILED(hr);
    // The placeholder is shared by every collection: never renamed for a sensor.
    if (hr != S_OK || found.Type() != VT_DISPATCH || !V_DISPATCH(found.Get())) return S_FALSE;
    RETURN_IF_FAILED(V_DISPATCH(found.Get())->QueryInterface(__uuidof(IQXACollectionElement), zone->ReceiveVoid()));
    return S_OK;
}

STDMETHODIMP CQXATemperatureSensor::put_FriendlyName(BSTR name) {
    RETURN_IF_FAILED(IQXACollectionElementImpl::put_FriendlyName(name));
    // While a persist runs on this thread, only the sensor's own value changes, so loaded values
    // are not written into the zone.
    if (InsidePersistCall()) return S_OK;
    ComPtr<IQXACollectionElement> zone;
    const HRESULT hr = ZoneToTell(&zone);
    // S_FALSE reaches the client as success, with the zone left alone.
    if (hr != S_OK) return hr;
    return zone->put_FriendlyName(name);
}

STDMETHODIMP CQXATemperatureSensor::put_Display(VARIANT_BOOL display) {
    RETURN_IF_FAILED(IQXACollectionElementImpl::put_Display(display));
    if (InsidePersistCall()) return S_OK;
    ComPtr<IQXACollectionElement> zone;
    const HRESULT hr = ZoneToTell(&zone);
    if (hr != S_OK) return hr;
    return zone->put_Display(display);
}

STDMETHODIMP CQXATemperatureSensor::get_Type(VARIANT* type) {
    if (!type) return E_POINTER;
    VariantInit(type);
    // The zone-type setup item of the sensor's id, minus 80: a stored 82 reads as Type 2; a value
    // that is not VT_I4 is returned unshifted.
    RETURN_IF_FAILED(ReadSetupItemOf(id_, sikZoneType, type));
    if (V_VT(type) == VT_I4) V_I4(type) -= kFirstSensorZoneType;
    return S_OK;
}

STDMETHODIMP CQXATemperatureSensor::get_Status(VARIANT* status) { return IntegerOut(status_, status); }

// Returns the cached link if set; otherwise looks it up, caches an element found with S_OK and
// hands out the cached pointer.
HRESULT CQXATemperatureSensor::Link(RootCollection which, USHORT number, ComPtr<IDispatch> CQXATemperatureSensor::*link,
                                    VARIANT* out) {
    {
        CritSecLock lock(elementLock_);
        if (this->*link) {
            V_VT(out) = VT_DISPATCH;
            return (this->*link).CopyTo(&V_DISPATCH(out));
        }
    }
    // Looked up without the lock: the collection may be filled or walked meanwhile.
    velmora::Variant found;
    const HRESULT hr = FindInRootCollection(which, number, found.Get());
    RETURN_IF_FAILED(hr);
    // A lookup that yields no object counts as E_UNEXPECTED.
    if (found.Type() != VT_DISPATCH || !V_DISPATCH(found.Get())) return E_UNEXPECTED;
    // A success other than S_OK is handed out but not cached, so the next call looks again.
    if (hr != S_OK) {
        *out = found.Detach();
        return hr;
    }
    CritSecLock lock(elementLock_);
    // Two first calls on two threads keep the first link made.
    if (!(this->*link)) this->*link = V_DISPATCH(found.Get());
    V_VT(out) = VT_DISPATCH;
    return (this->*link).CopyTo(&V_DISPATCH(out));
}

STDMETHODIMP CQXATemperatureSensor::get_Zone(VARIANT* zone) {
    if (!zone) return E_POINTER;
    VariantInit(zone);
    return Link(RootCollection::Zones, id_, &CQXATemperatureSensor::zone_, zone);
}

// The sensor's output unit: the zone-to-unit mapping of the controller's model. A unit that
// cannot be looked up is no unit (empty).
STDMETHODIMP CQXATemperatureSensor::get_Unit(VARIANT* unit) {
    if (!unit) return E_POINTER;
    VariantInit(unit);
    const HRESULT hr = Link(RootCollection::Units, ZoneToUnit(id_), &CQXATemperatureSensor::unit_, unit);
    // Any failure, from the mapping or the lookup, ends as S_OK with an empty VARIANT.
    if (SUCCEEDED(hr)) return hr;
    VariantClear(unit);
    return S_OK;
}

STDMETHODIMP CQXATemperatureSensor::get_TemperatureF(VARIANT* temperature) {
    // All six temperature getters read the raw bytes from the last ParseStatus; only the scale and
    // the byte differ.
    return TemperatureOut(temperature_, TemperatureScale::Fahrenheit, temperature);
}
STDMETHODIMP CQXATemperatureSensor::get_TemperatureC(VARIANT* temperature) {
    return TemperatureOut(temperature_, TemperatureScale::Celsius, temperature);
}
STDMETHODIMP CQXATemperatureSensor::get_HeatSetpointF(VARIANT* setpoint) {
    return TemperatureOut(heatSetpoint_, TemperatureScale::Fahrenheit, setpoint);
}
STDMETHODIMP CQXATemperatureSensor::get_HeatSetpointC(VARIANT* setpoint) {
    return TemperatureOut(heatSetpoint_, TemperatureScale::Celsius, setpoint);
}
STDMETHODIMP CQXATemperatureSensor::get_CoolSetpointF(VARIANT* setpoint) {
    return TemperatureOut(coolSetpoint_, TemperatureScale::Fahrenheit, setpoint);
}
STDMETHODIMP CQXATemperatureSensor::get_CoolSetpointC(VARIANT* setpoint) {
    return TemperatureOut(coolSetpoint_, TemperatureScale::Celsius, setpoint);
}

HRESULT CQXATemperatureSensor::SetSetpoint(const SetpointCommand& setter, const VARIANT& value) {
    BYTE raw = 0;
    // A rejected argument returns before any command is sent; limited brings in the 44 to 180
    // check of the cool Celsius setter.
    RETURN_IF_FAILED(TemperatureArgumentToRaw(value, setter.scale, setter.limited, &raw));
    // Sends the command with the raw value and sensor id, waits pauseMs, then refreshes this
    // sensor's entry by index_.
    return CommandThenRefresh(setter.command, raw, id_, setter.pauseMs, RootCollection::TemperatureSensors, index_);
}

STDMETHODIMP CQXATemperatureSensor::put_HeatSetpointF(VARIANT setpoint) { return SetSetpoint(kHeatF, setpoint); }
STDMETHODIMP CQXATemperatureSensor::put_HeatSetpointC(VARIANT setpoint) { return SetSetpoint(kHeatC, setpoint); }
STDMETHODIMP CQXATemperatureSensor::put_CoolSetpointF(VARIANT setpoint) { return SetSetpoint(kCoolF, setpoint); }
STDMETHODIMP CQXATemperatureSensor::put_CoolSetpointC(VARIANT setpoint) { return SetSetpoint(kCoolC, setpoint); }

// Only a sensor of Type 0 has an output to switch. The output shows in the zones' status.
HRESULT CQXATemperatureSensor::Output(BYTE command, const VARIANT& forTime) {
    velmora::Variant type;
    // A Type that cannot be read or is not an integer is refused just like a nonzero Type.
    if (FAILED(get_Type(type.Get())) || type.Type() != VT_I4 || V_I4(type.Get()) != 0) return CO_E_NOT_SUPPORTED;
    BYTE duration = 0;
    // An omitted time gives duration 0.
    RETURN_IF_FAILED(OptionalByteArgument(forTime, 0, &duration));
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, duration, id_));
    // Every zone is refreshed, because the output's state shows in the zones' status, not in this
    // sensor's.
    return RefreshInRootCollection(RootCollection::Zones, kEveryZone);
}

// On and Off differ only in the command byte.
STDMETHODIMP CQXATemperatureSensor::On(VARIANT forTime) { return Output(kOutputOnCommand, forTime); }
STDMETHODIMP CQXATemperatureSensor::Off(VARIANT forTime) { return Output(kOutputOffCommand, forTime); }
