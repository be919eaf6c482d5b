#include "ServiceRun.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

constexpr char kServiceName[] = "QXACommSrv";

std::string WinPath(const std::string& unix) {
    std::string path = "Z:" + unix;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

DWORD RunAndWait(std::wstring commandLine, DWORD timeoutMs) {
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return ~0u;
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

SERVICE_STATUS_PROCESS CurrentServiceStatus() {
    SERVICE_STATUS_PROCESS status = {};
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
    DWORD needed = 0;
    if (service)
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &needed);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return status;
}

bool WaitForServiceState(DWORD state) {
    for (int i = 0; i < 600; ++i) {
        if (CurrentServiceStatus().dwCurrentState == state) return true;
        Sleep(100);
    }
    return false;
}

bool StopServiceAndWait() {
    RunAndWait(L"net.exe stop QXACommSrv");
    return WaitForServiceState(SERVICE_STOPPED);
}

std::string SimulatorAnswer(int controlPort, const std::string& line) {
    std::string answer;
    if (!controlPort) return answer;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(controlPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string text = line + "\n";
        send(s, text.data(), static_cast<int>(text.size()), 0);
        char buf[512];
        int got;
        while (answer.find("OK\n") == std::string::npos && answer.find("ERR") == std::string::npos &&
               (got = recv(s, buf, sizeof buf, 0)) > 0)
            answer.append(buf, got);
    }
    closesocket(s);
    WSACleanup();
    return answer;
}

ControllerSimulator::ControllerSimulator(const char* readyName, bool network) {
    const char* prefix = getenv("WINEPREFIX");
    const char* src = getenv("VELMORA_SRC");
    if (!prefix || !src) return;
    ready_ = std::string(prefix) + "/" + readyName;
    DeleteFileA(WinPath(ready_).c_str());
    std::string command = "Z:\\usr\\bin\\python3 " + std::string(src) + "/tests/sim/sim.py " +
                          (network ? std::string("--udp 0") : "--link " + std::string(prefix) + "/dosdevices/com1") +
                          " --ready-file " + ready_ + " --scenario " + src + "/tools/main-job/controller.json";
    STARTUPINFOA si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 100 && !started_; ++i) {
        std::ifstream in(WinPath(ready_));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("control_port=", 0) == 0) control_ = std::atoi(line.c_str() + 13);
            if (line.rfind("udp_port=", 0) == 0) udpPort_ = std::atoi(line.c_str() + 9);
        }
        started_ = control_ != 0 && (!network || udpPort_ != 0);
        if (!started_) Sleep(100);
    }
}

ControllerSimulator::~ControllerSimulator() {
    if (control_) {
        // Wine hands back no usable handle of a Unix process: it is asked to end.
        Command("quit");
        for (int i = 0; i < 50 && GetFileAttributesA(WinPath(ready_).c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(100);
    }
}

int ControllerSimulator::Number(const std::string& line) {
    const std::string answer = Answer(line);
    return answer.empty() || !isdigit(static_cast<unsigned char>(answer[0])) ? -1 : std::atoi(answer.c_str());
}
