// Test peers of the event manager's tests: system events and elements with fixed values, and a
// root object that offers nothing but its connection point of _DQXAServerEvents.
#pragma once
#include "Eventra.h"
#include "com/ComObject.h"
#include "com/ConnectionPoint.h"

#include <string>

// An element (area, button, unit, zone): answers IQXACollectionElement and the one element
// interface it stands for, with its ID and Name. Only the IQXACollectionElement part is used.
class FakeElement : public IQXACollectionElement {
public:
    // kind_ is the element interface this object also answers to, so one class can play an area, a
    // button, a unit or a zone.
    FakeElement(REFIID kind, LONG id, const wchar_t* name) : kind_(kind), id_(id), name_(name) {}
    virtual ~FakeElement() = default;
    // Returns the only reference (count 1), owned by the caller; Field::Obj takes it over when the
    // element is stored in an event.
    static IDispatch* Make(REFIID kind, LONG id, const wchar_t* name = L"Element") {
        return new FakeElement(kind, id, name);
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Every accepted IID, kind_ included, is given the same IQXACollectionElement pointer, so
        // only the collection-element members are callable whichever interface was asked for.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, IID_IQXACollectionElement) || IsEqualIID(riid, kind_)) {
            *ppv = static_cast<IQXACollectionElement*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        // The virtual destructor lets delete this run from this base's Release.
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Index(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Name(BSTR) override { return E_NOTIMPL; }
    // Each call allocates a fresh BSTR holding a copy of name_, which the caller must free.
    STDMETHODIMP get_Name(BSTR* name) override {
        *name = SysAllocString(name_.c_str());
        return S_OK;
    }
    STDMETHODIMP put_FriendlyName(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_FriendlyName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Display(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_Display(VARIANT_BOOL*) override { return E_NOTIMPL; }
    // VariantInit clears the out value before it is set to VT_I4 with id_, e.g. Make(IID_X, 7)
    // reads back as VT_I4 7.
    STDMETHODIMP get_ID(VARIANT* id) override {
        VariantInit(id);
        V_VT(id) = VT_I4;
        V_I4(id) = id_;
        return S_OK;
    }
    STDMETHODIMP SaveXML(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SaveXMLSnippet(VARIANT) override { return E_NOTIMPL; }

private:
    // The creator holds the first reference, so the object is deleted by the creator's matching
    // Release.
    ULONG refs_ = 1;
    IID kind_;
    LONG id_;
    std::wstring name_;
};

// The value of one property: a VARIANT, or a failing read.
struct Field {
    // A default Field reads as E_FAIL with an empty VARIANT, which is how a getter reports a
    // property the event does not have.
    HRESULT read = E_FAIL;  // unset fields fail
    velmora::Variant value;
    static Field Num(LONG n) {
        Field f;
        f.read = S_OK;
        f.value = velmora::Variant(n);
        return f;
    }
    // Takes the one reference of element.
    static Field Obj(IDispatch* element) {
        // The pointer goes into the VARIANT without an AddRef, so the Field holds the reference
        // the caller passed in.
        Field f;
        f.read = S_OK;
        V_VT(f.value.Get()) = VT_DISPATCH;
        V_DISPATCH(f.value.Get()) = element;
        return f;
    }
    static Field Fails() { return Field(); }
    // VariantInit runs first, so a failing read leaves *out VT_EMPTY and returns the stored
    // failure; otherwise VariantCopy gives the caller its own copy (an AddRef for VT_DISPATCH).
    // For example, Num(5).Out(&v) gives S_OK and VT_I4 5.
    HRESULT Out(VARIANT* out) const {
        VariantInit(out);
        if (FAILED(read)) return read;
        return VariantCopy(out, const_cast<VARIANT*>(value.Get()));
    }
};

// A system event of one kind (answers IQXASystemEvent and, when given, that kind's interface).
// The kind interfaces share their members' names, so one class serves them all.
class FakeEvent : public IQXASystemMacroEvent,
                  public IQXASystemAlarmEvent,
                  public IQXASystemZoneEvent,
                  public IQXASystemUnitEvent,
                  public IQXASystemX10Event,
                  public IQXASystemSecurityEvent,
                  public IQXASystemAllOnOffEvent,
                  public IQXASystemComposeEvent {
public:
    virtual ~FakeEvent() = default;
    // Code is derived from the type, e.g. type 13 gives code 13000. Time is a fixed VT_DATE, and
    // every other field stays failing until a test assigns it.
    explicit FakeEvent(LONG type, const IID* kind = nullptr) : kind_(kind) {
        type_ = Field::Num(type);
        code_ = Field::Num(type * 1000);
        V_VT(time_.Get()) = VT_DATE;
        V_DATE(time_.Get()) = 46000.5;
    }
    // The alarm base is the single identity: IUnknown, IDispatch and the general event interfaces
    // all return this pointer, so identity comparisons through QueryInterface agree.
    IDispatch* Dispatch() { return static_cast<IQXASystemAlarmEvent*>(this); }

    // Public so a test sets what the event reports, e.g. zone_ =
    // Field::Obj(FakeElement::Make(...)).
    Field type_, code_, state_, area_, alarmType_, button_, zone_, unit_, houseCode_, exitDelay_, securityMode_,
        securityCode_;
    VARIANT_BOOL allUnits_ = VARIANT_FALSE;
    velmora::Variant time_;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The kind interface is answered only when kind_ was given and matches. An event made
        // without a kind answers only the general interfaces.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, IID_IQXASystemEvent) || IsEqualIID(riid, IID_IQXAEventCollectionElement)) {
            *ppv = Dispatch();
        } else if (kind_ && IsEqualIID(riid, *kind_)) {
            // At most one of these assignments matches. If kind_ names an IID outside this list,
            // *ppv stays null and the check below returns E_NOINTERFACE.
            if (IsEqualIID(riid, IID_IQXASystemMacroEvent)) *ppv = static_cast<IQXASystemMacroEvent*>(this);
            if (IsEqualIID(riid, IID_IQXASystemAlarmEvent)) *ppv = static_cast<IQXASystemAlarmEvent*>(this);
            if (IsEqualIID(riid, IID_IQXASystemZoneEvent)) *ppv = static_cast<IQXASystemZoneEvent*>(this);
            if (IsEqualIID(riid, IID_IQXASystemUnitEvent)) *ppv = static_cast<IQXASystemUnitEvent*>(this);
            if (IsEqualIID(riid, IID_IQXASystemX10Event)) *ppv = static_cast<IQXASystemX10Event*>(this);
            if (IsEqualIID(riid, IID_IQXASystemSecurityEvent)) *ppv = static_cast<IQXASystemSecurityEvent*>(this);
            if (IsEqualIID(riid, IID_IQXASystemAllOnOffEvent)) *ppv = static_cast<IQXASystemAllOnOffEvent*>(this);
            if (IsEqualIID(riid, IID_IQXASystemComposeEvent)) *ppv = static_cast<IQXASystemComposeEvent*>(this);
        }
        if (!*ppv) return E_NOINTERFACE;
        // One AddRef for whichever branch matched.
        AddRef();
        return S_OK;
    }
    // The count is changed atomically, so references may be taken and dropped on different
    // threads.
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Index(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_Index(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Name(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_Name(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SaveXML(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SaveXMLSnippet(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_Type(VARIANT* v) override { return type_.Out(v); }
    STDMETHODIMP put_Time(VARIANT) override { return E_NOTIMPL; }
    // Unlike the Field getters, the time is always present and never reads as a failure of its
    // own.
    STDMETHODIMP get_Time(VARIANT* v) override {
        VariantInit(v);
        return VariantCopy(v, time_.Get());
    }
    STDMETHODIMP put_Code(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_Code(VARIANT* v) override { return code_.Out(v); }
    STDMETHODIMP get_Button(VARIANT* v) override { return button_.Out(v); }
    STDMETHODIMP get_AlarmType(VARIANT* v) override { return alarmType_.Out(v); }
    STDMETHODIMP get_Area(VARIANT* v) override { return area_.Out(v); }
    STDMETHODIMP get_State(VARIANT* v) override { return state_.Out(v); }
    STDMETHODIMP get_Zone(VARIANT* v) override { return zone_.Out(v); }
    STDMETHODIMP get_Unit(VARIANT* v) override { return unit_.Out(v); }
    // Not a Field, so it always succeeds, with VARIANT_FALSE unless a test sets allUnits_.
    STDMETHODIMP get_AllUnits(VARIANT_BOOL* v) override {
        *v = allUnits_;
        return S_OK;
    }
    STDMETHODIMP get_HouseCode(VARIANT* v) override { return houseCode_.Out(v); }
    STDMETHODIMP get_UnitNumber(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ExitDelay(VARIANT* v) override { return exitDelay_.Out(v); }
    STDMETHODIMP get_SecurityMode(VARIANT* v) override { return securityMode_.Out(v); }
    STDMETHODIMP get_SecurityCode(VARIANT* v) override { return securityCode_.Out(v); }

private:
    LONG refs_ = 1;
    // kind_ is not owned; the IID it points to must outlive the event, as a global IID constant
    // does.
    const IID* kind_;
};

// The root object as the manager sees it: a connection point of _DQXAServerEvents.
class FakeServer : public velmora::ConnectionPointContainerImpl {
public:
    // The point is registered with the container so that FindConnectionPoint, as used by the
    // manager's Advise, can find it.
    FakeServer() : events_(this, IID__DQXAServerEvents) { AddConnectionPoint(&events_); }
    // Drops every sink still advised before the connection point itself is destroyed.
    virtual ~FakeServer() { events_.UnadviseAll(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Only the container interface is offered; AsServer hands this same pointer out as an
        // IQXAServer.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPointContainer)) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }
    // What Start takes: only its IUnknown part is used.
    IQXAServer* AsServer() { return reinterpret_cast<IQXAServer*>(static_cast<IConnectionPointContainer*>(this)); }
    // The number of sinks advised now, which lets a test see whether the manager has advised or
    // unadvised.
    size_t Sinks() { return events_.Count(); }
    std::vector<velmora::ComPtr<_DQXAServerEvents>> Snapshot() { return events_.Snapshot<_DQXAServerEvents>(); }
    // Iterates a snapshot taken before the calls, so a sink that advises or unadvises inside
    // OnSystemEvent does not change this round's list. The caller keeps its reference to event.
    void FireSystemEvent(IDispatch* event) {
        for (auto& sink : Snapshot()) sink->OnSystemEvent(event);
    }

private:
    LONG refs_ = 1;
    velmora::ConnectionPoint events_;
};
