// CQXASystemSecurityEvent: an area was armed or disarmed (kind 20, also every word no other
// kind takes): exit delay, mode, area and code.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

class CQXASystemSecurityEvent : public velmora::ComObjectRoot,
                               public IQXASystemEventImpl<CQXASystemSecurityEvent, IQXASystemSecurityEvent>,
                               public IPersistPropertyBagImpl2<CQXASystemSecurityEvent>,
                               public PersistStreamInitImpl<CQXASystemSecurityEvent>,
                               public PersistStreamImpl<CQXASystemSecurityEvent> {
public:
    BEGIN_COM_MAP(CQXASystemSecurityEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemSecurityEvent)
        SYSTEM_EVENT_PERSIST_INTERFACES
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXASystemSecurityEvent; }

    // IQXASystemSecurityEvent
    STDMETHODIMP get_ExitDelay(VARIANT* exitDelay) override;
    STDMETHODIMP get_SecurityMode(VARIANT* mode) override;
    STDMETHODIMP get_Area(VARIANT* area) override;
    STDMETHODIMP get_SecurityCode(VARIANT* code) override;
};
