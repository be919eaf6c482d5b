/*
 * Runs the options sheet for one applet run. RunOptionsSheet creates the service's root object and
 * waits through WaitForServerReady until it is ready. It then sizes a SheetPages array for the
 * three own pages plus one per extension and shows the sheet. Extension pages arrive through
 * AddExtensionPage, which needs pages_ set. The sheet window reaches sheet_ through
 * OptionsSheetCallback, which finds the applet through g_running while the sheet runs. Every
 * member is reset before RunOptionsSheet returns.
 */
#include "Applet.h"
#include "AppletModule.h"
#include "CommonControls.h"
#include "SheetPages.h"
#include "../pages/AdvancedOptions.h"
#include "../pages/GeneralOptions.h"
#include "../pages/StatusDialog.h"
#include "../pages/StatusText.h"
#include "../pages/SystemOptions.h"
#include <shobjidl.h>
#include <memory>

namespace velmora::ui {
namespace {
constexpr DWORD kServerContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
// The sheet callback gets no context of its own; one sheet runs at a time.
CQXAApplet* g_running = nullptr;
}  // namespace

// Returns S_FALSE when the status is already settled, and then shows no dialog. Otherwise a status
// dialog stays up until the service becomes interactive or can no longer be reached.
HRESULT CQXAApplet::WaitForServerReady() {
    if (!server_) return E_FAIL;
    ServerStatus status = ssUnknown;
    HRESULT hr = server_->get_Status(&status);
    if (FAILED(hr)) return hr;
    if (IsSettledStatus(status)) return S_FALSE;
    std::unique_ptr<CStatusDialog> dialog(new (std::nothrow) CStatusDialog(server_.Get(), sheet_, false));
    if (!dialog) return E_OUTOFMEMORY;
    dialog->Show(0);
    dialog->WaitForState(ssInteractive);
    bool gone = dialog->Unreachable();
    dialog->Close();
    // A service that ended while we waited is reported, not waited for.
    return gone ? HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) : S_OK;
}

void CQXAApplet::AddExtensionPages(ICollection* extensions, long count) {
    // The collection is indexed from 1, and the key argument is marked as omitted in the usual COM
    // way. An item that fails any step (no object, no IQXAServerExtension, no settings class, no
    // in-process page provider) is skipped, and the next one is tried.
    for (long j = 1; j <= count; ++j) {
        VARIANT index, key;
        V_VT(&index) = VT_I4;
        V_I4(&index) = j;
        V_VT(&key) = VT_ERROR;
        V_ERROR(&key) = DISP_E_PARAMNOTFOUND;
        Variant item;
        if (FAILED(extensions->Item(index, key, item.Receive())) ||
            (item.Type() != VT_DISPATCH && item.Type() != VT_UNKNOWN) || !V_UNKNOWN(item.Get()))
            continue;
        ComPtr<IQXAServerExtension> extension;
        if (FAILED(V_UNKNOWN(item.Get())->QueryInterface(__uuidof(IQXAServerExtension), extension.ReceiveVoid())))
            continue;
        GUID settings = GUID_NULL;
        if (FAILED(extension->get_SettingsUI(&settings)) || IsEqualGUID(settings, GUID_NULL)) continue;
        ComPtr<IShellPropSheetExt> pages;
        if (FAILED(CoCreateInstance(settings, nullptr, CLSCTX_INPROC_SERVER, IID_IShellPropSheetExt,
                                    pages.ReceiveVoid())))
            continue;
        // Each page the provider hands back goes through AddExtensionPage with this applet as its
        // context, which is why pages_ must already be set.
        pages->AddPages(&AddExtensionPage, reinterpret_cast<LPARAM>(this));
    }
}

HRESULT CQXAApplet::RunOptionsSheet() {
    HRESULT hr = CoCreateInstance(CLSID_QXAServer, nullptr, kServerContext, __uuidof(IQXAServer), server_.ReceiveVoid());
    if (FAILED(hr)) return hr;
    hr = WaitForServerReady();
    if (FAILED(hr)) {
        server_.Reset();
        return hr;
    }

    // A service without extensions (no list at all, or an empty one) still gets its sheet.
    ComPtr<IDispatch> extensionsDispatch;
    ComPtr<ICollection> extensions;
    long count = 0;
    if (SUCCEEDED(server_->get_Extensions(extensionsDispatch.Receive())) && extensionsDispatch &&
        SUCCEEDED(extensionsDispatch.As(&extensions)) && FAILED(extensions->get_Count(&count)))
        count = 0;
    if (count < 0) count = 0;

    HINSTANCE resources = AppletResourceInstance();
    // One entry per extension beyond the three own pages: with two extensions the capacity is 5,
    // and a sixth page is refused by SheetPages::Add.
    std::unique_ptr<SheetPages> pages(new (std::nothrow) SheetPages(static_cast<UINT>(count) + 3));
    if (!pages) return E_OUTOFMEMORY;
    pages_ = pages.get();

    CQXAOptionsPropSheet* own[3] = {};
    own[0] = new (std::nothrow) CQXAGeneralOptions(this);
    ComObject<CQXASystemOptions>* system = nullptr;
    if (SUCCEEDED(ComObject<CQXASystemOptions>::Create(&system, this))) own[1] = system;
    own[2] = new (std::nothrow) CQXAAdvancedOptions(this);
    const UINT dialogs[3] = {IDD_GENERAL_PAGE, IDD_SYSTEM_PAGE, IDD_ADVANCED_PAGE};
    hr = S_OK;
    // The first own page that could not be created stops the loop with E_OUTOFMEMORY. The sheet is
    // then not shown, but the pages that do exist are still released below.
    for (int i = 0; i < 3; ++i) {
        if (!own[i]) {
            hr = E_OUTOFMEMORY;
            break;
        }
        PROPSHEETPAGEA page = MakeOwnPage(resources, dialogs[i], own[i]->GetDialogProc(), reinterpret_cast<LPARAM>(own[i]));
        pages->Add(&page);
    }

    if (SUCCEEDED(hr)) {
        if (extensions) AddExtensionPages(extensions.Get(), count);
        PROPSHEETHEADERA header = MakeSheetHeader(resources, *pages, &OptionsSheetCallback);
        // Set only while the sheet runs, so that OptionsSheetCallback can store the sheet window
        // in this applet.
        g_running = this;
        INT_PTR result = ShowPropertySheet(&header);
        g_running = nullptr;
        // -1 is the sheet's failure result; when no error code was left, E_FAIL is returned rather
        // than a success.
        if (result == -1) {
            DWORD error = GetLastError();
            hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
        }
        sheet_ = nullptr;
    }

    for (CQXAOptionsPropSheet* page : own)
        if (page) page->ReleasePage();
    pages_ = nullptr;
    extensions.Reset();
    extensionsDispatch.Reset();
    server_.Reset();
    return hr;
}

BOOL CALLBACK CQXAApplet::AddExtensionPage(HPROPSHEETPAGE page, LPARAM applet) {
    auto* self = reinterpret_cast<CQXAApplet*>(applet);
    if (!self || !self->pages_) return FALSE;
    // The contract hands a complete page description, not a page handle.
    return self->pages_->Add(reinterpret_cast<const PROPSHEETPAGEA*>(page)) ? TRUE : FALSE;
}

int CALLBACK CQXAApplet::OptionsSheetCallback(HWND window, UINT message, LPARAM) {
    if (message == PSCB_INITIALIZED && g_running) g_running->sheet_ = window;
    return 0;
}

}  // namespace velmora::ui
