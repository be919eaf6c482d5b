// CQXACode: a user code of the controller; its authority and access window come from the
// downloaded setup.
#pragma once
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

class CQXACode : public velmora::ComObjectRoot,
                 public IQXACollectionElementImpl<CQXACode, IQXACode>,
                 public IPersistPropertyBagImpl2<CQXACode>,
                 public PersistStreamInitImpl<CQXACode>,
                 public PersistStreamImpl<CQXACode> {
public:
    BEGIN_COM_MAP(CQXACode)
        COM_INTERFACE(IQXACode)
        COM_INTERFACE2(IQXACollectionElement, IQXACode)
        COM_INTERFACE2(IDispatch, IQXACode)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 4;
    static const wchar_t* GetXMLTag() { return L"CODE"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXACode; }

    // IQXACode
    STDMETHODIMP get_AuthorityLevel(VARIANT* level) override;
    STDMETHODIMP get_AccessStart(VARIANT* start) override;
    STDMETHODIMP get_AccessEnd(VARIANT* end) override;

private:
    // The setup item of this code, or `none` (S_OK) for a number the controller has no code for.
    HRESULT SetupItem(USHORT kind, VARTYPE noneType, VARIANT* out);
};
