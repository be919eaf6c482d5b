// CEventRule: one condition tied to one action, with its name, enabled flag, date range and
// last occurrence. A rule made by its collection (CreateNew, the loader, a copy of another
// process's rule) saves the whole rule file after every successful change; the link to the
// collection is weak, so a rule that a script keeps after the collection died saves nothing.
// A condition or action from another process is held as a copy made here (ObjectCopies.h).
#pragma once
#include "Eventra.h"
#include "ObjectCopies.h"
#include "PersistStream.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "com/ErrorInfo.h"
#include "com/ObjectSafety.h"

#include <atomic>
#include <memory>

class RuleStore;

// Answered by the module's own rules only (the IEventRule pointer), so the manager reads what it
// evaluates in one step.
extern const IID IID_EventRuleOfModule;

class CEventRule : public velmora::ComObjectRoot,
                   public velmora::DispatchImpl<IEventRule>,
                   public PersistStreamInitImpl<CEventRule>,
                   public PersistStreamImpl<CEventRule>,
                   public velmora::ObjectSafetyImpl<>,
                   public velmora::SupportErrorInfoImpl<IEventRule>,
                   public PersistableObject {
public:
    BEGIN_COM_MAP(CEventRule)
        COM_INTERFACE(IEventRule)
        COM_INTERFACE2(IDispatch, IEventRule)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(IObjectSafety)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE_IID(IID_EventRuleOfModule, IEventRule)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_EventRule; }
    // Object values in a rule record may name only the module's conditions and the listed actions.
    static AllowedObjectClass AllowedObjectClasses();

    void SetOwner(std::weak_ptr<RuleStore> owner);

    STDMETHODIMP put_Name(BSTR name) override;
    STDMETHODIMP get_Name(BSTR* name) override;
    STDMETHODIMP put_Enabled(VARIANT_BOOL enabled) override;
    STDMETHODIMP get_Enabled(VARIANT_BOOL* enabled) override;
    STDMETHODIMP put_Event(VARIANT condition) override;
    STDMETHODIMP get_Event(VARIANT* condition) override;
    STDMETHODIMP put_EventHandler(VARIANT handler) override;
    STDMETHODIMP get_EventHandler(VARIANT* handler) override;
    STDMETHODIMP put_RangeBegin(VARIANT date) override { return PutDate(&rangeBegin_, date); }
    STDMETHODIMP get_RangeBegin(VARIANT* date) override { return GetDate(&rangeBegin_, date); }
    STDMETHODIMP put_RangeEnd(VARIANT date) override { return PutDate(&rangeEnd_, date); }
    STDMETHODIMP get_RangeEnd(VARIANT* date) override { return GetDate(&rangeEnd_, date); }
    STDMETHODIMP put_LastOccurred(VARIANT date) override { return PutDate(&lastOccurred_, date); }
    STDMETHODIMP get_LastOccurred(VARIANT* date) override { return GetDate(&lastOccurred_, date); }
    STDMETHODIMP GenerateDescription(IUnknown* event, BSTR* description) override;

    // Wine's type-library Invoke hands a null string out as an empty one; a rule without a name
    // is read (and written to the rule file) as null.
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        if (id == 0x600 && (flags & DISPATCH_PROPERTYGET) && !(flags & DISPATCH_METHOD) && params &&
            params->cArgs == 0 && result) {
            VariantInit(result);
            V_VT(result) = VT_BSTR;
            return get_Name(&V_BSTR(result));
        }
        return velmora::DispatchImpl<IEventRule>::Invoke(id, riid, lcid, flags, params, result, excep, argErr);
    }

    STDMETHODIMP InitNew() override {
        PersistDirtyFlag() = true;
        return S_OK;
    }
    // A rule saved without a condition or an action holds, in its place, what the getter gives for
    // none; it loads as none, and the rules of a file after it load as well.
    STDMETHODIMP Load(IStream* stream) override;

    // The rule's condition, if any (for evaluation and descriptions).
    velmora::ComPtr<IEventCondition> Condition();
    // Whether the rule is enabled (exactly VARIANT_TRUE), with its condition, read together.
    bool EnabledCondition(velmora::ComPtr<IEventCondition>* condition);
    // The module's rule behind rule, or null for another implementation (a proxy among them).
    static CEventRule* OfModule(IEventRule* rule);
    // LastOccurred set for an event without saving; the store that saves this rule (null when
    // none does), for the one save after all of the event's rules.
    std::shared_ptr<RuleStore> Occurred(DATE when);

private:
    HRESULT PutDate(DATE* field, const VARIANT& date);
    HRESULT GetDate(const DATE* field, VARIANT* date);
    // Marks the rule changed and saves the owner's file (its result does not change the put's).
    void Changed();
    template <class Iface>
    HRESULT PutObject(velmora::ComPtr<Iface>* slot, const VARIANT& value, HeldKind kind);
    template <class Iface>
    HRESULT GetObject(const velmora::ComPtr<Iface>& slot, VARIANT* value);

    velmora::CritSec lock_;  // the fields below; never held while calling out
    velmora::Bstr name_;
    VARIANT_BOOL enabled_ = VARIANT_TRUE;
    velmora::ComPtr<IEventCondition> condition_;
    velmora::ComPtr<IEventHandler> handler_;
    DATE rangeBegin_ = 0, rangeEnd_ = 0, lastOccurred_ = 0;
    std::weak_ptr<RuleStore> owner_;
    std::atomic<DWORD> loadingThread_{0};  // the thread loading the rule's stream, while it does
};
