/*
 * Runs module start-up, registration and class-object requests for Eventra.dll, all depending on
 * whether the resource library loaded. EventraModuleStart records the instance and stores the load
 * result in g_resourceLoad. When that load failed, the later entry points return its result, or
 * CLASS_E_CLASSNOTAVAILABLE for class objects. Registration runs the registry script with the
 * Replacements tokens and then registers the embedded type library. Unregistration first restores
 * or removes the interface keys and then runs the script with its register flag false.
 */
#include "EventraModule.h"
#include "EventraClasses.h"
#include "Eventra.h"
#include "com/Dispatch.h"
#include "com/Registrar.h"
#include "helpers/CommonHelpers.h"
#include "EventraHost.h"

using namespace velmora;

namespace {

// Stays E_UNEXPECTED until EventraModuleStart runs, so any call made before module start reports
// the classes as unavailable.
HRESULT g_resourceLoad = E_UNEXPECTED;

// Tokens the registry script is expanded with, each mapped to the string form of one identifier;
// registering and unregistering use the same list.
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
        {L"CLSID_EMAILQUEUE", GuidString(CLSID_EmailQueue)},
        {L"CLSID_EVENTEMAILHANDLER", GuidString(CLSID_EventEmailHandler)},
        {L"CLSID_EVENTEMAILHANDLER2", GuidString(CLSID_EventEmailHandler2)},
        {L"CLSID_EVENTEMAILHANDLER3", GuidString(CLSID_EventEmailHandler3)},
    };
}

// The library repeats the service's interfaces under their identifiers; registering it points
// them at this library, which describes them alike. Unregistering gives them back to the
// service's library (when that is registered) instead of removing them, so the service's
// clients keep their marshalling; the module's own interfaces and its library entry go.
HRESULT UnregisterTypeLibrary() {
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(GetModuleTypeLib(lib.Receive()));
    ComPtr<ITypeLib> service;
    // The service's library is optional; when it is not registered, every marshalled interface key
    // of this library is deleted instead of handed back.
    if (FAILED(LoadRegTypeLib(LIBID_QXACOMMSRVLib, 1, 0, LOCALE_NEUTRAL, service.Receive()))) service.Reset();
    const std::wstring serviceLib = GuidString(LIBID_QXACOMMSRVLib);
    const UINT count = lib->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        if (FAILED(lib->GetTypeInfo(i, info.Receive())) || FAILED(info->GetTypeAttr(&attr))) continue;
        const GUID guid = attr->guid;
        // Only dispatch and OLE-automation interfaces are handled; all other type infos are
        // skipped.
        const bool marshalled = attr->typekind == TKIND_DISPATCH ||
                                (attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION));
        info->ReleaseTypeAttr(attr);
        if (!marshalled) continue;
        const std::wstring key = L"Interface\\" + GuidString(guid);
        ComPtr<ITypeInfo> theirs;
        // An interface that the service's library also describes gets its TypeLib value pointed
        // back at that library and keeps the rest of its key.
        if (service && SUCCEEDED(service->GetTypeInfoOfGuid(guid, theirs.Receive()))) {
            RegSetKeyValueW(HKEY_CLASSES_ROOT, (key + L"\\TypeLib").c_str(), nullptr, REG_SZ, serviceLib.c_str(),
                            static_cast<DWORD>((serviceLib.size() + 1) * sizeof(wchar_t)));
            continue;
        }
        RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
    }
    const std::wstring libKey = L"TypeLib\\" + GuidString(LIBID_EVENTRALib);
    // The module's own TypeLib key is removed last, after all of its interfaces have been handled.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, libKey.c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, libKey.c_str());
    return S_OK;
}

}  // namespace

bool EventraClassesAvailable() { return SUCCEEDED(g_resourceLoad); }
HRESULT EventraResourceLoadResult() { return g_resourceLoad; }

void EventraModuleStart(HINSTANCE instance) {
    ComModule::SetInstance(instance);
    HMODULE library = nullptr;
    // A failure here turns off class objects and registration for the life of the process.
    g_resourceLoad = LoadComponentResourceLibrary(instance, &library);
}

void EventraModuleEnd() {}

HRESULT EventraRegister() {
    if (!EventraClassesAvailable()) return EventraResourceLoadResult();
    // The script runs before the type library is registered, so a script failure leaves the type
    // library unregistered.
    RETURN_IF_FAILED(RunRegistryScript(ComModule::Instance(), IDR_EVENTRA_REGISTRY, true, Replacements()));
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(GetModuleTypeLib(lib.Receive()));
    std::wstring path = ModulePath(ComModule::Instance());
    // RegisterTypeLib is given the DLL's own path, so the library is registered as embedded in the
    // module.
    return RegisterTypeLib(lib.Get(), const_cast<LPOLESTR>(path.c_str()), nullptr);
}

HRESULT EventraUnregister() {
    if (!EventraClassesAvailable()) return EventraResourceLoadResult();
    // Its result is ignored; the script below still runs and decides the return value.
    UnregisterTypeLibrary();
    return RunRegistryScript(ComModule::Instance(), IDR_EVENTRA_REGISTRY, false, Replacements());
}

HRESULT EventraGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // *ppv is cleared first, so it is null on every failure path.
    if (!EventraClassesAvailable()) return CLASS_E_CLASSNOTAVAILABLE;
    return GetClassObjectFromTable(EventraClassTable(), clsid, riid, ppv);
}
