// CQXAThermostat: a thermostat of the controller: its temperature, set points and modes from the
// thermostat status, and the commands that set them.
#pragma once
#include "CollectionElementImpl.h"
#include "Temperature.h"
#include "com/ComObject.h"

class CQXAThermostat : public velmora::ComObjectRoot,
                       public IQXACollectionElementImpl<CQXAThermostat, IQXAThermostat>,
                       public IPersistPropertyBagImpl2<CQXAThermostat>,
                       public PersistStreamInitImpl<CQXAThermostat>,
                       public PersistStreamImpl<CQXAThermostat> {
public:
    BEGIN_COM_MAP(CQXAThermostat)
        COM_INTERFACE(IQXAThermostat)
        COM_INTERFACE2(IQXACollectionElement, IQXAThermostat)
        COM_INTERFACE2(IDispatch, IQXAThermostat)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 6;
    static const wchar_t* GetXMLTag() { return L"THERMOSTAT"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAThermostat; }

    // The thermostat status reply: status, temperature, heat and cool set points,
    // system, fan and hold mode.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // IQXAThermostat
    STDMETHODIMP get_Type(VARIANT* type) override;
    STDMETHODIMP get_Status(VARIANT* status) override;
    STDMETHODIMP get_TemperatureF(VARIANT* temperature) override;
    STDMETHODIMP get_TemperatureC(VARIANT* temperature) override;
    STDMETHODIMP put_HeatSetpointF(VARIANT setpoint) override;
    STDMETHODIMP get_HeatSetpointF(VARIANT* setpoint) override;
    STDMETHODIMP put_HeatSetpointC(VARIANT setpoint) override;
    STDMETHODIMP get_HeatSetpointC(VARIANT* setpoint) override;
    STDMETHODIMP put_CoolSetpointF(VARIANT setpoint) override;
    STDMETHODIMP get_CoolSetpointF(VARIANT* setpoint) override;
    STDMETHODIMP put_CoolSetpointC(VARIANT setpoint) override;
    STDMETHODIMP get_CoolSetpointC(VARIANT* setpoint) override;
    STDMETHODIMP put_SystemMode(VARIANT mode) override;
    STDMETHODIMP get_SystemMode(VARIANT* mode) override;
    STDMETHODIMP put_FanMode(VARIANT mode) override;
    STDMETHODIMP get_FanMode(VARIANT* mode) override;
    STDMETHODIMP put_HoldMode(VARIANT mode) override;
    STDMETHODIMP get_HoldMode(VARIANT* mode) override;

private:
    HRESULT SetSetpoint(const SetpointCommand& setter, const VARIANT& value);
    HRESULT SetMode(BYTE command, const VARIANT& value);

    USHORT type_ = 0;  // set only through the property map; the Type property reads the setup
    USHORT status_ = 0;
    USHORT temperature_ = 0;  // raw scale, as are the set points
    USHORT heatSetpoint_ = 0;
    USHORT coolSetpoint_ = 0;
    USHORT systemMode_ = 0;
    USHORT fanMode_ = 0;
    USHORT holdMode_ = 0;
};
