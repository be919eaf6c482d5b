// The applet's opening time: from CPlApplet's double-click message to the options sheet's first
// paint, with the service running, beside the floor: a bare property sheet of as many empty pages
// from the same common controls that makes the cross-process calls the applet's sheet makes
// before it paints (the root object created, its status, its extension list, the product version
// on the first page), opened and painted the same way. The same bare sheet without those calls is
// shown beside them, for what the calls cost. Runs alternate.
//   applet_bench.exe [--runs N]
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <cpl.h>
#include <prsht.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <objbase.h>
#include "QXACommSrv.h"
#include "Goal.h"

namespace {

LARGE_INTEGER g_painted;
bool g_seen = false;

// The first WM_PAINT that any window of a property sheet takes off the queue ends the measure.
LRESULT CALLBACK WatchPaint(int code, WPARAM wParam, LPARAM lParam) {
    auto* message = reinterpret_cast<MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && message->message == WM_PAINT && !g_seen) {
        HWND root = GetAncestor(message->hwnd, GA_ROOT);
        if (root && SendMessageA(root, PSM_GETTABCONTROL, 0, 0)) {
            QueryPerformanceCounter(&g_painted);
            g_seen = true;
            PostMessageA(root, WM_COMMAND, IDCANCEL, 0);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

template <class Open>
double TimeToFirstPaint(Open open) {
    double ms = -1;
    std::thread t([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, &WatchPaint, nullptr, GetCurrentThreadId());
        g_seen = false;
        LARGE_INTEGER start, frequency;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
        open();
        if (g_seen) ms = (g_painted.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart;
        UnhookWindowsHookEx(hook);
        CoUninitialize();
    });
    t.join();
    return ms;
}

// An empty child page: a DLGTEMPLATE with no items, no menu, the default class, a title.
struct EmptyPage {
    DLGTEMPLATE header;
    WORD menu, windowClass;
    wchar_t title[5];
};

// The calls the applet's sheet makes across processes before its first paint, in its order:
// the root object, its status (already interactive: no wait), the extension list with its
// count and each extension's settings class. The product version is read by the first page.
IQXAServer* ServerAsTheAppletReadsIt() {
    IQXAServer* server = nullptr;
    if (FAILED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                IID_IQXAServer, reinterpret_cast<void**>(&server))))
        return nullptr;
    ServerStatus status = ssUnknown;
    server->get_Status(&status);
    IDispatch* list = nullptr;
    ICollection* extensions = nullptr;
    long count = 0;
    if (SUCCEEDED(server->get_Extensions(&list)) && list &&
        SUCCEEDED(list->QueryInterface(IID_ICollection, reinterpret_cast<void**>(&extensions))) &&
        FAILED(extensions->get_Count(&count)))
        count = 0;
    for (long j = 1; j <= count; ++j) {
        VARIANT index, key, item;
        V_VT(&index) = VT_I4;
        V_I4(&index) = j;
        V_VT(&key) = VT_ERROR;
        V_ERROR(&key) = DISP_E_PARAMNOTFOUND;
        VariantInit(&item);
        if (SUCCEEDED(extensions->Item(index, key, &item)) && (V_VT(&item) == VT_DISPATCH || V_VT(&item) == VT_UNKNOWN) &&
            V_UNKNOWN(&item)) {
            IQXAServerExtension* extension = nullptr;
            if (SUCCEEDED(V_UNKNOWN(&item)->QueryInterface(IID_IQXAServerExtension, reinterpret_cast<void**>(&extension)))) {
                GUID settings = GUID_NULL;
                extension->get_SettingsUI(&settings);
                extension->Release();
            }
        }
        VariantClear(&item);
    }
    if (extensions) extensions->Release();
    if (list) list->Release();
    return server;
}

IQXAServer* g_server = nullptr;

INT_PTR CALLBACK EmptyPageProc(HWND, UINT message, WPARAM, LPARAM) {
    if (message == WM_INITDIALOG && g_server) {
        BSTR version = nullptr;
        g_server->get_ProductVersion(&version);
        SysFreeString(version);
        // Only the first page is made before the sheet paints.
        g_server = nullptr;
        return TRUE;
    }
    return message == WM_INITDIALOG;
}

std::wstring BinPath(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    p = p.substr(0, p.find_last_of(L'\\'));      // bench
    p = p.substr(0, p.find_last_of(L'\\') + 1);  // bin
    return p + name;
}

DWORD RunAndWait(std::wstring commandLine) {
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return ~0u;
    WaitForSingleObject(pi.hProcess, 180000);
    DWORD code = ~0u;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

void Summarize(const char* what, std::vector<double> v, double* median) {
    std::sort(v.begin(), v.end());
    *median = v.empty() ? 0 : v[v.size() / 2];
    printf("%-44s %8.1f ms [%.1f-%.1f]\n", what, *median, v.empty() ? 0 : v.front(), v.empty() ? 0 : v.back());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);

    // The service, registered and running on the controller simulator (COM1).
    std::wstring service = L"\"" + BinPath(L"QXACommSrv.exe") + L"\" ";
    RunAndWait(service + L"/UnregServer");
    DeleteFileW(BinPath(L"QXAINFO.DAT").c_str());
    if (RunAndWait(service + L"/RegServer") != 0) {
        fprintf(stderr, "the service did not register\n");
        return 1;
    }
    HMODULE applet = LoadLibraryW(BinPath(L"QXACommSrvUI.dll").c_str());
    auto cpl = applet ? reinterpret_cast<APPLET_PROC>(GetProcAddress(applet, "CPlApplet")) : nullptr;
    if (!cpl) {
        fprintf(stderr, "no applet\n");
        return 1;
    }
    // The first double-click starts the service through COM and waits until it is interactive;
    // it is not counted.
    cpl(nullptr, CPL_INIT, 0, 0);
    TimeToFirstPaint([&] { cpl(nullptr, CPL_DBLCLK, 0, 0); });

    // The floor uses the applet's own manifest, so both sheets come from the same controls.
    ACTCTXA request = {sizeof request};
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.hModule = applet;
    request.lpResourceName = MAKEINTRESOURCEA(2);
    HANDLE context = CreateActCtxA(&request);
    EmptyPage page = {};
    page.header.style = WS_CHILD | WS_CAPTION | DS_CONTROL;
    page.header.cx = 250;
    page.header.cy = 150;
    wcscpy(page.title, L"Page");
    auto sheet = [&](bool calls) {
        ULONG_PTR cookie = 0;
        if (context != INVALID_HANDLE_VALUE) ActivateActCtx(context, &cookie);
        HMODULE controls = LoadLibraryA("comctl32.dll");
        using Show = INT_PTR(WINAPI*)(PROPSHEETHEADERA*);
        auto show = reinterpret_cast<Show>(GetProcAddress(controls, "PropertySheetA"));
        IQXAServer* server = nullptr;
        if (calls) g_server = server = ServerAsTheAppletReadsIt();
        PROPSHEETPAGEA pages[3] = {};
        for (auto& p : pages) {
            p.dwSize = PROPSHEETPAGEA_V1_SIZE;
            p.dwFlags = PSP_DLGINDIRECT;
            p.pResource = &page.header;
            p.pfnDlgProc = &EmptyPageProc;
        }
        PROPSHEETHEADERA header = {};
        header.dwSize = PROPSHEETHEADERA_V1_SIZE;
        header.dwFlags = PSH_PROPSHEETPAGE;
        header.pszCaption = "Floor";
        header.nPages = 3;
        header.ppsp = pages;
        if (show && (server || !calls)) show(&header);
        g_server = nullptr;
        if (server) server->Release();
        if (cookie) DeactivateActCtx(0, cookie);
    };

    std::vector<double> appletTimes, floorTimes, bareTimes;
    for (int i = 0; i < runs; ++i) {
        double a = -1, f = -1, b = -1;
        // Each goes first in turn: none always follows another.
        for (int k = 0; k < 3; ++k) {
            switch ((i + k) % 3) {
            case 0: a = TimeToFirstPaint([&] { cpl(nullptr, CPL_DBLCLK, 0, 0); }); break;
            case 1: f = TimeToFirstPaint([&] { sheet(true); }); break;
            default: b = TimeToFirstPaint([&] { sheet(false); }); break;
            }
        }
        if (a >= 0) appletTimes.push_back(a);
        if (f >= 0) floorTimes.push_back(f);
        if (b >= 0) bareTimes.push_back(b);
    }
    cpl(nullptr, CPL_EXIT, 0, 0);
    double am = 0, fm = 0, bm = 0;
    Summarize("applet: double-click -> sheet's first paint", appletTimes, &am);
    Summarize("floor: bare sheet making the same calls", floorTimes, &fm);
    printf("ratio %s, %d runs each\n", RatioAgainst(fm > 0 ? am / fm : 0.0, 1.50).c_str(), runs);
    Summarize("bare sheet without the calls (for reading)", bareTimes, &bm);

    RunAndWait(L"net.exe stop QXACommSrv");
    RunAndWait(service + L"/UnregServer");
    DeleteFileW(BinPath(L"QXAINFO.DAT").c_str());
    return appletTimes.size() == static_cast<size_t>(runs) && floorTimes.size() == static_cast<size_t>(runs) &&
                   bareTimes.size() == static_cast<size_t>(runs)
               ? 0
               : 1;
}
