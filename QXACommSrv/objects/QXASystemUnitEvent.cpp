/*
 * Gives a unit event's state and unit from the word's low nine bits: word 0x0205 names unit 5, and
 * 0x0105 names unit 261.
 */
#include "QXASystemUnitEvent.h"

const PropertyMapEntry* CQXASystemUnitEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXASystemUnitEvent::get_State(VARIANT* state) { return FieldOut(9, 1, state); }
STDMETHODIMP CQXASystemUnitEvent::get_Unit(VARIANT* unit) {
    return LookUpElement(RootCollection::Units, static_cast<LONG>(Word() & 0x1FF), unit);
}
