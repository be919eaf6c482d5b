/*
 * The Advanced page reads three option flags from the server into its check boxes. Any click on
 * one of those boxes marks the page modified, and PSN_APPLY writes the flags back and saves the
 * setup. The two download buttons work only while the server reports ssInteractive. Each starts a
 * download and runs a local message loop, showing a marquee status dialog, until the server
 * reports the download completed or failed. The last-download dates are refreshed each time the
 * page is shown and after a completed download.
 */
#include "AdvancedOptions.h"
#include "StatusDialog.h"
#include "../applet/AppletModule.h"
#include <com/Holders.h>

namespace velmora::ui {
namespace {
// Identifies the page's polling timer so the loop can recognise its own ticks.
constexpr UINT_PTR kDownloadTimer = 0x5644;
constexpr UINT kDownloadPollMs = 250;

VARIANT_BOOL Checked(HWND window, int id) {
    // Only BST_CHECKED counts as true; an indeterminate box is written as false.
    return IsDlgButtonChecked(window, id) == BST_CHECKED ? VARIANT_TRUE : VARIANT_FALSE;
}
}  // namespace

void CQXAAdvancedOptions::ShowDownloads() {
    IQXAServer* server = Server();
    if (!server) return;
    ServerStatus status = ssUnknown;
    // A failed status read counts as not interactive, so both buttons are disabled.
    BOOL interactive = SUCCEEDED(server->get_Status(&status)) && status == ssInteractive;
    EnableWindow(GetDlgItem(window_, IDC_ADVANCED_SETUP_NOW), interactive);
    EnableWindow(GetDlgItem(window_, IDC_ADVANCED_NAMES_NOW), interactive);
    Variant when;
    if (SUCCEEDED(server->get_SetupLastDownload(when.Receive())))
        SetDlgItemTextA(window_, IDC_ADVANCED_SETUP_LAST, DownloadDateText(*when.Get()).c_str());
    if (SUCCEEDED(server->get_NamesLastDownload(when.Receive())))
        SetDlgItemTextA(window_, IDC_ADVANCED_NAMES_LAST, DownloadDateText(*when.Get()).c_str());
}

void CQXAAdvancedOptions::DownloadNow(bool names) {
    IQXAServer* server = Server();
    if (!server) return;
    CStatusDialog progress(server, window_, true);
    // A nonzero mode shows that status right away instead of asking the server.
    progress.Show(names ? ssLoadingNames : ssLoadingSetup);
    if (names)
        server->DownloadNamesNow(VARIANT_TRUE);
    else
        server->DownloadSetupNow(VARIANT_TRUE);
    // The timer wakes the loop when no message comes, so a finished or failed download (or a
    // service that went away) ends the wait.
    UINT_PTR timer = SetTimer(window_, kDownloadTimer, kDownloadPollMs, nullptr);
    DownloadStatus status = dsUnknown;
    HRESULT hr = S_OK;
    MSG message;
    for (;;) {
        hr = names ? server->get_DownloadNamesStatus(&status) : server->get_DownloadSetupStatus(&status);
        // The status is read before each wait, so a download that finished at once ends the loop
        // without waiting.
        if (FAILED(hr) || status == dsCompleted || status == dsFailure) break;
        BOOL got = GetMessageA(&message, nullptr, 0, 0);
        // GetMessageA returned WM_QUIT. It is posted again so the outer message loop also ends.
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (got < 0) break;
        // The page's own ticks only wake the loop and are not dispatched.
        if (message.message == WM_TIMER && message.hwnd == window_ && message.wParam == kDownloadTimer) continue;
        DispatchMessageA(&message);
    }
    if (timer) KillTimer(window_, kDownloadTimer);
    // The date is refreshed only on completion; a failure leaves the old date shown.
    if (SUCCEEDED(hr) && status == dsCompleted) {
        Variant when;
        if (names ? SUCCEEDED(server->get_NamesLastDownload(when.Receive()))
                  : SUCCEEDED(server->get_SetupLastDownload(when.Receive())))
            SetDlgItemTextA(window_, names ? IDC_ADVANCED_NAMES_LAST : IDC_ADVANCED_SETUP_LAST,
                            DownloadDateText(*when.Get()).c_str());
    }
    progress.Close();
}

void CQXAAdvancedOptions::Apply() {
    IQXAServer* server = Server();
    if (!server) return;
    server->put_DownloadSetup(Checked(window_, IDC_ADVANCED_DOWNLOAD_SETUP));
    server->put_DownloadNames(Checked(window_, IDC_ADVANCED_DOWNLOAD_NAMES));
    server->put_SetControllerTime(Checked(window_, IDC_ADVANCED_SET_TIME));
    server->SaveSetup();
    // Clears the flag and tells the sheet the page has nothing left to apply.
    SetModified(false);
}

INT_PTR CALLBACK CQXAAdvancedOptions::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages that arrive before WM_INITDIALOG, which the page ignores.
    auto* page = FromWindow<CQXAAdvancedOptions>(window, message, lParam);
    if (!page) return FALSE;
    switch (message) {
    case WM_INITDIALOG: {
        IQXAServer* server = page->Server();
        // Each flag starts false, so a failed read leaves its box unchecked.
        VARIANT_BOOL flag = VARIANT_FALSE;
        if (server && SUCCEEDED(server->get_DownloadSetup(&flag)) && flag == VARIANT_TRUE)
            CheckDlgButton(window, IDC_ADVANCED_DOWNLOAD_SETUP, BST_CHECKED);
        flag = VARIANT_FALSE;
        if (server && SUCCEEDED(server->get_DownloadNames(&flag)) && flag == VARIANT_TRUE)
            CheckDlgButton(window, IDC_ADVANCED_DOWNLOAD_NAMES, BST_CHECKED);
        flag = VARIANT_FALSE;
        if (server && SUCCEEDED(server->get_SetControllerTime(&flag)) && flag == VARIANT_TRUE)
            CheckDlgButton(window, IDC_ADVANCED_SET_TIME, BST_CHECKED);
        // Set after the boxes are filled; SetModified sends the sheet nothing while window_ is
        // null.
        page->window_ = window;
        return TRUE;
    }
    case WM_SHOWWINDOW:
        // A nonzero wParam means the page is being shown, so status and dates are read again each
        // time it appears.
        if (wParam) page->ShowDownloads();
        return FALSE;
    case WM_COMMAND:
        if (HIWORD(wParam) != BN_CLICKED) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_ADVANCED_DOWNLOAD_SETUP:
        case IDC_ADVANCED_DOWNLOAD_NAMES:
        case IDC_ADVANCED_SET_TIME:
            page->SetModified(true);
            return TRUE;
        case IDC_ADVANCED_SETUP_NOW:
            page->DownloadNow(false);
            return TRUE;
        case IDC_ADVANCED_NAMES_NOW:
            page->DownloadNow(true);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_NOTIFY:
        switch (reinterpret_cast<NMHDR*>(lParam)->code) {
        case PSN_HELP:
            page->ShowHelp();
            return TRUE;
        case PSN_APPLY:
            // Writes only when something changed, but always reports success through
            // DWLP_MSGRESULT so the sheet can close.
            if (page->Modified()) page->Apply();
            SetResult(window, PSNRET_NOERROR);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

}  // namespace velmora::ui
