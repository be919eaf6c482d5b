// CQXAUnit: a unit whose number lies in none of the controller's unit ranges: on, off and its
// status, nothing more.
#pragma once
#include "UnitImpl.h"
#include "com/ComObject.h"

class CQXAUnit : public velmora::ComObjectRoot,
                 public IQXAUnitImpl<CQXAUnit, IQXAUnit>,
                 public IPersistPropertyBagImpl2<CQXAUnit> {
public:
    BEGIN_COM_MAP(CQXAUnit)
        COM_INTERFACE(IQXAUnit)
        COM_INTERFACE2(IQXACollectionElement, IQXAUnit)
        COM_INTERFACE2(IDispatch, IQXAUnit)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAUnit; }
};
