// The condition kinds that read the event's kind number as a state: battery, communicator
// (DCM), energy cost, phone line and power. Each maps the event's Type to its own states.
#pragma once
#include "EventConditionImpl.h"
#include "EventraResIds.h"

namespace condition_detail {
// The state an event kind means for a kind whose states are event kinds first..first+count-1
// (state 1 is kind `first`); 0 when the event is of no such kind.
LONG StateOfEvent(IDispatch* event, LONG first, LONG count);
// The common test of the state kinds; anyAllowed: -1 accepts every state.
bool StateMatches(const velmora::Variant& setting, IDispatch* event, LONG first, LONG count, bool anyAllowed);
}  // namespace condition_detail

#define STATE_CONDITION_CLASS(Class, Iface, Kind, NameId, FirstType, TypeCount, AnyAllowed)          \
    class Class : public IEventConditionImpl<Class, Iface, 1> {                                     \
    public:                                                                                          \
        static constexpr LONG kKind = Kind;                                                          \
        static constexpr UINT kNameId = NameId;                                                      \
        static const CLSID& PersistClassId() { return CLSID_##Class##_; }                            \
        static const PropertyMapEntry* PropertyMap();                                                \
        BEGIN_COM_MAP(Class)                                                                         \
            CONDITION_INTERFACES(Iface)                                                              \
        END_COM_MAP()                                                                                \
        CONDITION_SETTING(State, 0)                                                                  \
        bool Matches(const Settings& s, IDispatch* event) {                                         \
            return s.values[0].Type() == VT_I4 &&                                                    \
                   condition_detail::StateMatches(s.values[0], event, FirstType, TypeCount, AnyAllowed); \
        }                                                                                            \
        Class();                                                                                     \
    };

#define CLSID_CEventBatteryCondition_ CLSID_EventBatteryCondition
#define CLSID_CEventDCMCondition_ CLSID_EventDCMCondition
#define CLSID_CEventEnergyCondition_ CLSID_EventEnergyCondition
#define CLSID_CEventPhoneCondition_ CLSID_EventPhoneCondition
#define CLSID_CEventPowerCondition_ CLSID_EventPowerCondition

STATE_CONDITION_CLASS(CEventBatteryCondition, IEventBatteryCondition, 4, IDS_EVENTRA_COND_BATTERY, 7, 2, false)
STATE_CONDITION_CLASS(CEventDCMCondition, IEventDCMCondition, 5, IDS_EVENTRA_COND_DCM, 9, 2, false)
STATE_CONDITION_CLASS(CEventEnergyCondition, IEventEnergyCondition, 6, IDS_EVENTRA_COND_ENERGY, 11, 4, false)
STATE_CONDITION_CLASS(CEventPhoneCondition, IEventPhoneCondition, 8, IDS_EVENTRA_COND_PHONE, 1, 4, true)
STATE_CONDITION_CLASS(CEventPowerCondition, IEventPowerCondition, 9, IDS_EVENTRA_COND_POWER, 5, 2, false)

// Any event at all, whatever object is given.
class CEventAnyCondition : public IEventConditionImpl<CEventAnyCondition, IEventAnyCondition, 0> {
public:
    static constexpr LONG kKind = 3;
    static constexpr UINT kNameId = IDS_EVENTRA_COND_ANY;
    static const CLSID& PersistClassId() { return CLSID_EventAnyCondition; }
    static const PropertyMapEntry* PropertyMap();
    BEGIN_COM_MAP(CEventAnyCondition)
        CONDITION_INTERFACES(IEventAnyCondition)
    END_COM_MAP()
    bool Matches(const Settings&, IDispatch*) { return true; }
};
