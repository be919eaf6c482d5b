#include "SystemApply.h"

namespace velmora::ui {

HRESULT RunSystemApply(SystemApplySteps& steps) {
    // Checked first: a field that does not parse must not cost a working link.
    if (steps.CheckHandlerPage() != S_OK) return S_FALSE;
    steps.StopService();
    steps.ShowProgress();
    steps.WriteAccessCode();
    // An untouched handler page writes nothing: values it cannot show stay as they are.
    if (steps.HandlerPageDirty()) steps.ApplyHandlerPage();
    HRESULT hr = steps.SetHandler();
    steps.SaveSetup();
    if (SUCCEEDED(hr)) hr = steps.StartService();
    steps.Finish();
    return hr;
}

}  // namespace velmora::ui
