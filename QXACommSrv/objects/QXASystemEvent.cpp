/*
 * Persists nothing of its own: the map holds only its end entry.
 */
#include "QXASystemEvent.h"

const PropertyMapEntry* CQXASystemEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_END(),
    };
    return map;
}
