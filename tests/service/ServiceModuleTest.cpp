// The service host in-process, without the service control manager: the switch scan, the
// control handler, the run sequence against a fake root object, and the security entries
// that registration builds (service rights, web-folder rights, COM launch permission).
#include "ServiceModule.h"
#include "Registration.h"
#include "ShellExec.h"
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "helpers/CommonHelpers.h"
#include "TestPaths.h"

#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// ---- Switches -------------------------------------------------------------------------

TEST(ScanCommandLine, RecognisesOnlyAWholeSwitchAfterDashOrSlash) {
    // Each row pairs a command line with the action ScanCommandLine must return. For example, in
    // "/UnregServer -RegServer" the first switch is followed by more text, so it is skipped;
    // "-RegServer" then runs to the end and wins. In "-x/UnRegServer" the unknown "x" is skipped
    // up to the slash, and the match ignores case.
    const struct {
        const char* commandLine;
        ProgramAction expected;
    } cases[] = {
        {"", ProgramAction::Run},
        {"-RegServer", ProgramAction::RegisterServer},
        {"/regserver", ProgramAction::RegisterServer},
        {"-REGSERVER", ProgramAction::RegisterServer},
        {"/UnregServer", ProgramAction::UnregisterServer},
        {"-unregserver", ProgramAction::UnregisterServer},
        {"-LaunchWeb", ProgramAction::LaunchWeb},
        {"/LAUNCHWEB", ProgramAction::LaunchWeb},
        {"/launchhelp", ProgramAction::LaunchHelp},
        // The service's own parameter and COM's are no switches of ours.
        {"-Service", ProgramAction::Run},
        {"-Embedding", ProgramAction::Run},
        {"RegServer", ProgramAction::Run},
        // A switch runs to the end of the command line.
        {"-RegServer now", ProgramAction::Run},
        {"-RegServer ", ProgramAction::Run},
        {"-Reg", ProgramAction::Run},
        // Unknown text is skipped up to the next dash or slash.
        {"-Service /RegServer", ProgramAction::RegisterServer},
        {"--RegServer", ProgramAction::RegisterServer},
        {"/UnregServer -RegServer", ProgramAction::RegisterServer},
        {"-x/UnRegServer", ProgramAction::UnregisterServer},
    };
    // The streamed command line names the failing row, since every row goes through the same
    // EXPECT.
    for (const auto& c : cases)
        EXPECT_EQ(ScanCommandLine(c.commandLine), c.expected) << "command line \"" << c.commandLine << "\"";
    // A null command line gives the same result as an empty one.
    EXPECT_EQ(ScanCommandLine(nullptr), ProgramAction::Run);
}

// ---- A fake root object ---------------------------------------------------------------

// {5B0E6E1C-3A9F-4F54-9C71-2F1D0B7A6E31}
const CLSID CLSID_FakeRoot = {0x5b0e6e1c, 0x3a9f, 0x4f54, {0x9c, 0x71, 0x2f, 0x1d, 0x0b, 0x7a, 0x6e, 0x31}};
// {5B0E6E1C-3A9F-4F54-9C71-2F1D0B7A6E32}: registered nowhere.
const CLSID CLSID_Nowhere = {0x5b0e6e1c, 0x3a9f, 0x4f54, {0x9c, 0x71, 0x2f, 0x1d, 0x0b, 0x7a, 0x6e, 0x32}};

// The module creates the fake root object itself, so the test cannot reach that instance. Both
// sides share this global record instead. The mutex is there because calls arrive from the handler
// thread or the run thread while the test thread reads.
struct FakeRootLog {
    std::mutex lock;
    std::vector<std::string> calls;
    HRESULT startResult = S_OK;
    HRESULT stopResult = S_OK;
    HANDLE startEntered = nullptr;  // set when Start begins
    HANDLE startRelease = nullptr;  // Start waits for it when given
    // The calling thread's apartment at the last call.
    HRESULT apartmentResult = S_OK;
    // Both apartment fields are overwritten on every Add, so after a Start they describe the
    // thread of that Start's last Add.
    APTTYPE apartment = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;

    // Reset leaves startEntered alone. The RunSequence fixture sets that event once in SetUp and
    // resets the log per case, so clearing it here would stop Start from signalling.
    void Reset() {
        std::lock_guard<std::mutex> g(lock);
        calls.clear();
        startResult = S_OK;
        stopResult = S_OK;
        startRelease = nullptr;
        apartmentResult = S_OK;
    }
    void Add(const char* call) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(call);
        // The apartment is sampled on the calling thread at each call, which lets the handler
        // tests see which apartment the root object was called in.
        apartmentResult = CoGetApartmentType(&apartment, &qualifier);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};
// The one instance shared by CFakeRoot, the fixtures and the table-driven tests; each test calls
// Reset before it relies on its contents.
FakeRootLog g_root;

class CFakeRoot : public ComObjectRoot, public IQXAServerConfig {
public:
    // Three interface IDs resolve to this object's IQXAServerConfig interface: its own, IDispatch
    // and IID_IQXAServer.
    BEGIN_COM_MAP(CFakeRoot)
        COM_INTERFACE(IQXAServerConfig)
        COM_INTERFACE2(IDispatch, IQXAServerConfig)
        // The host only holds the root object by this interface and asks it for the one above.
        COM_INTERFACE_IID(IID_IQXAServer, IQXAServerConfig)
    END_COM_MAP()

    STDMETHODIMP Start() override {
        // The steps run in order: record the entry, tell the waiting test that Start is running,
        // optionally block until released (at most 60 seconds), then record the return. The calls
        // list therefore shows whether Stop came before or after Start returned.
        g_root.Add("Start");
        if (g_root.startEntered) SetEvent(g_root.startEntered);
        if (g_root.startRelease) WaitForSingleObject(g_root.startRelease, 60000);
        g_root.Add("Start returns");
        return g_root.startResult;
    }
    // Stop returns whatever the test set in stopResult, so the run tests can see that result in
    // the stop log entry.
    STDMETHODIMP Stop() override {
        g_root.Add("Stop");
        return g_root.stopResult;
    }

    // The dispatch methods are never called by the code under test.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_ProductVersion(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_CommunicationsHandler(IDispatch*) override { return E_NOTIMPL; }
    STDMETHODIMP get_CommunicationsHandler(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP put_AccessCode(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_AccessCode(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_DownloadSetup(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_DownloadSetup(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_SetupLastDownload(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_DownloadNames(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_DownloadNames(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_NamesLastDownload(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SetControllerTime(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_SetControllerTime(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadSetup() override { return E_NOTIMPL; }
    STDMETHODIMP SaveSetup() override { return E_NOTIMPL; }
};

// Each call creates a fresh CFakeRoot, asked for IQXAServerConfig. The handler tests use this as
// the module's source of root objects.
HRESULT FakeRootSource(IQXAServerConfig** out) {
    return ComObject<CFakeRoot>::CreateInstance(IID_IQXAServerConfig, reinterpret_cast<void**>(out));
}
// This source stands for "no root object": it yields a null pointer with S_FALSE, and the power
// events must then do nothing.
HRESULT NoRootSource(IQXAServerConfig** out) {
    *out = nullptr;
    return S_FALSE;
}

// The class table ends with a null entry; its one class lets the run tests create the root object
// by CLSID_FakeRoot.
const ClassEntry kFakeClasses[] = {CLASS_ENTRY(CLSID_FakeRoot, CFakeRoot), {nullptr, nullptr}};
IClassFactory* NoFactory() { return nullptr; }
// The factory function here yields no class factory, so class registration fails. The run test
// further down expects a failing HRESULT as the exit code.
const ClassEntry kBrokenClasses[] = {{&CLSID_FakeRoot, &NoFactory}, {nullptr, nullptr}};

// ---- Control handler ------------------------------------------------------------------

DWORD HandlerOnFreshThread(CServiceModule& module, DWORD control, DWORD eventType) {
    // HandlerEx runs on a new thread that has done no COM setup of its own. Any apartment the root
    // object sees was therefore set up by the handler. Args lives on this stack frame; the wait
    // below keeps it alive while the thread uses it.
    struct Args {
        CServiceModule* module;
        DWORD control, eventType, result;
    } args = {&module, control, eventType, 0};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            a->result = a->module->HandlerEx(a->control, a->eventType);
            return 0;
        },
        &args, 0, nullptr);
    // The wait lasts at most 60 seconds so that a hung handler fails the test instead of blocking
    // it.
    WaitForSingleObject(thread, 60000);
    CloseHandle(thread);
    return args.result;
}

// Each row gives a control, its event type, the result HandlerEx must return and the first
// root-object call it must cause, or none.
TEST(HandlerEx, ResultsAndActionsPerControl) {
    const struct {
        DWORD control;
        DWORD eventType;
        DWORD result;
        const char* rootCall;  // what the root object gets, if anything
    } cases[] = {
        {0, 0, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
        {SERVICE_CONTROL_PAUSE, 0, NO_ERROR, nullptr},
        {SERVICE_CONTROL_CONTINUE, 0, NO_ERROR, nullptr},
        {SERVICE_CONTROL_INTERROGATE, 0, NO_ERROR, nullptr},
        {SERVICE_CONTROL_SHUTDOWN, 0, NO_ERROR, nullptr},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPEND, NO_ERROR, "Stop"},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, NO_ERROR, "Start"},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, NO_ERROR, nullptr},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, NO_ERROR, nullptr},
        {SERVICE_CONTROL_PARAMCHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
        {SERVICE_CONTROL_SESSIONCHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
        {0x80, 0, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
    };
    // This module is never run. Its root-object source alone decides what the power events reach.
    CServiceModule module;
    module.SetRootObjectSource(&FakeRootSource);
    for (const auto& c : cases) {
        // Resetting per row means the calls seen come only from this row's control.
        g_root.Reset();
        EXPECT_EQ(HandlerOnFreshThread(module, c.control, c.eventType), c.result)
            << "control " << c.control << " event " << c.eventType;
        auto calls = g_root.Calls();
        if (c.rootCall) {
            ASSERT_FALSE(calls.empty()) << "control " << c.control << " event " << c.eventType;
            // Only the first call is compared. A resume yields "Start" followed by "Start
            // returns".
            EXPECT_EQ(calls[0], c.rootCall);
            // The dispatcher's thread joins the multithreaded apartment itself, rather than
            // running in no apartment (or only the implicit one).
            EXPECT_EQ(g_root.apartmentResult, S_OK);
            EXPECT_EQ(g_root.apartment, APTTYPE_MTA);
            EXPECT_EQ(g_root.qualifier, APTTYPEQUALIFIER_NONE);
        } else {
            EXPECT_TRUE(calls.empty()) << "control " << c.control << " event " << c.eventType;
        }
        // A fresh module reports SERVICE_STOPPED, and none of the controls in the table moves it
        // from there.
        EXPECT_EQ(module.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << "only STOP changes the state";
    }
}

// Both suspend and resume still return NO_ERROR when the source has no root object.
TEST(HandlerEx, PowerEventsWithoutRootObjectDoNothing) {
    CServiceModule module;
    module.SetRootObjectSource(&NoRootSource);
    EXPECT_EQ(HandlerOnFreshThread(module, SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPEND), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(HandlerOnFreshThread(module, SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND), static_cast<DWORD>(NO_ERROR));
}

// ---- Run ------------------------------------------------------------------------------

std::string ReadFile(const std::wstring& path) {
    // If the file cannot be opened, the copy extracts nothing, so the result is an empty string;
    // EventLines relies on that when no event file was written.
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Trailing carriage returns are stripped and empty lines dropped. For example, "a\r\n\r\nb\n"
// gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The temp path returned by GetTempPathW ends in a backslash, so the name is appended directly.
std::wstring TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name;
}

// Runs RunAndReport against the fake root object. It observes the result through three channels:
// the service status, the event-log lines the module writes to the file named by
// VELMORA_EVENT_LOG, and the entries appended to the server log.
class RunSequence : public ::testing::Test {
protected:
    void SetUp() override {
        events_ = TempFile(L"velmora-service-module-events.log");
        // The event file is deleted before the variable points at it, so EventLines shows only
        // this test's lines.
        DeleteFileW(events_.c_str());
        SetEnvironmentVariableW(L"VELMORA_EVENT_LOG", events_.c_str());
        char path[kServerLogPathSize];
        // The current size of the server log is recorded so that NewLogText returns only what this
        // test appends.
        ASSERT_EQ(GetServerLogPath(nullptr, path), S_OK);
        logPath_ = path;
        logStart_ = LogText().size();
        g_root.Reset();
        // Both events are manual-reset and start unsignalled. Once signalled they stay set until
        // ResetEvent, which is why each case in the loop below resets entered_.
        entered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_root.startEntered = entered_;
        // The module is set up as a service with CLSID_FakeRoot as its root class. Tests change
        // single settings after this, such as the class or running in the foreground.
        module_.SetResourceInstance(nullptr);
        module_.Init(kFakeClasses, GetModuleHandleW(nullptr), 100, 101, 102);
        module_.SetRunningAsService(true);
        module_.SetRootObjectClass(CLSID_FakeRoot);
    }
    void TearDown() override {
        // The hook variable is cleared and the g_root handles are nulled before the events are
        // closed, so no later Start signals or waits on a closed handle.
        SetEnvironmentVariableW(L"VELMORA_EVENT_LOG", nullptr);
        g_root.startEntered = nullptr;
        g_root.startRelease = nullptr;
        CloseHandle(entered_);
        CloseHandle(release_);
    }

    // RunAndReport on a thread of its own, as the control manager's ServiceMain thread does.
    void StartRun() {
        // The thread gets module_ directly, and the fixture outlives it because RunEnds waits for
        // it.
        thread_ = CreateThread(
            nullptr, 0,
            [](void* p) -> DWORD {
                static_cast<CServiceModule*>(p)->RunAndReport();
                return 0;
            },
            &module_, 0, nullptr);
        ASSERT_NE(thread_, nullptr);
    }
    // A guard against a hang, not a timing check.
    bool RunEnds() {
        // The handle is closed whether or not the run ended in time.
        bool ended = WaitForSingleObject(thread_, 60000) == WAIT_OBJECT_0;
        CloseHandle(thread_);
        return ended;
    }
    std::vector<std::string> EventLines() { return Lines(ReadFile(events_)); }
    std::string LogText() {
        std::ifstream in(logPath_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string NewLogText() {
        std::string text = LogText();
        // The result is empty when nothing was appended. Otherwise it starts up to 12 characters
        // before the recorded end. For example, logStart_ 500 gives substr(488), and logStart_ 5
        // gives substr(0).
        return text.size() > logStart_ ? text.substr(logStart_ > 12 ? logStart_ - 12 : 0) : std::string();
    }

    CServiceModule module_;
    std::wstring events_;
    std::string logPath_;
    size_t logStart_ = 0;
    HANDLE entered_ = nullptr, release_ = nullptr, thread_ = nullptr;
};

// Each row gives Start's result and what must follow from it: the first line of the event file,
// and the description and HRESULT text of the start entry in the server log.
TEST_F(RunSequence, StartsTheRootObjectAndStopsItOnStop) {
    const struct {
        HRESULT startResult;
        const char* startEvent;
        const char* logDescription;
        const char* logResult;
    } cases[] = {
        {S_OK, "0x00020064 0 -", "Velmora Service Started.", "0x00000000"},
        {S_FALSE, "0x00020064 0 -", "Velmora Service Started.", "0x00000001"},
        {E_FAIL, "0xC0020066 1 0x80004005", "Failed to start Velmora Service.", "0x80004005"},
        // A start that timed out on the way through COM is reported with the service's own code.
        {RPC_E_TIMEOUT, "0xC0020066 1 0xC0030002", "Failed to start Velmora Service.", "0xc0030002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startEvent);
        DeleteFileW(events_.c_str());
        logStart_ = LogText().size();
        g_root.Reset();
        // entered_ is still signalled from the previous case, so without this reset the wait below
        // would pass before Start runs.
        ResetEvent(entered_);
        g_root.startResult = c.startResult;
        // Stop returns S_FALSE so that the stop entry's "0x00000001" can be told apart from a
        // default S_OK.
        g_root.stopResult = S_FALSE;
        StartRun();
        // The status already reads SERVICE_RUNNING while Start is executing. STOP is then sent
        // straight from the test thread.
        ASSERT_EQ(WaitForSingleObject(entered_, 60000), WAIT_OBJECT_0);
        EXPECT_EQ(module_.Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_STOP, 0), static_cast<DWORD>(NO_ERROR));
        ASSERT_TRUE(RunEnds());

        EXPECT_EQ(g_root.Calls(), (std::vector<std::string>{"Start", "Start returns", "Stop"}))
            << "a failed start keeps the service running until STOP";
        // Every case ends with the same stop event line after its own start line, including a
        // failed start.
        EXPECT_EQ(EventLines(), (std::vector<std::string>{c.startEvent, "0x00020065 0 -"}));
        SERVICE_STATUS status = module_.Status();
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        // A failed Start still ends with exit code NO_ERROR, because the service ran until STOP.
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));

        std::string log = NewLogText();
        // Each later search starts from the earlier match, so the checks also fix the order: start
        // entry, its HRESULT, stop entry, its HRESULT.
        size_t started = log.find(std::string("<DESCRIPTION>") + c.logDescription + "</DESCRIPTION>");
        ASSERT_NE(started, std::string::npos) << log;
        EXPECT_NE(log.find(std::string("<HRESULT>") + c.logResult + "</HRESULT>", started), std::string::npos) << log;
        size_t stopped = log.find("<DESCRIPTION>Velmora Service Stopped.</DESCRIPTION>", started);
        ASSERT_NE(stopped, std::string::npos) << log;
        EXPECT_NE(log.find("<HRESULT>0x00000001</HRESULT>", stopped), std::string::npos)
            << "the stop entry carries Stop's result: " << log;
    }
}

TEST_F(RunSequence, StopWhileStartingIsKeptUntilStartReturns) {
    // Start blocks on release_, so STOP arrives while Start is still inside the run sequence.
    g_root.startRelease = release_;
    StartRun();
    ASSERT_EQ(WaitForSingleObject(entered_, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_STOP, 0), static_cast<DWORD>(NO_ERROR));
    // The status changes to STOP_PENDING at once, before Start returns.
    EXPECT_EQ(module_.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    SetEvent(release_);
    ASSERT_TRUE(RunEnds()) << "the STOP posted before the message loop ran was lost";
    EXPECT_EQ(g_root.Calls(), (std::vector<std::string>{"Start", "Start returns", "Stop"}));
    EXPECT_EQ(module_.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

// CLSID_Nowhere is unregistered, so creating the root object fails. The run must end without a
// message loop and report REGDB_E_CLASSNOTREG as the service-specific exit code.
TEST_F(RunSequence, RootObjectThatCannotBeCreatedEndsTheServiceWithItsError) {
    module_.SetRootObjectClass(CLSID_Nowhere);
    StartRun();
    ASSERT_TRUE(RunEnds()) << "no message loop without a root object";
    SERVICE_STATUS status = module_.Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, static_cast<DWORD>(REGDB_E_CLASSNOTREG));
    // The one event line carries the same code that appears in dwServiceSpecificExitCode.
    EXPECT_EQ(EventLines(), (std::vector<std::string>{"0xC0020066 1 0x80040154"}));
    EXPECT_NE(NewLogText().find("<DESCRIPTION>Failed to create Velmora service.</DESCRIPTION>"), std::string::npos);
    EXPECT_TRUE(g_root.Calls().empty());
}

TEST_F(RunSequence, ClassObjectsThatCannotBeRegisteredEndTheServiceWithTheError) {
    // Init is called again with the broken table, replacing the one from SetUp. Registration fails
    // before any root object or event line appears.
    module_.Init(kBrokenClasses, GetModuleHandleW(nullptr), 100, 101, 102);
    StartRun();
    ASSERT_TRUE(RunEnds());
    SERVICE_STATUS status = module_.Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(status.dwServiceSpecificExitCode)));
    EXPECT_TRUE(EventLines().empty());
    EXPECT_TRUE(g_root.Calls().empty());
}

TEST_F(RunSequence, ForegroundServerQuitsWhenTheLastLockGoes) {
    // In the foreground the run ends through the lock count rather than through STOP, and no start
    // or stop events are written.
    module_.SetRunningAsService(false);
    StartRun();
    ASSERT_EQ(WaitForSingleObject(entered_, 60000), WAIT_OBJECT_0);
    // A client's strong connection comes and goes.
    ComModule::Lock();
    module_.Unlock();
    ASSERT_TRUE(RunEnds()) << "the last unlock did not end the foreground server";
    EXPECT_EQ(g_root.Calls(), (std::vector<std::string>{"Start", "Start returns", "Stop"}));
    EXPECT_TRUE(EventLines().empty()) << "start and stop are logged only for the service";
}

// ---- Security entries -----------------------------------------------------------------

std::string AclText(PACL acl) {
    // The list is wrapped in an absolute security descriptor only to get its DACL as SDDL text;
    // "?" means the conversion failed.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    char* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(&sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr))
        return "?";
    std::string s = text;
    LocalFree(text);
    return s;
}

// *holder receives a LocalAlloc'd descriptor that the caller frees with LocalFree. The returned
// list points into it and is valid only while holder lives. "D:" yields a present but empty list.
PACL AclFromSddl(const char* sddl, PSECURITY_DESCRIPTOR* holder) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, holder, nullptr)) << sddl;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(*holder, &present, &acl, &defaulted);
    return acl;
}

// Each entry as "type flags mask sid", e.g. "A 0 0x20034 S-1-5-32-545".
std::vector<std::string> Entries(PACL acl) {
    std::vector<std::string> out;
    // Allowed and denied entries share one layout, so each entry is read as ACCESS_ALLOWED_ACE;
    // any type other than allowed prints as "D". A null list yields no lines.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* p = nullptr;
        GetAce(acl, i, &p);
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
        char* sid = nullptr;
        ConvertSidToStringSidA(&ace->SidStart, &sid);
        char line[200];
        snprintf(line, sizeof line, "%s %u 0x%lx %s", ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "A" : "D",
                 ace->Header.AceFlags, static_cast<unsigned long>(ace->Mask), sid ? sid : "?");
        LocalFree(sid);
        out.push_back(line);
    }
    return out;
}

TEST(ServiceRights, UsersMayStartStopAndWatchButNotDelete) {
    // The test fixes the exact mask, so any change to kUsersServiceAccess shows up here.
    EXPECT_EQ(kUsersServiceAccess, static_cast<DWORD>(0x20034));
    EXPECT_EQ(kUsersServiceAccess & DELETE, 0u);
    // In every row the merge must leave exactly one Users entry with the new mask, and keep the
    // other accounts' entries in their order.
    const struct {
        const char* before;
        std::vector<std::string> others;  // the entries of other accounts, kept
    } cases[] = {
        {"D:(A;;0xf01ff;;;SY)(A;;0xf01ff;;;BA)", {"A 0 0xf01ff S-1-5-18", "A 0 0xf01ff S-1-5-32-544"}},
        // Whatever users had before (here delete, start and stop) is replaced.
        {"D:(A;;0x10030;;;BU)(A;;0xf01ff;;;SY)", {"A 0 0xf01ff S-1-5-18"}},
        {"D:", {}},
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR holder = nullptr;
        PACL merged = nullptr;
        ASSERT_EQ(MergeUsersServiceAccess(AclFromSddl(c.before, &holder), kUsersServiceAccess, &merged),
                  static_cast<DWORD>(ERROR_SUCCESS));
        std::vector<std::string> users, others;
        // Entries are split by the Users SID S-1-5-32-545, so whatever Users held before is
        // checked apart from the rest.
        for (const auto& e : Entries(merged)) (e.find("S-1-5-32-545") != std::string::npos ? users : others).push_back(e);
        EXPECT_EQ(users, std::vector<std::string>{"A 0 0x20034 S-1-5-32-545"}) << c.before;
        EXPECT_EQ(others, c.others) << c.before;
        // The merged list is released with LocalFree.
        LocalFree(merged);
        LocalFree(holder);
    }
}

// The entry for Everyone is placed after the last explicit entry and before the first inherited
// one. Any explicit entry for Everyone, allow or deny, is dropped. In the first row the explicit
// read entry for WD goes, and the new entry lands before the SY entry.
TEST(WebFolderRights, NewEntryGoesBetweenExplicitAndInheritedEntries) {
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"D:(A;OICI;FA;;;BA)(A;;FR;;;WD)(A;OICIID;FA;;;SY)(A;OICIID;FR;;;WD)",
         "D:(A;OICI;FA;;;BA)(A;OICIID;GA;;;WD)(A;OICIID;FA;;;SY)(A;OICIID;FR;;;WD)"},
        {"D:(D;;FW;;;WD)(A;;FA;;;BU)", "D:(A;;FA;;;BU)(A;OICIID;GA;;;WD)"},
        {"D:", "D:(A;OICIID;GA;;;WD)"},
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR holder = nullptr;
        std::vector<BYTE> acl;
        // The result is a byte vector that holds the whole list; its data is read as a PACL.
        ASSERT_EQ(BuildDaclWithAccess(AclFromSddl(c.before, &holder), everyone, 0x13, GENERIC_ALL, &acl),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(AclText(reinterpret_cast<PACL>(acl.data())), c.after) << c.before;
        LocalFree(holder);
    }
    std::vector<BYTE> acl;
    // With no existing list, the result holds just the new entry.
    ASSERT_EQ(BuildDaclWithAccess(nullptr, everyone, 0x13, GENERIC_ALL, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(AclText(reinterpret_cast<PACL>(acl.data())), "D:(A;OICIID;GA;;;WD)");
}

// The test works on its own AppID key under HKEY_CLASSES_ROOT and deletes it before and after each
// test. SetUp reads the process user's SID as text to build the expected owner and group.
class LaunchPermission : public ::testing::Test {
protected:
    // An application identifier of the test's own.
    static constexpr const char* kAppId = "{5B0E6E1C-3A9F-4F54-9C71-2F1D0B7A6E33}";
    static constexpr const char* kKey = "AppID\\{5B0E6E1C-3A9F-4F54-9C71-2F1D0B7A6E33}";
    void SetUp() override {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kKey);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        BYTE buf[512];
        DWORD n = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &n));
        CloseHandle(token);
        char* sid = nullptr;
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid);
        user_ = sid;
        LocalFree(sid);
    }
    void TearDown() override { RegDeleteTreeA(HKEY_CLASSES_ROOT, kKey); }

    // The value is read as a binary self-relative descriptor and turned into owner, group and DACL
    // text; "(none)" means the value is absent.
    std::string Stored() {
        BYTE data[4096];
        DWORD size = sizeof data;
        if (RegGetValueA(HKEY_CLASSES_ROOT, kKey, "LaunchPermission", RRF_RT_REG_BINARY, nullptr, data, &size) !=
            ERROR_SUCCESS)
            return "(none)";
        char* text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorA(
            data, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr);
        std::string s = text ? text : "?";
        LocalFree(text);
        return s;
    }
    // Writes a descriptor built from SDDL, standing in for a permission set before
    // SetAppIdLaunchPermission runs.
    void Store(const std::string& sddl) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ULONG size = 0;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, &size));
        ASSERT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, kKey, "LaunchPermission", REG_BINARY, sd, size), ERROR_SUCCESS);
        LocalFree(sd);
    }
    std::string user_;
};

// Owner and group are the current user, and the entries come in a fixed order. The second call
// checks that a repeat run adds no second Users entry.
TEST_F(LaunchPermission, NewDescriptorListsUserSystemInteractiveThenUsersOnce) {
    const std::string expected =
        "O:" + user_ + "G:" + user_ + "D:(A;;CC;;;" + user_ + ")(A;;CC;;;SY)(A;;CC;;;IU)(A;;CC;;;BU)";
    ASSERT_EQ(SetAppIdLaunchPermission(kAppId, "BUILTIN\\Users"), S_OK);
    EXPECT_EQ(Stored(), expected);
    ASSERT_EQ(SetAppIdLaunchPermission(kAppId, "BUILTIN\\Users"), S_OK);
    EXPECT_EQ(Stored(), expected) << "a second run must not list the users twice";
}

TEST_F(LaunchPermission, ExistingDescriptorLosesTheFirstEntryOfTheAccountAndGetsOneAtTheEnd) {
    // The list holds two entries for Users: an allow first and a deny later.
    Store("O:BAG:BAD:(A;;CC;;;BU)(A;;CC;;;SY)(D;;CC;;;BU)");
    ASSERT_EQ(SetAppIdLaunchPermission(kAppId, "BUILTIN\\Users"), S_OK);
    // Only the first Users entry, the allow, is removed; the deny stays. The new allow entry goes
    // at the end, and the BA owner and group are kept.
    EXPECT_EQ(Stored(), "O:BAG:BAD:(A;;CC;;;SY)(D;;CC;;;BU)(A;;CC;;;BU)");
}

// ---- Running programs -----------------------------------------------------------------

TEST(ShellExecuteAndWait, WaitsForTheProgramAndReportsALaunchFailure) {
    // Set but empty: the command log is off even when the registry names one.
    SetEnvironmentVariableW(L"VELMORA_COMMAND_LOG", L"");
    // cmd writes the marker file, so its existence after the call shows that the call waited for
    // cmd to end.
    std::wstring marker = TempFile(L"velmora-shellexec-marker.txt");
    DeleteFileW(marker.c_str());
    std::string parameters = "/c echo done> \"" + std::string(marker.begin(), marker.end()) + "\"";
    ASSERT_EQ(ShellExecuteAndWait("cmd.exe", parameters.c_str(), SW_HIDE), S_OK);
    EXPECT_NE(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES) << "returned before the program ended";
    DeleteFileW(marker.c_str());
    // A program that cannot be found gives the launch error as an HRESULT rather than S_OK.
    EXPECT_EQ(ShellExecuteAndWait("velmora-no-such-program.exe", nullptr, SW_HIDE),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // Removing the variable ends the override for the tests that follow.
    SetEnvironmentVariableW(L"VELMORA_COMMAND_LOG", nullptr);
}

TEST(ShellExecuteAndWait, CommandLogHookRecordsInsteadOfRunning) {
    std::wstring log = TempFile(L"velmora-shellexec-commands.log");
    DeleteFileW(log.c_str());
    // With the hook set, even a nonexistent program returns S_OK, because nothing is started.
    SetEnvironmentVariableW(L"VELMORA_COMMAND_LOG", log.c_str());
    HRESULT hr = ShellExecuteAndWait("velmora-no-such-program.exe", "a \"b c\"", SW_SHOWMINIMIZED);
    // The variable is cleared before the checks, so a failed expectation cannot leave the hook on
    // for later tests.
    SetEnvironmentVariableW(L"VELMORA_COMMAND_LOG", nullptr);
    EXPECT_EQ(hr, S_OK);
    // The line is tab-separated: program, parameters unchanged with their quotes, then the show
    // command as a number (SW_SHOWMINIMIZED is 2).
    EXPECT_EQ(ReadFile(log), "velmora-no-such-program.exe\ta \"b c\"\t2\n");
    DeleteFileW(log.c_str());
}

}  // namespace
