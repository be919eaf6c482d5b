// Property maps and the persisted-object stream.
//
// A persistable class lists its persisted values once, in order, in a property map: member
// entries (a data member written as raw bytes, or a string) and property entries (a property
// read and written through IDispatch of one of the object's interfaces, by dispatch id). The
// map drives the stream Save/Load/GetSizeMax and the property-bag Save/Load.
//
// Stream layout (little-endian): 32-bit version 0x00000900, then every entry in map order with
// nothing between them. Strings: 32-bit byte count (0 for a null string, else the UTF-16 bytes
// with their 2-byte terminator) and the bytes. Property values: 16-bit VARTYPE and payload
// (fixed-size types by size; strings as above; objects as class identifier plus their own
// stream; every other type as its text in the string form).
#pragma once
#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>

constexpr DWORD kPersistStreamVersion = 0x00000900;
// Longest string a stream may hold (bytes).
constexpr DWORD kMaxPersistedStringBytes = 0x100000;

// Persisted names of the service: one constant per name text, shared by every map and every
// caller naming the value (the property bag matches names by the constant's address).
extern const wchar_t kPersistedPort[];      // "Port"
extern const wchar_t kPersistedBaudRate[];  // "BaudRate"
extern const wchar_t kPersistedAddress[];   // "Address"
extern const wchar_t kPersistedPrivateKey[];  // "PrivateKey"

enum class PropertyEntryKind : BYTE { Member, Property };

struct PropertyMapEntry {
    const wchar_t* name;  // null ends the map
    PropertyEntryKind kind;
    // Member entries: where the member lies in the object, its size and declared type
    // (VT_UI4, VT_I4, VT_UI2, VT_BOOL or VT_BSTR).
    void* (*member)(void* object);
    USHORT size;
    VARTYPE type;
    // Property entries: the dispatch id and the interface whose IDispatch carries it.
    DISPID dispid;
    const IID* iid;
};

#define PROPERTY_MAP_MEMBER(name, Class, field, vt)                                                 \
    PropertyMapEntry {                                                                              \
        name, PropertyEntryKind::Member,                                                            \
            [](void* object) -> void* { return &static_cast<Class*>(object)->field; },              \
            static_cast<USHORT>(sizeof(static_cast<Class*>(nullptr)->field)), static_cast<VARTYPE>(vt), 0, nullptr \
    }
#define PROPERTY_MAP_PROPERTY(name, dispid, Iface) \
    PropertyMapEntry { name, PropertyEntryKind::Property, nullptr, 0, VT_EMPTY, dispid, &__uuidof(Iface) }
#define PROPERTY_MAP_END() \
    PropertyMapEntry { nullptr, PropertyEntryKind::Member, nullptr, 0, VT_EMPTY, 0, nullptr }

// The classes an object value in a stream may name. The reader creates no other class: a
// stream is outside data, and the object it names runs in the service. Null allows none
// (every object value but the null object is refused with E_ACCESSDENIED).
using AllowedObjectClass = bool (*)(REFCLSID clsid);

// `object` is the C++ object the member entries point into; `objectUnknown` its IUnknown,
// asked for the interfaces of the property entries.
HRESULT SavePropertyMapToStream(IStream* stream, BOOL clearDirty, const PropertyMapEntry* map, void* object,
                                IUnknown* objectUnknown);
HRESULT LoadPropertyMapFromStream(IStream* stream, const PropertyMapEntry* map, void* object,
                                  IUnknown* objectUnknown, AllowedObjectClass allowed = nullptr);
// Exactly the number of bytes SavePropertyMapToStream writes.
ULONGLONG GetPropertyMapStreamSize(const PropertyMapEntry* map, void* object, IUnknown* objectUnknown);
HRESULT SavePropertyMapToBag(IPropertyBag* bag, const PropertyMapEntry* map, void* object, IUnknown* objectUnknown);
HRESULT LoadPropertyMapFromBag(IPropertyBag* bag, IErrorLog* errorLog, const PropertyMapEntry* map, void* object,
                               IUnknown* objectUnknown);

// Streams may return S_OK with fewer bytes than asked: a short read is S_FALSE here, and a
// short write STG_E_MEDIUMFULL.
HRESULT ReadStreamBytes(IStream* stream, void* buffer, ULONG count);
HRESULT WriteStreamBytes(IStream* stream, const void* buffer, ULONG count);

HRESULT WriteStringToStream(IStream* stream, BSTR text);
// A count of 1 or above kMaxPersistedStringBytes is refused; 0 gives a null string.
HRESULT ReadStringFromStream(IStream* stream, BSTR* text);
// declaredType VT_EMPTY writes the value as it is; another type writes a converted copy.
HRESULT WriteVariantToStream(const VARIANT& value, IStream* stream, VARTYPE declaredType);
// declaredType VT_EMPTY takes any stored type; another one refuses a different stored type.
HRESULT ReadVariantFromStream(IStream* stream, VARIANT* value, VARTYPE declaredType,
                              AllowedObjectClass allowed = nullptr);

// IPersistStreamInit over a class's property map. T provides:
//   static const PropertyMapEntry* PropertyMap();
//   static const CLSID& PersistClassId();
//   IUnknown* InternalUnknown();            (from BEGIN_COM_MAP)
// and may provide static AllowedObjectClass AllowedObjectClasses() for object values.
// InitNew keeps the current values; a class that wants otherwise overrides it.
template <class T>
class PersistStreamInitImpl : public IPersistStreamInit {
public:
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = T::PersistClassId();
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return persistDirty_ ? S_OK : S_FALSE; }
    STDMETHODIMP Load(IStream* stream) override {
        T* self = static_cast<T*>(this);
        HRESULT hr = LoadPropertyMapFromStream(stream, T::PropertyMap(), self, self->InternalUnknown(),
                                               T::AllowedObjectClasses());
        if (SUCCEEDED(hr)) persistDirty_ = false;
        return hr;
    }
    STDMETHODIMP Save(IStream* stream, BOOL clearDirty) override {
        T* self = static_cast<T*>(this);
        HRESULT hr = SavePropertyMapToStream(stream, clearDirty, T::PropertyMap(), self, self->InternalUnknown());
        if (SUCCEEDED(hr) && clearDirty) persistDirty_ = false;
        return hr;
    }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
        if (!size) return E_POINTER;
        T* self = static_cast<T*>(this);
        size->QuadPart = GetPropertyMapStreamSize(T::PropertyMap(), self, self->InternalUnknown());
        return S_OK;
    }
    STDMETHODIMP InitNew() override { return S_OK; }

    static AllowedObjectClass AllowedObjectClasses() { return nullptr; }

protected:
    void SetDirty(bool dirty) { persistDirty_ = dirty; }

private:
    bool persistDirty_ = false;
};
