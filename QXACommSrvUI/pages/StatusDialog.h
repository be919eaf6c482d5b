// The small modeless window that shows the service's progress while the applet waits for it,
// while the System page restarts it and while a download runs.
#pragma once
#include <com/Holders.h>
#include "QXACommSrv.h"

namespace velmora::ui {

class StatusSink;

class CStatusDialog {
public:
    CStatusDialog(IQXAServer* server, HWND parent, bool marquee);
    ~CStatusDialog();
    CStatusDialog(const CStatusDialog&) = delete;
    CStatusDialog& operator=(const CStatusDialog&) = delete;

    // Mode 0 shows the current status; any other mode shows that status as the step under way.
    void Show(long mode);
    // Pumps messages until the status reaches `target` or beyond (a stop or failure ends it too),
    // or the service can no longer be asked. True unless it failed or is gone.
    bool WaitForState(long target);
    void UpdateStatus();
    void Close();

    HWND Window() const { return window_; }
    long CurrentStatus() const { return status_; }
    bool Unreachable() const { return unreachable_; }

private:
    friend class StatusSink;
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void ShowStatus(long status);
    void OnStatusEvent();

    ComPtr<IQXAServer> server_;
    HWND parent_;
    HWND window_ = nullptr;
    long status_ = 0;
    bool marquee_;
    bool unreachable_ = false;
    StatusSink* sink_ = nullptr;
};

}  // namespace velmora::ui
