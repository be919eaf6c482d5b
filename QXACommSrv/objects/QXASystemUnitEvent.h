// CQXASystemUnitEvent: a unit changed state (kind 18): the new state and the unit.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

// Answers IQXASystemUnitEvent plus property-bag and stream persistence; state and unit come from
// the event word.
class CQXASystemUnitEvent : public velmora::ComObjectRoot,
                           public IQXASystemEventImpl<CQXASystemUnitEvent, IQXASystemUnitEvent>,
                           public IPersistPropertyBagImpl2<CQXASystemUnitEvent>,
                           public PersistStreamInitImpl<CQXASystemUnitEvent>,
                           public PersistStreamImpl<CQXASystemUnitEvent> {
public:
    // Lists the system-event interfaces for IQXASystemUnitEvent and the persistence interfaces.
    BEGIN_COM_MAP(CQXASystemUnitEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemUnitEvent)
        SYSTEM_EVENT_PERSIST_INTERFACES
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    // The class GetSystemEventClsid returns for kind 18 words.
    static const CLSID& PersistClassId() { return CLSID_QXASystemUnitEvent; }

    // IQXASystemUnitEvent
    STDMETHODIMP get_State(VARIANT* state) override;
    // The Units element numbered by the word's low nine bits, so 0 to 511.
    STDMETHODIMP get_Unit(VARIANT* unit) override;
};
