// Entry of QXACommSrv.exe: the Windows service and local COM server of the object model.
#include "ServiceModule.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
    return ProgramMain(instance, commandLine);
}
