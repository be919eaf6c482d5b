/*
 * Resolves the numbers a security event carries into the controller objects they name, all through
 * GetRootCollection. Each result goes into a caller's VARIANT that is initialised first, so it is
 * empty on any early failure. The code helpers share one lookup in the Codes collection and then
 * read its Name or ID.
 */
#include "EventLookups.h"
#include "CollectionImpl.h"

using velmora::ComPtr;

HRESULT LookUpElement(RootCollection which, LONG id, VARIANT* element) {
    if (!element) return E_POINTER;
    VariantInit(element);
    ComPtr<IQXACollection> collection;
    RETURN_IF_FAILED(GetRootCollection(which, &collection));
    VARIANT key;
    VariantInit(&key);
    V_VT(&key) = VT_I4;
    V_I4(&key) = id;
    // The position is left out and the number goes in as the key, so the element's ID selects it.
    return collection->Item(NoKey(), key, element);
}

HRESULT RootCollectionObject(RootCollection which, VARIANT* collection) {
    if (!collection) return E_POINTER;
    VariantInit(collection);
    ComPtr<IQXACollection> found;
    RETURN_IF_FAILED(GetRootCollection(which, &found));
    V_VT(collection) = VT_DISPATCH;
    // Detach hands the collection's reference to the caller's VARIANT, which must release it.
    V_DISPATCH(collection) = found.Detach();
    return S_OK;
}

namespace {

HRESULT CodeElement(LONG id, ComPtr<IQXACollectionElement>* code) {
    velmora::Variant element;
    RETURN_IF_FAILED(LookUpElement(RootCollection::Codes, id, element.Get()));
    if (element.Type() != VT_DISPATCH || !V_DISPATCH(element.Get())) return E_UNEXPECTED;
    return V_DISPATCH(element.Get())->QueryInterface(__uuidof(IQXACollectionElement), code->ReceiveVoid());
}

}  // namespace

HRESULT CodeNameOf(LONG id, VARIANT* name) {
    if (!name) return E_POINTER;
    VariantInit(name);
    ComPtr<IQXACollectionElement> code;
    RETURN_IF_FAILED(CodeElement(id, &code));
    BSTR text = nullptr;
    RETURN_IF_FAILED(code->get_Name(&text));
    V_VT(name) = VT_BSTR;
    // The BSTR from get_Name is owned by the VARIANT from here on.
    V_BSTR(name) = text;
    return S_OK;
}

HRESULT CodeIdOf(LONG id, VARIANT* number) {
    if (!number) return E_POINTER;
    VariantInit(number);
    ComPtr<IQXACollectionElement> code;
    RETURN_IF_FAILED(CodeElement(id, &code));
    RETURN_IF_FAILED(code->get_ID(number));
    return S_OK;
}

HRESULT PlaceholderObject(VARIANT* element) {
    if (!element) return E_POINTER;
    VariantInit(element);
    HRESULT hr = collection_detail::Placeholder(element);
    // A success code other than S_OK from Placeholder is reported as S_OK.
    return FAILED(hr) ? hr : S_OK;
}
