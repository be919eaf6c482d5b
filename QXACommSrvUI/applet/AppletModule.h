// What the applet's module shares between its parts: the module itself, the resource instance
// whose dialogs, strings and icon it shows, and the numbers it takes from there.
#pragma once
#include <windows.h>
#include "QXACommSrvResIds.h"

namespace velmora::ui {

constexpr UINT kSheetCaptionString = IDS_OPTIONS_SHEET_CAPTION;

// The applet's own module.
HMODULE AppletModule();
// QXACommSrvRes when it loaded, else the applet's own module (icon only, no strings or dialogs).
HMODULE AppletResourceInstance();
// Set by DllMain (and by a test program that links the pages directly).
void SetAppletModules(HMODULE module, HMODULE resources);

}  // namespace velmora::ui
