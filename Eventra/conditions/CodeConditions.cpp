/*
 * Implements the matching and persistence tables of the three coded-event condition kinds. Each
 * Matches receives a snapshot of the condition's settings from Compare. It rejects the event
 * unless every setting is a VT_I4 and the event answers the kind's event interface, then tests the
 * settings in turn and stops at the first that fails. A setting of -1 skips its property read: the
 * helper still gets S_OK and an empty value, which it never examines because it tests for -1
 * first. Element settings (area, unit) go through ElementPasses, plain numbers through
 * NumberPasses.
 */
#include "CodeConditions.h"

using namespace condition_detail;
using velmora::ComPtr;
using velmora::Variant;

// --- Security ------------------------------------------------------------------------

const PropertyMapEntry* CEventSecurityCondition::PropertyMap() {
    // Static, so the pointer returned stays valid after the call. The three entries persist the
    // three VARIANT settings, and the END entry closes the table.
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondSecurityMode, 0x5a0, IEventSecurityCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondSecurityArea, 0x5a1, IEventSecurityCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondSecurityCode, 0x5a2, IEventSecurityCondition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventSecurityCondition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemSecurityEvent> security;
    if (FAILED(event->QueryInterface(IID_IQXASystemSecurityEvent, security.ReceiveVoid())) || !security) return false;
    // Only the arming that starts (with its exit delay) counts.
    Variant exitDelay;
    LONG delay = 0;
    // A failed read, a value holding no number, or any number other than 1 rejects the event. With
    // ExitDelay 0 nothing matches, even when every setting is -1.
    if (FAILED(security->get_ExitDelay(exitDelay.Get())) || !NumberOf(*exitDelay.Get(), &delay) || delay != 1)
        return false;
    const Variant& mode = s.values[0];
    const Variant& area = s.values[1];
    const Variant& code = s.values[2];
    Variant value;
    if (!NumberPasses(mode, IsAny(mode) ? S_OK : security->get_SecurityMode(value.Get()), *value.Get())) return false;
    if (!IsAny(code)) {
        Variant eventCode;
        // A code that cannot be read passes.
        if (SUCCEEDED(security->get_SecurityCode(eventCode.Get())) &&
            !NumberPasses(code, S_OK, *eventCode.Get()))
            return false;
    }
    Variant areaValue;
    HRESULT hr = IsAny(area) ? S_OK : security->get_Area(areaValue.Get());
    // Area is an element setting, so the event's area must be an IQXAArea object whose ID equals
    // the setting. Passing true lets an event whose area cannot be read still match.
    return ElementPasses(area, hr, *areaValue.Get(), IID_IQXAArea, true);
}

// --- X10 -----------------------------------------------------------------------------

const PropertyMapEntry* CEventX10Condition::PropertyMap() {
    // Four entries: the AllUnits flag is persisted beside the three VARIANT settings, though it
    // lives outside the settings array.
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondState, 0x5c0, IEventX10Condition),
        PROPERTY_MAP_PROPERTY(kPersistedCondAllUnits, 0x5c1, IEventX10Condition),
        PROPERTY_MAP_PROPERTY(kPersistedCondHouseCode, 0x5c2, IEventX10Condition),
        PROPERTY_MAP_PROPERTY(kPersistedCondUnit, 0x5c3, IEventX10Condition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventX10Condition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemX10Event> x10;
    if (FAILED(event->QueryInterface(IID_IQXASystemX10Event, x10.ReceiveVoid())) || !x10) return false;
    const Variant& state = s.values[0];
    const Variant& houseCode = s.values[1];
    const Variant& unit = s.values[2];
    Variant value;
    if (!NumberPasses(state, IsAny(state) ? S_OK : x10->get_State(value.Get()), *value.Get())) return false;
    VARIANT_BOOL allUnits = VARIANT_FALSE;
    // The flag must equal the event's AllUnits exactly, so a condition with AllUnits false rejects
    // an all-units event and the reverse. A failed read also rejects.
    if (FAILED(x10->get_AllUnits(&allUnits)) || allUnits != s.flag) return false;
    // Since the two are equal at this point, this branch is taken for every all-units event, and
    // house code and unit are not checked. Example: flag true, state setting 1, event state 1 with
    // AllUnits true matches whatever house code the event carries.
    if (allUnits == VARIANT_TRUE && s.flag == VARIANT_TRUE) return true;
    Variant house;
    if (!NumberPasses(houseCode, IsAny(houseCode) ? S_OK : x10->get_HouseCode(house.Get()), *house.Get())) return false;
    Variant unitValue;
    HRESULT hr = IsAny(unit) ? S_OK : x10->get_Unit(unitValue.Get());
    // Unlike the security area, a unit that cannot be read does not pass.
    return ElementPasses(unit, hr, *unitValue.Get(), IID_IQXAUnit, false);
}

// --- Compose code --------------------------------------------------------------------

const PropertyMapEntry* CEventComposeCondition::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondState, 0x540, IEventComposeCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondHouseCode, 0x541, IEventComposeCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondUnit, 0x542, IEventComposeCondition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventComposeCondition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemComposeEvent> compose;
    if (FAILED(event->QueryInterface(IID_IQXASystemComposeEvent, compose.ReceiveVoid())) || !compose) return false;
    Variant state, house, unit;
    // All three settings are plain numbers. A failed read of any setting that is not -1 rejects
    // the event.
    if (!NumberPasses(s.values[0], IsAny(s.values[0]) ? S_OK : compose->get_State(state.Get()), *state.Get()))
        return false;
    if (!NumberPasses(s.values[1], IsAny(s.values[1]) ? S_OK : compose->get_HouseCode(house.Get()), *house.Get()))
        return false;
    return NumberPasses(s.values[2], IsAny(s.values[2]) ? S_OK : compose->get_Unit(unit.Get()), *unit.Get());
}
