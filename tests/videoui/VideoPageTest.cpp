// The video settings page in the Control Panel applet's real sheet under Wine on a virtual display,
// against the running service with the video extension (and the encoder and capture stand-in)
// registered: what the page shows, that leaving it unchanged writes and restarts nothing, that a
// stored device that is not plugged in is kept, and that a bad port changes nothing.
// With UI_SHOTS_DIR set, the page is also photographed there.
#include <winsock2.h>
#include "VistrelLib.h"
#include "VistrelResIds.h"
#include <com/Holders.h>
#include "AppletDriver.h"
#include <gtest/gtest.h>
#include <commctrl.h>
#include <cpl.h>
#include <shlwapi.h>
#include <shlobj.h>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::Variant;

namespace {

constexpr wchar_t kVistrelKey[] = L"SOFTWARE\\Corvella\\Vistrel";
constexpr wchar_t kStandInKey[] = L"SOFTWARE\\Corvella\\VelmoraTest\\MediaEncoder";

// The result is the directory of the running test executable with `name` appended. `name` may
// itself contain a subdirectory.
std::wstring BinPath(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L'\\') + 1) + name;
}

// The wait lasts at most 180000 ms (three minutes). ~0u means the process could not be started. A
// process still running after the wait reports STILL_ACTIVE instead of an exit code.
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

// The library is never freed, so it stays loaded for the rest of the test process. A missing
// export gives E_FAIL.
HRESULT CallExport(const std::wstring& dll, const char* name) {
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    auto fn = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(module, name));
    return fn ? fn() : E_FAIL;
}

// These helpers all work under HKEY_LOCAL_MACHINE, and their status codes are ignored.
void SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}
void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}
bool ValueExists(const wchar_t* key, const wchar_t* name) {
    return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}
std::wstring RegText(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t buf[512];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"<none>";
    return buf;
}
std::wstring Guid(REFGUID guid) {
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

// A negative index, such as CB_ERR when nothing is selected, gives an empty string. The ANSI
// message returns narrow text for comparison with std::string.
std::string ComboText(HWND combo, LRESULT index) {
    char text[256] = "";
    if (index >= 0) SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
    return text;
}
std::string Selected(HWND page, int id) {
    HWND combo = GetDlgItem(page, id);
    return ComboText(combo, SendMessageA(combo, CB_GETCURSEL, 0, 0));
}
std::vector<std::string> Entries(HWND page, int id) {
    HWND combo = GetDlgItem(page, id);
    std::vector<std::string> out;
    for (LRESULT i = 0, n = SendMessageA(combo, CB_GETCOUNT, 0, 0); i < n; ++i) out.push_back(ComboText(combo, i));
    return out;
}

// As the user types: the edit sends its EN_CHANGE to the page.
void Type(HWND page, int id, const char* text) {
    SendMessageA(GetDlgItem(page, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}
// CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE a user's choice would cause is
// sent to the page by hand. The failing ASSERT returns only from Choose, and the calling test then
// goes on.
void Choose(HWND page, int id, const char* text) {
    HWND combo = GetDlgItem(page, id);
    LRESULT at = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text));
    ASSERT_NE(at, CB_ERR) << text;
    SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    SendMessageA(page, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

// ---- The service with the video extension ------------------------------------------------

class VideoPage : public ::testing::Test {
protected:
    // The stored settings are written before the service and extension are registered. The tests
    // then expect to see exactly these values on the page and through IVistrel.
    static void SetUpTestSuite() {
        exe_ = BinPath(L"testbuild\\QXACommSrv.exe");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVistrelKey);
        // A stored video device that is not plugged in, whose name begins the names of two that are.
        SetString(kVistrelKey, L"VideoInput", L"Velmora Test");
        SetString(kVistrelKey, L"AudioInput", L"Velmora Test Audio");
        SetString(kVistrelKey, L"ConfigProfile", L"Velmora Test LAN");
        SetString(kVistrelKey, L"CustomURL", L"http://127.0.0.1:8089/");
        SetDword(kVistrelKey, L"Port", 8089);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
        // With Version 9, the default profile list is what the version test expects first. That
        // test sets it back to 9 when done.
        SetDword(kStandInKey, L"Version", 9);

        // Unregistering first and deleting QXAINFO.DAT clears anything left by an earlier run.
        Service(L"/UnregServer");
        DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
        // The && chain stops at the first failure. SetUp asserts registered_, so every test fails
        // with one message instead of crashing.
        registered_ = Service(L"/RegServer") == 0 &&
                      SUCCEEDED(CallExport(BinPath(L"standin\\EncoderStandIn.dll"), "DllRegisterServer")) &&
                      SUCCEEDED(CallExport(BinPath(L"Eventra.dll"), "DllRegisterServer")) &&
                      SUCCEEDED(CallExport(BinPath(L"Vistrel.dll"), "DllRegisterServer")) &&
                      SUCCEEDED(CallExport(BinPath(L"VistrelUI.dll"), "DllRegisterServer")) &&
                      SUCCEEDED(CallExport(BinPath(L"QXACommSrvUI.dll"), "DllRegisterServer"));
        module_ = LoadLibraryW(BinPath(L"QXACommSrvUI.dll").c_str());
        // applet_ stays null if the DLL or its CPlApplet export is missing, and SetUp asserts on
        // that.
        if (module_) applet_ = reinterpret_cast<APPLET_PROC>(GetProcAddress(module_, "CPlApplet"));
    }

    // The server is stopped through COM and then as a service. Unregistration runs in the reverse
    // order of registration before the settings keys are removed.
    static void TearDownTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            ComPtr<IQXAServer> server;
            if (SUCCEEDED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                           server.ReceiveVoid())))
                server->Stop();
        }
        CoUninitialize();
        RunAndWait(L"net.exe stop QXACommSrv");
        CallExport(BinPath(L"QXACommSrvUI.dll"), "DllUnregisterServer");
        CallExport(BinPath(L"VistrelUI.dll"), "DllUnregisterServer");
        CallExport(BinPath(L"Vistrel.dll"), "DllUnregisterServer");
        CallExport(BinPath(L"Eventra.dll"), "DllUnregisterServer");
        CallExport(BinPath(L"standin\\EncoderStandIn.dll"), "DllUnregisterServer");
        Service(L"/UnregServer");
        DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVistrelKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
    }

    // The executable path is quoted because it may contain spaces.
    static DWORD Service(const std::wstring& arguments) { return RunAndWait(L"\"" + exe_ + L"\" " + arguments); }

    void SetUp() override {
        ASSERT_TRUE(registered_) << "the service, the extension or the page did not register";
        ASSERT_NE(applet_, nullptr);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                   server_.ReceiveVoid()),
                  S_OK);
        ComPtr<IDispatch> d;
        ComPtr<ICollection> extensions;
        ASSERT_EQ(server_->get_Extensions(d.Receive()), S_OK);
        ASSERT_EQ(d.As(&extensions), S_OK);
        // VT_ERROR with DISP_E_PARAMNOTFOUND marks the second Item argument as omitted, so the
        // lookup is by name alone.
        VARIANT name, key;
        V_VT(&name) = VT_BSTR;
        V_BSTR(&name) = SysAllocString(L"vistrel");
        V_VT(&key) = VT_ERROR;
        V_ERROR(&key) = DISP_E_PARAMNOTFOUND;
        Variant item;
        HRESULT hr = extensions->Item(name, key, item.Receive());
        VariantClear(&name);
        ASSERT_EQ(hr, S_OK) << "the service has no video extension";
        ASSERT_EQ(V_UNKNOWN(item.Get())->QueryInterface(__uuidof(IVistrel), vistrel_.ReceiveVoid()), S_OK);
        // This empties the message boxes gathered before this test. Later calls then see only
        // boxes raised by this test.
        TakeMessageBoxes();
    }
    void TearDown() override {
        vistrel_.Reset();
        server_.Reset();
        CoUninitialize();
    }

    // "(null)" keeps a null BSTR apart from an empty name in the comparisons.
    std::wstring VideoInput() {
        Bstr s;
        vistrel_->get_VideoInput(s.Receive());
        return s.Get() ? s.Get() : L"(null)";
    }
    // -1 stays if get_Port fails to fill it in.
    long Port() {
        long port = -1;
        vistrel_->get_Port(&port);
        return port;
    }

    // Opens the sheet and shows the video page; *index receives its place.
    HWND OpenVideoPage(AppletRun& run, int* index) {
        // The search runs from the last page backwards. The video page is recognized by its port
        // control. nullptr means either that the sheet never appeared or that no page has that
        // control.
        if (!run.WaitForSheet()) return nullptr;
        for (int i = run.PageCount() - 1; i >= 0; --i) {
            HWND page = run.ShowPage(i);
            if (page && GetDlgItem(page, IDC_VISTREL_PORT)) {
                *index = i;
                return page;
            }
        }
        return nullptr;
    }

    // The static members are shared by every test in the suite and set once in SetUpTestSuite.
    // server_ and vistrel_ are made anew in each SetUp.
    static std::wstring exe_;
    static bool registered_;
    static HMODULE module_;
    static APPLET_PROC applet_;
    ComPtr<IQXAServer> server_;
    ComPtr<IVistrel> vistrel_;
};

std::wstring VideoPage::exe_;
bool VideoPage::registered_ = false;
HMODULE VideoPage::module_ = nullptr;
APPLET_PROC VideoPage::applet_ = nullptr;

TEST_F(VideoPage, RegistrationNamesTheClassItsProgIdsAndItsTypeLibrary) {
    GUID page = GUID_NULL;
    ASSERT_EQ(vistrel_->get_SettingsUI(&page), S_OK);
    const std::wstring clsid = L"CLSID\\" + Guid(page);
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid, nullptr), L"CVistrelUI Object");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid + L"\\InprocServer32", nullptr), BinPath(L"VistrelUI.dll"));
    // Lowercase "both" is expected here. RegText compares case-sensitively.
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid + L"\\InprocServer32", L"ThreadingModel"), L"both");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid + L"\\ProgID", nullptr), L"VistrelUI.VistrelUI.1");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, L"VistrelUI.VistrelUI\\CurVer", nullptr), L"VistrelUI.VistrelUI.1");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, L"VistrelUI.VistrelUI.1\\CLSID", nullptr), Guid(page));
    const std::wstring appId = RegText(HKEY_CLASSES_ROOT, L"AppID\\VistrelUI.DLL", L"AppID");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, L"AppID\\" + appId, nullptr), L"VistrelUI");
    const std::wstring typeLib = RegText(HKEY_CLASSES_ROOT, clsid + L"\\TypeLib", nullptr);
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, L"TypeLib\\" + typeLib + L"\\1.0", nullptr), L"VistrelUI 1.0 Type Library");

    // The class answers the sheet's interface and names itself from its type library.
    ComPtr<IProvideClassInfo> info;
    ASSERT_EQ(CoCreateInstance(page, nullptr, CLSCTX_INPROC_SERVER, IID_IProvideClassInfo, info.ReceiveVoid()), S_OK);
    ComPtr<ITypeInfo> type;
    ASSERT_EQ(info->GetClassInfo(type.Receive()), S_OK);
    Bstr name;
    ASSERT_EQ(type->GetDocumentation(MEMBERID_NIL, name.Receive(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name.Get(), L"CVistrelUI");
    ComPtr<IShellPropSheetExt> ext;
    EXPECT_EQ(info.As(&ext), S_OK);
    // Replacing pages is not supported: ReplacePage must answer E_NOTIMPL.
    EXPECT_EQ(ext->ReplacePage(0, nullptr, 0), E_NOTIMPL);
}

TEST_F(VideoPage, ShowsTheStoredSettingsAndLeavingItUnchangedWritesNothing) {
    AppletRun run(applet_);
    int index = -1;
    HWND page = OpenVideoPage(run, &index);
    ASSERT_NE(page, nullptr) << "no video page in the sheet; message boxes: " << TakeMessageBoxes().size();
    EXPECT_EQ(run.PageCount(), 4) << "three own pages and the video page";

    // The devices of the stand-in, after the choice of no device.
    auto video = Entries(page, IDC_VISTREL_VIDEO_INPUT);
    ASSERT_GE(video.size(), 3u);
    EXPECT_EQ(video[0], "(none)");
    EXPECT_NE(std::find(video.begin(), video.end(), "Velmora Test Capture"), video.end());
    EXPECT_NE(std::find(video.begin(), video.end(), "Velmora Test Camera"), video.end());
    // The stored name matches no device exactly: it is kept, not replaced by one it begins.
    EXPECT_EQ(Selected(page, IDC_VISTREL_VIDEO_INPUT), "Velmora Test");
    EXPECT_EQ(Selected(page, IDC_VISTREL_AUDIO_INPUT), "Velmora Test Audio");
    EXPECT_EQ(Entries(page, IDC_VISTREL_AUDIO_INPUT)[0], "(none)");
    EXPECT_EQ(Selected(page, IDC_VISTREL_PROFILE), "Velmora Test LAN");
    EXPECT_EQ(WindowText(GetDlgItem(page, IDC_VISTREL_PROFILE_TEXT)), "Stand-in profile Velmora Test LAN");
    EXPECT_EQ(WindowText(GetDlgItem(page, IDC_VISTREL_PORT)), "8089");
    EXPECT_EQ(WindowText(GetDlgItem(page, IDC_VISTREL_URL)), "http://127.0.0.1:8089/");
    EXPECT_EQ(Selected(page, IDC_VISTREL_TUNER_MODE), "Cable");
    Photograph(run.Sheet(), "video");

    // The extension saves its settings when it is stopped: a value taken away from the registry
    // shows whether leaving the page restarted it.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kVistrelKey, L"Port");
    // Leaving and coming back twice, then leaving a third time, gives the page several chances to
    // apply unchanged settings.
    for (int round = 0; round < 2; ++round) {
        EXPECT_NE(run.ShowPage(0), page);
        EXPECT_EQ(run.ShowPage(index), page);
    }
    EXPECT_NE(run.ShowPage(0), page);
    EXPECT_FALSE(ValueExists(kVistrelKey, L"Port")) << "leaving an unchanged page restarted the extension";
    EXPECT_EQ(VideoInput(), L"Velmora Test");
    EXPECT_TRUE(TakeMessageBoxes().empty());
    run.Close();
    // Port is written back because the next tests start from 8089.
    SetDword(kVistrelKey, L"Port", 8089);
}

TEST_F(VideoPage, ABadPortKeepsThePageAndChangesNothingAGoodOneAppliesAndRestartsOnce) {
    AppletRun run(applet_);
    int index = -1;
    HWND page = OpenVideoPage(run, &index);
    ASSERT_NE(page, nullptr);
    const long before = Port();
    ASSERT_EQ(before, 8089);

    // Out of range on either side, empty, and just past 65535. Each must be refused the same way.
    const char* bad[] = {"0", "70000", "", "65536"};
    for (const char* text : bad) {
        Type(page, IDC_VISTREL_PORT, text);
        // ShowPage(0) still returning the video page means the switch away was refused.
        EXPECT_EQ(run.ShowPage(0), page) << "port \"" << text << "\": the page must stay";
        auto boxes = TakeMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << text;
        EXPECT_NE(boxes[0].find("The broadcast port must be a number from 1 to 65535."), std::string::npos) << boxes[0];
        // rfind at position 0 checks that the box text begins with "Vistrel: ".
        EXPECT_EQ(boxes[0].rfind("Vistrel: ", 0), 0u) << boxes[0];
        EXPECT_EQ(Port(), before) << "port \"" << text << "\" reached the extension";
    }

    // Port is removed so that its reappearance below proves the extension was stopped and saved
    // its settings.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kVistrelKey, L"Port");
    Type(page, IDC_VISTREL_PORT, "8080");
    Type(page, IDC_VISTREL_URL, "");
    Choose(page, IDC_VISTREL_TUNER_MODE, "Antenna");
    EXPECT_NE(run.ShowPage(0), page);
    EXPECT_TRUE(TakeMessageBoxes().empty());
    EXPECT_EQ(Port(), 8080);
    long mode = -1;
    vistrel_->get_TunerMode(&mode);
    // Antenna reads back as tuner mode 1.
    EXPECT_EQ(mode, 1);
    Bstr url;
    vistrel_->get_BroadcastURL(url.Receive());
    EXPECT_EQ(SysStringLen(url.Get()), 0u);
    // The device not plugged in went back as it was.
    EXPECT_EQ(VideoInput(), L"Velmora Test");
    // Stopped (which saved the settings) and started again.
    DWORD saved = 0, size = sizeof saved;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kVistrelKey, L"Port", RRF_RT_REG_DWORD, nullptr, &saved, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(saved, 8080u);

    // Applied once: coming back and leaving again restarts nothing.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kVistrelKey, L"Port");
    EXPECT_EQ(run.ShowPage(index), page);
    EXPECT_NE(run.ShowPage(0), page);
    EXPECT_FALSE(ValueExists(kVistrelKey, L"Port"));

    // Choosing a device writes exactly that device.
    EXPECT_EQ(run.ShowPage(index), page);
    Choose(page, IDC_VISTREL_VIDEO_INPUT, "Velmora Test Camera");
    EXPECT_NE(run.ShowPage(0), page);
    EXPECT_EQ(VideoInput(), L"Velmora Test Camera");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kVistrelKey, L"VideoInput"), L"Velmora Test Camera");
    run.Close();

    // The extension is put back to the suite's stored settings, and Stop saves them to the
    // registry. Later tests then see the same values as at the start.
    vistrel_->put_VideoInput(Bstr(L"Velmora Test").Get());
    vistrel_->put_Port(8089);
    vistrel_->put_TunerMode(0);
    vistrel_->put_BroadcastURL(Bstr(L"http://127.0.0.1:8089/").Get());
    vistrel_->Stop();
}

TEST_F(VideoPage, TheVersion9EncoderHidesProfilesUnfitForTheNetworkAndVersion7ShowsThem) {
    struct Case {
        DWORD version;
        bool modemShown;
    } cases[] = {{9, false}, {7, true}};
    for (const auto& c : cases) {
        SetDword(kStandInKey, L"Version", c.version);
        AppletRun run(applet_);
        int index = -1;
        HWND page = OpenVideoPage(run, &index);
        ASSERT_NE(page, nullptr) << c.version;
        auto profiles = Entries(page, IDC_VISTREL_PROFILE);
        EXPECT_NE(std::find(profiles.begin(), profiles.end(), "Velmora Test LAN"), profiles.end()) << c.version;
        // Version 9 must hide the modem profile, and version 7 must show it. The LAN profile
        // appears in both.
        EXPECT_EQ(std::find(profiles.begin(), profiles.end(), "Velmora Test Modem") != profiles.end(), c.modemShown)
            << "version " << c.version;
        // Choosing another profile shows its description.
        Choose(page, IDC_VISTREL_PROFILE, "Velmora Test 256K");
        EXPECT_EQ(WindowText(GetDlgItem(page, IDC_VISTREL_PROFILE_TEXT)), "Stand-in profile Velmora Test 256K");
        run.Close();
    }
    // Version 9 is restored for any test that runs after this one.
    SetDword(kStandInKey, L"Version", 9);
}

}  // namespace
