// CQXACollectionElement: the plain element. The root object keeps one as the placeholder that
// collections hand out when nothing matches, and that security events give as their Time while
// they have none.
#pragma once
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

class CQXACollectionElement : public velmora::ComObjectRoot,
                              public IQXACollectionElementImpl<CQXACollectionElement, IQXACollectionElement>,
                              public IPersistPropertyBagImpl2<CQXACollectionElement> {
public:
    BEGIN_COM_MAP(CQXACollectionElement)
        COM_INTERFACE(IQXACollectionElement)
        COM_INTERFACE2(IDispatch, IQXACollectionElement)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 0;  // cannot be renamed
    static const wchar_t* GetXMLTag() { return L"UNKNOWN"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXACollectionElement; }
};
