// IQXAEventImpl: what every security-log event shares: its index, log type, time and 32-bit
// data, from which the class's own interface decodes its properties when they are read.
//
// A class T derives from ComObjectRoot, IQXAEventImpl<T, ItsInterface> and
// IPersistPropertyBagImpl2<T>, lists SECURITY_EVENT_INTERFACES(ItsInterface) in its COM map and
// provides PropertyMap() (beginning with SECURITY_EVENT_MAP_HEAD) and PersistClassId().
//
// The collection sets the values once, before anyone else sees the object; afterwards they are
// only read, so they need no lock. The puts serve that collection: a client in another process
// changes no event that rules, pages and the log's resumption read as the controller's.
#pragma once
#include "QXACommSrv.h"
#include "EventLookups.h"
#include "PersistStream.h"
#include "PersistedNames.h"
#include "XmlWriter.h"
#include "MemberErrors.h"
#include "com/CallerAccess.h"
#include "com/Dispatch.h"
#include "ServiceEvent.h"
#include "com/Holders.h"

template <class T, class Iface>
class IQXAEventImpl : public ReportingDispatchImpl<Iface>, public ISupportErrorInfo, public PersistableObject {
public:
    // IQXAEventCollectionElement
    STDMETHODIMP put_Index(VARIANT index) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        index_ = V_UI4(&index);
        return S_OK;
    }
    STDMETHODIMP get_Index(VARIANT* index) override { return IntegerOut(static_cast<LONG>(index_), index); }
    STDMETHODIMP put_Name(BSTR) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        return E_NOTIMPL;
    }
    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        return E_NOTIMPL;
    }
    // Both write the same: an event never writes a declaration.
    STDMETHODIMP SaveXML(VARIANT destination) override {
        return XmlSaveEvent(static_cast<T*>(this)->InternalUnknown(), destination);
    }
    STDMETHODIMP SaveXMLSnippet(VARIANT destination) override {
        return XmlSaveEvent(static_cast<T*>(this)->InternalUnknown(), destination);
    }

    // IQXAEvent
    STDMETHODIMP put_Type(VARIANT type) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        type_ = static_cast<USHORT>(V_UI4(&type) & 0xFFFF);
        return S_OK;
    }
    STDMETHODIMP get_Type(VARIANT* type) override { return IntegerOut(type_, type); }
    // A record without a time hands in a text: the event then keeps having none.
    STDMETHODIMP put_Time(VARIANT time) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        if (V_VT(&time) != VT_DATE) return S_OK;
        time_ = V_DATE(&time);
        hasTime_ = true;
        return S_OK;
    }
    STDMETHODIMP get_Time(VARIANT* time) override {
        if (!time) return E_POINTER;
        if (!hasTime_) return PlaceholderObject(time);
        VariantInit(time);
        V_VT(time) = VT_DATE;
        V_DATE(time) = time_;
        return S_OK;
    }
    STDMETHODIMP put_Data(VARIANT data) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        data_ = V_UI4(&data);
        return S_OK;
    }
    STDMETHODIMP get_Data(VARIANT* data) override { return IntegerOut(static_cast<LONG>(data_), data); }

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, __uuidof(Iface)) ? S_OK : S_FALSE;
    }

    // A load sets the values as the puts do.
    static HRESULT PersistLoadAccess() { return velmora::ServiceOnly(); }

protected:
    IQXAEventImpl() = default;

    static HRESULT IntegerOut(LONG value, VARIANT* out) {
        if (!out) return E_POINTER;
        VariantInit(out);
        V_VT(out) = VT_I4;
        V_I4(out) = value;
        return S_OK;
    }
    static HRESULT FlagOut(bool value, VARIANT_BOOL* out) {
        if (!out) return E_POINTER;
        *out = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // The log's first parameter (a user code number or an alarm type).
    LONG Parameter1() const { return static_cast<LONG>(data_ & 0xFFFF); }
    // The number of the area, zone or message the entry is about.
    LONG ObjectNumber() const { return static_cast<LONG>((data_ >> 16) & 0xFF); }

    ULONG index_ = 0;
    USHORT type_ = 0;
    DATE time_ = 0.0;
    bool hasTime_ = false;
    ULONG data_ = 0;
};

#define SECURITY_EVENT_INTERFACES(Iface)               \
    COM_INTERFACE(Iface)                               \
    COM_INTERFACE2(IQXAEvent, Iface)                   \
    COM_INTERFACE2(IQXAEventCollectionElement, Iface)  \
    COM_INTERFACE_IID(IID_IServiceEventObject, Iface)  \
    COM_INTERFACE2(IDispatch, Iface)                   \
    COM_INTERFACE(IPersistPropertyBag)                 \
    COM_INTERFACE(ISupportErrorInfo)

// The four entries every security event's map begins with; TIME goes through the property, so
// an event without a time saves the placeholder there.
#define SECURITY_EVENT_MAP_HEAD(Class)                                 \
    PROPERTY_MAP_MEMBER(kPersistedIndex, Class, index_, VT_UI4),       \
        PROPERTY_MAP_MEMBER(kPersistedType, Class, type_, VT_UI2),     \
        PROPERTY_MAP_PROPERTY(kPersistedTime, 0x541, IQXAEvent),       \
        PROPERTY_MAP_MEMBER(kPersistedData, Class, data_, VT_UI4)
