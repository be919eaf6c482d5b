/*
 * Maps a bypass log entry's Mode, Zone and Code onto dispids 0x54b to 0x54d for persistence, and
 * derives each from the event's type, object number and first parameter.
 */
#include "QXABypassEvent.h"

const PropertyMapEntry* CQXABypassEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXABypassEvent),
        PROPERTY_MAP_PROPERTY(kPersistedMode, 0x54b, IQXABypassEvent),
        PROPERTY_MAP_PROPERTY(kPersistedZone, 0x54c, IQXABypassEvent),
        PROPERTY_MAP_PROPERTY(kPersistedCode, 0x54d, IQXABypassEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

namespace {
constexpr USHORT kUserBypassType = 4;  // mode 0; the other bypass type is mode 1
}  // namespace

// Type 4 reads as mode 0, and any other type, such as 132, reads as 1.
STDMETHODIMP CQXABypassEvent::get_Mode(VARIANT* mode) { return IntegerOut(type_ == kUserBypassType ? 0 : 1, mode); }
STDMETHODIMP CQXABypassEvent::get_Zone(VARIANT* zone) {
    return LookUpElement(RootCollection::Zones, ObjectNumber(), zone);
}
STDMETHODIMP CQXABypassEvent::get_Code(VARIANT* code) { return CodeNameOf(Parameter1(), code); }
