// Error info for automation callers: a message text on the calling thread, and the
// ISupportErrorInfo answer for the interfaces that set it.
#pragma once
#include "Holders.h"
#include <oaidl.h>

namespace velmora {

// Sets the thread's error info (description, source, interface) and returns hr unchanged.
HRESULT SetErrorText(HRESULT hr, const wchar_t* description, REFIID iid, const wchar_t* source = nullptr);

template <class... Ifaces>
class SupportErrorInfoImpl : public ISupportErrorInfo {
public:
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return (IsEqualIID(riid, __uuidof(Ifaces)) || ...) ? S_OK : S_FALSE;
    }
};

}  // namespace velmora
