// CQXAButton: a macro button of the controller; Execute runs it.
#pragma once
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

// A macro button that persists through a property bag and through both stream interfaces, with its
// element behaviour shared from the collection element base.
class CQXAButton : public velmora::ComObjectRoot,
                   public IQXACollectionElementImpl<CQXAButton, IQXAButton>,
                   public IPersistPropertyBagImpl2<CQXAButton>,
                   public PersistStreamInitImpl<CQXAButton>,
                   public PersistStreamImpl<CQXAButton> {
public:
    // IQXACollectionElement and IDispatch resolve through IQXAButton, and plain IPersist resolves
    // through IPersistStream, so each query gets the same interface pointer.
    BEGIN_COM_MAP(CQXAButton)
        COM_INTERFACE(IQXAButton)
        COM_INTERFACE2(IQXACollectionElement, IQXAButton)
        COM_INTERFACE2(IDispatch, IQXAButton)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 3;
    // The element name this button takes in the XML form of the collection.
    static const wchar_t* GetXMLTag() { return L"BUTTON"; }
    // Defined with only the element head, so a button persists no properties of its own.
    static const PropertyMapEntry* PropertyMap();
    // The class id that the persistence bases are given for this object.
    static const CLSID& PersistClassId() { return CLSID_QXAButton; }

    // IQXAButton
    STDMETHODIMP Execute() override;
};
