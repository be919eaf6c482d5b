// CQXAEvent: a plain entry of the security log (log types 131 and 137).
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXAEvent : public velmora::ComObjectRoot,
                 public IQXAEventImpl<CQXAEvent, IQXAEvent>,
                 public IPersistPropertyBagImpl2<CQXAEvent> {
public:
    BEGIN_COM_MAP(CQXAEvent)
        SECURITY_EVENT_INTERFACES(IQXAEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAEvent; }
};
