// CQXASystemZoneEvent: a zone changed state (kind 17): the new state and the zone.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

// Answers IQXASystemZoneEvent plus property-bag and stream persistence; state and zone come from
// the event word.
class CQXASystemZoneEvent : public velmora::ComObjectRoot,
                           public IQXASystemEventImpl<CQXASystemZoneEvent, IQXASystemZoneEvent>,
                           public IPersistPropertyBagImpl2<CQXASystemZoneEvent>,
                           public PersistStreamInitImpl<CQXASystemZoneEvent>,
                           public PersistStreamImpl<CQXASystemZoneEvent> {
public:
    // Lists the system-event interfaces for IQXASystemZoneEvent and the persistence interfaces.
    BEGIN_COM_MAP(CQXASystemZoneEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemZoneEvent)
        SYSTEM_EVENT_PERSIST_INTERFACES
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    // The class GetSystemEventClsid returns for kind 17 words.
    static const CLSID& PersistClassId() { return CLSID_QXASystemZoneEvent; }

    // IQXASystemZoneEvent
    STDMETHODIMP get_State(VARIANT* state) override;
    // The Zones element numbered by the word's low nine bits, so 0 to 511.
    STDMETHODIMP get_Zone(VARIANT* zone) override;
};
