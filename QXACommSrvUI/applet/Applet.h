// One double-click of the applet: the service's root object, the wait until it is ready, and
// the options sheet with the applet's own pages and the extensions' settings pages.
#pragma once
#include <com/Holders.h>
#include "QXACommSrv.h"
#include <prsht.h>

namespace velmora::ui {

class SheetPages;

class CQXAApplet {
public:
    HRESULT RunOptionsSheet();
    IQXAServer* Server() const { return server_.Get(); }
    HWND SheetWindow() const { return sheet_; }

    static BOOL CALLBACK AddExtensionPage(HPROPSHEETPAGE page, LPARAM applet);
    static int CALLBACK OptionsSheetCallback(HWND window, UINT message, LPARAM lParam);

private:
    HRESULT WaitForServerReady();
    void AddExtensionPages(ICollection* extensions, long count);

    ComPtr<IQXAServer> server_;
    HWND sheet_ = nullptr;
    SheetPages* pages_ = nullptr;
};

}  // namespace velmora::ui
