// The controller simulator's control channel (line commands over TCP on 127.0.0.1).
#pragma once
#include <winsock2.h>
#include <string>
#include <vector>

// A number from the environment (run.sh gives the simulator's ports); 0 when unset.
int EnvNumber(const char* name);

class SimControl {
public:
    SimControl() = default;
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    bool Connect(unsigned short port);
    // Sends one command; true when it ends with OK. Data lines go to *lines when given.
    bool Command(const std::string& command, std::vector<std::string>* lines = nullptr);
    // The first data line of a command, or "" when it failed or had none.
    std::string Query(const std::string& command);
    // Number of log lines matching "RX|TX [hex prefix]"; -1 on failure.
    int Count(const std::string& what);
    // The last `count` lines of the log, one per line, for a failing test's report.
    std::string LogTail(size_t count);

private:
    bool ReadLine(std::string* line);
    SOCKET socket_ = INVALID_SOCKET;
    std::string pending_;
};
