// The atomic-request lock of a communications handler.
//
// Inside the service (single requests, multi-message exchanges, Connect and Disconnect) it is
// held by a thread and is re-entrant for that thread. Through the handler's own
// BeginAtomicRequest/EndAtomicRequest, which any client of any process may call, it is only
// leased: the lease ends with EndAtomicRequest or after kAtomicLeaseMs, whichever comes first,
// so a client that takes it and goes away never holds the link, or the service, for longer.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <condition_variable>
#include <mutex>

struct IQXACommHandler;

constexpr DWORD kAtomicLeaseMs = 5000;

class AtomicRequestLock {
public:
    class Scope {
    public:
        explicit Scope(AtomicRequestLock& lock) : lock_(lock) { lock_.Enter(); }
        ~Scope() { lock_.Leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        AtomicRequestLock& lock_;
    };

    void Enter();
    void Leave();
    // Waits at most kAtomicLeaseMs for the lock: HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it stays
    // taken.
    HRESULT BeginLease();
    // S_FALSE when no lease is held (ended, run out, or never taken).
    HRESULT EndLease();

private:
    bool LeaseActive(ULONGLONG now);  // with mutex_ held; forgets a lease that ran out

    std::mutex mutex_;
    std::condition_variable changed_;
    DWORD owner_ = 0;
    unsigned depth_ = 0;
    ULONGLONG leaseEnd_ = 0;  // tick count when the lease runs out; 0: none
};

// The lock of one of the service's own handlers, reached in-process only: no proxy exists for
// this interface, so no other process can ask for it.
extern const IID IID_IAtomicRequestLock;
struct IAtomicRequestLock : IUnknown {
    virtual AtomicRequestLock& STDMETHODCALLTYPE Lock() = 0;
};

// Holds a handler's lock for a scope. The service's own handlers by their lock; any other
// handler (a test's) through its BeginAtomicRequest/EndAtomicRequest.
class AtomicRequest {
public:
    explicit AtomicRequest(IQXACommHandler* handler);
    ~AtomicRequest();
    AtomicRequest(const AtomicRequest&) = delete;
    AtomicRequest& operator=(const AtomicRequest&) = delete;

private:
    IQXACommHandler* handler_;
    IAtomicRequestLock* own_ = nullptr;
};
