/*
 * Gives a zone event's state and zone from the word's low nine bits: word 0x0207 names zone 7.
 */
#include "QXASystemZoneEvent.h"

const PropertyMapEntry* CQXASystemZoneEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXASystemZoneEvent::get_State(VARIANT* state) { return FieldOut(9, 1, state); }
STDMETHODIMP CQXASystemZoneEvent::get_Zone(VARIANT* zone) {
    return LookUpElement(RootCollection::Zones, static_cast<LONG>(Word() & 0x1FF), zone);
}
