/*
 * Hosts a dialog resource as a child section inside whatever window the property-page site
 * supplies. Activate copies the template from the applet's resource module, rewrites its style
 * into a child control's style and creates the window. DialogProc ties the window to the object
 * through DWLP_USER and sets dialog_ during WM_INITDIALOG, which runs before
 * CreateDialogIndirectParamA returns. Subclasses supply the template id, the title, field handling
 * and the write-back. The dirty flag, kept by SetDirty and reported to the site, decides whether
 * CheckSettings looks at the fields at all.
 */
#include "PropertySectionDlg.h"
#include "../applet/AppletModule.h"
#include <helpers/CommonHelpers.h>
#include <cstring>
#include <string>

namespace velmora::ui {

DWORD ChildSectionStyle(DWORD style) {
    // For example, WS_POPUP | WS_CAPTION | DS_SETFONT becomes DS_SETFONT | WS_CHILD | DS_3DLOOK |
    // DS_CONTROL, so the caption and popup bits are dropped.
    return (style & (WS_CLIPCHILDREN | WS_TABSTOP | DS_SETFONT | DS_LOCALEDIT)) | WS_CHILD | DS_3DLOOK | DS_CONTROL;
}

bool RewriteTemplateStyle(void* dialogTemplate, size_t size) {
    auto* bytes = static_cast<BYTE*>(dialogTemplate);
    if (!bytes || size < sizeof(DLGTEMPLATE)) return false;
    WORD version, signature;
    memcpy(&version, bytes, 2);
    memcpy(&signature, bytes + 2, 2);
    // DLGTEMPLATEEX: version 1, signature 0xFFFF, help id, extended style, then the style.
    size_t offset = (version == 1 && signature == 0xFFFF) ? 12 : 0;
    if (size < offset + 4) return false;
    DWORD style;
    memcpy(&style, bytes + offset, 4);
    style = ChildSectionStyle(style);
    memcpy(bytes + offset, &style, 4);
    return true;
}

CPropertySectionDlgImpl::~CPropertySectionDlgImpl() {
    if (dialog_) DestroyWindow(dialog_);
}

STDMETHODIMP CPropertySectionDlgImpl::SetPageSite(IPropertyPageSite* site) {
    // A second, different site is refused while one is held. Passing null releases the site, and
    // setting the same site again succeeds.
    if (site && site_ && site_.Get() != site) return E_UNEXPECTED;
    site_ = site;
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::Activate(HWND parent, LPCRECT rect, BOOL) {
    if (!rect) return E_POINTER;
    // Only one window per activation; Deactivate must run before the page can be activated again.
    if (dialog_) return E_UNEXPECTED;
    HMODULE res = AppletResourceInstance();
    HRSRC found = FindResourceA(res, MAKEINTRESOURCEA(DialogId()), reinterpret_cast<LPCSTR>(RT_DIALOG));
    HGLOBAL loaded = found ? LoadResource(res, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    DWORD size = found ? SizeofResource(res, found) : 0;
    if (!data || size == 0) return S_OK;  // no template: no window
    // The style is rewritten in a private copy because the locked resource is read-only.
    std::vector<BYTE> copy(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    if (!RewriteTemplateStyle(copy.data(), copy.size())) return E_UNEXPECTED;
    HWND window = CreateDialogIndirectParamA(res, reinterpret_cast<LPCDLGTEMPLATEA>(copy.data()), parent,
                                             &DialogProc, reinterpret_cast<LPARAM>(this));
    if (!window) return HRESULT_FROM_WIN32(GetLastError());
    // By the time CreateDialogIndirectParamA returns, WM_INITDIALOG has already set dialog_ and
    // run OnInitDialog.
    MoveWindow(window, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    size_.cx = rect->right - rect->left;
    size_.cy = rect->bottom - rect->top;
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::Deactivate() {
    if (dialog_) {
        // dialog_ is cleared first, so the WM_DESTROY handler finds no match and later calls see
        // no window.
        HWND window = dialog_;
        dialog_ = nullptr;
        DestroyWindow(window);
    }
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::GetPageInfo(PROPPAGEINFO* info) {
    if (!info) return E_POINTER;
    HMODULE res = AppletResourceInstance();
    HRSRC found = FindResourceA(res, MAKEINTRESOURCEA(DialogId()), reinterpret_cast<LPCSTR>(RT_DIALOG));
    HGLOBAL loaded = found ? LoadResource(res, found) : nullptr;
    const BYTE* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (!data) return E_UNEXPECTED;
    WORD version, signature;
    memcpy(&version, data, 2);
    memcpy(&signature, data + 2, 2);
    // cx and cy follow the item count and x, y in both template forms.
    size_t at = (version == 1 && signature == 0xFFFF) ? 22 : 14;
    short units[2];
    memcpy(units, data + at, sizeof units);
    RECT r = {0, 0, units[0], units[1]};
    // A size hint: dialog units through the system font's base units.
    LONG base = GetDialogBaseUnits();
    // Dialog units to pixels: a 200 by 100 template with base units 8 wide and 16 high gives
    // 200*8/4 = 400 by 100*16/8 = 200.
    info->size.cx = MulDiv(r.right, LOWORD(base), 4);
    info->size.cy = MulDiv(r.bottom, HIWORD(base), 8);
    char title[128] = "";
    // If the string is missing, the buffer stays empty and the title becomes a lone terminator.
    LoadStringA(res, TitleString(), title, sizeof title);
    int chars = MultiByteToWideChar(CP_ACP, 0, title, -1, nullptr, 0);
    // Allocated with CoTaskMemAlloc, as PROPPAGEINFO expects the caller to free it. If the
    // allocation fails, the result is still S_OK with a null title.
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(chars * sizeof(wchar_t)));
    if (info->pszTitle) MultiByteToWideChar(CP_ACP, 0, title, -1, info->pszTitle, chars);
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::SetObjects(ULONG count, IUnknown** objects) {
    // A null array is allowed only with a count of zero, which simply clears the held objects.
    if (count && !objects) return E_POINTER;
    objects_.clear();
    for (ULONG i = 0; i < count; ++i) objects_.emplace_back(objects[i]);
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::Show(UINT command) {
    if (!dialog_) return E_UNEXPECTED;
    ShowWindow(dialog_, command);
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::Move(LPCRECT rect) {
    if (!rect) return E_POINTER;
    if (!dialog_) return E_UNEXPECTED;
    MoveWindow(dialog_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::IsPageDirty() { return dirty_ ? S_OK : S_FALSE; }

STDMETHODIMP CPropertySectionDlgImpl::Apply() {
    // Settings are written only while the window exists, yet the page always ends clean.
    if (dialog_) ApplySettings();
    SetDirty(false);
    return S_OK;
}

STDMETHODIMP CPropertySectionDlgImpl::Help(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP CPropertySectionDlgImpl::TranslateAccelerator(MSG* message) {
    if (!message) return E_POINTER;
    // Only keyboard and mouse messages go to IsDialogMessageA. S_OK tells the frame the section
    // consumed the message.
    bool input = (message->message >= WM_KEYFIRST && message->message <= WM_KEYLAST) ||
                 (message->message >= WM_MOUSEFIRST && message->message <= WM_MOUSELAST);
    if (input && dialog_ && IsDialogMessageA(dialog_, message)) return S_OK;
    return S_FALSE;
}

STDMETHODIMP CPropertySectionDlgImpl::CheckSettings(HWND owner) {
    // With no window or no edits there is nothing to check, so the page counts as valid.
    if (!dialog_ || !dirty_) return S_OK;
    UINT why = InvalidFieldMessage();
    if (!why) return S_OK;
    RefuseWithMessage(owner, why);
    return S_FALSE;
}

void CPropertySectionDlgImpl::SetDirty(bool dirty) {
    // The site hears only real changes, so repeated calls with the same value send nothing.
    if (dirty == dirty_) return;
    dirty_ = dirty;
    if (site_) site_->OnStatusChange(dirty ? PROPPAGESTATUS_DIRTY : PROPPAGESTATUS_CLEAN);
}

std::string CPropertySectionDlgImpl::ItemText(int id, int maxChars) const {
    // One extra character for the terminator: with maxChars 5, a field holding "12345678" reads
    // back as "12345".
    std::string text(static_cast<size_t>(maxChars) + 1, '\0');
    int got = GetDlgItemTextA(dialog_, id, &text[0], maxChars + 1);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

void CPropertySectionDlgImpl::RefuseWithMessage(HWND owner, UINT text) const {
    char message[512] = "", caption[128] = "";
    LoadStringA(AppletResourceInstance(), text, message, sizeof message);
    LoadStringA(AppletResourceInstance(), kSheetCaptionString, caption, sizeof caption);
    // Without an owner, the section's own window owns the message box.
    MessageBoxA(owner ? owner : dialog_, message, caption, MB_OK | MB_ICONEXCLAMATION);
}

INT_PTR CALLBACK CPropertySectionDlgImpl::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages that arrive before WM_INITDIALOG, which is why the other cases test self.
    auto* self = reinterpret_cast<CPropertySectionDlgImpl*>(GetWindowLongPtrA(window, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        self = reinterpret_cast<CPropertySectionDlgImpl*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        self->dialog_ = window;
        // SetDirty(false) follows so the page starts clean, whatever filling the controls set off.
        self->OnInitDialog();
        self->SetDirty(false);
        return TRUE;
    case WM_COMMAND:
        if (self) self->OnCommand(LOWORD(wParam), HIWORD(wParam));
        return FALSE;
    case WM_STYLECHANGING:
        // Tab and the arrow keys reach the section's controls from the hosting page.
        if (wParam == static_cast<WPARAM>(GWL_EXSTYLE)) reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_EX_CONTROLPARENT;
        return FALSE;
    case WM_DESTROY:
        // The check on the window means only the window this object currently holds is forgotten.
        if (self && self->dialog_ == window) self->dialog_ = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace velmora::ui
