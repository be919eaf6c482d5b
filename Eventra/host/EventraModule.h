// Module state of Eventra.dll: whether its resource library loaded at module start. Without
// it the module serves no class and registers none.
#pragma once
#include <windows.h>

bool EventraClassesAvailable();
// The result of the resource library's load at module start.
HRESULT EventraResourceLoadResult();
// Module start and end, called from DllMain (and by tests that link the module's code).
void EventraModuleStart(HINSTANCE instance);
void EventraModuleEnd();

// HRESULT-shaped feature names of the module's server-log entries.
constexpr const char kEventraComponent[] = "Eventra";
