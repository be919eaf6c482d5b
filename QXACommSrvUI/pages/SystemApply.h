// The order in which applying the System page changes the running service. Each step is the
// page's; the order and what a result stops are kept here, apart from any window.
#pragma once
#include <windows.h>

namespace velmora::ui {

class SystemApplySteps {
public:
    virtual ~SystemApplySteps() = default;
    // The hosted handler page's fields: S_OK usable, S_FALSE refused (the user was told).
    virtual HRESULT CheckHandlerPage() = 0;
    virtual void StopService() = 0;
    virtual void ShowProgress() = 0;
    virtual void WriteAccessCode() = 0;
    virtual bool HandlerPageDirty() = 0;
    virtual void ApplyHandlerPage() = 0;
    // Sets the selected handler on the root object (S_FALSE: none selected, the handler stays).
    virtual HRESULT SetHandler() = 0;
    virtual void SaveSetup() = 0;
    virtual HRESULT StartService() = 0;
    // Shows the status again and closes the progress.
    virtual void Finish() = 0;
};

// S_FALSE when the handler page refused its fields (nothing was changed); else the result of
// setting the handler, or of starting the service when that succeeded.
HRESULT RunSystemApply(SystemApplySteps& steps);

}  // namespace velmora::ui
