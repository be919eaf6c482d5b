// The video settings page's module: its class object, self-registration and type library.
#include "VistrelUI.h"
#include "VistrelUIIdl.h"
#include "VistrelUIModuleIds.h"
#include "com/ComObject.h"
#include "com/Registrar.h"

namespace {

// Set at attach; RegisterTypeLibrary uses it to find the module's own path.
HMODULE g_module = nullptr;

// {6BEB40F9-9B78-44CA-8D7B-1B82D7AC743A}
const GUID kAppId = {0x6beb40f9, 0x9b78, 0x44ca, {0x8d, 0x7b, 0x1b, 0x82, 0xd7, 0xac, 0x74, 0x3a}};

const velmora::ClassEntry kClasses[] = {
    CLASS_ENTRY(CLSID_CVistrelUI, vistrel::ui::CVistrelUI),
    {nullptr, nullptr},
};

// The APPID token in the scripts is replaced by kAppId's string.
std::vector<velmora::Replacement> Replacements() {
    return {
        {L"CLSID_CVISTRELUI", velmora::GuidString(CLSID_CVistrelUI)},
        {L"LIBID_VISTRELUI", velmora::GuidString(LIBID_VistrelUI)},
        {L"APPID", velmora::GuidString(kAppId)},
    };
}

HRESULT RegisterTypeLibrary(bool doRegister) {
    // Removes only version 1.0, neutral locale, 64-bit registration. No library load is needed for
    // this.
    if (!doRegister) return UnRegisterTypeLib(LIBID_VistrelUI, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(g_module, path, MAX_PATH);
    velmora::ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, library.Receive()));
    std::wstring folder = path;
    // Help directory with trailing backslash, e.g. C:\X\VistrelUI.dll gives C:\X\.
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    return RegisterTypeLib(library.Get(), path, const_cast<wchar_t*>(folder.c_str()));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        velmora::ComModule::SetInstance(instance);
        // The page code keeps its own copy of the handle for its module path.
        vistrel::ui::SetModuleInstance(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return velmora::GetClassObjectFromTable(kClasses, clsid, riid, ppv);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() { return velmora::ComModule::LockCount() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT __stdcall DllRegisterServer() {
    // The first failing script stops registration before the type library is registered.
    for (UINT script : kRegistryScripts) RETURN_IF_FAILED(velmora::RunRegistryScript(g_module, script, true, Replacements()));
    return RegisterTypeLibrary(true);
}

extern "C" HRESULT __stdcall DllUnregisterServer() {
    HRESULT result = S_OK;
    // All scripts run, and the first failure is reported. The type library result is ignored.
    for (UINT script : kRegistryScripts) {
        HRESULT hr = velmora::RunRegistryScript(g_module, script, false, Replacements());
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    RegisterTypeLibrary(false);
    return result;
}
