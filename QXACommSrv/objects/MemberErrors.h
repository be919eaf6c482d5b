// Error information for the object model's elements and collections, as the root object gives
// it: a failure carries its message text (the system's, else the service's message table), and a
// call that succeeds leaves none behind, so a script never reads the text of an earlier failure
// on the same thread.
#pragma once
#include "com/Dispatch.h"

#include <oaidl.h>

// The thread's error information for `hr` of a member of `iid`: set with its message text when
// hr is a failure, cleared otherwise.
void ReportMemberResult(HRESULT hr, REFIID iid);
// An exception a script gets: its description is the message text of its code (when the code has
// one) and its source the service's.
void DescribeMemberException(EXCEPINFO* excep);

// IDispatch of an element or a collection: every member a script or page calls through it
// reports as above.
template <class Iface>
class ReportingDispatchImpl : public velmora::DispatchImpl<Iface> {
public:
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        // Nothing an earlier call left on this thread may stand for this call's failure.
        SetErrorInfo(0, nullptr);
        EXCEPINFO own = {};
        EXCEPINFO* info = excep ? excep : &own;
        HRESULT hr = velmora::DispatchImpl<Iface>::Invoke(id, riid, lcid, flags, params, result, info, argErr);
        if (hr == DISP_E_EXCEPTION) DescribeMemberException(info);
        // The exception carries the text to a caller that asked for it; one that did not finds it
        // as the thread's error information. Either way nothing is left for a later call.
        if (hr == DISP_E_EXCEPTION && !excep) ReportMemberResult(info->scode, __uuidof(Iface));
        else SetErrorInfo(0, nullptr);
        if (info == &own) {
            SysFreeString(own.bstrSource);
            SysFreeString(own.bstrDescription);
            SysFreeString(own.bstrHelpFile);
        }
        return hr;
    }
};
