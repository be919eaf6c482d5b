/*
 * Lists the COM classes the service program serves and gives the host access to the process's
 * single CQXAServer object. The class table pairs each class identifier with its implementation,
 * marking the server, the two communication handlers and the two event collections as singletons.
 * The other functions ask the CQXAServer singleton factory for the object it already holds,
 * without creating one, and then either report whether the factory is empty or ask the object to
 * wait for its status delivery or to end its extensions. Each of those does nothing when no root
 * object is found.
 */
#include "ServiceClasses.h"
#include "QXAServer.h"
#include "CommHandlerSerial.h"
#include "CommHandlerNetwork.h"
#include "QXAArea.h"
#include "QXAButton.h"
#include "QXAButtons.h"
#include "QXACodes.h"
#include "QXAThermostats.h"
#include "QXAUnits.h"
#include "QXAAreas.h"
#include "QXAExpansions.h"
#include "QXAMessages.h"
#include "QXAZones.h"
#include "QXASystemEvents.h"
#include "QXAEvents.h"
#include "QXACode.h"
#include "QXACollectionElement.h"
#include "QXAExpansion.h"
#include "QXAMessage.h"
#include "QXAZone.h"
#include "QXACounterUnit.h"
#include "QXAExpansionUnit.h"
#include "QXAUnit.h"
#include "QXAVoltageUnit.h"
#include "QXAX10Unit.h"
#include "QXATemperatureSensor.h"
#include "QXATemperatureSensors.h"
#include "QXAThermostat.h"
#include "QXAEvent.h"
#include "QXAAccessEvent.h"
#include "QXAAlarmEvent.h"
#include "QXAArmEvent.h"
#include "QXABypassEvent.h"
#include "QXAMessageEvent.h"
#include "QXARestoreEvent.h"
#include "QXATroubleEvent.h"
#include "QXASystemEvent.h"
#include "QXASystemMacroEvent.h"
#include "QXASystemAlarmEvent.h"
#include "QXASystemZoneEvent.h"
#include "QXASystemUnitEvent.h"
#include "QXASystemX10Event.h"
#include "QXASystemSecurityEvent.h"
#include "QXASystemAllOnOffEvent.h"
#include "QXASystemComposeEvent.h"
#include "QXAAudioSource.h"
#include "QXAAudioSources.h"
#include "QXAAudioZone.h"
#include "QXAAudioZones.h"

using namespace velmora;

// A function-local static, built on the first call; every caller gets the same array, ended by the
// entry whose two fields are null.
const ClassEntry* ServiceClassTable() {
    static const ClassEntry table[] = {
        SINGLETON_CLASS_ENTRY(CLSID_QXAServer, CQXAServer),
        SINGLETON_CLASS_ENTRY(CLSID_QXACommHandlerSerial, CQXACommHandlerSerial),
        SINGLETON_CLASS_ENTRY(CLSID_QXACommHandlerNetwork, CQXACommHandlerNetwork),
        CLASS_ENTRY(CLSID_QXACollectionElement, CQXACollectionElement),
        CLASS_ENTRY(CLSID_QXAButton, CQXAButton),
        CLASS_ENTRY(CLSID_QXACode, CQXACode),
        CLASS_ENTRY(CLSID_QXAZone, CQXAZone),
        CLASS_ENTRY(CLSID_QXAArea, CQXAArea),
        CLASS_ENTRY(CLSID_QXAMessage, CQXAMessage),
        CLASS_ENTRY(CLSID_QXAExpansion, CQXAExpansion),
        CLASS_ENTRY(CLSID_QXAUnit, CQXAUnit),
        CLASS_ENTRY(CLSID_QXAX10Unit, CQXAX10Unit),
        CLASS_ENTRY(CLSID_QXAVoltageUnit, CQXAVoltageUnit),
        CLASS_ENTRY(CLSID_QXAExpansionUnit, CQXAExpansionUnit),
        CLASS_ENTRY(CLSID_QXACounterUnit, CQXACounterUnit),
        CLASS_ENTRY(CLSID_QXAThermostat, CQXAThermostat),
        CLASS_ENTRY(CLSID_QXATemperatureSensor, CQXATemperatureSensor),
        CLASS_ENTRY(CLSID_QXAAudioSource, CQXAAudioSource),
        CLASS_ENTRY(CLSID_QXAAudioZone, CQXAAudioZone),
        CLASS_ENTRY(CLSID_QXAUnits, CQXAUnits),
        CLASS_ENTRY(CLSID_QXAThermostats, CQXAThermostats),
        CLASS_ENTRY(CLSID_QXAButtons, CQXAButtons),
        CLASS_ENTRY(CLSID_QXACodes, CQXACodes),
        CLASS_ENTRY(CLSID_QXAZones, CQXAZones),
        SINGLETON_CLASS_ENTRY(CLSID_QXAEvents, CQXAEvents),
        SINGLETON_CLASS_ENTRY(CLSID_QXASystemEvents, CQXASystemEvents),
        CLASS_ENTRY(CLSID_QXAAreas, CQXAAreas),
        CLASS_ENTRY(CLSID_QXAMessages, CQXAMessages),
        CLASS_ENTRY(CLSID_QXAExpansions, CQXAExpansions),
        CLASS_ENTRY(CLSID_QXATemperatureSensors, CQXATemperatureSensors),
        CLASS_ENTRY(CLSID_QXAAudioSources, CQXAAudioSources),
        CLASS_ENTRY(CLSID_QXAAudioZones, CQXAAudioZones),
        CLASS_ENTRY(CLSID_QXAEvent, CQXAEvent),
        CLASS_ENTRY(CLSID_QXAAccessEvent, CQXAAccessEvent),
        CLASS_ENTRY(CLSID_QXAAlarmEvent, CQXAAlarmEvent),
        CLASS_ENTRY(CLSID_QXAArmEvent, CQXAArmEvent),
        CLASS_ENTRY(CLSID_QXABypassEvent, CQXABypassEvent),
        CLASS_ENTRY(CLSID_QXAMessageEvent, CQXAMessageEvent),
        CLASS_ENTRY(CLSID_QXARestoreEvent, CQXARestoreEvent),
        CLASS_ENTRY(CLSID_QXATroubleEvent, CQXATroubleEvent),
        CLASS_ENTRY(CLSID_QXASystemEvent, CQXASystemEvent),
        CLASS_ENTRY(CLSID_QXASystemMacroEvent, CQXASystemMacroEvent),
        CLASS_ENTRY(CLSID_QXASystemAlarmEvent, CQXASystemAlarmEvent),
        CLASS_ENTRY(CLSID_QXASystemZoneEvent, CQXASystemZoneEvent),
        CLASS_ENTRY(CLSID_QXASystemUnitEvent, CQXASystemUnitEvent),
        CLASS_ENTRY(CLSID_QXASystemX10Event, CQXASystemX10Event),
        CLASS_ENTRY(CLSID_QXASystemSecurityEvent, CQXASystemSecurityEvent),
        CLASS_ENTRY(CLSID_QXASystemAllOnOffEvent, CQXASystemAllOnOffEvent),
        CLASS_ENTRY(CLSID_QXASystemComposeEvent, CQXASystemComposeEvent),
        {nullptr, nullptr},
    };
    return table;
}

// Returns the factory's result as it stands; the callers below treat anything but S_OK with a
// non-null pointer as no root object.
HRESULT GetProcessRootObject(IQXAServerConfig** out) {
    return CCustomComClassFactorySingleton<CQXAServer>::FindExisting(__uuidof(IQXAServerConfig),
                                                                      reinterpret_cast<void**>(out));
}

// True while the CQXAServer singleton factory does not report itself occupied.
bool ProcessRootObjectEnded() { return !CCustomComClassFactorySingleton<CQXAServer>::Occupied(); }

// Passes timeoutMs on to the root object's WaitStatusDelivered; without a root object it returns
// at once.
void WaitRootStatusDelivered(DWORD timeoutMs) {
    ComPtr<IQXAServerConfig> config;
    if (GetProcessRootObject(config.Receive()) != S_OK || !config) return;
    // The class's own singleton: its IQXAServerConfig is the root object's IQXAServer.
    static_cast<CQXAServer*>(static_cast<IQXAServer*>(config.Get()))->WaitStatusDelivered(timeoutMs);
}

// Same lookup as WaitRootStatusDelivered; the reference taken is released when config goes out of
// scope.
void EndRootExtensions() {
    ComPtr<IQXAServerConfig> config;
    if (GetProcessRootObject(config.Receive()) != S_OK || !config) return;
    static_cast<CQXAServer*>(static_cast<IQXAServer*>(config.Get()))->EndExtensions();
}
