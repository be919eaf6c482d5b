/*
 * An expansion unit persists the element head and the plain unit's entries, nothing more.
 */
#include "QXAExpansionUnit.h"

const PropertyMapEntry* CQXAExpansionUnit::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAExpansionUnit),
        UNIT_PROPERTY_MAP_ENTRIES(CQXAExpansionUnit),
        PROPERTY_MAP_END(),
    };
    return map;
}
