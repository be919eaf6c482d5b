// The lifecycle benchmark (bench/lifecycle.sh runs it): the running service on the network link
// against the simulator's network side, driven from this process as a client.
//   - Stop against a controller that has gone silent, beside the floor: one try's time-out (a
//     request whose first try the controller leaves unanswered, less the same request answered
//     at once), which is what the stop's single logout try costs at least.
//   - The time from the controller dropping its session until the service has opened a new one
//     and a request goes through, beside the floor: one exchange's time-out (a request every try
//     of which the controller leaves unanswered), which the service needs to find the session gone.
//   - A reconnect under two readers (link_client processes reading the controller's status in
//     loops): the time until a zone change is seen, when the session is dropped and the change
//     raised right after, and when the refresh that the change's event asks for is the request
//     that meets the drop; beside the same floor; and the requests that reached the controller
//     before the new session's login (it refuses them: 0 expected).
// Median [min-max] of the runs, ms, and the ratios.
//   lifecycle_bench --udp <port> --control <port> --runs <n> --client <link_client.exe> --work <folder>
#include <winsock2.h>
#include "QXACommSrv.h"
#include "BenchClient.h"
#include "Goal.h"
#include "SimControl.h"
#include "com/Holders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern const char kBenchProgram[] = "lifecycle_bench";

namespace {

constexpr double kStopGoalMs = 5000, kRecoveryGoalMs = 40000;
constexpr wchar_t kBenchKey[] = L"5A-17-C3-08-E4-92-6D-B1-0F-73-A8-2C-D5-49-E6-1B";

struct Series {
    std::vector<double> ms;
    double Median() const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
    double Min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
    double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    void Print(const char* what, const char* goal = "") const {
        printf("  %-38s %9.0f [%.0f-%.0f]%s%s\n", what, Median(), Min(), Max(), *goal ? " " : "", goal);
    }
    // Beside the most it may take.
    void Print(const char* what, double goalMs) const { Print(what, MsAgainst(Median(), goalMs).c_str()); }
};

template <class F>
double TimeOf(F work) {
    const double start = NowMs();
    work();
    return NowMs() - start;
}

bool UseNetworkHandler(IQXAServer* server, int udpPort) {
    velmora::ComPtr<IDispatch> list;
    velmora::ComPtr<IQXACommHandlers> handlers;
    RETURN_FALSE_IF(server->get_CommHandlers(list.Receive()), "CommHandlers");
    RETURN_FALSE_IF(list.As(&handlers), "CommHandlers");
    long count = 0;
    handlers->get_Count(&count);
    for (long i = 1; i <= count; ++i) {
        velmora::Variant index(i), item;
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        velmora::ComPtr<IQXACommHandlerNetwork> handler;
        if (FAILED(handlers->Item(*index.Get(), noKey, item.Receive())) || item.Type() != VT_DISPATCH ||
            FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACommHandlerNetwork), handler.ReceiveVoid())))
            continue;
        velmora::Variant port(static_cast<LONG>(udpPort));
        RETURN_FALSE_IF(handler->put_Address(velmora::Bstr(L"127.0.0.1").Get()), "Address");
        RETURN_FALSE_IF(handler->put_Port(*port.Get()), "Port");
        RETURN_FALSE_IF(handler->put_PrivateKey(velmora::Bstr(kBenchKey).Get()), "PrivateKey");
        RETURN_FALSE_IF(server->put_CommunicationsHandler(V_DISPATCH(item.Get())), "CommunicationsHandler");
        return true;
    }
    return Error("no network handler");
}

// The clients that read the controller's status in loops while the reconnects are timed; each
// ends when its ready file goes.
class Readers {
public:
    Readers(const std::string& program, const std::string& work, int count) {
        // What they print is not the benchmark's.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        quiet_ = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        for (int i = 0; i < count; ++i) {
            ready_.push_back(work + "\\reader" + std::to_string(i) + ".ready");
            DeleteFileA(ready_.back().c_str());
            std::string command = "\"" + program + "\" read \"" + ready_.back() + "\" 3600";
            STARTUPINFOA si = {sizeof si};
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = si.hStdError = quiet_;
            PROCESS_INFORMATION pi = {};
            if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
                CloseHandle(pi.hThread);
                processes_.push_back(pi.hProcess);
            }
        }
    }
    ~Readers() {
        for (const auto& r : ready_) DeleteFileA(r.c_str());
        for (HANDLE p : processes_) {
            WaitForSingleObject(p, 30000);
            CloseHandle(p);
        }
        if (quiet_ != INVALID_HANDLE_VALUE) CloseHandle(quiet_);
    }
    bool Ready() const {
        for (int i = 0; i < 400; ++i) {
            bool all = processes_.size() == ready_.size();
            for (const auto& r : ready_) all = all && GetFileAttributesA(r.c_str()) != INVALID_FILE_ATTRIBUTES;
            if (all) return true;
            Sleep(50);
        }
        return false;
    }

private:
    std::vector<std::string> ready_;
    std::vector<HANDLE> processes_;
    HANDLE quiet_ = INVALID_HANDLE_VALUE;
};

// Zone 1's condition as the service has it (no request: the value its last refresh read).
LONG ZoneOneCondition(IQXAServer* server) {
    velmora::ComPtr<IDispatch> object;
    velmora::ComPtr<IQXACollection> zones;
    velmora::Variant one(1L), item, condition;
    VARIANT noKey;
    V_VT(&noKey) = VT_ERROR;
    V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
    velmora::ComPtr<IQXAZone> zone;
    if (FAILED(server->get_Zones(object.Receive())) || FAILED(object.As(&zones)) ||
        zones->Item(*one.Get(), noKey, item.Receive()) != S_OK || item.Type() != VT_DISPATCH ||
        FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAZone), zone.ReceiveVoid())) ||
        FAILED(zone->get_CurrCondition(condition.Get())) || condition.Type() != VT_I4)
        return -1;
    return V_I4(condition.Get());
}

// The requests the controller refused for coming before a login, from log line `from` on.
int RefusedBeforeLogin(SimControl& sim, int from) {
    std::vector<std::string> lines;
    sim.Command("log " + std::to_string(from), &lines);
    int refused = 0;
    for (const auto& l : lines)
        if (l.find(" ; no session,") != std::string::npos) ++refused;
    return refused;
}

// Zone 1 changes to `condition` (1 to 3) around a dropped session: `drop` is the simulator's
// command that drops it. The milliseconds from the drop command to the change seen, or -1.
double ChangeAcrossDrop(SimControl& sim, IQXAServer* server, const char* drop, LONG condition) {
    char reply[64];
    snprintf(reply, sizeof reply, "reply 15 01 01 = 16 %02lX 7F", static_cast<unsigned long>(condition));
    const double start = NowMs();
    if (!sim.Command(drop) || !sim.Command(reply) || !sim.Command("event 0401")) return -1;
    while (NowMs() - start < 120000) {
        if (ZoneOneCondition(server) == condition) return NowMs() - start;
        Sleep(50);
    }
    return -1;
}

int Sessions(SimControl& sim) {
    std::vector<std::string> lines;
    sim.Command("state", &lines);
    for (const auto& l : lines)
        if (l.rfind("sessions=", 0) == 0) return atoi(l.c_str() + 9);
    return -1;
}

bool Interactive(IQXAServer* server) {
    ServerStatus status = ssUnknown;
    server->get_Status(&status);
    if (status == ssInteractive) return true;
    RETURN_FALSE_IF(server->Start(), "Start");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int udp = 0, control = 0, runs = 3;
    std::string client, work;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--udp")) udp = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--control")) control = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--client")) client = argv[i + 1];
        else if (!strcmp(argv[i], "--work")) work = argv[i + 1];
    }
    if (!udp || !control || runs < 1 || client.empty() || work.empty())
        return Error("usage: lifecycle_bench --udp N --control N [--runs N] --client <link_client.exe> --work <folder>"), 2;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SimControl sim;
    if (!sim.Connect(static_cast<unsigned short>(control))) return Error("simulator control"), 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 0;
    {
        velmora::ComPtr<IQXAServer> server;
        if (FAILED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                    server.ReceiveVoid())))
            return Error("no service"), 1;
        server->Stop();
        if (!UseNetworkHandler(server.Get(), udp) || !Interactive(server.Get())) return 1;

        Series answered, oneTry, stop, allTries, recovery, dropThenChange, changeMeetsDrop;
        int refused = 0;
        for (int r = 0; r < runs && rc == 0; ++r) {
            // Floors: a request answered at once; its first try unanswered; every try unanswered.
            answered.ms.push_back(TimeOf([&] { server->SetControllerTimeNow(); }));
            sim.Command("fault silence 0x10 1");
            oneTry.ms.push_back(TimeOf([&] { server->SetControllerTimeNow(); }) - answered.ms.back());
            sim.Command("fault clear");
            sim.Command("fault silence 0x10");
            allTries.ms.push_back(TimeOf([&] { server->SetControllerTimeNow(); }));
            sim.Command("fault clear");

            // Stop against a silent controller, while interactive.
            if (!Interactive(server.Get())) rc = 1;
            sim.Command("patch {\"udp_silent\": true}");
            Sleep(1500);  // the update threads are in their tries
            stop.ms.push_back(TimeOf([&] { server->Stop(); }));
            sim.Command("patch {\"udp_silent\": false}");

            // A dropped session, found and opened again by the service itself.
            if (!Interactive(server.Get())) rc = 1;
            const int before = Sessions(sim);
            const double dropped = NowMs();
            sim.Command("drop-session");
            while (Sessions(sim) <= before && NowMs() - dropped < 120000) Sleep(100);
            while (FAILED(server->SetControllerTimeNow()) && NowMs() - dropped < 120000) Sleep(100);
            recovery.ms.push_back(NowMs() - dropped);

            // The same under two readers, with a zone change around the reconnect; each change
            // differs from the one before.
            Readers readers(client, work, 2);
            if (!readers.Ready()) {
                Error("the readers read nothing");
                rc = 1;
                break;
            }
            const int from = sim.Count("");
            const double afterDrop = ChangeAcrossDrop(sim, server.Get(), "drop-session", 1 + (2 * r) % 3);
            const double meetsDrop = ChangeAcrossDrop(sim, server.Get(), "fault drop 1 match=150101", 1 + (2 * r + 1) % 3);
            if (afterDrop < 0 || meetsDrop < 0) {
                Error("a zone change was not seen");
                rc = 1;
                break;
            }
            dropThenChange.ms.push_back(afterDrop);
            changeMeetsDrop.ms.push_back(meetsDrop);
            refused += RefusedBeforeLogin(sim, from);
        }
        server->Stop();
        if (rc == 0) {
            // The goals are times (a stop within 5 s, a session back and a change seen within
            // 40 s); the floors show what the link's own time-outs make of them. A floor is a
            // fixed wait, not the same work done another way, so a goal on the ratio would only be
            // the time's goal again at another bound.
            auto ratio = [](const char* what, const Series& time, const Series& floor) {
                printf("  %-38s %9.2fx (no goal: the floor is a fixed time-out, the goal the time above)\n", what,
                       floor.Median() > 0 ? time.Median() / floor.Median() : 0.0);
            };
            printf("the service on the network link, median [min-max] of %d runs, ms\n", runs);
            stop.Print("Stop, controller silent", kStopGoalMs);
            oneTry.Print("one try's time-out (floor)");
            ratio("ratio", stop, oneTry);
            recovery.Print("dropped session to a request answered", kRecoveryGoalMs);
            allTries.Print("one exchange's time-out (floor)");
            ratio("ratio", recovery, allTries);
            printf("a reconnect under two readers, a zone change around it\n");
            dropThenChange.Print("dropped, then changed: drop to seen", kRecoveryGoalMs);
            ratio("ratio to one exchange's time-out", dropThenChange, allTries);
            changeMeetsDrop.Print("its refresh meets the drop: to seen", kRecoveryGoalMs);
            ratio("ratio to one exchange's time-out", changeMeetsDrop, allTries);
            printf("  %-38s %9d (goal 0: %s)\n", "requests before the login (all runs)", refused,
                   refused == 0 ? "met" : "OVER");
        }
    }
    CoUninitialize();
    WSACleanup();
    return rc;
}
