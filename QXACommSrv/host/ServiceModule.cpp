/*
 * Runs the program as a Windows service and local COM server, or handles a command-line switch
 * that registers, unregisters or opens a local web page. ProgramMain loads the resource library,
 * sets up the single CServiceModule and acts on the command line. A run goes Start, then the
 * control dispatcher and ServiceMain, then RunAndReport and Run; without a control manager it goes
 * straight to RunAndReport. Run registers the class table, creates and starts the root object, and
 * pumps messages until WM_QUIT arrives from a STOP control or, in the foreground, from the last
 * unlock. It then stops the root object, lets its status reach clients, ends its extensions and
 * revokes the class objects. g_current connects the static callbacks to the module, and the
 * installation helpers create, stop and delete the service by polling the control manager.
 */
#include "ServiceModule.h"
#include "PlatformSeams.h"
#include "Registration.h"
#include "ServiceClasses.h"
#include "ShellExec.h"
#include "QXACommSrv.h"
#include "QXACommSrvResIds.h"
#include "helpers/CommonHelpers.h"

#include <aclapi.h>
#include <cstdio>

using velmora::ComPtr;

namespace {

// The module that the static thunks and OnLastUnlock reach. Init sets it, and the destructor
// clears it only if it still points at that module.
CServiceModule* g_current = nullptr;

constexpr const char kLogFeature[] = "Server";
// The longest time, in milliseconds, that Run waits after the root object's stop for its observers
// to get their last status changes.
constexpr DWORD kLastStatusDeliveryMs = 5000;

// Returns empty when there is no module or no such string, because LoadStringA then returns 0 and
// n is clamped before the string is built. At most 1023 characters are kept.
std::string LoadResourceString(HINSTANCE module, UINT id) {
    char buf[1024];
    int n = module ? LoadStringA(module, id, buf, sizeof buf) : 0;
    return std::string(buf, n > 0 ? n : 0);
}

// HRESULT_FROM_WIN32(0) would be S_OK, so a last error of 0 becomes ERROR_GEN_FAILURE and a failed
// call never reads as success.
HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return HRESULT_FROM_WIN32(error ? error : ERROR_GEN_FAILURE);
}

// The description of the error the last call on this thread left (empty when none), trailing
// line ends dropped.
std::string ThreadErrorText() {
    // GetErrorInfo hands over the thread's error object and clears it, so the text can be read
    // only once per error.
    velmora::ComPtr<IErrorInfo> info;
    velmora::Bstr description;
    if (GetErrorInfo(0, info.Receive()) != S_OK || !info || FAILED(info->GetDescription(description.Receive())) ||
        !description.Get())
        return std::string();
    std::string text;
    // The first call measures the length including the terminator. For example, with n == 10 the
    // string gets 9 characters, and the second call writes the terminator into the string's own
    // spare slot.
    int n = WideCharToMultiByte(CP_ACP, 0, description.Get(), -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        text.resize(n - 1);
        WideCharToMultiByte(CP_ACP, 0, description.Get(), -1, &text[0], n, nullptr, nullptr);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

using ScHandle = velmora::UniqueScHandle;

}  // namespace

// ---- Command line and program entry ---------------------------------------------------

ProgramAction ScanCommandLine(const char* commandLine) {
    static const struct {
        const char* text;
        ProgramAction action;
    } kSwitches[] = {
        {"UNREGSERVER", ProgramAction::UnregisterServer},
        {"REGSERVER", ProgramAction::RegisterServer},
        {"LaunchWeb", ProgramAction::LaunchWeb},
        {"LaunchHelp", ProgramAction::LaunchHelp},
    };
    // Each '-' or '/' compares the whole rest of the line. So "/RegServer" matches, but in
    // "/RegServer /s" neither "RegServer /s" nor "s" matches, and the result is Run.
    for (const char* p = commandLine; p && *p; ++p) {
        if (*p != '-' && *p != '/') continue;
        for (const auto& s : kSwitches) {
            if (lstrcmpiA(p + 1, s.text) == 0) return s.action;
        }
    }
    // Also the result for a null or empty command line.
    return ProgramAction::Run;
}

int ProgramMain(HINSTANCE instance, const char* commandLine) {
    char libraryPath[MAX_PATH] = {};
    HMODULE library = nullptr;
    if (SUCCEEDED(velmora::GetResourceLibraryPath(instance, kResourceLibraryName, libraryPath, sizeof libraryPath)))
        library = LoadLibraryExA(libraryPath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // A failure that leaves no last error still gets a nonzero exit code.
    if (!library) {
        DWORD error = GetLastError();
        if (!error) error = ERROR_MOD_NOT_FOUND;
        // The service name lives in the library, so the source is unnamed.
        HRESULT hr = HRESULT_FROM_WIN32(error);
        ReportServiceEvent("", kEventResourcesNotLoaded, EVENTLOG_ERROR_TYPE, &hr);
        return static_cast<int>(error);
    }
    // Comes before Init, which reads the name, display name and description from this library;
    // otherwise they fall back to kServiceName and an empty description.
    velmora::SetComponentResourceModule(library);
    velmora::seams::HookAdministratorCheck();

    CServiceModule& module = CServiceModule::Process();
    module.SetResourceInstance(library);
    module.Init(ServiceClassTable(), instance, IDS_SERVICE_NAME, IDS_SERVICE_DISPLAY_NAME, IDS_SERVICE_DESCRIPTION);
    // Start clears this again when the control dispatcher cannot be reached, and the program then
    // runs in the foreground.
    module.SetRunningAsService(true);

    int result = 0;
    switch (ScanCommandLine(commandLine)) {
    case ProgramAction::UnregisterServer:
        result = UnregisterServer(module);
        break;
    case ProgramAction::RegisterServer:
        result = RegisterServer(module, TRUE);
        break;
    case ProgramAction::LaunchWeb:
        // ShellExecuteAndWait's HRESULT becomes the process exit code, so a failed launch exits
        // nonzero.
        result = ShellExecuteAndWait("http://localhost/Velmora/", nullptr, SW_SHOWNORMAL);
        break;
    case ProgramAction::LaunchHelp:
        result = ShellExecuteAndWait("http://localhost/Velmora/help.htm", nullptr, SW_SHOWNORMAL);
        break;
    case ProgramAction::Run:
        module.Start();
        // NO_ERROR after a clean run, or ERROR_SERVICE_SPECIFIC_ERROR after RunAndReport saw Run
        // fail (status_ starts zeroed).
        result = static_cast<int>(module.Status().dwWin32ExitCode);
        break;
    }
    return result;
}

// ---- CServiceModule -------------------------------------------------------------------

CServiceModule::CServiceModule() : rootClass_(CLSID_QXAServer), rootSource_(&GetProcessRootObject) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
    // Only STOP and power events are accepted, so HandlerEx's other cases only answer controls
    // that are sent anyway.
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
}

CServiceModule::~CServiceModule() {
    // A second module being destroyed leaves the hook and pointer of the live one alone.
    if (g_current == this) {
        velmora::ComModule::SetOnLastUnlock(nullptr);
        g_current = nullptr;
    }
}

CServiceModule& CServiceModule::Process() {
    // Built on first use; C++11 makes the construction of a function-local static thread-safe.
    static CServiceModule module;
    return module;
}

void CServiceModule::Init(const velmora::ClassEntry* objectMap, HINSTANCE instance, UINT nameId,
                          UINT displayNameId, UINT descriptionId) {
    objectMap_ = objectMap;
    instance_ = instance;
    std::string name = LoadResourceString(resourceInstance_, nameId);
    // An empty resource string falls back to the fixed name, and the display name falls back to
    // the name.
    name_ = name.empty() ? kServiceName : name;
    std::string display = LoadResourceString(resourceInstance_, displayNameId);
    displayName_ = display.empty() ? name_ : display;
    description_ = LoadResourceString(resourceInstance_, descriptionId);
    g_current = this;
    // A local server lives by its clients' strong connections, not by its own objects.
    velmora::ComModule::SetObjectsLockModule(false);
    // This is the hook through which a foreground run ends once the last client has gone.
    velmora::ComModule::SetOnLastUnlock(&CServiceModule::OnLastUnlock);
}

void CServiceModule::Start() {
    if (runningAsService_) {
        // The entry points into name_; the string outlives the call because the dispatcher returns
        // only after the service has stopped.
        SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(name_.c_str()), &CServiceModule::ServiceMainThunk},
                                        {nullptr, nullptr}};
        if (StartServiceCtrlDispatcherA(table)) return;
        // Not started by the control manager: from here on LogEvent writes nothing and
        // OnLastUnlock may end the run.
        runningAsService_ = false;
    }
    RunAndReport();
}

void WINAPI CServiceModule::ServiceMainThunk(DWORD argc, LPSTR* argv) {
    if (g_current) g_current->ServiceMain(argc, argv);
}

DWORD WINAPI CServiceModule::HandlerExThunk(DWORD control, DWORD eventType, void*, void* context) {
    // context is the `this` that ServiceMain passed to RegisterServiceCtrlHandlerExA.
    return static_cast<CServiceModule*>(context)->HandlerEx(control, eventType);
}

void CServiceModule::ServiceMain(DWORD, LPSTR*) {
    status_.dwCurrentState = SERVICE_START_PENDING;
    statusHandle_ = RegisterServiceCtrlHandlerExA(name_.c_str(), &CServiceModule::HandlerExThunk, this);
    // Without a status handle nothing could be reported, so the service is not run at all.
    if (!statusHandle_) return;
    status_.dwWin32ExitCode = NO_ERROR;
    status_.dwServiceSpecificExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    // START_PENDING is reported first; Run reports RUNNING only after the class objects have been
    // registered.
    SetServiceState(SERVICE_START_PENDING);
    RunAndReport();
}

void CServiceModule::RunAndReport() {
    HRESULT hr = Run();
    if (FAILED(hr)) {
        // The control manager shows why the service ended.
        status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        // For example, hr 0x80070005 is reported as Win32 exit code ERROR_SERVICE_SPECIFIC_ERROR
        // with service-specific code 0x80070005.
        status_.dwServiceSpecificExitCode = static_cast<DWORD>(hr);
    }
    SetServiceState(SERVICE_STOPPED);
}

DWORD CServiceModule::HandlerEx(DWORD control, DWORD eventType) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        SetServiceState(SERVICE_STOP_PENDING);
        // Ends Run's message loop on the service thread; the handler returns without waiting for
        // the stop.
        PostThreadMessageA(serviceThreadId_, WM_QUIT, 0, 0);
        return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
        PowerEvent(eventType);
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void CServiceModule::PowerEvent(DWORD eventType) {
    // A suspend query stops the root object and a resume starts it again; every other power event
    // is ignored.
    if (eventType != PBT_APMQUERYSUSPEND && eventType != PBT_APMRESUMESUSPEND) return;
    // The control dispatcher's thread has no apartment of its own.
    velmora::ComApartment apartment(COINIT_MULTITHREADED);
    ComPtr<IQXAServerConfig> root;
    // Any result but S_OK, such as GetProcessRootObject's S_FALSE when no root object exists,
    // skips the event.
    if (!rootSource_ || rootSource_(root.Receive()) != S_OK || !root) return;
    if (eventType == PBT_APMQUERYSUSPEND)
        root->Stop();
    else
        root->Start();
}

HRESULT CServiceModule::Run() {
    // Stored so that HandlerEx and OnLastUnlock can post WM_QUIT to this thread.
    serviceThreadId_ = GetCurrentThreadId();
    // A queue from the start, so that a STOP or the last unlock during start-up is not lost.
    MSG msg;
    PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY);
    // Nothing has been registered yet; RunAndReport turns this failure into the exit code.
    if (FAILED(hr)) return hr;

    velmora::ClassObjectRegistration classes;
    // Every entry of the table becomes creatable in-process, locally and remotely until Revoke.
    hr = classes.Register(objectMap_, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER);
    if (SUCCEEDED(hr)) {
        SetServiceState(SERVICE_RUNNING);

        ComPtr<IQXAServer> server;
        hr = CoCreateInstance(rootClass_, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                              IID_IQXAServer, server.ReceiveVoid());
        // A root object that cannot be created ends the run: hr stays failed, the message loop is
        // skipped and the service stops.
        if (FAILED(hr)) {
            LogEventWithData(kEventServiceFailed, EVENTLOG_ERROR_TYPE, hr);
            velmora::WriteServerLogError(kServiceLogComponent, kLogFeature, "Failed to create Velmora service.",
                                         resourceInstance_, hr);
        } else {
            ComPtr<IQXAServerConfig> config;
            HRESULT started = server->QueryInterface(IID_IQXAServerConfig, config.ReceiveVoid());
            // A failed Start is only logged; the loop below still runs until STOP, and Run's
            // result does not carry it.
            if (SUCCEEDED(started)) started = config->Start();
            if (SUCCEEDED(started)) {
                LogEvent(kEventServiceStarted, EVENTLOG_SUCCESS);
                velmora::WriteServerLogError(kServiceLogComponent, kLogFeature, "Velmora Service Started.",
                                             resourceInstance_, started);
            } else {
                // When the start timed out, no thread error text is read, and the log entry has no
                // reason.
                if (started == RPC_E_TIMEOUT) started = kStartTimedOut;
                LogEventWithData(kEventServiceFailed, EVENTLOG_ERROR_TYPE, started);
                // The root object's own account when it gave one: it names what was tried.
                const std::string reason = started == kStartTimedOut ? std::string() : ThreadErrorText();
                if (!reason.empty())
                    velmora::WriteServerLogEntry(kServiceLogComponent, kLogFeature, "Failed to start Velmora Service.",
                                                 reason.c_str(), resourceInstance_, started);
                else
                    velmora::WriteServerLogError(kServiceLogComponent, kLogFeature, "Failed to start Velmora Service.",
                                                 resourceInstance_, started);
            }

            while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);

            HRESULT stopped = S_OK;
            // config is null when QueryInterface failed, and the stop is then logged as S_OK.
            // Reset releases the reference before the status wait and the end of the extensions.
            if (config) {
                stopped = config->Stop();
                config.Reset();
            }
            // Clients hear of the stop before the process ends; a stuck one is not waited for.
            WaitRootStatusDelivered(kLastStatusDeliveryMs);
            // The extensions end with the service, their own stop (and its log entries) included.
            EndRootExtensions();
            LogEvent(kEventServiceStopped, EVENTLOG_SUCCESS);
            velmora::WriteServerLogError(kServiceLogComponent, kLogFeature, "Velmora Service Stopped.",
                                         resourceInstance_, stopped);
            // Released before the class objects are revoked and before CoUninitialize.
            server.Reset();
        }
        classes.Revoke();
    }
    CoUninitialize();
    // The registration or creation result; a failed Start or Stop is not part of it.
    return hr;
}

LONG CServiceModule::Unlock() { return velmora::ComModule::Unlock(); }

void CServiceModule::OnLastUnlock() {
    // A service ends only by STOP; a foreground server when its last client has gone.
    CServiceModule* module = g_current;
    // runningAsService_ becomes false only after Start has fallen back to the foreground.
    if (module && !module->runningAsService_) PostThreadMessageA(module->serviceThreadId_, WM_QUIT, 0, 0);
}

void CServiceModule::SetServiceState(DWORD state) {
    status_.dwCurrentState = state;
    // Without a handle (in the foreground, or after a failed registration) the state is only kept
    // in status_, which ProgramMain reads.
    if (statusHandle_) SetServiceStatus(statusHandle_, &status_);
}

void CServiceModule::LogEvent(DWORD id, WORD type) {
    // Foreground runs write no start and stop events, while LogEventWithData always reports
    // failures.
    if (!runningAsService_) return;
    ReportServiceEvent(name_.c_str(), id, type, nullptr);
}

void CServiceModule::LogEventWithData(DWORD id, WORD type, HRESULT hr) {
    ReportServiceEvent(name_.c_str(), id, type, &hr);
}

// The source is opened and closed for each event. If it cannot be opened, the test line is still
// recorded; for example, LogEvent(kEventServiceStarted, EVENTLOG_SUCCESS) records "0x00020064 0
// -".
void ReportServiceEvent(const char* source, DWORD id, WORD type, const HRESULT* data) {
    HANDLE log = RegisterEventSourceA(nullptr, source);
    if (log) {
        ReportEventA(log, type, 0, id, nullptr, 0, data ? sizeof *data : 0, nullptr,
                     const_cast<HRESULT*>(data));
        DeregisterEventSource(log);
    }
    // Test hook: the same entry as a line "id type data".
    char line[64];
    if (data)
        snprintf(line, sizeof line, "0x%08lX %u 0x%08lX", static_cast<unsigned long>(id), type,
                 static_cast<unsigned long>(*data));
    else
        snprintf(line, sizeof line, "0x%08lX %u -", static_cast<unsigned long>(id), type);
    velmora::seams::RecordEvent(line);
}

void CServiceModule::AddCommonRGSReplacements(std::vector<velmora::Replacement>* replacements) const {
    char path[MAX_PATH] = {};
    // The result is not checked, and the path is widened with the ANSI code page.
    velmora::GetResourceLibraryPath(instance_, kResourceLibraryName, path, sizeof path);
    wchar_t wide[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
    replacements->push_back({L"MODULE_RESOURCE", wide});
}

// ---- Installation ---------------------------------------------------------------------

bool CServiceModule::IsServiceInstalled() const {
    // Any failure to open the manager or the service, including denied access, reads as not
    // installed.
    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    ScHandle service(OpenServiceA(manager.Get(), name_.c_str(), SERVICE_QUERY_CONFIG));
    return static_cast<bool>(service);
}

// SET_ACCESS replaces whatever entries Users had. With a null dacl the result holds only the Users
// entry, and the SID buffer is only needed during SetEntriesInAclA.
DWORD MergeUsersServiceAccess(PACL dacl, DWORD access, PACL* merged) {
    *merged = nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sid, &sidSize)) return GetLastError();
    EXPLICIT_ACCESSA entry = {};
    entry.grfAccessPermissions = access;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = reinterpret_cast<LPSTR>(sid);
    return SetEntriesInAclA(1, &entry, dacl, merged);
}

namespace {

// Lets ordinary users start, stop and watch the service; failures leave it as created.
void GrantUsersServiceAccess(SC_HANDLE service) {
    DWORD needed = 0;
    // A call with no buffer only learns the needed size.
    QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (!needed) return;
    std::vector<BYTE> buffer(needed);
    auto* current = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
    if (!QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, current, needed, &needed)) return;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(current, &present, &dacl, &defaulted)) return;
    PACL merged = nullptr;
    // A descriptor without a DACL is merged from null, giving an ACL with only the Users entry.
    if (MergeUsersServiceAccess(present ? dacl : nullptr, kUsersServiceAccess, &merged) != ERROR_SUCCESS) return;
    SECURITY_DESCRIPTOR sd;
    if (InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&sd, TRUE, merged, FALSE))
        SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, &sd);
    // Freed on every path that got past the merge, including a failed descriptor setup.
    LocalFree(merged);
}

}  // namespace

HRESULT CServiceModule::Install() {
    // An existing service is left as it is and gets S_FALSE.
    if (IsServiceInstalled()) return S_FALSE;

    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        HRESULT hr = LastErrorResult();
        LogEventWithData(kEventServiceFailed, EVENTLOG_ERROR_TYPE, hr);
        return hr;
    }
    char file[MAX_PATH] = {};
    GetModuleFileNameA(instance_, file, MAX_PATH);
    // Quoted: an unquoted path with blanks could start another program.
    std::string binaryPath = std::string("\"") + file + "\"";
    ScHandle service(CreateServiceA(manager.Get(), name_.c_str(), displayName_.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    binaryPath.c_str(), nullptr, nullptr, "RPCSS\0", nullptr, nullptr));
    if (!service) {
        HRESULT hr = LastErrorResult();
        LogEventWithData(kEventServiceFailed, EVENTLOG_ERROR_TYPE, hr);
        return hr;
    }
    SERVICE_DESCRIPTIONA description = {const_cast<char*>(description_.c_str())};
    // Failures to set the description or the Users access are ignored; once created, the result is
    // S_OK.
    ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
    GrantUsersServiceAccess(service.Get());
    return S_OK;
}

HRESULT CServiceModule::Uninstall() {
    if (!IsServiceInstalled()) return S_FALSE;
    // Up to 30 s for the stop and up to another 30 s for the removal; ERROR_SUCCESS maps to S_OK.
    DWORD error = DeleteServiceAndWait(name_.c_str(), 30000);
    return HRESULT_FROM_WIN32(error);
}

// Polls at the status's wait hint divided by 10, clamped to 1 to 10 s; for example, a hint of
// 30000 gives 3000 ms. Unsigned subtraction survives the tick count wrapping, and the time-out can
// be overrun by one sleep.
DWORD WaitForServiceStatus(SC_HANDLE service, DWORD state, DWORD timeoutMs) {
    DWORD first = GetTickCount();
    for (;;) {
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                  &needed))
            return GetLastError();
        if (status.dwCurrentState == state) return ERROR_SUCCESS;
        if (GetTickCount() - first >= timeoutMs) return ERROR_TIMEOUT;
        DWORD wait = status.dwWaitHint / 10;
        if (wait < 1000) wait = 1000;
        if (wait > 10000) wait = 10000;
        Sleep(wait);
    }
}

DWORD StopServiceAndWait(SC_HANDLE manager, const char* name, DWORD timeoutMs) {
    ScHandle service(OpenServiceA(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return GetLastError();
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed))
        return GetLastError();
    if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
    // A stop already pending is only waited for; a service that is no longer active counts as
    // stopping.
    if (status.dwCurrentState != SERVICE_STOP_PENDING) {
        SERVICE_STATUS ignored;
        if (!ControlService(service.Get(), SERVICE_CONTROL_STOP, &ignored)) {
            DWORD error = GetLastError();
            if (error != ERROR_SERVICE_NOT_ACTIVE) return error;
        }
    }
    return WaitForServiceStatus(service.Get(), SERVICE_STOPPED, timeoutMs);
}

DWORD DeleteServiceAndWait(const char* name, DWORD timeoutMs) {
    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return GetLastError();
    // The result is ignored, so a service that will not stop is still deleted.
    StopServiceAndWait(manager.Get(), name, timeoutMs);
    {
        // Its own scope closes the DELETE handle before polling, because a deleted service
        // disappears only once its handles are closed.
        ScHandle service(OpenServiceA(manager.Get(), name, DELETE));
        if (!service) return GetLastError();
        if (!DeleteService(service.Get())) return GetLastError();
    }
    DWORD first = GetTickCount();
    for (;;) {
        ScHandle service(OpenServiceA(manager.Get(), name, SERVICE_QUERY_STATUS));
        // Any failure to open, usually because the service no longer exists, counts as deleted.
        if (!service) return ERROR_SUCCESS;
        if (GetTickCount() - first >= timeoutMs) return ERROR_TIMEOUT;
        Sleep(1000);
    }
}
