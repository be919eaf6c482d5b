// CEventConditions: one prototype of each condition kind, in the rule editor's order. A
// script reads the kinds' names from it and makes new conditions with CreateNew.
#pragma once
#include "Eventra.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "com/ObjectSafety.h"

#include <vector>

// Whether clsid is one of the module's fourteen condition classes.
bool IsConditionClass(REFCLSID clsid);

class CEventConditions : public velmora::ComObjectRoot,
                         public velmora::DispatchImpl<IEventConditions>,
                         public velmora::ObjectSafetyImpl<> {
public:
    BEGIN_COM_MAP(CEventConditions)
        COM_INTERFACE(IEventConditions)
        COM_INTERFACE2(IDispatch, IEventConditions)
        COM_INTERFACE(IObjectSafety)
    END_COM_MAP()

    HRESULT FinalConstruct();

    STDMETHODIMP get_Count(VARIANT* count) override;
    STDMETHODIMP get__NewEnum(IUnknown** enumerator) override;
    STDMETHODIMP Item(VARIANT index, VARIANT key, VARIANT* item) override;

private:
    // Filled once in FinalConstruct, read only afterwards.
    std::vector<velmora::ComPtr<IDispatch>> prototypes_;
};

// Item of the event manager's collections (conditions, actions, rules) over a list of entries:
// a VT_BSTR index finds the first entry whose Name equals it without regard to case (none:
// E_INVALIDARG); any other index is a 1-based position (unconvertible, 0 or past the end:
// E_FAIL). nameOf reads an entry's Name.
HRESULT ItemOfList(const std::vector<velmora::ComPtr<IDispatch>>& list, const VARIANT& index,
                   HRESULT (*nameOf)(IDispatch* entry, BSTR* name), VARIANT* item);
