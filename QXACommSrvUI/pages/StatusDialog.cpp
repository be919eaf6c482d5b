/*
 * Shows a small status window with a progress bar while the server changes state. Show subscribes
 * a StatusSink to the server's events, creates and centres the window, and shows the first status.
 * Events are posted back to the window, and a 250 ms timer reads the status as well. WaitForState
 * runs a message loop until the status reaches a target, settles or can no longer be read. Close,
 * also run by the destructor, disconnects the sink before it destroys the window.
 */
#include "StatusDialog.h"
#include "StatusText.h"
#include "../applet/AppletModule.h"
#include <ServerCPSink.h>
#include <commctrl.h>
#include <new>

namespace velmora::ui {
namespace {
// Status is read again on this beat as well as on every event: a lost or late event, or a
// service that ended, never leaves the wait hanging.
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 250;
constexpr long kFailure = 128;
// Private message through which an event reaches the dialog's window.
constexpr UINT kStatusEvent = WM_APP + 1;
}  // namespace

// The dialog's sink of the root object's events: only the status change matters to it. The
// event arrives as an incoming call on the dialog's thread; the dialog reads the status once
// that call has returned.
class StatusSink : public CServerCPSink {
public:
    StatusSink(IUnknown* server, CStatusDialog* dialog) : CServerCPSink(server), dialog_(dialog) {}
    // After this, later events no longer reach the dialog.
    void Forget() { dialog_ = nullptr; }
    // The passed status is ignored; the dialog reads the current one itself.
    STDMETHODIMP OnServerStatusChange(ServerStatus) override {
        if (dialog_) dialog_->OnStatusEvent();
        return S_OK;
    }

private:
    CStatusDialog* dialog_;
};

CStatusDialog::CStatusDialog(IQXAServer* server, HWND parent, bool marquee)
    : server_(server), parent_(parent), marquee_(marquee) {}

CStatusDialog::~CStatusDialog() { Close(); }

void CStatusDialog::Show(long mode) {
    // The sink is made only once. If the allocation fails there are no events, and only polling
    // remains.
    if (server_ && !sink_) {
        sink_ = new (std::nothrow) StatusSink(server_.Get(), this);
        if (sink_) sink_->Advise();
    }
    window_ = CreateDialogParamA(AppletResourceInstance(), MAKEINTRESOURCEA(IDD_STATUS), parent_, &DialogProc,
                                 reinterpret_cast<LPARAM>(this));
    if (window_) {
        RECT own, around;
        GetWindowRect(window_, &own);
        if (!parent_ || !GetWindowRect(parent_, &around)) SystemParametersInfoA(SPI_GETWORKAREA, 0, &around, 0);
        // Centred over the parent or the work area: a 200-wide window over a 0 to 1000 area gets x
        // = 400.
        int x = around.left + ((around.right - around.left) - (own.right - own.left)) / 2;
        int y = around.top + ((around.bottom - around.top) - (own.bottom - own.top)) / 2;
        SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        HWND bar = GetDlgItem(window_, IDC_STATUS_PROGRESS);
        if (marquee_) {
            SetWindowLongA(bar, GWL_STYLE, GetWindowLongA(bar, GWL_STYLE) | PBS_MARQUEE);
            SendMessageA(bar, PBM_SETMARQUEE, TRUE, 100);
        } else {
            // Without a marquee the bar spans 1 to 5, and ShowStatus uses the status value as its
            // position.
            SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(1, 5));
        }
        ShowWindow(window_, SW_SHOW);
    }
    if (mode != 0) {
        status_ = mode;
        ShowStatus(mode);
    } else {
        UpdateStatus();
    }
}

void CStatusDialog::ShowStatus(long status) {
    const char* name = StatusName(status);
    // A status StatusName has no text for changes nothing on screen.
    if (!window_ || !name) return;
    SetDlgItemTextA(window_, IDC_STATUS_TEXT, name);
    if (!marquee_) SendDlgItemMessageA(window_, IDC_STATUS_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(status), 0);
    // Paints at once, since the caller may be busy in its own loop.
    UpdateWindow(window_);
}

void CStatusDialog::UpdateStatus() {
    ServerStatus status = ssUnknown;
    if (!server_ || FAILED(server_->get_Status(&status))) {
        // A missing server or a failed read marks the server unreachable, which ends any wait.
        unreachable_ = true;
        return;
    }
    status_ = status;
    // A kFailure status is stored but not displayed, so the last status text stays on screen.
    if (status_ == kFailure) return;
    ShowStatus(status_);
}

// Call after Show: the timer, events and text all depend on the window Show created.
bool CStatusDialog::WaitForState(long target) {
    if (window_) SetTimer(window_, kPollTimer, kPollMs, nullptr);
    MSG message;
    // Statuses are compared as numbers, so reaching the target means any status at or above it.
    while (!unreachable_ && status_ < target && !IsSettledStatus(status_)) {
        BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == 0) {
            // WM_QUIT is posted again so the outer loop also ends.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (got < 0) break;
        // Without a window of our own there is no timer: read the status after every message.
        if (!window_) UpdateStatus();
        DispatchMessageA(&message);
    }
    if (window_) KillTimer(window_, kPollTimer);
    // True unless the server became unreachable or reported kFailure.
    return !unreachable_ && status_ != kFailure;
}

void CStatusDialog::OnStatusEvent() {
    if (window_)
        PostMessageA(window_, kStatusEvent, 0, 0);
    else
        UpdateStatus();
}

void CStatusDialog::Close() {
    if (sink_) {
        StatusSink* sink = sink_;
        sink_ = nullptr;
        // Forget comes first so an event that arrives during Unadvise finds no dialog.
        sink->Forget();
        sink->Unadvise();
        sink->Release();
    }
    if (!window_) return;
    HWND window = window_;
    // window_ is cleared before destruction so later calls see no window.
    window_ = nullptr;
    ShowWindow(window, SW_HIDE);
    DestroyWindow(window);
}

INT_PTR CALLBACK CStatusDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CStatusDialog*>(GetWindowLongPtrA(window, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        return TRUE;
    case WM_TIMER:
        // Only the dialog's own poll timer triggers a read.
        if (self && wParam == kPollTimer) self->UpdateStatus();
        return TRUE;
    case kStatusEvent:
        if (self) self->UpdateStatus();
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace velmora::ui
