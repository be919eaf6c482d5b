// CPropertyBag: the service's in-memory property bag. It carries values into and out of the
// element and event objects through their IPersistPropertyBag (numbering new elements, filling
// them from names, copying one element into another, reading one for its XML).
//
// Keys are the persisted-name constants themselves, matched by address: a caller passes the
// constant the property maps use. Entries are handed out in the fixed rank order of those names
// (PersistedNameRank), whatever order they were written in; a name written twice keeps its first
// value. Names outside the ranked list follow, in the order written.
//
// Not a registered class and never handed to clients: made with one reference by the code that
// uses it, on one thread within one call, so it takes no lock.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <atomic>
#include <vector>

// An ordered map from name constant to VARIANT with IPropertyBag and IPropertyBag2 over it.
template <class T>
class IPropertyBagImpl : public IPropertyBag, public IPropertyBag2 {
public:
    // IPropertyBag
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog* errorLog) override;
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override;
    // IPropertyBag2
    STDMETHODIMP Read(ULONG count, PROPBAG2* properties, IErrorLog* errorLog, VARIANT* values,
                      HRESULT* results) override;
    STDMETHODIMP Write(ULONG count, PROPBAG2* properties, VARIANT* values) override;
    STDMETHODIMP CountProperties(ULONG* count) override;
    STDMETHODIMP GetPropertyInfo(ULONG first, ULONG count, PROPBAG2* properties, ULONG* filled) override;
    STDMETHODIMP LoadObject(LPCOLESTR name, DWORD hint, IUnknown* object, IErrorLog* errorLog) override;

protected:
    ~IPropertyBagImpl();

private:
    struct Entry {
        const wchar_t* name;
        int rank;
        VARIANT value;
    };
    const Entry* Find(LPCOLESTR name) const;

    std::vector<Entry> entries_;  // in hand-out order
};

class CPropertyBagBase : public IPropertyBagImpl<CPropertyBagBase> {
public:
    // IUnknown, shared by both interfaces.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

protected:
    CPropertyBagBase() = default;
    virtual ~CPropertyBagBase() = default;

private:
    std::atomic<ULONG> refs_{1};
};

class CPropertyBag final : public CPropertyBagBase {
public:
    // One reference, owned by the caller.
    CPropertyBag() = default;
    CPropertyBag(const CPropertyBag&) = delete;
    CPropertyBag& operator=(const CPropertyBag&) = delete;

private:
    ~CPropertyBag() override = default;
};
