/*
 * Persists the common event entries plus alarm type, mode and area, each read through its
 * property.
 */
#include "QXAAlarmEvent.h"

const PropertyMapEntry* CQXAAlarmEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXAAlarmEvent),
        PROPERTY_MAP_PROPERTY(kPersistedAlarmType, 0x544, IQXAAlarmEvent),
        PROPERTY_MAP_PROPERTY(kPersistedMode, 0x545, IQXAAlarmEvent),
        PROPERTY_MAP_PROPERTY(kPersistedArea, 0x546, IQXAAlarmEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

namespace {
constexpr USHORT kFirstAlarmType = 135;
}  // namespace

STDMETHODIMP CQXAAlarmEvent::get_AlarmType(VARIANT* type) { return IntegerOut(Parameter1(), type); }
// Mode counts from log type 135: type 135 gives 0 and type 136 gives 1.
STDMETHODIMP CQXAAlarmEvent::get_Mode(VARIANT* mode) { return IntegerOut(LONG(type_) - kFirstAlarmType, mode); }
STDMETHODIMP CQXAAlarmEvent::get_Area(VARIANT* area) {
    // Data 0x00030007 gives area 3 here and alarm type 7.
    return LookUpElement(RootCollection::Areas, ObjectNumber(), area);
}
