// CQXABypassEvent: a bypass entry of the security log (log types 4 and 132): the zone and the
// code used.
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXABypassEvent : public velmora::ComObjectRoot,
                       public IQXAEventImpl<CQXABypassEvent, IQXABypassEvent>,
                       public IPersistPropertyBagImpl2<CQXABypassEvent> {
public:
    BEGIN_COM_MAP(CQXABypassEvent)
        SECURITY_EVENT_INTERFACES(IQXABypassEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXABypassEvent; }

    // IQXABypassEvent
    STDMETHODIMP get_Mode(VARIANT* mode) override;
    STDMETHODIMP get_Zone(VARIANT* zone) override;
    STDMETHODIMP get_Code(VARIANT* code) override;
};
