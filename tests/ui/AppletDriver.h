// Driving a Control Panel applet's real sheet from a test: the applet runs its sheet on a thread
// of its own, its message boxes are answered there by a hook and their texts kept, and the test's
// thread works the sheet by window messages. Also a picture of a window, when UI_SHOTS_DIR asks.
#pragma once
#include <windows.h>
#include <cpl.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

std::string WindowText(HWND w);

// Each message box shown since the last call, as "title: text", oldest first.
std::vector<std::string> TakeMessageBoxes();

class AppletRun {
public:
    explicit AppletRun(APPLET_PROC applet);
    ~AppletRun() { Close(); }
    AppletRun(const AppletRun&) = delete;
    AppletRun& operator=(const AppletRun&) = delete;

    // The sheet once it shows, or null when the applet ended without one.
    HWND WaitForSheet();
    int PageCount();
    // Asks the sheet for another page; the page being left may refuse. Returns the current page.
    HWND ShowPage(int index);
    HWND Current();
    // Presses Apply and waits for the pages' answer.
    void Apply();
    // Presses OK and waits for the pages' answer; the sheet closes unless a page refuses.
    void PressOk();
    // Cancels the sheet (when still open) and waits for the applet to end.
    void Close();

    bool Done() const { return done_; }
    DWORD ThreadId() const { return thread_id_; }
    HWND Sheet() const { return sheet_; }

private:
    std::thread thread_;
    std::atomic<DWORD> thread_id_{0};
    std::atomic<bool> done_{false};
    HWND sheet_ = nullptr;
};

// A picture of a window into UI_SHOTS_DIR/<name>.png; nothing when UI_SHOTS_DIR is not set.
void Photograph(HWND window, const char* name);
