// What the service host needs of the object model: the class table it registers while it runs,
// and the process's root object for power events.
#pragma once
#include "com/ComObject.h"

struct IQXAServerConfig;

// Every class object the service serves (root object, handlers, collections, ...), ended by a null row.
const velmora::ClassEntry* ServiceClassTable();

// The process's root object with a reference added, or S_FALSE and null when there is none.
HRESULT GetProcessRootObject(IQXAServerConfig** out);

// True once no root object is alive or still ending in this process: its destructor, which
// stops it and lets go of the link and the data file, has finished.
bool ProcessRootObjectEnded();

// Waits at most timeoutMs until the root object's observers have heard its status changes so
// far (the service's last ones before the process ends). Nothing to wait for without one.
void WaitRootStatusDelivered(DWORD timeoutMs);

// Stops and releases the root object's extensions at the service's end: they hold the root
// object while they run, so without this neither they nor it would ever end. Nothing to do
// without a root object.
void EndRootExtensions();
