// The atomic-request lock of a communications handler.
//
// Inside the service (single requests, multi-message exchanges, Connect and Disconnect) it is
// held by a thread and is re-entrant for that thread. Through the handler's own
// BeginAtomicRequest/EndAtomicRequest, which any client of any process may call, it is only
// leased: the lease ends with EndAtomicRequest or after kAtomicLeaseMs, whichever comes first,
// so a client that takes it and goes away never holds the link, or the service, for longer.
// It is handed out in the order asked (LockQueue): a client that asks again as its lease runs
// out waits behind the requests that were waiting for it.
//
// The service's stop aborts the link: while aborted, every wait for the lock and every exchange
// under way or about to start ends at once (kLinkAborted), so a stop never waits out a silent
// controller's time-outs.
#pragma once
#include <windows.h>
#include <unknwn.h>
#include "com/CallerAccess.h"
#include "LockQueue.h"
#include "com/Holders.h"

#include <string>

#include <atomic>
#include <condition_variable>
#include <mutex>

struct IQXACommHandler;

constexpr DWORD kAtomicLeaseMs = 5000;
// An exchange or a wait for the lock ended by the service's stop.
constexpr HRESULT kLinkAborted = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);

class AtomicRequestLock {
public:
    class Scope {
    public:
        explicit Scope(AtomicRequestLock& lock) : lock_(lock), held_(lock_.Enter()) {}
        ~Scope() {
            if (held_) lock_.Leave();
        }
        bool Held() const { return held_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        AtomicRequestLock& lock_;
        bool held_;
    };

    AtomicRequestLock();
    ~AtomicRequestLock();
    AtomicRequestLock(const AtomicRequestLock&) = delete;
    AtomicRequestLock& operator=(const AtomicRequestLock&) = delete;

    // False (nothing taken) when the link is aborted before or while waiting; re-entrant.
    bool Enter() { return EnterFor(INFINITE); }
    // As Enter, giving up after timeoutMs; evenIfAborted: for the end of the link, which must
    // happen while the link is aborted (the holders end their exchanges at once then).
    bool EnterFor(DWORD timeoutMs, bool evenIfAborted = false);
    void Leave();
    bool HeldByCurrentThread();

    // Ends every wait for the lock and every exchange now and until Resume, except those of a
    // thread inside an Exempt scope (the stop's own logout and the link's end).
    void Abort();
    void Resume();
    bool Aborted() const { return aborted_.load() && !ThreadExempt(); }
    class Exempt {
    public:
        Exempt();
        ~Exempt();
        Exempt(const Exempt&) = delete;
        Exempt& operator=(const Exempt&) = delete;

    private:
        bool saved_;
    };
    static bool ThreadExempt();
    // Signalled while aborted: the exchanges wait on it beside their own events.
    HANDLE AbortEvent() const { return abortEvent_; }
    // A lease for the calling client (its process through COM, else its thread). Waits at most
    // kAtomicLeaseMs for the lock: HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it stays taken.
    HRESULT BeginLease() { return BeginLease(CallerParty()); }
    HRESULT BeginLease(LockParty client);
    // S_FALSE when the caller has no lease (ended, run out, never taken, or another's).
    HRESULT EndLease() { return EndLease(CallerParty()); }
    HRESULT EndLease(LockParty client);
    // Who calls: a client in another process by its process, anyone else by the thread.
    static LockParty CallerParty();

private:
    // Waits in line until `ticket` has the lock, the deadline passes or (unless evenIfAborted)
    // the link is aborted; with mutex_ held.
    bool WaitTurn(std::unique_lock<std::mutex>& lock, LockQueue::Ticket ticket, ULONGLONG deadline,
                  bool evenIfAborted);

    std::mutex mutex_;
    std::condition_variable changed_;
    LockQueue queue_{kAtomicLeaseMs};
    std::atomic<bool> aborted_{false};
    HANDLE abortEvent_;
};

// The frame-level side of one of the service's own handlers, reached in-process only: no proxy
// exists for this interface, so no other process can ask for it. The handlers' public
// Connect, Disconnect and SendRequest refuse callers in other processes; the service's own
// code goes through here.
extern const IID IID_IQXALink;
struct IQXALink : IUnknown {
    virtual AtomicRequestLock& STDMETHODCALLTYPE Lock() = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenLink() = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseLink() = 0;
    // One frame out, one reply back. Taken inside the lock: a caller that does not hold it
    // gets it for this exchange. once: a single try (the logout at the stop).
    virtual HRESULT STDMETHODCALLTYPE Exchange(const BYTE* frame, ULONG length, BYTE** reply, bool once) = 0;
    // True after a request's tries all went unanswered, until the link is opened again.
    virtual bool STDMETHODCALLTYPE Lost() = 0;
    // The link's own account of its last failure when that failure was hr: what it tried and
    // what happened there, which the code alone cannot tell. S_FALSE (and no text) otherwise.
    virtual HRESULT STDMETHODCALLTYPE FailureText(HRESULT hr, std::wstring* text) = 0;
};

// The handler's frame-level side when it is one of the service's own (empty otherwise).
velmora::ComPtr<IQXALink> LinkOf(IUnknown* handler);

// Holds a handler's lock for a scope. The service's own handlers by their lock; any other
// handler (a test's) through its BeginAtomicRequest/EndAtomicRequest.
class AtomicRequest {
public:
    AtomicRequest();  // holds nothing until Take
    explicit AtomicRequest(IQXACommHandler* handler);
    ~AtomicRequest();
    AtomicRequest(const AtomicRequest&) = delete;
    AtomicRequest& operator=(const AtomicRequest&) = delete;
    // Takes the handler's lock until the end of the scope; once (a later Take does nothing).
    void Take(IQXACommHandler* handler);
    // False when the link was aborted before the lock was had, or nothing was taken.
    bool Held() const { return held_; }

private:
    velmora::ComPtr<IQXACommHandler> handler_;
    velmora::ComPtr<IQXALink> own_;
    bool held_ = false;
};
