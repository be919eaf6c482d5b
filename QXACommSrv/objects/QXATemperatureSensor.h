// CQXATemperatureSensor: a temperature sensor of the controller, which is one of its zones (zone
// types 80 to 95): its temperature and set points from the sensor status, the set-point and
// output commands, and links to its zone and its output unit, both found by number.
//
// A new FriendlyName or Display set by a client goes to the sensor's zone too. Values that a
// load brings (the sensor is filled from its zone through a property bag) stay in the sensor.
#pragma once
#include "CollectionElementImpl.h"
#include "ElementCommands.h"
#include "Temperature.h"
#include "com/ComObject.h"

class CQXATemperatureSensor : public velmora::ComObjectRoot,
                              public IQXACollectionElementImpl<CQXATemperatureSensor, IQXATemperatureSensor>,
                              public IPersistPropertyBagImpl2<CQXATemperatureSensor>,
                              public PersistStreamInitImpl<CQXATemperatureSensor>,
                              public PersistStreamImpl<CQXATemperatureSensor> {
public:
    BEGIN_COM_MAP(CQXATemperatureSensor)
        COM_INTERFACE(IQXATemperatureSensor)
        COM_INTERFACE2(IQXACollectionElement, IQXATemperatureSensor)
        COM_INTERFACE2(IDispatch, IQXATemperatureSensor)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 1;
    static const wchar_t* GetXMLTag() { return L"TEMPERATURESENSOR"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXATemperatureSensor; }

    // The sensor status reply: status, temperature, heat and cool set points.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // Held around every load and save: marks the thread inside one, whose FriendlyName and
    // Display are the sensor's own and are not passed on.
    void PersistLock();
    void PersistUnlock();

    // IQXACollectionElement: stored here, then set on the zone.
    STDMETHODIMP put_FriendlyName(BSTR name) override;
    STDMETHODIMP put_Display(VARIANT_BOOL display) override;

    // IQXATemperatureSensor
    STDMETHODIMP get_Type(VARIANT* type) override;
    STDMETHODIMP get_Status(VARIANT* status) override;
    STDMETHODIMP get_Unit(VARIANT* unit) override;
    STDMETHODIMP get_Zone(VARIANT* zone) override;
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
    STDMETHODIMP On(VARIANT forTime) override;
    STDMETHODIMP Off(VARIANT forTime) override;

private:
    HRESULT SetSetpoint(const SetpointCommand& setter, const VARIANT& value);
    HRESULT Output(BYTE command, const VARIANT& forTime);
    // The linked element, found by number in the root object's collection on first use and kept
    // from then on; the placeholder (S_FALSE) is handed out but never kept, so a sensor asked
    // before its zone or unit is known finds it later.
    HRESULT Link(RootCollection which, USHORT number, velmora::ComPtr<IDispatch> CQXATemperatureSensor::*link,
                 VARIANT* out);
    // The zone to pass a name or flag on to; S_FALSE (and none) when no zone has this number.
    HRESULT ZoneToTell(velmora::ComPtr<IQXACollectionElement>* zone);
    bool InsidePersistCall();

    USHORT status_ = 0;
    USHORT temperature_ = 0;  // raw scale, as are the set points
    USHORT heatSetpoint_ = 0;
    USHORT coolSetpoint_ = 0;
    // Under the element's lock.
    velmora::ComPtr<IDispatch> unit_;
    velmora::ComPtr<IDispatch> zone_;
    DWORD persistThread_ = 0;
    ULONG persistDepth_ = 0;
};
