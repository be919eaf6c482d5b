/*
 * Exposes an arming entry of the security log. Object number 0 stands for all areas. The security
 * mode is the log type minus 48, and the code name comes from parameter 1.
 */
#include "QXAArmEvent.h"

const PropertyMapEntry* CQXAArmEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXAArmEvent),
        PROPERTY_MAP_PROPERTY(kPersistedAllAreas, 0x547, IQXAArmEvent),
        PROPERTY_MAP_PROPERTY(kPersistedArea, 0x548, IQXAArmEvent),
        PROPERTY_MAP_PROPERTY(kPersistedSecurityMode, 0x549, IQXAArmEvent),
        PROPERTY_MAP_PROPERTY(kPersistedCode, 0x54a, IQXAArmEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

namespace {
constexpr USHORT kFirstArmType = 48;  // the log type of security mode 0
}  // namespace

STDMETHODIMP CQXAArmEvent::get_AllAreas(VARIANT_BOOL* all) { return FlagOut(ObjectNumber() == 0, all); }
// Area 0 stands for every area: the Areas collection is handed out in its place.
STDMETHODIMP CQXAArmEvent::get_Area(VARIANT* area) {
    // The area lookup goes through the root Areas collection by object number.
    if (ObjectNumber() == 0) return RootCollectionObject(RootCollection::Areas, area);
    return LookUpElement(RootCollection::Areas, ObjectNumber(), area);
}
// For example, log type 51 gives security mode 3. The mode is not range-checked here.
STDMETHODIMP CQXAArmEvent::get_SecurityMode(VARIANT* mode) { return IntegerOut(LONG(type_) - kFirstArmType, mode); }
STDMETHODIMP CQXAArmEvent::get_Code(VARIANT* code) { return CodeNameOf(Parameter1(), code); }
