// The platform's page-object identifiers, defined once for the service (the header only declares them).
#include <windows.h>
#include <ole2.h>
#include <initguid.h>
#include <asptlb.h>
