// The end of a recording: a chain of one-shot multimedia timer events up to an end tick. One event
// may wait at most the device's maximum period (65 535 ms under Wine), so a longer recording is
// armed in steps. The end is found from the signed difference of tick counts, so a recording
// that spans the tick count's wrap ends on time.
//
// The callback runs on the multimedia timer's thread, with no lock of the timer held; it gets
// the generation it was armed for, so a caller can tell a callback of a cancelled recording.
#pragma once
#include <windows.h>
#include <mmsystem.h>

#include <functional>

namespace vistrel {

class RecordTimer {
public:
    using EndCallback = std::function<void(unsigned generation)>;
    // timeSetEvent, or a stand-in for tests.
    using ArmFunction = UINT(WINAPI*)(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);
    using TickFunction = DWORD(WINAPI*)();

    explicit RecordTimer(EndCallback onEnd, UINT maxStepMs = 0, ArmFunction arm = nullptr, TickFunction tick = nullptr);
    // Cancels and waits for a callback under way.
    ~RecordTimer();
    RecordTimer(const RecordTimer&) = delete;
    RecordTimer& operator=(const RecordTimer&) = delete;

    // Ends in `durationMs` (not 0). Drops whatever was pending. A failure to arm is returned and
    // nothing is pending then.
    HRESULT Start(DWORD durationMs);
    // Drops whatever is pending; does not wait (a callback under way sees a new generation).
    void Cancel();
    // Cancel, then wait for a callback under way unless called from it.
    void CancelAndWait();
    bool Pending();
    unsigned Generation();
    UINT MaxStep() const { return maxStep_; }

    // Milliseconds left from `now` to `endTick`; 0 or less means the end is reached.
    static LONG Remaining(DWORD now, DWORD endTick) { return static_cast<LONG>(endTick - now); }

private:
    static void CALLBACK Fired(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
    void OnFired(UINT id);
    UINT ArmLocked(DWORD delay);

    EndCallback onEnd_;
    ArmFunction arm_;
    TickFunction tick_;
    UINT maxStep_;
    CRITICAL_SECTION gate_;
    CONDITION_VARIABLE idle_;
    UINT id_ = 0;
    DWORD endTick_ = 0;
    unsigned generation_ = 0;
    int running_ = 0;
    DWORD callbackThread_ = 0;
};

}  // namespace vistrel
