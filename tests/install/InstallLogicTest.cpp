// The set-up program's pieces in-process: its tokenizer and switches, the service waits against a
// scripted service, the build rules of the data file, uninstall commands, the identification
// order of older versions (in a registry list of the test's own) and the web data's move.
#include "bootstrap/Bootstrapper.h"
#include "cmdline/CommandLine.h"
#include "service/ServiceControl.h"
#include "system/Registry.h"
#include "upgrade/DataFile.h"
#include "upgrade/PreviousVersion.h"
#include "upgrade/UninstallCommand.h"
#include "upgrade/WebData.h"

#include "InstallTestFiles.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora::setup;

namespace {

// Maps each wide character below 128 to the same char and any other to '?', so gtest failure
// labels print without a locale conversion; L"é" becomes "?".
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

// ---------------------------------------------------------------------------------------------
// Command line

struct TokenCase {
    const wchar_t* text;  // may hold an embedded terminator: only the part before it counts
    // The expected tokens with their enclosing quotes removed. An empty vector stands for text
    // that is empty or holds only white space.
    std::vector<std::wstring> tokens;
};

// Read together, the cases show the rules. Tokens split at blanks and tabs, and trailing white
// space adds no token. A leading quote opens a token that a later quote closes only when white
// space or the end follows it. An unclosed quote runs the token to the end.
TEST(CommandLine, TokenizesAsTheProgramReadsIt) {
    // Trace of "\"\" /Velmora": the first quote opens, the second is followed by a blank so it
    // closes an empty token, then "/Velmora" follows. A lone "\"" likewise yields one empty token,
    // not none.
    const TokenCase cases[] = {
        {L"", {}},
        {L"   ", {}},
        {L"install.exe", {L"install.exe"}},
        {L"install.exe /Velmora", {L"install.exe", L"/Velmora"}},
        {L"install.exe  ", {L"install.exe"}},
        {L"install.exe\t/Both\t", {L"install.exe", L"/Both"}},
        {L"\"C:\\Medium Drive\\install.exe\" /Velmora", {L"C:\\Medium Drive\\install.exe", L"/Velmora"}},
        {L"\"C:\\Medium Drive\\install.exe\"  /Extras  x", {L"C:\\Medium Drive\\install.exe", L"/Extras", L"x"}},
        // A quote not followed by white space belongs to the token.
        {L"\"a\"b\" c", {L"a\"b", L"c"}},
        {L"\"\" /Velmora", {L"", L"/Velmora"}},
        // Unbalanced: an unclosed quoted token runs to the end.
        {L"\"C:\\Medium Drive\\install.exe /Velmora", {L"C:\\Medium Drive\\install.exe /Velmora"}},
        {L"install.exe \"/Velmora", {L"install.exe", L"/Velmora"}},
        {L"\"", {L""}},
        // A closing quote at the very end: the scan stops at the terminator and never reads what
        // lies beyond it in memory.
        {L"\"C:\\Medium\\install.exe\"\0/Velmora", {L"C:\\Medium\\install.exe"}},
        {L"install.exe \"/Both\"\0/Velmora", {L"install.exe", L"/Both"}},
        {L"\"a\"\0\0/RUNONCE", {L"a"}},
    };
    for (const TokenCase& c : cases) {
        // Narrow(c.text) builds its std::wstring from the pointer, so the failure label also stops
        // at the first terminator and shows only the part that counts.
        EXPECT_EQ(TokenizeCommandLine(c.text), c.tokens) << Narrow(c.text);
    }
}

// The switch is taken from the second token alone and compared with exact case: "/RUNONCE" is
// RunOnce but "/RunOnce" is Unknown. Fewer than two tokens gives None. Any other second token,
// including an empty quoted one or "x", gives Unknown, and tokens after the second are ignored.
TEST(CommandLine, OnlyTheSecondTokenCountsAndCaseMatters) {
    struct Case {
        const wchar_t* text;
        SetupSwitch expected;
    } const cases[] = {
        {L"install.exe", SetupSwitch::None},
        {L"install.exe   ", SetupSwitch::None},
        {L"\"C:\\Medium\\install.exe\"", SetupSwitch::None},
        {L"", SetupSwitch::None},
        {L"install.exe /Kestrane", SetupSwitch::Kestrane},
        {L"install.exe /Velmora", SetupSwitch::Velmora},
        {L"install.exe /Both", SetupSwitch::Both},
        {L"install.exe /Extras", SetupSwitch::Extras},
        {L"install.exe /RUNONCE", SetupSwitch::RunOnce},
        {L"\"C:\\Medium Drive\\install.exe\" /Velmora", SetupSwitch::Velmora},
        {L"install.exe /velmora", SetupSwitch::Unknown},
        {L"install.exe /RunOnce", SetupSwitch::Unknown},
        {L"install.exe -Velmora", SetupSwitch::Unknown},
        {L"install.exe /Velmora2", SetupSwitch::Unknown},
        {L"install.exe x /Velmora", SetupSwitch::Unknown},
        {L"install.exe \"\" /Velmora", SetupSwitch::Unknown},
        {L"install.exe \"/Velmora\"", SetupSwitch::Velmora},
        {L"install.exe /Velmora /Both", SetupSwitch::Velmora},
    };
    // Tokenizing first means the quote rules decide what the switch parser sees, which is why
    // "\"/Velmora\"" still matches Velmora.
    for (const auto& c : cases)
        EXPECT_EQ(ParseSetupSwitch(TokenizeCommandLine(c.text)), c.expected) << Narrow(c.text);
}

// ---------------------------------------------------------------------------------------------
// Service waits

TEST(ServiceWait, PauseIsATenthOfTheWaitHintWithinOneToTenSeconds) {
    // Pairs of wait hint and expected pause in milliseconds: a tenth of the hint by integer
    // division, raised to 1000 and capped at 10000. For example, 10010 gives 1001, 9999 gives 999
    // raised to 1000, and 100010 gives 10001 capped to 10000. 0xFFFFFFFF gives 10000 with no
    // wrap-around.
    const std::pair<DWORD, DWORD> cases[] = {
        {50000, 5000}, {0, 1000}, {200000, 10000}, {9999, 1000}, {10000, 1000},
        {10010, 1001}, {100000, 10000}, {100010, 10000}, {0xFFFFFFFF, 10000},
    };
    for (const auto& c : cases) EXPECT_EQ(WaitHintPause(c.first), c.second) << c.first;
}

// A service whose states are scripted query by query; time passes only by Sleep.
class ScriptedService : public ServiceOps {
public:
    // One scripted answer to Query, copied into the status fields a caller reads: the current
    // state and its wait hint.
    struct State {
        DWORD state;
        DWORD waitHint;
    };
    // Query reads front() without a check, so every test fills this with at least one state before
    // calling the function under test.
    std::deque<State> states;  // the last one repeats
    // Nonzero makes Query fail with this code before the script is touched. Zero is success,
    // matching the Win32 codes the tests compare against.
    DWORD queryError = 0;
    // Returned by SendStop after it has been counted, so a refused stop still shows up in
    // stopControls.
    DWORD stopError = 0;
    DWORD startError = 0;
    // Call counters that let a test check whether a stop control or a start was sent at all, and
    // how many times.
    int stopControls = 0;
    int starts = 0;
    // Each pause is recorded in order, and now advances by the same amount. The clock therefore
    // moves only through Sleep, and time-outs are reached without real waiting.
    std::vector<DWORD> sleeps;
    ULONGLONG now = 1000;

    // A failing query returns before the script is consumed. Otherwise status is zero-filled so
    // unscripted fields read 0, and the front entry is popped only while others remain. The last
    // state thus answers every later query.
    DWORD Query(SERVICE_STATUS_PROCESS* status) override {
        if (queryError) return queryError;
        *status = {};
        status->dwCurrentState = states.front().state;
        status->dwWaitHint = states.front().waitHint;
        if (states.size() > 1) states.pop_front();
        return 0;
    }
    DWORD SendStop() override {
        ++stopControls;
        return stopError;
    }
    DWORD Start() override {
        ++starts;
        return startError;
    }
    void Sleep(DWORD ms) override {
        sleeps.push_back(ms);
        now += ms;
    }
    // Returns the simulated clock, which only Sleep moves.
    ULONGLONG Tick() override { return now; }
};

// The 3000 ms hint gives a pause of 300, raised to 1000. Two pauses leave only 2000 ms elapsed,
// far inside 15000, so the service reports stopped before any time-out could lead to a stop
// control.
TEST(ServiceWait, AStopPendingServiceThatStopsInTimeGetsNoStopControl) {
    ScriptedService service;
    service.states = {{SERVICE_STOP_PENDING, 3000}, {SERVICE_STOP_PENDING, 3000}, {SERVICE_STOP_PENDING, 3000},
                      {SERVICE_STOPPED, 0}};
    EXPECT_EQ(StopAndWait(service, 15000), 0u);
    EXPECT_EQ(service.stopControls, 0);
    EXPECT_EQ(service.sleeps, (std::vector<DWORD>{1000, 1000}));
}

// The single state repeats forever, so the service never leaves stop-pending. The 50000 ms hint
// gives 5000 ms pauses, and the timed-out second wait's code is what comes back.
TEST(ServiceWait, AStopPendingServiceThatDoesNotStopGetsTheStopControlAfterTheTimeOut) {
    ScriptedService service;
    service.states = {{SERVICE_STOP_PENDING, 50000}};
    EXPECT_EQ(StopAndWait(service, 15000), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(service.stopControls, 1);
    // Two waits of 15 s each, in pauses of a tenth of the 50 s hint.
    for (DWORD pause : service.sleeps) EXPECT_EQ(pause, 5000u);
    // Eight pauses are two waits of four each. After three pauses exactly 15000 ms have passed,
    // which is not yet past the 15000 time-out, so a fourth pause brings each wait to 20000.
    EXPECT_EQ(service.sleeps.size(), 8u);
}

TEST(ServiceWait, StoppedIsLeftAloneRunningIsStoppedAndFailuresAreReturned) {
    // Already stopped on the first query: success with no control sent and no pause.
    ScriptedService stopped;
    stopped.states = {{SERVICE_STOPPED, 0}};
    EXPECT_EQ(StopAndWait(stopped, 15000), 0u);
    EXPECT_EQ(stopped.stopControls, 0);
    EXPECT_TRUE(stopped.sleeps.empty());

    ScriptedService running;
    // A running service gets one stop control. The 200000 ms hint gives 20000, capped at a 10000
    // ms pause, and the next query reports stopped within the 30000 time-out.
    running.states = {{SERVICE_RUNNING, 0}, {SERVICE_STOP_PENDING, 200000}, {SERVICE_STOPPED, 0}};
    EXPECT_EQ(StopAndWait(running, 30000), 0u);
    EXPECT_EQ(running.stopControls, 1);
    EXPECT_EQ(running.sleeps, (std::vector<DWORD>{10000}));

    // The error from SendStop is returned unchanged, and no waiting follows a refused control.
    ScriptedService refusing;
    refusing.states = {{SERVICE_RUNNING, 0}};
    refusing.stopError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    EXPECT_EQ(StopAndWait(refusing, 15000), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    EXPECT_TRUE(refusing.sleeps.empty());

    // The query error is returned before any stop control is attempted.
    ScriptedService unreadable;
    unreadable.states = {{SERVICE_RUNNING, 0}};
    unreadable.queryError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(StopAndWait(unreadable, 15000), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(unreadable.stopControls, 0);
}

TEST(ServiceWait, StartWaitsForRunningWithinTheTimeOut) {
    // A 2000 ms hint gives 1000 ms pauses, and Start is counted once even though the first state
    // is already start-pending.
    ScriptedService service;
    service.states = {{SERVICE_START_PENDING, 2000}, {SERVICE_START_PENDING, 2000}, {SERVICE_RUNNING, 0}};
    EXPECT_EQ(StartAndWait(service, 15000), 0u);
    EXPECT_EQ(service.starts, 1);

    // A hint of 0 gives 1000 ms pauses. The bounds require the total to pass 15000 by at most one
    // pause, so the wait ends with the first pause that exceeds the time-out.
    ScriptedService stuck;
    stuck.states = {{SERVICE_START_PENDING, 0}};
    EXPECT_EQ(StartAndWait(stuck, 15000), static_cast<DWORD>(ERROR_TIMEOUT));
    ULONGLONG waited = 0;
    for (DWORD s : stuck.sleeps) waited += s;
    EXPECT_GT(waited, 15000u);
    EXPECT_LE(waited, 16000u);

    // The Start error is returned at once, without any pause.
    ScriptedService refused;
    refused.states = {{SERVICE_STOPPED, 0}};
    refused.startError = ERROR_SERVICE_DISABLED;
    EXPECT_EQ(StartAndWait(refused, 15000), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
    EXPECT_TRUE(refused.sleeps.empty());
}

// ---------------------------------------------------------------------------------------------
// Data file

TEST(DataFile, BuildOfTheProductVersion) {
    // Pairs of version text and expected build, taken as the third number. Commas, dots and blanks
    // separate the numbers, empty fields are skipped ("3,, ,0,,  6500" gives 6500), and leading
    // digits count ("7044b" gives 7044). Fewer than three numbers or a non-numeric third field
    // gives 9999. An overlong number saturates at 0x7FFFFFFF.
    const std::pair<const wchar_t*, int> cases[] = {
        {L"3, 0, 7044, 0", 7044},   {L"3, 0, 7045, 0", 7045}, {L"3,0,7044,0", 7044},
        {L"3.0.7044.0", 7044},      {L"3.0.100", 100},        {L"1.2", 9999},
        {L"3, 0", 9999},            {L"", 9999},              {L"3,, ,0,,  6500", 6500},
        {L"3.0.x.1", 9999},         {L"3.0.7044b.1", 7044},   {L"3, 0.5, 12", 12},
        {L"3.0.99999999999999", 0x7FFFFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseServiceBuild(c.first), c.second) << Narrow(c.first);
}

TEST(DataFile, OnlyBuildsBetween100And7045AreIncompatible) {
    // Both ends are excluded: 100 and 7045 are compatible and 101 and 7044 are not. The 9999 that
    // an unparsable version yields is outside the range, so it counts as compatible.
    const std::pair<int, bool> cases[] = {
        {7044, true}, {101, true}, {5000, true}, {7045, false}, {100, false}, {9999, false}, {0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsIncompatibleServiceBuild(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------------------------------------
// Uninstall commands

TEST(UninstallCommand, SplitsAtTheProgramHonouringQuotesAndBlanksInPaths) {
    // isFile answers from this set alone, so which unquoted prefixes count as existing programs is
    // fixed by the test, not by the disk.
    const std::set<std::wstring> files = {L"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe",
                                          L"C:\\Program Files\\QXA\\Kestrane\\remove.exe"};
    auto isFile = [&](const std::wstring& p) { return files.count(p) != 0; };
    // Expected split of one command line: the program with its quotes removed, and the parameters
    // after the white space that follows it.
    struct Case {
        const wchar_t* command;
        const wchar_t* program;
        const wchar_t* parameters;
    } const cases[] = {
        {L"MsiExec.exe /I{252958A3-1E06-4846-A7D2-DF7FC9AAA366}", L"MsiExec.exe",
         L"/I{252958A3-1E06-4846-A7D2-DF7FC9AAA366}"},
        {L"\"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe\" /remove now",
         L"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe", L"/remove now"},
        {L"\"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe\"", L"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe",
         L""},
        {L"  \"C:\\a b\\u.exe\"   -x  ", L"C:\\a b\\u.exe", L"-x  "},
        // Unquoted path with blanks: the existing file decides where the program ends.
        {L"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe /remove", L"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe",
         L"/remove"},
        {L"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe", L"C:\\Program Files\\QXA\\Old Velmora\\uninst.exe", L""},
        {L"C:\\Program Files\\QXA\\Kestrane\\remove.exe /I{x}", L"C:\\Program Files\\QXA\\Kestrane\\remove.exe",
         L"/I{x}"},
        {L"C:\\Program Files\\QXA\\Kestrane\\remove /I{x}", L"C:\\Program Files\\QXA\\Kestrane\\remove", L"/I{x}"},
        {L"C:\\Nowhere Else\\u.exe /x", L"C:\\Nowhere", L"Else\\u.exe /x"},
        {L"uninst.exe", L"uninst.exe", L""},
        // Malformed: nothing, blanks only, an unclosed quote.
        {L"", L"", L""},
        {L"   ", L"", L""},
        {L"\"C:\\a b\\u.exe /x", L"C:\\a b\\u.exe /x", L""},
        {L"\"\" /x", L"", L"/x"},
    };
    for (const Case& c : cases) {
        // Both halves are checked for every case, so a wrong boundary shows up in the program and
        // the parameters alike.
        UninstallCommand split = SplitUninstallCommand(c.command, isFile);
        EXPECT_EQ(split.program, c.program) << Narrow(c.command);
        EXPECT_EQ(split.parameters, c.parameters) << Narrow(c.command);
    }
}

TEST(UninstallCommand, InstallOptionBecomesRemoveOption) {
    // Only a leading "/I" or "/i" changes, always to an upper-case "/X", with the rest kept.
    // "/i{ABC}" gives "/X{ABC}". An existing "/X", a bare "/", empty text, "-I" and text without a
    // slash pass through unchanged.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"/I{252958A3-1E06-4846-A7D2-DF7FC9AAA366}", L"/X{252958A3-1E06-4846-A7D2-DF7FC9AAA366}"},
        {L"/i{ABC}", L"/X{ABC}"},
        {L"/X{ABC}", L"/X{ABC}"},
        {L"/I", L"/X"},
        {L"/", L"/"},
        {L"", L""},
        {L"-I{ABC}", L"-I{ABC}"},
        {L"I{ABC}", L"I{ABC}"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToRemoveOption(c.first), c.second) << Narrow(c.first);
}

// ---------------------------------------------------------------------------------------------
// Older versions, in a list of installed programs of the test's own

class PreviousVersions : public ::testing::Test {
protected:
    // Both finders take the root and the list's path as arguments. The tests point them at this
    // subkey of the current user's hive, so only keys the test makes are searched.
    const wchar_t* list_ = L"Software\\VelmoraTest\\InstallLogic\\Uninstall";

    // Deleting the parent before and after every test gives each one an empty list and leaves
    // nothing behind after a failed assertion. The result is ignored because the key is usually
    // absent.
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelmoraTest\\InstallLogic"); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelmoraTest\\InstallLogic"); }

    // Creates the entry's key together with any missing parents. The value's byte size counts its
    // terminator: (size + 1) wide characters times sizeof(wchar_t). A null name makes only the
    // key, giving an entry with no uninstall command. A failed ASSERT here returns from this
    // helper only, not from the test.
    void Entry(const std::wstring& subkey, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
        std::wstring key = std::wstring(list_) + L"\\" + subkey;
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        if (name)
            RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    HRESULT Velmora(PreviousVersion* found) { return FindPreviousVelmora(found, HKEY_CURRENT_USER, list_); }
    HRESULT Kestrane(PreviousVersion* found) { return FindPreviousKestrane(found, HKEY_CURRENT_USER, list_); }
};

TEST_F(PreviousVersions, NothingInstalledFindsNothing) {
    PreviousVersion found;
    // E_FAIL when nothing matches, including later with an unrelated entry that has both a name
    // and a command.
    EXPECT_EQ(Velmora(&found), E_FAIL);
    EXPECT_EQ(Kestrane(&found), E_FAIL);
    Entry(L"Other Product", L"DisplayName", L"Other");
    Entry(L"Other Product", L"UninstallString", L"other.exe");
    EXPECT_EQ(Velmora(&found), E_FAIL);
    EXPECT_EQ(Kestrane(&found), E_FAIL);
}

TEST_F(PreviousVersions, WebProductOrderOldStyleThenProductCodeThenDisplayName) {
    PreviousVersion found;
    // A display-name match ignores case ("qxa VELMORA ii"). It is used only while no better entry
    // exists and is not old-style.
    Entry(L"{11111111-0000-0000-0000-000000000000}", L"DisplayName", L"qxa VELMORA ii");
    Entry(L"{11111111-0000-0000-0000-000000000000}", L"UninstallString", L"by name");
    ASSERT_EQ(Velmora(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"by name");
    EXPECT_FALSE(found.oldStyle);

    // A key named by a product code takes over from the display-name match.
    Entry(L"{4659ED22-D004-4C37-B5BC-627B807A9141}", L"UninstallString", L"by code");
    ASSERT_EQ(Velmora(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"by code");
    EXPECT_FALSE(found.oldStyle);

    // A key whose uninstall command does not read does not count.
    Entry(L"QXA Velmora II", nullptr, L"");
    ASSERT_EQ(Velmora(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"by code");

    // The old-style key with a readable command beats both others and is the only one that sets
    // oldStyle. None of these Velmora keys satisfies the Kestrane search.
    Entry(L"QXA Velmora II", L"UninstallString", L"\"C:\\Old Velmora\\uninst.exe\" /remove");
    ASSERT_EQ(Velmora(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"\"C:\\Old Velmora\\uninst.exe\" /remove");
    EXPECT_TRUE(found.oldStyle);
    EXPECT_EQ(Kestrane(&found), E_FAIL);
}

TEST_F(PreviousVersions, HomeControlOrderAndTheFirstReadableNameMatchWins) {
    PreviousVersion found;
    // These three entries carry a matching name, but their commands do not read: absent, 300
    // characters long, and binary. D's command is therefore the one returned, and the upper-case
    // name still matches.
    Entry(L"A no command", L"DisplayName", L"QXA Kestrane");
    Entry(L"B too long", L"DisplayName", L"QXA Kestrane");
    Entry(L"B too long", L"UninstallString", std::wstring(300, L'x'));
    Entry(L"C not text", L"DisplayName", L"QXA Kestrane");
    Entry(L"C not text", L"UninstallString", L"1234", REG_BINARY);
    Entry(L"D found", L"DisplayName", L"QXA KESTRANE");
    Entry(L"D found", L"UninstallString", L"MsiExec.exe /I{D}");
    ASSERT_EQ(Kestrane(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"MsiExec.exe /I{D}");
    EXPECT_FALSE(found.oldStyle);

    // Each product-code key added takes over from the one before. The order, from weakest, is the
    // display name, then this code, then the next one. The last code added wins and alone sets
    // oldStyle.
    Entry(L"{E0071197-18F8-4C48-879E-89C4CF67606F}", L"UninstallString", L"third");
    ASSERT_EQ(Kestrane(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"third");
    Entry(L"{ED4BE9FE-59AA-4A11-A9FE-4EA306A4A95C}", L"UninstallString", L"second");
    ASSERT_EQ(Kestrane(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"second");
    EXPECT_FALSE(found.oldStyle);
    Entry(L"{252958A3-1E06-4846-A7D2-DF7FC9AAA366}", L"UninstallString", L"MsiExec.exe /I{first}");
    ASSERT_EQ(Kestrane(&found), S_OK);
    EXPECT_EQ(found.uninstallCommand, L"MsiExec.exe /I{first}");
    EXPECT_TRUE(found.oldStyle);
    EXPECT_EQ(Velmora(&found), E_FAIL);
}

// A string of 260 characters (MAX_PATH) reads and 261 does not. REG_EXPAND_SZ reads back
// unexpanded, while REG_MULTI_SZ, a missing value and an overlong one all return false.
TEST(Registry, StringsLongerThanAPathOrNotTextDoNotRead) {
    const wchar_t* key = L"Software\\VelmoraTest\\InstallRegistry";
    RegDeleteTreeW(HKEY_CURRENT_USER, key);
    auto set = [&](const wchar_t* name, const std::wstring& v, DWORD type) {
        // The byte size includes the terminator at 2 bytes per wide character, the size of wchar_t
        // on Windows.
        RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, v.c_str(), static_cast<DWORD>((v.size() + 1) * 2));
    };
    set(L"max", std::wstring(260, L'm'), REG_SZ);
    set(L"long", std::wstring(261, L'l'), REG_SZ);
    set(L"expand", L"%TEMP%\\x", REG_EXPAND_SZ);
    set(L"multi", L"a", REG_MULTI_SZ);
    // No terminator stored.
    std::wstring bare(10, L'b');
    // 20 bytes is exactly 10 wide characters with no terminator. The read must return all 10 with
    // nothing lost or appended.
    RegSetKeyValueW(HKEY_CURRENT_USER, key, L"bare", REG_SZ, bare.c_str(), 20);
    std::wstring v;
    EXPECT_TRUE(ReadRegistryString(HKEY_CURRENT_USER, key, L"max", &v));
    EXPECT_EQ(v.size(), 260u);
    EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, key, L"long", &v));
    EXPECT_TRUE(ReadRegistryString(HKEY_CURRENT_USER, key, L"expand", &v));
    EXPECT_EQ(v, L"%TEMP%\\x");
    EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, key, L"multi", &v));
    EXPECT_TRUE(ReadRegistryString(HKEY_CURRENT_USER, key, L"bare", &v));
    EXPECT_EQ(v, bare);
    EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, key, L"missing", &v));
    // Only EXPECT checks come before this, so the cleanup always runs.
    RegDeleteTreeW(HKEY_CURRENT_USER, key);
}

// ---------------------------------------------------------------------------------------------
// Web data

std::wstring TempFolder(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    // GetTempPathW returns a path ending in a backslash, so the name is appended directly. The
    // process id keeps test processes from sharing a folder.
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId());
}



using install_test::RemoveTree;
using install_test::Read;
using install_test::Write;

TEST(WebData, TheDirectoryBitMakesAFolderWhateverElseIsSet) {
    // The directory bit is tested as a mask, not by equality, so a folder that is also read-only,
    // hidden or archived is still a folder.
    EXPECT_TRUE(IsFolderEntry(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(IsFolderEntry(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(IsFolderEntry(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_FALSE(IsFolderEntry(FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(IsFolderEntry(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
}

// Each test gets per-process old and new folders, both cleared in SetUp. Only the old folder and
// its Video subfolder are created, so each test decides whether the new folder exists.
class WebDataMove : public ::testing::Test {
protected:
    std::wstring old_ = TempFolder(L"velmora_old_web_");
    std::wstring new_ = TempFolder(L"velmora_new_web_");
    void SetUp() override {
        RemoveTree(old_);
        RemoveTree(new_);
        CreateDirectoryW(old_.c_str(), nullptr);
        CreateDirectoryW((old_ + L"\\Video").c_str(), nullptr);
    }
    void TearDown() override {
        RemoveTree(old_);
        RemoveTree(new_);
    }
};

TEST_F(WebDataMove, SavedFilesAndRecordingsMoveFoldersAndTheWelcomeClipDoNot) {
    Write(old_ + L"\\rss.xml", "old rss");
    Write(old_ + L"\\channels.xml", "old channels");
    Write(old_ + L"\\Video\\Front Door.wmv", "clip 1");
    Write(old_ + L"\\Video\\back.wmv", "clip 2");
    Write(old_ + L"\\Video\\" + kWelcomeVideo, "old welcome");
    // Folders with more than the directory bit (Wine marks a dot name hidden) stay where they are.
    std::wstring plain = old_ + L"\\Video\\Plain", marked = old_ + L"\\Video\\.Marked";
    CreateDirectoryW(plain.c_str(), nullptr);
    CreateDirectoryW(marked.c_str(), nullptr);
    Write(marked + L"\\inside.wmv", "inside");
    // Extra bits are set so the folder differs from a bare directory, and the assertion below
    // stops the test if the file system kept only the directory bit.
    SetFileAttributesW(marked.c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    DWORD markedAttributes = GetFileAttributesW(marked.c_str());
    ASSERT_NE(markedAttributes, INVALID_FILE_ATTRIBUTES);
    ASSERT_NE(markedAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << "the fixture needs a marked folder";

    // Backup copies rss.xml and channels.xml to *_save.xml beside them in the old folder.
    BackupWebData(old_);
    EXPECT_EQ(Read(old_ + L"\\rss_save.xml"), "old rss");
    EXPECT_EQ(Read(old_ + L"\\channels_save.xml"), "old channels");
    // The uninstaller takes the installed files away; the new set-up brings its own.
    DeleteFileW((old_ + L"\\rss.xml").c_str());
    DeleteFileW((old_ + L"\\channels.xml").c_str());
    CreateDirectoryW(new_.c_str(), nullptr);
    CreateDirectoryW((new_ + L"\\Video").c_str(), nullptr);
    Write(new_ + L"\\rss.xml", "new rss");
    Write(new_ + L"\\Video\\" + kWelcomeVideo, "new welcome");

    // Restore brings the save copies into the new folder and moves the recordings from Video.
    RestoreWebData(old_, new_);

    // The save copy overwrites the new set-up's rss.xml ("new rss"). channels.xml is restored even
    // though the new set-up wrote none, and the save copies are expected to be gone from the old
    // folder.
    EXPECT_EQ(Read(new_ + L"\\rss.xml"), "old rss");
    EXPECT_EQ(Read(new_ + L"\\channels.xml"), "old channels");
    EXPECT_EQ(Read(old_ + L"\\rss_save.xml"), "(missing)");
    EXPECT_EQ(Read(new_ + L"\\Video\\Front Door.wmv"), "clip 1");
    EXPECT_EQ(Read(new_ + L"\\Video\\back.wmv"), "clip 2");
    // The new set-up's welcome clip is kept, and the old one is expected gone from the old folder
    // instead of moved.
    EXPECT_EQ(Read(new_ + L"\\Video\\" + kWelcomeVideo), "new welcome");
    EXPECT_EQ(Read(old_ + L"\\Video\\" + kWelcomeVideo), "(missing)");
    // Neither subfolder appears in the new folder. The marked one keeps its file in the old place,
    // and the plain one still exists there.
    EXPECT_EQ(GetFileAttributesW((new_ + L"\\Video\\.Marked").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((new_ + L"\\Video\\Plain").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Read(marked + L"\\inside.wmv"), "inside");
    EXPECT_NE(GetFileAttributesW(plain.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WebDataMove, OneFolderWrittenTwoWaysKeepsItsWelcomeClipAndRecordings) {
    Write(old_ + L"\\rss.xml", "old rss");
    Write(old_ + L"\\Video\\clip.wmv", "clip");
    Write(old_ + L"\\Video\\" + kWelcomeVideo, "welcome");
    BackupWebData(old_);
    Write(old_ + L"\\rss.xml", "new rss");

    // A trailing backslash and upper case give a second spelling of the same path, drive and temp
    // part included.
    std::wstring sameFolder = old_ + L"\\";
    for (wchar_t& c : sameFolder) c = static_cast<wchar_t>(towupper(c));
    // The rest of the test only means something when the comparison treats both spellings as one
    // folder.
    ASSERT_TRUE(SameFolder(old_, sameFolder));
    // With source and destination the same folder, restore must not delete the welcome clip or the
    // recordings. The save copy still replaces the "new rss" written after the backup.
    RestoreWebData(old_, sameFolder);

    EXPECT_EQ(Read(old_ + L"\\rss.xml"), "old rss");
    EXPECT_EQ(Read(old_ + L"\\Video\\clip.wmv"), "clip");
    EXPECT_EQ(Read(old_ + L"\\Video\\" + kWelcomeVideo), "welcome");
}

TEST_F(WebDataMove, NothingIsLostWhenFilesCannotBeReadOrTheNewFolderIsMissing) {
    // A stale save copy of an earlier run and a data file that cannot be read now: the stale
    // copy must not come back over the current file.
    Write(old_ + L"\\rss_save.xml", "stale rss");
    Write(old_ + L"\\rss.xml", "current rss");
    Write(old_ + L"\\channels.xml", "current channels");
    // A share mode of 0 opens rss.xml exclusively, so the backup cannot copy it while the handle
    // is open.
    HANDLE locked = CreateFileW((old_ + L"\\rss.xml").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    BackupWebData(old_);
    // The stale save copy is expected gone even though no fresh copy could be made, so restore
    // cannot bring "stale rss" back. channels.xml is still saved.
    CloseHandle(locked);
    EXPECT_EQ(Read(old_ + L"\\rss_save.xml"), "(missing)");
    EXPECT_EQ(Read(old_ + L"\\channels_save.xml"), "current channels");

    // The new web folder was never made: everything stays where it was.
    Write(old_ + L"\\Video\\clip.wmv", "clip");
    // The new folder was never created in this test, and restore is expected to leave the current
    // rss.xml, the channels save copy and the recording in place.
    RestoreWebData(old_, new_);
    EXPECT_EQ(Read(old_ + L"\\rss.xml"), "current rss");
    EXPECT_EQ(Read(old_ + L"\\channels_save.xml"), "current channels");
    EXPECT_EQ(Read(old_ + L"\\Video\\clip.wmv"), "clip");

    // Nothing to back up at all.
    RemoveTree(old_);
    BackupWebData(old_);
    RestoreWebData(old_, new_);
}

}  // namespace
