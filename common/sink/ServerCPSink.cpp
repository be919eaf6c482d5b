/*
 * Connects and disconnects the sink and keeps its reference count. Advise reads the server under
 * the lock, then finds its _DQXAServerEvents connection point and advises outside the lock. It
 * stores the point and cookie under the lock only once the advise succeeds. Unadvise takes the
 * point and cookie out under the lock and calls the point outside it, so only the first of several
 * calls reaches the point. Release deletes the sink when the interlocked count reaches zero.
 */
#include "ServerCPSink.h"

namespace velmora {

CServerCPSink::CServerCPSink(IUnknown* server) : server_(server) {}

CServerCPSink::~CServerCPSink() {
    Unadvise();
    server_.Reset();
}

HRESULT CServerCPSink::Advise() {
    ComPtr<IUnknown> server;
    {
        CritSecLock lock(cs_);
        // A sink that is already advised returns S_OK and is not advised a second time.
        if (point_) return S_OK;
        server = server_;
    }
    if (!server) return E_UNEXPECTED;
    ComPtr<IConnectionPointContainer> container;
    RETURN_IF_FAILED(server->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()));
    ComPtr<IConnectionPoint> point;
    RETURN_IF_FAILED(container->FindConnectionPoint(IID__DQXAServerEvents, point.Receive()));
    if (!point) return E_UNEXPECTED;
    DWORD cookie = 0;
    HRESULT hr = point->Advise(static_cast<_DQXAServerEvents*>(this), &cookie);
    if (FAILED(hr)) return hr;
    CritSecLock lock(cs_);
    point_ = point;
    cookie_ = cookie;
    return S_OK;
}

HRESULT CServerCPSink::Unadvise() {
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    {
        CritSecLock lock(cs_);
        // Swapping empties point_, so a later Unadvise, including the destructor's, finds no point
        // and returns S_OK.
        point.Swap(point_);
        cookie = cookie_;
        cookie_ = 0;
    }
    if (!point) return S_OK;
    return point->Unadvise(cookie);
}

STDMETHODIMP CServerCPSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID__DQXAServerEvents)) {
        *ppv = static_cast<_DQXAServerEvents*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CServerCPSink::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) CServerCPSink::Release() {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

}  // namespace velmora
