// Brings the prefix's desktop up whole and keeps it up until the prefix's server ends.
//
// With no display, Wine starts the desktop process when a program first needs the desktop and
// ends it a second after the last program has left. That process makes the desktop window first
// and the message-window parent a moment later; a thread that asks in between keeps "no
// message-window parent" for good, and a COM apartment on that thread gets no window, so every
// call into it waits for ever. While this program lives, the desktop process never ends, so no
// program of the run meets one half started.
//
// Prints "ready" once a thread of its own has made a message-only window, which needs both
// halves of the desktop, then waits. A second one started while the first lives prints "ready"
// when the first has, and leaves.
#include <windows.h>
#include <stdio.h>

namespace {

const wchar_t kClass[] = L"VelmoraDesktopKeeper";

DWORD WINAPI Keep(void* made)
{
    HWND window = CreateWindowExW(0, kClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (!window || !GetAncestor(window, GA_PARENT)) {
        if (window)
            DestroyWindow(window);
        return 1;
    }
    SetEvent(static_cast<HANDLE>(made));
    // Answers what is sent to the window until the prefix's server ends the process.
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

}  // namespace

int main()
{
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"VelmoraDesktopKeeperReady");
    if (!ready)
        return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        WaitForSingleObject(ready, INFINITE);
        printf("ready\n");
        return 0;
    }
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = kClass;
    if (!RegisterClassW(&wc))
        return 1;
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A thread keeps whatever the desktop told it first: each try is a thread that has not asked.
    for (;;) {
        HANDLE thread = CreateThread(nullptr, 0, &Keep, made, 0, nullptr);
        if (!thread)
            return 1;
        HANDLE both[] = {made, thread};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
            SetEvent(ready);
            printf("ready\n");
            fflush(stdout);
            WaitForSingleObject(thread, INFINITE);
            return 0;
        }
        CloseHandle(thread);
        Sleep(100);
    }
}
