#include "ScriptCallback.h"
#include "CallerAccess.h"

#include <algorithm>

namespace velmora {

HRESULT ScriptCallback::Set(const VARIANT& value) {
    if (V_VT(&value) != VT_DISPATCH && V_VT(&value) != VT_NULL) return E_UNEXPECTED;
    const DWORD process = CallerProcessId();
    ComPtr<IDispatch> old;
    {
        CritSecLock lock(cs_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.process == process; });
        if (it != entries_.end()) {
            old.Swap(it->callback);
            entries_.erase(it);
        }
        if (V_VT(&value) == VT_DISPATCH && V_DISPATCH(&value)) entries_.push_back({process, V_DISPATCH(&value)});
    }
    try {
        old.Reset();  // outside the lock: it may be a call into another process
    } catch (...) {
        old.Detach();
    }
    return S_OK;
}

std::vector<ComPtr<IDispatch>> ScriptCallback::Snapshot() {
    std::vector<ComPtr<IDispatch>> out;
    CritSecLock lock(cs_);
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.callback);
    return out;
}

void ScriptCallback::Drop(IDispatch* callback, bool release) {
    ComPtr<IDispatch> gone;
    {
        CritSecLock lock(cs_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.callback.Get() == callback; });
        if (it == entries_.end()) return;
        gone.Swap(it->callback);
        entries_.erase(it);
    }
    if (!release) gone.Detach();
}

void ScriptCallback::Clear() {
    std::vector<Entry> old;
    {
        CritSecLock lock(cs_);
        old.swap(entries_);
    }
}

}  // namespace velmora
