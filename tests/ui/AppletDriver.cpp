/*
 * Drives a Control Panel applet from a test. AppletRun makes the applet's init, double-click and
 * exit calls on a thread of its own, and a CBT hook on that thread records each message box's
 * title and text, then presses its OK. The test's thread finds the sheet among that thread's
 * windows and works it with property-sheet messages, allowing long timeouts for the pages' own
 * work. TakeMessageBoxes hands over the records under a mutex it shares with the hook. Photograph
 * saves a crop of the screen around a window by starting a host capture program.
 */
#include "AppletDriver.h"
#include "TestPaths.h"
#include <commctrl.h>
#include <prsht.h>
#include <shlwapi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Two minutes for page changes, Apply and OK, since each waits for the pages to answer.
constexpr DWORD kApplyTimeoutMs = 120000;

std::mutex g_boxLock;
std::vector<std::string> g_boxes;

// A message box here is a #32770 dialog with an OK button that does not answer PSM_GETTABCONTROL;
// that last check keeps the property sheet, also a #32770 dialog with OK, from being taken for
// one.
bool IsMessageBox(HWND w) {
    char cls[64] = "";
    GetClassNameA(w, cls, sizeof cls);
    if (strcmp(cls, "#32770") != 0 || !GetDlgItem(w, IDOK)) return false;
    return SendMessageA(w, PSM_GETTABCONTROL, 0, 0) == 0;
}

LRESULT CALLBACK AnswerMessageBoxes(int code, WPARAM wParam, LPARAM lParam) {
    // HCBT_ACTIVATE comes just before a window on the hooked thread is activated, so the box's
    // text is recorded as it first shows.
    if (code == HCBT_ACTIVATE) {
        HWND w = reinterpret_cast<HWND>(wParam);
        if (IsMessageBox(w)) {
            std::string text = WindowText(w) + ": ";
            EnumChildWindows(w, [](HWND child, LPARAM out) -> BOOL {
                char cls[32] = "";
                GetClassNameA(child, cls, sizeof cls);
                if (StrStrIA(cls, "Static")) *reinterpret_cast<std::string*>(out) += WindowText(child);
                return TRUE;
            }, reinterpret_cast<LPARAM>(&text));
            {
                std::lock_guard<std::mutex> guard(g_boxLock);
                g_boxes.push_back(text);
            }
            // Posted rather than sent, so the box's own message loop handles the click after the
            // hook has returned.
            PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(w, IDOK)));
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

std::string WindowText(HWND w) {
    char text[1024] = "";
    GetWindowTextA(w, text, sizeof text);
    return text;
}

std::vector<std::string> TakeMessageBoxes() {
    std::lock_guard<std::mutex> guard(g_boxLock);
    std::vector<std::string> out;
    out.swap(g_boxes);
    return out;
}

AppletRun::AppletRun(APPLET_PROC applet) {
    // thread_id_ and done_ are atomic because the test's thread reads them while this thread
    // writes them.
    thread_ = std::thread([this, applet] {
        thread_id_ = GetCurrentThreadId();
        HHOOK hook = SetWindowsHookExA(WH_CBT, &AnswerMessageBoxes, nullptr, GetCurrentThreadId());
        applet(nullptr, CPL_INIT, 0, 0);
        applet(nullptr, CPL_DBLCLK, 0, 0);
        applet(nullptr, CPL_EXIT, 0, 0);
        UnhookWindowsHookEx(hook);
        done_ = true;
    });
}

HWND AppletRun::WaitForSheet() {
    // Polls every 100 ms for up to 600 rounds, about a minute, and stops early once the applet's
    // thread has ended; the sheet is a visible window that answers PSM_GETTABCONTROL with a tab
    // control.
    for (int i = 0; i < 600 && !done_; ++i) {
        HWND found = nullptr;
        EnumThreadWindows(thread_id_, [](HWND w, LPARAM out) -> BOOL {
            DWORD_PTR tabs = 0;
            if (IsWindowVisible(w) && SendMessageTimeoutA(w, PSM_GETTABCONTROL, 0, 0, SMTO_NORMAL, 5000, &tabs) && tabs) {
                *reinterpret_cast<HWND*>(out) = w;
                return FALSE;
            }
            return TRUE;
        }, reinterpret_cast<LPARAM>(&found));
        if (found) return sheet_ = found;
        Sleep(100);
    }
    return nullptr;
}

int AppletRun::PageCount() {
    HWND tabs = reinterpret_cast<HWND>(SendMessageA(sheet_, PSM_GETTABCONTROL, 0, 0));
    return static_cast<int>(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0));
}

HWND AppletRun::ShowPage(int index) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(sheet_, PSM_SETCURSEL, static_cast<WPARAM>(index), 0, SMTO_NORMAL, kApplyTimeoutMs, &result);
    return Current();
}

HWND AppletRun::Current() { return reinterpret_cast<HWND>(SendMessageA(sheet_, PSM_GETCURRENTPAGEHWND, 0, 0)); }

void AppletRun::Apply() {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(sheet_, PSM_APPLY, 0, 0, SMTO_NORMAL, kApplyTimeoutMs, &result);
}

void AppletRun::PressOk() {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(sheet_, PSM_PRESSBUTTON, PSBTN_OK, 0, SMTO_NORMAL, kApplyTimeoutMs, &result);
}

void AppletRun::Close() {
    if (!thread_.joinable()) return;
    // Cancel is posted only when a sheet was found and the applet has not ended; join then waits
    // for the applet's exit call to return.
    if (sheet_ && !done_) PostMessageA(sheet_, WM_COMMAND, IDCANCEL, 0);
    thread_.join();
}

void Photograph(HWND window, const char* name) {
    const char* dir = getenv("UI_SHOTS_DIR");
    if (!dir || !*dir || !window) return;
    UpdateWindow(window);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(700);
    RECT r;
    GetWindowRect(window, &r);
    std::string file = std::string(dir) + "/" + name + ".png";
    // The Windows-side name of the same file, used to delete the old picture and to watch the new
    // one grow.
    std::string winFile = "Z:" + file;
    for (char& c : winFile)
        if (c == '/') c = '\\';
    DeleteFileA(winFile.c_str());
    char geometry[64];
    snprintf(geometry, sizeof geometry, "%ldx%ld+%ld+%ld", r.right - r.left, r.bottom - r.top, r.left, r.top);
    std::string command = "Z:\\usr\\bin\\import -window root -crop " + std::string(geometry) + " +repage " + file;
    if (!StartHostProgram(command)) return;
    // The picture is there once its size stops changing.
    LONGLONG last = -1;
    // Polls up to 100 times at 200 ms intervals; two equal nonzero sizes in a row end the wait.
    for (int i = 0; i < 100; ++i) {
        Sleep(200);
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(winFile.c_str(), GetFileExInfoStandard, &data)) continue;
        LONGLONG size = (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > 0 && size == last) break;
        last = size;
    }
}
