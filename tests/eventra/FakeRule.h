// A rule as the event manager hands it to an action, for the actions' tests and benchmark: a name
// (possibly null), a LastOccurred (a date, or empty) and a description; every other member
// answers E_NOTIMPL.
#pragma once
#include "Eventra.h"
#include "com/ComObject.h"

// The fields are set by MakeRule after creation and read back by get_Name, get_LastOccurred and
// GenerateDescription; the strings are held as raw pointers, not copies, so they must outlive the
// rule.
class FakeRule : public velmora::ComObjectRoot, public IEventRule {
public:
    BEGIN_COM_MAP(FakeRule)
        COM_INTERFACE(IEventRule)
        COM_INTERFACE2(IDispatch, IEventRule)
    END_COM_MAP()
    const wchar_t* name = nullptr;
    const wchar_t* description = nullptr;
    double when = 0;
    // When false, get_LastOccurred hands back an empty VARIANT instead of a date, whatever when
    // holds.
    bool hasDate = true;

    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP put_Name(BSTR) override { return E_NOTIMPL; }
    // A null name gives a null BSTR with S_OK, not an error; otherwise the caller frees the
    // allocated copy.
    STDMETHODIMP get_Name(BSTR* out) override {
        *out = name ? SysAllocString(name) : nullptr;
        return S_OK;
    }
    STDMETHODIMP put_Enabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_Enabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Event(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_Event(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_EventHandler(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_EventHandler(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_RangeBegin(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_RangeBegin(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_RangeEnd(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_RangeEnd(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_LastOccurred(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_LastOccurred(VARIANT* out) override {
        // VariantInit leaves the VARIANT as VT_EMPTY, which is what the caller gets when hasDate
        // is false.
        VariantInit(out);
        if (hasDate) {
            V_VT(out) = VT_DATE;
            V_DATE(out) = when;
        }
        return S_OK;
    }
    // The event argument is ignored: every call gives the same text, or a null BSTR when
    // description is null.
    STDMETHODIMP GenerateDescription(IUnknown*, BSTR* out) override {
        *out = description ? SysAllocString(description) : nullptr;
        return S_OK;
    }
};

// Returns null when the object cannot be created.
inline velmora::ComPtr<IEventRule> MakeRule(const wchar_t* name, const wchar_t* description, double when,
                                            bool hasDate = true) {
    velmora::ComObject<FakeRule>* rule = nullptr;
    if (FAILED(velmora::ComObject<FakeRule>::Create(&rule))) return nullptr;
    rule->name = name;
    rule->description = description;
    rule->when = when;
    rule->hasDate = hasDate;
    velmora::ComPtr<IEventRule> out(rule);
    // Drops the reference Create returned, so once wrapped, only the returned pointer keeps the
    // rule alive.
    rule->Release();
    return out;
}

