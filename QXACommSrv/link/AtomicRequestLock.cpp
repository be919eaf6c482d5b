#include "AtomicRequestLock.h"
#include "QXACommSrv.h"

// {6E0C3F52-7A4B-4C1E-9B2D-3F8A51C7D904}
const IID IID_IQXALink = {0x6e0c3f52, 0x7a4b, 0x4c1e, {0x9b, 0x2d, 0x3f, 0x8a, 0x51, 0xc7, 0xd9, 0x04}};

namespace {
thread_local bool exemptFromAbort = false;
}

AtomicRequestLock::Exempt::Exempt() : saved_(exemptFromAbort) { exemptFromAbort = true; }
AtomicRequestLock::Exempt::~Exempt() { exemptFromAbort = saved_; }
bool AtomicRequestLock::ThreadExempt() { return exemptFromAbort; }

AtomicRequestLock::AtomicRequestLock() : abortEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

AtomicRequestLock::~AtomicRequestLock() {
    if (abortEvent_) CloseHandle(abortEvent_);
}

bool AtomicRequestLock::LeaseActive(ULONGLONG now) {
    if (leaseEnd_ && now >= leaseEnd_) leaseEnd_ = 0;
    return leaseEnd_ != 0;
}

bool AtomicRequestLock::EnterFor(DWORD timeoutMs, bool evenIfAborted) {
    const DWORD self = GetCurrentThreadId();
    const ULONGLONG deadline = timeoutMs == INFINITE ? ~0ull : GetTickCount64() + timeoutMs;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (aborted_ && !evenIfAborted && !exemptFromAbort) return false;
        const ULONGLONG now = GetTickCount64();
        const bool leased = LeaseActive(now);
        if ((owner_ == 0 || owner_ == self) && (!leased || owner_ == self)) break;
        if (now >= deadline) return false;
        ULONGLONG until = deadline;
        if (leased && owner_ == 0 && leaseEnd_ < until) until = leaseEnd_;
        if (until == ~0ull)
            changed_.wait(lock);
        else
            changed_.wait_for(lock, std::chrono::milliseconds(until - now));
    }
    owner_ = self;
    ++depth_;
    return true;
}

void AtomicRequestLock::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != GetCurrentThreadId() || depth_ == 0) return;
    if (--depth_ == 0) {
        owner_ = 0;
        changed_.notify_all();
    }
}

bool AtomicRequestLock::HeldByCurrentThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_ == GetCurrentThreadId() && depth_ > 0;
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

velmora::ComPtr<IQXALink> LinkOf(IUnknown* handler) {
    velmora::ComPtr<IQXALink> link;
    if (handler) handler->QueryInterface(IID_IQXALink, link.ReceiveVoid());
    return link;
}

AtomicRequest::AtomicRequest(IQXACommHandler* handler) : handler_(handler) {
    if (!handler_) return;
    if (SUCCEEDED(handler_->QueryInterface(IID_IQXALink, reinterpret_cast<void**>(&own_))))
        held_ = own_->Lock().Enter();
    else
        handler_->BeginAtomicRequest();
}

AtomicRequest::~AtomicRequest() {
    if (!handler_) return;
    if (own_) {
        if (held_) own_->Lock().Leave();
        own_->Release();
    } else {
        handler_->EndAtomicRequest();
    }
}
