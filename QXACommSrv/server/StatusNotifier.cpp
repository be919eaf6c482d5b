#include "StatusNotifier.h"
#include "com/Holders.h"

StatusNotifier::StatusNotifier(Deliver deliver, Hold hold, void* context)
    : deliver_(deliver), hold_(hold), context_(context), state_(std::make_shared<State>()) {}

StatusNotifier::~StatusNotifier() { Shutdown(); }

bool StatusNotifier::Post(ServerStatus status) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    // The queued delivery keeps the root object alive until it is made.
    hold_(context_, true);
    state_->queue.push_back({status, true});
    if (!state_->running) {
        state_->running = true;
        thread_ = std::thread(Run, state_, deliver_, hold_, context_);
    }
    state_->wake.notify_one();
    return true;
}

void StatusNotifier::Run(std::shared_ptr<State> state, Deliver deliver, Hold hold, void* context) {
    velmora::ComApartment apartment(COINIT_MULTITHREADED);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->threadId = GetCurrentThreadId();
    }
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
            if (state->queue.empty()) return;
            item = state->queue.front();
            state->queue.pop_front();
            state->delivering = true;
        }
        deliver(context, item.status);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->delivering = false;
            if (state->queue.empty()) state->delivered.notify_all();
        }
        // May be the last reference: the context's destruction then runs here and calls
        // Shutdown on this very thread, which must not wait for itself.
        if (item.held) hold(context, false);
    }
}

bool StatusNotifier::WaitDelivered(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->threadId == GetCurrentThreadId()) return state_->queue.empty();
    return state_->delivered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return state_->queue.empty() && !state_->delivering; });
}

void StatusNotifier::Shutdown() {
    std::deque<Item> rest;
    bool onOwnThread;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
        onOwnThread = state_->threadId == GetCurrentThreadId() && state_->running;
        state_->wake.notify_one();
        if (onOwnThread) rest.swap(state_->queue);
    }
    if (onOwnThread) {
        // Nothing queued here holds the context (it is being destroyed): deliver what is left
        // and let the loop end on its own.
        for (const Item& item : rest) deliver_(context_, item.status);
        if (thread_.joinable()) thread_.detach();
        return;
    }
    if (thread_.joinable()) thread_.join();
}
