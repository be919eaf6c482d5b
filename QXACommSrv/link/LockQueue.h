// Who may take the link's atomic-request lock next: the order alone, without waiting or a clock
// of its own (the lock waits, and passes the tick count in).
//
// The lock goes to those who ask in the order they asked. Its holder asks again and has it at
// once, without queueing: a thread of the service that holds it (re-entrant), or a client whose
// lease runs (a lease asked again neither queues nor lasts longer). A lease ends when its holder
// ends it as often as it asked, or leaseMs after it began, whichever comes first; a client that
// asks after its lease ran out asks anew, behind everyone who was already waiting. A client's
// asks that waited together (its RPC threads) are all served by the lease the first of them
// takes, whether or not their threads run before it ends: left in line, one would take a second
// lease at its end ahead of those that waited out the first.
#pragma once
#include <windows.h>
#include <vector>

// One who holds or asks for the lock: a thread of the service (and what it leases in-process),
// or a client in another process, whatever RPC thread carries its call.
using LockParty = ULONGLONG;
inline LockParty ThreadParty(DWORD threadId) { return (1ull << 32) | threadId; }
inline LockParty ProcessParty(DWORD processId) { return (2ull << 32) | processId; }

class LockQueue {
public:
    using Ticket = ULONGLONG;

    explicit LockQueue(ULONGLONG leaseMs) : leaseMs_(leaseMs) {}

    // Gets in line. evenIfAborted: one that acts while the link is aborted (the stop's logout,
    // the link's end); while aborted, only such ones are served, in their order.
    Ticket Join(LockParty party, bool lease, bool evenIfAborted);
    // True when the ticket's asker has taken the lock (and left the line): it holds it already,
    // the lease its party took served it too, or the lock is free and nobody who may take it now
    // stands before it.
    bool TryTake(Ticket ticket, ULONGLONG now, bool aborted);
    // Leaves the line without the lock (given up: time-out or abort).
    void Withdraw(Ticket ticket);
    // One hold of a thread ends; false when that thread holds none.
    bool Release(LockParty thread);
    // One level of the party's lease ends; false when it has none running.
    bool EndLease(LockParty party, ULONGLONG now);
    // Ends a lease whose time is up; true when one ended just now (the next in line may go).
    bool Expire(ULONGLONG now);

    bool HeldBy(LockParty thread) const { return holder_ == thread && holds_ > 0; }
    // The tick count at which the running lease runs out; 0 when none runs.
    ULONGLONG LeaseEnd() const { return leases_ ? leaseEnd_ : 0; }

private:
    struct Waiter {
        Ticket ticket;
        LockParty party;
        bool lease;
        bool evenIfAborted;
    };

    bool Held() const { return holds_ > 0 || leases_ > 0; }
    void ForgetHolderIfFree() {
        if (!Held()) holder_ = 0;
    }

    ULONGLONG leaseMs_;
    std::vector<Waiter> line_;  // in the order asked
    std::vector<Ticket> served_;  // served by their party's lease, their askers not yet told
    Ticket nextTicket_ = 1;
    LockParty holder_ = 0;
    unsigned holds_ = 0;   // the holder thread's re-entrant holds
    unsigned leases_ = 0;  // the holder's lease, asked this many times
    ULONGLONG leaseEnd_ = 0;
};
