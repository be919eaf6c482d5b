// Shared bits of the serial tests.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <string>
#include <vector>

#include "ControllerMessage.h"
#include "QXACommSrv.h"
#include "TestFrames.h"
std::wstring ResourceString(UINT id);

// One request through a handler, the reply frame copied out (the handler's buffer freed).
inline HRESULT SendThroughHandler(IQXACommHandler* handler, const Bytes& frame, Bytes* reply) {
    BYTE* bytes = nullptr;
    HRESULT hr = handler->SendRequest(const_cast<BYTE*>(frame.data()), static_cast<ULONG>(frame.size()), &bytes);
    reply->clear();
    if (bytes) {
        reply->assign(bytes, bytes + bytes[1] + kFrameOverhead);
        delete[] bytes;  // the handler hands out array-new buffers
    }
    return hr;
}

// A VT_I4 value for a setting's put.
inline VARIANT Value(LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}
