/*
 * Gives an alarm event's type and area from its word; the map persists nothing beyond its end
 * entry.
 */
#include "QXASystemAlarmEvent.h"

const PropertyMapEntry* CQXASystemAlarmEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXASystemAlarmEvent::get_AlarmType(VARIANT* type) { return FieldOut(4, 0xF, type); }
STDMETHODIMP CQXASystemAlarmEvent::get_Area(VARIANT* area) {
    return LookUpElement(RootCollection::Areas, static_cast<LONG>(Word() & 0xF), area);
}
