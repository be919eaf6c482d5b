#include "QXARestoreEvent.h"

const PropertyMapEntry* CQXARestoreEvent::PropertyMap() {
    static const PropertyMapEntry map[] = {
        SECURITY_EVENT_MAP_HEAD(CQXARestoreEvent),
        PROPERTY_MAP_PROPERTY(kPersistedAllZones, 0x54f, IQXARestoreEvent),
        PROPERTY_MAP_PROPERTY(kPersistedZone, 0x550, IQXARestoreEvent),
        PROPERTY_MAP_PROPERTY(kPersistedCode, 0x551, IQXARestoreEvent),
        PROPERTY_MAP_END(),
    };
    return map;
}

namespace {
constexpr USHORT kZoneRestoreType = 6;  // only this type names every zone with zone 0
}  // namespace

STDMETHODIMP CQXARestoreEvent::get_AllZones(VARIANT_BOOL* all) {
    return FlagOut(type_ == kZoneRestoreType && ObjectNumber() == 0, all);
}
// Zone 0 stands for every zone: the Zones collection is handed out in its place.
STDMETHODIMP CQXARestoreEvent::get_Zone(VARIANT* zone) {
    if (ObjectNumber() == 0) return RootCollectionObject(RootCollection::Zones, zone);
    return LookUpElement(RootCollection::Zones, ObjectNumber(), zone);
}
STDMETHODIMP CQXARestoreEvent::get_Code(VARIANT* code) { return CodeNameOf(Parameter1(), code); }
