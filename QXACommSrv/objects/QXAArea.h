// CQXAArea: a security area of the controller: its security mode from the system status, the
// zones that belong to it, and the arming commands.
#pragma once
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

class CQXAArea : public velmora::ComObjectRoot,
                 public IQXACollectionElementImpl<CQXAArea, IQXAArea>,
                 public IPersistPropertyBagImpl2<CQXAArea>,
                 public PersistStreamInitImpl<CQXAArea>,
                 public PersistStreamImpl<CQXAArea> {
public:
    BEGIN_COM_MAP(CQXAArea)
        COM_INTERFACE(IQXAArea)
        COM_INTERFACE2(IQXACollectionElement, IQXAArea)
        COM_INTERFACE2(IDispatch, IQXAArea)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 5;
    static const wchar_t* GetXMLTag() { return L"AREA"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAArea; }

    // The whole system status reply (type 0x14): the area's mode is data byte 13 + Index.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // IQXAArea
    STDMETHODIMP get_SecurityMode(VARIANT* mode) override;
    STDMETHODIMP get_Zones(IDispatch** zones) override;
    STDMETHODIMP Arm(VARIANT securityCode, VARIANT securityMode) override;
    STDMETHODIMP Disarm(VARIANT securityCode) override;
    STDMETHODIMP Restore(VARIANT securityCode) override;
    STDMETHODIMP AllOff() override;
    STDMETHODIMP AllOn() override;

private:
    // Sends the command and refreshes the area; with a code, the code is checked first and its
    // user is parameter 1.
    HRESULT Command(BYTE command, const VARIANT* securityCode);
    HRESULT SendAndRefresh(BYTE command, BYTE parameter1, ULONG parameter2);
    // A new list of the root object's zones whose area is this one; `complete` is false when a
    // zone could not be read or added.
    HRESULT BuildZoneList(velmora::ComPtr<IQXACollection>* list, bool* complete);

    USHORT securityMode_ = 0;
    velmora::ComPtr<IQXACollection> zones_;  // made on first use; under the element's lock
};
