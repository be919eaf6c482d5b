// CQXAExpansion: an expansion module of the controller: its type from the setup, its status and
// battery level from the system status (filled by the root object when it builds the
// expansions). It has no name of its own on the controller.
#pragma once
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

class CQXAExpansion : public velmora::ComObjectRoot,
                      public IQXACollectionElementImpl<CQXAExpansion, IQXAExpansion>,
                      public IPersistPropertyBagImpl2<CQXAExpansion>,
                      public PersistStreamInitImpl<CQXAExpansion>,
                      public PersistStreamImpl<CQXAExpansion> {
public:
    BEGIN_COM_MAP(CQXAExpansion)
        COM_INTERFACE(IQXAExpansion)
        COM_INTERFACE2(IQXACollectionElement, IQXAExpansion)
        COM_INTERFACE2(IDispatch, IQXAExpansion)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 0;  // cannot be renamed
    static const wchar_t* GetXMLTag() { return L"EXPANSION"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAExpansion; }

    // The expansion's two bytes of the system status, not a frame: status, battery level.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // IQXAExpansion
    STDMETHODIMP get_Type(VARIANT* type) override;
    STDMETHODIMP get_Status(VARIANT* status) override;
    STDMETHODIMP get_BatteryLevel(VARIANT* level) override;

private:
    USHORT status_ = 0;
    USHORT batteryLevel_ = 0;
};
