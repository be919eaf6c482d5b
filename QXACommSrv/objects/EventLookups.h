// The controller objects an event names, looked up in the root object's collections by number
// (the collection's key, so the element's ID decides, never its place in the list). A number that
// matches nothing gives the placeholder element with Item's S_FALSE.
#pragma once
#include "ElementCommands.h"

// The element numbered `id` as VT_DISPATCH; a failure of the collection getter or of Item is
// returned.
HRESULT LookUpElement(RootCollection which, LONG id, VARIANT* element);
// The collection itself as VT_DISPATCH (an event that names every area or every zone).
HRESULT RootCollectionObject(RootCollection which, VARIANT* collection);
// The Name of the code numbered `id` as VT_BSTR (the placeholder's name for an unknown number).
HRESULT CodeNameOf(LONG id, VARIANT* name);
// The ID of the code numbered `id` as VT_I4 (the placeholder's 0 for an unknown number).
HRESULT CodeIdOf(LONG id, VARIANT* number);
// The root object's placeholder element as VT_DISPATCH; E_UNEXPECTED without a root object.
HRESULT PlaceholderObject(VARIANT* element);
