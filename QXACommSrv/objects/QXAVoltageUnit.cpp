/*
 * Persists a voltage unit with exactly the entries a plain unit has.
 */
#include "QXAVoltageUnit.h"

const PropertyMapEntry* CQXAVoltageUnit::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAVoltageUnit),
        UNIT_PROPERTY_MAP_ENTRIES(CQXAVoltageUnit),
        PROPERTY_MAP_END(),
    };
    return map;
}
