// Entry of QXACommSrv.exe: the Windows service and local COM server of the object model.
#include "ServiceModule.h"
#include "com/CallerAccess.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
    return ProgramMain(instance, commandLine);
}

// The process's administrator check, which the extensions loaded into the service ask in place
// of their own copies: one check decides for every module (see CallerAccess.h).
extern "C" __declspec(dllexport) HRESULT WINAPI VelmoraAdministratorsOnly() {
    return velmora::ModuleAdministratorsOnly();
}
