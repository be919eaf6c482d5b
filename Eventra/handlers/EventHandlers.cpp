/*
 * Builds the collection of rule-action objects from the class identifiers listed under
 * kEventHandlersKey, and answers whether a class is listed there. ListedClasses reads the key on
 * each call. A ListedHandlersSnapshot on the stack installs a thread-local copy of the list, so
 * nested checks reuse a single read. CEventHandlers creates each listed class in process when it
 * is built and serves the objects through ItemOfList.
 */
#include "EventHandlers.h"
#include "EventConditions.h"

using velmora::ComPtr;

namespace {

HRESULT HandlerName(IDispatch* entry, BSTR* name) {
    ComPtr<IEventHandler> handler;
    RETURN_IF_FAILED(entry->QueryInterface(IID_IEventHandler, handler.ReceiveVoid()));
    return handler->get_Name(name);
}

// The class identifiers listed under the key, in registry order (names that are none skipped).
HRESULT ListedClasses(std::vector<CLSID>* classes) {
    velmora::UniqueHKey key;
    // A missing or unreadable key fails here, which fails CEventHandlers construction and leaves a
    // snapshot with an empty list.
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventHandlersKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD size = 256;
        // Stops at the first failure, normally ERROR_NO_MORE_ITEMS; a subkey name longer than 255
        // characters also ends the walk at that point.
        if (RegEnumKeyExW(key.Get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        CLSID clsid;
        if (SUCCEEDED(CLSIDFromString(name, &clsid))) classes->push_back(clsid);
    }
    return S_OK;
}

thread_local std::vector<CLSID>* t_listed = nullptr;

}  // namespace

ListedHandlersSnapshot::ListedHandlersSnapshot() {
    if (t_listed) return;  // an outer one holds the list
    t_listed = new std::vector<CLSID>;
    owns_ = true;
    // If the read fails the list stays empty, so IsRegisteredEventHandler answers false on this
    // thread until the snapshot ends.
    ListedClasses(t_listed);
}

ListedHandlersSnapshot::~ListedHandlersSnapshot() {
    // Only the outermost snapshot deletes the list and clears the thread's pointer.
    if (!owns_) return;
    delete t_listed;
    t_listed = nullptr;
}

bool IsRegisteredEventHandler(REFCLSID clsid) {
    std::vector<CLSID> read;
    const std::vector<CLSID>* classes = t_listed;
    if (!classes) {
        // Without a snapshot, each call reads the registry afresh.
        if (FAILED(ListedClasses(&read))) return false;
        classes = &read;
    }
    for (const CLSID& c : *classes) {
        if (IsEqualCLSID(c, clsid)) return true;
    }
    return false;
}

HRESULT CEventHandlers::FinalConstruct() {
    std::vector<CLSID> classes;
    RETURN_IF_FAILED(ListedClasses(&classes));
    for (const CLSID& clsid : classes) {
        ComPtr<IEventHandler> handler;
        // A class that cannot be created, or that lacks IEventHandler, is skipped, so Count can be
        // lower than the number of listed keys.
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IEventHandler,
                                    handler.ReceiveVoid())) || !handler)
            continue;
        handlers_.emplace_back(static_cast<IDispatch*>(handler.Get()));
    }
    return S_OK;
}

STDMETHODIMP CEventHandlers::get_Count(VARIANT* count) {
    if (!count) return E_POINTER;
    VariantInit(count);
    V_VT(count) = VT_I4;
    V_I4(count) = static_cast<LONG>(handlers_.size());
    return S_OK;
}

STDMETHODIMP CEventHandlers::get__NewEnum(IUnknown** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CEventHandlers::Item(VARIANT index, VARIANT, VARIANT* item) {
    return ItemOfList(handlers_, index, HandlerName, item);
}

STDMETHODIMP CEventHandlers::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled) return E_POINTER;
    ComPtr<IUnknown> unk;
    HRESULT hr = InternalQueryInterface(riid, unk.ReceiveVoid());
    if (FAILED(hr)) {
        *supported = *enabled = 0;
        return hr;
    }
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
    *enabled = safety_;
    return S_OK;
}

STDMETHODIMP CEventHandlers::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
    ComPtr<IUnknown> unk;
    if (FAILED(InternalQueryInterface(riid, unk.ReceiveVoid()))) return E_NOINTERFACE;
    // Only the untrusted-caller bit may be set or cleared; the loop retries until the masked bits
    // are merged in without losing a concurrent change, e.g. current 1, mask 1, enabled 0 stores
    // 0.
    if (mask & ~static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER)) return E_FAIL;
    DWORD current = safety_.load();
    while (!safety_.compare_exchange_weak(current, (current & ~mask) | (enabled & mask))) {
    }
    return S_OK;
}
