/*
 * Carries out the queue's decisions. Join appends waiters with rising tickets, TryTake grants or
 * refuses the lock, Withdraw drops a waiter, and Release, EndLease and Expire free it. holder_
 * goes together with the holds_ and leases_ counts and is reset to 0 once both reach zero. Expire
 * runs first in TryTake and EndLease, so an expired lease never blocks or counts.
 */
#include "LockQueue.h"

#include <algorithm>

LockQueue::Ticket LockQueue::Join(LockParty party, bool lease, bool evenIfAborted) {
    const Ticket ticket = nextTicket_++;
    line_.push_back({ticket, party, lease, evenIfAborted});
    return ticket;
}

bool LockQueue::TryTake(Ticket ticket, ULONGLONG now, bool aborted) {
    // Tickets already served by their party's lease are answered here, without looking at the line
    // or the clock.
    if (const auto served = std::find(served_.begin(), served_.end(), ticket); served != served_.end()) {
        served_.erase(served);
        return true;
    }
    Expire(now);
    auto me = std::find_if(line_.begin(), line_.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (me == line_.end()) return false;
    const bool reentry = Held() && holder_ == me->party;
    if (!reentry) {
        // While aborted, waiters ahead that lack evenIfAborted are passed over; any other waiter
        // ahead blocks.
        if (Held() || (aborted && !me->evenIfAborted)) return false;
        for (auto w = line_.begin(); w != me; ++w) {
            if (!aborted || w->evenIfAborted) return false;
        }
    }
    holder_ = me->party;
    if (!me->lease) {
        ++holds_;
    } else if (leases_++ == 0) {
        leaseEnd_ = now + leaseMs_;
    }
    const LockParty party = me->party;
    const bool lease = me->lease;
    line_.erase(me);
    if (lease) {
        // The party's other asks waiting in line are asks again while its lease runs.
        for (auto w = line_.begin(); w != line_.end();) {
            if (w->party == party && w->lease) {
                // Each fellow ask adds a level, so EndLease must be called once for each ask
                // before the lease ends early.
                ++leases_;
                served_.push_back(w->ticket);
                w = line_.erase(w);
            } else {
                ++w;
            }
        }
    }
    return true;
}

void LockQueue::Withdraw(Ticket ticket) {
    line_.erase(std::remove_if(line_.begin(), line_.end(), [ticket](const Waiter& w) { return w.ticket == ticket; }),
                line_.end());
}

bool LockQueue::Release(LockParty thread) {
    if (!HeldBy(thread)) return false;
    --holds_;
    ForgetHolderIfFree();
    return true;
}

bool LockQueue::EndLease(LockParty party, ULONGLONG now) {
    Expire(now);
    if (holder_ != party || leases_ == 0) return false;
    if (--leases_ == 0) leaseEnd_ = 0;
    ForgetHolderIfFree();
    return true;
}

bool LockQueue::Expire(ULONGLONG now) {
    // A tick equal to leaseEnd_ already counts as expired.
    if (leases_ == 0 || now < leaseEnd_) return false;
    leases_ = 0;
    leaseEnd_ = 0;
    ForgetHolderIfFree();
    return true;
}
