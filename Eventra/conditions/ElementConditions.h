// The condition kinds that test an element the event names (area, button, unit, zone),
// besides a number: alarm, all on/off, macro button, unit and zone.
#pragma once
#include "EventConditionImpl.h"
#include "EventraResIds.h"

class CEventAlarmCondition : public IEventConditionImpl<CEventAlarmCondition, IEventAlarmCondition, 2> {
public:
    // Reported by get_Type. kNameId is the string resource get_Name returns, and PersistClassId
    // identifies the kind when it is persisted.
    static constexpr LONG kKind = 1;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_ALARM;
    static const CLSID& PersistClassId() { return CLSID_EventAlarmCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventAlarmCondition)
        CONDITION_INTERFACES(IEventAlarmCondition)
    END_COM_MAP()
    CONDITION_SETTING(AlarmType, 0)
    CONDITION_SETTING(Area, 1)
    bool Matches(const Settings& settings, IDispatch* event);
};

// Same shape as the alarm kind, with State in place of AlarmType.
class CEventAllOnOffCondition : public IEventConditionImpl<CEventAllOnOffCondition, IEventAllOnOffCondition, 2> {
public:
    static constexpr LONG kKind = 2;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_ALL_ON_OFF;
    static const CLSID& PersistClassId() { return CLSID_EventAllOnOffCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventAllOnOffCondition)
        CONDITION_INTERFACES(IEventAllOnOffCondition)
    END_COM_MAP()
    CONDITION_SETTING(State, 0)
    CONDITION_SETTING(Area, 1)
    bool Matches(const Settings& settings, IDispatch* event);
};

// Holds one setting only, the button, so Matches reads just s.values[0].
class CEventMacroButtonCondition
    : public IEventConditionImpl<CEventMacroButtonCondition, IEventMacroButtonCondition, 1> {
public:
    static constexpr LONG kKind = 7;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_MACRO_BUTTON;
    static const CLSID& PersistClassId() { return CLSID_EventMacroButtonCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventMacroButtonCondition)
        CONDITION_INTERFACES(IEventMacroButtonCondition)
    END_COM_MAP()
    CONDITION_SETTING(Button, 0)
    bool Matches(const Settings& settings, IDispatch* event);
};

// The unit setting at index 1 is matched against an IQXAUnit element's ID. A unit that cannot be
// read fails the match.
class CEventUnitCondition : public IEventConditionImpl<CEventUnitCondition, IEventUnitCondition, 2> {
public:
    static constexpr LONG kKind = 11;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_UNIT;
    static const CLSID& PersistClassId() { return CLSID_EventUnitCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventUnitCondition)
        CONDITION_INTERFACES(IEventUnitCondition)
    END_COM_MAP()
    CONDITION_SETTING(State, 0)
    CONDITION_SETTING(Unit, 1)
    bool Matches(const Settings& settings, IDispatch* event);
};

// The zone setting at index 1 is matched against an IQXAZone element's ID. A zone that cannot be
// read passes.
class CEventZoneCondition : public IEventConditionImpl<CEventZoneCondition, IEventZoneCondition, 2> {
public:
    static constexpr LONG kKind = 13;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_ZONE;
    static const CLSID& PersistClassId() { return CLSID_EventZoneCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventZoneCondition)
        CONDITION_INTERFACES(IEventZoneCondition)
    END_COM_MAP()
    CONDITION_SETTING(State, 0)
    CONDITION_SETTING(Zone, 1)
    bool Matches(const Settings& settings, IDispatch* event);
};
