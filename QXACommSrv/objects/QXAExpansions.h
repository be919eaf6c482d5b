// CQXAExpansions: the expansion modules. Their status comes from the system-status reply when
// the root object builds the collection; the collection itself never asks.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXAExpansions : public velmora::ComObjectRoot,
                       public IQXACollectionImpl<CQXAExpansions, IQXAExpansions, 0> {
public:
    BEGIN_COM_MAP(CQXAExpansions)
        COM_INTERFACE(IQXAExpansions)
        COM_INTERFACE2(IQXACollection, IQXAExpansions)
        COM_INTERFACE2(IDispatch, IQXAExpansions)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "EXPANSIONS"; }
    static DWORD DefaultUpdateInterval() { return 0; }
    static bool DefaultIntervalIsEmpty() { return true; }
};

// Builds (or refreshes) the expansions from one system-status reply.
HRESULT FillExpansions(IQXACollection* expansions);
