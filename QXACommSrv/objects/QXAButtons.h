// CQXAButtons: the root object's collection of macro buttons; they have no status to poll.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXAButtons : public velmora::ComObjectRoot, public IQXACollectionImpl<CQXAButtons, IQXAButtons, 3> {
public:
    BEGIN_COM_MAP(CQXAButtons)
        COM_INTERFACE(IQXAButtons)
        COM_INTERFACE2(IQXACollection, IQXAButtons)
        COM_INTERFACE2(IDispatch, IQXAButtons)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "BUTTONS"; }
    static DWORD DefaultUpdateInterval() { return 0; }
    static bool DefaultIntervalIsEmpty() { return true; }
};
