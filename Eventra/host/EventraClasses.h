// The event manager's class table: every class object the module serves, ended by a null row.
#pragma once
#include "com/ComObject.h"

const velmora::ClassEntry* EventraClassTable();

// The module's own class object of clsid (never through the registry); null when it serves none.
IClassFactory* EventraClassObject(REFCLSID clsid);
