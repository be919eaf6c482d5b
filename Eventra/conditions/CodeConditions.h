// The condition kinds of coded events: security arming, X10 codes and compose codes.
#pragma once
#include "EventConditionImpl.h"
#include "EventraResIds.h"

// The third template argument is the number of VARIANT settings. The CONDITION_SETTING indexes 0
// to 2 below are the positions Matches reads as mode, area and code.
class CEventSecurityCondition : public IEventConditionImpl<CEventSecurityCondition, IEventSecurityCondition, 3> {
public:
    // The number get_Type reports for this kind. kNameId is the string resource that get_Name
    // loads.
    static constexpr LONG kKind = 10;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_SECURITY;
    static const CLSID& PersistClassId() { return CLSID_EventSecurityCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventSecurityCondition)
        CONDITION_INTERFACES(IEventSecurityCondition)
    END_COM_MAP()
    CONDITION_SETTING(SecurityMode, 0)
    CONDITION_SETTING(Area, 1)
    CONDITION_SETTING(SecurityCode, 2)
    bool Matches(const Settings& settings, IDispatch* event);
};

// State, house code and unit are VARIANT settings; AllUnits is a flag, false when new.
class CEventX10Condition : public IEventConditionImpl<CEventX10Condition, IEventX10Condition, 3> {
public:
    static constexpr LONG kKind = 12;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_X10;
    static const CLSID& PersistClassId() { return CLSID_EventX10Condition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventX10Condition)
        CONDITION_INTERFACES(IEventX10Condition)
    END_COM_MAP()
    CONDITION_SETTING(State, 0)
    CONDITION_SETTING(HouseCode, 1)
    CONDITION_SETTING(Unit, 2)
    STDMETHODIMP put_AllUnits(VARIANT_BOOL value) override { return PutFlag(value); }
    // AllUnits reads and writes the flag field of Settings under the same lock as the other
    // settings, which is why the array holds only three values.
    STDMETHODIMP get_AllUnits(VARIANT_BOOL* value) override { return GetFlag(value); }
    bool Matches(const Settings& settings, IDispatch* event);
};

// Has the same three settings as the X10 kind but no AllUnits flag, so all three are tested as
// plain numbers.
class CEventComposeCondition : public IEventConditionImpl<CEventComposeCondition, IEventComposeCondition, 3> {
public:
    static constexpr LONG kKind = 15;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_COMPOSE;
    static const CLSID& PersistClassId() { return CLSID_EventComposeCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventComposeCondition)
        CONDITION_INTERFACES(IEventComposeCondition)
    END_COM_MAP()
    CONDITION_SETTING(State, 0)
    CONDITION_SETTING(HouseCode, 1)
    CONDITION_SETTING(Unit, 2)
    bool Matches(const Settings& settings, IDispatch* event);
};
