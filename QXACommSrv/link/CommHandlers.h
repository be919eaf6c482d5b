// CQXACommHandlers: the handler objects listed under the Comm Handlers registry key.
#pragma once
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "PlainCollectionImpl.h"

#include <vector>

constexpr wchar_t kCommHandlersKey[] = L"SOFTWARE\\Corvella\\Velmora\\Comm Handlers";

class CQXACommHandlers : public velmora::ComObjectRoot,
                         public ICollectionImpl<CQXACommHandlers, IQXACommHandlers, IQXACommHandler> {
public:
    BEGIN_COM_MAP(CQXACommHandlers)
        COM_INTERFACE(IQXACommHandlers)
        COM_INTERFACE2(ICollection, IQXACommHandlers)
        COM_INTERFACE2(IDispatch, IQXACommHandlers)
    END_COM_MAP()

    // Builds the list from the registry; a missing key fails the creation.
    HRESULT FinalConstruct();

    STDMETHODIMP Item(VARIANT index, VARIANT key, VARIANT* item) override;
};

HRESULT CreateCommHandlers(IDispatch** out);

// True when the object is one of this process's own handler singletons of a listed class.
bool IsServiceCommHandler(IUnknown* candidate);
// True when the class is listed under the Comm Handlers key.
bool IsListedCommHandlerClass(REFCLSID clsid);
