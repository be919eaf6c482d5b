#include "DailyClock.h"

DailyClock::DailyClock(Work work, UINT maxPeriodMs, LongDelayTimer::StepObserver observer)
    : worker_(std::make_shared<Worker>()), timer_(maxPeriodMs, std::move(observer)) {
    worker_->work = std::move(work);
    worker_->wake.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    worker_->stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (worker_->wake && worker_->stop) thread_ = std::thread(&DailyClock::Run, worker_);
}

DailyClock::~DailyClock() { Stop(); }

HRESULT DailyClock::Arm(ULONGLONG delayMs) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_ || !thread_.joinable()) return E_ABORT;
    std::weak_ptr<Worker> worker = worker_;
    return timer_.Start(delayMs, [worker] {
        if (auto w = worker.lock()) SetEvent(w->wake.Get());
    });
}

void DailyClock::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
    timer_.Cancel();
    if (worker_->stop) SetEvent(worker_->stop.Get());
    if (!thread_.joinable()) return;
    // Called from the work itself (it ended the clock's owner): the worker ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

void DailyClock::Run(std::shared_ptr<Worker> worker) {
    velmora::ComApartment apartment(COINIT_MULTITHREADED);
    // The stop event first: once it is set, a pending wake runs no more work.
    const HANDLE handles[2] = {worker->stop.Get(), worker->wake.Get()};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) worker->work();
}
