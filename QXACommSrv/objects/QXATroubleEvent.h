// CQXATroubleEvent: a trouble entry of the security log (log types 128, 129 and 133): the kind
// of trouble and the zone.
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXATroubleEvent : public velmora::ComObjectRoot,
                        public IQXAEventImpl<CQXATroubleEvent, IQXATroubleEvent>,
                        public IPersistPropertyBagImpl2<CQXATroubleEvent> {
public:
    BEGIN_COM_MAP(CQXATroubleEvent)
        SECURITY_EVENT_INTERFACES(IQXATroubleEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXATroubleEvent; }

    // IQXATroubleEvent
    STDMETHODIMP get_TroubleType(VARIANT* type) override;
    STDMETHODIMP get_Zone(VARIANT* zone) override;
};
