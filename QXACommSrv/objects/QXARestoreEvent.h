// CQXARestoreEvent: a restore entry of the security log (log types 5 and 6): the zone, or every
// zone, and the code used.
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXARestoreEvent : public velmora::ComObjectRoot,
                        public IQXAEventImpl<CQXARestoreEvent, IQXARestoreEvent>,
                        public IPersistPropertyBagImpl2<CQXARestoreEvent> {
public:
    BEGIN_COM_MAP(CQXARestoreEvent)
        SECURITY_EVENT_INTERFACES(IQXARestoreEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXARestoreEvent; }

    // IQXARestoreEvent
    STDMETHODIMP get_AllZones(VARIANT_BOOL* all) override;
    STDMETHODIMP get_Zone(VARIANT* zone) override;
    STDMETHODIMP get_Code(VARIANT* code) override;
};
