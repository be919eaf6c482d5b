// Waiting for the end of this process's root object between tests.
#pragma once
#include <windows.h>

#include "ServiceClasses.h"

// Waits until the root object of this process has ended: not only out of reach (its factory no
// longer hands it out once its last reference is gone), but its destructor finished, which stops
// it and lets go of the communications handler and the data file. A root object made before that
// would start while the last one still disconnects the shared handler under it. Its last
// reference may be another thread's (an update thread or the status notifier calling out), so
// the end can come well after the test let go. False when it has not ended within the bound.
inline bool WaitForRootObjectEnd(DWORD boundMs = 60000) {
    for (DWORD start = GetTickCount(); !ProcessRootObjectEnded(); Sleep(10))
        if (GetTickCount() - start >= boundMs) return false;
    return true;
}
