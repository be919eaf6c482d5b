// install: the set-up bootstrapper of the distribution medium.
#include "bootstrap/Bootstrapper.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    velmora::setup::RunBootstrapper(GetCommandLineW());
    return 0;
}
