// IEventConditionImpl: what every condition kind shares: its VARIANT settings (converted to
// VT_I4 by the setters), Type, Name, CreateNew, Compare over a snapshot of the settings, and
// persistence through the kind's property map.
//
// A kind T derives from IEventConditionImpl<T, ItsInterface, NumberOfVariantSettings>, lists
// CONDITION_INTERFACES(ItsInterface) in its COM map, and provides
//   static constexpr LONG kKind; static constexpr UINT kNameId;
//   static const CLSID& PersistClassId(); static const PropertyMapEntry* PropertyMap();
//   bool Matches(const Settings& settings, IDispatch* event);
// The settings' properties are CONDITION_SETTING(Name, index) lines.
#pragma once
#include "Eventra.h"
#include "EventraNames.h"
#include "PersistStream.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

#include <array>

namespace condition_detail {

// A text of the module's resource library.
HRESULT ResourceText(UINT id, BSTR* text);
// Every setting holds VT_I4 (an unset condition never matches).
bool AllSet(const velmora::Variant* settings, size_t count);
bool IsAny(const velmora::Variant& setting);
// The setting -1 accepts anything; otherwise the value read must compare equal (VarCmp,
// user-default locale). A failed read is no match.
bool NumberPasses(const velmora::Variant& setting, HRESULT readResult, const VARIANT& value);
// An element setting: -1 accepts anything; a failed read passes or fails as the kind says;
// otherwise the value must be an element answering elementIid whose ID equals the setting.
bool ElementPasses(const velmora::Variant& setting, HRESULT readResult, const VARIANT& value, REFIID elementIid,
                   bool passWhenUnreadable);
// The number a value holds (VT_I4 conversion), whatever its type; false when it holds none.
bool NumberOf(const VARIANT& value, LONG* number);

}  // namespace condition_detail

template <class T, class Iface, size_t N>
class IEventConditionImpl : public velmora::ComObjectRoot,
                            public velmora::DispatchImpl<Iface>,
                            public PersistStreamInitImpl<T>,
                            public PersistStreamImpl<T>,
                            public PersistableObject {
public:
    struct Settings {
        std::array<velmora::Variant, N> values;
        VARIANT_BOOL flag = VARIANT_FALSE;  // the X10 kind's AllUnits
    };

    // IEventCondition
    STDMETHODIMP get_Type(VARIANT* type) override {
        if (!type) return E_POINTER;
        VariantInit(type);
        V_VT(type) = VT_I4;
        V_I4(type) = T::kKind;
        return S_OK;
    }
    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        return condition_detail::ResourceText(T::kNameId, name);
    }
    STDMETHODIMP CreateNew(IDispatch** condition) override {
        if (!condition) return E_POINTER;
        *condition = nullptr;
        return velmora::ComObject<T>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(condition));
    }
    STDMETHODIMP Compare(IDispatch* event, VARIANT_BOOL* match) override {
        if (!match) return E_POINTER;
        *match = VARIANT_FALSE;
        Settings settings = Snapshot();
        if (static_cast<T*>(this)->Matches(settings, event)) *match = VARIANT_TRUE;
        return S_OK;
    }

    // IPersistStreamInit::InitNew marks the condition dirty.
    STDMETHODIMP InitNew() override {
        this->PersistDirtyFlag() = true;
        return S_OK;
    }

protected:
    IEventConditionImpl() = default;

    HRESULT PutSetting(size_t index, const VARIANT& value) {
        velmora::Variant number;
        HRESULT hr = VariantChangeType(number.Get(), const_cast<VARIANT*>(&value), 0, VT_I4);
        if (FAILED(hr)) return hr;
        velmora::CritSecLock lock(lock_);
        settings_.values[index] = number;
        this->PersistDirtyFlag() = true;
        return S_OK;
    }
    HRESULT GetSetting(size_t index, VARIANT* value) {
        if (!value) return E_POINTER;
        VariantInit(value);
        velmora::CritSecLock lock(lock_);
        return VariantCopy(value, settings_.values[index].Get());
    }
    HRESULT PutFlag(VARIANT_BOOL flag) {
        velmora::CritSecLock lock(lock_);
        settings_.flag = flag;
        this->PersistDirtyFlag() = true;
        return S_OK;
    }
    HRESULT GetFlag(VARIANT_BOOL* flag) {
        if (!flag) return E_POINTER;
        velmora::CritSecLock lock(lock_);
        *flag = settings_.flag;
        return S_OK;
    }
    // Settings that do not start empty (the phone kind's State).
    void InitialSetting(size_t index, LONG value) { settings_.values[index] = velmora::Variant(value); }

private:
    Settings Snapshot() {
        velmora::CritSecLock lock(lock_);
        return settings_;
    }

    Settings settings_;
    velmora::CritSec lock_;
};

#define CONDITION_INTERFACES(Iface)          \
    COM_INTERFACE(Iface)                     \
    COM_INTERFACE2(IEventCondition, Iface)   \
    COM_INTERFACE2(IDispatch, Iface)         \
    COM_INTERFACE(IPersistStreamInit)        \
    COM_INTERFACE(IPersistStream)            \
    COM_INTERFACE2(IPersist, IPersistStream)

#define CONDITION_SETTING(Name, index)                                                           \
    STDMETHODIMP put_##Name(VARIANT value) override { return this->PutSetting(index, value); }  \
    STDMETHODIMP get_##Name(VARIANT* value) override { return this->GetSetting(index, value); }
