/*
 * Hands out a handler's lock in turn through a LockQueue guarded by mutex_. After each change,
 * changed_ wakes every waiter and each one rechecks its own ticket. Service threads take the lock
 * with Enter or EnterFor and give it back with Leave, while clients take timed leases with
 * BeginLease and EndLease, counted by process when the call comes over RPC. Abort sets aborted_
 * and the manual-reset abortEvent_ until Resume, and a thread-local flag lets Exempt scopes keep
 * waiting. AtomicRequest uses either a handler's own lock or its
 * BeginAtomicRequest/EndAtomicRequest.
 */
#include "AtomicRequestLock.h"
#include "QXACommSrv.h"
#include <rpc.h>
#include <rpcdcep.h>

#include <algorithm>

// {6E0C3F52-7A4B-4C1E-9B2D-3F8A51C7D904}
const IID IID_IQXALink = {0x6e0c3f52, 0x7a4b, 0x4c1e, {0x9b, 0x2d, 0x3f, 0x8a, 0x51, 0xc7, 0xd9, 0x04}};

namespace {
// Per thread, so an Exempt scope on one thread exempts no other thread.
thread_local bool exemptFromAbort = false;
}

// Keeps the previous flag so that nested scopes restore it in reverse order.
AtomicRequestLock::Exempt::Exempt() : saved_(exemptFromAbort) { exemptFromAbort = true; }
AtomicRequestLock::Exempt::~Exempt() { exemptFromAbort = saved_; }
bool AtomicRequestLock::ThreadExempt() { return exemptFromAbort; }

// Manual-reset and unsignalled: it stays signalled from Abort until Resume, for every exchange
// that waits on it.
AtomicRequestLock::AtomicRequestLock() : abortEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

AtomicRequestLock::~AtomicRequestLock() {
    if (abortEvent_) CloseHandle(abortEvent_);
}

bool AtomicRequestLock::WaitTurn(std::unique_lock<std::mutex>& lock, LockQueue::Ticket ticket, ULONGLONG deadline,
                                 bool evenIfAborted) {
    // Every pass rechecks everything under mutex_, because notify_all wakes every waiter and not
    // just the next in line.
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        // A lease that ran out lets the next in line go, whoever notices it.
        if (queue_.Expire(now)) changed_.notify_all();
        const bool aborted = aborted_.load();
        if (!(aborted && !evenIfAborted) && queue_.TryTake(ticket, now, aborted)) {
            changed_.notify_all();  // asks of the same client that the lease just served
            return true;
        }
        if ((aborted && !evenIfAborted) || now >= deadline) {
            queue_.Withdraw(ticket);
            changed_.notify_all();  // whoever stood behind may be first now
            return false;
        }
        // Sleeps no later than the running lease's end, so its expiry is seen without a notify:
        // with deadline 10000, now 4000 and a lease ending at 6000, the wait is 2000 ms.
        ULONGLONG until = deadline;
        if (const ULONGLONG leaseEnd = queue_.LeaseEnd()) until = std::min(until, leaseEnd);
        // A deadline of ~0ull is INFINITE, and with no lease running there is nothing to time the
        // wait by.
        if (until == ~0ull)
            changed_.wait(lock);
        else
            changed_.wait_for(lock, std::chrono::milliseconds(until > now ? until - now : 0));
    }
}

bool AtomicRequestLock::EnterFor(DWORD timeoutMs, bool evenIfAborted) {
    // A thread inside an Exempt scope waits through an abort as if it had asked to.
    evenIfAborted = evenIfAborted || exemptFromAbort;
    // For example, 5000 ms asked at tick 1000 gives deadline 6000.
    const ULONGLONG deadline = timeoutMs == INFINITE ? ~0ull : GetTickCount64() + timeoutMs;
    std::unique_lock<std::mutex> lock(mutex_);
    if (aborted_ && !evenIfAborted) return false;
    const LockQueue::Ticket ticket = queue_.Join(ThreadParty(GetCurrentThreadId()), false, evenIfAborted);
    return WaitTurn(lock, ticket, deadline, evenIfAborted);
}

void AtomicRequestLock::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    const LockParty self = ThreadParty(GetCurrentThreadId());
    // An inner Leave of a re-entrant hold leaves the thread still holding the lock, so no one is
    // woken.
    if (queue_.Release(self) && !queue_.HeldBy(self)) changed_.notify_all();
}

bool AtomicRequestLock::HeldByCurrentThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.HeldBy(ThreadParty(GetCurrentThreadId()));
}

void AtomicRequestLock::Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    if (abortEvent_) SetEvent(abortEvent_);
    changed_.notify_all();
}

void AtomicRequestLock::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = false;
    if (abortEvent_) ResetEvent(abortEvent_);
    changed_.notify_all();  // the leases that waited meanwhile
}

HRESULT AtomicRequestLock::BeginLease(LockParty client) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A lease is no exchange: it waits out a stop rather than ending with it, and does not keep
    // the stop's own logout waiting behind it.
    const LockQueue::Ticket ticket = queue_.Join(client, true, false);
    // Because evenIfAborted is passed as true, only the deadline can end this wait without the
    // lease.
    return WaitTurn(lock, ticket, GetTickCount64() + kAtomicLeaseMs, true) ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

HRESULT AtomicRequestLock::EndLease(LockParty client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.EndLease(client, GetTickCount64())) return S_FALSE;
    changed_.notify_all();
    return S_OK;
}

LockParty AtomicRequestLock::CallerParty() {
    // The calls of one client process come on whatever RPC thread is free: the process is the party.
    RPC_BINDING_HANDLE call = I_RpcGetCurrentCallHandle();
    unsigned long pid = 0;
    // A call from this same process, or no RPC call at all, counts by thread.
    if (call && I_RpcBindingInqLocalClientPID(call, &pid) == RPC_S_OK && pid != GetCurrentProcessId())
        return ProcessParty(pid);
    return ThreadParty(GetCurrentThreadId());
}

velmora::ComPtr<IQXALink> LinkOf(IUnknown* handler) {
    velmora::ComPtr<IQXALink> link;
    // Empty for a null handler or for one without IQXALink.
    if (handler) handler->QueryInterface(IID_IQXALink, link.ReceiveVoid());
    return link;
}

AtomicRequest::AtomicRequest() = default;

AtomicRequest::AtomicRequest(IQXACommHandler* handler) { Take(handler); }

void AtomicRequest::Take(IQXACommHandler* handler) {
    if (handler_ || !handler) return;
    handler_ = handler;
    own_ = LinkOf(handler);
    // For the own link, held_ follows Enter, which is false on an abort; any other handler counts
    // as held without a look at BeginAtomicRequest's result.
    if (own_) {
        held_ = own_->Lock().Enter();
    } else {
        handler_->BeginAtomicRequest();
        held_ = true;
    }
}

// EndAtomicRequest pairs with the BeginAtomicRequest made in Take; the own lock is left only if
// Enter succeeded.
AtomicRequest::~AtomicRequest() {
    if (!handler_) return;
    if (own_) {
        if (held_) own_->Lock().Leave();
    } else {
        handler_->EndAtomicRequest();
    }
}
