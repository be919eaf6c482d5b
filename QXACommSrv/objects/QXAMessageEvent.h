// CQXAMessageEvent: a message entry of the security log (log type 138): the message.
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXAMessageEvent : public velmora::ComObjectRoot,
                        public IQXAEventImpl<CQXAMessageEvent, IQXAMessageEvent>,
                        public IPersistPropertyBagImpl2<CQXAMessageEvent> {
public:
    BEGIN_COM_MAP(CQXAMessageEvent)
        SECURITY_EVENT_INTERFACES(IQXAMessageEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAMessageEvent; }

    // IQXAMessageEvent
    STDMETHODIMP get_Message(VARIANT* message) override;
};
