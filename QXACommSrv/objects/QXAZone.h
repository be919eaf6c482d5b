// CQXAZone: a security zone of the controller: its status byte and loop reading from the zone
// status, its area and type from the setup (regular zones) or the model's system-zone table,
// and the bypass and restore commands.
#pragma once
#include "CollectionElementImpl.h"
#include "SystemZones.h"
#include "com/ComObject.h"

class CQXAZone : public velmora::ComObjectRoot,
                 public IQXACollectionElementImpl<CQXAZone, IQXAZone>,
                 public IPersistPropertyBagImpl2<CQXAZone>,
                 public PersistStreamInitImpl<CQXAZone>,
                 public PersistStreamImpl<CQXAZone> {
public:
    BEGIN_COM_MAP(CQXAZone)
        COM_INTERFACE(IQXAZone)
        COM_INTERFACE2(IQXACollectionElement, IQXAZone)
        COM_INTERFACE2(IDispatch, IQXAZone)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 1;
    static const wchar_t* GetXMLTag() { return L"ZONE"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAZone; }

    // The zone status reply: this zone's status byte and loop reading.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // IQXAZone
    STDMETHODIMP get_Area(VARIANT* area) override;
    STDMETHODIMP get_Type(VARIANT* type) override;
    STDMETHODIMP get_CurrCondition(VARIANT* condition) override;
    STDMETHODIMP get_AlarmStatus(VARIANT* status) override;
    STDMETHODIMP get_ArmingStatus(VARIANT* status) override;
    STDMETHODIMP get_HadTrouble(VARIANT_BOOL* hadTrouble) override;
    STDMETHODIMP get_LoopReading(VARIANT* reading) override;
    STDMETHODIMP Bypass(VARIANT securityCode) override;
    STDMETHODIMP Restore(VARIANT securityCode) override;

private:
    HRESULT StatusBits(int shift, VARIANT* value);
    // The system-zone row of this zone; S_FALSE for a regular zone, whose values are in the setup.
    HRESULT SystemZone(SystemZoneRow* row);
    HRESULT SecurityCommand(BYTE command, const VARIANT& securityCode);

    USHORT status_ = 0;       // the zone status byte
    USHORT loopReading_ = 0;
};
