// The kind of a unit number (a unit's Type), read from the number ranges of the controller's
// capability record, and the element class that each kind gets.
#pragma once
#include <windows.h>
#include <oaidl.h>

struct ModelCapabilities;

enum UnitKind : LONG {
    ukX10Unit = 0,
    ukVoltageUnit = 1,
    ukExpansionUnit = 2,
    ukCounterUnit = 3,
    ukAudioSource = 4,  // only with an audio system
    ukAudioZone = 5,    // only with an audio system
};

// The kind of `number` under `record`: the first range that holds it wins, the audio ranges
// (checked only withAudio) before the unit ranges. S_OK with a VT_I4; E_FAIL with an empty
// VARIANT for no record, number 0 or a number in no range. Unit numbers start at 1, so a range
// whose first number is 0 holds none.
HRESULT ClassifyUnitNumber(const ModelCapabilities* record, BOOL withAudio, ULONG number, VARIANT* kind);
// The same under the current capability record.
HRESULT ClassifyUnitNumber(BOOL withAudio, ULONG number, VARIANT* kind);

// The class identifier of a kind 0 to 5; E_FAIL for any other.
HRESULT GetUnitClsid(LONG kind, CLSID* clsid);

// The element class of a unit number under the current capability record: the kind's unit
// class, CLSID_QXAUnit for a number in no range; null for number 0 and for the audio kinds,
// whose objects are not units.
const CLSID* UnitClassForNumber(BOOL withAudio, ULONG number);
