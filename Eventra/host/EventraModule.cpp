#include "EventraModule.h"
#include "EventraClasses.h"
#include "Eventra.h"
#include "com/Dispatch.h"
#include "com/Registrar.h"
#include "helpers/CommonHelpers.h"
#include "EventraHost.h"

using namespace velmora;

namespace {

HRESULT g_resourceLoad = E_UNEXPECTED;

std::vector<Replacement> Replacements() {
    return {
        {L"LIBID", GuidString(LIBID_EVENTRALib)},
        {L"CLSID_EVENTMANAGER", GuidString(CLSID_EventManager)},
        {L"CLSID_EVENTRULE", GuidString(CLSID_EventRule)},
        {L"CLSID_EVENTRULES", GuidString(CLSID_EventRules)},
        {L"CLSID_EVENTCONDITIONS", GuidString(CLSID_EventConditions)},
        {L"CLSID_EVENTHANDLERS", GuidString(CLSID_EventHandlers)},
        {L"CLSID_EVENTALARMCONDITION", GuidString(CLSID_EventAlarmCondition)},
        {L"CLSID_EVENTALLONOFFCONDITION", GuidString(CLSID_EventAllOnOffCondition)},
        {L"CLSID_EVENTANYCONDITION", GuidString(CLSID_EventAnyCondition)},
        {L"CLSID_EVENTBATTERYCONDITION", GuidString(CLSID_EventBatteryCondition)},
        {L"CLSID_EVENTDCMCONDITION", GuidString(CLSID_EventDCMCondition)},
        {L"CLSID_EVENTENERGYCONDITION", GuidString(CLSID_EventEnergyCondition)},
        {L"CLSID_EVENTMACROBUTTONCONDITION", GuidString(CLSID_EventMacroButtonCondition)},
        {L"CLSID_EVENTPHONECONDITION", GuidString(CLSID_EventPhoneCondition)},
        {L"CLSID_EVENTPOWERCONDITION", GuidString(CLSID_EventPowerCondition)},
        {L"CLSID_EVENTSECURITYCONDITION", GuidString(CLSID_EventSecurityCondition)},
        {L"CLSID_EVENTUNITCONDITION", GuidString(CLSID_EventUnitCondition)},
        {L"CLSID_EVENTX10CONDITION", GuidString(CLSID_EventX10Condition)},
        {L"CLSID_EVENTZONECONDITION", GuidString(CLSID_EventZoneCondition)},
        {L"CLSID_EVENTCOMPOSECONDITION", GuidString(CLSID_EventComposeCondition)},
    };
}

}  // namespace

bool EventraClassesAvailable() { return SUCCEEDED(g_resourceLoad); }
HRESULT EventraResourceLoadResult() { return g_resourceLoad; }

void EventraModuleStart(HINSTANCE instance) {
    ComModule::SetInstance(instance);
    HMODULE library = nullptr;
    g_resourceLoad = LoadComponentResourceLibrary(instance, &library);
}

void EventraModuleEnd() {}

HRESULT EventraRegister() {
    if (!EventraClassesAvailable()) return EventraResourceLoadResult();
    RETURN_IF_FAILED(RunRegistryScript(ComModule::Instance(), IDR_EVENTRA_REGISTRY, true, Replacements()));
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(GetModuleTypeLib(lib.Receive()));
    std::wstring path = ModulePath(ComModule::Instance());
    return RegisterTypeLib(lib.Get(), const_cast<LPOLESTR>(path.c_str()), nullptr);
}

HRESULT EventraUnregister() {
    if (!EventraClassesAvailable()) return EventraResourceLoadResult();
    UnRegisterTypeLib(LIBID_EVENTRALib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
    return RunRegistryScript(ComModule::Instance(), IDR_EVENTRA_REGISTRY, false, Replacements());
}

HRESULT EventraGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!EventraClassesAvailable()) return CLASS_E_CLASSNOTAVAILABLE;
    return GetClassObjectFromTable(EventraClassTable(), clsid, riid, ppv);
}
