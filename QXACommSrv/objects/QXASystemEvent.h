// CQXASystemEvent: a system event of a kind without a class of its own (phone line, power,
// battery, DCM, energy cost, switch press, UPB link and plain events).
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

class CQXASystemEvent : public velmora::ComObjectRoot,
                       public IQXASystemEventImpl<CQXASystemEvent, IQXASystemEvent>,
                       public IPersistPropertyBagImpl2<CQXASystemEvent>,
                       public PersistStreamInitImpl<CQXASystemEvent>,
                       public PersistStreamImpl<CQXASystemEvent> {
public:
    BEGIN_COM_MAP(CQXASystemEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemEvent)
        SYSTEM_EVENT_PERSIST_INTERFACES
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXASystemEvent; }
};
