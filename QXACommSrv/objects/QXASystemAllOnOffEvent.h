// CQXASystemAllOnOffEvent: all units of an area were switched on or off (kind 21): the state
// and the area.
// It answers no persistence interface.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

class CQXASystemAllOnOffEvent : public velmora::ComObjectRoot,
                               public IQXASystemEventImpl<CQXASystemAllOnOffEvent, IQXASystemAllOnOffEvent> {
public:
    BEGIN_COM_MAP(CQXASystemAllOnOffEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemAllOnOffEvent)
    END_COM_MAP()

    // IQXASystemAllOnOffEvent
    STDMETHODIMP get_State(VARIANT* state) override;
    STDMETHODIMP get_Area(VARIANT* area) override;
};
