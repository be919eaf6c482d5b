// A one-shot delay longer than one multimedia timer may wait: the delay is waited in a chain of
// one-shot timer events of at most the device's maximum period each (Wine refuses more than
// 65 535 ms in one event), and the callback runs when the last one ends.
//
// The callback runs on the multimedia timer's thread, which every timer of the process shares:
// it must only hand the work on (set an event) and return at once.
#pragma once
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class LongDelayTimer {
public:
    using Callback = std::function<void()>;
    // Called with each event's period as it is armed (for tests; may be null).
    using StepObserver = std::function<void(UINT periodMs)>;

    // maxPeriodMs 0: the largest period timeGetDevCaps reports.
    explicit LongDelayTimer(UINT maxPeriodMs = 0, StepObserver observer = nullptr);
    // Kills a pending event and waits for a callback under way.
    ~LongDelayTimer();
    LongDelayTimer(const LongDelayTimer&) = delete;
    LongDelayTimer& operator=(const LongDelayTimer&) = delete;

    // Restarts the chain: whatever was pending is dropped. A failure to arm the first event is
    // returned (nothing is pending then).
    HRESULT Start(ULONGLONG delayMs, Callback callback);
    // Drops whatever is pending.
    void Cancel();

    struct Core;  // shared with the events in flight

private:
    void CancelPending();

    std::mutex startLock_;  // one Start or Cancel at a time
    std::shared_ptr<Core> core_;
};
