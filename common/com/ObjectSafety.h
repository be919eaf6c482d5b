// Declares an object safe for untrusted callers, so scripts in web pages may drive it.
#pragma once
#include "Holders.h"
#include <objsafe.h>

// MinGW's header gives the interface no __uuidof.
__CRT_UUID_DECL(IObjectSafety, 0xcb5bdc81, 0x93c1, 0x11cf, 0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64)

namespace velmora {

template <DWORD Supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER>
class ObjectSafetyImpl : public IObjectSafety {
public:
    STDMETHODIMP GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override {
        if (!supported || !enabled) return E_POINTER;
        ComPtr<IUnknown> unk;
        if (FAILED(QueryInterface(riid, unk.ReceiveVoid()))) {
            *supported = *enabled = 0;
            return E_NOINTERFACE;
        }
        *supported = Supported;
        *enabled = Supported;
        return S_OK;
    }
    STDMETHODIMP SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override {
        ComPtr<IUnknown> unk;
        if (FAILED(QueryInterface(riid, unk.ReceiveVoid()))) return E_NOINTERFACE;
        // Only options we support may be asked for.
        if ((mask & ~Supported) != 0 && (enabled & mask & ~Supported) != 0) return E_FAIL;
        return S_OK;
    }
};

}  // namespace velmora
