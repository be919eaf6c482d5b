// The Control Panel applet opened as the Control Panel opens it, against the running service, and
// pictures of its sheet: the System page, and each page an extension adds (the main job's last
// step, on its virtual display).
//   applet_shot.exe <QXACommSrvUI.dll> <name>
// The pictures go to UI_SHOTS_DIR: <name>.png (the System page) and <name>-<page>.png. Prints the
// sheet's pages, the service's status as the System page shows it, each picture's file and any
// message box the applet showed; exit code 0 when the sheet opened.
#include "AppletDriver.h"
#include "QXACommSrvResIds.h"

#include <commctrl.h>
#include <prsht.h>
#include <cctype>
#include <cstdio>
#include <string>

namespace {

HWND Descendant(HWND parent, int id) {
    struct Find { int id; HWND found; } find = {id, nullptr};
    EnumChildWindows(parent, [](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        if (GetDlgCtrlID(w) != f->id) return TRUE;
        f->found = w;
        return FALSE;
    }, reinterpret_cast<LPARAM>(&find));
    return find.found;
}

std::string TabText(HWND sheet, int index) {
    HWND tabs = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0));
    char text[128] = "";
    TCITEMA item = {};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    SendMessageA(tabs, TCM_GETITEMA, index, reinterpret_cast<LPARAM>(&item));
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: applet_shot <QXACommSrvUI.dll> <picture name>\n");
        return 2;
    }
    HMODULE module = LoadLibraryW(argv[1]);
    auto applet = module ? reinterpret_cast<APPLET_PROC>(GetProcAddress(module, "CPlApplet")) : nullptr;
    if (!applet) {
        fprintf(stderr, "applet_shot: the applet did not load (error %lu)\n", GetLastError());
        return 1;
    }
    const std::wstring wideName = argv[2];
    const std::string name(wideName.begin(), wideName.end());

    int rc = 1;
    {
        AppletRun run(applet);
        if (HWND sheet = run.WaitForSheet()) {
            const int pages = run.PageCount();
            std::string names;
            for (int i = 0; i < pages; ++i) names += (i ? ", " : "") + TabText(sheet, i);
            HWND system = run.ShowPage(1);
            printf("SHEET %d %s (%s); status: %s\n", pages, pages == 1 ? "page" : "pages", names.c_str(),
                   WindowText(Descendant(system, IDC_SYSTEM_STATUS)).c_str());
            Photograph(sheet, name.c_str());
            printf("PICTURE %s.png\n", name.c_str());
            // The applet's own pages are the first three; the extensions' follow.
            for (int i = 3; i < pages; ++i) {
                std::string page = name + "-";
                for (char c : TabText(sheet, i))
                    if (isalnum(static_cast<unsigned char>(c))) page += static_cast<char>(tolower(static_cast<unsigned char>(c)));
                run.ShowPage(i);
                Photograph(sheet, page.c_str());
                printf("PICTURE %s.png\n", page.c_str());
            }
            fflush(stdout);
            rc = 0;
        }
        run.Close();
    }
    for (const std::string& box : TakeMessageBoxes()) printf("MESSAGE %s\n", box.c_str());
    return rc;
}
