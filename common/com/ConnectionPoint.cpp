/*
 * Implements the connection point and its container. Sinks live in a List shared by pointer and
 * guarded by its critical section, each keyed by a cookie and by the process that advised. Advise
 * records the caller's process and that process's ClientQueue. Deliver takes a snapshot under the
 * lock, calls the service's own sinks directly, and posts a DeliverQueued per client sink, which
 * looks the cookie up again on the client's thread. Queued calls hold the List itself, so they
 * still find it after the point is destroyed.
 */
#include "ConnectionPoint.h"
#include "CallerAccess.h"
#include <algorithm>
#include <string>

namespace velmora {

// Empties the list, so deliveries still queued for this point find no cookie and call nothing.
ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        // AddRef goes to the owning container, so a handed-out point keeps the container alive.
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
    // The caller's process decides who may later Unadvise the cookie and which queue delivers to
    // it. For the service's own code OfProcess gives null, so its sinks are called at once.
    const DWORD process = CallerProcessId();
    return Connect(sink, process, ClientQueue::OfProcess(process), cookie);
}

HRESULT ConnectionPoint::Connect(IUnknown* sink, DWORD process, std::shared_ptr<ClientQueue> client, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    // The list holds the sink as the outgoing interface, with the reference this QueryInterface
    // took; a sink without that interface is refused.
    IUnknown* typed = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&typed))) || !typed)
        return CONNECT_E_CANNOTCONNECT;
    CritSecLock lock(list_->cs);
    *cookie = list_->nextCookie++;
    list_->sinks.push_back({*cookie, typed, process, std::move(client)});
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
    const DWORD process = CallerProcessId();
    IUnknown* sink = nullptr;
    {
        CritSecLock lock(list_->cs);
        auto& sinks = list_->sinks;
        auto it = std::find_if(sinks.begin(), sinks.end(),
                               [&](const Entry& e) { return e.cookie == cookie && e.process == process; });
        if (it == sinks.end()) return CONNECT_E_NOCONNECTION;
        sink = it->sink;
        sinks.erase(it);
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
    CritSecLock lock(list_->cs);
    return list_->sinks.size();
}

void ConnectionPoint::Deliver(const std::function<HRESULT(IUnknown*)>& call) {
    struct Target {
        DWORD cookie;
        ComPtr<IUnknown> own;  // the service's own sink, held for the call
        std::shared_ptr<ClientQueue> client;
    };
    std::vector<Target> targets;
    {
        CritSecLock lock(list_->cs);
        targets.reserve(list_->sinks.size());
        // A client's sink is not touched here: even its reference count is a call into it.
        for (const Entry& e : list_->sinks)
            targets.push_back({e.cookie, e.client ? nullptr : e.sink, e.client});
    }
    // Own sinks are called here in advise order, outside the lock, so one may unadvise during its
    // call; client sinks are only queued, in that same order.
    for (const Target& t : targets) {
        if (!t.client) {
            call(t.own.Get());
            continue;
        }
        // The posted call holds the List and the call by value, so it can run after Deliver
        // returns. If the queue is full, Post drops it and that sink misses this event.
        std::shared_ptr<List> list = list_;
        const DWORD cookie = t.cookie;
        t.client->Post([list, cookie, call] { DeliverQueued(list, cookie, call); });
    }
}

// On the client's thread: the connection as it is now (one unadvised or removed meanwhile hears
// nothing more), and removed when the call finds its process gone.
void ConnectionPoint::DeliverQueued(const std::shared_ptr<List>& list, DWORD cookie,
                                    const std::function<HRESULT(IUnknown*)>& call) {
    ComPtr<IUnknown> sink;
    std::shared_ptr<ClientQueue> client;
    {
        CritSecLock lock(list->cs);
        for (const Entry& e : list->sinks) {
            if (e.cookie != cookie) continue;
            sink = e.sink;
            client = e.client;
        }
    }
    // No entry has this cookie, because it was unadvised or removed before the call came up.
    if (!sink) return;
    const HRESULT hr = call(sink.Get());
    // Only errors that IsClientGone accepts remove the connection; other failures leave it in
    // place.
    if (!IsClientGone(hr)) return;
    IUnknown* gone = nullptr;
    {
        CritSecLock lock(list->cs);
        auto& sinks = list->sinks;
        auto it = std::find_if(sinks.begin(), sinks.end(), [&](const Entry& e) { return e.cookie == cookie; });
        if (it == sinks.end()) return;  // unadvised or removed meanwhile
        gone = it->sink;
        sinks.erase(it);
    }
    // The list's reference is dropped outside the lock, then sink.Reset drops the one taken for
    // the call.
    gone->Release();
    sink.Reset();
    // For cookie 7 the note reads "<client name> has gone: its connection 7 was removed."
    client->Note("has gone: its connection " + std::to_string(cookie) + " was removed", hr);
}

void ConnectionPoint::UnadviseAll() {
    std::vector<Entry> old;
    {
        CritSecLock lock(list_->cs);
        // The swap empties the list at once under the lock, so queued deliveries find nothing; the
        // releases follow outside it.
        old.swap(list_->sinks);
    }
    for (auto& e : old) {
        if (e.client)
            e.client->Release(e.sink);
        else
            e.sink->Release();
    }
}

STDMETHODIMP ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Returns the first listed point whose interface matches.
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
