// CQXACounterUnit: a unit in the controller's counter range: it counts up and down and can be
// set to a value.
#pragma once
#include "UnitImpl.h"
#include "com/ComObject.h"

class CQXACounterUnit : public velmora::ComObjectRoot,
                        public IQXAUnitImpl<CQXACounterUnit, IQXACounterUnit>,
                        public IPersistPropertyBagImpl2<CQXACounterUnit> {
public:
    BEGIN_COM_MAP(CQXACounterUnit)
        COM_INTERFACE(IQXACounterUnit)
        COM_INTERFACE2(IQXAUnit, IQXACounterUnit)
        COM_INTERFACE2(IQXACollectionElement, IQXACounterUnit)
        COM_INTERFACE2(IDispatch, IQXACounterUnit)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXACounterUnit; }

    // IQXACounterUnit
    STDMETHODIMP Inc() override;
    STDMETHODIMP Dec() override;
    STDMETHODIMP Set(VARIANT value) override;
};
