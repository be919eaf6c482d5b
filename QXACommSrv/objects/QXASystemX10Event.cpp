/*
 * Gives an X10 event's state, all-units flag from bit 8, house code and unit number from its word.
 * It also finds the unit they name, by offsetting the house code from the controller's first X10
 * house code.
 */
#include "QXASystemX10Event.h"

const PropertyMapEntry* CQXASystemX10Event::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_END(),
    };
    return map;
}

namespace {
// The setup item holding the first house code the controller's X10 units use.
constexpr USHORT kFirstHouseCodeItem = 17;
// X10 units are numbered from 17, sixteen to a house code.
constexpr LONG kFirstX10Unit = 17;
}  // namespace

STDMETHODIMP CQXASystemX10Event::get_State(VARIANT* state) { return FieldOut(9, 1, state); }
STDMETHODIMP CQXASystemX10Event::get_AllUnits(VARIANT_BOOL* all) {
    if (!all) return E_POINTER;
    *all = (Word() & 0x100) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
STDMETHODIMP CQXASystemX10Event::get_HouseCode(VARIANT* houseCode) { return FieldOut(4, 0xF, houseCode); }
STDMETHODIMP CQXASystemX10Event::get_UnitNumber(VARIANT* number) { return FieldOut(0, 0xF, number); }
STDMETHODIMP CQXASystemX10Event::get_Unit(VARIANT* unit) {
    if (!unit) return E_POINTER;
    VariantInit(unit);
    velmora::ComPtr<IQXACollection> units;
    RETURN_IF_FAILED(GetRootCollection(RootCollection::Units, &units));
    velmora::ComPtr<IQXAUnits> x10Units;
    // The Units collection must answer IQXAUnits, else E_UNEXPECTED.
    if (FAILED(units.As(&x10Units))) return E_UNEXPECTED;
    velmora::Variant first, firstNumber;
    RETURN_IF_FAILED(ReadSetupItemOf(1, kFirstHouseCodeItem, first.Get()));
    // A setup value that will not convert to VT_I4 returns that error.
    RETURN_IF_FAILED(VariantChangeType(firstNumber.Get(), first.Get(), 0, VT_I4));
    const ULONG word = Word();
    const LONG houseCode = static_cast<LONG>((word >> 4) & 0xF);
    // With setup value 2 and word 0x0035, house code 3 and unit number 5 give (3 - 2) * 16 + 5 +
    // 17 = 38.
    const LONG id = (houseCode - V_I4(firstNumber.Get())) * 16 + static_cast<LONG>(word & 0xF) + kFirstX10Unit;
    return LookUpElement(RootCollection::Units, id, unit);
}
