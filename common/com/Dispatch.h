// IDispatch from the module's own type library (embedded as TYPELIB resource 1), so scripts
// reach every dual or dispatchable interface with the ids the type library gives.
#pragma once
#include "Holders.h"
#include <oaidl.h>

namespace velmora {

// The type information of an interface of this module's type library (loaded once, cached).
HRESULT GetModuleTypeInfo(REFGUID guid, ITypeInfo** out);
// The module's type library itself (for IProvideClassInfo and registration).
HRESULT GetModuleTypeLib(ITypeLib** out);
// Scripts put object values by reference (`Set obj.Prop = x`); a member with only a put takes
// such a put as its put. Returns the flags to invoke member `id` of `info` with.
WORD PutRefAsPut(ITypeInfo* info, MEMBERID id, WORD flags);
// ITypeInfo::Invoke with a script's by-reference arguments (its variables) to VARIANT parameters
// passed as the values they refer to, so a member that takes a VARIANT sees a value.
HRESULT InvokeByValue(ITypeInfo* info, void* object, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr);

template <class Iface>
class DispatchImpl : public Iface {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return GetModuleTypeInfo(__uuidof(Iface), info);
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        ComPtr<ITypeInfo> ti;
        RETURN_IF_FAILED(GetModuleTypeInfo(__uuidof(Iface), ti.Receive()));
        return ti->GetIDsOfNames(names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        ComPtr<ITypeInfo> ti;
        RETURN_IF_FAILED(GetModuleTypeInfo(__uuidof(Iface), ti.Receive()));
        flags = PutRefAsPut(ti.Get(), id, flags);
        return InvokeByValue(ti.Get(), static_cast<Iface*>(this), id, flags, params, result, excep, argErr);
    }
};

}  // namespace velmora
