/*
 * Reports a security-log trouble entry. The raw log type is folded into three trouble kinds, and
 * the zone is found by the entry's object number.
 */
#include "QXATroubleEvent.h"

const PropertyMapEntry* CQXATroubleEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXATroubleEvent),
        PROPERTY_MAP_PROPERTY(kPersistedTroubleType, 0x552, IQXATroubleEvent),
        PROPERTY_MAP_PROPERTY(kPersistedZone, 0x553, IQXATroubleEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXATroubleEvent::get_TroubleType(VARIANT* type) {
    // 128 gives 0, 129 gives 1, and any other type, 133 among them, gives 2.
    switch (type_) {
    case 128: return IntegerOut(0, type);
    case 129: return IntegerOut(1, type);
    default: return IntegerOut(2, type);
    }
}
STDMETHODIMP CQXATroubleEvent::get_Zone(VARIANT* zone) {
    return LookUpElement(RootCollection::Zones, ObjectNumber(), zone);
}
