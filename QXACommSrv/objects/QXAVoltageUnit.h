// CQXAVoltageUnit: a unit in the controller's voltage-unit range; it adds nothing to the plain unit.
#pragma once
#include "UnitImpl.h"
#include "com/ComObject.h"

// Same bases as CQXAUnit; it differs only in the interfaces it exposes.
class CQXAVoltageUnit : public velmora::ComObjectRoot,
                        public IQXAUnitImpl<CQXAVoltageUnit, IQXAVoltageUnit>,
                        public IPersistPropertyBagImpl2<CQXAVoltageUnit> {
public:
    // IQXAUnit is served through IQXAVoltageUnit, so a client asking for a plain unit interface
    // still reaches this object.
    BEGIN_COM_MAP(CQXAVoltageUnit)
        COM_INTERFACE(IQXAVoltageUnit)
        COM_INTERFACE2(IQXAUnit, IQXAVoltageUnit)
        COM_INTERFACE2(IQXACollectionElement, IQXAVoltageUnit)
        COM_INTERFACE2(IDispatch, IQXAVoltageUnit)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAVoltageUnit; }
};
