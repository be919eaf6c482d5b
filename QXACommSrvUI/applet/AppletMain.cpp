// The library's entry points: the Control Panel's CPlApplet and the in-process COM server of
// the two handler settings pages.
#include "Applet.h"
#include "AppletModule.h"
#include "CommonControls.h"
#include "../handlers/CommHandlerNetworkUI.h"
#include "../handlers/CommHandlerSerialUI.h"
#include <com/ComObject.h>
#include <com/Registrar.h>
#include <helpers/CommonHelpers.h>
#include <cpl.h>
#include <cstring>

using namespace velmora;
using namespace velmora::ui;

namespace {

const ClassEntry kClasses[] = {
    CLASS_ENTRY(CLSID_QXACommHandlerSerialUI, CQXACommHandlerSerialUI),
    CLASS_ENTRY(CLSID_QXACommHandlerNetworkUI, CQXACommHandlerNetworkUI),
    {nullptr, nullptr},
};

constexpr UINT kSerialScript = 101;
constexpr UINT kNetworkScript = 102;  // also the Control Panel's entries

std::vector<Replacement> Replacements() {
    return {{L"CLSID_SERIALUI", GuidString(CLSID_QXACommHandlerSerialUI)},
            {L"CLSID_NETWORKUI", GuidString(CLSID_QXACommHandlerNetworkUI)}};
}

LONG DoubleClick() {
    // The display is brought up first, outside any library's start-up: the common controls
    // register their classes while the loader is busy loading them.
    HDC screen = GetDC(nullptr);
    if (screen) ReleaseDC(nullptr, screen);
    ActivationScope context;
    InitControls(ICC_WIN95_CLASSES | ICC_INTERNET_CLASSES | ICC_PROGRESS_CLASS);
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HRESULT hr;
    {
        CQXAApplet applet;
        hr = applet.RunOptionsSheet();
    }
    if (FAILED(hr) && ShowErrorMessage(nullptr, hr, nullptr, MB_OK) < 0) {
        // A failure without a text of its own still says that the service could not be used.
        char text[256] = "";
        LoadStringA(AppletResourceInstance(), IDS_SERVICE_UNREACHABLE, text, sizeof text);
        MessageBoxA(nullptr, text, nullptr, MB_OK);
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

void CopyString(UINT id, char* out, size_t size) {
    out[0] = '\0';
    LoadStringA(AppletResourceInstance(), id, out, static_cast<int>(size));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ComModule::SetInstance(instance);
        SetAppletModules(instance, nullptr);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) LONG APIENTRY CPlApplet(HWND, UINT message, LPARAM, LPARAM lParam2) {
    switch (message) {
    case CPL_INIT:
        return 1;
    case CPL_GETCOUNT:
        return 1;
    case CPL_INQUIRE: {
        auto* info = reinterpret_cast<CPLINFO*>(lParam2);
        if (!info) return 1;
        info->idIcon = IDI_VELMORA;
        info->idName = 0;
        info->idInfo = 0;
        info->lData = 0;
        return 0;
    }
    case CPL_DBLCLK:
        return DoubleClick();
    case CPL_STARTWPARMSA:
    case CPL_STARTWPARMSW:
        // Not handled: a launcher that passes its command line first double-clicks only then.
        return 0;
    case CPL_STOP:
    case CPL_EXIT:
        return 0;
    case CPL_NEWINQUIRE: {
        auto* info = reinterpret_cast<NEWCPLINFOA*>(lParam2);
        if (!info) return 1;
        memset(info, 0, sizeof *info);
        info->dwSize = sizeof *info;
        info->hIcon = LoadIconA(AppletResourceInstance(), MAKEINTRESOURCEA(IDI_VELMORA));
        if (!info->hIcon) info->hIcon = LoadIconA(AppletModule(), MAKEINTRESOURCEA(IDI_VELMORA));
        CopyString(IDS_APPLET_NAME, info->szName, sizeof info->szName);
        CopyString(IDS_APPLET_DESCRIPTION, info->szInfo, sizeof info->szInfo);
        return 0;
    }
    default:
        return -1;
    }
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return GetClassObjectFromTable(kClasses, clsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return ComModule::LockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    RETURN_IF_FAILED(RunRegistryScript(ComModule::Instance(), kSerialScript, true, Replacements()));
    return RunRegistryScript(ComModule::Instance(), kNetworkScript, true, Replacements());
}

STDAPI DllUnregisterServer() {
    HRESULT serial = RunRegistryScript(ComModule::Instance(), kSerialScript, false, Replacements());
    HRESULT network = RunRegistryScript(ComModule::Instance(), kNetworkScript, false, Replacements());
    return FAILED(serial) ? serial : network;
}
