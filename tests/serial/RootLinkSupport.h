// What every test of the root object against the simulator sets up first.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>
#include <string>

#include "CommHandlers.h"
#include "ServiceClasses.h"
#include "com/ComObject.h"
#include "com/Registrar.h"

// The service's own class objects in this process (the root object and the handlers it creates),
// and the serial handler in the list of handlers, as registration puts it: the data file may
// only name a listed class.
inline void RegisterRootLinkClasses(velmora::ClassObjectRegistration* classes) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(S_OK, classes->Register(ServiceClassTable(), CLSCTX_INPROC_SERVER));
    const std::wstring key = std::wstring(kCommHandlersKey) + L"\\" + velmora::GuidString(CLSID_QXACommHandlerSerial);
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr));
    RegCloseKey(k);
}
