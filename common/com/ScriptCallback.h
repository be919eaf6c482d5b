// A script callback property (a page's or a script's function, set with a put and called with
// each event). Like a connection, a callback belongs to the process that set it: a put sets or
// clears the caller's own callback and leaves every other process's in place, so no client
// silences another's events by setting the property to Null. Each process's callback is called,
// oldest first: the service's own at once, a client's through its ClientQueue.
#pragma once
#include "ClientQueue.h"
#include "Holders.h"

#include <oaidl.h>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class ScriptCallback {
public:
    ScriptCallback() : state_(std::make_shared<State>()) {}
    ScriptCallback(const ScriptCallback&) = delete;
    ScriptCallback& operator=(const ScriptCallback&) = delete;

    // VT_DISPATCH replaces the caller's callback, VT_NULL clears it; anything else E_UNEXPECTED
    // and nothing changes. The one replaced is released outside the lock (an exception its
    // release raises is swallowed).
    HRESULT Set(const VARIANT& value);
    // Set for `process`, whose callback is called through `client` (null: at once).
    HRESULT SetFor(const VARIANT& value, DWORD process, std::shared_ptr<ClientQueue> client);

    // Calls `call(callback, &raised)` for each callback. It may run later on a client's thread,
    // so it holds (by value) whatever it passes. A call that sets `raised` (the callback raised
    // an exception) takes the callback out without a call into it; one whose HRESULT tells that
    // the client has gone takes it out and releases it.
    using Call = std::function<HRESULT(IDispatch* callback, bool* raised)>;
    void Fire(const Call& call);
    // Releases every callback (the object is going away); a client's on its own thread.
    void Clear();

private:
    struct Entry {
        DWORD process;  // CallerProcessId of the put
        ULONG id;       // this setting of it: a callback set anew is another
        std::shared_ptr<ClientQueue> client;  // null for the service's own
        ComPtr<IDispatch> callback;
    };
    // Shared with the calls still queued, which may outlive the property.
    struct State {
        CritSec cs;
        std::vector<Entry> entries;
        ULONG nextId = 1;
    };
    static void CallOne(const std::shared_ptr<State>& state, ULONG id, const Call& call);

    std::shared_ptr<State> state_;
};

}  // namespace velmora
