// Small helpers of objects_test: memory streams, property bags filled in one call, elements.
#pragma once
#include "ControllerModel.h"
#include "PersistStream.h"
#include "PersistedNames.h"
#include "PropertyBag.h"
#include "TestFrames.h"
#include "com/ComObject.h"
#include "com/Holders.h"

#include <initializer_list>
#include <utility>

inline velmora::ComPtr<IStream> NewStream(const Bytes& content = {}) {
    velmora::ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    if (!content.empty()) {
        ULONG written = 0;
        stream->Write(content.data(), static_cast<ULONG>(content.size()), &written);
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    }
    return stream;
}

inline Bytes StreamBytes(IStream* stream) {
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    Bytes bytes(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    return bytes;
}

inline VARIANT I4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

inline VARIANT Text(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = text ? SysAllocString(text) : nullptr;
    return v;
}

inline VARIANT Flag(bool value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// A bag holding the given values (the bag takes copies; the values are cleared here).
inline velmora::ComPtr<IPropertyBag> Bag(std::initializer_list<std::pair<const wchar_t*, VARIANT>> values) {
    velmora::ComPtr<IPropertyBag> bag;
    bag.Attach(new CPropertyBag());
    for (const auto& entry : values) {
        VARIANT v = entry.second;
        bag->Write(entry.first, &v);
        VariantClear(&v);
    }
    return bag;
}

// A new element of class C, with values loaded from a bag when given.
template <class C, class I>
velmora::ComPtr<I> NewElement(IPropertyBag* values = nullptr) {
    velmora::ComPtr<I> element;
    velmora::ComObject<C>::CreateInstance(__uuidof(I), element.ReceiveVoid());
    if (element && values) {
        velmora::ComPtr<IPersistPropertyBag> persist;
        if (SUCCEEDED(element.As(&persist))) persist->Load(values, nullptr);
    }
    return element;
}

// The model class (with its record for firmware 2.0) while the holder lives; none afterwards.
class ScopedModelClass {
public:
    explicit ScopedModelClass(int modelClass) {
        SetControllerModel(modelClass, GetCapabilityRecord(CapabilityRecordFor(modelClass, 2, 0)));
    }
    ~ScopedModelClass() { ResetControllerModel(); }
    ScopedModelClass(const ScopedModelClass&) = delete;
    ScopedModelClass& operator=(const ScopedModelClass&) = delete;
};
