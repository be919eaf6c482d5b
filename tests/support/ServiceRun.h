// Driving the running service against the controller simulator (tests/sim/) from a test.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <string>

// Runs a program without handing it any handles (a GUI program may start the desktop process,
// which would otherwise hold an output pipe open after the program ended). Returns its exit code,
// or ~0u when it could not start or did not end within the time-out (it is then ended).
DWORD RunAndWait(std::wstring commandLine, DWORD timeoutMs = 120000);

// The service's status; dwCurrentState is 0 when the service is not installed.
SERVICE_STATUS_PROCESS CurrentServiceStatus();
// Polls until the service reaches `state`; the limit only guards against a hang.
bool WaitForServiceState(DWORD state);
// "net stop" and wait until the service has stopped and its process has gone. A service that has
// not stopped a minute later is a failure, not a hang of the test: its threads (and the test's) are
// printed to standard error as the debugger sees them, and its process is ended. `netExitCode`
// receives net's code.
bool StopServiceAndWait(DWORD* netExitCode = nullptr);
// The threads of the service's process and of this one, as the debugger sees them.
std::string ServiceThreads();

// While it lives (a test's fixture), prints ServiceThreads() once to standard error when the test
// has run `limitMs`: a hang then leaves its cause in the output before the test is ended.
class HangWatch {
public:
    explicit HangWatch(DWORD limitMs);
    ~HangWatch();
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

private:
    static DWORD WINAPI Watch(void* self);
    DWORD limitMs_;
    HANDLE done_ = nullptr;
    HANDLE thread_ = nullptr;
};

// The whole answer of one line sent to a simulator's control port on 127.0.0.1 (up to OK or ERR).
std::string SimulatorAnswer(int controlPort, const std::string& line);

// The controller simulator on COM1 (the serial handler's default port), or on the network (a free
// UDP port of 127.0.0.1), while a test runs. `readyName` names its ready file in the prefix.
class ControllerSimulator {
public:
    explicit ControllerSimulator(const char* readyName, bool network = false);
    ~ControllerSimulator();
    ControllerSimulator(const ControllerSimulator&) = delete;
    ControllerSimulator& operator=(const ControllerSimulator&) = delete;

    bool Started() const { return started_; }
    int UdpPort() const { return udpPort_; }
    // One control command; true when it ends with OK (otherwise the answer goes to standard error).
    bool Command(const std::string& line);
    // A number the simulator answers (count ...), -1 when it answers none.
    int Number(const std::string& line);
    // The whole answer of one control command.
    std::string Answer(const std::string& line) { return SimulatorAnswer(control_, line); }

private:
    std::string ready_;
    int control_ = 0;
    int udpPort_ = 0;
    bool started_ = false;
};
