// What the element commands share: optional arguments, the root object's collections and the
// refresh that follows an acknowledged command.
#pragma once
#include "QXACommSrv.h"
#include "com/Holders.h"

enum class RootCollection { Areas, Zones, Messages };

// A script leaves an optional argument out as VT_ERROR.
inline bool IsArgumentGiven(const VARIANT& argument) { return V_VT(&argument) != VT_ERROR; }
// The argument converted to an unsigned byte, or `missing` when it was left out; a failed
// conversion is returned.
HRESULT OptionalByteArgument(const VARIANT& argument, BYTE missing, BYTE* value);
// The "no key" of a collection's Item.
VARIANT NoKey();

// The root object's collection; E_UNEXPECTED without a root object, else the root's failure.
HRESULT GetRootCollection(RootCollection which, velmora::ComPtr<IQXACollection>* collection);
// Update(TRUE, index) on the root object's collection, so that the element is read again and
// its events fire.
HRESULT RefreshInRootCollection(RootCollection which, ULONG index);
// The 1-based position of the element numbered `id` in a collection, trying `hint` first; 0
// (S_FALSE) when none has that number.
HRESULT FindPositionById(IQXACollection* collection, USHORT id, ULONG hint, ULONG* position);
// SystemParametersInfo of the root object for one object (`number` 1-based) and a setup kind.
HRESULT ReadSetupItemOf(USHORT number, USHORT kind, VARIANT* value);
