#include "ConnectionPoint.h"
#include "CallerAccess.h"
#include <algorithm>

namespace velmora {

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
    if (!out) return E_POINTER;
    *out = owner_;
    owner_->AddRef();
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IUnknown* typed = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&typed))) || !typed)
        return CONNECT_E_CANNOTCONNECT;
    const DWORD process = CallerProcessId();
    CritSecLock lock(cs_);
    *cookie = nextCookie_++;
    sinks_.push_back({*cookie, typed, process});
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
    const DWORD process = CallerProcessId();
    IUnknown* sink = nullptr;
    {
        CritSecLock lock(cs_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [&](const Entry& e) { return e.cookie == cookie && e.process == process; });
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        sink = it->sink;
        sinks_.erase(it);
    }
    sink->Release();  // outside the lock: a sink's release may call back into us
    return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

size_t ConnectionPoint::Count() {
    CritSecLock lock(cs_);
    return sinks_.size();
}

void ConnectionPoint::UnadviseAll() {
    std::vector<Entry> old;
    {
        CritSecLock lock(cs_);
        old.swap(sinks_);
    }
    for (auto& e : old) e.sink->Release();
}

STDMETHODIMP ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (ConnectionPoint* cp : points_) {
        if (IsEqualIID(riid, cp->Iid())) {
            *out = cp;
            cp->AddRef();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

}  // namespace velmora
