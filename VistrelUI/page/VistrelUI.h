// The video extension's settings page: devices, profile, broadcast address and port, start
// options and tuner mode of the extension running inside the service, edited through IVistrel.
#pragma once
#include <windows.h>
#include <shlobj.h>
#include <strmif.h>
#include <com/AutomationObject.h>
#include <com/ComObject.h>
#include <com/Holders.h>
#include "VistrelLib.h"

namespace vistrel::ui {

// The module's instance (for its folder and its type library); set by the module entry.
void SetModuleInstance(HMODULE module);

class CVistrelUI : public velmora::ComObjectRoot, public IShellPropSheetExt, public IProvideClassInfo {
public:
    BEGIN_COM_MAP(CVistrelUI)
        COM_INTERFACE(IShellPropSheetExt)
        COM_INTERFACE(IProvideClassInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();

    // IShellPropSheetExt
    STDMETHODIMP AddPages(LPFNSVADDPROPSHEETPAGE addPage, LPARAM lParam) override;
    STDMETHODIMP ReplacePage(EXPPS pageId, LPFNSVADDPROPSHEETPAGE replaceWith, LPARAM lParam) override;
    // IProvideClassInfo
    STDMETHODIMP GetClassInfo(ITypeInfo** info) override;

    static INT_PTR CALLBACK PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);

private:
    void InitPage(HWND page);
    void FillDeviceList(HWND list, ICreateDevEnum* devices, REFCLSID category);
    void FillProfileList(HWND list);
    void ShowProfileDescription(HWND page);
    bool Validate(HWND page, long* port);
    void Apply(HWND page, long port);
    void Restart();
    void MarkModified(HWND page);

    HMODULE resources_ = nullptr;
    bool modified_ = false;
    bool initialising_ = false;
    bool version9_ = false;
    // The media encoder, for its profiles (reached by member name).
    velmora::AutomationObject encoder_;
    velmora::ComPtr<IVistrel> vistrel_;
};

}  // namespace vistrel::ui
