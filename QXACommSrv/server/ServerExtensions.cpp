#include "ServerExtensions.h"
#include "QXAServer.h"
#include "ServiceResources.h"
#include "com/Registrar.h"
#include "helpers/CommonHelpers.h"

#include <string>

using namespace velmora;

namespace {

// Longer than any registry key name, so a long name is read whole (and skipped as no class
// identifier) instead of ending the enumeration and hiding the extensions after it.
constexpr DWORD kKeyNameChars = 256;
constexpr size_t kClassIdChars = 38;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"

bool ParseClassId(const wchar_t* name, CLSID* clsid) {
    // Only the braced form: CLSIDFromString would also look a program identifier up.
    return wcslen(name) == kClassIdChars && name[0] == L'{' && SUCCEEDED(CLSIDFromString(name, clsid));
}

std::string Ansi(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string ansi(n, '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &ansi[0], n, nullptr, nullptr);
    ansi.resize(n - 1);
    return ansi;
}

// An extension as the log names it: its name when it tells one, and its class.
std::string Described(IQXAServerExtension* extension, const CLSID& clsid) {
    const std::string id = Ansi(GuidString(clsid).c_str());
    Bstr name;
    if (FAILED(extension->get_Name(name.Receive())) || !name.Get() || !*name.Get()) return id;
    return "\"" + Ansi(name.Get()) + "\" (" + id + ")";
}

// What the loading did goes to the server log: which extensions run, and why a listed one does not.
void LogLoading(const std::string& text, HRESULT hr) {
    WriteServerLogError("QXACommSrv", "Extensions", text.c_str(), ServiceResourceModule(), hr);
}

}  // namespace

HRESULT CQXAServerExtensions::FinalConstruct() {
    UniqueHKey key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerExtensionsKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    ComPtr<IQXAServer> root = ProcessRootServer();
    // Start, ServerStatusChange and Stop serve the host: its calls are the service's own, on
    // whichever thread (a client's Start or first look) they come.
    ServiceCall own;
    HRESULT hr = S_OK;
    for (DWORD i = 0;; ++i) {
        wchar_t name[kKeyNameChars];
        DWORD length = kKeyNameChars;
        rc = RegEnumKeyExW(key.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) continue;  // a name no class identifier can have
        if (rc != ERROR_SUCCESS) break;
        hr = LoadExtension(name, root.Get());
        if (FAILED(hr)) break;
    }
    return hr;
}

HRESULT CQXAServerExtensions::LoadExtension(const wchar_t* name, IQXAServer* root) {
    CLSID clsid;
    if (!ParseClassId(name, &clsid)) {
        LogLoading("Skipped the server extension subkey \"" + Ansi(name) + "\": it is not a class identifier.",
                   CO_E_CLASSSTRING);
        return S_FALSE;
    }
    ComPtr<IQXAServerExtension> extension;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServerExtension),
                                  extension.ReceiveVoid());
    if (FAILED(hr)) {
        LogLoading("Skipped the server extension " + Ansi(name) +
                       (hr == REGDB_E_CLASSNOTREG ? ": its class is not registered." : ": its class could not be created."),
                   hr);
        return S_FALSE;
    }
    // The extension is not in the list yet: one that fails is released here, not stopped.
    hr = extension->Start(root);
    if (FAILED(hr)) {
        LogLoading("The server extension " + Described(extension.Get(), clsid) +
                       " failed to start; the extensions are loaded again at the next use.",
                   hr);
        return E_FAIL;
    }
    LogLoading("Loaded the server extension " + Described(extension.Get(), clsid) + ".", S_OK);
    items_.push_back(extension);
    return S_OK;
}

void CQXAServerExtensions::FinalRelease() {
    ServiceCall own;
    for (auto& extension : items_) {
        extension->Stop();
        extension.Reset();
    }
    items_.clear();
}

void CQXAServerExtensions::NotifyStatusChange(ServerStatus status) {
    ServiceCall own;
    for (auto& extension : items_) extension->ServerStatusChange(status);
}

STDMETHODIMP CQXAServerExtensions::Item(VARIANT indexArg, VARIANT, VARIANT* item) {
    if (!item || items_.empty()) return E_FAIL;
    const ArgValue indexValue(indexArg);
    VARIANT& index = *indexValue.Mutable();
    VariantInit(item);
    if (V_VT(&index) == VT_BSTR) {
        const wchar_t* wanted = V_BSTR(&index) ? V_BSTR(&index) : L"";
        for (auto& extension : items_) {
            Bstr name;
            if (SUCCEEDED(extension->get_Name(name.Receive())) &&
                CompareStringOrdinal(name.Get() ? name.Get() : L"", -1, wanted, -1, TRUE) == CSTR_EQUAL) {
                V_VT(item) = VT_DISPATCH;
                return extension->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&V_DISPATCH(item)));
            }
        }
        return E_INVALIDARG;
    }
    Variant position;
    if (FAILED(VariantChangeType(position.Get(), &index, 0, VT_UI4))) return E_FAIL;
    ULONG n = V_UI4(position.Get());
    if (n == 0 || n > items_.size()) return E_FAIL;
    V_VT(item) = VT_DISPATCH;
    return items_[n - 1]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&V_DISPATCH(item)));
}

HRESULT CreateServerExtensions(IDispatch** out) {
    return ComObject<CQXAServerExtensions>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
}

void NotifyServerExtensions(IDispatch* extensions, ServerStatus status) {
    ComPtr<IQXAServerExtensions> list;
    if (!extensions ||
        FAILED(extensions->QueryInterface(__uuidof(IQXAServerExtensions), list.ReceiveVoid())))
        return;
    // The root object's entry is only ever made by CreateServerExtensions.
    static_cast<CQXAServerExtensions*>(list.Get())->NotifyStatusChange(status);
}
