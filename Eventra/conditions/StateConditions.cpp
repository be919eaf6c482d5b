/*
 * Holds the match test shared by the state-based condition kinds and gives each kind its persisted
 * property map. Each state kind owns a run of consecutive system-event Type numbers. StateOfEvent
 * turns an event's Type into a 1-based state within that run. StateMatches then compares that
 * state with the condition's stored State setting.
 */
#include "StateConditions.h"

using velmora::ComPtr;
using velmora::Variant;

namespace condition_detail {

LONG StateOfEvent(IDispatch* event, LONG first, LONG count) {
    if (!event) return 0;
    ComPtr<IQXASystemEvent> systemEvent;
    if (FAILED(event->QueryInterface(IID_IQXASystemEvent, systemEvent.ReceiveVoid())) || !systemEvent) return 0;
    Variant type;
    LONG kind = 0;
    if (FAILED(systemEvent->get_Type(type.Get())) || !NumberOf(*type.Get(), &kind)) return 0;
    // Example with the battery kind's run (first 7, count 2): Type 7 gives state 1, Type 8 gives
    // 2, and Type 6 or 9 gives 0.
    return kind >= first && kind < first + count ? kind - first + 1 : 0;
}

bool StateMatches(const Variant& setting, IDispatch* event, LONG first, LONG count, bool anyAllowed) {
    LONG state = StateOfEvent(event, first, count);
    // An event outside the run never matches, even when the setting would accept every state.
    if (state == 0) return false;
    if (anyAllowed && IsAny(setting)) return true;
    Variant value(state);
    // VarCmp compares numerically, so the setting matches only when it equals the state's number.
    return VarCmp(const_cast<VARIANT*>(setting.Get()), value.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

}  // namespace condition_detail

// Each state kind persists only its State setting, under the dispid given for its class.
#define STATE_CONDITION_MAP(Class, Iface, dispid)                                   \
    const PropertyMapEntry* Class::PropertyMap() {                                  \
        static const PropertyMapEntry map[] = {                                     \
            PROPERTY_MAP_PROPERTY(kPersistedCondState, dispid, Iface),              \
            PROPERTY_MAP_END(),                                                     \
        };                                                                          \
        return map;                                                                 \
    }

STATE_CONDITION_MAP(CEventBatteryCondition, IEventBatteryCondition, 0x530)
STATE_CONDITION_MAP(CEventDCMCondition, IEventDCMCondition, 0x550)
STATE_CONDITION_MAP(CEventEnergyCondition, IEventEnergyCondition, 0x560)
STATE_CONDITION_MAP(CEventPhoneCondition, IEventPhoneCondition, 0x580)
STATE_CONDITION_MAP(CEventPowerCondition, IEventPowerCondition, 0x590)

CEventBatteryCondition::CEventBatteryCondition() = default;
CEventDCMCondition::CEventDCMCondition() = default;
CEventEnergyCondition::CEventEnergyCondition() = default;
CEventPowerCondition::CEventPowerCondition() = default;
// A new phone condition accepts every phone-line event.
CEventPhoneCondition::CEventPhoneCondition() { InitialSetting(0, -1); }

// The any condition has no settings, so its map persists nothing.
const PropertyMapEntry* CEventAnyCondition::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_END(),
    };
    return map;
}
