// The shipped install.exe (no test hook) with its real message boxes on an Xvfb display: a driver
// finds each box by its caption among the program's windows, reads its text and buttons, and
// presses one.
#include "TestPaths.h"

#include "InstallTestFiles.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The uninstall entry the upgrade test writes so that install.exe finds a previous version; its
// UninstallString runs the recorder copy named uninst.exe with /remove.
constexpr wchar_t kUninstallEntry[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QXA Velmora II";
// The product's key, where the upgrade test sets WebPath to a folder under root_ and deletes that
// value again at the end.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Corvella\\Velmora";

using install_test::Narrow;

// Returns the whole file as bytes, or "" when it cannot be opened, so a missing medium.log reads
// the same as an empty one. FILE_SHARE_WRITE lets it open a log that a running program still has
// open for appending.
std::string Read(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string text;
    char buf[4096];
    // The loop below stops when ReadFile fails or reports zero bytes, which is the end of the
    // file.
    DWORD got = 0;
    while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    CloseHandle(file);
    return text;
}

// Creates or truncates the file. A failure to open it is ignored, and a later Read of that path
// then returns "".
void Write(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE) WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

using install_test::RemoveTree;

// One found box. window stays null when no box was found, text is the longest Static child's text,
// and buttons holds the control IDs of the Button children in enumeration order.
struct Box {
    HWND window = nullptr;
    std::wstring text;
    std::vector<int> buttons;
};

// Passes FindTopLevel its process and caption to match; found is set on the first match and
// otherwise stays null.
struct Search {
    DWORD process;
    const wchar_t* caption;
    HWND found;
};

// Returning FALSE ends EnumWindows at the first visible window of the process with exactly this
// title. Titles are read into 256 characters, so a longer caption could never match.
BOOL CALLBACK FindTopLevel(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    if (process == search->process && IsWindowVisible(window) && std::wstring(title) == search->caption) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK ReadChild(HWND child, LPARAM param) {
    auto* box = reinterpret_cast<Box*>(param);
    wchar_t cls[64] = {};
    GetClassNameW(child, cls, 64);
    // Class names are compared without regard to case.
    if (lstrcmpiW(cls, L"Button") == 0) {
        box->buttons.push_back(GetDlgCtrlID(child));
    } else if (lstrcmpiW(cls, L"Static") == 0) {
        int length = GetWindowTextLengthW(child);
        // One extra character holds GetWindowTextW's terminator, and the resize then drops it.
        std::wstring text(length + 1, L'\0');
        GetWindowTextW(child, &text[0], length + 1);
        text.resize(length);
        // Only a longer text replaces the kept one, so a shorter Static child cannot overwrite the
        // message.
        if (text.size() > box->text.size()) box->text = text;
    }
    return TRUE;
}

// Waits up to a minute for the program's visible box with this caption (less when it ends).
Box WaitForBox(DWORD process, HANDLE handle, const wchar_t* caption) {
    Box box;
    // 600 polls with 100 ms pauses come to about one minute.
    for (int i = 0; i < 600 && !box.window; ++i) {
        // The first search always runs. Only from the second poll on does a process that has ended
        // stop the wait, and the box then stays empty.
        if (i > 0 && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) break;
        Search search = {process, caption, nullptr};
        EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&search));
        box.window = search.found;
        if (!box.window) Sleep(100);
    }
    // The text and buttons are read once, when the box is found, not on every poll.
    if (box.window) EnumChildWindows(box.window, ReadChild, reinterpret_cast<LPARAM>(&box));
    return box;
}

// Clicks a button the way the button itself would, with WM_COMMAND and BN_CLICKED. Posting instead
// of sending returns at once, without waiting for the box to close.
void Press(const Box& box, int button) {
    PostMessageW(box.window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box.window, button)));
}

// Gives each test its own desktop and its own temporary folder, holding install.exe and recorder
// copies under the medium's names. Start launches the program onto that desktop, StartForBox
// retries until a box shows, Finish waits for the exit code, and Ran reads what the medium ran.
class ShippedProgram : public ::testing::Test {
protected:
    std::wstring root_;
    std::wstring desktopName_;
    HDESK desktop_ = nullptr;
    // Handles of the last program started. They are zeroed after being closed so that TearDown and
    // StartForBox never close them twice.
    PROCESS_INFORMATION process_ = {};

    void SetUp() override {
        // A desktop of this test's own: its windows go to this test's display, whatever display
        // the other programs of the prefix were started with, and only its windows are on it.
        desktopName_ = L"VelmoraBoxes" + std::to_wstring(GetCurrentProcessId());
        // The process ID in the name keeps test processes that run at the same time from sharing a
        // desktop.
        desktop_ = CreateDesktopW(desktopName_.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        ASSERT_NE(desktop_, nullptr) << GetLastError();
        // EnumWindows lists the top-level windows of the calling thread's desktop, so this thread
        // must be on the desktop the program is started on.
        ASSERT_TRUE(SetThreadDesktop(desktop_)) << GetLastError();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The folder name contains blanks, which is why Start quotes the program path.
        root_ = std::wstring(temp) + L"velmora boxes " + std::to_wstring(GetCurrentProcessId());
        // Clears what an earlier run with the same process ID may have left behind.
        RemoveTree(root_);
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
        ASSERT_TRUE(CopyFileW(BinPath(L"install.exe").c_str(), (root_ + L"\\install.exe").c_str(), FALSE));
        CreateDirectoryW((root_ + L"\\Extras").c_str(), nullptr);
        // Each of these is a copy of the recorder, which appends its path and parameters to
        // medium.log. Ran therefore shows which of them ran, and with what parameters.
        for (const wchar_t* p : {L"SETUP.EXE", L"Extras\\wmencoder.EXE", L"Extras\\windowsmedia9-kb929182-intl.EXE",
                                 L"Extras\\wmencoder71.EXE", L"uninst.exe"})
            ASSERT_TRUE(CopyFileW(BinPath(L"install_test\\setup_recorder.exe").c_str(),
                                  (root_ + L"\\" + p).c_str(), FALSE));
        // The started program inherits this variable and passes it on to the programs it runs.
        SetEnvironmentVariableW(L"VELMORA_MEDIUM_LOG", (root_ + L"\\medium.log").c_str());
        // The shipped program has no hook; make sure none would be asked for either.
        SetEnvironmentVariableW(L"VELMORA_SETUP_MESSAGES", nullptr);
    }
    void TearDown() override {
        if (process_.hProcess) {
            // A program still running, for example with a box left open after a failed assertion,
            // is ended before its folder is removed.
            if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
        RemoveTree(root_);
    }

    void Start(const std::wstring& parameters) {
        std::wstring program = root_ + L"\\install.exe";
        // The parameters are appended as given, so callers start them with a blank (" /Extras") or
        // pass "".
        std::wstring line = L"\"" + program + L"\"" + parameters;
        std::vector<wchar_t> buffer(line.begin(), line.end());
        buffer.push_back(L'\0');
        STARTUPINFOW si = {sizeof si};
        // The desktop is named with its window station, so the program's windows open on this
        // test's desktop.
        std::wstring desktop = L"WinSta0\\" + desktopName_;
        si.lpDesktop = &desktop[0];
        ASSERT_TRUE(StartProcess(program.c_str(), buffer.data(), FALSE, 0, root_.c_str(), &si, &process_));
    }
    // Starts the program and waits for its first box. Right after the prefix came up, the first
    // program to open a window may find no display yet and end without showing it; then nothing
    // of the medium has run yet, and the start is tried again.
    Box StartForBox(const std::wstring& parameters, const wchar_t* caption) {
        Box box;
        // Tries up to five starts. Before each retry it waits up to 10 s for the previous process,
        // closes its handles and pauses 2 s.
        for (int attempt = 0; attempt < 5 && !box.window; ++attempt) {
            if (process_.hProcess) {
                WaitForSingleObject(process_.hProcess, 10000);
                CloseHandle(process_.hProcess);
                CloseHandle(process_.hThread);
                process_ = {};
                Sleep(2000);
            }
            Start(parameters);
            box = WaitForBox(process_.dwProcessId, process_.hProcess, caption);
            // Shows whether any medium program ran before the attempt failed.
            if (!box.window) printf("no box on attempt %d; ran: %s\n", attempt + 1, Ran().c_str());
        }
        return box;
    }
    DWORD Finish() {
        // ~0u stays the result when the program has not ended within 120 s, so any check for exit
        // code 0 fails.
        DWORD code = ~0u;
        if (WaitForSingleObject(process_.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }
    std::string Ran() {
        std::string log = Read(root_ + L"\\medium.log"), medium = Narrow(root_), out;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            out += (line.compare(0, medium.size(), medium) == 0 ? line.substr(medium.size() + 1) : line) + "\n";
        return out;
    }
};

const wchar_t kOfferText[] =
    L"The video feature of Velmora requires the Windows Media Encoder component.\n\nWould you like to install Windows "
    L"Media Encoder now?";

TEST_F(ShippedProgram, EncoderOfferAskedYesOrNo) {
    // No is tried first, then Yes, each round with a fresh log so that Ran shows only that round's
    // programs.
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
        DeleteFileW((root_ + L"\\medium.log").c_str());
        Box box = StartForBox(L" /Extras", L"Velmora II - Install");
        ASSERT_TRUE(box.window) << "no message box";
        EXPECT_EQ(Narrow(box.text), Narrow(kOfferText));
        EXPECT_NE(GetDlgItem(box.window, IDYES), nullptr);
        EXPECT_NE(GetDlgItem(box.window, IDNO), nullptr);
        // The offer has Yes and No but no OK.
        EXPECT_EQ(GetDlgItem(box.window, IDOK), nullptr);
        Press(box, answer);
        EXPECT_EQ(Finish(), 0u);
        // Closed and zeroed here so the next round's StartForBox does not wait on this ended
        // process.
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        process_ = {};
        // Yes runs the two encoder installers with no parameters; No runs nothing.
        EXPECT_EQ(Ran(), answer == IDYES ? "Extras\\wmencoder.EXE|\nExtras\\windowsmedia9-kb929182-intl.EXE|\n" : "");
    }
}

TEST_F(ShippedProgram, UpgradeTellsOfThePreviousVersionAndTheDataFile) {
    wchar_t programFiles[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles), S_OK);
    // The previous installation goes under Program Files\QXA\Velmora\, outside root_, so the end
    // of this test removes it by hand.
    std::wstring qxa = std::wstring(programFiles) + L"\\QXA", install = qxa + L"\\Velmora\\";
    CreateDirectoryW(qxa.c_str(), nullptr);
    CreateDirectoryW(install.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(BinPath(L"install_test\\service_7044\\QXACommSrv.exe").c_str(),
                          (install + L"QXACommSrv.EXE").c_str(), FALSE));
    // The old data file that is expected to be kept as QXAINFO.OLD once the upgrade finishes.
    Write(install + L"QXAINFO.DAT", "old data");
    Write(root_ + L"\\Setup_Velmora.msi", "package");
    std::wstring web = root_ + L"\\web";
    CreateDirectoryW(web.c_str(), nullptr);
    // The size includes the terminating null.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"WebPath", REG_SZ, web.c_str(),
                    static_cast<DWORD>((web.size() + 1) * sizeof(wchar_t)));
    std::wstring command = L"\"" + root_ + L"\\uninst.exe\" /remove";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kUninstallEntry, L"UninstallString", REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));

    Box previous = StartForBox(L"", L"Previous Version Detected");
    ASSERT_TRUE(previous.window) << "no message box";
    EXPECT_EQ(Narrow(previous.text),
              "A previous version of QXA Velmora is installed. Setup will remove this version before proceeding with "
              "the installation of the new version.\n\nPlease select 'Yes' to any confirmation prompts that follow.");
    EXPECT_NE(GetDlgItem(previous.window, IDOK), nullptr);
    EXPECT_EQ(GetDlgItem(previous.window, IDNO), nullptr);
    // The notice comes before anything runs: the uninstaller has not started yet.
    EXPECT_EQ(Ran(), "");
    Press(previous, IDOK);

    // The second box appears once uninst.exe has run and before SETUP.EXE runs; QXAINFO.DAT is
    // still unchanged at that point.
    Box retire = WaitForBox(process_.dwProcessId, process_.hProcess, L"Velmora II Setup");
    ASSERT_TRUE(retire.window) << "no message box";
    EXPECT_EQ(Narrow(retire.text),
              "Setup detected an older, incompatible, version of the data file used to store information for "
              "Velmora.\n\nYou must re-configure your Velmora settings in the QXA Configuration Control Panel.");
    EXPECT_EQ(Ran(), "uninst.exe|/remove\n");
    EXPECT_EQ(Read(install + L"QXAINFO.DAT"), "old data");
    Press(retire, IDOK);
    EXPECT_EQ(Finish(), 0u);
    // After OK, SETUP.EXE runs and the old data file survives under the name QXAINFO.OLD.
    EXPECT_EQ(Ran(), "uninst.exe|/remove\nSETUP.EXE|\n");
    EXPECT_EQ(Read(install + L"QXAINFO.OLD"), "old data");

    // Removes the registry values and files outside root_, which TearDown does not touch.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallEntry);
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"WebPath");
    for (const wchar_t* f : {L"QXACommSrv.EXE", L"QXAINFO.DAT", L"QXAINFO.OLD"}) DeleteFileW((install + f).c_str());
    RemoveDirectoryW(install.c_str());
    RemoveDirectoryW(qxa.c_str());
}

}  // namespace
