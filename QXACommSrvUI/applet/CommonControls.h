// The common controls as the applet's activation context resolves them (version 6, which the
// status dialog's marquee bar needs): loaded by name while the context is active, never
// imported at link time, which would bind the process's default version.
#pragma once
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>

namespace velmora::ui {

// Activates the context of the applet's manifest for the holder's life.
class ActivationScope {
public:
    ActivationScope();
    ~ActivationScope();
    ActivationScope(const ActivationScope&) = delete;
    ActivationScope& operator=(const ActivationScope&) = delete;
    bool Active() const { return cookie_ != 0; }

private:
    ULONG_PTR cookie_ = 0;
};

HMODULE CommonControlsModule();
bool InitControls(DWORD classes);
INT_PTR ShowPropertySheet(PROPSHEETHEADERA* header);

}  // namespace velmora::ui
