/*
 * Lists every class the module serves together with its factory and finds a class object by
 * identifier. The manager, the rules, conditions and handlers collections, and the e-mail queue
 * use SINGLETON_CLASS_ENTRY, and every other class uses CLASS_ENTRY. CEventConditions builds its
 * prototypes through EventraClassObject.
 */
#include "EventraClasses.h"
#include "CodeConditions.h"
#include "ElementConditions.h"
#include "EventConditions.h"
#include "EmailQueue.h"
#include "EventEmailHandler.h"
#include "EventHandlers.h"
#include "EventManager.h"
#include "EventRule.h"
#include "EventRules.h"
#include "StateConditions.h"

using namespace velmora;

// Registration follows this order.
const ClassEntry* EventraClassTable() {
    // A function-local static, so the table is built on first use; the final null row ends every
    // walk over it.
    static const ClassEntry table[] = {
        SINGLETON_CLASS_ENTRY(CLSID_EventManager, CEventManager),
        CLASS_ENTRY(CLSID_EventRule, CEventRule),
        SINGLETON_CLASS_ENTRY(CLSID_EventRules, CEventRules),
        SINGLETON_CLASS_ENTRY(CLSID_EventConditions, CEventConditions),
        SINGLETON_CLASS_ENTRY(CLSID_EventHandlers, CEventHandlers),
        CLASS_ENTRY(CLSID_EventAlarmCondition, CEventAlarmCondition),
        CLASS_ENTRY(CLSID_EventAllOnOffCondition, CEventAllOnOffCondition),
        CLASS_ENTRY(CLSID_EventAnyCondition, CEventAnyCondition),
        CLASS_ENTRY(CLSID_EventBatteryCondition, CEventBatteryCondition),
        CLASS_ENTRY(CLSID_EventDCMCondition, CEventDCMCondition),
        CLASS_ENTRY(CLSID_EventEnergyCondition, CEventEnergyCondition),
        CLASS_ENTRY(CLSID_EventMacroButtonCondition, CEventMacroButtonCondition),
        CLASS_ENTRY(CLSID_EventPhoneCondition, CEventPhoneCondition),
        CLASS_ENTRY(CLSID_EventPowerCondition, CEventPowerCondition),
        CLASS_ENTRY(CLSID_EventSecurityCondition, CEventSecurityCondition),
        CLASS_ENTRY(CLSID_EventUnitCondition, CEventUnitCondition),
        CLASS_ENTRY(CLSID_EventX10Condition, CEventX10Condition),
        CLASS_ENTRY(CLSID_EventZoneCondition, CEventZoneCondition),
        CLASS_ENTRY(CLSID_EventComposeCondition, CEventComposeCondition),
        SINGLETON_CLASS_ENTRY(CLSID_EmailQueue, CEmailQueue),
        CLASS_ENTRY(CLSID_EventEmailHandler, CEventEmailHandler),
        CLASS_ENTRY(CLSID_EventEmailHandler2, CEventEmailHandler2),
        CLASS_ENTRY(CLSID_EventEmailHandler3, CEventEmailHandler3),
        {nullptr, nullptr},
    };
    return table;
}

IClassFactory* EventraClassObject(REFCLSID clsid) {
    // Calls the factory function of the first row whose identifier is equal; rows after it are
    // never looked at.
    for (const ClassEntry* e = EventraClassTable(); e->clsid; ++e) {
        if (IsEqualCLSID(*e->clsid, clsid)) return e->factory();
    }
    return nullptr;
}
