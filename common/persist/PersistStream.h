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

#include <atomic>
#include <memory>
#include <vector>

constexpr DWORD kPersistStreamVersion = 0x00000900;
// Longest string a stream may hold (bytes).
constexpr DWORD kMaxPersistedStringBytes = 0x100000;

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
    // A string member that a save for a caller who may not read it writes as a null string.
    bool secret;
};

#define PROPERTY_MAP_MEMBER(name, Class, field, vt)                                                        \
    PropertyMapEntry {                                                                                     \
        name, PropertyEntryKind::Member,                                                                   \
            [](void* object) -> void* { return &static_cast<Class*>(object)->field; },                     \
            static_cast<USHORT>(sizeof(static_cast<Class*>(nullptr)->field)), static_cast<VARTYPE>(vt), 0, \
            nullptr, false                                                                                 \
    }
// A secret string member (a password): see PropertyMapEntry::secret.
#define PROPERTY_MAP_SECRET_MEMBER(name, Class, field)                                                     \
    PropertyMapEntry {                                                                                     \
        name, PropertyEntryKind::Member,                                                                   \
            [](void* object) -> void* { return &static_cast<Class*>(object)->field; },                     \
            static_cast<USHORT>(sizeof(BSTR)), static_cast<VARTYPE>(VT_BSTR), 0, nullptr, true             \
    }
#define PROPERTY_MAP_PROPERTY(name, dispid, Iface) \
    PropertyMapEntry { name, PropertyEntryKind::Property, nullptr, 0, VT_EMPTY, dispid, &__uuidof(Iface), false }
#define PROPERTY_MAP_END() \
    PropertyMapEntry { nullptr, PropertyEntryKind::Member, nullptr, 0, VT_EMPTY, 0, nullptr, false }

// The classes an object value in a stream may name. The reader creates no other class: a
// stream is outside data, and the object it names runs in the service. Null allows none
// (every object value but the null object is refused with E_ACCESSDENIED).
using AllowedObjectClass = bool (*)(REFCLSID clsid);

// A load reads every value from the stream or bag into memory first (strings, numbers, the
// objects a stream names) and sets them only once all of them read well, under the object's lock
// where it has one: a load that fails leaves the object as it was. The values read, not yet set:
struct LoadedValue {
    const PropertyMapEntry* entry;
    BYTE bytes[8];  // a member other than a string
    BSTR text;      // a string member
    VARIANT value;  // a property
};
class LoadedValues {
public:
    LoadedValues() = default;
    ~LoadedValues();  // frees what was never set
    LoadedValues(const LoadedValues&) = delete;
    LoadedValues& operator=(const LoadedValues&) = delete;

    std::vector<LoadedValue> values;
    // A stream's property value is set as it was read, and one that its property refuses fails
    // the load. A bag's takes the type of the property's current value (a property that cannot be
    // read fails the load), and one that does not convert or is refused is passed over.
    bool fromBag = false;
};

// `object` is the C++ object the member entries point into; `objectUnknown` its IUnknown,
// asked for the interfaces of the property entries. `withholdSecrets` writes every secret member
// as a null string: the layout stays the same, so the stream reads back (without the secrets).
HRESULT SavePropertyMapToStream(IStream* stream, BOOL clearDirty, const PropertyMapEntry* map, void* object,
                                IUnknown* objectUnknown, bool withholdSecrets = false);
// Reads every entry from the stream without setting any. S_FALSE: an older writer's shorter
// stream, whose missing entries keep their values. A property that cannot be set (its interface
// is not answered, or describes no setter for it) fails the read.
HRESULT ReadPropertyMapFromStream(IStream* stream, const PropertyMapEntry* map, IUnknown* objectUnknown,
                                  AllowedObjectClass allowed, LoadedValues* values);
// Reads the entries the bag holds, a member's converted to its type (one that does not convert is
// passed over), without setting any.
HRESULT ReadPropertyMapFromBag(IPropertyBag* bag, IErrorLog* errorLog, const PropertyMapEntry* map,
                               LoadedValues* values);
// Sets what was read, in map order. When a property fails the load (see LoadedValues), what was
// set before it is put back (members as they were, properties through their setters) and the
// load fails with E_FAIL.
HRESULT SetLoadedValues(LoadedValues* values, void* object, IUnknown* objectUnknown);
// Both steps at once, for an object without a lock of its own.
HRESULT LoadPropertyMapFromStream(IStream* stream, const PropertyMapEntry* map, void* object,
                                  IUnknown* objectUnknown, AllowedObjectClass allowed = nullptr);
HRESULT LoadPropertyMapFromBag(IPropertyBag* bag, IErrorLog* errorLog, const PropertyMapEntry* map, void* object,
                               IUnknown* objectUnknown);
// Exactly the number of bytes SavePropertyMapToStream writes.
ULONGLONG GetPropertyMapStreamSize(const PropertyMapEntry* map, void* object, IUnknown* objectUnknown,
                                   bool withholdSecrets = false);
HRESULT SavePropertyMapToBag(IPropertyBag* bag, const PropertyMapEntry* map, void* object, IUnknown* objectUnknown,
                             bool withholdSecrets = false);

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

// The class an object names for its stream (through IPersistStream, else IPersistStreamInit).
HRESULT PersistedClassOf(IUnknown* object, CLSID* clsid);
// The most an object being copied may write of itself: room for every string a rule and its
// action hold at their longest.
constexpr ULONG kMaxCopiedObjectBytes = 8 * kMaxPersistedStringBytes;
// Loads `copy` (a new object, of the class `object` names, made here by the caller) from the bytes
// `object` saves of itself. `object` may live in another process: it saves into a memory stream of
// this process that holds nothing else, takes at most kMaxCopiedObjectBytes and serves no call once
// the save returned (a stream it kept is of no use to it afterwards); `copy` then loads from a
// stream of its own, with its own checks on what the bytes name.
HRESULT LoadCopyOfObject(IUnknown* object, IUnknown* copy);

// An object's lock is never held while calling into a client's stream or bag, which may call
// back into the object from another thread: a save gathers everything under the lock into memory
// and then writes it out; a load reads everything first and then sets it under the lock.
class PropertyValues;  // the values a save wrote, in memory
HRESULT NewPropertyValues(std::shared_ptr<PropertyValues>* values, IPropertyBag** bag);
// Writes the values, in the order saved, into the client's bag; the first failure ends it.
HRESULT WritePropertyValues(const PropertyValues& values, IPropertyBag* bag);
// Copies the whole memory stream into the client's stream.
HRESULT CopyMemoryStream(IStream* memory, IStream* stream);

// The persistence templates below work over a class T that derives from PersistableObject and
// provides:
//   static const PropertyMapEntry* PropertyMap();
//   static const CLSID& PersistClassId();
//   IUnknown* InternalUnknown();            (from BEGIN_COM_MAP)
// and may hide these defaults of PersistableObject:
//   static AllowedObjectClass AllowedObjectClasses();  the classes object values may name
//   static HRESULT PersistInitNew();                   IPersistStreamInit::InitNew
//   static HRESULT PersistLoadAccess();                who may load (every caller by default)
//   static HRESULT PersistSecretAccess();              whether a save writes the secret members
//   void PersistLock(); void PersistUnlock();          held while a load sets its values and
//                                                      around a save, for classes whose string
//                                                      members other threads read
//   HRESULT PersistCheckLoaded(const LoadedValues&);   a stream's values, read and not yet set:
//                                                      a failure ends the load, nothing set
class PersistableObject {
public:
    // True for a class whose PersistLock takes a lock: its saves go through memory, so the lock
    // is never held while the client's stream or bag is called.
    static constexpr bool kPersistLocked = false;
    std::atomic<bool>& PersistDirtyFlag() { return persistDirty_; }
    static AllowedObjectClass AllowedObjectClasses() { return nullptr; }
    static HRESULT PersistInitNew() { return S_OK; }
    // Whether the current caller may load the object's values (a class of the service's own
    // values refuses callers in other processes).
    static HRESULT PersistLoadAccess() { return S_OK; }
    // Whether the current caller may read the secret members; a save for one who may not
    // writes them as null strings.
    static HRESULT PersistSecretAccess() { return S_OK; }
    void PersistLock() {}
    void PersistUnlock() {}
    HRESULT PersistCheckLoaded(const LoadedValues&) { return S_OK; }

private:
    std::atomic<bool> persistDirty_{false};
};

namespace persist_detail {

template <class T>
class ScopedPersistLock {
public:
    explicit ScopedPersistLock(T* self) : self_(self) { self_->PersistLock(); }
    ~ScopedPersistLock() { self_->PersistUnlock(); }
    ScopedPersistLock(const ScopedPersistLock&) = delete;
    ScopedPersistLock& operator=(const ScopedPersistLock&) = delete;

private:
    T* self_;
};

// Checks the caller first, reads everything, then sets it all under the object's lock.
template <class T>
HRESULT LoadFromStream(T* self, IStream* stream) {
    const HRESULT access = T::PersistLoadAccess();
    if (FAILED(access)) return access;
    LoadedValues values;
    const HRESULT hr = ReadPropertyMapFromStream(stream, T::PropertyMap(), self->InternalUnknown(),
                                                 T::AllowedObjectClasses(), &values);
    if (FAILED(hr)) return hr;
    const HRESULT checked = self->PersistCheckLoaded(values);
    if (FAILED(checked)) return checked;
    {
        ScopedPersistLock<T> lock(self);
        const HRESULT set = SetLoadedValues(&values, self, self->InternalUnknown());
        if (FAILED(set)) return set;
    }
    self->PersistDirtyFlag() = false;
    return hr;
}

template <class T>
HRESULT LoadFromBag(T* self, IPropertyBag* bag, IErrorLog* errorLog) {
    const HRESULT access = T::PersistLoadAccess();
    if (FAILED(access)) return access;
    LoadedValues values;
    HRESULT hr = ReadPropertyMapFromBag(bag, errorLog, T::PropertyMap(), &values);
    if (FAILED(hr)) return hr;
    {
        ScopedPersistLock<T> lock(self);
        hr = SetLoadedValues(&values, self, self->InternalUnknown());
        if (FAILED(hr)) return hr;
    }
    self->PersistDirtyFlag() = false;
    return hr;
}

template <class T>
HRESULT SaveToStream(T* self, IStream* stream, BOOL clearDirty) {
    const bool withhold = FAILED(T::PersistSecretAccess());
    if constexpr (!T::kPersistLocked) {
        HRESULT hr =
            SavePropertyMapToStream(stream, clearDirty, T::PropertyMap(), self, self->InternalUnknown(), withhold);
        if (SUCCEEDED(hr) && clearDirty) self->PersistDirtyFlag() = false;
        return hr;
    }
    if (!stream) return E_INVALIDARG;
    IStream* memory = nullptr;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &memory);
    if (FAILED(hr)) return hr;
    {
        ScopedPersistLock<T> lock(self);
        hr = SavePropertyMapToStream(memory, clearDirty, T::PropertyMap(), self, self->InternalUnknown(), withhold);
    }
    const HRESULT copied = CopyMemoryStream(memory, stream);
    if (SUCCEEDED(hr)) hr = copied;
    memory->Release();
    if (SUCCEEDED(hr) && clearDirty) self->PersistDirtyFlag() = false;
    return hr;
}

template <class T>
HRESULT StreamSize(T* self, ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    const bool withhold = FAILED(T::PersistSecretAccess());
    ScopedPersistLock<T> lock(self);
    size->QuadPart = GetPropertyMapStreamSize(T::PropertyMap(), self, self->InternalUnknown(), withhold);
    return S_OK;
}

}  // namespace persist_detail

// The members IPersistStreamInit and IPersistStream share, over a class's property map.
template <class T, class Base>
class PersistStreamMembers : public Base {
public:
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = T::PersistClassId();
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return static_cast<T*>(this)->PersistDirtyFlag() ? S_OK : S_FALSE; }
    STDMETHODIMP Load(IStream* stream) override { return persist_detail::LoadFromStream(static_cast<T*>(this), stream); }
    STDMETHODIMP Save(IStream* stream, BOOL clearDirty) override {
        return persist_detail::SaveToStream(static_cast<T*>(this), stream, clearDirty);
    }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
        return persist_detail::StreamSize(static_cast<T*>(this), size);
    }
};

// IPersistStreamInit over a class's property map. InitNew answers T::PersistInitNew(): S_OK
// keeping the current values unless the class says otherwise.
template <class T>
class PersistStreamInitImpl : public PersistStreamMembers<T, IPersistStreamInit> {
public:
    STDMETHODIMP InitNew() override { return T::PersistInitNew(); }
};

// IPersistStream over the same map, for classes that answer both stream interfaces.
template <class T>
class PersistStreamImpl : public PersistStreamMembers<T, IPersistStream> {};

// IPersistPropertyBag over the map: InitNew is not offered, Save ignores both flags.
template <class T>
class IPersistPropertyBagImpl2 : public IPersistPropertyBag {
public:
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = T::PersistClassId();
        return S_OK;
    }
    STDMETHODIMP InitNew() override { return E_NOTIMPL; }
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* errorLog) override {
        return persist_detail::LoadFromBag(static_cast<T*>(this), bag, errorLog);
    }
    STDMETHODIMP Save(IPropertyBag* bag, BOOL, BOOL) override {
        T* self = static_cast<T*>(this);
        const bool withhold = FAILED(T::PersistSecretAccess());
        if constexpr (!T::kPersistLocked)
            return SavePropertyMapToBag(bag, T::PropertyMap(), self, self->InternalUnknown(), withhold);
        if (!bag) return E_POINTER;
        std::shared_ptr<PropertyValues> values;
        IPropertyBag* held = nullptr;
        HRESULT hr = NewPropertyValues(&values, &held);
        if (FAILED(hr)) return hr;
        {
            persist_detail::ScopedPersistLock<T> lock(self);
            hr = SavePropertyMapToBag(held, T::PropertyMap(), self, self->InternalUnknown(), withhold);
        }
        held->Release();
        // What was gathered reaches the bag even when a value failed, as a direct save would.
        const HRESULT written = WritePropertyValues(*values, bag);
        return FAILED(hr) ? hr : written;
    }
};
