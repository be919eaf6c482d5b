// CQXASystemAlarmEvent: an alarm went off (kind 16): its type and area.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

// Answers IQXASystemAlarmEvent plus property-bag and stream persistence; its values come from the
// event word.
class CQXASystemAlarmEvent : public velmora::ComObjectRoot,
                            public IQXASystemEventImpl<CQXASystemAlarmEvent, IQXASystemAlarmEvent>,
                            public IPersistPropertyBagImpl2<CQXASystemAlarmEvent>,
                            public PersistStreamInitImpl<CQXASystemAlarmEvent>,
                            public PersistStreamImpl<CQXASystemAlarmEvent> {
public:
    // Lists the system-event interfaces for IQXASystemAlarmEvent and the persistence interfaces.
    BEGIN_COM_MAP(CQXASystemAlarmEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemAlarmEvent)
        SYSTEM_EVENT_PERSIST_INTERFACES
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    // The class GetSystemEventClsid returns for kind 16 words.
    static const CLSID& PersistClassId() { return CLSID_QXASystemAlarmEvent; }

    // IQXASystemAlarmEvent
    STDMETHODIMP get_AlarmType(VARIANT* type) override;
    // The Areas element numbered by the word's low four bits, so 0 to 15.
    STDMETHODIMP get_Area(VARIANT* area) override;
};
