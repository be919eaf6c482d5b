// install.exe (its test build: message boxes answered by the hook) under Wine against a medium of
// the test's own: each switch, the upgrades with their uninstallers, data file and web data, and
// "/RUNONCE" against a stand-in service. The program always runs from a current folder that holds
// decoy programs and packages, which must never be used.
#include "TestPaths.h"

#include "InstallTestFiles.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the test build of install.exe as a child process against a medium that each test lays out
// in a temporary folder. It then checks which programs that process starts, which messages it
// shows, and what it leaves in the registry, the install folder and the web data folder. The
// Medium fixture builds the medium afresh for each test and fills it, and a decoy current folder
// inside it, with copies of one recorder program. It also clears the registry entries and install
// folder before and after every test. Each test arranges the machine state, calls Run, and
// compares Ran and Messages (read back from the logs named in the environment) with the expected
// lines. ServiceControl lets the last test register, start, query and remove the service that
// "/RUNONCE" restarts.
constexpr wchar_t kUninstallList[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Only the WebPath value under this key is written and deleted by these tests; the key itself is
// left in place.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Corvella\\Velmora";
constexpr wchar_t kRunOnceKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr wchar_t kRunOnceValue[] = L"Register QXA Communications Service";
// Per-program Wine settings under the current user; CleanMachine deletes this key so that a
// Windows version set by one test does not reach the next.
constexpr wchar_t kWineVersionKey[] = L"Software\\Wine\\AppDefaults\\install.exe";
// Entries of the list of installed programs this test makes.
const wchar_t* const kTestEntries[] = {L"QXA Velmora II", L"{4659ED22-D004-4C37-B5BC-627B807A9141}",
                                       L"{ED4BE9FE-59AA-4A11-A9FE-4EA306A4A95C}", L"Velmora Test By Name"};

// Message lines are compared whole with what the hook logs; each "\\n" here is a backslash and an
// n, not a line break, since LinesOf splits only on real line ends.
const char kOfferLine[] =
    "Velmora II - Install|The video feature of Velmora requires the Windows Media Encoder component.\\n\\nWould you "
    "like to install Windows Media Encoder now?|YESNO|desktop";
// Expected whenever an installed entry of the old style is found, even when its uninstall command
// cannot run.
const char kPreviousVelmoraLine[] =
    "Previous Version Detected|A previous version of QXA Velmora is installed. Setup will remove this version before "
    "proceeding with the installation of the new version.\\n\\nPlease select 'Yes' to any confirmation prompts that "
    "follow.|OK|none";
// Expected only in the round whose installed service program is build 7044, the one where the data
// file is set aside.
const char kRetireLine[] =
    "Velmora II Setup|Setup detected an older, incompatible, version of the data file used to store information for "
    "Velmora.\\n\\nYou must re-configure your Velmora settings in the QXA Configuration Control Panel.|OK|desktop";

using Lines = std::vector<std::string>;

using install_test::Narrow;
using install_test::Read;
using install_test::RemoveTree;
using install_test::Write;

// Any attribute value other than INVALID_FILE_ATTRIBUTES counts, so folders exist as well as
// files.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void SetMachineString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    // The size in bytes counts the terminator: a 5-character value gives (5 + 1) * 2 = 12.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

std::wstring InstallFolder() {
    wchar_t folder[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
    // The result ends with a backslash, so callers append file names directly; dropping 9
    // characters gives the parent folder without its trailing backslash.
    return std::wstring(folder) + L"\\QXA\\Velmora\\";
}

void RemoveInstallFolder() {
    std::wstring folder = InstallFolder();
    // Only these known names are deleted; RemoveDirectoryW succeeds only on an empty folder, so
    // any other file left behind keeps both folders in place.
    for (const wchar_t* f : {L"QXACommSrv.EXE", L"QXAINFO.DAT", L"QXAINFO.OLD", L"install.exe", L"standin_service.log"})
        DeleteFileW((folder + f).c_str());
    RemoveDirectoryW(folder.c_str());
    RemoveDirectoryW(folder.substr(0, folder.size() - 8).c_str());  // "\QXA" when nothing else is left
}

// A distribution medium in a temporary folder (its path holds a blank), with a current folder
// beside it full of decoys.
class Medium : public ::testing::Test {
protected:
    // The medium: a fresh folder per test, named by the process id and a running count.
    std::wstring root_;
    // The decoy current folder, inside the medium but holding its own copies of the programs, so
    // the right paths can only come from the program's own location.
    std::wstring elsewhere_;

    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // A folder of each test's own: Wine may still be ending the last test's programs, whose
        // files it deletes only once they are closed.
        static int test = 0;
        root_ = std::wstring(temp) + L"velmora medium " + std::to_wstring(GetCurrentProcessId()) + L"." +
                std::to_wstring(++test);
        // Clears anything left under the same name, since CreateDirectoryW below fails on an
        // existing folder.
        RemoveTree(root_);
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
        ASSERT_TRUE(CopyFileW(BinPath(L"testbuild\\install.exe").c_str(), (root_ + L"\\install.exe").c_str(), FALSE));
        // Every program the medium may run is a copy of the same recorder, so Ran tells them apart
        // only by path; the old uninstaller sits in a folder whose name has a blank.
        for (const wchar_t* p : {L"SETUP.EXE", L"Velmora\\SETUP.EXE", L"Kestrane\\SETUP.EXE", L"Extras\\wmencoder.EXE",
                                 L"Extras\\windowsmedia9-kb929182-intl.EXE", L"Extras\\wmencoder71.EXE",
                                 L"Old Velmora\\uninst.exe"})
            AddProgram(p);
        elsewhere_ = root_ + L"\\elsewhere";
        CreateDirectoryW(elsewhere_.c_str(), nullptr);
        // The same programs, minus the old uninstaller, under the decoy folder; a Ran line
        // starting with "<medium>\elsewhere" would show that install.exe used its current folder.
        for (const wchar_t* p : {L"SETUP.EXE", L"Velmora\\SETUP.EXE", L"Kestrane\\SETUP.EXE", L"Extras\\wmencoder.EXE",
                                 L"Extras\\windowsmedia9-kb929182-intl.EXE", L"Extras\\wmencoder71.EXE"})
            AddProgram(std::wstring(L"elsewhere\\") + p);
        Write(elsewhere_ + L"\\Setup_Velmora.msi", "decoy");
        Write(elsewhere_ + L"\\Setup_Kestrane.msi", "decoy");

        // Set in this process before any Run; the two cleared variables are only set by the
        // upgrade tests, so values from one test cannot carry into the next.
        SetEnvironmentVariableW(L"VELMORA_MEDIUM_LOG", (root_ + L"\\medium.log").c_str());
        SetEnvironmentVariableW(L"VELMORA_SETUP_MESSAGES", (root_ + L"\\messages.log").c_str());
        SetEnvironmentVariableW(L"VELMORA_SETUP_ANSWER", L"NO");
        SetEnvironmentVariableW(L"VELMORA_NEW_WEBPATH", nullptr);
        SetEnvironmentVariableW(L"VELMORA_UNINSTALL_REMOVES", nullptr);
        // Cleaning in SetUp as well as TearDown means registry entries left by a run that aborted
        // cannot change this test.
        CleanMachine();
    }

    void TearDown() override {
        CleanMachine();
        RemoveTree(root_);
    }

    static void CleanMachine() {
        // Only the entries listed in kTestEntries are deleted; other entries in the list of
        // installed programs are never touched.
        for (const wchar_t* entry : kTestEntries)
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kUninstallList) + L"\\" + entry).c_str());
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"WebPath");
        RegDeleteTreeW(HKEY_CURRENT_USER, kWineVersionKey);
        RemoveInstallFolder();
    }

    void AddProgram(const std::wstring& relative) {
        std::wstring path = root_ + L"\\" + relative;
        // Creates each folder on the way, starting past root_'s own separators: for
        // "elsewhere\Extras\x.EXE" it makes root_\elsewhere, then root_\elsewhere\Extras;
        // CreateDirectoryW on an existing folder just fails and is ignored.
        for (size_t at = root_.size() + 1; (at = path.find(L'\\', at)) != std::wstring::npos; ++at)
            CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
        // The failure message names the path that could not be copied.
        ASSERT_TRUE(CopyFileW(BinPath(L"install_test\\setup_recorder.exe").c_str(), path.c_str(), FALSE)) << Narrow(path);
    }

    // Runs the medium's install.exe with these parameters from the decoy folder; true when it
    // ended with exit code 0.
    ::testing::AssertionResult Run(const std::wstring& parameters, const std::wstring& answer = L"NO") {
        // Both logs are deleted first, so Ran and Messages show only this run; a log that is never
        // written reads back as no lines.
        DeleteFileW((root_ + L"\\medium.log").c_str());
        DeleteFileW((root_ + L"\\messages.log").c_str());
        SetEnvironmentVariableW(L"VELMORA_SETUP_ANSWER", answer.c_str());
        std::wstring program = root_ + L"\\install.exe";
        // Parameters are appended as they stand, so each caller supplies its own leading blank; an
        // empty string gives the quoted program path alone.
        std::wstring commandLine = L"\"" + program + L"\"" + parameters;
        // A writable, terminated copy of the command line, since StartProcess takes a non-const
        // buffer.
        std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
        buffer.push_back(L'\0');
        STARTUPINFOW si = {sizeof si};
        PROCESS_INFORMATION pi = {};
        if (!StartProcess(program.c_str(), buffer.data(), FALSE, 0, elsewhere_.c_str(), &si, &pi))
            return ::testing::AssertionFailure() << "cannot start install.exe: " << GetLastError();
        // Waits up to 180000 ms (three minutes); code starts at ~0u, so an exit code that cannot
        // be read also fails the run.
        DWORD waited = WaitForSingleObject(pi.hProcess, 180000);
        DWORD code = ~0u;
        GetExitCodeProcess(pi.hProcess, &code);
        // A run that hangs is ended before its handles are closed, so it does not outlive the
        // test.
        if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // The timeout is reported before the exit code, since a process that was still running has
        // no meaningful exit code.
        if (waited != WAIT_OBJECT_0) return ::testing::AssertionFailure() << "install.exe did not end";
        if (code != 0) return ::testing::AssertionFailure() << "exit code " << code;
        return ::testing::AssertionSuccess();
    }

    // The programs run, as "<medium>\relative|parameters".
    Lines Ran() const { return LinesOf(root_ + L"\\medium.log", true); }
    // Message lines are kept as logged, without shortening the medium path.
    Lines Messages() const { return LinesOf(root_ + L"\\messages.log", false); }

    // Blank lines are skipped; a missing file gives an empty list, the same as an empty log.
    Lines LinesOf(const std::wstring& path, bool shortenMedium) const {
        Lines lines;
        if (!Exists(path)) return lines;
        std::istringstream in(Read(path));
        std::string medium = Narrow(root_);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            // Only a leading medium path is replaced: a line of root_ followed by "\SETUP.EXE|"
            // becomes "<medium>\SETUP.EXE|", where the text after the bar is the parameters.
            if (shortenMedium && line.compare(0, medium.size(), medium) == 0) line = "<medium>" + line.substr(medium.size());
            lines.push_back(line);
        }
        return lines;
    }
};

// ---------------------------------------------------------------------------------------------

TEST_F(Medium, EachSwitchRunsItsProgramsFromTheMediumBesideTheProgram) {
    // ran and messages are the whole expected logs in order; an empty list means nothing was
    // logged.
    struct Case {
        const wchar_t* parameters;
        const wchar_t* answer;
        Lines ran;
        Lines messages;
    };
    const Lines offer = {kOfferLine};
    // With no Windows version set for the program, the YES answer expects this pair of encoder
    // installers, in this order.
    const Lines encoders = {"<medium>\\Extras\\wmencoder.EXE|", "<medium>\\Extras\\windowsmedia9-kb929182-intl.EXE|"};
    // Answered YES, the encoder installers follow the set-up programs; answered NO, only the offer
    // is logged. "/Both" runs the second product's set-up before the first's.
    const Case cases[] = {
        {L" /Velmora", L"YES", {"<medium>\\Velmora\\SETUP.EXE|", encoders[0], encoders[1]}, offer},
        {L" /Velmora", L"NO", {"<medium>\\Velmora\\SETUP.EXE|"}, offer},
        {L" /Both", L"YES",
         {"<medium>\\Kestrane\\SETUP.EXE|", "<medium>\\Velmora\\SETUP.EXE|", encoders[0], encoders[1]}, offer},
        {L" /Kestrane", L"YES", {"<medium>\\Kestrane\\SETUP.EXE|"}, {}},
        {L" /Extras", L"YES", encoders, offer},
        {L" /Extras", L"NO", {}, offer},
        // Case matters; only the second token counts; unknown switches do nothing.
        {L" /velmora", L"YES", {}, {}},
        {L" x /Velmora", L"YES", {}, {}},
        {L" \"\" /Velmora", L"YES", {}, {}},
        {L" /Unknown", L"YES", {}, {}},
        // No switch (the quoted program path alone, or with blanks after it), no package beside
        // the program: the decoy packages of the current folder change nothing.
        {L"", L"YES", {}, {}},
        {L"   ", L"YES", {}, {}},
        // An unclosed quote runs to the end of the line: the switch is still the second token.
        {L" \"/Extras", L"NO", {}, offer},
    };
    for (const Case& c : cases) {
        // Names the failing case, since every case shares one test.
        SCOPED_TRACE(Narrow(c.parameters) + " answered " + Narrow(c.answer));
        // Stops at the first case in which install.exe fails to end with 0, because its logs would
        // not be meaningful.
        ASSERT_TRUE(Run(c.parameters, c.answer));
        EXPECT_EQ(Ran(), c.ran);
        EXPECT_EQ(Messages(), c.messages);
    }
}

// Same switch as in the first test, but with the earlier Windows version set, so the single older
// encoder installer replaces the pair.
TEST_F(Medium, EarlierWindowsGetsTheEarlierEncoderInstaller) {
    // Wine reports the Windows version set for this program's name.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kWineVersionKey, L"Version", REG_SZ, L"winxp", 12), ERROR_SUCCESS);
    ASSERT_TRUE(Run(L" /Extras", L"YES"));
    EXPECT_EQ(Ran(), Lines{"<medium>\\Extras\\wmencoder71.EXE|"});
    EXPECT_EQ(Messages(), Lines{kOfferLine});
}

TEST_F(Medium, AMediumWithoutItsProgramsEndsQuietly) {
    // Only the programs go; the Extras folder stays, so the offer is still shown and answered YES,
    // nothing runs, and install.exe still exits with 0.
    for (const wchar_t* p : {L"SETUP.EXE", L"Velmora\\SETUP.EXE", L"Kestrane\\SETUP.EXE", L"Extras\\wmencoder.EXE",
                             L"Extras\\windowsmedia9-kb929182-intl.EXE", L"Extras\\wmencoder71.EXE"})
        DeleteFileW((root_ + L"\\" + p).c_str());
    ASSERT_TRUE(Run(L" /Both", L"YES"));
    EXPECT_EQ(Ran(), Lines{});
    EXPECT_EQ(Messages(), Lines{kOfferLine});

    // Without the Extras folder there is nothing to offer.
    RemoveTree(root_ + L"\\Extras");
    ASSERT_TRUE(Run(L" /Velmora", L"YES"));
    EXPECT_EQ(Ran(), Lines{});
    EXPECT_EQ(Messages(), Lines{});
}

// ---------------------------------------------------------------------------------------------
// Upgrades

TEST_F(Medium, WebProductPackageWithoutAnInstalledVersionRunsNothing) {
    // A package at the medium root alone, with no matching entry in the list of installed
    // programs, runs no program and shows no message.
    Write(root_ + L"\\Setup_Velmora.msi", "package");
    ASSERT_TRUE(Run(L""));
    EXPECT_EQ(Ran(), Lines{});
    EXPECT_EQ(Messages(), Lines{});
}

TEST_F(Medium, WebProductFoundByCodeOrNameOnlyRunsTheSetUpProgram) {
    Write(root_ + L"\\Setup_Velmora.msi", "package");
    // An incompatible service build and web data: neither is touched for a later-style version.
    std::wstring install = InstallFolder();
    // CreateDirectoryW makes one level at a time, so the parent folder comes first.
    CreateDirectoryW(install.substr(0, install.size() - 9).c_str(), nullptr);
    CreateDirectoryW(install.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(BinPath(L"install_test\\service_7044\\QXACommSrv.exe").c_str(),
                          (install + L"QXACommSrv.EXE").c_str(), FALSE));
    Write(install + L"QXAINFO.DAT", "data");
    std::wstring web = root_ + L"\\web";
    CreateDirectoryW(web.c_str(), nullptr);
    Write(web + L"\\rss.xml", "rss");
    // The web data folder lies inside the medium, so TearDown removes it along with the medium.
    SetMachineString(kProductKey, L"WebPath", web);

    std::wstring byName = std::wstring(kUninstallList) + L"\\Velmora Test By Name";
    SetMachineString(byName.c_str(), L"DisplayName", L"QXA Velmora II");
    // This entry's key is not one of the product's codes; it can only be found through its
    // DisplayName.
    SetMachineString(byName.c_str(), L"UninstallString", L"\"" + root_ + L"\\Old Velmora\\uninst.exe\" /byname");
    std::wstring byCode = std::wstring(kUninstallList) + L"\\{4659ED22-D004-4C37-B5BC-627B807A9141}";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "by name" : "by product code");
        // The name entry stays, so the second round has both entries; neither uninstall command is
        // expected to run in either round.
        if (round == 1) SetMachineString(byCode.c_str(), L"UninstallString", L"MsiExec.exe /I{4659ED22}");
        ASSERT_TRUE(Run(L""));
        EXPECT_EQ(Ran(), Lines{"<medium>\\SETUP.EXE|"});
        EXPECT_EQ(Messages(), Lines{});
        // Both the data file and the web folder are checked as left exactly as they were.
        EXPECT_EQ(Read(install + L"QXAINFO.DAT"), "data");
        EXPECT_FALSE(Exists(web + L"\\rss_save.xml"));
    }
}

TEST_F(Medium, OldStyleWebProductIsRemovedWithItsDataKeptAndMovedToTheNewWebFolder) {
    Write(root_ + L"\\Setup_Velmora.msi", "package");
    std::wstring install = InstallFolder();
    std::wstring oldWeb = root_ + L"\\old web", newWeb = root_ + L"\\new web";
    struct Case {
        const wchar_t* serviceBuild;  // nullptr: no service program installed
        // True when the data file is expected to be set aside as QXAINFO.OLD, along with the extra
        // message.
        bool setAside;
    } const cases[] = {{L"7044", true}, {L"7045", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serviceBuild ? Narrow(c.serviceBuild) : "no service program");
        // Each round starts from empty install and web folders, so earlier rounds leave nothing
        // behind.
        RemoveInstallFolder();
        RemoveTree(oldWeb);
        RemoveTree(newWeb);
        CreateDirectoryW(install.substr(0, install.size() - 9).c_str(), nullptr);
        CreateDirectoryW(install.c_str(), nullptr);
        if (c.serviceBuild) {
            ASSERT_TRUE(CopyFileW(
                BinPath(std::wstring(L"install_test\\service_") + c.serviceBuild + L"\\QXACommSrv.exe").c_str(),
                (install + L"QXACommSrv.EXE").c_str(), FALSE));
        }
        Write(install + L"QXAINFO.DAT", "old data");
        Write(install + L"QXAINFO.OLD", "older data");

        CreateDirectoryW(oldWeb.c_str(), nullptr);
        CreateDirectoryW((oldWeb + L"\\Video").c_str(), nullptr);
        Write(oldWeb + L"\\rss.xml", "my feeds");
        Write(oldWeb + L"\\channels.xml", "my channels");
        Write(oldWeb + L"\\Video\\Front Door 0412.wmv", "recording");
        Write(oldWeb + L"\\Video\\User_010102020000_Welcome.wmv", "old welcome");
        std::wstring marked = oldWeb + L"\\Video\\.Archive";
        CreateDirectoryW(marked.c_str(), nullptr);
        Write(marked + L"\\kept.wmv", "kept");
        // The read-only folder also tests that RemoveTree clears the attribute; the next line
        // checks that the attribute was really set.
        SetFileAttributesW(marked.c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
        ASSERT_NE(GetFileAttributesW(marked.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
        SetMachineString(kProductKey, L"WebPath", oldWeb);

        // The old uninstaller lives in a folder with a blank, quoted in its command, and takes
        // the installed files with it; the new set-up program moves the web folder.
        std::wstring entry = std::wstring(kUninstallList) + L"\\QXA Velmora II";
        // The two blanks in the parameters must reach the uninstaller unchanged, as the expected
        // Ran line shows.
        SetMachineString(entry.c_str(), L"UninstallString",
                         L"\"" + root_ + L"\\Old Velmora\\uninst.exe\" /remove  now");
        // A list of paths joined by '|', the files the recorder removes when it runs as the
        // uninstaller.
        SetEnvironmentVariableW(L"VELMORA_UNINSTALL_REMOVES",
                                (oldWeb + L"\\rss.xml|" + oldWeb + L"\\channels.xml|" + install + L"QXACommSrv.EXE")
                                    .c_str());
        SetEnvironmentVariableW(L"VELMORA_NEW_WEBPATH", newWeb.c_str());

        ASSERT_TRUE(Run(L""));
        // Cleared straight after the run so the next round starts without them; SetUp clears them
        // again if an assertion ends the test first.
        SetEnvironmentVariableW(L"VELMORA_UNINSTALL_REMOVES", nullptr);
        SetEnvironmentVariableW(L"VELMORA_NEW_WEBPATH", nullptr);

        // The old uninstaller runs before the new set-up program.
        EXPECT_EQ(Ran(), (Lines{"<medium>\\Old Velmora\\uninst.exe|/remove  now", "<medium>\\SETUP.EXE|"}));
        Lines messages = {kPreviousVelmoraLine};
        if (c.setAside) messages.push_back(kRetireLine);
        EXPECT_EQ(Messages(), messages);
        if (c.setAside) {
            // The data file is moved over the existing QXAINFO.OLD, replacing "older data".
            EXPECT_EQ(Read(install + L"QXAINFO.OLD"), "old data");
            EXPECT_FALSE(Exists(install + L"QXAINFO.DAT"));
        } else {
            EXPECT_EQ(Read(install + L"QXAINFO.DAT"), "old data");
            EXPECT_EQ(Read(install + L"QXAINFO.OLD"), "older data");
        }
        // The uninstaller removed rss.xml and channels.xml, so finding them here with the old
        // contents requires install.exe to have kept them across the uninstall.
        EXPECT_EQ(Read(newWeb + L"\\rss.xml"), "my feeds");
        EXPECT_EQ(Read(newWeb + L"\\channels.xml"), "my channels");
        EXPECT_EQ(Read(newWeb + L"\\Video\\Front Door 0412.wmv"), "recording");
        // The recording of this name form is deleted, not moved: it is in neither folder.
        EXPECT_FALSE(Exists(newWeb + L"\\Video\\User_010102020000_Welcome.wmv"));
        EXPECT_FALSE(Exists(oldWeb + L"\\Video\\User_010102020000_Welcome.wmv"));
        EXPECT_FALSE(Exists(oldWeb + L"\\rss_save.xml"));
        // The read-only .Archive folder is not moved; it and its file stay in the old web folder.
        EXPECT_FALSE(Exists(newWeb + L"\\Video\\.Archive"));
        EXPECT_EQ(Read(marked + L"\\kept.wmv"), "kept");
        RemoveTree(oldWeb);
        RemoveTree(newWeb);
    }
}

TEST_F(Medium, MalformedUninstallCommandsRunNothingAndTheWebDataComesBack) {
    Write(root_ + L"\\Setup_Velmora.msi", "package");
    std::wstring web = root_ + L"\\web";
    std::wstring entry = std::wstring(kUninstallList) + L"\\QXA Velmora II";
    // An unclosed quote around nothing, blanks only, a program that does not exist.
    for (const wchar_t* command : {L"\"", L"   ", L"\"C:\\No Such Folder\\uninst.exe\" /remove"}) {
        SCOPED_TRACE(Narrow(command));
        RemoveTree(web);
        CreateDirectoryW(web.c_str(), nullptr);
        Write(web + L"\\rss.xml", "my feeds");
        Write(web + L"\\channels.xml", "my channels");
        SetMachineString(kProductKey, L"WebPath", web);
        // Each malformed command still counts as an installed old version: the message shows,
        // SETUP.EXE runs, and the web data is back in place with no save copies left.
        SetMachineString(entry.c_str(), L"UninstallString", command);
        ASSERT_TRUE(Run(L""));
        EXPECT_EQ(Ran(), Lines{"<medium>\\SETUP.EXE|"});
        EXPECT_EQ(Messages(), Lines{kPreviousVelmoraLine});
        EXPECT_EQ(Read(web + L"\\rss.xml"), "my feeds");
        EXPECT_EQ(Read(web + L"\\channels.xml"), "my channels");
        EXPECT_FALSE(Exists(web + L"\\rss_save.xml"));
        EXPECT_FALSE(Exists(web + L"\\channels_save.xml"));
    }
}

TEST_F(Medium, HomeControlUpgradeClearsTheRunOnceEntryAndRunsTheSetUpProgram) {
    // Both packages are present, and the first run shows that the home-control package decides:
    // without its entry nothing runs.
    Write(root_ + L"\\Setup_Kestrane.msi", "package");
    Write(root_ + L"\\Setup_Velmora.msi", "package");
    std::wstring install = InstallFolder();
    CreateDirectoryW(install.substr(0, install.size() - 9).c_str(), nullptr);
    CreateDirectoryW(install.c_str(), nullptr);
    // A leftover set-up program in the install folder, which only the actual upgrade deletes.
    Write(install + L"install.exe", "left by the last set-up");
    // The pending RunOnce entry that the upgrade must remove.
    SetMachineString(kRunOnceKey, kRunOnceValue, L"install.exe /RUNONCE");

    // Nothing installed: the home-control package decides, and finds nothing.
    ASSERT_TRUE(Run(L""));
    EXPECT_EQ(Ran(), Lines{});
    EXPECT_TRUE(Exists(install + L"install.exe"));

    std::wstring entry = std::wstring(kUninstallList) + L"\\{ED4BE9FE-59AA-4A11-A9FE-4EA306A4A95C}";
    // The product-code entry is what turns the second run into an upgrade.
    SetMachineString(entry.c_str(), L"UninstallString", L"MsiExec.exe /I{ED4BE9FE-59AA-4A11-A9FE-4EA306A4A95C}");
    ASSERT_TRUE(Run(L""));
    EXPECT_EQ(Ran(), Lines{"<medium>\\SETUP.EXE|"});
    EXPECT_EQ(Messages(), Lines{});
    EXPECT_FALSE(Exists(install + L"install.exe"));
    wchar_t value[64];
    // The size is in bytes: 64 characters of two bytes each gives 128.
    DWORD size = sizeof value;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kRunOnceKey, kRunOnceValue, RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Re-registration against a stand-in service

class ServiceControl {
public:
    // The manager handle is opened once and closed in the destructor; each method opens the
    // service by name with only the rights it needs.
    ServiceControl() : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    ~ServiceControl() {
        if (manager_) CloseServiceHandle(manager_);
    }
    // Returns 0 when the service cannot be opened; every real service state is nonzero, so 0
    // stands for "not there".
    DWORD State() {
        SC_HANDLE s = OpenServiceW(manager_, L"QXACommSrv", SERVICE_QUERY_STATUS);
        if (!s) return 0;
        SERVICE_STATUS status = {};
        QueryServiceStatus(s, &status);
        CloseServiceHandle(s);
        return status.dwCurrentState;
    }
    // Polls every 100 ms, 300 times, so it gives up after about 30 seconds.
    bool WaitFor(DWORD state) {
        for (int i = 0; i < 300; ++i) {
            if (State() == state) return true;
            Sleep(100);
        }
        return false;
    }
    bool Start() {
        SC_HANDLE s = OpenServiceW(manager_, L"QXACommSrv", SERVICE_START);
        bool ok = s && StartServiceW(s, 0, nullptr);
        if (s) CloseServiceHandle(s);
        // Succeeds only if the start request is accepted and the service then reaches
        // SERVICE_RUNNING.
        return ok && WaitFor(SERVICE_RUNNING);
    }
    void StopAndDelete() {
        SC_HANDLE s = OpenServiceW(manager_, L"QXACommSrv", SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
        if (!s) return;
        SERVICE_STATUS status = {};
        // Waits for the stop only when the control was accepted; a service that is already stopped
        // rejects it, and deletion goes ahead either way.
        if (ControlService(s, SERVICE_CONTROL_STOP, &status)) WaitFor(SERVICE_STOPPED);
        DeleteService(s);
        CloseServiceHandle(s);
        // Deletion takes effect once the service's handles are closed, so this waits up to 10
        // seconds for State to report 0.
        for (int i = 0; i < 100 && State() != 0; ++i) Sleep(100);
    }

private:
    SC_HANDLE manager_;
};

TEST_F(Medium, RunOnceStopsReRegistersAndStartsTheService) {
    ServiceControl scm;
    // Removes a service left by an earlier run that ended at a failed assertion before its own
    // StopAndDelete.
    scm.StopAndDelete();
    std::wstring install = InstallFolder();
    CreateDirectoryW(install.substr(0, install.size() - 9).c_str(), nullptr);
    CreateDirectoryW(install.c_str(), nullptr);
    // Upper-case name; file names are case-insensitive, so RemoveInstallFolder's "QXACommSrv.EXE"
    // still deletes it.
    std::wstring program = install + L"QXACOMMSRV.EXE";
    ASSERT_TRUE(CopyFileW(BinPath(L"install_test\\service_7045\\QXACommSrv.exe").c_str(), program.c_str(), FALSE));
    std::string out;
    // Registers the service directly, without install.exe, and expects exit code 0.
    ASSERT_EQ(RunProcess(L"\"" + program + L"\" /REGSERVER", &out), 0u);
    ASSERT_TRUE(scm.Start());
    std::wstring log = install + L"standin_service.log";
    // The service program's own log confirms both the registration and the start; it is deleted so
    // the next check sees only what "/RUNONCE" causes.
    EXPECT_EQ(Read(log), "regserver\nstarted\n");
    DeleteFileW(log.c_str());

    ASSERT_TRUE(Run(L" /RUNONCE"));
    EXPECT_EQ(scm.State(), static_cast<DWORD>(SERVICE_RUNNING));
    // From a running service the order must be stop, then registration, then start.
    EXPECT_EQ(Read(log), "stop\nregserver\nstarted\n");
    EXPECT_EQ(Messages(), Lines{});

    // From a stopped service: no stop control, the same registration and start.
    scm.StopAndDelete();
    // Registers again after the deletion so that the service exists, but stopped, before the run.
    ASSERT_EQ(RunProcess(L"\"" + program + L"\" /REGSERVER", &out), 0u);
    DeleteFileW(log.c_str());
    ASSERT_TRUE(Run(L" /RUNONCE"));
    EXPECT_EQ(scm.State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(Read(log), "regserver\nstarted\n");

    // Removes the service at the end, since TearDown does not touch services.
    scm.StopAndDelete();
}

}  // namespace
