// CQXACodes: the root object's collection of user codes; they have no status to poll.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXACodes : public velmora::ComObjectRoot, public IQXACollectionImpl<CQXACodes, IQXACodes, 4> {
public:
    BEGIN_COM_MAP(CQXACodes)
        COM_INTERFACE(IQXACodes)
        COM_INTERFACE2(IQXACollection, IQXACodes)
        COM_INTERFACE2(IDispatch, IQXACodes)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "CODES"; }
    static DWORD DefaultUpdateInterval() { return 0; }
    static bool DefaultIntervalIsEmpty() { return true; }
};
