/*
 * Runs the System page, which lists the service's communications handlers in a combo box and hosts
 * the selected handler's settings page inside a frame control, acting as that page's site. Each
 * list entry owns one reference to its IQXACommHandlerUI, stored as the item data. That reference
 * is added in FillHandlerList and dropped in ReleaseListEntries when the dialog is destroyed.
 * Apply drives RunSystemApply through SystemPageApply, which maps each step onto the server and
 * the hosted page, then shows the first failure in a message box. window_ stays null until
 * WM_INITDIALOG has filled the fields.
 */
#include "SystemOptions.h"
#include "StatusDialog.h"
#include "StatusText.h"
#include "SystemApply.h"
#include "../applet/AppletModule.h"
#include "../handlers/PropertySectionDlg.h"
#include <helpers/CommonHelpers.h>
#include <cstdio>
#include <memory>

namespace velmora::ui {

// The list entries' references are released in WM_DESTROY; here only the hosted page and the
// cached collection remain to be dropped.
void CQXASystemOptions::FinalRelease() {
    ReleaseHostedPage();
    handlers_.Reset();
}

// The hosted page reports through this call, and the modified state follows each report: it is set
// when the dirty flag is present and cleared when it is absent.
STDMETHODIMP CQXASystemOptions::OnStatusChange(DWORD flags) {
    SetModified((flags & PROPPAGESTATUS_DIRTY) != 0);
    return S_OK;
}
// The hosted page is offered no locale, no page container and no accelerator handling.
STDMETHODIMP CQXASystemOptions::GetLocaleID(LCID*) { return E_NOTIMPL; }
STDMETHODIMP CQXASystemOptions::GetPageContainer(IUnknown**) { return E_NOTIMPL; }
STDMETHODIMP CQXASystemOptions::TranslateAccelerator(MSG*) { return E_NOTIMPL; }

void CQXASystemOptions::ReleasePage() { Release(); }

// Gives a borrowed pointer: the reference stays with the list entry, so a caller must not release
// it or keep it past WM_DESTROY. Returns nullptr when nothing is selected.
IQXACommHandlerUI* CQXASystemOptions::SelectedSettings() const {
    LRESULT at = SendMessageA(list_, CB_GETCURSEL, 0, 0);
    if (at == CB_ERR) return nullptr;
    LRESULT data = SendMessageA(list_, CB_GETITEMDATA, static_cast<WPARAM>(at), 0);
    return data == CB_ERR ? nullptr : reinterpret_cast<IQXACommHandlerUI*>(data);
}

// The collection is fetched once and cached in handlers_, so a refill reuses it. Entries are
// skipped when they are not dispatch objects, lack IQXACommHandler, name no settings class, or
// have a settings object that cannot be created or will not take the handler.
void CQXASystemOptions::FillHandlerList() {
    IQXAServer* server = Server();
    if (!server) return;
    if (!handlers_) {
        ComPtr<IDispatch> collection;
        if (FAILED(server->get_CommHandlers(collection.Receive())) || !collection) return;
        if (FAILED(collection.As(&handlers_))) return;
    }
    ComPtr<IDispatch> current;
    ComPtr<IQXACommHandler> currentHandler;
    // If the current handler cannot be read, the list fills with nothing selected.
    if (SUCCEEDED(server->get_CommunicationsHandler(current.Receive())) && current) current.As(&currentHandler);

    long count = 0;
    handlers_->get_Count(&count);
    for (long i = 1; i <= count; ++i) {
        // A VT_ERROR of DISP_E_PARAMNOTFOUND is COM's way of marking an omitted optional argument,
        // so Item looks the handler up by its 1-based index alone.
        VARIANT index, key;
        V_VT(&index) = VT_I4;
        V_I4(&index) = i;
        V_VT(&key) = VT_ERROR;
        V_ERROR(&key) = DISP_E_PARAMNOTFOUND;
        Variant item;
        if (FAILED(handlers_->Item(index, key, item.Receive())) || item.Type() != VT_DISPATCH || !V_DISPATCH(item.Get()))
            continue;
        ComPtr<IQXACommHandler> handler;
        if (FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACommHandler), handler.ReceiveVoid()))) continue;
        GUID settingsClass = GUID_NULL;
        if (FAILED(handler->get_SettingsUI(&settingsClass)) || IsEqualGUID(settingsClass, GUID_NULL)) continue;
        ComPtr<IQXACommHandlerUI> settings;
        if (FAILED(CoCreateInstance(settingsClass, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXACommHandlerUI),
                                    settings.ReceiveVoid())))
            continue;
        ComPtr<IDispatch> handlerDispatch;
        handler.As(&handlerDispatch);
        if (FAILED(settings->put_CommunicationsHandler(handlerDispatch.Get()))) continue;
        Bstr name;
        handler->get_Name(name.Receive());
        // The item data goes at the position CB_ADDSTRING returns, not at i. A negative result
        // (CB_ERR or CB_ERRSPACE) leaves the settings object in its ComPtr, which releases it.
        LRESULT at = SendMessageA(list_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Narrow(name.Get()).c_str()));
        if (at < 0) continue;
        SendMessageA(list_, CB_SETITEMDATA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(settings.Detach()));
        // The handlers are one object each in the service: the same proxy means the same handler.
        ComPtr<IUnknown> a, b;
        handler.As(&a);
        if (currentHandler) currentHandler.As(&b);
        // Both pointers come from IUnknown queries, so they are compared by COM identity.
        if (a && b && a.Get() == b.Get()) {
            SendMessageA(list_, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
            SelectCommHandlerPage();
        }
    }
}

// hosted_ is emptied before Deactivate runs, so nothing reached during teardown sees a
// half-released page. Clearing the page site drops the page's pointer to this object.
void CQXASystemOptions::ReleaseHostedPage() {
    if (!hosted_) return;
    ComPtr<IPropertyPage> page = std::move(hosted_);
    page->Deactivate();
    page->SetPageSite(nullptr);
}

void CQXASystemOptions::ReleaseListEntries() {
    if (!list_) return;
    LRESULT count = SendMessageA(list_, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        LRESULT data = SendMessageA(list_, CB_GETITEMDATA, static_cast<WPARAM>(i), 0);
        if (data && data != CB_ERR) reinterpret_cast<IQXACommHandlerUI*>(data)->Release();
        SendMessageA(list_, CB_SETITEMDATA, static_cast<WPARAM>(i), 0);
    }
}

// The old page is torn down only after the new one answers IPropertyPage, so a failed query leaves
// the old page showing. The site is set before Activate.
void CQXASystemOptions::SelectCommHandlerPage() {
    IQXACommHandlerUI* settings = SelectedSettings();
    if (!settings) return;
    ComPtr<IPropertyPage> page;
    if (FAILED(settings->QueryInterface(IID_IPropertyPage, page.ReceiveVoid()))) return;
    ReleaseHostedPage();
    page->SetPageSite(static_cast<IPropertyPageSite*>(this));
    RECT area;
    // During WM_INITDIALOG window_ is still null, so the frame is looked up in the list's parent
    // instead.
    HWND frame = GetDlgItem(window_ ? window_ : GetParent(list_), IDC_SYSTEM_HANDLER_FRAME);
    HWND owner = GetParent(list_);
    GetWindowRect(frame, &area);
    // The frame's rectangle, in screen coordinates, is mapped into the owner's client coordinates.
    // The two points are the RECT's corners.
    MapWindowPoints(nullptr, owner, reinterpret_cast<POINT*>(&area), 2);
    page->Activate(owner, &area, FALSE);
    page->Show(SW_SHOW);
    hosted_ = page;
}

// The model and version replace the shown text only when they are read with some content. If the
// status cannot be read, the page shows the unreachable message and stops there.
void CQXASystemOptions::UpdateServerStatus() {
    IQXAServer* server = Server();
    HWND owner = GetParent(list_);
    if (!server) return;
    Bstr model, version;
    if (SUCCEEDED(server->get_Model(model.Receive())) && model.Length())
        SetDlgItemTextA(owner, IDC_SYSTEM_MODEL, Narrow(model.Get()).c_str());
    if (SUCCEEDED(server->get_Version(version.Receive())) && version.Length())
        SetDlgItemTextA(owner, IDC_SYSTEM_VERSION, Narrow(version.Get()).c_str());
    ServerStatus status = ssUnknown;
    if (FAILED(server->get_Status(&status))) {
        char gone[256] = "";
        LoadStringA(AppletResourceInstance(), IDS_SERVICE_UNREACHABLE, gone, sizeof gone);
        SetDlgItemTextA(owner, IDC_SYSTEM_STATUS, gone);
        return;
    }
    std::string description;
    // For a stopped or failed service, the description comes from the IErrorInfo the server object
    // itself answers to.
    if (status == ssStopped || status == ssFailure) {
        ComPtr<IErrorInfo> error;
        Bstr text;
        if (SUCCEEDED(server->QueryInterface(IID_IErrorInfo, error.ReceiveVoid())) && error &&
            SUCCEEDED(error->GetDescription(text.Receive())))
            description = Narrow(text.Get());
    }
    SetDlgItemTextA(owner, IDC_SYSTEM_STATUS, SystemStatusText(status, description).c_str());
}

// The System page's side of each apply step.
class SystemPageApply : public SystemApplySteps {
public:
    // server_ is borrowed from the page, and the object lives only as a local of Apply.
    explicit SystemPageApply(CQXASystemOptions& page) : page_(page), server_(page.Server()) {}

    // A page that is not hosted, or one without ISettingsCheck, counts as usable.
    HRESULT CheckHandlerPage() override {
        ComPtr<ISettingsCheck> check;
        if (!page_.hosted_ || FAILED(page_.hosted_->QueryInterface(IID_ISettingsCheck, check.ReceiveVoid())))
            return S_OK;
        return check->CheckSettings(page_.window_);
    }
    HRESULT StopService() override { return server_->Stop(); }
    // With nothrow, a failed allocation leaves progress_ empty and the apply runs without a
    // progress window. A non-zero mode shows ssStarting as the step under way.
    void ShowProgress() override {
        progress_.reset(new (std::nothrow) CStatusDialog(server_, page_.window_, false));
        if (progress_) progress_->Show(ssStarting);
    }
    HRESULT WriteAccessCode() override {
        // Five bytes hold the four characters EM_LIMITTEXT allows plus the terminator. Each byte
        // is then widened to one wide character as it stands, with no code page conversion.
        char code[5] = "";
        GetDlgItemTextA(page_.window_, IDC_SYSTEM_ACCESS_CODE, code, sizeof code);
        std::string text(code);
        // A code the service would not show stays as it is, unless the user typed a new one.
        if (!page_.codeRead_ && text.empty()) return S_FALSE;
        Bstr value(std::wstring(text.begin(), text.end()).c_str());
        return server_->put_AccessCode(value.Get());
    }
    // IsPageDirty answers S_OK for a dirty page, and any other result counts as clean.
    bool HandlerPageDirty() override { return page_.hosted_ && page_.hosted_->IsPageDirty() == S_OK; }
    HRESULT ApplyHandlerPage() override { return page_.hosted_->Apply(); }
    HRESULT SetHandler() override {
        IQXACommHandlerUI* settings = page_.SelectedSettings();
        if (!settings) return S_FALSE;
        ComPtr<IDispatch> handler;
        HRESULT hr = settings->get_CommunicationsHandler(handler.Receive());
        if (FAILED(hr)) return hr;
        return server_->put_CommunicationsHandler(handler.Get());
    }
    HRESULT SaveSetup() override { return server_->SaveSetup(); }
    HRESULT StartService() override { return server_->Start(); }
    // The status is refreshed before the progress window closes. The page is marked unmodified
    // even when a step failed.
    void Finish() override {
        page_.UpdateServerStatus();
        progress_.reset();
        page_.SetModified(false);
    }

private:
    CQXASystemOptions& page_;
    IQXAServer* server_;
    std::unique_ptr<CStatusDialog> progress_;
};

namespace {

// Start, None and any other value share the start-failed text.
UINT FailureLead(ApplyStep step) {
    switch (step) {
    case ApplyStep::Stop: return IDS_APPLY_STOP_FAILED;
    case ApplyStep::AccessCode: return IDS_APPLY_CODE_FAILED;
    case ApplyStep::HandlerPage: return IDS_APPLY_PAGE_FAILED;
    case ApplyStep::Handler: return IDS_APPLY_HANDLER_FAILED;
    case ApplyStep::Save: return IDS_APPLY_SAVE_FAILED;
    default: return IDS_APPLY_START_FAILED;
    }
}

// What failed, then why: the failure's own text, or its code where it has none.
void ShowApplyFailure(HWND window, ApplyStep step, HRESULT hr) {
    char lead[256] = "";
    LoadStringA(AppletResourceInstance(), FailureLead(step), lead, sizeof lead);
    std::string message = lead;
    char* text = nullptr;
    std::string why;
    // The error text is the caller's to free with LocalFree. Trailing line breaks and blanks are
    // trimmed so the message does not end in empty lines.
    if (SUCCEEDED(GetErrorText(ComponentResourceModule(), hr, &text)) && text) {
        why = text;
        LocalFree(text);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
    }
    if (why.empty()) {
        char code[32];
        // With no text, the code is shown in hex; for example 0x80004005 gives "Error
        // 0x80004005.".
        snprintf(code, sizeof code, "Error 0x%08lX.", static_cast<unsigned long>(hr));
        why = code;
    }
    // An empty lead string leaves only the reason, with no blank line before it.
    if (!message.empty()) message += "\n\n";
    message += why;
    // A null caption makes MessageBox use its default caption.
    MessageBoxA(window, message.c_str(), nullptr, MB_OK);
}

}  // namespace

// With no server there is nothing to change, and the sheet is told all went well. S_FALSE means
// the handler page has already told the user, so only a failure gets a message. In both of those
// cases the page stays open.
LONG_PTR CQXASystemOptions::Apply() {
    if (!Server()) return PSNRET_NOERROR;
    SystemPageApply steps(*this);
    ApplyStep failed = ApplyStep::None;
    HRESULT hr = RunSystemApply(steps, &failed);
    if (hr == S_FALSE) return PSNRET_INVALID_NOCHANGEPAGE;
    if (FAILED(hr)) {
        ShowApplyFailure(window_, failed, hr);
        return PSNRET_INVALID_NOCHANGEPAGE;
    }
    return PSNRET_NOERROR;
}

INT_PTR CALLBACK CQXASystemOptions::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages that arrive before FromWindow can find the page are left to default handling.
    auto* page = FromWindow<CQXASystemOptions>(window, message, lParam);
    if (!page) return FALSE;
    switch (message) {
    case WM_INITDIALOG: {
        page->list_ = GetDlgItem(window, IDC_SYSTEM_HANDLER_LIST);
        page->FillHandlerList();
        Bstr code;
        SendDlgItemMessageA(window, IDC_SYSTEM_ACCESS_CODE, EM_LIMITTEXT, 4, 0);
        // codeRead_ is true only when there is a server and it let the code be read.
        // WriteAccessCode relies on this flag to decide whether an empty field is written.
        page->codeRead_ = page->Server() && SUCCEEDED(page->Server()->get_AccessCode(code.Receive()));
        if (page->codeRead_) SetDlgItemTextA(window, IDC_SYSTEM_ACCESS_CODE, Narrow(code.Get()).c_str());
        page->UpdateServerStatus();
        // Only now: filling the fields above is no change of the user's.
        page->window_ = window;
        return TRUE;
    }
    case WM_COMMAND: {
        WORD id = LOWORD(wParam), code = HIWORD(wParam);
        // A change of handler hosts the new page and then falls through to mark this page
        // modified.
        if (id == IDC_SYSTEM_HANDLER_LIST && code == CBN_SELCHANGE) page->SelectCommHandlerPage();
        if (code == CBN_SELCHANGE || code == EN_CHANGE) {
            page->SetModified(true);
            return TRUE;
        }
        return FALSE;
    }
    case WM_NOTIFY:
        switch (reinterpret_cast<NMHDR*>(lParam)->code) {
        case PSN_HELP:
            page->ShowHelp();
            return TRUE;
        case PSN_APPLY:
            // An unmodified page reports no error without touching the service.
            SetResult(window, page->Modified() ? page->Apply() : PSNRET_NOERROR);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_DESTROY:
        // The hosted page and the list entries are released while the combo box still exists,
        // since the entries' pointers are read from it.
        page->ReleaseHostedPage();
        page->ReleaseListEntries();
        page->window_ = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace velmora::ui
