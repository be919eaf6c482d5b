/*
 * Decides which kind of unit a unit number is by testing it against the first and last number
 * pairs of a capability record, and maps each kind to the class identifier of the element object
 * for it. UnitClassForNumber chains the two under the current record and falls back to the generic
 * unit class when no range holds the number.
 */
#include "UnitKinds.h"
#include "ControllerModel.h"
#include "QXACommSrv.h"

namespace {

struct KindRange {
    // Pointers to members: the numbers are read from whichever record is passed, so one table
    // serves every model.
    USHORT ModelCapabilities::*first;
    USHORT ModelCapabilities::*last;
    UnitKind kind;
    bool audio;
};

// In the order they are tried: the audio ranges win over a unit range that holds the same number.
constexpr KindRange kRanges[] = {
    {&ModelCapabilities::AudioSourceFirst, &ModelCapabilities::AudioSourceLast, ukAudioSource, true},
    {&ModelCapabilities::AudioZoneFirst, &ModelCapabilities::AudioZoneLast, ukAudioZone, true},
    {&ModelCapabilities::X10First, &ModelCapabilities::X10Last, ukX10Unit, false},
    {&ModelCapabilities::VoltageFirst, &ModelCapabilities::VoltageLast, ukVoltageUnit, false},
    {&ModelCapabilities::ExpansionUnitFirst, &ModelCapabilities::ExpansionUnitLast, ukExpansionUnit, false},
    {&ModelCapabilities::CounterFirst, &ModelCapabilities::CounterLast, ukCounterUnit, false},
};

// Indexed by UnitKind value, so this order must match the enum: X10 at 0 through audio zone at 5.
const CLSID* const kKindClasses[] = {&CLSID_QXAX10Unit,    &CLSID_QXAVoltageUnit, &CLSID_QXAExpansionUnit,
                                     &CLSID_QXACounterUnit, &CLSID_QXAAudioSource, &CLSID_QXAAudioZone};

}  // namespace

HRESULT ClassifyUnitNumber(const ModelCapabilities* record, BOOL withAudio, ULONG number, VARIANT* kind) {
    if (!kind) return E_POINTER;
    VariantInit(kind);
    if (!record || number == 0) return E_FAIL;
    for (const KindRange& range : kRanges) {
        if (range.audio && !withAudio) continue;
        const ULONG first = record->*range.first, last = record->*range.last;
        // A first number of 0 marks a range the model lacks; for example, a range with first 17
        // and last 32 takes 17 through 32 and nothing else.
        if (first != 0 && number >= first && number <= last) {
            V_VT(kind) = VT_I4;
            V_I4(kind) = range.kind;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT ClassifyUnitNumber(BOOL withAudio, ULONG number, VARIANT* kind) {
    return ClassifyUnitNumber(GetModelCapabilities(), withAudio, number, kind);
}

HRESULT GetUnitClsid(LONG kind, CLSID* clsid) {
    if (!clsid) return E_POINTER;
    // The bounds check keeps the index inside the six-entry table.
    if (kind < ukX10Unit || kind > ukAudioZone) return E_FAIL;
    *clsid = *kKindClasses[kind];
    return S_OK;
}

const CLSID* UnitClassForNumber(BOOL withAudio, ULONG number) {
    if (number == 0) return nullptr;
    VARIANT kind;
    if (FAILED(ClassifyUnitNumber(withAudio, number, &kind))) return &CLSID_QXAUnit;
    // Audio kinds classify successfully but have no element class, so they give null, not the
    // generic unit class.
    if (V_I4(&kind) == ukAudioSource || V_I4(&kind) == ukAudioZone) return nullptr;
    return kKindClasses[V_I4(&kind)];
}
