#include "AtomicRequestLock.h"
#include "QXACommSrv.h"

// {6E0C3F52-7A4B-4C1E-9B2D-3F8A51C7D904}
const IID IID_IAtomicRequestLock = {0x6e0c3f52, 0x7a4b, 0x4c1e, {0x9b, 0x2d, 0x3f, 0x8a, 0x51, 0xc7, 0xd9, 0x04}};

bool AtomicRequestLock::LeaseActive(ULONGLONG now) {
    if (leaseEnd_ && now >= leaseEnd_) leaseEnd_ = 0;
    return leaseEnd_ != 0;
}

void AtomicRequestLock::Enter() {
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const bool leased = LeaseActive(now);
        if ((owner_ == 0 || owner_ == self) && (!leased || owner_ == self)) break;
        if (leased && owner_ == 0)
            changed_.wait_for(lock, std::chrono::milliseconds(leaseEnd_ - now));
        else
            changed_.wait(lock);
    }
    owner_ = self;
    ++depth_;
}

void AtomicRequestLock::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != GetCurrentThreadId() || depth_ == 0) return;
    if (--depth_ == 0) {
        owner_ = 0;
        changed_.notify_all();
    }
}

HRESULT AtomicRequestLock::BeginLease() {
    std::unique_lock<std::mutex> lock(mutex_);
    const ULONGLONG deadline = GetTickCount64() + kAtomicLeaseMs;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (owner_ == 0 && !LeaseActive(now)) break;
        if (now >= deadline) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        ULONGLONG until = deadline;
        if (owner_ == 0 && leaseEnd_ && leaseEnd_ < until) until = leaseEnd_;
        changed_.wait_for(lock, std::chrono::milliseconds(until - now));
    }
    leaseEnd_ = GetTickCount64() + kAtomicLeaseMs;
    return S_OK;
}

HRESULT AtomicRequestLock::EndLease() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!LeaseActive(GetTickCount64())) return S_FALSE;
    leaseEnd_ = 0;
    changed_.notify_all();
    return S_OK;
}

AtomicRequest::AtomicRequest(IQXACommHandler* handler) : handler_(handler) {
    if (!handler_) return;
    if (SUCCEEDED(handler_->QueryInterface(IID_IAtomicRequestLock, reinterpret_cast<void**>(&own_))))
        own_->Lock().Enter();
    else
        handler_->BeginAtomicRequest();
}

AtomicRequest::~AtomicRequest() {
    if (!handler_) return;
    if (own_) {
        own_->Lock().Leave();
        own_->Release();
    } else {
        handler_->EndAtomicRequest();
    }
}
