// A script callback property (a page's or a script's function, set with a put and called with
// each event). Like a connection, a callback belongs to the process that set it: a put sets or
// clears the caller's own callback and leaves every other process's in place, so no client
// silences another's events by setting the property to Null. Each process's callback is called,
// oldest first.
#pragma once
#include "Holders.h"

#include <oaidl.h>
#include <vector>

namespace velmora {

class ScriptCallback {
public:
    ScriptCallback() = default;
    ScriptCallback(const ScriptCallback&) = delete;
    ScriptCallback& operator=(const ScriptCallback&) = delete;

    // VT_DISPATCH replaces the caller's callback, VT_NULL clears it; anything else E_UNEXPECTED
    // and nothing changes. The one replaced is released outside the lock (an exception its
    // release raises is swallowed).
    HRESULT Set(const VARIANT& value);
    // The callbacks as they are now, each with a reference held by the returned vector.
    std::vector<ComPtr<IDispatch>> Snapshot();
    // Takes `callback` out (its call raised an exception, or its process has gone). With
    // `release` false its reference is let go without a call into it.
    void Drop(IDispatch* callback, bool release);
    // Releases every callback (the object is going away).
    void Clear();

private:
    struct Entry {
        DWORD process;  // CallerProcessId of the put
        ComPtr<IDispatch> callback;
    };
    CritSec cs_;
    std::vector<Entry> entries_;
};

}  // namespace velmora
