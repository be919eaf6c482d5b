// CQXAX10Unit: a unit in the controller's X10 range: its house code, unit number and format from
// the setup, its level and step state from the status byte, and the dimming and compose commands.
#pragma once
#include "UnitImpl.h"
#include "com/ComObject.h"

class CQXAX10Unit : public velmora::ComObjectRoot,
                    public IQXAUnitImpl<CQXAX10Unit, IQXAX10Unit>,
                    public IPersistPropertyBagImpl2<CQXAX10Unit> {
public:
    BEGIN_COM_MAP(CQXAX10Unit)
        COM_INTERFACE(IQXAX10Unit)
        COM_INTERFACE2(IQXAUnit, IQXAX10Unit)
        COM_INTERFACE2(IQXACollectionElement, IQXAX10Unit)
        COM_INTERFACE2(IDispatch, IQXAX10Unit)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAX10Unit; }

    // IQXAX10Unit
    STDMETHODIMP get_Format(VARIANT* format) override;
    STDMETHODIMP get_HouseCode(VARIANT* houseCode) override;
    STDMETHODIMP get_UnitNumber(VARIANT* number) override;
    STDMETHODIMP get_Scene(VARIANT* scene) override;
    STDMETHODIMP get_CurrentLevel(VARIANT* level) override;
    STDMETHODIMP get_BrightenSteps(VARIANT* steps) override;
    STDMETHODIMP get_DimSteps(VARIANT* steps) override;
    STDMETHODIMP Level(VARIANT percent) override;
    STDMETHODIMP Brighten(VARIANT steps, VARIANT forTime) override;
    STDMETHODIMP Dim(VARIANT steps, VARIANT forTime) override;
    STDMETHODIMP Ramp(VARIANT level, VARIANT time) override;
    STDMETHODIMP Compose(VARIANT state) override;

private:
    // Units 1 to 16 are the first house-code group, 17 to 32 the second ...
    LONG Group() const { return (static_cast<LONG>(id_) - 1) / 16; }
    // The part of the status byte between low and high, counted from base; 0 outside it.
    HRESULT StatusPart(USHORT low, USHORT high, USHORT base, VARIANT* value);
    HRESULT StepCommand(BYTE base, const VARIANT& steps, const VARIANT& forTime);
};
