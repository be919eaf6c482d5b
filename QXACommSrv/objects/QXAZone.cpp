/*
 * Implements a controller zone object. The zone status reply is parsed into a status byte and a
 * loop reading, and the condition, alarm, arming and trouble properties are read as bit fields of
 * that byte. Area and type come from the setup for zones numbered up to the model's base zone
 * count, and from the model's system-zone table above it; SystemZone makes that choice by
 * returning S_FALSE for a regular zone. Bypass and restore check the security code, send the
 * command with the zone number, then have the root zones collection read this zone again.
 */
#include "QXAZone.h"
#include "ControllerMessage.h"
#include "ControllerModel.h"
#include "ElementCommands.h"
#include "QXAServer.h"
#include "SecurityCode.h"
#include "SystemZones.h"

using velmora::ComPtr;

namespace {
constexpr BYTE kBypassCommand = 4;
constexpr BYTE kRestoreCommand = 5;
// Zone status byte: bits 0-1 current condition, 2-3 alarm status, 4-5 arming status, 6 trouble.
constexpr int kConditionShift = 0;
constexpr int kAlarmShift = 2;
constexpr int kArmingShift = 4;
constexpr USHORT kHadTroubleBit = 0x40;
}  // namespace

const PropertyMapEntry* CQXAZone::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAZone),
        PROPERTY_MAP_PROPERTY(kPersistedArea, 1456, IQXAZone),
        PROPERTY_MAP_PROPERTY(kPersistedType, 1457, IQXAZone),
        PROPERTY_MAP_MEMBER(kPersistedStatus, CQXAZone, status_, VT_UI2),
        PROPERTY_MAP_PROPERTY(kPersistedCurrCondition, 1458, IQXAZone),
        PROPERTY_MAP_PROPERTY(kPersistedAlarmStatus, 1459, IQXAZone),
        PROPERTY_MAP_PROPERTY(kPersistedArmingStatus, 1460, IQXAZone),
        PROPERTY_MAP_PROPERTY(kPersistedHadTrouble, 1461, IQXAZone),
        PROPERTY_MAP_MEMBER(kPersistedLoopReading, CQXAZone, loopReading_, VT_UI2),
        PROPERTY_MAP_END(),
    };
    return map;
}

HRESULT CQXAZone::ParseStatus(const BYTE* data, ULONG size) {
    // A reply shorter than two bytes fails and leaves both stored values unchanged.
    if (!HasStatusBytes(size, 2)) return E_FAIL;
    status_ = data[0];
    loopReading_ = data[1];
    return S_OK;
}

HRESULT CQXAZone::SystemZone(SystemZoneRow* row) {
    const ControllerModelState model = GetControllerModel();
    // With no model record the count is 0, and the test below never takes the regular-zone path.
    const USHORT regularZones = model.record ? model.record->BaseZoneCount : 0;
    const USHORT id = id_;
    // Example: with 16 base zones, zone 16 is regular (S_FALSE) and zone 17 becomes row 1 of the
    // table. Without a record, zone 17 asks for row 17.
    if (model.record && id <= regularZones) return S_FALSE;
    // The row number is the zone number minus the regular count. E_FAIL for a model class with no
    // table and E_INVALIDARG for a row past the table reach the caller unchanged.
    return GetSystemZoneRow(model.modelClass, regularZones, static_cast<ULONG>(id) - regularZones, row);
}

STDMETHODIMP CQXAZone::get_Area(VARIANT* area) {
    if (!area) return E_POINTER;
    VariantInit(area);
    velmora::Variant number;
    SystemZoneRow row;
    const HRESULT hr = SystemZone(&row);
    // S_FALSE is a success code, so it passes here and picks the setup branch below.
    RETURN_IF_FAILED(hr);
    if (hr == S_FALSE) {
        RETURN_IF_FAILED(ReadSetupItemOf(id_, sikZoneArea, number.Get()));
    } else {
        V_VT(number.Get()) = VT_I4;
        V_I4(number.Get()) = row.area;
    }
    ComPtr<IQXACollection> areas;
    RETURN_IF_FAILED(GetRootCollection(RootCollection::Areas, &areas));
    // By position: the areas collection holds area k at position k.
    return areas->Item(*number.Get(), NoKey(), area);
}

STDMETHODIMP CQXAZone::get_Type(VARIANT* type) {
    if (!type) return E_POINTER;
    VariantInit(type);
    SystemZoneRow row;
    const HRESULT hr = SystemZone(&row);
    if (hr == S_FALSE) return ReadSetupItemOf(id_, sikZoneType, type);
    // The caller still receives E_FAIL from the next line, but the out value already holds 255.
    if (hr == E_FAIL) {
        // A model class without a system-zone table.
        V_VT(type) = VT_I4;
        V_I4(type) = 255;
    }
    RETURN_IF_FAILED(hr);
    V_VT(type) = VT_I4;
    V_I4(type) = row.type;
    return S_OK;
}

HRESULT CQXAZone::StatusBits(int shift, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    V_VT(value) = VT_I4;
    // Each field is two bits wide. Example: status 0x1B gives condition 3, alarm status 2 and
    // arming status 1.
    V_I4(value) = (status_ >> shift) & 3;
    return S_OK;
}

STDMETHODIMP CQXAZone::get_CurrCondition(VARIANT* condition) { return StatusBits(kConditionShift, condition); }
STDMETHODIMP CQXAZone::get_AlarmStatus(VARIANT* status) { return StatusBits(kAlarmShift, status); }
STDMETHODIMP CQXAZone::get_ArmingStatus(VARIANT* status) { return StatusBits(kArmingShift, status); }

STDMETHODIMP CQXAZone::get_HadTrouble(VARIANT_BOOL* hadTrouble) {
    if (!hadTrouble) return E_POINTER;
    *hadTrouble = (status_ & kHadTroubleBit) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CQXAZone::get_LoopReading(VARIANT* reading) { return IntegerOut(loopReading_, reading); }

// Area.Zones renumbers the zones it lists (their Index becomes their place in the area's list),
// so the refresh finds this zone's place in the root object's collection by its number; a zone
// that is not there is not refreshed (S_FALSE).
HRESULT CQXAZone::SecurityCommand(BYTE command, const VARIANT& securityCode) {
    BYTE user = 0;
    RETURN_IF_FAILED(CheckSecurityCode(securityCode, &user));
    const USHORT id = id_;
    // The user number taken from the security code goes out as parameter 1 and the zone number as
    // parameter 2. Nothing is refreshed if the send fails.
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, user, id));
    ComPtr<IQXACollection> zones;
    RETURN_IF_FAILED(GetRootCollection(RootCollection::Zones, &zones));
    ULONG position = 0;
    // The zone is looked up by its number, with index_ also passed. A position of 0 means the zone
    // was not found.
    RETURN_IF_FAILED(FindPositionById(zones.Get(), id, index_, &position));
    if (position == 0) return S_FALSE;
    return RefreshInRootCollection(RootCollection::Zones, position);
}

STDMETHODIMP CQXAZone::Bypass(VARIANT securityCode) { return SecurityCommand(kBypassCommand, securityCode); }
STDMETHODIMP CQXAZone::Restore(VARIANT securityCode) { return SecurityCommand(kRestoreCommand, securityCode); }
