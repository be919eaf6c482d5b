/*
 * Helpers for Automation arguments and results. One reads an optional VARIANT argument as a byte.
 * The other builds a SAFEARRAY of BSTR VARIANTs from C strings, and on any failure it destroys the
 * partly filled array and leaves *result empty.
 */
#include "CommonHelpers.h"
#include "com/Holders.h"

#include <oleauto.h>

namespace velmora {

HRESULT GetOptionalByteArgument(const VARIANT& given, BYTE* value) {
    if (!value) return E_POINTER;
    *value = 0;
    const ArgValue held(given);
    const VARIANT& argument = *held;
    // An omitted optional Automation argument arrives as VT_ERROR, so it keeps the default 0.
    if (V_VT(&argument) == VT_ERROR) return S_OK;
    VARIANT converted;
    VariantInit(&converted);
    // A value outside 0-255 (300, say) fails the conversion, and *value keeps its 0. VT_UI1 owns
    // no memory, so `converted` needs no VariantClear.
    HRESULT hr = VariantChangeType(&converted, const_cast<VARIANT*>(&argument), 0, VT_UI1);
    if (FAILED(hr)) return hr;
    *value = V_UI1(&converted);
    return S_OK;
}

HRESULT CreateStringVariantArray(const wchar_t* const* strings, ULONG count, VARIANT* result) {
    if (!result) return E_POINTER;
    VariantInit(result);
    // A count of zero with no strings is allowed and gives an empty array.
    if (count && !strings) return E_INVALIDARG;
    SAFEARRAYBOUND bound = {count, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!array) return E_OUTOFMEMORY;
    VARIANT* elements = nullptr;
    HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&elements));
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    // Filling stops at the first failed allocation. The elements not reached stay VT_EMPTY as
    // SafeArrayCreate left them, so the destroy below frees only real strings.
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
        V_VT(&elements[i]) = VT_BSTR;
        V_BSTR(&elements[i]) = SysAllocString(strings[i] ? strings[i] : L"");
        if (!V_BSTR(&elements[i])) hr = E_OUTOFMEMORY;
    }
    // The array must be unlocked before it can be destroyed. An unlock failure counts as failure
    // only when the strings were all made.
    HRESULT unlocked = SafeArrayUnaccessData(array);
    if (SUCCEEDED(hr)) hr = unlocked;
    if (FAILED(hr)) {
        SafeArrayDestroy(array);  // clears the strings made so far
        return hr;
    }
    V_VT(result) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(result) = array;
    return S_OK;
}

}  // namespace velmora
