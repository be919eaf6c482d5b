// CQXAExpansionUnit: a unit in the controller's expansion-unit range; it adds nothing to the plain unit.
#pragma once
#include "UnitImpl.h"
#include "com/ComObject.h"

// All unit behaviour comes from IQXAUnitImpl; the class only names its interfaces and persistence.
class CQXAExpansionUnit : public velmora::ComObjectRoot,
                          public IQXAUnitImpl<CQXAExpansionUnit, IQXAExpansionUnit>,
                          public IPersistPropertyBagImpl2<CQXAExpansionUnit> {
public:
    // IQXAUnit, IQXACollectionElement and IDispatch are all answered through IQXAExpansionUnit;
    // unlike an expansion, it offers no stream persistence, only memory and property bag.
    BEGIN_COM_MAP(CQXAExpansionUnit)
        COM_INTERFACE(IQXAExpansionUnit)
        COM_INTERFACE2(IQXAUnit, IQXAExpansionUnit)
        COM_INTERFACE2(IQXACollectionElement, IQXAExpansionUnit)
        COM_INTERFACE2(IDispatch, IQXAExpansionUnit)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    // The class id stored with the unit's persisted properties.
    static const CLSID& PersistClassId() { return CLSID_QXAExpansionUnit; }
};
