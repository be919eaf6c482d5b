/*
 * Implements a reference-counted in-memory property bag with both the named and the positional
 * interfaces over one vector of name, rank and value entries. Write keeps the vector sorted by the
 * rank from PersistedNameRank, so the positional Read and GetPropertyInfo hand values out in that
 * order. Names are matched by pointer and stored unowned, so callers must pass the shared
 * constants.
 */
#include "PropertyBag.h"
#include "PersistedNames.h"

#include <climits>
#include <new>

template <class T>
IPropertyBagImpl<T>::~IPropertyBagImpl() {
    // The entries own their VARIANTs, so each value is cleared here.
    for (Entry& e : entries_) VariantClear(&e.value);
}

template <class T>
const typename IPropertyBagImpl<T>::Entry* IPropertyBagImpl<T>::Find(LPCOLESTR name) const {
    for (const Entry& e : entries_) {
        // Pointer equality, not string comparison: a name with the same text at another address is
        // not found.
        if (e.name == name) return &e;
    }
    return nullptr;
}

template <class T>
STDMETHODIMP IPropertyBagImpl<T>::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
    if (!name || !value) return E_POINTER;
    const Entry* e = Find(name);
    if (!e) return E_INVALIDARG;
    // A VT_EMPTY caller gets an exact copy of the stored value in its own type.
    if (V_VT(value) == VT_EMPTY) return VariantCopy(value, const_cast<VARIANT*>(&e->value));
    // Into the caller's type; a refused conversion leaves the caller's value as it was.
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr = VariantChangeType(&converted, const_cast<VARIANT*>(&e->value), 0, V_VT(value));
    if (FAILED(hr)) return hr;
    VariantClear(value);
    *value = converted;
    return hr;
}

template <class T>
STDMETHODIMP IPropertyBagImpl<T>::Write(LPCOLESTR name, VARIANT* value) {
    if (!name || !value) return E_POINTER;
    Entry entry{name, PersistedNameRank(name), {}};
    VariantInit(&entry.value);
    HRESULT hr = VariantCopy(&entry.value, value);
    if (FAILED(hr)) return hr;
    // A name that is already present keeps its first value, and the call still returns S_OK.
    if (Find(name)) {
        VariantClear(&entry.value);
        return S_OK;
    }
    const int rank = entry.rank < 0 ? INT_MAX : entry.rank;
    auto at = entries_.begin();
    while (at != entries_.end() && (at->rank < 0 ? INT_MAX : at->rank) <= rank) ++at;
    try {
        entries_.insert(at, entry);
    } catch (const std::bad_alloc&) {
        VariantClear(&entry.value);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

template <class T>
STDMETHODIMP IPropertyBagImpl<T>::Read(ULONG count, PROPBAG2*, IErrorLog*, VARIANT* values, HRESULT* results) {
    if (count && (!values || !results)) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
        VariantInit(&values[i]);
        // The PROPBAG2 array is ignored: slot i gets entry i, a slot past the end gets
        // E_INVALIDARG, and the call returns S_OK either way.
        results[i] = i < entries_.size() ? VariantCopy(&values[i], &entries_[i].value) : E_INVALIDARG;
    }
    return S_OK;
}

template <class T>
STDMETHODIMP IPropertyBagImpl<T>::Write(ULONG, PROPBAG2*, VARIANT*) {
    return E_NOTIMPL;
}

template <class T>
STDMETHODIMP IPropertyBagImpl<T>::CountProperties(ULONG* count) {
    if (!count) return E_POINTER;
    *count = static_cast<ULONG>(entries_.size());
    return S_OK;
}

template <class T>
STDMETHODIMP IPropertyBagImpl<T>::GetPropertyInfo(ULONG first, ULONG count, PROPBAG2* properties, ULONG* filled) {
    if (!properties || !filled) return E_INVALIDARG;
    ULONG n = 0;
    for (ULONG i = first; i < entries_.size() && n < count; ++i, ++n) {
        PROPBAG2& p = properties[n];
        p.dwType = PROPBAG2_TYPE_DATA;
        p.vt = V_VT(&entries_[i].value);
        p.cfType = CF_TEXT;
        // dwHint records the entry's position, which is what the positional Read uses.
        p.dwHint = i;
        // The constant itself: callers do not free it.
        p.pstrName = const_cast<LPOLESTR>(entries_[i].name);
        p.clsid = CLSID_NULL;
    }
    *filled = n;
    return S_OK;
}

template <class T>
STDMETHODIMP IPropertyBagImpl<T>::LoadObject(LPCOLESTR, DWORD, IUnknown*, IErrorLog*) {
    return E_NOTIMPL;
}

// The member definitions live only in this file, so this explicit instantiation is the one that
// links for CPropertyBagBase.
template class IPropertyBagImpl<CPropertyBagBase>;

STDMETHODIMP CPropertyBagBase::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IUnknown is answered through the IPropertyBag base, so identity comparisons of this object
    // stay consistent.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
        *ppv = static_cast<IPropertyBag*>(this);
    } else if (IsEqualIID(riid, IID_IPropertyBag2)) {
        *ppv = static_cast<IPropertyBag2*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CPropertyBagBase::AddRef() { return ++refs_; }

STDMETHODIMP_(ULONG) CPropertyBagBase::Release() {
    ULONG n = --refs_;
    // The object deletes itself on the last Release.
    if (n == 0) delete this;
    return n;
}
