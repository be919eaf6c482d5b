#include "SystemApply.h"

namespace velmora::ui {

HRESULT RunSystemApply(SystemApplySteps& steps, ApplyStep* failed) {
    if (failed) *failed = ApplyStep::None;
    // Checked first: a field that does not parse must not cost a working link.
    if (steps.CheckHandlerPage() != S_OK) return S_FALSE;
    HRESULT first = S_OK;
    auto note = [&](ApplyStep step, HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first)) {
            first = hr;
            if (failed) *failed = step;
        }
        return hr;
    };
    if (FAILED(note(ApplyStep::Stop, steps.StopService()))) {
        steps.Finish();
        return first;
    }
    steps.ShowProgress();
    note(ApplyStep::AccessCode, steps.WriteAccessCode());
    // An untouched handler page writes nothing: values it cannot show stay as they are.
    if (steps.HandlerPageDirty()) note(ApplyStep::HandlerPage, steps.ApplyHandlerPage());
    const HRESULT handler = note(ApplyStep::Handler, steps.SetHandler());
    // Saved in any case: what the service now holds is what it starts with next time.
    note(ApplyStep::Save, steps.SaveSetup());
    // A service whose settings could not be kept still runs on them: the link is not lost for it.
    if (SUCCEEDED(handler)) note(ApplyStep::Start, steps.StartService());
    steps.Finish();
    return first;
}

}  // namespace velmora::ui
