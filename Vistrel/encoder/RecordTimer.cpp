/*
 * Ends a recording with a chain of one-shot timer events. Start records an end tick and arms the
 * first step; each firing re-arms for what is left, capped at maxStep_, and calls onEnd_ without
 * gate_ held once the end is reached. id_ names the only event whose firing counts: Start, Cancel
 * and CancelAndWait clear it and bump generation_, so a firing of an older event returns at once.
 * running_ and callbackThread_ let CancelAndWait block on idle_ until a callback under way ends,
 * except on that callback's own thread.
 */
#include "RecordTimer.h"

#include <algorithm>

namespace vistrel {

namespace {
constexpr UINT kResolutionMs = 500;
// Used when the device caps cannot be read or report a maximum period of 0.
constexpr UINT kFallbackMaxStep = 65535;

UINT DeviceMaxPeriod() {
    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR && caps.wPeriodMax > 0) return caps.wPeriodMax;
    return kFallbackMaxStep;
}
}  // namespace

RecordTimer::RecordTimer(EndCallback onEnd, UINT maxStepMs, ArmFunction arm, TickFunction tick)
    : onEnd_(std::move(onEnd)),
      arm_(arm ? arm : &timeSetEvent),
      tick_(tick ? tick : &GetTickCount),
      maxStep_(maxStepMs ? maxStepMs : DeviceMaxPeriod()) {
    InitializeCriticalSection(&gate_);
    InitializeConditionVariable(&idle_);
}

RecordTimer::~RecordTimer() {
    CancelAndWait();
    DeleteCriticalSection(&gate_);
}

UINT RecordTimer::ArmLocked(DWORD delay) {
    // A step is capped at maxStep_: a 200 000 ms delay with a 65 535 ms cap arms 65 535 ms; a zero
    // delay is raised to 1.
    UINT step = static_cast<UINT>(std::min<DWORD>(delay, maxStep_));
    if (step == 0) step = 1;
    return arm_(step, kResolutionMs, &RecordTimer::Fired, reinterpret_cast<DWORD_PTR>(this), TIME_ONESHOT);
}

HRESULT RecordTimer::Start(DWORD durationMs) {
    if (durationMs == 0) return E_INVALIDARG;
    EnterCriticalSection(&gate_);
    UINT old = id_;
    // id_ is cleared before the old event is killed, so a late firing of it fails OnFired's id
    // check.
    id_ = 0;
    ++generation_;
    if (old) timeKillEvent(old);
    // The addition may wrap; Remaining's signed difference covers it. Now 0xFFFFFF00 plus 0x200
    // gives an end tick of 0x100, and Remaining reports 0x200.
    endTick_ = tick_() + durationMs;
    id_ = ArmLocked(durationMs);
    // A failed arm leaves id_ at 0, so Pending reports false.
    HRESULT hr = id_ ? S_OK : HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES);
    LeaveCriticalSection(&gate_);
    return hr;
}

void RecordTimer::Cancel() {
    EnterCriticalSection(&gate_);
    UINT old = id_;
    id_ = 0;
    ++generation_;
    if (old) timeKillEvent(old);
    LeaveCriticalSection(&gate_);
}

void RecordTimer::CancelAndWait() {
    EnterCriticalSection(&gate_);
    UINT old = id_;
    id_ = 0;
    ++generation_;
    if (old) timeKillEvent(old);
    while (running_ > 0 && callbackThread_ != GetCurrentThreadId()) SleepConditionVariableCS(&idle_, &gate_, INFINITE);
    LeaveCriticalSection(&gate_);
}

bool RecordTimer::Pending() {
    EnterCriticalSection(&gate_);
    bool pending = id_ != 0;
    LeaveCriticalSection(&gate_);
    return pending;
}

unsigned RecordTimer::Generation() {
    EnterCriticalSection(&gate_);
    unsigned g = generation_;
    LeaveCriticalSection(&gate_);
    return g;
}

void CALLBACK RecordTimer::Fired(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    reinterpret_cast<RecordTimer*>(user)->OnFired(id);
}

void RecordTimer::OnFired(UINT id) {
    EnterCriticalSection(&gate_);
    // A killed or replaced event: its recording is no longer ours to end.
    if (id == 0 || id != id_) {
        LeaveCriticalSection(&gate_);
        return;
    }
    ++running_;
    callbackThread_ = GetCurrentThreadId();
    unsigned generation = generation_;
    // With 120 000 ms left and a 65 535 ms cap, the event re-arms for 65 535 ms; the next firing
    // finds 54 465 ms left and arms that.
    LONG left = Remaining(tick_(), endTick_);
    bool due = left <= 0;
    if (!due) {
        id_ = ArmLocked(static_cast<DWORD>(left));
        // A step that cannot be armed ends the recording now rather than never.
        due = id_ == 0;
    } else {
        id_ = 0;
    }
    LeaveCriticalSection(&gate_);

    // The generation read under gate_ is passed, and the callback runs unlocked so it may call
    // Start or Cancel.
    if (due && onEnd_) onEnd_(generation);

    EnterCriticalSection(&gate_);
    // callbackThread_ is cleared only when no callback is under way.
    if (--running_ == 0) callbackThread_ = 0;
    LeaveCriticalSection(&gate_);
    WakeAllConditionVariable(&idle_);
}

}  // namespace vistrel
