// Stopping and starting the communications service and waiting for its state.
#pragma once
#include <windows.h>
#include <winsvc.h>

namespace velmora {
namespace setup {

constexpr wchar_t kServiceName[] = L"QXACommSrv";

// What the waits need of a service; the real one talks to the service control manager, tests
// give their own. Results are Win32 error codes (0 for success).
class ServiceOps {
public:
    virtual ~ServiceOps() = default;
    virtual DWORD Query(SERVICE_STATUS_PROCESS* status) = 0;
    virtual DWORD SendStop() = 0;
    virtual DWORD Start() = 0;
    virtual void Sleep(DWORD ms) = 0;
    virtual ULONGLONG Tick() = 0;
};

// The pause between two status queries: a tenth of the wait hint, within 1 to 10 seconds.
DWORD WaitHintPause(DWORD waitHintMs);

// 0 when the state is reached, ERROR_TIMEOUT when `timeoutMs` passed first, else the error of a
// failed query.
DWORD WaitForServiceState(ServiceOps& service, DWORD state, DWORD timeoutMs);

// A stopped service is left alone; one already stopping is given the time-out to stop before
// it gets a stop control of its own.
DWORD StopAndWait(ServiceOps& service, DWORD timeoutMs);
DWORD StartAndWait(ServiceOps& service, DWORD timeoutMs);

// The same through the service control manager, by service name.
DWORD StopServiceAndWait(const wchar_t* name, DWORD timeoutMs);
DWORD StartServiceAndWait(const wchar_t* name, DWORD timeoutMs);

}  // namespace setup
}  // namespace velmora
