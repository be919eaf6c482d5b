// Shared bits of the serial tests.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <string>
#include <vector>

#include "TestFrames.h"
std::wstring ResourceString(UINT id);

// A VT_I4 value for a setting's put.
inline VARIANT Value(LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}
