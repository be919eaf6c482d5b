// Connection points for vtable outgoing interfaces. Advise and Unadvise change the sink list
// under a lock; firing works on a snapshot taken under that lock, so a sink may unadvise
// (or another thread advise) while events are delivered.
//
// A connection belongs to the process that made it (the service's own code, or a client through
// COM): only that process removes it, and another's cookie is no connection to it. So no client
// ends the event manager's sink, or another client's, by trying cookies.
//
// Firing calls the service's own sinks at once and a client's through its ClientQueue; a client's
// call that finds the client gone removes that connection (and what is still queued for it).
#pragma once
#include "ClientQueue.h"
#include "Holders.h"
#include <ocidl.h>
#include <olectl.h>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class ConnectionPoint final : public IConnectionPoint {
public:
    // owner: the container object whose lifetime the point shares.
    ConnectionPoint(IConnectionPointContainer* owner, REFIID outgoing)
        : owner_(owner), iid_(outgoing), list_(std::make_shared<List>()) {}
    ~ConnectionPoint();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** out) override;

    // Advise for a sink of `process`, called through `client` (null: at once on the firing thread).
    HRESULT Connect(IUnknown* sink, DWORD process, std::shared_ptr<ClientQueue> client, DWORD* cookie);

    REFIID Iid() const { return iid_; }
    size_t Count();
    // Calls `call(Sink*)` for each sink in the order advised. It may run later on a client's
    // thread, so it holds (by value) whatever it passes; its HRESULT tells whether the client
    // has gone.
    template <class Sink, class Call>
    void Fire(Call call) {
        Deliver([call](IUnknown* sink) -> HRESULT { return call(static_cast<Sink*>(sink)); });
    }
    void Deliver(const std::function<HRESULT(IUnknown*)>& call);
    // The sinks as they are now, each with a reference held by the returned vector (a fake
    // server of the tests calls them itself).
    template <class Sink>
    std::vector<ComPtr<Sink>> Snapshot() {
        std::vector<ComPtr<Sink>> out;
        CritSecLock lock(list_->cs);
        out.reserve(list_->sinks.size());
        for (auto& s : list_->sinks) out.emplace_back(static_cast<Sink*>(s.sink));
        return out;
    }
    // Releases every sink (the container is going away); a client's on its own thread.
    void UnadviseAll();

private:
    struct Entry {
        DWORD cookie;
        IUnknown* sink;  // already the outgoing interface, one reference held
        DWORD process;   // the process that made it (CallerProcessId)
        std::shared_ptr<ClientQueue> client;  // null for the service's own
    };
    // Shared with the deliveries still queued, which may outlive the point.
    struct List {
        CritSec cs;
        std::vector<Entry> sinks;
        DWORD nextCookie = 1;
    };
    static void DeliverQueued(const std::shared_ptr<List>& list, DWORD cookie,
                              const std::function<HRESULT(IUnknown*)>& call);

    IConnectionPointContainer* owner_;
    IID iid_;
    std::shared_ptr<List> list_;
};

// Finds the points of an object; the object lists them once in its constructor.
class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override;
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

protected:
    void AddConnectionPoint(ConnectionPoint* cp) { points_.push_back(cp); }

private:
    std::vector<ConnectionPoint*> points_;
};

}  // namespace velmora
