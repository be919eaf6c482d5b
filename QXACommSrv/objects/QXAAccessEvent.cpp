/*
 * Persists the common event entries plus the code, and resolves the code's name from the event's
 * data.
 */
#include "QXAAccessEvent.h"

const PropertyMapEntry* CQXAAccessEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXAAccessEvent),
        PROPERTY_MAP_PROPERTY(kPersistedCode, 0x543, IQXAAccessEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

// The code is looked up by the low 16 bits of the event data.
STDMETHODIMP CQXAAccessEvent::get_Code(VARIANT* code) { return CodeNameOf(Parameter1(), code); }
