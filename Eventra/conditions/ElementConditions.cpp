/*
 * Implements matching and the persisted property tables for the condition kinds whose events name
 * an element. Each Matches first rejects the event unless all settings are VT_I4 and the event
 * answers the kind's event interface. It then checks an optional number (alarm type or state) with
 * NumberPasses, and finally the element with ElementPasses, which compares the element's ID with
 * the setting. A -1 setting skips its read and passes. The kinds differ on an unreadable element:
 * areas, buttons and zones pass, units fail.
 */
#include "ElementConditions.h"

using namespace condition_detail;
using velmora::ComPtr;
using velmora::Variant;

// --- Alarm ---------------------------------------------------------------------------

const PropertyMapEntry* CEventAlarmCondition::PropertyMap() {
    // A static table, so the returned pointer outlives the call. It has one entry per VARIANT
    // setting, in the same order as the setting indexes.
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondAlarmType, 0x510, IEventAlarmCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondArea, 0x511, IEventAlarmCondition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventAlarmCondition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemAlarmEvent> alarm;
    if (FAILED(event->QueryInterface(IID_IQXASystemAlarmEvent, alarm.ReceiveVoid())) || !alarm) return false;
    Variant type, area;
    // A failed AlarmType read rejects the event only when the setting is not -1.
    if (!NumberPasses(s.values[0], IsAny(s.values[0]) ? S_OK : alarm->get_AlarmType(type.Get()), *type.Get()))
        return false;
    HRESULT hr = IsAny(s.values[1]) ? S_OK : alarm->get_Area(area.Get());
    // Passing true means an event whose area cannot be read still matches a specific area setting.
    return ElementPasses(s.values[1], hr, *area.Get(), IID_IQXAArea, true);
}

// --- All on / all off ----------------------------------------------------------------

const PropertyMapEntry* CEventAllOnOffCondition::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondState, 0x520, IEventAllOnOffCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondArea, 0x521, IEventAllOnOffCondition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventAllOnOffCondition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemAllOnOffEvent> allOnOff;
    if (FAILED(event->QueryInterface(IID_IQXASystemAllOnOffEvent, allOnOff.ReceiveVoid())) || !allOnOff) return false;
    Variant state, area;
    // State and area follow the alarm kind's steps exactly, reading through
    // IQXASystemAllOnOffEvent instead.
    if (!NumberPasses(s.values[0], IsAny(s.values[0]) ? S_OK : allOnOff->get_State(state.Get()), *state.Get()))
        return false;
    HRESULT hr = IsAny(s.values[1]) ? S_OK : allOnOff->get_Area(area.Get());
    return ElementPasses(s.values[1], hr, *area.Get(), IID_IQXAArea, true);
}

// --- Macro button --------------------------------------------------------------------

const PropertyMapEntry* CEventMacroButtonCondition::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondButton, 0x570, IEventMacroButtonCondition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventMacroButtonCondition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemMacroEvent> macro;
    if (FAILED(event->QueryInterface(IID_IQXASystemMacroEvent, macro.ReceiveVoid())) || !macro) return false;
    Variant button;
    HRESULT hr = IsAny(s.values[0]) ? S_OK : macro->get_Button(button.Get());
    // The button is the only setting, so an unset button (not VT_I4) rejects every event. A
    // setting of 5 matches a button whose ID compares equal to 5, and also matches an event whose
    // button cannot be read.
    return ElementPasses(s.values[0], hr, *button.Get(), IID_IQXAButton, true);
}

// --- Unit ----------------------------------------------------------------------------

const PropertyMapEntry* CEventUnitCondition::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondState, 0x5b0, IEventUnitCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondUnit, 0x5b1, IEventUnitCondition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventUnitCondition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemUnitEvent> unitEvent;
    if (FAILED(event->QueryInterface(IID_IQXASystemUnitEvent, unitEvent.ReceiveVoid())) || !unitEvent) return false;
    Variant state, unit;
    if (!NumberPasses(s.values[0], IsAny(s.values[0]) ? S_OK : unitEvent->get_State(state.Get()), *state.Get()))
        return false;
    HRESULT hr = IsAny(s.values[1]) ? S_OK : unitEvent->get_Unit(unit.Get());
    // Passing false means a setting of 3 with a failed get_Unit rejects the event, whereas the
    // zone kind below would match.
    return ElementPasses(s.values[1], hr, *unit.Get(), IID_IQXAUnit, false);
}

// --- Zone ----------------------------------------------------------------------------

const PropertyMapEntry* CEventZoneCondition::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedCondState, 0x5d0, IEventZoneCondition),
        PROPERTY_MAP_PROPERTY(kPersistedCondZone, 0x5d1, IEventZoneCondition),
        PROPERTY_MAP_END(),
    };
    return map;
}

bool CEventZoneCondition::Matches(const Settings& s, IDispatch* event) {
    if (!AllSet(s.values.data(), s.values.size()) || !event) return false;
    ComPtr<IQXASystemZoneEvent> zoneEvent;
    if (FAILED(event->QueryInterface(IID_IQXASystemZoneEvent, zoneEvent.ReceiveVoid())) || !zoneEvent) return false;
    Variant state, zone;
    if (!NumberPasses(s.values[0], IsAny(s.values[0]) ? S_OK : zoneEvent->get_State(state.Get()), *state.Get()))
        return false;
    HRESULT hr = IsAny(s.values[1]) ? S_OK : zoneEvent->get_Zone(zone.Get());
    // Zone events whose zone cannot be read match any zone setting, as with areas and buttons.
    return ElementPasses(s.values[1], hr, *zone.Get(), IID_IQXAZone, true);
}
