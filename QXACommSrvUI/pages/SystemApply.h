// The order in which applying the System page changes the running service. Each step is the
// page's; the order and what a result stops are kept here, apart from any window.
#pragma once
#include <windows.h>

namespace velmora::ui {

// The steps that can fail, for telling the user which one did.
enum class ApplyStep { None, Stop, AccessCode, HandlerPage, Handler, Save, Start };

class SystemApplySteps {
public:
    virtual ~SystemApplySteps() = default;
    // The hosted handler page's fields: S_OK usable, S_FALSE refused (the user was told).
    virtual HRESULT CheckHandlerPage() = 0;
    virtual HRESULT StopService() = 0;
    virtual void ShowProgress() = 0;
    // S_FALSE: nothing to write (a code the page could not show and the user left empty).
    virtual HRESULT WriteAccessCode() = 0;
    virtual bool HandlerPageDirty() = 0;
    virtual HRESULT ApplyHandlerPage() = 0;
    // Sets the selected handler on the root object (S_FALSE: none selected, the handler stays).
    virtual HRESULT SetHandler() = 0;
    virtual HRESULT SaveSetup() = 0;
    virtual HRESULT StartService() = 0;
    // Shows the status again and closes the progress.
    virtual void Finish() = 0;
};

// S_FALSE when the handler page refused its fields (nothing was changed); else the first
// failure of a step, which `failed` names, or S_OK. A service that could not be stopped is
// changed no further; otherwise every step runs, and the service starts again whenever its
// handler was set.
HRESULT RunSystemApply(SystemApplySteps& steps, ApplyStep* failed = nullptr);

}  // namespace velmora::ui
