// CQXAAccessEvent: an access entry of the security log (log types 130 and 134): the code used.
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXAAccessEvent : public velmora::ComObjectRoot,
                       public IQXAEventImpl<CQXAAccessEvent, IQXAAccessEvent>,
                       public IPersistPropertyBagImpl2<CQXAAccessEvent> {
public:
    BEGIN_COM_MAP(CQXAAccessEvent)
        SECURITY_EVENT_INTERFACES(IQXAAccessEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAAccessEvent; }

    // IQXAAccessEvent
    STDMETHODIMP get_Code(VARIANT* code) override;
};
