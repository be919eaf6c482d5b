/*
 * Keeps one prototype object of every condition class the module serves and offers them to scripts
 * as a collection. FinalConstruct builds each prototype in kPrototypeClasses order through the
 * module's own class objects. Count reports how many were built. Item finds one by name or by
 * 1-based position through ItemOfList, which the handlers collection also uses. IsConditionClass
 * checks membership against the same table, so a new condition kind belongs in it.
 */
#include "EventConditions.h"
#include "EventraClasses.h"

using velmora::ComPtr;
using velmora::Variant;

namespace {

// The rule editor's order.
const CLSID* const kPrototypeClasses[] = {
    &CLSID_EventAlarmCondition,   &CLSID_EventAllOnOffCondition, &CLSID_EventAnyCondition,
    &CLSID_EventBatteryCondition, &CLSID_EventComposeCondition,  &CLSID_EventDCMCondition,
    &CLSID_EventEnergyCondition,  &CLSID_EventMacroButtonCondition, &CLSID_EventPhoneCondition,
    &CLSID_EventPowerCondition,   &CLSID_EventSecurityCondition, &CLSID_EventUnitCondition,
    &CLSID_EventX10Condition,     &CLSID_EventZoneCondition,
};

// Name reader passed to ItemOfList; an entry without IEventCondition returns the QueryInterface
// failure, and ItemOfList then skips that entry.
HRESULT ConditionName(IDispatch* entry, BSTR* name) {
    ComPtr<IEventCondition> condition;
    RETURN_IF_FAILED(entry->QueryInterface(IID_IEventCondition, condition.ReceiveVoid()));
    return condition->get_Name(name);
}

}  // namespace

// Linear scan of the fourteen prototype classes; their order plays no part here.
bool IsConditionClass(REFCLSID clsid) {
    for (const CLSID* c : kPrototypeClasses) {
        if (IsEqualCLSID(*c, clsid)) return true;
    }
    return false;
}

HRESULT ItemOfList(const std::vector<ComPtr<IDispatch>>& list, const VARIANT& index,
                   HRESULT (*nameOf)(IDispatch* entry, BSTR* name), VARIANT* item) {
    if (!item || list.empty()) return E_FAIL;
    Variant plain;
    // VariantCopyInd strips VT_BYREF, so an index passed by reference from a script is treated
    // like one passed by value.
    if (FAILED(VariantCopyInd(plain.Get(), const_cast<VARIANT*>(&index)))) return E_FAIL;
    if (plain.Type() == VT_BSTR) {
        const wchar_t* wanted = V_BSTR(plain.Get()) ? V_BSTR(plain.Get()) : L"";
        for (const auto& entry : list) {
            velmora::Bstr name;
            if (FAILED(nameOf(entry.Get(), name.Receive()))) continue;
            // Ordinal comparison that ignores case, with a null Name counted as empty; the first
            // match wins, so with duplicate names the later entries can be reached only by
            // position.
            if (CompareStringOrdinal(name.Get() ? name.Get() : L"", -1, wanted, -1, TRUE) == CSTR_EQUAL) {
                V_VT(item) = VT_DISPATCH;
                V_DISPATCH(item) = entry.Get();
                entry->AddRef();
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    Variant position;
    // Any non-string index, for example a VT_I2 or VT_R8 from a script, is coerced to an unsigned
    // 32-bit number; an index of 2 then gives list[1].
    if (FAILED(VariantChangeType(position.Get(), plain.Get(), 0, VT_UI4))) return E_FAIL;
    ULONG n = V_UI4(position.Get());
    if (n == 0 || n > list.size()) return E_FAIL;
    V_VT(item) = VT_DISPATCH;
    // The returned VARIANT holds its own reference, taken by the AddRef below, and the caller must
    // release it, for example with VariantClear.
    V_DISPATCH(item) = list[n - 1].Get();
    V_DISPATCH(item)->AddRef();
    return S_OK;
}

HRESULT CEventConditions::FinalConstruct() {
    for (const CLSID* clsid : kPrototypeClasses) {
        // Uses the module's class table rather than the registry; a class with no factory, or
        // whose CreateInstance fails, is left out, which lowers Count.
        IClassFactory* factory = EventraClassObject(*clsid);
        if (!factory) continue;
        ComPtr<IDispatch> prototype;
        if (SUCCEEDED(factory->CreateInstance(nullptr, IID_IDispatch, prototype.ReceiveVoid())) && prototype)
            prototypes_.push_back(prototype);
    }
    return S_OK;
}

STDMETHODIMP CEventConditions::get_Count(VARIANT* count) {
    if (!count) return E_POINTER;
    VariantInit(count);
    V_VT(count) = VT_I4;
    V_I4(count) = static_cast<LONG>(prototypes_.size());
    return S_OK;
}

STDMETHODIMP CEventConditions::get__NewEnum(IUnknown** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return E_NOTIMPL;
}

// The key argument is ignored; only index selects the entry.
STDMETHODIMP CEventConditions::Item(VARIANT index, VARIANT, VARIANT* item) {
    return ItemOfList(prototypes_, index, ConditionName, item);
}
