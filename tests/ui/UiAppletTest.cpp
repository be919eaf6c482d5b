// The applet's real windows under Wine on a virtual display, driven by window messages from the
// test's thread while the applet runs its sheet on a thread of its own, against the running
// service and the controller simulators (COM1 and the network side on 127.0.0.1): what the pages
// show, what applying them does to the running service, and the fields they refuse; and the
// sheet opened by the platform's launcher in a process of its own.
// With UI_SHOTS_DIR set, each page and the status dialog are also photographed there.
#include <winsock2.h>
#include "QXACommSrv.h"
#include "QXACommSrvResIds.h"
#include "pages/OptionsPropSheet.h"
#include "pages/StatusDialog.h"
#include "applet/AppletModule.h"
#include <com/Holders.h>
#include "ServiceRun.h"
#include "TestPaths.h"
#include "AppletDriver.h"
#include <gtest/gtest.h>
#include <commctrl.h>
#include <cpl.h>
#include <psapi.h>
#include <shlwapi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::Variant;

namespace {

constexpr DWORD kApplyTimeoutMs = 120000;
constexpr DWORD kProgramTimeoutMs = 180000;
const char* kExtensionsKey = "SOFTWARE\\Corvella\\Velmora\\Server Extensions";

std::wstring BinPath(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L'\\') + 1) + name;
}

std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

HWND Descendant(HWND parent, int id) {
    struct Find { int id; HWND found; } find = {id, nullptr};
    EnumChildWindows(parent, [](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        if (GetDlgCtrlID(w) == f->id) {
            f->found = w;
            return FALSE;
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&find));
    return find.found;
}

std::string Text(HWND parent, int id) { return WindowText(Descendant(parent, id)); }

void SetText(HWND parent, int id, const char* text) {
    SendMessageA(Descendant(parent, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

std::string ComboText(HWND combo, LRESULT index) {
    char text[128] = "";
    if (index >= 0) SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
    return text;
}

void SelectHandler(HWND systemPage, const char* name) {
    HWND list = Descendant(systemPage, IDC_SYSTEM_HANDLER_LIST);
    LRESULT at = SendMessageA(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(name));
    ASSERT_NE(at, CB_ERR) << name;
    SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    SendMessageA(systemPage, WM_COMMAND, MAKEWPARAM(IDC_SYSTEM_HANDLER_LIST, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
}

// One line to the serial simulator's control port; true when it answers OK.
bool SimCommand(const std::string& line) {
    return SimulatorAnswer(atoi(Env("UI_SIM_CONTROL_PORT").c_str()), line).find("OK\n") != std::string::npos;
}

// ---- The service ---------------------------------------------------------------------------

class AppletOnService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        exe_ = BinPath(L"testbuild\\QXACommSrv.exe");
        Service(L"/UnregServer");
        DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
        registered_ = Service(L"/RegServer");
        // No extension list at all: the sheet still opens, with the applet's own pages.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kExtensionsKey);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kExtensionsKey);

        module_ = LoadLibraryW(BinPath(L"QXACommSrvUI.dll").c_str());
        if (module_) {
            applet_ = reinterpret_cast<APPLET_PROC>(GetProcAddress(module_, "CPlApplet"));
            using Entry = HRESULT(STDAPICALLTYPE*)();
            auto reg = reinterpret_cast<Entry>(GetProcAddress(module_, "DllRegisterServer"));
            if (reg) reg();
        }
    }

    static void TearDownTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            ComPtr<IQXAServer> server;
            if (SUCCEEDED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                           server.ReceiveVoid())))
                server->Stop();
        }
        CoUninitialize();
        StopServiceAndWait();
        Service(L"/UnregServer");
        // The next user of the service program starts from its defaults (serial, COM1).
        DeleteFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str());
        if (module_) {
            using Entry = HRESULT(STDAPICALLTYPE*)();
            auto unreg = reinterpret_cast<Entry>(GetProcAddress(module_, "DllUnregisterServer"));
            if (unreg) unreg();
        }
    }

    static DWORD Service(const std::wstring& arguments) {
        return RunAndWait(L"\"" + exe_ + L"\" " + arguments, kProgramTimeoutMs);
    }

    void SetUp() override {
        ASSERT_EQ(registered_, 0u) << "the service did not register";
        ASSERT_NE(applet_, nullptr);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                   server_.ReceiveVoid()),
                  S_OK);
        TakeMessageBoxes();
    }
    void TearDown() override {
        server_.Reset();
        CoUninitialize();
    }

    long Status() {
        ServerStatus status = ssUnknown;
        return SUCCEEDED(server_->get_Status(&status)) ? status : -1;
    }

    void StartOnTheSerialLine() {
        ComPtr<IDispatch> handlers;
        ASSERT_EQ(server_->get_CommHandlers(handlers.Receive()), S_OK);
        if (Status() != ssInteractive || HandlerName() != "Serial Port") {
            ComPtr<IQXACommHandlerSerial> serial = SerialHandler();
            ASSERT_TRUE(serial);
            ComPtr<IDispatch> d;
            serial.As(&d);
            server_->Stop();
            Bstr code(L"5937");
            server_->put_AccessCode(code.Get());
            ASSERT_EQ(server_->put_CommunicationsHandler(d.Get()), S_OK);
            ASSERT_EQ(server_->Start(), S_OK);
        }
        ASSERT_EQ(Status(), ssInteractive);
    }

    ComPtr<IQXACommHandler> Handler(long index) {
        ComPtr<IDispatch> d;
        ComPtr<ICollection> handlers;
        ComPtr<IQXACommHandler> handler;
        if (FAILED(server_->get_CommHandlers(d.Receive())) || FAILED(d.As(&handlers))) return handler;
        VARIANT i, key;
        V_VT(&i) = VT_I4;
        V_I4(&i) = index;
        V_VT(&key) = VT_ERROR;
        V_ERROR(&key) = DISP_E_PARAMNOTFOUND;
        Variant item;
        if (SUCCEEDED(handlers->Item(i, key, item.Receive())) && item.Type() == VT_DISPATCH)
            V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACommHandler), handler.ReceiveVoid());
        return handler;
    }
    ComPtr<IQXACommHandlerSerial> SerialHandler() {
        ComPtr<IQXACommHandlerSerial> serial;
        for (long i = 1; i <= 2 && !serial; ++i) {
            ComPtr<IQXACommHandler> h = Handler(i);
            if (h) h.As(&serial);
        }
        return serial;
    }
    ComPtr<IQXACommHandlerNetwork> NetworkHandler() {
        ComPtr<IQXACommHandlerNetwork> network;
        for (long i = 1; i <= 2 && !network; ++i) {
            ComPtr<IQXACommHandler> h = Handler(i);
            if (h) h.As(&network);
        }
        return network;
    }
    std::string HandlerName() {
        ComPtr<IDispatch> d;
        ComPtr<IQXACommHandler> handler;
        Bstr name;
        if (FAILED(server_->get_CommunicationsHandler(d.Receive())) || !d || FAILED(d.As(&handler)) ||
            FAILED(handler->get_Name(name.Receive())))
            return "(none)";
        return velmora::ui::Narrow(name.Get());
    }

    static std::wstring exe_;
    static DWORD registered_;
    static HMODULE module_;
    static APPLET_PROC applet_;
    ComPtr<IQXAServer> server_;
};

std::wstring AppletOnService::exe_;
DWORD AppletOnService::registered_ = ~0u;
HMODULE AppletOnService::module_ = nullptr;
APPLET_PROC AppletOnService::applet_ = nullptr;

// Version 6 of the common controls lives in the side-by-side store; the process's default one
// in the system folder.
bool CommonControlsVersion6Loaded() {
    HMODULE modules[512];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return false;
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 512; ++i) {
        char path[MAX_PATH] = "";
        GetModuleFileNameA(modules[i], path, sizeof path);
        if (StrStrIA(path, "common-controls_6595b64144ccf1df_6.") && StrStrIA(path, "comctl32.dll")) return true;
    }
    return false;
}

TEST_F(AppletOnService, OpensItsThreePagesOnVersion6ControlsWithTheServiceShown) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    AppletRun run(applet_);
    HWND sheet = run.WaitForSheet();
    ASSERT_NE(sheet, nullptr) << "no sheet; message boxes: " << TakeMessageBoxes().size();
    HWND tabs = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0));
    EXPECT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), 3) << "no extension list: exactly the three own pages";
    EXPECT_TRUE(CommonControlsVersion6Loaded());

    HWND general = run.ShowPage(0);
    EXPECT_EQ(Text(general, IDC_GENERAL_VERSION).rfind("3.0", 0), 0u) << Text(general, IDC_GENERAL_VERSION);
    EXPECT_EQ(GetWindowLongA(sheet, GWL_EXSTYLE) & WS_EX_CONTEXTHELP, 0);
    Photograph(sheet, "general");

    HWND system = run.ShowPage(1);
    HWND list = Descendant(system, IDC_SYSTEM_HANDLER_LIST);
    EXPECT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(ComboText(list, SendMessageA(list, CB_GETCURSEL, 0, 0)), "Serial Port");
    EXPECT_EQ(Text(system, IDC_SYSTEM_ACCESS_CODE), "5937");
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS), "Interactive");
    EXPECT_FALSE(Text(system, IDC_SYSTEM_MODEL).empty());
    EXPECT_FALSE(Text(system, IDC_SYSTEM_VERSION).empty());
    // The serial page is hosted: COM1 at 9600.
    HWND ports = Descendant(system, IDC_SERIAL_PORT), rates = Descendant(system, IDC_SERIAL_BAUD);
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(SendMessageA(ports, CB_GETCOUNT, 0, 0), 9);
    EXPECT_EQ(ComboText(ports, SendMessageA(ports, CB_GETCURSEL, 0, 0)), "COM1:");
    EXPECT_EQ(ComboText(rates, SendMessageA(rates, CB_GETCURSEL, 0, 0)), "9600");
    Photograph(sheet, "system-serial");

    HWND advanced = run.ShowPage(2);
    EXPECT_TRUE(IsWindowEnabled(Descendant(advanced, IDC_ADVANCED_SETUP_NOW))) << "interactive: downloads allowed";
    EXPECT_NE(Text(advanced, IDC_ADVANCED_SETUP_LAST), "");
    Photograph(sheet, "advanced");

    // Nothing was changed: closing applies nothing, and the service goes on.
    run.Close();
    EXPECT_TRUE(TakeMessageBoxes().empty());
    EXPECT_EQ(Status(), ssInteractive);
}

TEST_F(AppletOnService, AWrongAccessCodeIsReportedAndTheRightOneBringsTheLinkBack) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    AppletRun run(applet_);
    ASSERT_NE(run.WaitForSheet(), nullptr);
    HWND system = run.ShowPage(1);

    SetText(system, IDC_SYSTEM_ACCESS_CODE, "1111");
    run.Apply();
    auto boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u) << "the refused login is shown";
    EXPECT_FALSE(boxes[0].empty());
    EXPECT_EQ(Status(), ssFailure);
    Bstr code;
    server_->get_AccessCode(code.Receive());
    EXPECT_STREQ(code.Get(), L"1111");
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS).rfind("Failure", 0), 0u) << Text(system, IDC_SYSTEM_STATUS);

    SetText(system, IDC_SYSTEM_ACCESS_CODE, "5937");
    run.Apply();
    EXPECT_TRUE(TakeMessageBoxes().empty());
    EXPECT_EQ(Status(), ssInteractive);
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS), "Interactive");
    run.Close();
}

// A failure's text as the user reads it: the system's or the service's, else its code.
std::string FailureText(HRESULT hr) {
    HMODULE res = GetModuleHandleW(L"QXACommSrvRes.dll");
    char* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (!FormatMessageA(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, hr, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr) &&
        !(res && FormatMessageA(flags | FORMAT_MESSAGE_FROM_HMODULE, res, hr, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr))) {
        char code[32];
        snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
        return code;
    }
    std::string out(text);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

// Another program held the data file while the service started (a backup, a virus scanner), and
// let it go since. The user mends the link from the sheet: the service starts on the settings,
// but they were not kept, as the service had no data file open to save them in. The applet says
// so with the failure's text, and OK leaves the sheet open.
TEST_F(AppletOnService, ASaveThatFailsIsShownWithItsTextAndOkKeepsTheSheetOpen) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    ASSERT_EQ(server_->SaveSetup(), S_OK);
    server_.Reset();
    ASSERT_TRUE(StopServiceAndWait());
    // Until the service's process has let go of it.
    HANDLE held = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 300 && held == INVALID_HANDLE_VALUE; ++i) {
        held = CreateFileW(BinPath(L"testbuild\\QXAINFO.DAT").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE) Sleep(100);
    }
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    HRESULT created = CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                       server_.ReceiveVoid());
    for (int i = 0; i < 600 && SUCCEEDED(created) && Status() != ssFailure; ++i) Sleep(100);
    CloseHandle(held);
    ASSERT_EQ(created, S_OK);
    ASSERT_EQ(Status(), ssFailure) << "the service started on a data file it could not open";
    const HRESULT refused = server_->SaveSetup();
    ASSERT_TRUE(FAILED(refused));

    AppletRun run(applet_);
    HWND sheet = run.WaitForSheet();
    ASSERT_NE(sheet, nullptr);
    HWND system = run.ShowPage(1);
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS).rfind("Failure", 0), 0u) << Text(system, IDC_SYSTEM_STATUS);
    ASSERT_NO_FATAL_FAILURE(SelectHandler(system, "Serial Port"));
    SetText(system, IDC_SYSTEM_ACCESS_CODE, "5937");
    run.PressOk();
    auto boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u) << "the failed save is shown";
    EXPECT_NE(boxes[0].find("could not be saved"), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find(FailureText(refused)), std::string::npos) << boxes[0];
    EXPECT_EQ(Status(), ssInteractive) << "the service runs on the settings it was given";
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS), "Interactive");
    // A sheet that OK closes is gone once the applet's thread has ended.
    for (int i = 0; i < 20 && !run.Done(); ++i) Sleep(100);
    EXPECT_FALSE(run.Done()) << "the sheet closed over the failure";
    EXPECT_TRUE(IsWindowVisible(sheet));

    // Started, the service has its data file: the same OK keeps the settings and closes the sheet.
    SetText(system, IDC_SYSTEM_ACCESS_CODE, "5937");
    run.PressOk();
    EXPECT_TRUE(TakeMessageBoxes().empty());
    for (int i = 0; i < 300 && !run.Done(); ++i) Sleep(100);
    EXPECT_TRUE(run.Done());
    run.Close();
    EXPECT_EQ(Status(), ssInteractive);
}

// A baud rate the list does not hold survives an apply that changed only the access code.
TEST_F(AppletOnService, SerialValuesOutsideTheListsSurviveAnAccessCodeChange) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    ComPtr<IQXACommHandlerSerial> serial = SerialHandler();
    ASSERT_TRUE(serial);
    VARIANT rate;
    V_VT(&rate) = VT_UI4;
    V_UI4(&rate) = 19200;
    ASSERT_EQ(serial->put_BaudRate(rate), S_OK);

    AppletRun run(applet_);
    ASSERT_NE(run.WaitForSheet(), nullptr);
    HWND system = run.ShowPage(1);
    HWND rates = Descendant(system, IDC_SERIAL_BAUD);
    EXPECT_EQ(SendMessageA(rates, CB_GETCURSEL, 0, 0), CB_ERR) << "19200 is not in the list";
    SetText(system, IDC_SYSTEM_ACCESS_CODE, "5937");
    run.Apply();
    EXPECT_TRUE(TakeMessageBoxes().empty());
    EXPECT_EQ(Status(), ssInteractive);
    Variant now;
    ASSERT_EQ(serial->get_BaudRate(now.Receive()), S_OK);
    ASSERT_EQ(VariantChangeType(now.Get(), now.Get(), 0, VT_UI4), S_OK);
    EXPECT_EQ(V_UI4(now.Get()), 19200u);
    run.Close();

    V_UI4(&rate) = 9600;
    serial->put_BaudRate(rate);
}

TEST_F(AppletOnService, NetworkPageMasksTheKeyRefusesBadFieldsAndMovesTheLinkToTheNetwork) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    // The network handler points at the simulator before the page ever shows it: nothing here
    // may reach another address.
    ComPtr<IQXACommHandlerNetwork> network = NetworkHandler();
    ASSERT_TRUE(network);
    Bstr loopback(L"127.0.0.1");
    ASSERT_EQ(network->put_Address(loopback.Get()), S_OK);
    const std::string port = Env("UI_UDP_PORT"), key = Env("UI_UDP_KEY");
    ASSERT_FALSE(port.empty());
    ASSERT_EQ(key.size(), 47u);

    AppletRun run(applet_);
    HWND sheet = run.WaitForSheet();
    ASSERT_NE(sheet, nullptr);
    HWND system = run.ShowPage(1);
    ASSERT_NO_FATAL_FAILURE(SelectHandler(system, "Network"));
    HWND address = Descendant(system, IDC_NETWORK_ADDRESS);
    ASSERT_NE(address, nullptr) << "the network page is hosted";
    DWORD shown = 0;
    EXPECT_EQ(SendMessageA(address, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&shown)), 4);
    EXPECT_EQ(shown, MAKEIPADDRESS(127, 0, 0, 1));

    HWND key1 = Descendant(system, IDC_NETWORK_KEY_1);
    EXPECT_NE(SendMessageA(key1, EM_GETPASSWORDCHAR, 0, 0), 0) << "the key is masked";
    Photograph(sheet, "system-network");
    SendMessageA(Descendant(system, IDC_NETWORK_SHOW_KEY), BM_CLICK, 0, 0);
    EXPECT_EQ(SendMessageA(key1, EM_GETPASSWORDCHAR, 0, 0), 0) << "shown when asked";
    // The page shows the key the service holds: the applet, run as an administrator, reads it.
    Bstr held;
    ASSERT_EQ(network->get_PrivateKey(held.Receive()), S_OK);
    EXPECT_EQ(Text(system, IDC_NETWORK_KEY_1) + "-" + Text(system, IDC_NETWORK_KEY_2), velmora::ui::Narrow(held.Get()));

    // Fields that do not parse are refused before the service is touched.
    struct Bad { int id; const char* text; const char* message; } bad[] = {
        {IDC_NETWORK_PORT, "70000", "port"},
        {IDC_NETWORK_PORT, "0", "port"},
        {IDC_NETWORK_KEY_2, "00-11-22", "key"},
        {IDC_NETWORK_KEY_1, "00-11-22-33-44-55-66-7G", "key"},
    };
    for (const auto& b : bad) {
        SetText(system, IDC_NETWORK_PORT, port.c_str());
        SetText(system, IDC_NETWORK_KEY_1, key.substr(0, 23).c_str());
        SetText(system, IDC_NETWORK_KEY_2, key.substr(24).c_str());
        SetText(system, b.id, b.text);
        run.Apply();
        auto boxes = TakeMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << b.text;
        EXPECT_NE(boxes[0].find(b.message), std::string::npos) << boxes[0];
        EXPECT_EQ(Status(), ssInteractive) << b.text << ": the service was not stopped";
        EXPECT_EQ(HandlerName(), "Serial Port") << b.text;
    }
    SendMessageA(address, IPM_CLEARADDRESS, 0, 0);
    SetText(system, IDC_NETWORK_PORT, port.c_str());
    SetText(system, IDC_NETWORK_KEY_2, key.substr(24).c_str());
    run.Apply();
    auto boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("address"), std::string::npos) << boxes[0];
    EXPECT_EQ(Status(), ssInteractive);

    // Good values: the service restarts on the network with them.
    SendMessageA(address, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
    SetText(system, IDC_NETWORK_KEY_1, key.substr(0, 23).c_str());
    run.Apply();
    EXPECT_TRUE(TakeMessageBoxes().empty());
    EXPECT_EQ(Status(), ssInteractive);
    EXPECT_EQ(HandlerName(), "Network");
    Bstr nowAddress, nowKey;
    network->get_Address(nowAddress.Receive());
    EXPECT_STREQ(nowAddress.Get(), L"127.0.0.1");
    Variant nowPort;
    network->get_Port(nowPort.Receive());
    VariantChangeType(nowPort.Get(), nowPort.Get(), 0, VT_UI4);
    EXPECT_EQ(V_UI4(nowPort.Get()), static_cast<ULONG>(atoi(port.c_str())));
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS), "Interactive");

    // And back to the serial line through the page.
    ASSERT_NO_FATAL_FAILURE(SelectHandler(system, "Serial Port"));
    run.Apply();
    EXPECT_TRUE(TakeMessageBoxes().empty());
    EXPECT_EQ(Status(), ssInteractive);
    EXPECT_EQ(HandlerName(), "Serial Port");
    run.Close();
}

// A user whom the service does not let read the access code and the network key (an
// administrator without elevation; here the test build's hook makes the check say no) sees
// neither on the pages, and an apply that changes something else leaves both as the service
// holds them: never written back empty, nor as a key of zeros.
TEST_F(AppletOnService, SecretsThePagesCouldNotReadStayAsTheyWereAfterAnApply) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    const std::string port = Env("UI_UDP_PORT"), key = Env("UI_UDP_KEY");
    ASSERT_FALSE(port.empty());
    ASSERT_EQ(key.size(), 47u);
    ComPtr<IQXACommHandlerNetwork> network = NetworkHandler();
    ASSERT_TRUE(network);
    ASSERT_EQ(network->put_Address(Bstr(L"127.0.0.1").Get()), S_OK);
    Variant udpPort(static_cast<LONG>(atoi(port.c_str())));
    ASSERT_EQ(network->put_Port(*udpPort.Get()), S_OK);
    ASSERT_EQ(network->put_PrivateKey(Bstr(std::wstring(key.begin(), key.end()).c_str()).Get()), S_OK);
    ComPtr<IDispatch> handler;
    ASSERT_EQ(network.As(&handler), S_OK);
    server_->Stop();
    ASSERT_EQ(server_->put_AccessCode(Bstr(L"5937").Get()), S_OK);
    ASSERT_EQ(server_->put_CommunicationsHandler(handler.Get()), S_OK);
    ASSERT_EQ(server_->SaveSetup(), S_OK);
    ASSERT_EQ(server_->Start(), S_OK);
    ASSERT_EQ(HandlerName(), "Network");

    const char* testKey = "SOFTWARE\\Corvella\\Velmora\\Test";
    const char* refuse = "VELMORA_NOT_ADMINISTRATOR";
    struct Hook {
        const char* key;
        const char* value;
        ~Hook() { RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, key, value); }
    } hook = {testKey, refuse};
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, testKey, refuse, REG_SZ, "1", 2), ERROR_SUCCESS);
    Bstr unread;
    ASSERT_EQ(server_->get_AccessCode(unread.Receive()), E_ACCESSDENIED) << "the hook refuses this process";
    {
        AppletRun run(applet_);
        ASSERT_NE(run.WaitForSheet(), nullptr);
        HWND system = run.ShowPage(1);
        HWND list = Descendant(system, IDC_SYSTEM_HANDLER_LIST);
        EXPECT_EQ(ComboText(list, SendMessageA(list, CB_GETCURSEL, 0, 0)), "Network");
        EXPECT_EQ(Text(system, IDC_SYSTEM_ACCESS_CODE), "");
        ASSERT_NE(Descendant(system, IDC_NETWORK_KEY_1), nullptr) << "the network page is hosted";
        EXPECT_EQ(Text(system, IDC_NETWORK_KEY_1), "");
        EXPECT_EQ(Text(system, IDC_NETWORK_KEY_2), "");
        // Something else changed: the port, typed again. The service restarts and logs in.
        SetText(system, IDC_NETWORK_PORT, port.c_str());
        run.Apply();
        EXPECT_TRUE(TakeMessageBoxes().empty());
        EXPECT_EQ(Status(), ssInteractive) << "logged in again with the stored code and key";
        run.Close();
    }
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, testKey, refuse);

    // Read back with the real check (Wine makes this process an administrator).
    Bstr code, heldKey;
    EXPECT_EQ(server_->get_AccessCode(code.Receive()), S_OK);
    EXPECT_STREQ(code.Get(), L"5937");
    EXPECT_EQ(network->get_PrivateKey(heldKey.Receive()), S_OK);
    EXPECT_EQ(velmora::ui::Narrow(heldKey.Get()), key);

    // The next tests start from the serial line, also after a restart of the service.
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    server_->SaveSetup();
}

TEST_F(AppletOnService, AdvancedPageDownloadsTheSetupNowAndSavesItsOptions) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    VARIANT_BOOL before = VARIANT_FALSE;
    server_->get_SetControllerTime(&before);

    AppletRun run(applet_);
    ASSERT_NE(run.WaitForSheet(), nullptr);
    HWND advanced = run.ShowPage(2);
    HWND button = Descendant(advanced, IDC_ADVANCED_SETUP_NOW);
    DWORD_PTR result = 0;
    ASSERT_NE(SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_NORMAL, kApplyTimeoutMs, &result), 0)
        << "the download wait ended";
    DownloadStatus status = dsUnknown;
    EXPECT_EQ(server_->get_DownloadSetupStatus(&status), S_OK);
    EXPECT_EQ(status, dsCompleted);
    std::string last = Text(advanced, IDC_ADVANCED_SETUP_LAST);
    EXPECT_FALSE(last.empty());
    EXPECT_NE(last, "Never");

    SendMessageA(Descendant(advanced, IDC_ADVANCED_SET_TIME), BM_CLICK, 0, 0);
    run.Apply();
    VARIANT_BOOL after = before;
    server_->get_SetControllerTime(&after);
    EXPECT_EQ(after, before == VARIANT_TRUE ? VARIANT_FALSE : VARIANT_TRUE);
    EXPECT_EQ(Status(), ssInteractive) << "the advanced options need no restart";
    run.Close();
    server_->put_SetControllerTime(before);
    server_->SaveSetup();
}

// A stopped service opens the sheet at once and shows why; its downloads are not offered.
TEST_F(AppletOnService, AStoppedServiceOpensTheSheetShowingItStopped) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    server_->Stop();
    ASSERT_EQ(Status(), ssStopped);
    AppletRun run(applet_);
    ASSERT_NE(run.WaitForSheet(), nullptr);
    HWND system = run.ShowPage(1);
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS).rfind("Stopped", 0), 0u) << Text(system, IDC_SYSTEM_STATUS);
    HWND advanced = run.ShowPage(2);
    EXPECT_FALSE(IsWindowEnabled(Descendant(advanced, IDC_ADVANCED_SETUP_NOW)));
    EXPECT_FALSE(IsWindowEnabled(Descendant(advanced, IDC_ADVANCED_NAMES_NOW)));
    run.Close();
    EXPECT_TRUE(TakeMessageBoxes().empty());
    server_->Start();
}

// A service still starting: the applet waits with its status dialog and opens the sheet once
// the service is interactive. The simulator answers at the line rate, so the start takes a while.
TEST_F(AppletOnService, WaitsWithTheStatusDialogWhileTheServiceStarts) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    ASSERT_TRUE(SimCommand("set pace-baud 9600"));
    server_->Stop();
    std::thread starter([] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            ComPtr<IQXAServer> other;
            if (SUCCEEDED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                           other.ReceiveVoid())))
                other->Start();
        }
        CoUninitialize();
    });
    for (int i = 0; i < 300 && !(Status() >= 1 && Status() <= 5); ++i) Sleep(20);
    long seen = Status();
    AppletRun run(applet_);
    struct Look { DWORD thread; bool dialog; } look = {0, false};
    HWND sheet = nullptr;
    for (int i = 0; i < 600 && !sheet && !run.Done(); ++i) {
        look.thread = run.ThreadId();
        EnumThreadWindows(look.thread, [](HWND w, LPARAM p) -> BOOL {
            if (IsWindowVisible(w) && GetDlgItem(w, IDC_STATUS_TEXT)) reinterpret_cast<Look*>(p)->dialog = true;
            return TRUE;
        }, reinterpret_cast<LPARAM>(&look));
        DWORD_PTR tabs = 0;
        EnumThreadWindows(look.thread, [](HWND w, LPARAM p) -> BOOL {
            DWORD_PTR tabs = 0;
            if (IsWindowVisible(w) && SendMessageTimeoutA(w, PSM_GETTABCONTROL, 0, 0, SMTO_NORMAL, 5000, &tabs) && tabs) {
                *reinterpret_cast<HWND*>(p) = w;
                return FALSE;
            }
            return TRUE;
        }, reinterpret_cast<LPARAM>(&sheet));
        (void)tabs;
        if (!sheet) Sleep(50);
    }
    starter.join();
    SimCommand("set pace-baud 0");
    ASSERT_GE(seen, 1) << "the service was not seen starting";
    ASSERT_LE(seen, 5);
    EXPECT_TRUE(look.dialog) << "no status dialog while the service started";
    EXPECT_NE(run.WaitForSheet(), nullptr);
    EXPECT_EQ(Status(), ssInteractive);
    run.Close();
    EXPECT_TRUE(TakeMessageBoxes().empty());
}

// The service ends while the sheet is open: applying says so in a message and the sheet stays
// usable; the status line says the service cannot be reached.
TEST_F(AppletOnService, AServiceThatEndsWhileTheSheetIsOpenIsReportedNotWaitedFor) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    AppletRun run(applet_);
    HWND sheet = run.WaitForSheet();
    ASSERT_NE(sheet, nullptr);
    HWND system = run.ShowPage(1);
    // Ended: its process gone too (it reports stopped before it leaves, and until then it answers).
    DWORD netCode = ~0u;
    ASSERT_TRUE(StopServiceAndWait(&netCode));
    ASSERT_EQ(netCode, 0u);
    SetText(system, IDC_SYSTEM_ACCESS_CODE, "5937");
    run.Apply();
    auto boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(boxes[0].empty());
    EXPECT_EQ(Text(system, IDC_SYSTEM_STATUS), "The Velmora service stopped or cannot be reached.");
    HWND advanced = run.ShowPage(2);
    EXPECT_FALSE(IsWindowEnabled(Descendant(advanced, IDC_ADVANCED_SETUP_NOW)));
    run.Close();
    EXPECT_TRUE(run.Done());
    // The next test's client starts the service again through COM.
    server_.Reset();
}

// The status dialog as the applet shows it while a download runs (its picture for the README).
TEST_F(AppletOnService, StatusDialogShowsTheStepUnderWay) {
    HMODULE res = LoadLibraryW(BinPath(L"QXACommSrvRes.dll").c_str());
    ASSERT_NE(res, nullptr);
    velmora::ui::SetAppletModules(GetModuleHandleW(nullptr), res);
    velmora::ui::CStatusDialog dialog(server_.Get(), nullptr, false);
    dialog.Show(ssLoadingSetup);
    ASSERT_NE(dialog.Window(), nullptr);
    EXPECT_EQ(WindowText(GetDlgItem(dialog.Window(), IDC_STATUS_TEXT)), "Loading setup");
    EXPECT_EQ(SendDlgItemMessageA(dialog.Window(), IDC_STATUS_PROGRESS, PBM_GETPOS, 0, 0), 2);
    Photograph(dialog.Window(), "status");
    dialog.Close();
}

// While it shows, the status dialog is a sink of the root object: one more connection, gone
// when it closes; a stop and a start reach its text.
TEST_F(AppletOnService, StatusDialogListensToTheServiceWhileItShows) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    HMODULE res = LoadLibraryW(BinPath(L"QXACommSrvRes.dll").c_str());
    velmora::ui::SetAppletModules(GetModuleHandleW(nullptr), res);
    auto connections = [&] {
        Variant count;
        if (FAILED(server_->get_EventConnections(count.Receive())) ||
            FAILED(VariantChangeType(count.Get(), count.Get(), 0, VT_I4)))
            return -1L;
        return static_cast<long>(V_I4(count.Get()));
    };
    long before = connections();
    ASSERT_GE(before, 0);
    {
        velmora::ui::CStatusDialog dialog(server_.Get(), nullptr, true);
        dialog.Show(0);
        EXPECT_EQ(connections(), before + 1);
        EXPECT_EQ(WindowText(GetDlgItem(dialog.Window(), IDC_STATUS_TEXT)), "Interactive");
        std::thread([] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                ComPtr<IQXAServer> other;
                if (SUCCEEDED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                               other.ReceiveVoid())))
                    other->Stop();
            }
            CoUninitialize();
        }).join();
        MSG message;
        for (int i = 0; i < 100 && WindowText(GetDlgItem(dialog.Window(), IDC_STATUS_TEXT)) != "Stopped"; ++i) {
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
            Sleep(50);
        }
        EXPECT_EQ(WindowText(GetDlgItem(dialog.Window(), IDC_STATUS_TEXT)), "Stopped");
        dialog.Close();
        EXPECT_EQ(connections(), before);
    }
    EXPECT_EQ(server_->Start(), S_OK);
}

// The platform's launcher, as a user opens the applet: it passes its command line first and
// double-clicks only when that is not handled. The sheet then opens in the launcher's process.
TEST_F(AppletOnService, OpensFromThePlatformsLauncher) {
    ASSERT_NO_FATAL_FAILURE(StartOnTheSerialLine());
    std::wstring folder = BinPath(L"");
    std::wstring command = L"control.exe QXACommSrvUI.dll";
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(StartProcess(nullptr, &command[0], FALSE, 0, folder.c_str(), &si, &pi));
    struct Find { DWORD process; HWND sheet; } find = {pi.dwProcessId, nullptr};
    for (int i = 0; i < 600 && !find.sheet; ++i) {
        EnumWindows([](HWND w, LPARAM p) -> BOOL {
            auto* f = reinterpret_cast<Find*>(p);
            DWORD process = 0;
            GetWindowThreadProcessId(w, &process);
            char cls[32] = "";
            GetClassNameA(w, cls, sizeof cls);
            DWORD_PTR tabs = 0;
            if (process == f->process && !strcmp(cls, "#32770") && IsWindowVisible(w) &&
                SendMessageTimeoutA(w, PSM_GETTABCONTROL, 0, 0, SMTO_NORMAL, 5000, &tabs) && tabs) {
                f->sheet = w;
                return FALSE;
            }
            return TRUE;
        }, reinterpret_cast<LPARAM>(&find));
        if (find.sheet || WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
    }
    HWND sheet = find.sheet;
    EXPECT_NE(sheet, nullptr) << "the launcher opened no sheet";
    if (sheet) {
        EXPECT_NE(WindowText(sheet).find("Velmora"), std::string::npos) << WindowText(sheet);
        HWND tabs = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0));
        EXPECT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), 3);
        // Each page is the applet's own: a control only it has.
        const int marks[] = {IDC_GENERAL_VERSION, IDC_SYSTEM_HANDLER_LIST, IDC_ADVANCED_SETUP_NOW};
        for (int i = 0; i < 3; ++i) {
            DWORD_PTR result = 0;
            SendMessageTimeoutA(sheet, PSM_SETCURSEL, i, 0, SMTO_NORMAL, kApplyTimeoutMs, &result);
            HWND page = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
            EXPECT_NE(Descendant(page, marks[i]), nullptr) << "page " << i;
        }
        EXPECT_EQ(Text(reinterpret_cast<HWND>(SendMessageA(sheet, PSM_INDEXTOHWND, 0, 0)), IDC_GENERAL_VERSION)
                      .rfind("3.0", 0),
                  0u);
        PostMessageA(sheet, WM_COMMAND, IDCANCEL, 0);
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, kProgramTimeoutMs), WAIT_OBJECT_0) << "the launcher did not end";
    DWORD code = ~0u;
    GetExitCodeProcess(pi.hProcess, &code);
    if (code == STILL_ACTIVE) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(Status(), ssInteractive);
}

// Last: with the service unregistered the double-click shows why in a message and opens nothing.
TEST_F(AppletOnService, AServiceThatIsNotInstalledGivesAMessageAndNoSheet) {
    server_.Reset();
    StopServiceAndWait();
    ASSERT_EQ(Service(L"/UnregServer"), 0u);
    {
        AppletRun run(applet_);
        for (int i = 0; i < 300 && !run.Done(); ++i) Sleep(100);
        EXPECT_TRUE(run.Done()) << "the double-click came back";
        run.Close();
    }
    auto boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(boxes[0].empty());
}

}  // namespace
