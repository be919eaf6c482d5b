// The System page: the communications handler (its settings page hosted here, this page being
// that page's site), the access code, and the controller's model, version and status.
#pragma once
#include "OptionsPropSheet.h"
#include <com/ComObject.h>
#include <ocidl.h>

namespace velmora::ui {

class CQXASystemOptions : public ComObjectRoot, public IPropertyPageSite, public CQXAOptionsPropSheet {
public:
    explicit CQXASystemOptions(CQXAApplet* applet) : CQXAOptionsPropSheet(applet) {}

    BEGIN_COM_MAP(CQXASystemOptions)
        COM_INTERFACE(IPropertyPageSite)
    END_COM_MAP()

    void FinalRelease();

    // IPropertyPageSite
    STDMETHODIMP OnStatusChange(DWORD flags) override;
    STDMETHODIMP GetLocaleID(LCID* locale) override;
    STDMETHODIMP GetPageContainer(IUnknown** container) override;
    STDMETHODIMP TranslateAccelerator(MSG* message) override;

    void ReleasePage() override;
    DLGPROC GetDialogProc() override { return &DialogProc; }

private:
    friend class SystemPageApply;
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void FillHandlerList();
    void SelectCommHandlerPage();
    void ReleaseHostedPage();
    void ReleaseListEntries();
    void UpdateServerStatus();
    LONG_PTR Apply();
    IQXACommHandlerUI* SelectedSettings() const;

    ComPtr<IPropertyPage> hosted_;
    ComPtr<IQXACommHandlers> handlers_;
    HWND list_ = nullptr;
    // The service let this process read the access code (an administrator's, elevated). A code
    // it did not show is not written back empty.
    bool codeRead_ = false;
};

}  // namespace velmora::ui
