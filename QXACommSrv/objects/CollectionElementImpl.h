// IQXACollectionElementImpl: what every element of the object model shares (zones, areas, units,
// thermostats, buttons, codes ... and the placeholder element): the members of
// IQXACollectionElement over the common fields, the head of every element's property map, the
// status entry point IPersistMemory::Load, and the upload of a new name to the controller.
//
// A class T derives from ComObjectRoot, IQXACollectionElementImpl<T, ItsInterface> and the
// persistence templates it answers, and provides:
//   static constexpr BYTE kNameType;        the controller's object kind in name records, 0 for none
//   static const wchar_t* GetXMLTag();
// and may hide ParseStatus(data, size) (its status parser; E_NOTIMPL by default) and
// OwnsErrorInfoInterface(riid).
//
// A status parser fed from a reply frame gets the bytes after the frame's type byte and, as size,
// the frame's length byte, which counts the type byte too: the type is data[-1] and size - 1
// data bytes follow. Every parser checks that it got its own record, long enough for the
// positions it reads; anything else leaves the element unchanged and gives E_FAIL.
//
// Status fields are single 16-bit values that the collection's update thread overwrites whole;
// the strings are read and replaced under the element's own lock, so no client ever gets a
// string that another thread is freeing.
#pragma once
#include "QXACommSrv.h"
#include "PersistStream.h"
#include "PersistedNames.h"
#include "XmlWriter.h"
#include "MemberErrors.h"
#include "com/CallerAccess.h"
#include "com/Dispatch.h"
#include "com/Holders.h"

// The name upload message for an object number and name type (1 to 9); the caller frees it
// with delete[].
HRESULT BuildNameUploadRequest(BYTE nameType, ULONG number, BSTR name, BYTE** message, ULONG* size);
// Sends a new name to the controller through the root object's current handler; the element's
// stored Name does not change (it follows the controller at the next names download).
HRESULT SetNameOnController(BYTE nameType, ULONG number, BSTR newName);
// The placeholder element every collection hands out when nothing matches.
HRESULT CreatePlaceholderElement(IQXACollectionElement** element);

template <class T, class Iface>
class IQXACollectionElementImpl : public ReportingDispatchImpl<Iface>,
                                  public IPersistMemory,
                                  public ISupportErrorInfo,
                                  public PersistableObject {
public:
    // IQXACollectionElement
    STDMETHODIMP get_Index(VARIANT* value) override { return IntegerOut(index_, value); }
    STDMETHODIMP get_ID(VARIANT* value) override { return IntegerOut(id_, value); }
    STDMETHODIMP put_Name(BSTR name) override {
        if (T::kNameType == 0) return CO_E_NOT_SUPPORTED;
        return SetNameOnController(T::kNameType, id_, name);
    }
    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        velmora::CritSecLock lock(elementLock_);
        return CopyString(name_, name);
    }
    STDMETHODIMP put_FriendlyName(BSTR name) override {
        BSTR copy = nullptr;
        if (SysStringLen(name) != 0 && !(copy = SysAllocStringLen(name, SysStringLen(name)))) return E_OUTOFMEMORY;
        velmora::CritSecLock lock(elementLock_);
        SysFreeString(friendlyName_);
        friendlyName_ = copy;
        return S_OK;
    }
    STDMETHODIMP get_FriendlyName(BSTR* name) override {
        if (!name) return E_POINTER;
        velmora::CritSecLock lock(elementLock_);
        return CopyString(friendlyName_ ? friendlyName_ : name_, name);
    }
    STDMETHODIMP put_Display(VARIANT_BOOL display) override {
        display_ = display;
        return S_OK;
    }
    STDMETHODIMP get_Display(VARIANT_BOOL* display) override {
        if (!display) return E_POINTER;
        *display = display_;
        return S_OK;
    }
    STDMETHODIMP SaveXML(VARIANT destination) override {
        return XmlSaveElement(static_cast<T*>(this)->InternalUnknown(), T::GetXMLTag(), destination, true);
    }
    STDMETHODIMP SaveXMLSnippet(VARIANT destination) override {
        return XmlSaveElement(static_cast<T*>(this)->InternalUnknown(), T::GetXMLTag(), destination, false);
    }

    // IPersistMemory: Load takes a status reply's data (the bytes after its type byte). It is the
    // collections' status refresh: a client in another process sets no status of its own.
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = T::PersistClassId();
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return PersistDirtyFlag() ? S_OK : S_FALSE; }
    STDMETHODIMP Load(LPVOID data, ULONG size) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        if (!data) return E_POINTER;
        return static_cast<T*>(this)->ParseStatus(static_cast<const BYTE*>(data), size);
    }
    STDMETHODIMP Save(LPVOID, BOOL, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetSizeMax(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP InitNew() override { return E_NOTIMPL; }

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return static_cast<T*>(this)->OwnsErrorInfoInterface(riid) ? S_OK : S_FALSE;
    }

    // Defaults a class may hide.
    HRESULT ParseStatus(const BYTE*, ULONG) { return E_NOTIMPL; }
    bool OwnsErrorInfoInterface(REFIID riid) { return IsEqualIID(riid, __uuidof(Iface)) != FALSE; }

    // Persistence hooks: elements are never made new from a stream, and their strings are
    // replaced under their lock. Their values are the controller's, filled in by the service
    // (names, numbers, the status the commands act on): a client in another process loads none,
    // through a stream or a bag; saving stays open.
    static HRESULT PersistInitNew() { return E_NOTIMPL; }
    static HRESULT PersistLoadAccess() { return velmora::ServiceOnly(); }
    static constexpr bool kPersistLocked = true;
    void PersistLock() { elementLock_.Enter(); }
    void PersistUnlock() { elementLock_.Leave(); }

protected:
    IQXACollectionElementImpl() = default;
    ~IQXACollectionElementImpl() {
        SysFreeString(name_);
        SysFreeString(friendlyName_);
    }

    static HRESULT IntegerOut(LONG value, VARIANT* out) {
        if (!out) return E_POINTER;
        VariantInit(out);
        V_VT(out) = VT_I4;
        V_I4(out) = value;
        return S_OK;
    }
    // Is Load's data a reply frame of this type with at least dataBytes data bytes?
    static bool IsReplyOf(const BYTE* data, ULONG size, BYTE type, ULONGLONG dataBytes) {
        return size >= 1 && data[-1] == type && size - 1 >= dataBytes;
    }
    // Does Load's data hold at least dataBytes data bytes? The reply's type byte is not looked
    // at: controllers answer a status request with types of their own.
    static bool HasStatusBytes(ULONG size, ULONGLONG dataBytes) { return size >= 1 && size - 1 >= dataBytes; }
    static HRESULT CopyString(BSTR from, BSTR* out) {
        *out = nullptr;
        if (!from) return S_OK;
        *out = SysAllocStringLen(from, SysStringLen(from));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    ULONG index_ = 0;        // 1-based place in the collection; set only through the property map
    USHORT id_ = 0;          // the controller's object number
    BSTR name_ = nullptr;    // as the controller holds it
    BSTR friendlyName_ = nullptr;  // a local name; null for none
    VARIANT_BOOL display_ = VARIANT_TRUE;
    velmora::CritSec elementLock_;
};

// The five entries every element's property map begins with. FRIENDLYNAME goes through the
// property, so an element without one saves its Name there.
#define ELEMENT_PROPERTY_MAP_HEAD(Class)                                               \
    PROPERTY_MAP_MEMBER(kPersistedIndex, Class, index_, VT_UI4),                       \
        PROPERTY_MAP_MEMBER(kPersistedId, Class, id_, VT_UI2),                         \
        PROPERTY_MAP_MEMBER(kPersistedName, Class, name_, VT_BSTR),                    \
        PROPERTY_MAP_PROPERTY(kPersistedFriendlyName, 256, IQXACollectionElement),     \
        PROPERTY_MAP_MEMBER(kPersistedDisplay, Class, display_, VT_BOOL)
