/*
 * A security event that names a controller message; its Message property returns the root messages
 * collection's element for the event's object number.
 */
#include "QXAMessageEvent.h"

const PropertyMapEntry* CQXAMessageEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXAMessageEvent),
        PROPERTY_MAP_PROPERTY(kPersistedMessage, 0x54e, IQXAMessageEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXAMessageEvent::get_Message(VARIANT* message) {
    return LookUpElement(RootCollection::Messages, ObjectNumber(), message);
}
