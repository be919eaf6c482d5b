/*
 * Keeps at most one script callback per calling process, each under a fresh id, in a shared State
 * guarded by its critical section. Fire takes a snapshot of the ids under the lock, then either
 * calls each callback directly or posts the call to that process's ClientQueue. CallOne looks the
 * id up again when it runs, so a callback replaced in the meantime is skipped. An entry is dropped
 * after the call sets raised or its HRESULT shows the client has gone.
 */
#include "ScriptCallback.h"
#include "CallerAccess.h"

#include <algorithm>

namespace velmora {

HRESULT ScriptCallback::Set(const VARIANT& value) {
    if (V_VT(&value) != VT_DISPATCH && V_VT(&value) != VT_NULL) return E_UNEXPECTED;
    const DWORD process = CallerProcessId();
    // Only a dispatch value gets the process's queue; VT_NULL just clears that process's entry.
    return SetFor(value, process, V_VT(&value) == VT_DISPATCH ? ClientQueue::OfProcess(process) : nullptr);
}

HRESULT ScriptCallback::SetFor(const VARIANT& value, DWORD process, std::shared_ptr<ClientQueue> client) {
    if (V_VT(&value) != VT_DISPATCH && V_VT(&value) != VT_NULL) return E_UNEXPECTED;
    ComPtr<IDispatch> old;
    {
        CritSecLock lock(state_->cs);
        auto& entries = state_->entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.process == process; });
        if (it != entries.end()) {
            old.Swap(it->callback);
            entries.erase(it);
        }
        // VT_DISPATCH holding null clears the entry just as VT_NULL does. Each set takes a new id,
        // so calls already posted for the old callback find nothing to call.
        if (V_VT(&value) == VT_DISPATCH && V_DISPATCH(&value))
            entries.push_back({process, state_->nextId++, std::move(client), V_DISPATCH(&value)});
    }
    try {
        old.Reset();  // outside the lock: it may be a call into another process
    } catch (...) {
        old.Detach();
    }
    return S_OK;
}

void ScriptCallback::Fire(const Call& call) {
    struct Target {
        ULONG id;
        std::shared_ptr<ClientQueue> client;
    };
    std::vector<Target> targets;
    {
        CritSecLock lock(state_->cs);
        // Entries are copied under the lock and called without it.
        targets.reserve(state_->entries.size());
        for (const Entry& e : state_->entries) targets.push_back({e.id, e.client});
    }
    for (const Target& t : targets) {
        if (!t.client) {
            CallOne(state_, t.id, call);
            continue;
        }
        std::shared_ptr<State> state = state_;
        const ULONG id = t.id;
        // The posted call holds state through a shared_ptr, so it can still run after this
        // ScriptCallback is gone.
        t.client->Post([state, id, call] { CallOne(state, id, call); });
    }
}

// The callback as it is set now: one replaced or cleared meanwhile is not called.
void ScriptCallback::CallOne(const std::shared_ptr<State>& state, ULONG id, const Call& call) {
    ComPtr<IDispatch> callback;
    std::shared_ptr<ClientQueue> client;
    {
        CritSecLock lock(state->cs);
        for (const Entry& e : state->entries) {
            if (e.id != id) continue;
            callback = e.callback;
            client = e.client;
        }
    }
    if (!callback) return;
    bool raised = false;
    const HRESULT hr = call(callback.Get(), &raised);
    // A call that did not raise and does not show the client gone keeps the entry.
    if (!raised && !IsClientGone(hr)) return;
    ComPtr<IDispatch> gone;
    {
        CritSecLock lock(state->cs);
        auto& entries = state->entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
        // The entry may already have been cleared or replaced while the call ran.
        if (it == entries.end()) return;
        gone.Swap(it->callback);
        entries.erase(it);
    }
    if (raised) {
        // The property's reference is let go without a call into it.
        gone.Detach();
        return;
    }
    gone.Reset();
    callback.Reset();
    // Both references are released before Note is called.
    if (client) client->Note("has gone: its script callback was removed", hr);
}

void ScriptCallback::Clear() {
    std::vector<Entry> old;
    {
        CritSecLock lock(state_->cs);
        old.swap(state_->entries);
    }
    for (Entry& e : old) {
        // Each entry with a client hands its reference to that client's queue; any other entry
        // releases its callback when old is destroyed.
        if (e.client) e.client->Release(e.callback.Detach());
    }
}

}  // namespace velmora
