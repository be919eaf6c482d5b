/*
 * Drives a service to stopped or running and polls until it gets there. The waiting logic talks
 * only to the ServiceOps interface, so StopAndWait and StartAndWait run the same way against the
 * service control manager through ScmService or against a test double. WithService opens the
 * manager and the service, wraps the service handle in an ScmService and hands it to the work for
 * the length of the call. Each step returns a Win32 error code and stops at the first nonzero one.
 */
#include "ServiceControl.h"
#include "com/Holders.h"

namespace velmora {
namespace setup {

// Example: a hint of 30000 ms gives 3000; a hint of 0 is raised to 1000; a hint of 200000 gives
// 20000, which is capped at 10000.
DWORD WaitHintPause(DWORD waitHintMs) {
    DWORD pause = waitHintMs / 10;
    if (pause < 1000) return 1000;
    if (pause > 10000) return 10000;
    return pause;
}

DWORD WaitForServiceState(ServiceOps& service, DWORD state, DWORD timeoutMs) {
    SERVICE_STATUS_PROCESS status = {};
    // The status is queried before the clock starts, so a state already reached returns 0 without
    // any pause.
    if (DWORD err = service.Query(&status)) return err;
    const ULONGLONG start = service.Tick();
    for (;;) {
        if (status.dwCurrentState == state) return 0;
        // This check comes after the state check, so a state reached on the last query before the
        // time-out still counts as success.
        if (service.Tick() - start > timeoutMs) return ERROR_TIMEOUT;
        // The wait hint is read again on each query, so the pause follows the service's latest
        // hint.
        service.Sleep(WaitHintPause(status.dwWaitHint));
        if (DWORD err = service.Query(&status)) return err;
    }
}

DWORD StopAndWait(ServiceOps& service, DWORD timeoutMs) {
    SERVICE_STATUS_PROCESS status = {};
    if (DWORD err = service.Query(&status)) return err;
    if (status.dwCurrentState == SERVICE_STOPPED) return 0;
    // If this wait fails for any reason, its error is dropped and the code goes on to send a stop
    // control of its own.
    if (status.dwCurrentState == SERVICE_STOP_PENDING &&
        WaitForServiceState(service, SERVICE_STOPPED, timeoutMs) == 0)
        return 0;
    if (DWORD err = service.SendStop()) return err;
    return WaitForServiceState(service, SERVICE_STOPPED, timeoutMs);
}

DWORD StartAndWait(ServiceOps& service, DWORD timeoutMs) {
    // A failed start, for example on a service that is already running, is returned at once
    // without any waiting.
    if (DWORD err = service.Start()) return err;
    return WaitForServiceState(service, SERVICE_RUNNING, timeoutMs);
}

namespace {

class ScmService : public ServiceOps {
public:
    explicit ScmService(SC_HANDLE service) : service_(service) {}

    DWORD Query(SERVICE_STATUS_PROCESS* status) override {
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof *status,
                                  &needed))
            return GetLastError();
        return 0;
    }
    DWORD SendStop() override {
        SERVICE_STATUS status = {};
        // The status that ControlService fills in is not used; the caller polls through Query
        // instead.
        return ControlService(service_, SERVICE_CONTROL_STOP, &status) ? 0 : GetLastError();
    }
    DWORD Start() override { return StartServiceW(service_, 0, nullptr) ? 0 : GetLastError(); }
    void Sleep(DWORD ms) override { ::Sleep(ms); }
    ULONGLONG Tick() override { return GetTickCount64(); }

private:
    // ScmService never closes this handle. The handle belongs to the holder in WithService, which
    // outlives ops.
    SC_HANDLE service_;
};

// Opens the manager and the service with `access`, then runs `work` on it.
template <class Work>
DWORD WithService(const wchar_t* name, DWORD access, Work work) {
    // The manager needs only the right to connect; the access the caller asks for is requested on
    // the service itself.
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return GetLastError();
    // Both waits poll the status, so `access` must include SERVICE_QUERY_STATUS.
    UniqueScHandle service(OpenServiceW(manager.Get(), name, access));
    if (!service) return GetLastError();
    ScmService ops(service.Get());
    return work(ops);
}

}  // namespace

DWORD StopServiceAndWait(const wchar_t* name, DWORD timeoutMs) {
    return WithService(name, SERVICE_STOP | SERVICE_QUERY_STATUS,
                       [timeoutMs](ServiceOps& ops) { return StopAndWait(ops, timeoutMs); });
}

DWORD StartServiceAndWait(const wchar_t* name, DWORD timeoutMs) {
    return WithService(name, SERVICE_START | SERVICE_QUERY_STATUS,
                       [timeoutMs](ServiceOps& ops) { return StartAndWait(ops, timeoutMs); });
}

}  // namespace setup
}  // namespace velmora
