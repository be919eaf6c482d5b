// The service program's module: program entry, Windows-service host and local COM server.
#pragma once
#include "com/ComObject.h"
#include "com/Registrar.h"
#include <atomic>
#include <string>
#include <vector>

struct IQXAServerConfig;

// The service name is fixed text: the application identifier's LocalService value, the
// event-log source and the set-up program name it too.
constexpr const char kServiceName[] = "QXACommSrv";
constexpr const char kResourceLibraryName[] = "QXACommSrvRes.DLL";
// The service's entries in the server log carry this component.
constexpr const char kServiceLogComponent[] = "QXACommSrv";

// Event-log entries of the service (message table of the resource library).
constexpr DWORD kEventServiceStarted = 0x00020064;
constexpr DWORD kEventServiceStopped = 0x00020065;
constexpr DWORD kEventServiceFailed = 0xC0020066;
constexpr DWORD kEventResourcesNotLoaded = 0xC0020067;

// Reported instead of RPC_E_TIMEOUT when the root object's Start timed out.
constexpr HRESULT kStartTimedOut = static_cast<HRESULT>(0xC0030002);

// Rights of BUILTIN\Users on the service object: start, stop, query status, read control.
constexpr DWORD kUsersServiceAccess = SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | READ_CONTROL;

// What the command line asks of the program.
enum class ProgramAction { Run, UnregisterServer, RegisterServer, LaunchWeb, LaunchHelp };

// Each '-' or '/' starts a switch that runs to the end of the command line and is compared
// without regard to case; anything else is skipped and the scan goes on at the next '-' or '/'.
ProgramAction ScanCommandLine(const char* commandLine);

// The program entry behind WinMain; returns the process exit code.
int ProgramMain(HINSTANCE instance, const char* commandLine);

class CServiceModule {
public:
    CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;
    ~CServiceModule();

    // The module of this process (the one the control manager and COM call back into).
    static CServiceModule& Process();

    // Names come from the resource instance (set it first); the object map is what Run registers.
    void Init(const velmora::ClassEntry* objectMap, HINSTANCE instance, UINT nameId, UINT displayNameId,
              UINT descriptionId);

    // As a service: hands the thread to the control dispatcher and returns once the service
    // has stopped. Not started by the control manager: runs in the foreground.
    void Start();
    void ServiceMain(DWORD argc, LPSTR* argv);
    DWORD HandlerEx(DWORD control, DWORD eventType);
    // The service thread's work; fails only when the class objects cannot be registered or the
    // root object cannot be created (a failed Start keeps the service running).
    HRESULT Run();
    // Run, then STOPPED with the run's result in the status's exit codes.
    void RunAndReport();

    HRESULT Install();
    HRESULT Uninstall();
    bool IsServiceInstalled() const;

    LONG Unlock();
    void LogEvent(DWORD id, WORD type);
    void LogEventWithData(DWORD id, WORD type, HRESULT hr);
    void SetServiceState(DWORD state);
    void AddCommonRGSReplacements(std::vector<velmora::Replacement>* replacements) const;

    const char* ServiceName() const { return name_.c_str(); }
    const char* DisplayName() const { return displayName_.c_str(); }
    const char* Description() const { return description_.c_str(); }
    HINSTANCE Instance() const { return instance_; }
    HINSTANCE ResourceInstance() const { return resourceInstance_; }
    void SetResourceInstance(HINSTANCE library) { resourceInstance_ = library; }
    bool RunningAsService() const { return runningAsService_; }
    void SetRunningAsService(bool value) { runningAsService_ = value; }
    DWORD ServiceThreadId() const { return serviceThreadId_; }
    SERVICE_STATUS Status() const { return status_; }

    // For tests: the class created as the root object, and where power events find it.
    void SetRootObjectClass(REFCLSID clsid) { rootClass_ = clsid; }
    void SetRootObjectSource(HRESULT (*source)(IQXAServerConfig** out)) { rootSource_ = source; }

private:
    void PowerEvent(DWORD eventType);
    static void WINAPI ServiceMainThunk(DWORD argc, LPSTR* argv);
    static DWORD WINAPI HandlerExThunk(DWORD control, DWORD eventType, void* eventData, void* context);
    static void OnLastUnlock();

    const velmora::ClassEntry* objectMap_ = nullptr;
    HINSTANCE instance_ = nullptr;
    HINSTANCE resourceInstance_ = nullptr;
    std::string name_ = kServiceName;
    std::string displayName_ = kServiceName;
    std::string description_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    SERVICE_STATUS status_ = {};
    std::atomic<DWORD> serviceThreadId_{0};
    std::atomic<bool> runningAsService_{true};
    CLSID rootClass_;
    HRESULT (*rootSource_)(IQXAServerConfig** out);
};

// Reports an event under `source` (which may be empty); the HRESULT, when given, as 4 bytes of data.
void ReportServiceEvent(const char* source, DWORD id, WORD type, const HRESULT* data);

// The service-control helpers of Install and Uninstall; results are Win32 error codes.
DWORD WaitForServiceStatus(SC_HANDLE service, DWORD state, DWORD timeoutMs);
DWORD StopServiceAndWait(SC_HANDLE manager, const char* name, DWORD timeoutMs);
DWORD DeleteServiceAndWait(const char* name, DWORD timeoutMs);

// `dacl` with the rights of BUILTIN\Users set to exactly `access` (whatever entries they had
// are replaced; no inheritance); the result is LocalAlloc'ed (LocalFree it).
DWORD MergeUsersServiceAccess(PACL dacl, DWORD access, PACL* merged);
