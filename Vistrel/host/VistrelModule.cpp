// The video extension's module: class objects, self-registration, and its resource library
// VistrelRes, without which the module serves and registers nothing.
#include "Vistrel.h"
#include "EventVideoHandler.h"
#include "com/ComObject.h"
#include "com/Registrar.h"
#include "helpers/CommonHelpers.h"
#include "VistrelModuleIds.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

// Set at DLL_PROCESS_ATTACH; used to find the resource library, the registry scripts, and the
// module's own path for loading its type library.
HMODULE g_module = nullptr;

// CVistrel gets a singleton entry, so each activation in the process reaches the same object. The
// null pair ends the table.
const velmora::ClassEntry kClasses[] = {
    SINGLETON_CLASS_ENTRY(CLSID_Vistrel, vistrel::CVistrel),
    CLASS_ENTRY(CLSID_EventVideoHandler, vistrel::CEventVideoHandler),
    {nullptr, nullptr},
};

// Loads the resource library once; the module works only with it.
bool ModuleReady() {
    // call_once loads the library once even when class objects are requested on several threads. A
    // failed load is not retried, so every later call reports not ready.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        HMODULE library = nullptr;
        // Both a success code and a non-null handle are needed before the module counts as ready.
        ready = SUCCEEDED(velmora::LoadComponentResourceLibrary(g_module, &library)) && library;
    });
    return ready;
}

// Tokens in the registry scripts are replaced by these GUID strings. The vector is built anew for
// each script run.
std::vector<velmora::Replacement> Replacements() {
    return {
        {L"CLSID_VISTREL", velmora::GuidString(CLSID_Vistrel)},
        {L"CLSID_EVENTVIDEOHANDLER", velmora::GuidString(CLSID_EventVideoHandler)},
        {L"LIBID_VISTREL", velmora::GuidString(LIBID_VISTRELLib)},
    };
}

// The library repeats the service's and the event manager's interfaces under their own
// identifiers. Registering it must not change how those are marshalled, and removing it must not
// take their registration away: only this module's own interfaces are ours to write and delete.
bool IsOwnInterface(REFGUID iid) {
    return IsEqualGUID(iid, IID_IVistrel) || IsEqualGUID(iid, IID_IEventVideoHandler);
}

// Snapshot of one foreign interface's key. It holds the key's own default value, the default
// values of three subkeys, and the TypeLib subkey's Version value; an empty string stands for
// "absent".
struct SavedInterface {
    std::wstring key;
    std::vector<std::pair<std::wstring, std::wstring>> values;  // subkey -> default value
    std::wstring typeLibVersion;
};

// Buffer is 256 characters and size is given in bytes. A missing value, a value that is not
// REG_SZ, or one that does not fit all give an empty string, which callers treat as absent.
std::wstring DefaultValue(const std::wstring& key, const wchar_t* name = nullptr) {
    wchar_t buf[256];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::wstring();
    return buf;
}

// Errors are ignored, so a key that is already gone is no problem.
void DeleteKey(const std::wstring& key) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
}

// Size counts the terminating null and is given in bytes, for example 4 characters give 10 bytes.
void SetDefault(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Collects the GUIDs of interface and dispatch type infos that are not this module's own. Entries
// whose kind or attributes cannot be read are skipped.
std::vector<GUID> ForeignInterfaces(ITypeLib* library) {
    std::vector<GUID> out;
    for (UINT i = 0, n = library->GetTypeInfoCount(); i < n; ++i) {
        TYPEKIND kind;
        if (FAILED(library->GetTypeInfoType(i, &kind)) || (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH)) continue;
        velmora::ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        if (FAILED(library->GetTypeInfo(i, info.Receive())) || FAILED(info->GetTypeAttr(&attr))) continue;
        if (!IsOwnInterface(attr->guid)) out.push_back(attr->guid);
        info->ReleaseTypeAttr(attr);
    }
    return out;
}

// Only interfaces that already have a key get an entry. An interface registered by nobody before
// keeps whatever RegisterTypeLib writes for it.
std::vector<SavedInterface> SaveInterfaceKeys(const std::vector<GUID>& iids) {
    std::vector<SavedInterface> saved;
    for (const GUID& iid : iids) {
        SavedInterface entry;
        entry.key = L"Interface\\" + velmora::GuidString(iid);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, entry.key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        RegCloseKey(key);
        // The empty subkey name marks the key's own default value.
        entry.values.push_back({L"", DefaultValue(entry.key)});
        for (const wchar_t* sub : {L"ProxyStubClsid32", L"ProxyStubClsid", L"TypeLib"})
            entry.values.push_back({sub, DefaultValue(entry.key + L"\\" + sub)});
        entry.typeLibVersion = DefaultValue(entry.key + L"\\TypeLib", L"Version");
        saved.push_back(entry);
    }
    return saved;
}

// A key default is written back only if one was saved. A subkey with a saved value is rewritten,
// and one without a value is deleted, because RegisterTypeLib may have created it. Version is
// handled the same way.
void RestoreInterfaceKeys(const std::vector<SavedInterface>& saved) {
    for (const auto& entry : saved) {
        for (const auto& [sub, value] : entry.values) {
            if (sub.empty()) {
                if (!value.empty()) SetDefault(entry.key, nullptr, value);
                continue;
            }
            std::wstring key = entry.key + L"\\" + sub;
            if (value.empty()) DeleteKey(key);
            else SetDefault(key, nullptr, value);
        }
        std::wstring typeLib = entry.key + L"\\TypeLib";
        if (!entry.typeLibVersion.empty()) SetDefault(typeLib, L"Version", entry.typeLibVersion);
        else RegDeleteKeyValueW(HKEY_CLASSES_ROOT, typeLib.c_str(), L"Version");
    }
}

// Unregistering deletes only the two own interface keys and the whole TypeLib key of this library.
// Foreign interface keys are left alone.
HRESULT RegisterTypeLibrary(bool doRegister) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(g_module, path, MAX_PATH);
    velmora::ComPtr<ITypeLib> library;
    // Loaded with REGKIND_NONE, so the interfaces can be listed before anything in the registry
    // changes.
    RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, library.Receive()));
    if (!doRegister) {
        for (const GUID* own : {&IID_IVistrel, &IID_IEventVideoHandler})
            DeleteKey(L"Interface\\" + velmora::GuidString(*own));
        DeleteKey(L"TypeLib\\" + velmora::GuidString(LIBID_VISTRELLib));
        return S_OK;
    }
    // The snapshot must come before RegisterTypeLib, because it writes an Interface key for every
    // interface in the library.
    auto saved = SaveInterfaceKeys(ForeignInterfaces(library.Get()));
    std::wstring folder = path;
    // Keeps the trailing backslash, e.g. C:\X\Vistrel.dll gives C:\X\. This folder is passed as
    // the help directory.
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    HRESULT hr = RegisterTypeLib(library.Get(), path, const_cast<wchar_t*>(folder.c_str()));
    // Runs even when registration failed, so foreign keys are put back in every case.
    RestoreInterfaceKeys(saved);
    return hr;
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
    // Without the resource library, no class object is handed out.
    if (!ModuleReady()) return CLASS_E_CLASSNOTAVAILABLE;
    return velmora::GetClassObjectFromTable(kClasses, clsid, riid, ppv);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() { return velmora::ComModule::LockCount() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT __stdcall DllRegisterServer() {
    if (!ModuleReady()) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    // Scripts run in order, and the first failure stops registration. Entries written by earlier
    // scripts stay in place.
    for (UINT script : kRegistryScripts) RETURN_IF_FAILED(velmora::RunRegistryScript(g_module, script, true, Replacements()));
    return RegisterTypeLibrary(true);
}

extern "C" HRESULT __stdcall DllUnregisterServer() {
    if (!ModuleReady()) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    HRESULT result = S_OK;
    // Every script runs even after a failure, and the first failure is returned. The type library
    // result is not part of the return value.
    for (UINT script : kRegistryScripts) {
        HRESULT hr = velmora::RunRegistryScript(g_module, script, false, Replacements());
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    RegisterTypeLibrary(false);
    return result;
}
