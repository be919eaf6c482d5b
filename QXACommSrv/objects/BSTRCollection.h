// CBSTRCollection: a read-only list of strings handed to scripts (an audio source's metadata).
// It owns copies of its strings.
#pragma once
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "MemberErrors.h"
#include "com/Dispatch.h"
#include "com/Holders.h"

#include <vector>

class CBSTRCollection : public velmora::ComObjectRoot, public ReportingDispatchImpl<ICollection> {
public:
    BEGIN_COM_MAP(CBSTRCollection)
        COM_INTERFACE(ICollection)
        COM_INTERFACE2(IDispatch, ICollection)
    END_COM_MAP()

    // A new list holding `strings` (taken over); E_OUTOFMEMORY when it cannot be made.
    static HRESULT Create(std::vector<velmora::Bstr> strings, ICollection** out);

    // ICollection
    STDMETHODIMP get_Count(long* count) override;
    STDMETHODIMP get__NewEnum(IUnknown** out) override;
    STDMETHODIMP Item(VARIANT index, VARIANT key, VARIANT* item) override;

private:
    std::vector<velmora::Bstr> strings_;  // never changed once made
};
