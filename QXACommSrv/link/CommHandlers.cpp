/*
 * Reads the class identifiers listed under the Comm Handlers registry key and uses them in three
 * ways. The collection is filled with one in-process instance per class. An object is recognised
 * as one of those instances by comparing IUnknown identities. A class identifier is checked
 * against the list. All three share one walk over the subkeys, and the callback can end that walk
 * early by returning false.
 */
#include "CommHandlers.h"

using namespace velmora;

namespace {

// Calls fn(clsid) for each subkey of the list in enumeration order, while fn returns true.
// Names that are no class identifiers are skipped.
template <class Fn>
HRESULT ForEachListedHandler(Fn fn) {
    UniqueHKey key;
    // A missing or unreadable key returns its Win32 error as an HRESULT, and FinalConstruct passes
    // that on, so the collection is never created.
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCommHandlersKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        // Any enumeration error ends the walk quietly, including ERROR_NO_MORE_ITEMS at the end of
        // the list, and the function still returns S_OK.
        if (RegEnumKeyExW(key.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        CLSID clsid;
        if (FAILED(CLSIDFromString(name, &clsid))) continue;
        if (!fn(clsid)) break;
    }
    return S_OK;
}

}  // namespace

HRESULT CQXACommHandlers::FinalConstruct() {
    return ForEachListedHandler([this](REFCLSID clsid) {
        ComPtr<IQXACommHandler> handler;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXACommHandler),
                                    handler.ReceiveVoid())))
            return false;  // a class that cannot be made ends the list
        items_.push_back(handler);
        return true;
    });
}

STDMETHODIMP CQXACommHandlers::Item(VARIANT indexArg, VARIANT, VARIANT* item) {
    // An empty collection fails every lookup, whether by name or by position.
    if (!item || items_.empty()) return E_FAIL;
    const ArgValue indexValue(indexArg);
    VARIANT& index = *indexValue.Mutable();
    VariantInit(item);
    // A name lookup compares ordinally and ignores case, treating a null BSTR as empty. Handlers
    // whose get_Name fails are skipped, and the first match wins.
    if (V_VT(&index) == VT_BSTR) {
        for (auto& h : items_) {
            Bstr name;
            if (SUCCEEDED(h->get_Name(name.Receive())) &&
                CompareStringOrdinal(name.Get(), -1, V_BSTR(&index) ? V_BSTR(&index) : L"", -1, TRUE) == CSTR_EQUAL) {
                V_VT(item) = VT_DISPATCH;
                return h->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&V_DISPATCH(item)));
            }
        }
        return E_INVALIDARG;
    }
    // Positions are one-based: with three handlers, index 3 gives items_[2], and 0 or 4 fails. A
    // value that does not convert to an unsigned 32-bit number also fails.
    Variant position;
    if (FAILED(VariantChangeType(position.Get(), &index, 0, VT_UI4))) return E_FAIL;
    ULONG n = V_UI4(position.Get());
    if (n == 0 || n > items_.size()) return E_FAIL;
    V_VT(item) = VT_DISPATCH;
    return items_[n - 1]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&V_DISPATCH(item)));
}

HRESULT CreateCommHandlers(IDispatch** out) {
    return ComObject<CQXACommHandlers>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
}

bool IsServiceCommHandler(IUnknown* candidate) {
    ComPtr<IUnknown> identity;
    // COM identity is compared through IUnknown pointers, so the candidate is first asked for its
    // IUnknown.
    if (!candidate || FAILED(candidate->QueryInterface(IID_IUnknown, identity.ReceiveVoid()))) return false;
    bool found = false;
    ForEachListedHandler([&](REFCLSID clsid) {
        // Handler classes are singletons: asking for the class in-process yields the live object.
        ComPtr<IUnknown> own;
        if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, own.ReceiveVoid())) &&
            own.Get() == identity.Get())
            found = true;
        // Returning false once a match is found stops the walk there.
        return !found;
    });
    return found;
}

bool IsListedCommHandlerClass(REFCLSID clsid) {
    bool listed = false;
    ForEachListedHandler([&](REFCLSID entry) {
        // The walk stops at the first entry equal to the class.
        listed = IsEqualCLSID(entry, clsid) != FALSE;
        return !listed;
    });
    return listed;
}
