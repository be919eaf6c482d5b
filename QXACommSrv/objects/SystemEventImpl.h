// IQXASystemEventImpl: what every system event shares: its index, time and the controller's
// event word (Code), from which its kind, name and the class's own properties are decoded when
// they are read.
//
// A class T derives from ComObjectRoot and IQXASystemEventImpl<T, ItsInterface>, lists
// SYSTEM_EVENT_INTERFACES(ItsInterface) in its COM map, and, when it persists, the persistence
// templates with SYSTEM_EVENT_PERSIST_INTERFACES, PropertyMap() and PersistClassId().
//
// The puts serve the collection that makes the event: a client in another process changes no
// event that rules and pages read as the controller's.
#pragma once
#include "QXACommSrv.h"
#include "EventLookups.h"
#include "PersistStream.h"
#include "PersistedNames.h"
#include "MemberErrors.h"
#include "com/CallerAccess.h"
#include "com/Dispatch.h"
#include "ServiceEvent.h"
#include "com/Holders.h"

#include <string>

// The kind of a controller event word (1 to 27; the first rule of the table that holds).
LONG DecodeSystemEventWord(ULONG word);
// The text of a kind from the service's resource library.
std::wstring SystemEventKindName(LONG kind);

template <class T, class Iface>
class IQXASystemEventImpl : public ReportingDispatchImpl<Iface>, public ISupportErrorInfo, public PersistableObject {
public:
    // IQXAEventCollectionElement
    STDMETHODIMP put_Index(VARIANT index) override { return Store(index_, index); }
    STDMETHODIMP get_Index(VARIANT* index) override { return CopyOut(index_, index); }
    STDMETHODIMP put_Name(BSTR) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        return E_NOTIMPL;
    }
    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = SysAllocString(SystemEventKindName(Kind()).c_str());
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP SaveXML(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SaveXMLSnippet(VARIANT) override { return E_NOTIMPL; }

    // IQXASystemEvent
    STDMETHODIMP get_Type(VARIANT* type) override { return IntegerOut(Kind(), type); }
    STDMETHODIMP put_Time(VARIANT time) override { return Store(time_, time); }
    STDMETHODIMP get_Time(VARIANT* time) override { return CopyOut(time_, time); }
    STDMETHODIMP put_Code(VARIANT code) override { return Store(code_, code); }
    STDMETHODIMP get_Code(VARIANT* code) override { return CopyOut(code_, code); }

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, __uuidof(Iface)) ? S_OK : S_FALSE;
    }

    // A load sets the values as the puts do.
    static HRESULT PersistLoadAccess() { return velmora::ServiceOnly(); }

protected:
    IQXASystemEventImpl() = default;

    // The event word: the 32-bit value of Code (0 when it holds no number).
    ULONG Word() {
        velmora::CritSecLock lock(lock_);
        const VARTYPE type = code_.Type();
        if (type == VT_I4 || type == VT_UI4 || type == VT_INT || type == VT_UINT) return V_UI4(code_.Get());
        velmora::Variant number;
        if (FAILED(VariantChangeType(number.Get(), code_.Get(), 0, VT_I4))) return 0;
        return static_cast<ULONG>(V_I4(number.Get()));
    }
    LONG Kind() { return DecodeSystemEventWord(Word()); }
    // A field of the word: (word >> shift) AND mask.
    HRESULT FieldOut(int shift, ULONG mask, VARIANT* out) {
        if (!out) return E_POINTER;
        return IntegerOut(static_cast<LONG>((Word() >> shift) & mask), out);
    }
    static HRESULT IntegerOut(LONG value, VARIANT* out) {
        if (!out) return E_POINTER;
        VariantInit(out);
        V_VT(out) = VT_I4;
        V_I4(out) = value;
        return S_OK;
    }

private:
    HRESULT Store(velmora::Variant& field, const VARIANT& value) {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        velmora::Variant copy(value);
        if (copy.Type() != V_VT(&value)) return E_OUTOFMEMORY;
        velmora::CritSecLock lock(lock_);
        field.Clear();
        *field.Get() = copy.Detach();
        return S_OK;
    }
    HRESULT CopyOut(const velmora::Variant& field, VARIANT* out) {
        if (!out) return E_POINTER;
        VariantInit(out);
        velmora::CritSecLock lock(lock_);
        return VariantCopy(out, const_cast<VARIANT*>(field.Get()));
    }

    velmora::Variant index_, time_, code_;
    velmora::CritSec lock_;
};

#define SYSTEM_EVENT_INTERFACES(Iface)                 \
    COM_INTERFACE(Iface)                               \
    COM_INTERFACE2(IQXASystemEvent, Iface)             \
    COM_INTERFACE2(IQXAEventCollectionElement, Iface)  \
    COM_INTERFACE_IID(IID_IServiceEventObject, Iface)  \
    COM_INTERFACE2(IDispatch, Iface)                   \
    COM_INTERFACE(ISupportErrorInfo)

#define SYSTEM_EVENT_PERSIST_INTERFACES        \
    COM_INTERFACE(IPersistPropertyBag)         \
    COM_INTERFACE(IPersistStreamInit)          \
    COM_INTERFACE(IPersistStream)              \
    COM_INTERFACE2(IPersist, IPersistStream)
