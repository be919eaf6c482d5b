// What the element commands share: optional arguments, the root object's collections and the
// refresh that follows an acknowledged command.
#pragma once
#include "QXACommSrv.h"
#include "com/Holders.h"

enum class RootCollection { Areas, Zones, Messages, Units, Thermostats, TemperatureSensors, Buttons, Codes,
                            AudioSources, AudioZones };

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
// An element's command (parameter 2 is its number); once the controller has acknowledged it,
// `pauseMs` on the caller's thread, then Update(TRUE, index) on the root object's collection.
// A command that fails is returned with no pause and no refresh.
HRESULT CommandThenRefresh(BYTE command, BYTE parameter1, USHORT id, DWORD pauseMs, RootCollection which,
                           ULONG index);
// The 1-based position of the element numbered `id` in a collection, trying `hint` first; 0
// (S_FALSE) when none has that number.
HRESULT FindPositionById(IQXACollection* collection, USHORT id, ULONG hint, ULONG* position);
// The element numbered `id` in the root object's collection (Item with the number as its key):
// S_OK with it, or S_FALSE with the placeholder when the collection holds none; a failure to get
// the collection or of Item is returned.
HRESULT FindInRootCollection(RootCollection which, USHORT id, VARIANT* item);
// SystemParametersInfo of the root object for one object (`number` 1-based) and a setup kind.
HRESULT ReadSetupItemOf(USHORT number, USHORT kind, VARIANT* value);
