/*
 * Holds a fixed list of strings that scripts read by 1-based position. No enumerator is offered,
 * so Count and Item are the only ways to read the list.
 */
#include "BSTRCollection.h"

HRESULT CBSTRCollection::Create(std::vector<velmora::Bstr> strings, ICollection** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    velmora::ComObject<CBSTRCollection>* list = nullptr;
    RETURN_IF_FAILED(velmora::ComObject<CBSTRCollection>::Create(&list));
    list->strings_ = std::move(strings);
    *out = list;
    return S_OK;
}

STDMETHODIMP CBSTRCollection::get_Count(long* count) {
    if (!count) return E_POINTER;
    *count = static_cast<long>(strings_.size());
    return S_OK;
}

STDMETHODIMP CBSTRCollection::get__NewEnum(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

// The key is not looked at: the entries have none.
STDMETHODIMP CBSTRCollection::Item(VARIANT indexArg, VARIANT, VARIANT* item) {
    if (!item) return E_POINTER;
    const velmora::ArgValue indexValue(indexArg);
    VARIANT& index = *indexValue.Mutable();
    VariantInit(item);
    if (strings_.empty()) return E_FAIL;
    velmora::Variant position;
    // Any index a VARIANT converts to an unsigned 32-bit number is accepted, for example the
    // string "2".
    if (FAILED(VariantChangeType(position.Get(), &index, 0, VT_UI4))) return E_FAIL;
    const ULONG n = V_UI4(position.Get());
    // Positions start at 1: with three strings, 1 gives strings_[0], while 0 or 4 give E_FAIL.
    if (n == 0 || n > strings_.size()) return E_FAIL;
    BSTR copy = nullptr;
    // The caller gets its own copy of the string, which is freed with the VARIANT.
    RETURN_IF_FAILED(strings_[n - 1].CopyTo(&copy));
    V_VT(item) = VT_BSTR;
    V_BSTR(item) = copy;
    return S_OK;
}
