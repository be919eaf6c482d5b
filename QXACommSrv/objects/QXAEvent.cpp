/*
 * Persists a plain security log entry with only the common event properties.
 */
#include "QXAEvent.h"

const PropertyMapEntry* CQXAEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXAEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}
