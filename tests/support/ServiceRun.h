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
// "net stop" and wait until the service has stopped.
bool StopServiceAndWait();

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
    // One control command; true when it ends with OK.
    bool Command(const std::string& line) { return Answer(line).find("OK\n") != std::string::npos; }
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
