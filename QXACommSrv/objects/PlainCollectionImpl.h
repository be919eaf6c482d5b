// ICollectionImpl: the plain collection template of the handler and extension lists. The list is
// made once, when the collection is made, and holds one reference to each item; each class has
// its own Item.
#pragma once
#include "MemberErrors.h"
#include "com/Dispatch.h"
#include "com/Holders.h"

#include <vector>

template <class T, class Iface, class ItemIface = IDispatch>
class ICollectionImpl : public ReportingDispatchImpl<Iface> {
public:
    STDMETHODIMP get_Count(long* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<long>(items_.size());
        return S_OK;
    }
    STDMETHODIMP get__NewEnum(IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return E_NOTIMPL;
    }

protected:
    ~ICollectionImpl() {
        // In list order.
        for (auto& item : items_) item.Reset();
    }

    std::vector<velmora::ComPtr<ItemIface>> items_;
};
