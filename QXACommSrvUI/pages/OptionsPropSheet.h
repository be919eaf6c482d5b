// Base of the options sheet's own pages: the page window, the modified flag and help.
#pragma once
#include <windows.h>
#include <prsht.h>
#include <string>
#include "QXACommSrv.h"

namespace velmora::ui {

class CQXAApplet;

class CQXAOptionsPropSheet {
public:
    explicit CQXAOptionsPropSheet(CQXAApplet* applet) : applet_(applet) {}
    virtual ~CQXAOptionsPropSheet() = default;

    // Plain pages delete themselves; the System page drops its COM reference.
    virtual void ReleasePage() = 0;
    virtual DLGPROC GetDialogProc() = 0;

    void SetModified(bool modified);
    bool Modified() const { return modified_; }
    void ShowHelp();
    HWND Window() const { return window_; }

protected:
    IQXAServer* Server() const;
    // The page object of a page window, as WM_INITDIALOG stored it.
    // The page description's lParam is the base object, whatever the page's own class adds.
    template <class Page>
    static Page* FromWindow(HWND window, UINT message, LPARAM lParam) {
        CQXAOptionsPropSheet* base;
        if (message == WM_INITDIALOG) {
            base = reinterpret_cast<CQXAOptionsPropSheet*>(reinterpret_cast<const PROPSHEETPAGEA*>(lParam)->lParam);
            SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(base));
        } else {
            base = reinterpret_cast<CQXAOptionsPropSheet*>(GetWindowLongPtrA(window, DWLP_USER));
        }
        return static_cast<Page*>(base);
    }
    static void SetResult(HWND window, LONG_PTR result) { SetWindowLongPtrA(window, DWLP_MSGRESULT, result); }

    CQXAApplet* applet_;
    HWND window_ = nullptr;
    bool modified_ = false;
};

// Text of a BSTR in the process code page.
std::string Narrow(BSTR text);
// A date VARIANT in the user's default locale, or string 239 when there is none.
std::string DownloadDateText(const VARIANT& when);

}  // namespace velmora::ui
