#include "LongDelayTimer.h"

#include <mmsystem.h>

#include <algorithm>
#include <map>

namespace {

// The most Wine lets one event wait; a device that reports more is asked again with this.
constexpr UINT kSafeMaxPeriodMs = 65535;

UINT DeviceMaxPeriod() {
    TIMECAPS caps = {};
    if (timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR || caps.wPeriodMax == 0) return kSafeMaxPeriodMs;
    return caps.wPeriodMax;
}

}  // namespace

// Shared with the events in flight: an event carries a token, never a pointer, and finds its timer
// through the registry, so an event that fires after the timer was dropped finds nothing.
struct LongDelayTimer::Core {
    std::mutex lock;
    std::condition_variable idle;
    UINT maxPeriod = kSafeMaxPeriodMs;
    StepObserver observer;
    ULONGLONG remaining = 0;
    Callback callback;
    ULONG_PTR currentToken = 0;  // of the event pending; 0: none
    UINT eventId = 0;
    bool stopped = false;
    unsigned calling = 0;  // callbacks under way
};

namespace {

using CorePtr = std::shared_ptr<LongDelayTimer::Core>;

std::mutex g_registryLock;
std::map<ULONG_PTR, CorePtr> g_registry;
ULONG_PTR g_lastToken = 0;

ULONG_PTR Register(const CorePtr& core) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    const ULONG_PTR token = ++g_lastToken;
    g_registry[token] = core;
    return token;
}

CorePtr Unregister(ULONG_PTR token) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto found = g_registry.find(token);
    if (found == g_registry.end()) return nullptr;
    CorePtr core = std::move(found->second);
    g_registry.erase(found);
    return core;
}

HRESULT ArmNext(const CorePtr& core);

void CALLBACK EventProc(UINT, UINT, DWORD_PTR token, DWORD_PTR, DWORD_PTR) {
    CorePtr core = Unregister(token);
    if (!core) return;
    LongDelayTimer::Callback fire;
    {
        std::lock_guard<std::mutex> guard(core->lock);
        if (core->stopped || core->currentToken != token) return;
        core->currentToken = 0;
        core->eventId = 0;
        if (core->remaining == 0) {
            fire = core->callback;
            ++core->calling;
        }
    }
    if (!fire) {
        // A failure here ends the chain; the next Start begins a new one.
        ArmNext(core);
        return;
    }
    fire();
    {
        std::lock_guard<std::mutex> guard(core->lock);
        --core->calling;
    }
    core->idle.notify_all();
}

// Arms the next event of the chain. timeSetEvent is called without the timer's lock: the event
// may fire before it returns, and it then finds its token already current.
HRESULT ArmNext(const CorePtr& core) {
    for (;;) {
        UINT period;
        ULONG_PTR token;
        LongDelayTimer::StepObserver observer;
        {
            std::lock_guard<std::mutex> guard(core->lock);
            if (core->stopped) return E_ABORT;
            if (core->remaining == 0) return S_FALSE;  // cancelled meanwhile
            period = static_cast<UINT>(std::min<ULONGLONG>(core->remaining, core->maxPeriod));
            core->remaining -= period;
            token = Register(core);
            core->currentToken = token;
            observer = core->observer;
        }
        if (observer) observer(period);
        const UINT id = timeSetEvent(period, 0, EventProc, token, TIME_ONESHOT | TIME_CALLBACK_FUNCTION);
        if (id == 0) {
            Unregister(token);
            std::lock_guard<std::mutex> guard(core->lock);
            if (core->currentToken == token) core->currentToken = 0;
            core->remaining += period;
            if (period > kSafeMaxPeriodMs && core->maxPeriod > kSafeMaxPeriodMs) {
                core->maxPeriod = kSafeMaxPeriodMs;
                continue;
            }
            return E_FAIL;
        }
        bool stale;
        {
            std::lock_guard<std::mutex> guard(core->lock);
            stale = core->currentToken != token;
            if (!stale) core->eventId = id;
        }
        // Dropped meanwhile (or already fired: killing a spent event does nothing).
        if (stale) timeKillEvent(id);
        return S_OK;
    }
}

}  // namespace

LongDelayTimer::LongDelayTimer(UINT maxPeriodMs, StepObserver observer) : core_(std::make_shared<Core>()) {
    core_->maxPeriod = maxPeriodMs ? maxPeriodMs : DeviceMaxPeriod();
    core_->observer = std::move(observer);
}

LongDelayTimer::~LongDelayTimer() {
    Cancel();
    std::unique_lock<std::mutex> guard(core_->lock);
    core_->stopped = true;
    core_->idle.wait(guard, [this] { return core_->calling == 0; });
}

void LongDelayTimer::Cancel() {
    std::lock_guard<std::mutex> serial(startLock_);
    CancelPending();
}

void LongDelayTimer::CancelPending() {
    ULONG_PTR token;
    UINT id;
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        token = core_->currentToken;
        id = core_->eventId;
        core_->currentToken = 0;
        core_->eventId = 0;
        core_->remaining = 0;
    }
    if (token) Unregister(token);
    if (id) timeKillEvent(id);
}

HRESULT LongDelayTimer::Start(ULONGLONG delayMs, Callback callback) {
    std::lock_guard<std::mutex> serial(startLock_);
    CancelPending();
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        // A one-shot event needs a period of at least one millisecond.
        core_->remaining = std::max<ULONGLONG>(delayMs, 1);
        core_->callback = std::move(callback);
    }
    return ArmNext(core_);
}
