// Entry points of Eventra.dll.
#include "EventraHost.h"
#include "EventraModule.h"
#include "com/ComObject.h"

// Always returns TRUE, so a failed resource load does not fail loading the DLL; the failure shows
// up later in class-object and registration calls.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        EventraModuleStart(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        EventraModuleEnd();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) { return EventraGetClassObject(clsid, riid, ppv); }
// The DLL may be unloaded only while the module lock count is zero.
STDAPI DllCanUnloadNow() { return velmora::ComModule::LockCount() == 0 ? S_OK : S_FALSE; }
STDAPI DllRegisterServer() { return EventraRegister(); }
STDAPI DllUnregisterServer() { return EventraUnregister(); }
