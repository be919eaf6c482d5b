// The property page over a child dialog that both handler settings pages share: the page's
// dialog template is taken from the resource library and made a child control of whatever
// window hosts it, and IPropertyPage is answered around it.
#pragma once
#include <com/Holders.h>
#include <ocidl.h>
#include <string>
#include <vector>

namespace velmora::ui {

// The style a hosted section's template gets: a 3-D child control that keeps only
// clip-children, tab-stop, set-font and local-edit of its own style.
DWORD ChildSectionStyle(DWORD style);

// Rewrites the style of a DLGTEMPLATE or DLGTEMPLATEEX in place (`size` bytes). False when the
// bytes are too few to be a template.
bool RewriteTemplateStyle(void* dialogTemplate, size_t size);

// The page's own check of what the user typed, run before anything is changed: S_OK valid,
// S_FALSE refused (the page told the user why, owned by `owner`).
// {5C0E7D2A-9B41-4F63-8E15-3A7D6C2B9F40}: known only inside this module.
inline constexpr GUID IID_ISettingsCheck = {0x5c0e7d2a, 0x9b41, 0x4f63, {0x8e, 0x15, 0x3a, 0x7d, 0x6c, 0x2b, 0x9f, 0x40}};
struct ISettingsCheck : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CheckSettings(HWND owner) = 0;
};

class CPropertySectionDlgImpl : public IPropertyPage, public ISettingsCheck {
public:
    virtual ~CPropertySectionDlgImpl();

    STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
    STDMETHODIMP Show(UINT command) override;
    STDMETHODIMP Move(LPCRECT rect) override;
    STDMETHODIMP IsPageDirty() override;
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR folder) override;
    STDMETHODIMP TranslateAccelerator(MSG* message) override;

    STDMETHODIMP CheckSettings(HWND owner) override;

    void SetDirty(bool dirty);
    HWND Window() const { return dialog_; }

protected:
    virtual UINT DialogId() const = 0;
    virtual UINT TitleString() const = 0;
    virtual void OnInitDialog() = 0;
    virtual void OnCommand(WORD id, WORD code) = 0;
    // Writes the page into the held handler.
    virtual void ApplySettings() = 0;
    // Empty when the page's fields are usable, else the number of the string telling why.
    virtual UINT InvalidFieldMessage() { return 0; }

    std::string ItemText(int id, int maxChars) const;
    void RefuseWithMessage(HWND owner, UINT text) const;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    ComPtr<IPropertyPageSite> site_;
    std::vector<ComPtr<IUnknown>> objects_;
    bool dirty_ = false;
    HWND dialog_ = nullptr;
    SIZE size_ = {};
};

}  // namespace velmora::ui
