// A stand-in for a collection of the object model, for the element code that walks one: items
// by position, their count, and the Add and Update calls it was given.
#pragma once
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

#include <vector>

class FakeCollection : public velmora::ComObjectRoot, public velmora::DispatchImpl<IQXACollection> {
public:
    BEGIN_COM_MAP(FakeCollection)
        COM_INTERFACE(IQXACollection)
        COM_INTERFACE2(IDispatch, IQXACollection)
    END_COM_MAP()

    std::vector<velmora::ComPtr<IDispatch>> items;
    std::vector<ULONG> updates;  // the index of each Update

    // ICollection
    STDMETHODIMP get_Count(long* count) override {
        *count = static_cast<long>(items.size());
        return S_OK;
    }
    STDMETHODIMP get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
    // By position only; anything else gives an empty value and S_FALSE.
    STDMETHODIMP Item(VARIANT index, VARIANT, VARIANT* item) override {
        VariantInit(item);
        velmora::Variant position;
        if (FAILED(VariantChangeType(position.Get(), &index, 0, VT_I4)) || V_I4(position.Get()) < 1 ||
            V_I4(position.Get()) > static_cast<LONG>(items.size()))
            return S_FALSE;
        V_VT(item) = VT_DISPATCH;
        return items[V_I4(position.Get()) - 1].CopyTo(&V_DISPATCH(item));
    }
    // IQXACollection
    STDMETHODIMP put_UpdateInterval(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get_UpdateInterval(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ThreadTermEvent(OLE_HANDLE*) override { return E_NOTIMPL; }
    STDMETHODIMP Init() override { return E_NOTIMPL; }
    STDMETHODIMP TryUpdate(VARIANT_BOOL, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP Update(VARIANT_BOOL, ULONG index) override {
        updates.push_back(index);
        return S_OK;
    }
    STDMETHODIMP StopUpdate() override { return E_NOTIMPL; }
    STDMETHODIMP Add(VARIANT item, VARIANT) override {
        if (V_VT(&item) != VT_DISPATCH || !V_DISPATCH(&item)) return E_INVALIDARG;
        items.emplace_back(V_DISPATCH(&item));
        return S_OK;
    }
    STDMETHODIMP New(BSTR, VARIANT, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP SaveXML(VARIANT) override { return E_NOTIMPL; }
};
