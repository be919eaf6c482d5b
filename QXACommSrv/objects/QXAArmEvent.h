// CQXAArmEvent: an arming entry of the security log (log types 48 to 54, one per security
// mode): the area, or every area, and the code used.
#pragma once
#include "EventImpl.h"
#include "com/ComObject.h"

class CQXAArmEvent : public velmora::ComObjectRoot,
                    public IQXAEventImpl<CQXAArmEvent, IQXAArmEvent>,
                    public IPersistPropertyBagImpl2<CQXAArmEvent> {
public:
    BEGIN_COM_MAP(CQXAArmEvent)
        SECURITY_EVENT_INTERFACES(IQXAArmEvent)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAArmEvent; }

    // IQXAArmEvent
    STDMETHODIMP get_AllAreas(VARIANT_BOOL* all) override;
    STDMETHODIMP get_Area(VARIANT* area) override;
    STDMETHODIMP get_SecurityMode(VARIANT* mode) override;
    STDMETHODIMP get_Code(VARIANT* code) override;
};
