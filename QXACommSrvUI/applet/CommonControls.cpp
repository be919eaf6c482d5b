/*
 * Creates the activation context from the library's manifest once and activates it for each
 * ActivationScope. The common controls are reached only through functions looked up in the library
 * loaded under that context.
 */
#include "CommonControls.h"
#include "AppletModule.h"

namespace velmora::ui {
namespace {
HANDLE AppletContext() {
    // Created on first use and kept. A failed creation stays INVALID_HANDLE_VALUE, and every later
    // scope then leaves cookie_ at 0.
    static HANDLE context = [] {
        ACTCTXA request = {sizeof request};
        request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.hModule = AppletModule();
        request.lpResourceName = MAKEINTRESOURCEA(2);  // the library's own manifest
        return CreateActCtxA(&request);
    }();
    return context;
}
}  // namespace

ActivationScope::ActivationScope() {
    HANDLE context = AppletContext();
    if (context != INVALID_HANDLE_VALUE && !ActivateActCtx(context, &cookie_)) cookie_ = 0;
}

ActivationScope::~ActivationScope() {
    if (cookie_) DeactivateActCtx(0, cookie_);
}

HMODULE CommonControlsModule() {
    // Loaded from inside the active context; kept for the process's life.
    static HMODULE module = LoadLibraryA("comctl32.dll");
    return module;
}

bool InitControls(DWORD classes) {
    using Init = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    auto init = reinterpret_cast<Init>(GetProcAddress(CommonControlsModule(), "InitCommonControlsEx"));
    INITCOMMONCONTROLSEX controls = {sizeof controls, classes};
    return init && init(&controls);
}

INT_PTR ShowPropertySheet(PROPSHEETHEADERA* header) {
    using Show = INT_PTR(WINAPI*)(PROPSHEETHEADERA*);
    auto show = reinterpret_cast<Show>(GetProcAddress(CommonControlsModule(), "PropertySheetA"));
    // Returning -1 with ERROR_PROC_NOT_FOUND matches the sheet's own failure result, so
    // RunOptionsSheet turns it into an HRESULT the same way.
    if (!show) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return -1;
    }
    return show(header);
}

}  // namespace velmora::ui
