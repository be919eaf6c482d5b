// Connection points for vtable outgoing interfaces. Advise and Unadvise change the sink list
// under a lock; firing works on a snapshot taken under that lock, so a sink may unadvise
// (or another thread advise) while events are delivered.
//
// A connection belongs to the process that made it (the service's own code, or a client through
// COM): only that process removes it, and another's cookie is no connection to it. So no client
// ends the event manager's sink, or another client's, by trying cookies.
#pragma once
#include "Holders.h"
#include <ocidl.h>
#include <olectl.h>
#include <vector>

namespace velmora {

class ConnectionPoint final : public IConnectionPoint {
public:
    // owner: the container object whose lifetime the point shares.
    ConnectionPoint(IConnectionPointContainer* owner, REFIID outgoing) : owner_(owner), iid_(outgoing) {}
    ~ConnectionPoint();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** out) override;

    REFIID Iid() const { return iid_; }
    size_t Count();
    // The sinks as they are now, each with a reference held by the returned vector.
    template <class Sink>
    std::vector<ComPtr<Sink>> Snapshot() {
        std::vector<ComPtr<Sink>> out;
        CritSecLock lock(cs_);
        out.reserve(sinks_.size());
        for (auto& s : sinks_) out.emplace_back(static_cast<Sink*>(s.sink));
        return out;
    }
    // Releases every sink (the container is going away).
    void UnadviseAll();

private:
    struct Entry {
        DWORD cookie;
        IUnknown* sink;  // already the outgoing interface, one reference held
        DWORD process;   // the process that made it (CallerProcessId)
    };
    IConnectionPointContainer* owner_;
    IID iid_;
    CritSec cs_;
    std::vector<Entry> sinks_;
    DWORD nextCookie_ = 1;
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
