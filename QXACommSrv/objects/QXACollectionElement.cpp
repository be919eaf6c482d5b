/*
 * Persists only the common element properties of the placeholder element.
 */
#include "QXACollectionElement.h"

const PropertyMapEntry* CQXACollectionElement::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXACollectionElement),
        PROPERTY_MAP_END(),
    };
    return map;
}
