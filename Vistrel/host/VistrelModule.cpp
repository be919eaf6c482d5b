// The video extension's module: class objects, self-registration, and its resource library
// VistrelRes, without which the module serves and registers nothing.
#include "Vistrel.h"
#include "EventVideoHandler.h"
#include "com/ComObject.h"
#include "com/Registrar.h"
#include "helpers/CommonHelpers.h"
#include "VistrelModuleIds.h"

#include <mutex>

namespace {

HMODULE g_module = nullptr;

const velmora::ClassEntry kClasses[] = {
    SINGLETON_CLASS_ENTRY(CLSID_Vistrel, vistrel::CVistrel),
    CLASS_ENTRY(CLSID_EventVideoHandler, vistrel::CEventVideoHandler),
    {nullptr, nullptr},
};

// Loads the resource library once; the module works only with it.
bool ModuleReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        HMODULE library = nullptr;
        ready = SUCCEEDED(velmora::LoadComponentResourceLibrary(g_module, &library)) && library;
    });
    return ready;
}

std::vector<velmora::Replacement> Replacements() {
    return {
        {L"CLSID_VISTREL", velmora::GuidString(CLSID_Vistrel)},
        {L"CLSID_EVENTVIDEOHANDLER", velmora::GuidString(CLSID_EventVideoHandler)},
        {L"LIBID_VISTREL", velmora::GuidString(LIBID_VISTRELLib)},
    };
}

HRESULT RegisterTypeLibrary(bool doRegister) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(g_module, path, MAX_PATH);
    velmora::ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, library.Receive()));
    if (!doRegister) {
        TLIBATTR* attr = nullptr;
        RETURN_IF_FAILED(library->GetLibAttr(&attr));
        HRESULT hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
        library->ReleaseTLibAttr(attr);
        return hr;
    }
    std::wstring folder = path;
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    return RegisterTypeLib(library.Get(), path, const_cast<wchar_t*>(folder.c_str()));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        velmora::ComModule::SetInstance(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!ModuleReady()) return CLASS_E_CLASSNOTAVAILABLE;
    return velmora::GetClassObjectFromTable(kClasses, clsid, riid, ppv);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() { return velmora::ComModule::LockCount() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT __stdcall DllRegisterServer() {
    if (!ModuleReady()) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    for (UINT script : kRegistryScripts) RETURN_IF_FAILED(velmora::RunRegistryScript(g_module, script, true, Replacements()));
    return RegisterTypeLibrary(true);
}

extern "C" HRESULT __stdcall DllUnregisterServer() {
    if (!ModuleReady()) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    HRESULT result = S_OK;
    for (UINT script : kRegistryScripts) {
        HRESULT hr = velmora::RunRegistryScript(g_module, script, false, Replacements());
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    RegisterTypeLibrary(false);
    return result;
}
