/*
 * Provides the helpers the condition kinds share. One loads a kind's name from the component's
 * resource module; the others are the tests each Matches combines to compare settings with event
 * values.
 */
#include "EventConditionImpl.h"
#include "helpers/CommonHelpers.h"

using velmora::ComPtr;
using velmora::Variant;

namespace condition_detail {

HRESULT ResourceText(UINT id, BSTR* text) {
    *text = nullptr;
    const wchar_t* resource = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and
    // returns its length. That text is not null-terminated, hence the explicit length when
    // copying.
    int length = LoadStringW(velmora::ComponentResourceModule(), id, reinterpret_cast<LPWSTR>(&resource), 0);
    if (length <= 0 || !resource) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    *text = SysAllocStringLen(resource, static_cast<UINT>(length));
    return *text ? S_OK : E_OUTOFMEMORY;
}

bool AllSet(const Variant* settings, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // A count of 0 gives true. A single empty or non-VT_I4 setting gives false.
        if (settings[i].Type() != VT_I4) return false;
    }
    return true;
}

bool IsAny(const Variant& setting) { return setting.Type() == VT_I4 && V_I4(setting.Get()) == -1; }

bool NumberOf(const VARIANT& value, LONG* number) {
    Variant converted;
    if (FAILED(VariantChangeType(converted.Get(), const_cast<VARIANT*>(&value), 0, VT_I4))) return false;
    *number = V_I4(converted.Get());
    return true;
}

bool NumberPasses(const Variant& setting, HRESULT readResult, const VARIANT& value) {
    // Tested before the read result, so callers may pass S_OK and an empty value when they skipped
    // the read for -1.
    if (IsAny(setting)) return true;
    if (FAILED(readResult)) return false;
    return VarCmp(const_cast<VARIANT*>(setting.Get()), const_cast<VARIANT*>(&value), LOCALE_USER_DEFAULT, 0) ==
           VARCMP_EQ;
}

bool ElementPasses(const Variant& setting, HRESULT readResult, const VARIANT& value, REFIID elementIid,
                   bool passWhenUnreadable) {
    if (IsAny(setting)) return true;
    if (FAILED(readResult)) return passWhenUnreadable;
    // VT_DISPATCH and VT_UNKNOWN share the same pointer field, and IDispatch derives from
    // IUnknown, so V_UNKNOWN works for both. A null pointer fails.
    if ((V_VT(&value) != VT_DISPATCH && V_VT(&value) != VT_UNKNOWN) || !V_UNKNOWN(&value)) return false;
    // Every element interface starts with IQXACollectionElement, which carries ID.
    ComPtr<IQXACollectionElement> element;
    if (FAILED(V_UNKNOWN(&value)->QueryInterface(elementIid, element.ReceiveVoid())) || !element) return false;
    Variant id;
    if (FAILED(element->get_ID(id.Get()))) return false;
    return VarCmp(const_cast<VARIANT*>(setting.Get()), id.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

}  // namespace condition_detail
