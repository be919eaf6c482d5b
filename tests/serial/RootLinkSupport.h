// What every test of the root object against the simulator sets up first.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>
#include <string>

#include "CommHandlers.h"
#include "RootObjectEnd.h"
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

// Waits until this process's root object has ended, so that the next test makes one of its own.
inline void WaitForRootObjectGone() {
    ASSERT_TRUE(WaitForRootObjectEnd()) << "the root object outlived its last reference by a minute";
}

// A collection of the root object, through the getter of its entry.
inline velmora::ComPtr<IQXACollection> CollectionOf(IQXAServer* root,
                                                    HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**)) {
    velmora::ComPtr<IDispatch> object;
    velmora::ComPtr<IQXACollection> collection;
    EXPECT_EQ(S_OK, (root->*get)(object.Receive()));
    if (object) object.As(&collection);
    return collection;
}
