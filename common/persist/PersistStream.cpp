/*
 * Turns COM objects' persisted values into bytes and back: strings as a byte count and UTF-16
 * text, VARIANTs as a type tag and payload, and property maps as a version word followed by each
 * entry in map order, read until an entry with no name. Loading runs in two passes: a read pass
 * collects LoadedValues from a stream or property bag without touching the object, then
 * SetLoadedValues applies them in order and puts back what it replaced when a property refuses its
 * value. EntryDispatch keeps one IDispatch across neighbouring entries of the same interface.
 * PropertyValues is an in-memory bag that records a save for replay into another bag.
 * CaptureStream and LoadCopyOfObject copy one object's saved state into another through a bounded
 * private buffer.
 */
#include "PersistStream.h"
#include "com/ComObject.h"
#include "com/Holders.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

using velmora::ComPtr;

// A short read is S_FALSE rather than a failure, so callers can tell an exhausted stream from an
// error; callers that need every byte compare the result with S_OK.
HRESULT ReadStreamBytes(IStream* stream, void* buffer, ULONG count) {
    ULONG got = 0;
    HRESULT hr = stream->Read(buffer, count, &got);
    if (FAILED(hr)) return hr;
    return got == count ? S_OK : S_FALSE;
}

// A short write becomes STG_E_MEDIUMFULL, so every caller sees a partial write as a failure.
HRESULT WriteStreamBytes(IStream* stream, const void* buffer, ULONG count) {
    ULONG written = 0;
    HRESULT hr = stream->Write(buffer, count, &written);
    if (FAILED(hr)) return hr;
    return written == count ? S_OK : STG_E_MEDIUMFULL;
}

namespace {

HRESULT ReadBytes(IStream* stream, void* buffer, ULONG count) { return ReadStreamBytes(stream, buffer, count); }
HRESULT WriteBytes(IStream* stream, const void* buffer, ULONG count) { return WriteStreamBytes(stream, buffer, count); }

// What remains to be read; as much as a string may hold when the stream cannot say.
ULONGLONG BytesLeft(IStream* stream) {
    STATSTG stat = {};
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER at = {};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || FAILED(stream->Seek(zero, STREAM_SEEK_CUR, &at)))
        return kMaxPersistedStringBytes;
    // Example: a 100-byte stream read up to offset 40 has 60 left; a position past the end gives 0
    // instead of wrapping around.
    return stat.cbSize.QuadPart > at.QuadPart ? stat.cbSize.QuadPart - at.QuadPart : 0;
}

// Steps the position back over bytes already consumed, so a failed read of a string or variant
// does not leave its count or tag eaten; callers ignore its result.
HRESULT SeekBack(IStream* stream, LONG bytes) {
    LARGE_INTEGER move;
    move.QuadPart = -bytes;
    return stream->Seek(move, STREAM_SEEK_CUR, nullptr);
}

// Payload size of a fixed-size VARIANT type; 0 for every other type.
ULONG FixedPayloadSize(VARTYPE vt) {
    // Writers copy this many bytes from the start of the VARIANT's value union, so VT_BOOL writes
    // 2 bytes and VT_CY writes 8.
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_INT: case VT_UINT: case VT_ERROR: return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    default: return 0;
    }
}

// Object values are written as a class identifier followed by the object's own stream.
bool IsObjectType(VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }

// Bytes a string takes after its count: text plus a 2-byte terminator, or 0 for a null string.
// Example: "abc" gives 6 + 2 = 8 and an empty non-null string gives 2, so empty and null stay
// distinct on the stream.
ULONG StringBytes(BSTR text) { return text ? SysStringByteLen(text) + sizeof(OLECHAR) : 0; }

// A string member's text as a save writes it: a withheld secret as a null string.
BSTR MemberText(const PropertyMapEntry& entry, const void* member, bool withholdSecrets) {
    return entry.secret && withholdSecrets ? nullptr : *static_cast<const BSTR*>(member);
}

// The IPersistStream-like interface of an object value (IPersistStreamInit shares its layout
// for the members used here).
HRESULT GetObjectPersist(IUnknown* object, IPersistStream** persist) {
    *persist = nullptr;
    // IPersistStream is tried first; only when the object lacks it is IPersistStreamInit asked
    // for, its pointer kept in the same IPersistStream slot.
    HRESULT hr = object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(persist));
    if (SUCCEEDED(hr)) return hr;
    return object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(persist));
}

// A null object is written as the null class identifier, so a reader finds an object slot either
// way; otherwise the class identifier comes first, then the object's own save, which is told to
// clear its dirty flag.
HRESULT SaveObjectToStream(IUnknown* object, IStream* stream) {
    if (!object) return WriteClassStm(stream, CLSID_NULL);
    ComPtr<IPersistStream> persist;
    RETURN_IF_FAILED(GetObjectPersist(object, persist.Receive()));
    CLSID clsid;
    RETURN_IF_FAILED(persist->GetClassID(&clsid));
    RETURN_IF_FAILED(WriteClassStm(stream, clsid));
    return persist->Save(stream, TRUE);
}

// An object value: its class, when the caller allows it, is created and loads its own
// stream. A class that is not registered (the null class identifier included) reads as a null
// object; its stream is not skipped.
HRESULT LoadObjectFromStream(IStream* stream, VARTYPE vt, VARIANT* value, AllowedObjectClass allowed) {
    CLSID clsid;
    HRESULT hr = ReadClassStm(stream, &clsid);
    if (FAILED(hr)) return hr;
    // ReadClassStm succeeds without S_OK on a short read; that is treated as a failure, not as an
    // object.
    if (hr != S_OK) return E_FAIL;
    // The tag and a null pointer are set before any step that can fail, so the value is well
    // formed on every return; a null class identifier ends here as a null object.
    V_VT(value) = vt;
    V_UNKNOWN(value) = nullptr;
    if (IsEqualCLSID(clsid, CLSID_NULL)) return S_OK;
    // Only classes the caller's filter accepts are created; a missing filter refuses every
    // non-null class.
    if (!allowed || !allowed(clsid)) return E_ACCESSDENIED;
    ComPtr<IUnknown> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.ReceiveVoid());
    if (hr == REGDB_E_CLASSNOTREG) return S_OK;
    RETURN_IF_FAILED(hr);
    ComPtr<IPersistStream> persist;
    RETURN_IF_FAILED(GetObjectPersist(object.Get(), persist.Receive()));
    RETURN_IF_FAILED(persist->Load(stream));
    // The loaded object is handed out through the interface its tag names, so a VT_DISPATCH value
    // holds an IDispatch.
    return object->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                  reinterpret_cast<void**>(&V_UNKNOWN(value)));
}

// Mirrors SaveObjectToStream's layout: 16 bytes of class identifier plus the object's own size
// bound. A null object is the identifier alone, an object that cannot persist counts 0, and a
// failing GetSizeMax leaves only the identifier.
ULONGLONG ObjectStreamSize(IUnknown* object) {
    if (!object) return sizeof(CLSID);
    ComPtr<IPersistStream> persist;
    if (FAILED(GetObjectPersist(object, persist.Receive()))) return 0;
    ULARGE_INTEGER size = {};
    persist->GetSizeMax(&size);
    return sizeof(CLSID) + size.QuadPart;
}

// A value of a type without a fixed payload, as text.
HRESULT ValueAsText(const VARIANT& value, velmora::Variant* text) {
    // VARIANT_NOVALUEPROP stops an object's default value from being fetched, so only the value
    // itself is turned into text.
    return VariantChangeType(text->Receive(), const_cast<VARIANT*>(&value), VARIANT_NOVALUEPROP, VT_BSTR);
}

// The IDispatch of a property entry's interface, kept while the following entries use the same one.
class EntryDispatch {
public:
    // The object is not AddRef'd here and must outlive this helper.
    explicit EntryDispatch(IUnknown* object) : object_(object) {}
    IDispatch* For(const PropertyMapEntry& entry) {
        // The cached pointer is reused only while the entry's interface identifier equals the last
        // one asked for, so entries of one interface that sit together share a single query.
        if (!dispatch_ || !IsEqualIID(*iid_, *entry.iid)) {
            dispatch_.Reset();
            iid_ = entry.iid;
            if (FAILED(object_->QueryInterface(*entry.iid, dispatch_.ReceiveVoid()))) {
                // A failed query leaves the cache empty, so the next entry queries again even with
                // the same interface.
                dispatch_.Reset();
                return nullptr;
            }
        }
        return dispatch_.Get();
    }

private:
    IUnknown* object_;
    const IID* iid_ = nullptr;
    ComPtr<IDispatch> dispatch_;
};

HRESULT GetProperty(IDispatch* dispatch, DISPID dispid, VARIANT* value) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    return dispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value, nullptr,
                            nullptr);
}

HRESULT PutProperty(IDispatch* dispatch, DISPID dispid, VARIANT* value) {
    // IDispatch expects a property put's single argument to be named DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {value, &named, 1, 1};
    return dispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                            nullptr);
}

// The property's current value through the entry's interface; E_FAIL when either step fails.
HRESULT ReadEntryProperty(EntryDispatch& dispatches, const PropertyMapEntry& entry, velmora::Variant* value) {
    IDispatch* dispatch = dispatches.For(entry);
    if (!dispatch) return E_FAIL;
    if (FAILED(GetProperty(dispatch, entry.dispid, value->Receive()))) return E_FAIL;
    return S_OK;
}

}  // namespace

// Layout: a 4-byte byte count from StringBytes, then that many bytes of text and terminator; a
// null string is the count 0 alone.
HRESULT WriteStringToStream(IStream* stream, BSTR text) {
    if (!stream) return E_INVALIDARG;
    ULONG count = StringBytes(text);
    RETURN_IF_FAILED(WriteBytes(stream, &count, sizeof count));
    if (count == 0) return S_OK;
    return WriteBytes(stream, text, count);
}

// Whatever *text held before is overwritten, not freed; on every failure it is null.
HRESULT ReadStringFromStream(IStream* stream, BSTR* text) {
    if (!stream || !text) return E_INVALIDARG;
    *text = nullptr;
    ULONG count = 0;
    HRESULT hr = ReadBytes(stream, &count, sizeof count);
    // A count cut short is E_FAIL: the stream ends inside a value.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    // A zero count reads back as a null string, matching how a null string is written.
    if (count == 0) return S_OK;
    // UTF-16 text and its terminator: an even count of at least 2, never more than the stream holds.
    if (count == 1 || count % 2 != 0 || count > kMaxPersistedStringBytes || count > BytesLeft(stream)) return E_FAIL;
    // count - 2 bytes of text and the terminator, which the stream carries too.
    BSTR s = SysAllocStringByteLen(nullptr, count - 2);
    if (!s) {
        // Steps back over the count so the stream sits where the string began; no text was read
        // yet.
        SeekBack(stream, sizeof count);
        return E_OUTOFMEMORY;
    }
    // All count bytes are read, the stream's own terminator included; for count 6 that is 4 bytes
    // of text and 2 of terminator.
    hr = ReadBytes(stream, s, count);
    if (hr != S_OK) {
        SysFreeString(s);
        // Only the count is stepped back over; any text a short read consumed stays consumed.
        SeekBack(stream, sizeof count);
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The terminator is written over rather than trusted, so the string ends where the count says
    // even if the stream's last two bytes were not zero.
    reinterpret_cast<BYTE*>(s)[count - 2] = 0;
    reinterpret_cast<BYTE*>(s)[count - 1] = 0;
    *text = s;
    return S_OK;
}

// Layout: a 2-byte type tag, then a payload chosen by the tag: fixed bytes, an object's class and
// stream, or a string. A declared type other than VT_EMPTY forces the value into that type first.
HRESULT WriteVariantToStream(const VARIANT& value, IStream* stream, VARTYPE declaredType) {
    if (!stream) return E_INVALIDARG;
    if (declaredType != VT_EMPTY && declaredType != V_VT(&value)) {
        velmora::Variant converted;
        RETURN_IF_FAILED(VariantChangeType(converted.Receive(), const_cast<VARIANT*>(&value), 0, declaredType));
        // Recursing with VT_EMPTY writes the converted value under its own tag. Example: an I4
        // value 5 declared VT_BSTR is written as tag VT_BSTR and the string "5".
        return WriteVariantToStream(*converted.Get(), stream, VT_EMPTY);
    }
    const VARTYPE vt = V_VT(&value);
    RETURN_IF_FAILED(WriteBytes(stream, &vt, sizeof vt));
    // Fixed payloads are copied from the start of the value union, which every scalar member
    // shares.
    if (ULONG size = FixedPayloadSize(vt)) return WriteBytes(stream, &V_UI1(&value), size);
    if (IsObjectType(vt)) return SaveObjectToStream(V_UNKNOWN(&value), stream);
    if (vt == VT_BSTR) return WriteStringToStream(stream, V_BSTR(&value));
    // Any other type, such as VT_DECIMAL, is written as its text under its own tag;
    // ReadVariantFromStream converts the text back to that tag.
    velmora::Variant text;
    RETURN_IF_FAILED(ValueAsText(value, &text));
    return WriteStringToStream(stream, V_BSTR(text.Get()));
}

// value must hold a valid VARIANT on entry, since it is cleared first. A declared type other than
// VT_EMPTY must equal the stream's tag exactly; nothing is converted on read.
HRESULT ReadVariantFromStream(IStream* stream, VARIANT* value, VARTYPE declaredType, AllowedObjectClass allowed) {
    if (!stream || !value) return E_INVALIDARG;
    VariantClear(value);
    VARTYPE vt = VT_EMPTY;
    if (ReadBytes(stream, &vt, sizeof vt) != S_OK) return E_FAIL;
    if (declaredType != VT_EMPTY && declaredType != vt) return E_FAIL;
    if (ULONG size = FixedPayloadSize(vt)) {
        VARIANT v;
        VariantInit(&v);
        // A short payload fails without stepping back; value stays cleared.
        if (ReadBytes(stream, &V_UI1(&v), size) != S_OK) return E_FAIL;
        V_VT(&v) = vt;
        *value = v;
        return S_OK;
    }
    if (IsObjectType(vt)) {
        HRESULT hr = LoadObjectFromStream(stream, vt, value, allowed);
        // LoadObjectFromStream may have set the tag with a null pointer; resetting keeps a failed
        // read from returning a half-filled value.
        if (FAILED(hr)) VariantInit(value);
        return hr;
    }
    BSTR text = nullptr;
    HRESULT hr = ReadStringFromStream(stream, &text);
    if (FAILED(hr)) {
        // Steps back over the tag read above.
        SeekBack(stream, sizeof vt);
        return hr;
    }
    // The text is held as a string first, so both the string case and the conversion below work on
    // a VARIANT that owns it.
    V_VT(value) = VT_BSTR;
    V_BSTR(value) = text;
    if (vt == VT_BSTR) return S_OK;
    if (vt == VT_EMPTY || vt == VT_NULL) {
        // Nothing to convert: the text of an empty or null value is empty.
        VariantClear(value);
        V_VT(value) = vt;
        return S_OK;
    }
    // Converts in place to the tag's type. Example: tag VT_DECIMAL with text "1.5" becomes a
    // decimal 1.5; text that does not parse makes the call fail with VariantChangeType's error.
    return VariantChangeType(value, value, 0, vt);
}

// Layout: version word, then each entry in map order: members as a string or their raw size bytes,
// properties as a variant of the declared type read through their getter. The first failing entry
// ends the save; the clear-dirty flag is not used.
HRESULT SavePropertyMapToStream(IStream* stream, BOOL, const PropertyMapEntry* map, void* object,
                                IUnknown* objectUnknown, bool withholdSecrets) {
    if (!stream || !map || !object || !objectUnknown) return E_INVALIDARG;
    const DWORD version = kPersistStreamVersion;
    HRESULT hr = WriteBytes(stream, &version, sizeof version);
    if (FAILED(hr)) return hr;
    EntryDispatch dispatches(objectUnknown);
    for (const PropertyMapEntry* e = map; e->name; ++e) {
        if (e->kind == PropertyEntryKind::Member) {
            void* member = e->member(object);
            hr = e->type == VT_BSTR ? WriteStringToStream(stream, MemberText(*e, member, withholdSecrets))
                                    : WriteBytes(stream, member, e->size);
        } else {
            velmora::Variant value;
            hr = ReadEntryProperty(dispatches, *e, &value);
            if (SUCCEEDED(hr)) hr = WriteVariantToStream(*value.Get(), stream, e->type);
        }
        if (FAILED(hr)) return hr;
    }
    // With an empty map this is the version write's result.
    return hr;
}

// Frees whatever the values still own; SetLoadedValues nulls each string it moves into a member,
// so no string is freed twice.
LoadedValues::~LoadedValues() {
    for (LoadedValue& v : values) {
        SysFreeString(v.text);
        VariantClear(&v.value);
    }
}

namespace {

// Adds an entry with an empty VARIANT; callers use the returned pointer only until the next entry
// is added.
LoadedValue* AddLoadedValue(LoadedValues* values, const PropertyMapEntry* entry) {
    values->values.push_back(LoadedValue{entry, {}, nullptr, {}});
    VariantInit(&values->values.back().value);
    return &values->values.back();
}

// A property whose interface describes a getter and no setter for it: a stream's value would be
// refused when set, so the load ends before anything is set. An interface that describes nothing
// leaves the answer to the setter.
bool HasNoSetter(IDispatch* dispatch, DISPID dispid) {
    ComPtr<ITypeInfo> info;
    ComPtr<ITypeInfo2> info2;
    // Type information at index 0 must exist and support ITypeInfo2; without either, the property
    // is not judged here.
    if (FAILED(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Receive())) || !info ||
        FAILED(info->QueryInterface(IID_ITypeInfo2, info2.ReceiveVoid())))
        return false;
    UINT index = 0;
    if (FAILED(info2->GetFuncIndexOfMemId(dispid, INVOKE_PROPERTYGET, &index))) return false;
    return FAILED(info2->GetFuncIndexOfMemId(dispid, INVOKE_PROPERTYPUT, &index)) &&
           FAILED(info2->GetFuncIndexOfMemId(dispid, INVOKE_PROPERTYPUTREF, &index));
}

// What a member or property held before SetLoadedValues changed it.
struct Replaced {
    const PropertyMapEntry* entry;
    // Old value of a non-string member; holds up to 8 bytes, so such members must be no larger.
    BYTE bytes[8];
    BSTR text;  // owned once replaced
    // What the property's getter returned before it was set; meaningful only when hasValue is
    // true.
    VARIANT value;
    // False when the getter failed or, for a bag, when nothing was put, so PutBack leaves the
    // property alone.
    bool hasValue;
};

// Puts back what was replaced, last first: members as they were, properties through their
// setters with the values their getters gave before.
void PutBack(std::vector<Replaced>& replaced, void* object, EntryDispatch& dispatches) {
    // Reverse order undoes later changes first, so a setter that depends on earlier entries sees
    // them as they were when its old value was read.
    for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) {
        if (r->entry->kind == PropertyEntryKind::Member) {
            void* member = r->entry->member(object);
            if (r->entry->type == VT_BSTR) {
                SysFreeString(*static_cast<BSTR*>(member));
                *static_cast<BSTR*>(member) = r->text;
                // The member owns the old string again, so it is taken out of the record and
                // forget does not free it.
                r->text = nullptr;
            } else {
                std::memcpy(member, r->bytes, r->entry->size);
            }
        } else if (r->hasValue) {
            // A setter that refuses the old value is ignored; putting back goes on with the next
            // record.
            if (IDispatch* dispatch = dispatches.For(*r->entry)) PutProperty(dispatch, r->entry->dispid, &r->value);
        }
    }
}

}  // namespace

// Reads every entry into values without changing the object, so a bad stream leaves the object as
// it was. Returns S_FALSE when an older writer's stream ends inside a fixed-size member.
HRESULT ReadPropertyMapFromStream(IStream* stream, const PropertyMapEntry* map, IUnknown* objectUnknown,
                                  AllowedObjectClass allowed, LoadedValues* values) {
    if (!stream || !map || !objectUnknown || !values) return E_INVALIDARG;
    // fromBag false tells SetLoadedValues to put property values exactly as read, without matching
    // them to the getter's type.
    values->fromBag = false;
    DWORD version = 0;
    HRESULT hr = ReadBytes(stream, &version, sizeof version);
    if (FAILED(hr)) return hr;
    if (hr != S_OK) return E_FAIL;
    // A newer writer's layout is unknown; an older one is a subset.
    if (version > kPersistStreamVersion) return E_FAIL;
    EntryDispatch dispatches(objectUnknown);
    for (const PropertyMapEntry* e = map; e->name; ++e) {
        // The entry is added before its read, so whatever a failed read leaves behind is freed by
        // values' destructor.
        LoadedValue* v = AddLoadedValue(values, e);
        if (e->kind == PropertyEntryKind::Member) {
            if (e->type == VT_BSTR) {
                hr = ReadStringFromStream(stream, &v->text);
            } else {
                // Members wider than the buffer are refused rather than overrunning it.
                hr = e->size <= sizeof v->bytes ? ReadBytes(stream, v->bytes, e->size) : E_INVALIDARG;
                // An older writer's shorter stream: what was read is set, the rest keeps its value.
                if (hr == S_FALSE) {
                    // Only a fixed-size member's short read is treated this way; a string or
                    // property cut short is E_FAIL.
                    values->values.pop_back();
                    return S_FALSE;
                }
            }
        } else {
            // The declared type must match the stored tag, and objects are created only if allowed
            // accepts their class.
            hr = ReadVariantFromStream(stream, &v->value, e->type, allowed);
            if (SUCCEEDED(hr)) {
                IDispatch* dispatch = dispatches.For(*e);
                // A missing interface fails too, since SetLoadedValues would have no way to set
                // the value.
                if (!dispatch || HasNoSetter(dispatch, e->dispid)) hr = E_FAIL;
            }
        }
        if (FAILED(hr)) return hr;
    }
    // With an empty map this is the version read's S_OK.
    return hr;
}

// Unlike the stream read, a missing, empty or unconvertible value skips its entry instead of
// failing, so this returns S_OK for any bag once the arguments pass.
HRESULT ReadPropertyMapFromBag(IPropertyBag* bag, IErrorLog* errorLog, const PropertyMapEntry* map,
                               LoadedValues* values) {
    if (!bag) return E_POINTER;
    if (!map || !values) return E_INVALIDARG;
    values->fromBag = true;
    for (const PropertyMapEntry* e = map; e->name; ++e) {
        velmora::Variant held;
        // A bag may answer a name it does not hold with an empty value: that is no value either.
        if (FAILED(bag->Read(e->name, held.Get(), errorLog)) || held.Type() == VT_EMPTY) continue;
        if (e->kind == PropertyEntryKind::Property) {
            *AddLoadedValue(values, e) = LoadedValue{e, {}, nullptr, held.Detach()};
            continue;
        }
        // Only these member types are taken from a bag; any other member keeps its value.
        if (e->type != VT_BSTR && e->type != VT_BOOL && e->type != VT_UI2 && e->type != VT_I2 && e->type != VT_UI4 &&
            e->type != VT_I4)
            continue;
        velmora::Variant converted;
        VARIANT* value = held.Get();
        if (e->type != held.Type()) {
            // Example: a bag holding the text "7" for a VT_I4 member yields 7; text that does not
            // convert skips the member.
            if (FAILED(VariantChangeType(converted.Get(), held.Get(), 0, e->type))) continue;
            value = converted.Get();
        }
        LoadedValue* v = AddLoadedValue(values, e);
        if (e->type == VT_BSTR) {
            v->text = V_BSTR(value);  // a null string stays null
            // The string now belongs to the loaded value; resetting the variant leaves it without
            // the string, so only the loaded value owns it.
            VariantInit(value);
        } else {
            // Copies e->size bytes from the start of the value union, whose type has just been
            // made equal to e->type.
            std::memcpy(v->bytes, &V_UI1(value), e->size);
        }
    }
    return S_OK;
}

// Applies values in order: members always take their value, properties go through their setters.
// The first failing property restores every change made before it and returns E_FAIL.
HRESULT SetLoadedValues(LoadedValues* values, void* object, IUnknown* objectUnknown) {
    if (!values || !object || !objectUnknown) return E_INVALIDARG;
    EntryDispatch dispatches(objectUnknown);
    std::vector<Replaced> replaced;
    replaced.reserve(values->values.size());
    // Frees the old strings and property snapshots once nothing will be put back.
    auto forget = [&] {
        for (Replaced& r : replaced) {
            SysFreeString(r.text);
            VariantClear(&r.value);
        }
    };
    for (LoadedValue& v : values->values) {
        const PropertyMapEntry* e = v.entry;
        replaced.push_back(Replaced{e, {}, nullptr, {}, false});
        Replaced& r = replaced.back();
        VariantInit(&r.value);
        if (e->kind == PropertyEntryKind::Member) {
            void* member = e->member(object);
            if (e->type == VT_BSTR) {
                // The member's old string moves into the record and the loaded string into the
                // member, so neither is copied.
                r.text = *static_cast<BSTR*>(member);
                *static_cast<BSTR*>(member) = v.text;
                v.text = nullptr;
            } else {
                std::memcpy(r.bytes, member, e->size);
                std::memcpy(member, v.bytes, e->size);
            }
            continue;
        }
        // The property's current value is what a failure puts back, and the type a bag's value
        // takes; its getter sees the entries set before it (a sensor's Type reads the setup by
        // the sensor's ID).
        IDispatch* dispatch = dispatches.For(*e);
        r.hasValue = dispatch && SUCCEEDED(GetProperty(dispatch, e->dispid, &r.value));
        bool failed = false;
        if (values->fromBag) {
            // From a bag, only a missing interface or a failed getter aborts the load; a refused
            // put or conversion leaves that property unchanged and the load goes on.
            failed = !r.hasValue;
            velmora::Variant converted;
            VARIANT* value = &v.value;
            // The getter's type is the target; VT_EMPTY means the bag's value is put as it is.
            const VARTYPE wanted = V_VT(&r.value);
            if (!failed && wanted != VT_EMPTY && wanted != V_VT(&v.value)) {
                // Example: a bag's string "3" for a property whose getter returns VT_I4 is put as
                // 3; a failed conversion leaves value null and nothing is put.
                value = SUCCEEDED(VariantChangeType(converted.Get(), &v.value, 0, wanted)) ? converted.Get() : nullptr;
            }
            // A value that does not convert, or that the property refuses, leaves it as it is.
            if (!failed) r.hasValue = value && SUCCEEDED(PutProperty(dispatch, e->dispid, value));
        } else {
            // From a stream, a missing interface or a refused put aborts; the read pass already
            // checked that a setter is described.
            failed = !dispatch || FAILED(PutProperty(dispatch, e->dispid, &v.value));
        }
        if (!failed) continue;
        VariantClear(&r.value);  // this property was not changed
        replaced.pop_back();
        // Puts back every earlier member and property, newest first.
        PutBack(replaced, object, dispatches);
        forget();
        return E_FAIL;
    }
    // On success the records hold only what was replaced, so all of it is freed.
    forget();
    return S_OK;
}

// Reads the whole stream first, then sets, so a read failure changes nothing. An older stream's
// S_FALSE is returned after a successful set.
HRESULT LoadPropertyMapFromStream(IStream* stream, const PropertyMapEntry* map, void* object,
                                  IUnknown* objectUnknown, AllowedObjectClass allowed) {
    if (!stream || !map || !object || !objectUnknown) return E_INVALIDARG;
    LoadedValues values;
    const HRESULT hr = ReadPropertyMapFromStream(stream, map, objectUnknown, allowed, &values);
    if (FAILED(hr)) return hr;
    RETURN_IF_FAILED(SetLoadedValues(&values, object, objectUnknown));
    return hr;
}

// A bag value that fails to read, convert or put leaves its entry untouched; only a failing
// property getter undoes the load.
HRESULT LoadPropertyMapFromBag(IPropertyBag* bag, IErrorLog* errorLog, const PropertyMapEntry* map, void* object,
                               IUnknown* objectUnknown) {
    if (!bag) return E_POINTER;
    if (!map || !object || !objectUnknown) return E_INVALIDARG;
    LoadedValues values;
    RETURN_IF_FAILED(ReadPropertyMapFromBag(bag, errorLog, map, &values));
    return SetLoadedValues(&values, object, objectUnknown);
}

// Predicts what SavePropertyMapToStream writes, entry by entry, starting with the 4-byte version.
// Example: one string member "abc" and one VT_I4 property give 4 + (4 + 8) + (2 + 4) = 22. A
// property whose getter fails adds nothing.
ULONGLONG GetPropertyMapStreamSize(const PropertyMapEntry* map, void* object, IUnknown* objectUnknown,
                                   bool withholdSecrets) {
    ULONGLONG size = sizeof(DWORD);
    // Without a map or object only the version word counts.
    if (!map || !object || !objectUnknown) return size;
    EntryDispatch dispatches(objectUnknown);
    for (const PropertyMapEntry* e = map; e->name; ++e) {
        if (e->kind == PropertyEntryKind::Member) {
            size += e->type == VT_BSTR ? sizeof(ULONG) + StringBytes(MemberText(*e, e->member(object), withholdSecrets))
                                       : e->size;
            continue;
        }
        velmora::Variant value;
        if (FAILED(ReadEntryProperty(dispatches, *e, &value))) continue;
        const VARIANT& v = *value.Get();
        size += sizeof(VARTYPE);
        if (ULONG fixed = FixedPayloadSize(V_VT(&v))) {
            size += fixed;
        } else if (IsObjectType(V_VT(&v))) {
            size += ObjectStreamSize(V_UNKNOWN(&v));
        } else if (V_VT(&v) == VT_BSTR) {
            size += sizeof(ULONG) + StringBytes(V_BSTR(&v));
        } else {
            velmora::Variant text;
            // A value whose text cannot be formed adds only its tag.
            if (SUCCEEDED(ValueAsText(v, &text))) size += sizeof(ULONG) + StringBytes(V_BSTR(text.Get()));
        }
    }
    return size;
}

// Writes each entry under its map name; members of types outside the switch and null object
// properties are not written. The first failed read or write ends the save.
HRESULT SavePropertyMapToBag(IPropertyBag* bag, const PropertyMapEntry* map, void* object, IUnknown* objectUnknown,
                             bool withholdSecrets) {
    if (!bag) return E_POINTER;
    if (!map || !object || !objectUnknown) return E_INVALIDARG;
    EntryDispatch dispatches(objectUnknown);
    for (const PropertyMapEntry* e = map; e->name; ++e) {
        velmora::Variant value;
        VARIANT* v = value.Get();
        if (e->kind == PropertyEntryKind::Member) {
            const void* member = e->member(object);
            switch (e->type) {
            case VT_BSTR: {
                BSTR text = MemberText(*e, member, withholdSecrets);
                V_VT(v) = VT_BSTR;
                V_BSTR(v) = nullptr;
                // The member's string is copied so the variant owns its own; a null string is
                // written as VT_BSTR with a null pointer.
                if (text && !(V_BSTR(v) = SysAllocStringLen(text, SysStringLen(text)))) return E_OUTOFMEMORY;
                break;
            }
            case VT_BOOL:
            case VT_UI2:
                V_VT(v) = e->type;
                // VT_BOOL and VT_UI2 share the 2-byte copy; VT_UI4 takes 4.
                std::memcpy(&V_UI2(v), member, 2);
                break;
            case VT_UI4:
                V_VT(v) = VT_UI4;
                std::memcpy(&V_UI4(v), member, 4);
                break;
            default:
                // Skips the bag write for this member.
                continue;
            }
        } else {
            RETURN_IF_FAILED(ReadEntryProperty(dispatches, *e, &value));
            // A null object has nothing a bag could hold, so it is left out.
            if (IsObjectType(V_VT(v)) && !V_UNKNOWN(v)) continue;
        }
        RETURN_IF_FAILED(bag->Write(e->name, v));
    }
    return S_OK;
}

// The values of one save in memory: a bag that keeps what is written, in order, and
// answers reads by name (converted to the type asked for, as a bag does). Names are the property
// maps' own constants, kept as they are: the service's bag knows its names by identity.
class PropertyValues : public IPropertyBag {
public:
    // A deque: entries never move, and a moved Variant would be a copy, whose null string is empty.
    std::deque<std::pair<const wchar_t*, velmora::Variant>> entries;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
            *ppv = static_cast<IPropertyBag*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives as long as its shared holder; the reference count only keeps the bag's contract.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Finds the first entry written under the name, by pointer first and then case-insensitively.
    // The caller's incoming tag is the type asked for: VT_EMPTY returns a copy, any other
    // converts. A name never written is E_INVALIDARG.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (!name || !value) return E_POINTER;
        for (auto& entry : entries) {
            if (entry.first != name && _wcsicmp(entry.first, name) != 0) continue;
            const VARTYPE wanted = V_VT(value);
            // The caller's VARIANT is only read for its tag; it is reset, not cleared, before
            // being filled.
            VariantInit(value);
            const VARIANT* held = entry.second.Get();
            if (IsNullString(*held) && (wanted == VT_EMPTY || wanted == VT_BSTR)) {
                V_VT(value) = VT_BSTR;
                V_BSTR(value) = nullptr;
                return S_OK;
            }
            if (wanted == VT_EMPTY) return VariantCopy(value, const_cast<VARIANT*>(held));
            return VariantChangeType(value, const_cast<VARIANT*>(held), 0, wanted);
        }
        return E_INVALIDARG;
    }
    // Appends, so writing a name twice keeps both and Read answers with the first.
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        entries.emplace_back(name, velmora::Variant());
        // A null string stays null (a copy would make it empty).
        if (IsNullString(*value)) {
            V_VT(entries.back().second.Get()) = VT_BSTR;
            V_BSTR(entries.back().second.Get()) = nullptr;
            return S_OK;
        }
        return VariantCopy(entries.back().second.Get(), value);
    }

private:
    static bool IsNullString(const VARIANT& v) { return V_VT(&v) == VT_BSTR && !V_BSTR(&v); }
};

// The shared pointer owns the bag; *bag points into the same object and its AddRef changes no
// lifetime, so the bag is usable only while *values lives.
HRESULT NewPropertyValues(std::shared_ptr<PropertyValues>* values, IPropertyBag** bag) {
    auto made = std::shared_ptr<PropertyValues>(new (std::nothrow) PropertyValues());
    if (!made) return E_OUTOFMEMORY;
    *values = made;
    *bag = made.get();
    (*bag)->AddRef();
    return S_OK;
}

// Replays the recorded writes into another bag in their original order, stopping at the first
// refusal.
HRESULT WritePropertyValues(const PropertyValues& values, IPropertyBag* bag) {
    for (const auto& entry : values.entries)
        RETURN_IF_FAILED(bag->Write(entry.first, const_cast<VARIANT*>(entry.second.Get())));
    return S_OK;
}

// memory must be an HGLOBAL-backed stream; its whole content from the start is copied, whatever
// its position, and its position is left at the end once the size is taken.
HRESULT CopyMemoryStream(IStream* memory, IStream* stream) {
    HGLOBAL global = nullptr;
    RETURN_IF_FAILED(GetHGlobalFromStream(memory, &global));
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER size = {};
    RETURN_IF_FAILED(memory->Seek(zero, STREAM_SEEK_END, &size));
    // An empty stream writes nothing and never locks the memory.
    if (size.QuadPart == 0) return S_OK;
    const void* bytes = GlobalLock(global);
    if (!bytes) return E_OUTOFMEMORY;
    HRESULT hr = WriteStreamBytes(stream, bytes, static_cast<ULONG>(size.QuadPart));
    GlobalUnlock(global);
    return hr;
}

// clsid is reset first, so every failure after the argument check leaves it as CLSID_NULL.
HRESULT PersistedClassOf(IUnknown* object, CLSID* clsid) {
    if (!object || !clsid) return E_POINTER;
    *clsid = CLSID_NULL;
    ComPtr<IPersistStream> persist;
    RETURN_IF_FAILED(GetObjectPersist(object, persist.Receive()));
    return persist->GetClassID(clsid);
}

namespace {

// The stream an object being copied saves itself into: bytes of its own, bounded, and closed once
// its save returned. Calls may come from the object's process on any thread: one lock over all.
class CaptureStream : public velmora::ComObjectRoot, public IStream {
public:
    BEGIN_COM_MAP(CaptureStream)
        COM_INTERFACE(IStream)
        COM_INTERFACE2(ISequentialStream, IStream)
    END_COM_MAP()

    // The bytes written; every later call is refused.
    std::vector<BYTE> Close() {
        // Taking the bytes under the lock means a write racing with Close either lands before it
        // or is refused.
        velmora::CritSecLock lock(lock_);
        closed_ = true;
        return std::move(bytes_);
    }

    STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override {
        if (read) *read = 0;
        if (!buffer && count) return STG_E_INVALIDPOINTER;
        velmora::CritSecLock lock(lock_);
        if (closed_) return STG_E_REVERTED;
        // Reading at or past the end gives 0 bytes and S_OK.
        const size_t n = at_ < bytes_.size() ? std::min<size_t>(count, bytes_.size() - at_) : 0;
        if (n) std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }
    STDMETHODIMP Write(const void* buffer, ULONG count, ULONG* written) override {
        if (written) *written = 0;
        if (!buffer && count) return STG_E_INVALIDPOINTER;
        velmora::CritSecLock lock(lock_);
        if (closed_) return STG_E_REVERTED;
        // Refuses a write that would pass the bound. Example: with the position 10 bytes below the
        // bound, an 11-byte write is refused and a 10-byte one fits; a position already past the
        // bound leaves room for 0.
        if (count > kMaxCopiedObjectBytes - std::min<size_t>(at_, kMaxCopiedObjectBytes)) return STG_E_MEDIUMFULL;
        // Writing past the end, after a seek beyond it, fills the gap with zero bytes.
        if (at_ + count > bytes_.size()) bytes_.resize(at_ + count);
        if (count) std::memcpy(bytes_.data() + at_, buffer, count);
        at_ += count;
        if (written) *written = count;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        velmora::CritSecLock lock(lock_);
        if (closed_) return STG_E_REVERTED;
        LONGLONG base = 0;
        switch (origin) {
        case STREAM_SEEK_SET: break;
        case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(at_); break;
        case STREAM_SEEK_END: base = static_cast<LONGLONG>(bytes_.size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        // Both within the bound: neither sum can overflow.
        if (move.QuadPart < -static_cast<LONGLONG>(kMaxCopiedObjectBytes) ||
            move.QuadPart > static_cast<LONGLONG>(kMaxCopiedObjectBytes))
            return STG_E_INVALIDFUNCTION;
        // The target may lie past the end; the bytes grow only when something is written there.
        const LONGLONG to = base + move.QuadPart;
        if (to < 0 || to > static_cast<LONGLONG>(kMaxCopiedObjectBytes)) return STG_E_INVALIDFUNCTION;
        at_ = static_cast<size_t>(to);
        if (position) position->QuadPart = at_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override {
        velmora::CritSecLock lock(lock_);
        if (closed_) return STG_E_REVERTED;
        if (size.QuadPart > kMaxCopiedObjectBytes) return STG_E_MEDIUMFULL;
        // The position stays where it was, even beyond the new size.
        bytes_.resize(static_cast<size_t>(size.QuadPart));
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return STG_E_INVALIDFUNCTION;
    }
    // Writes go straight into memory, so Commit and Revert have nothing to do.
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    // Only the type and size are reported; the zeroed STATSTG leaves the name null whatever flag
    // is passed.
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        velmora::CritSecLock lock(lock_);
        if (closed_) return STG_E_REVERTED;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = bytes_.size();
        return S_OK;
    }
    STDMETHODIMP Clone(IStream** clone) override {
        if (clone) *clone = nullptr;
        return STG_E_INVALIDFUNCTION;
    }

private:
    velmora::CritSec lock_;
    std::vector<BYTE> bytes_;
    size_t at_ = 0;
    bool closed_ = false;
};

}  // namespace

// Saves object into a bounded capture stream, then loads copy from a private HGLOBAL stream
// holding those bytes, so the copy loads from a stream the source object was never given. Both
// objects must support IPersistStream or IPersistStreamInit.
HRESULT LoadCopyOfObject(IUnknown* object, IUnknown* copy) {
    if (!object || !copy) return E_POINTER;
    ComPtr<IPersistStream> source, target;
    RETURN_IF_FAILED(GetObjectPersist(object, source.Receive()));
    RETURN_IF_FAILED(GetObjectPersist(copy, target.Receive()));
    velmora::ComObject<CaptureStream>* capture = nullptr;
    RETURN_IF_FAILED(velmora::ComObject<CaptureStream>::Create(&capture));
    // FALSE leaves the source's dirty flag as it was.
    const HRESULT saved = source->Save(capture, FALSE);
    // The stream is closed before the save's result is checked, so it refuses later reads and
    // writes from the source even after a failed save.
    const std::vector<BYTE> bytes = capture->Close();
    // Drops this function's reference; the source may still hold its own.
    capture->Release();
    RETURN_IF_FAILED(saved);
    ComPtr<IStream> own;
    RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, own.Receive()));
    // An empty save leaves the stream empty, and the copy then loads from zero bytes.
    if (!bytes.empty()) RETURN_IF_FAILED(WriteBytes(own.Get(), bytes.data(), static_cast<ULONG>(bytes.size())));
    LARGE_INTEGER zero = {};
    // Load reads from the current position, so it is moved back to the start after the write.
    RETURN_IF_FAILED(own->Seek(zero, STREAM_SEEK_SET, nullptr));
    return target->Load(own.Get());
}
