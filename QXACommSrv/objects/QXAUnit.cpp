/*
 * Persists a plain unit with only the element head and the shared unit entries.
 */
#include "QXAUnit.h"

const PropertyMapEntry* CQXAUnit::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAUnit),
        UNIT_PROPERTY_MAP_ENTRIES(CQXAUnit),
        PROPERTY_MAP_END(),
    };
    return map;
}
