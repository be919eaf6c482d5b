// The daily setting of the controller's clock: a long-delay timer whose callback only wakes a
// worker thread of its own (in the multithreaded apartment), which runs the controller exchange.
// The exchange may take tens of seconds; on the multimedia timer's thread it would hold up every
// other timer of the process.
#pragma once
#include "LongDelayTimer.h"
#include "com/Holders.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class DailyClock {
public:
    using Work = std::function<void()>;

    // maxPeriodMs and observer go to the timer (0 and null: the device's maximum, no observer).
    explicit DailyClock(Work work, UINT maxPeriodMs = 0, LongDelayTimer::StepObserver observer = nullptr);
    ~DailyClock();  // Stop
    DailyClock(const DailyClock&) = delete;
    DailyClock& operator=(const DailyClock&) = delete;

    // The work runs once, delayMs from now; a new Arm replaces the pending one. E_ABORT once
    // stopped.
    HRESULT Arm(ULONGLONG delayMs);
    // Drops what is pending and ends the worker once the work under way has ended.
    void Stop();

private:
    // The worker's own: it outlives the clock when the work itself ends the clock's owner.
    struct Worker {
        Work work;
        velmora::UniqueHandle wake, stop;
    };
    static void Run(std::shared_ptr<Worker> worker);

    std::shared_ptr<Worker> worker_;
    std::mutex lock_;
    bool stopped_ = false;
    LongDelayTimer timer_;
    std::thread thread_;
};
