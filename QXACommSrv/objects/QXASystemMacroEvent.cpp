/*
 * Gives a macro event's button: the Buttons element numbered by the word's low eight bits, 0 to
 * 255.
 */
#include "QXASystemMacroEvent.h"

const PropertyMapEntry* CQXASystemMacroEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXASystemMacroEvent::get_Button(VARIANT* button) {
    return LookUpElement(RootCollection::Buttons, static_cast<LONG>(Word() & 0xFF), button);
}
