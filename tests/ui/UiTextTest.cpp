// The applet's pure parts: the Control Panel answers, the sheet's header and page array, the
// status texts, the System page's apply order, the hosted page's style rewrite and the text
// forms of the handler settings. Also the library's registration.
#include "applet/SheetPages.h"
#include "handlers/PropertySectionDlg.h"
#include "handlers/SettingsText.h"
#include "pages/StatusText.h"
#include "pages/SystemApply.h"
#include <gtest/gtest.h>
#include <cpl.h>
#include <cstring>
#include <string>
#include <vector>

using namespace velmora::ui;

namespace {

std::wstring BinPath(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L'\\') + 1) + name;
}

class AppletLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(BinPath(L"QXACommSrvUI.dll").c_str());
        ASSERT_NE(module_, nullptr);
        applet_ = reinterpret_cast<APPLET_PROC>(GetProcAddress(module_, "CPlApplet"));
        ASSERT_NE(applet_, nullptr);
    }
    HMODULE module_ = nullptr;
    APPLET_PROC applet_ = nullptr;
};

TEST_F(AppletLibrary, AnswersTheControlPanelsMessages) {
    // Each row pairs a message with the applet's expected return value. 0x7777 is outside the CPL
    // messages listed here, and it gets the same -1 as CPL_SELECT.
    struct Case { UINT message; LONG answer; } cases[] = {
        {CPL_INIT, 1}, {CPL_GETCOUNT, 1}, {CPL_SELECT, -1}, {CPL_STOP, 0}, {CPL_EXIT, 0}, {0x7777, -1},
        // A launcher that passes its command line first opens the sheet only when these are not handled.
        {CPL_STARTWPARMSA, 0}, {CPL_STARTWPARMSW, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(applet_(nullptr, c.message, 0, 0), c.answer) << "message " << c.message;

    // Every field starts at 99, so the checks below prove that the applet writes each one,
    // including the fields it sets to zero.
    CPLINFO info = {99, 99, 99, 99};
    EXPECT_EQ(applet_(nullptr, CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 0);
    // 202 is also the icon resource that the sheet header carries in
    // HeaderCarriesItsFlagsIconCaptionAndThePages.
    EXPECT_EQ(info.idIcon, 202);
    EXPECT_EQ(info.idName, 0);
    EXPECT_EQ(info.idInfo, 0);
    EXPECT_EQ(info.lData, 0);

    NEWCPLINFOA newInfo;
    // Filling the structure with one repeated byte makes any field the applet leaves unwritten
    // differ from the expected value. An empty help file name therefore shows that the applet
    // wrote the terminator itself.
    memset(&newInfo, 0x5A, sizeof newInfo);
    EXPECT_EQ(applet_(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&newInfo)), 0);
    // The caller's size field holds only the fill pattern, so a correct dwSize shows that the
    // applet writes the size itself.
    EXPECT_EQ(newInfo.dwSize, sizeof newInfo);
    EXPECT_EQ(newInfo.dwFlags, 0u);
    EXPECT_EQ(newInfo.dwHelpContext, 0u);
    EXPECT_EQ(newInfo.lData, 0);
    EXPECT_NE(newInfo.hIcon, nullptr);
    EXPECT_STREQ(newInfo.szName, "QXA Velmora");
    EXPECT_STREQ(newInfo.szInfo, "Sets up the Velmora service and its controller link.");
    EXPECT_STREQ(newInfo.szHelpFile, "");
}

// Reads a string value and returns "(missing)" when the key or value is absent or is not a string,
// so expectations can compare plain text. The 1024-byte buffer bounds the values this helper can
// read.
std::string RegText(HKEY root, const char* key, const char* name) {
    char data[1024] = "";
    DWORD size = sizeof data;
    if (RegGetValueA(root, key, name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return "(missing)";
    return data;
}

// True only when the key opens for reading; the handle is closed straight away.
bool KeyExists(HKEY root, const char* key) {
    HKEY k;
    if (RegOpenKeyExA(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Registers, checks every entry written, then unregisters and checks that each entry is gone while
// the shared parent keys remain.
TEST_F(AppletLibrary, RegistersBothSettingsClassesAndTheControlPanelEntries) {
    using Entry = HRESULT(STDAPICALLTYPE*)();
    auto reg = reinterpret_cast<Entry>(GetProcAddress(module_, "DllRegisterServer"));
    auto unreg = reinterpret_cast<Entry>(GetProcAddress(module_, "DllUnregisterServer"));
    ASSERT_TRUE(reg && unreg);
    char path[MAX_PATH];
    // The library's own path is what both InprocServer32 defaults, the Cpls value and the
    // compatibility layer value must hold.
    GetModuleFileNameA(module_, path, MAX_PATH);
    const char* cpls = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls";
    const char* layers = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    const char* serial = "CLSID\\{B8FF84CB-7A19-4A37-90D0-0E84C5D101E8}";
    const char* network = "CLSID\\{6CA73E35-D631-4E2D-84F6-8051E3ADADB5}";

    ASSERT_EQ(reg(), S_OK);
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, serial, nullptr), "QXA Serial Communications UI Class");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, network, nullptr), "QXA Network Communications UI Class");
    for (const char* clsid : {serial, network}) {
        std::string inproc = std::string(clsid) + "\\InprocServer32";
        // The comparison ignores case, as Windows paths do.
        EXPECT_STRCASEEQ(RegText(HKEY_CLASSES_ROOT, inproc.c_str(), nullptr).c_str(), path);
        EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, inproc.c_str(), "ThreadingModel"), "Both");
    }
    EXPECT_STRCASEEQ(RegText(HKEY_LOCAL_MACHINE, cpls, "QXA Velmora").c_str(), path);
    // The compatibility layer entry uses the library's full path as the value name, with
    // RUNASADMIN as its data.
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, layers, path), "RUNASADMIN");

    ASSERT_EQ(unreg(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, serial));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, network));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, cpls, "QXA Velmora"), "(missing)");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, layers, path), "(missing)");
    // The Control Panel's keys are not ours: they stay.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, cpls));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, layers));
}

// A minimal page descriptor: only dwSize and the template id are set and all else is zero, which
// is enough for SheetPages::Add to accept it.
PROPSHEETPAGEA Page(UINT dialog) {
    PROPSHEETPAGEA page = {};
    page.dwSize = sizeof page;
    page.pszTemplate = MAKEINTRESOURCEA(dialog);
    return page;
}

TEST(OptionsSheet, HeaderCarriesItsFlagsIconCaptionAndThePages) {
    // Room for exactly the three pages added below.
    SheetPages pages(3);
    for (UINT d : {211u, 206u, 210u}) {
        // The dialog id is passed twice. The checks at the end show that it becomes both the
        // template and lParam, and that the page gets PSP_HASHELP.
        PROPSHEETPAGEA own = MakeOwnPage(nullptr, d, nullptr, d);
        EXPECT_TRUE(pages.Add(&own));
    }
    // The instance handle is an arbitrary non-null value; the header is only inspected, never
    // shown.
    PROPSHEETHEADERA header = MakeSheetHeader(reinterpret_cast<HINSTANCE>(0x1234), pages, nullptr);
    // 0x30D is checked both as a literal and as the flag combination, so a change on either side
    // fails the test.
    EXPECT_EQ(header.dwFlags, 0x30Du);
    EXPECT_EQ(header.dwFlags, static_cast<DWORD>(PSH_PROPTITLE | PSH_USEICONID | PSH_PROPSHEETPAGE |
                                                 PSH_USECALLBACK | PSH_HASHELP));
    EXPECT_EQ(header.nPages, 3u);
    EXPECT_EQ(header.nStartPage, 0u);
    EXPECT_EQ(header.hwndParent, nullptr);
    EXPECT_EQ(header.pszIcon, MAKEINTRESOURCEA(202));
    // The caption is a resource id, taken as the sheet's title because PSH_PROPTITLE is set.
    EXPECT_EQ(header.pszCaption, MAKEINTRESOURCEA(186));
    EXPECT_EQ(pages[1].pszTemplate, MAKEINTRESOURCEA(206));
    EXPECT_EQ(pages[1].dwFlags, static_cast<DWORD>(PSP_HASHELP));
    EXPECT_EQ(pages[1].lParam, 206);
}

// One extension may add one page; a second would run past the array and is refused.
TEST(OptionsSheet, AnExtensionGetsOnePageAndNoMore) {
    // One slot beyond the applet's three own pages.
    SheetPages pages(3 + 1);
    for (UINT d : {211u, 206u, 210u}) {
        PROPSHEETPAGEA own = Page(d);
        ASSERT_TRUE(pages.Add(&own));
    }
    PROPSHEETPAGEA video = Page(102), extra = Page(103);
    EXPECT_TRUE(pages.Add(&video));
    // The array is full after four pages, so the second extension page is refused and no entry is
    // overwritten.
    EXPECT_FALSE(pages.Add(&extra));
    // A null page is refused without changing the count.
    EXPECT_FALSE(pages.Add(nullptr));
    EXPECT_EQ(pages.Count(), 4u);
    EXPECT_EQ(pages[3].pszTemplate, MAKEINTRESOURCEA(102));

    SheetPages room(4);
    PROPSHEETPAGEA tooSmall = Page(102);
    // A dwSize of 12 is smaller than the page structure. Add refuses it even though the array has
    // room, and the count stays zero.
    tooSmall.dwSize = 12;
    EXPECT_FALSE(room.Add(&tooSmall));
    EXPECT_EQ(room.Count(), 0u);
}

TEST(StatusTexts, NamesAndTheSystemPagesLine) {
    // nullptr marks a status with no name. Among the tested values these are 0, 4, 6, 15 and 128.
    struct Case { long status; const char* name; } names[] = {
        {0, nullptr}, {1, "Starting"}, {2, "Loading setup"}, {3, "Loading names"}, {4, nullptr},
        {5, "Initializing"}, {6, nullptr}, {15, nullptr}, {16, "Interactive"}, {17, "Stopping"},
        {18, "Stopped"}, {128, nullptr},
    };
    for (const auto& c : names) {
        if (c.name)
            EXPECT_STREQ(StatusName(c.status), c.name) << c.status;
        else
            EXPECT_EQ(StatusName(c.status), nullptr) << c.status;
    }
    // An unnamed status up to 18, such as 4, gives an empty line. Unnamed statuses above 18, such
    // as 19 and 128, give "Failure".
    EXPECT_EQ(SystemStatusText(4, ""), "");
    // For Interactive the detail text is dropped. For Stopped and Failure, a non-empty detail is
    // appended after " - ", and an empty detail adds nothing.
    EXPECT_EQ(SystemStatusText(16, "ignored"), "Interactive");
    EXPECT_EQ(SystemStatusText(128, ""), "Failure");
    EXPECT_EQ(SystemStatusText(19, ""), "Failure");
    EXPECT_EQ(SystemStatusText(128, "The serial port does not exist."), "Failure - The serial port does not exist.");
    EXPECT_EQ(SystemStatusText(18, "No reply."), "Stopped - No reply.");
    EXPECT_EQ(SystemStatusText(18, ""), "Stopped");

    // Among the tested values, IsSettledStatus is true only for 16, 17, 18 and 128. The startup
    // steps and the unnamed low codes are not settled.
    for (long s : {0L, 1L, 4L, 5L, 15L}) EXPECT_FALSE(IsSettledStatus(s)) << s;
    for (long s : {16L, 17L, 18L, 128L}) EXPECT_TRUE(IsSettledStatus(s)) << s;
}

// Each call appends its word to log and returns the configured result, so one string shows both
// which steps ran and their order. HandlerPageDirty logs nothing, because it only decides whether
// "page" appears.
class RecordingSteps : public SystemApplySteps {
public:
    HRESULT check = S_OK, stop = S_OK, code = S_OK, page = S_OK, setHandler = S_OK, save = S_OK, start = S_OK;
    bool dirty = true;
    std::string log;
    HRESULT CheckHandlerPage() override { log += "check "; return check; }
    HRESULT StopService() override { log += "stop "; return stop; }
    void ShowProgress() override { log += "progress "; }
    HRESULT WriteAccessCode() override { log += "code "; return code; }
    bool HandlerPageDirty() override { return dirty; }
    HRESULT ApplyHandlerPage() override { log += "page "; return page; }
    HRESULT SetHandler() override { log += "handler "; return setHandler; }
    HRESULT SaveSetup() override { log += "save "; return save; }
    HRESULT StartService() override { log += "start "; return start; }
    void Finish() override { log += "finish"; }
};

TEST(SystemApply, StepsRunInOrderAndAFailureStopsWhatFollows) {
    // An arbitrary failure code for the handler's refusal; only that it reaches the result
    // unchanged matters.
    const HRESULT kRefused = 0xC0030001;
    const HRESULT kLocked = STG_E_LOCKVIOLATION;
    const HRESULT kGone = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    using S = ApplyStep;
    // Every step succeeds unless the case says otherwise.
    struct Case {
        // The four leading results are the ones most rows vary. stop, code, page and save follow
        // the expected log and result, and failed is the step that RunSystemApply must report.
        const char* name; HRESULT check; bool dirty; HRESULT setHandler; HRESULT start;
        const char* log; HRESULT result;
        HRESULT stop, code, page, save; S failed;
    } cases[] = {
        {"everything", S_OK, true, S_OK, S_OK, "check stop progress code page handler save start finish", S_OK,
         S_OK, S_OK, S_OK, S_OK, S::None},
        {"untouched handler page", S_OK, false, S_OK, S_OK, "check stop progress code handler save start finish", S_OK,
         S_OK, S_OK, S_OK, S_OK, S::None},
        {"handler refused", S_OK, true, kRefused, S_OK, "check stop progress code page handler save finish", kRefused,
         S_OK, S_OK, S_OK, S_OK, S::Handler},
        {"start failed", S_OK, false, S_OK, E_FAIL, "check stop progress code handler save start finish", E_FAIL,
         S_OK, S_OK, S_OK, S_OK, S::Start},
        {"no handler chosen", S_OK, false, S_FALSE, S_OK, "check stop progress code handler save start finish", S_OK,
         S_OK, S_OK, S_OK, S_OK, S::None},
        {"fields refused", S_FALSE, true, S_OK, S_OK, "check ", S_FALSE, S_OK, S_OK, S_OK, S_OK, S::None},
        // Each step's failure is the one reported, the first when several fail.
        {"save failed", S_OK, true, S_OK, S_OK, "check stop progress code page handler save start finish", kLocked,
         S_OK, S_OK, S_OK, kLocked, S::Save},
        {"save and start failed", S_OK, false, S_OK, E_FAIL, "check stop progress code handler save start finish",
         kLocked, S_OK, S_OK, S_OK, kLocked, S::Save},
        {"access code refused", S_OK, false, S_OK, S_OK, "check stop progress code handler save start finish",
         E_ACCESSDENIED, S_OK, E_ACCESSDENIED, S_OK, S_OK, S::AccessCode},
        {"handler page failed", S_OK, true, S_OK, S_OK, "check stop progress code page handler save start finish",
         E_INVALIDARG, S_OK, S_OK, E_INVALIDARG, S_OK, S::HandlerPage},
        {"handler and save failed", S_OK, true, kRefused, S_OK, "check stop progress code page handler save finish",
         kRefused, S_OK, S_OK, S_OK, kLocked, S::Handler},
        // Nothing more is asked of a service that could not be stopped.
        {"stop failed", S_OK, true, S_OK, S_OK, "check stop finish", kGone, kGone, S_OK, S_OK, S_OK, S::Stop},
    };
    // The rows show the rules. S_FALSE from CheckHandlerPage ends the run before any other step
    // and reports no step. A failed stop skips straight to Finish. SetHandler's S_FALSE counts as
    // success, while a real handler failure skips only StartService. The first failure is the
    // result. Finish runs on every path that gets past the check.
    for (const auto& c : cases) {
        RecordingSteps steps;
        steps.check = c.check;
        steps.dirty = c.dirty;
        steps.setHandler = c.setHandler;
        steps.start = c.start;
        steps.stop = c.stop;
        steps.code = c.code;
        steps.page = c.page;
        steps.save = c.save;
        // Seeded with Start, which no success row expects, so the rows expecting None prove that
        // RunSystemApply writes the out-parameter even when nothing fails.
        ApplyStep failed = ApplyStep::Start;
        EXPECT_EQ(RunSystemApply(steps, &failed), c.result) << c.name;
        EXPECT_EQ(steps.log, c.log) << c.name;
        EXPECT_EQ(failed, c.failed) << c.name;
    }
}

// Input 0 yields 0x40000404 and all ones yields 0x42010464, so each output is that base plus some
// of the difference 0x02010060, whose four bits are the kept ones. The third row sets every kept
// bit and gives the same word as all ones.
TEST(SectionStyle, BecomesAThreeDChildKeepingFourBits) {
    struct Case { DWORD in, out; } cases[] = {
        {0x00000000, 0x40000404},
        {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0x40000444},
        {WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_TABSTOP | DS_LOCALEDIT | DS_CONTROL | DS_SETFONT, 0x42010464},
        {0xFFFFFFFF, 0x42010464},
        {WS_CLIPSIBLINGS | WS_BORDER | DS_CENTER, 0x40000404},
    };
    for (const auto& c : cases) EXPECT_EQ(ChildSectionStyle(c.in), c.out) << std::hex << c.in;
}

// A plain template holds the style in its first four bytes. An extended one starts with version 1
// and signature 0xFFFF, and holds the extended style at offset 8 and the style at offset 12.
TEST(SectionStyle, RewritesBothTemplateForms) {
    BYTE plain[18] = {};
    DWORD style = WS_POPUP | DS_SETFONT | WS_CAPTION;
    memcpy(plain, &style, 4);
    ASSERT_TRUE(RewriteTemplateStyle(plain, sizeof plain));
    memcpy(&style, plain, 4);
    // Of the input, only DS_SETFONT survives: 0x40 on top of the base.
    EXPECT_EQ(style, 0x40000444u);

    BYTE extended[26] = {1, 0, 0xFF, 0xFF};
    style = WS_POPUP | WS_TABSTOP | WS_CAPTION;
    memcpy(extended + 12, &style, 4);
    DWORD exStyle = WS_EX_TOOLWINDOW;
    memcpy(extended + 8, &exStyle, 4);
    ASSERT_TRUE(RewriteTemplateStyle(extended, sizeof extended));
    memcpy(&style, extended + 12, 4);
    // Here WS_TABSTOP survives, adding 0x10000 to the base.
    EXPECT_EQ(style, 0x40010404u);
    memcpy(&exStyle, extended + 8, 4);
    EXPECT_EQ(exStyle, static_cast<DWORD>(WS_EX_TOOLWINDOW)) << "the extended style stays";

    // Four bytes are too short for either template form, and a null buffer is refused.
    EXPECT_FALSE(RewriteTemplateStyle(plain, 4));
    EXPECT_FALSE(RewriteTemplateStyle(nullptr, 0));
}

TEST(SerialSettings, BaudRatesFrom75DoublingTo9600) {
    EXPECT_EQ(BaudRateList(), (std::vector<DWORD>{75, 150, 300, 600, 1200, 2400, 4800, 9600}));
    DWORD rate = 0;
    // A member of the list parses to its number.
    EXPECT_TRUE(ParseBaudRate("4800", &rate));
    EXPECT_EQ(rate, 4800u);
    // Only members of the list parse. 19200 lies above it and 0 below it, the letter O makes
    // "96OO" no number, and the ten-digit value is simply another number outside the list.
    for (const char* bad : {"19200", "", "96OO", "0", "1234567890"}) EXPECT_FALSE(ParseBaudRate(bad, &rate)) << bad;
}

TEST(NetworkSettings, KeyHalvesAreEightUpperCaseHexPairs) {
    BYTE key[16];
    // Byte i is i * 0x11, giving 00, 11 … FF. The last byte is then overwritten with AB, so the
    // second half does not end on the pattern.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<BYTE>(i * 0x11);
    key[15] = 0xAB;
    EXPECT_EQ(KeyHalfText(key, 0), "00-11-22-33-44-55-66-77");
    EXPECT_EQ(KeyHalfText(key, 8), "88-99-AA-BB-CC-DD-EE-AB");
    // Eight pairs and seven dashes: 16 + 7 = 23 characters.
    EXPECT_EQ(KeyHalfText(key, 0).size(), 23u);

    BYTE half[8] = {};
    // Hex digits are accepted in either case.
    EXPECT_TRUE(ParseKeyHalf("0f-1E-2d-3C-4b-5A-69-78", half));
    EXPECT_EQ(half[0], 0x0F);
    EXPECT_EQ(half[7], 0x78);
    // Refused: seven or nine groups, a one-digit last group, a non-hex digit, empty text, and a
    // group of four digits.
    for (const char* bad : {"00-11-22-33-44-55-66", "00-11-22-33-44-55-66-77-88", "00-11-22-33-44-55-66-7",
                            "00-11-22-33-44-55-66-7G", "", "0011-22-33-44-55-66-77"})
        EXPECT_FALSE(ParseKeyHalf(bad, half)) << bad;
}

TEST(NetworkSettings, KeyTextReplacesTheFirstBytesOrNothing) {
    BYTE key[16] = {};
    EXPECT_EQ(ParseKeyText("3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66", key), S_OK);
    EXPECT_EQ(KeyHalfText(key, 0) + "-" + KeyHalfText(key, 8), "3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66");
    // A shorter text overwrites only as many leading bytes as it has groups. "01-02" changes bytes
    // 0 and 1 and keeps bytes 2 onward from the previous parse.
    EXPECT_EQ(ParseKeyText("01-02", key), S_OK);
    EXPECT_EQ(KeyHalfText(key, 0), "01-02-19-E2-5B-04-D8-6F");

    BYTE fresh[16] = {};
    // A group of three characters leaves the key as it was: all zero on a fresh page.
    EXPECT_EQ(ParseKeyText("01-022-03", fresh), E_FAIL);
    EXPECT_EQ(KeyHalfText(fresh, 0), "00-00-00-00-00-00-00-00");
    EXPECT_EQ(KeyHalfText(fresh, 8), "00-00-00-00-00-00-00-00");
    // Seventeen groups are one too many; this failure also leaves the key untouched.
    EXPECT_EQ(ParseKeyText("00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-01", fresh), E_FAIL);
    EXPECT_EQ(ParseKeyText("ZZ", fresh), E_FAIL);
    EXPECT_EQ(fresh[0], 0);
}

TEST(NetworkSettings, AddressConversions) {
    struct Case { const char* text; bool ok; DWORD number; } cases[] = {
        {"192.168.1.10", true, 0xC0A8010A},
        {"127.0.0.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"300.1.1.1", false, 0},
        {"10.0", false, 0},
        {"1.2.3.4.5", false, 0},
        {"", false, 0},
        {"1..2.3", false, 0},
        {"a.b.c.d", false, 0},
        {"1.2.3.-4", false, 0},
        {" 1.2.3.4", false, 0},
    };
    for (const auto& c : cases) {
        // The sentinel shows whether a refused text wrote to the output.
        DWORD number = 0xDEADBEEF;
        EXPECT_EQ(ParseAddress(c.text, &number), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(number, c.number) << c.text;
            // Each accepted text must come back unchanged from AddressText.
            EXPECT_EQ(AddressText(number), c.text);
        } else {
            EXPECT_EQ(number, 0xDEADBEEFu) << c.text << " changed the number";
        }
    }
}

TEST(NetworkSettings, PortsFrom1To65535) {
    // "000080" is refused although its value is 80, so leading zeros are not accepted. "-1" and
    // "12a" are not plain digits.
    struct Case { const char* text; bool ok; DWORD port; } cases[] = {
        {"4369", true, 4369}, {"1", true, 1}, {"65535", true, 65535}, {"0", false, 0}, {"65536", false, 0},
        {"70000", false, 0}, {"", false, 0}, {"12a", false, 0}, {"-1", false, 0}, {"000080", false, 0},
    };
    for (const auto& c : cases) {
        // 7 is a sentinel that must survive every refusal.
        DWORD port = 7;
        EXPECT_EQ(ParsePort(c.text, &port), c.ok) << c.text;
        EXPECT_EQ(port, c.ok ? c.port : 7u) << c.text;
    }
}

}  // namespace
