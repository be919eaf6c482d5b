/*
 * Reads an arming event's exit delay, mode, area and code from one event word. The area is looked
 * up in Areas, and the code goes through CodeIdOf. The map persists these four properties.
 */
#include "QXASystemSecurityEvent.h"

const PropertyMapEntry* CQXASystemSecurityEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedExitDelay, 0x568, IQXASystemSecurityEvent),
        PROPERTY_MAP_PROPERTY(kPersistedSecurityMode, 0x569, IQXASystemSecurityEvent),
        PROPERTY_MAP_PROPERTY(kPersistedArea, 0x56a, IQXASystemSecurityEvent),
        PROPERTY_MAP_PROPERTY(kPersistedSecurityCode, 0x56b, IQXASystemSecurityEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXASystemSecurityEvent::get_ExitDelay(VARIANT* exitDelay) { return FieldOut(15, 1, exitDelay); }
STDMETHODIMP CQXASystemSecurityEvent::get_SecurityMode(VARIANT* mode) { return FieldOut(12, 7, mode); }
STDMETHODIMP CQXASystemSecurityEvent::get_Area(VARIANT* area) {
    // Bits 8 to 11 name the area: word 0x2305 gives (0x23) & 0xF = 3, and its code byte is 0x05,
    // so 5.
    return LookUpElement(RootCollection::Areas, static_cast<LONG>((Word() >> 8) & 0xF), area);
}
STDMETHODIMP CQXASystemSecurityEvent::get_SecurityCode(VARIANT* code) {
    return CodeIdOf(static_cast<LONG>(Word() & 0xFF), code);
}
