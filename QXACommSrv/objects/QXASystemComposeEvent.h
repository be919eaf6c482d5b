// CQXASystemComposeEvent: a compose code was received (kind 22): state, house code and unit as
// numbers.
// It answers no persistence interface.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

class CQXASystemComposeEvent : public velmora::ComObjectRoot,
                              public IQXASystemEventImpl<CQXASystemComposeEvent, IQXASystemComposeEvent> {
public:
    BEGIN_COM_MAP(CQXASystemComposeEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemComposeEvent)
    END_COM_MAP()

    // IQXASystemComposeEvent
    STDMETHODIMP get_State(VARIANT* state) override;
    STDMETHODIMP get_HouseCode(VARIANT* houseCode) override;
    STDMETHODIMP get_Unit(VARIANT* unit) override;
};
