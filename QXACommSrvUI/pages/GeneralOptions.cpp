/*
 * The General page shows the server's product version. At init it also clears the context-help
 * button style on the hosting sheet. A PSN_HELP notification opens the options help. The page
 * object comes from FromWindow, and window_ is set once the version text is in place.
 */
#include "GeneralOptions.h"
#include "../applet/AppletModule.h"
#include <com/Holders.h>

namespace velmora::ui {

INT_PTR CALLBACK CQXAGeneralOptions::DialogProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
    auto* page = FromWindow<CQXAGeneralOptions>(window, message, lParam);
    if (!page) return FALSE;
    switch (message) {
    case WM_INITDIALOG: {
        Bstr version;
        if (page->Server() && SUCCEEDED(page->Server()->get_ProductVersion(version.Receive())))
            SetDlgItemTextA(window, IDC_GENERAL_VERSION, Narrow(version.Get()).c_str());
        HWND sheet = GetParent(window);
        // The parent of a page is the property sheet, so the change applies to the whole sheet's
        // title bar.
        SetWindowLongA(sheet, GWL_EXSTYLE, GetWindowLongA(sheet, GWL_EXSTYLE) & ~WS_EX_CONTEXTHELP);
        page->window_ = window;
        return TRUE;
    }
    case WM_NOTIFY:
        if (reinterpret_cast<NMHDR*>(lParam)->code == PSN_HELP) {
            page->ShowHelp();
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace velmora::ui
