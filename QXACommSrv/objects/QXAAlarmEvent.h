// CQXAAlarmEvent: an alarm entry of the security log (log types 135 and 136): the alarm type,
// the mode and the area.
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXAAlarmEvent : public velmora::ComObjectRoot,
                      public IQXAEventImpl<CQXAAlarmEvent, IQXAAlarmEvent>,
                      public IPersistPropertyBagImpl2<CQXAAlarmEvent> {
public:
    BEGIN_COM_MAP(CQXAAlarmEvent)
        SECURITY_EVENT_INTERFACES(IQXAAlarmEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAAlarmEvent; }

    // IQXAAlarmEvent
    STDMETHODIMP get_AlarmType(VARIANT* type) override;
    STDMETHODIMP get_Mode(VARIANT* mode) override;
    STDMETHODIMP get_Area(VARIANT* area) override;
};
