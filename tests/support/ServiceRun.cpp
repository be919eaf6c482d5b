/*
 * Helpers a test uses to stop the service and wait for it, to print the service's and the test's
 * threads when something hangs, and to run the controller simulator as a host program. The
 * simulator is driven over a TCP control port on 127.0.0.1. StopServiceAndWait, ServiceThreads and
 * HangWatch share CurrentServiceStatus, which supplies the service's process id for waiting,
 * backtraces and termination. ControllerSimulator reads its ports from a ready file the simulator
 * writes. Its Command, Number and Answer each open a fresh connection through SimulatorAnswer.
 */
#include "ServiceRun.h"
#include "TestPaths.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Used with the service control manager; the net.exe command line in StopServiceAndWait spells the
// same name out again.
constexpr char kServiceName[] = "QXACommSrv";

// Maps an absolute Unix path onto Wine's Z: drive, e.g. "/tmp/ready" becomes "Z:\tmp\ready".
std::string WinPath(const std::string& unix) {
    std::string path = "Z:" + unix;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

// Taken by value because CreateProcessW may write into its command-line buffer. On a time-out the
// process is ended with ~0u, and ~0u is returned; both handles are closed either way.
DWORD RunAndWait(std::wstring commandLine, DWORD timeoutMs) {
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!StartProcess(nullptr, &commandLine[0], FALSE, CREATE_NO_WINDOW, nullptr, &si, &pi))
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

// Any failed open or query leaves the whole struct zeroed, so callers see state 0 and process id
// 0, which they take as "no service process".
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
    // 600 polls of 100 ms: about a minute before giving up.
    for (int i = 0; i < 600; ++i) {
        if (CurrentServiceStatus().dwCurrentState == state) return true;
        Sleep(100);
    }
    return false;
}

bool StopServiceAndWait(DWORD* netExitCode) {
    // Stopped means the process has gone too: it reports "stopped" before it has left, and a
    // client that starts the service again in between may meet the one still leaving.
    const DWORD running = CurrentServiceStatus().dwProcessId;
    // Opened before net stop runs, while the status still names the process, so its exit can be
    // awaited after the service reports stopped.
    HANDLE leaving = running ? OpenProcess(SYNCHRONIZE, FALSE, running) : nullptr;
    const DWORD code = RunAndWait(L"net.exe stop QXACommSrv", 60000);
    if (netExitCode) *netExitCode = code;
    if (WaitForServiceState(SERVICE_STOPPED)) {
        if (leaving) {
            WaitForSingleObject(leaving, 30000);
            CloseHandle(leaving);
        }
        return true;
    }
    if (leaving) CloseHandle(leaving);
    // The process id is read again so the backtrace and termination reach the process still
    // running now. Threads are printed before termination, since the debugger needs a live
    // process.
    const DWORD pid = CurrentServiceStatus().dwProcessId;
    fprintf(stderr, "The service (process %lu) did not stop; its threads and the test's:\n%s\n",
            static_cast<unsigned long>(pid), ServiceThreads().c_str());
    fflush(stderr);
    if (HANDLE process = pid ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid) : nullptr) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    // Returns false even after a forced end: the service did not stop on request.
    WaitForServiceState(SERVICE_STOPPED);
    return false;
}

// The process id is read before winedbg runs, and an early return keeps the debugger from
// attaching to anything when no service is running.
std::string ServiceThreads() {
    const DWORD service = CurrentServiceStatus().dwProcessId;
    // The debugger stops the process it attaches to while it prints: never this one, whose
    // thread reads what it prints.
    if (!service) return "(no service process)\n";
    std::string all;
    RunProcess(L"winedbg.exe --command \"bt all\" " + std::to_wstring(service), &all, 60000);
    // "bt all" walks every process of the prefix; only the service's and this one's are kept.
    char service_hex[16], self_hex[16];
    // Matches winedbg's four-digit hex process field; process 44 gives " process 002c ".
    snprintf(service_hex, sizeof service_hex, " process %04lx ", static_cast<unsigned long>(service));
    snprintf(self_hex, sizeof self_hex, " process %04lx ", static_cast<unsigned long>(GetCurrentProcessId()));
    std::string kept;
    bool keep = false;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Each "Backtracing for thread" header decides whether it and the lines after it, up to
        // the next header, are kept. Lines before the first header are dropped.
        if (line.rfind("Backtracing for thread", 0) == 0)
            keep = (service && line.find(service_hex) != std::string::npos) || line.find(self_hex) != std::string::npos;
        if (keep) kept += line + "\n";
    }
    return kept;
}

// Manual-reset event, initially unset. No watcher thread starts when the event cannot be made.
HangWatch::HangWatch(DWORD limitMs) : limitMs_(limitMs), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (done_) thread_ = CreateThread(nullptr, 0, &HangWatch::Watch, this, 0, nullptr);
}

HangWatch::~HangWatch() {
    if (thread_) {
        // Setting the event before joining ends the watcher's wait at once, so it never reads
        // members of a destroyed object.
        SetEvent(done_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    if (done_) CloseHandle(done_);
}

DWORD WINAPI HangWatch::Watch(void* self) {
    auto* watch = static_cast<HangWatch*>(self);
    // Prints at most once: after the time-out or the event, the thread returns.
    if (WaitForSingleObject(watch->done_, watch->limitMs_) == WAIT_TIMEOUT) {
        fprintf(stderr, "The test has run %lu s; the service's threads and the test's:\n%s\n",
                static_cast<unsigned long>(watch->limitMs_ / 1000), ServiceThreads().c_str());
        fflush(stderr);
    }
    return 0;
}

std::string SimulatorAnswer(int controlPort, const std::string& line) {
    std::string answer;
    // No control port means no simulator started: empty answer, no network use.
    if (!controlPort) return answer;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(controlPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A simulator that stops answering fails the command instead of holding the test.
    DWORD timeoutMs = 60000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string text = line + "\n";
        send(s, text.data(), static_cast<int>(text.size()), 0);
        char buf[512];
        int got;
        // Reading stops at "OK\n", at "ERR" (possibly before that line's end), at a closed
        // connection, or at a receive error or the 60 s time-out.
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
    // A file of this instance's own: the simulator of an earlier test may still be ending, and
    // what it leaves or removes must not be taken for this one's.
    static std::atomic<unsigned> instances{0};
    // E.g. "<prefix>/<readyName>.1234.1", unique per process and per instance.
    ready_ = std::string(prefix) + "/" + readyName + "." + std::to_string(GetCurrentProcessId()) + "." +
             std::to_string(++instances);
    // A stale file from an earlier run would otherwise be read as this simulator's ports.
    DeleteFileA(WinPath(ready_).c_str());
    std::string command = "Z:\\usr\\bin\\python3 " + std::string(src) + "/tests/sim/sim.py " +
                          (network ? std::string("--udp 0") : "--link " + std::string(prefix) + "/dosdevices/com1") +
                          " --ready-file " + ready_ + " --scenario " + src + "/tools/main-job/controller.json";
    // A start failure leaves control_ at 0, so Started() is false and the destructor does nothing.
    if (!StartHostProgram(command)) return;
    // Up to 100 reads 100 ms apart (about ten seconds), re-reading the whole file each time. In
    // network mode the UDP port must also have appeared.
    for (int i = 0; i < 100 && !started_; ++i) {
        std::ifstream in(WinPath(ready_));
        std::string line;
        while (std::getline(in, line)) {
            // 13 and 9 are the lengths of the "control_port=" and "udp_port=" prefixes.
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
        // Waits up to about five seconds for the ready file to disappear, taken as the simulator's
        // end.
        for (int i = 0; i < 50 && GetFileAttributesA(WinPath(ready_).c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(100);
    }
}

bool ControllerSimulator::Command(const std::string& line) {
    const std::string answer = Answer(line);
    // An empty answer also fails: no simulator, a refused connection or a time-out.
    if (answer.find("OK\n") != std::string::npos) return true;
    fprintf(stderr, "The simulator on control port %d answered \"%s\" with \"%s\"\n", control_, line.c_str(),
            answer.c_str());
    return false;
}

int ControllerSimulator::Number(const std::string& line) {
    const std::string answer = Answer(line);
    // atoi reads the leading digits, so an answer starting "12" gives 12. An empty answer or a
    // non-digit first character gives -1.
    return answer.empty() || !isdigit(static_cast<unsigned char>(answer[0])) ? -1 : std::atoi(answer.c_str());
}
