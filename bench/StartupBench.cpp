// startup_bench: how long the service's root object takes from Start to ssInteractive over the
// serial line, beside the floor (startup_floor replaying the same request frames on the same
// port), with the simulator's replies at memory speed and at the line rate.
//
//   startup_bench --port N --baud B --control P --floor <startup_floor.exe> --work <folder>
//                 [--runs 5] [--code 5937]
//
// The root object comes from the registered local server (the service). Before each timed
// Start it is stopped and handed the serial handler set to the simulator's port; only Start
// is timed. The request frames of the last service run (the simulator's RX lines) go to
// <work>\frames-<line>.txt for the floor; each run's frame log to <work>\service-<line>.log.
#include "QXACommSrv.h"
#include "SimControl.h"
#include "BenchClient.h"
#include "Goal.h"
#include "com/Holders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using velmora::Bstr;
using velmora::ComPtr;

extern const char kBenchProgram[] = "startup_bench";

namespace {

constexpr DWORD kServiceStartLimitMs = 60000;

struct Options {
    int port = 0;
    DWORD baud = 0;
    int control = 0;
    int runs = 5;
    std::string floor, work;
    std::string code = "5937";
};

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--port") o->port = atoi(value.c_str());
        else if (key == "--baud") o->baud = strtoul(value.c_str(), nullptr, 10);
        else if (key == "--control") o->control = atoi(value.c_str());
        else if (key == "--runs") o->runs = atoi(value.c_str());
        else if (key == "--floor") o->floor = value;
        else if (key == "--work") o->work = value;
        else if (key == "--code") o->code = value;
        else return false;
    }
    return argc % 2 == 1 && o->port > 0 && o->baud > 0 && o->control > 0 && o->runs > 0 && !o->floor.empty() &&
           !o->work.empty();
}

// Milliseconds of the timed runs.
struct Figures {
    std::vector<double> ms;
    double Median() const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double Min() const { return *std::min_element(ms.begin(), ms.end()); }
    double Max() const { return *std::max_element(ms.begin(), ms.end()); }
    std::string Text() const {
        char text[96];
        snprintf(text, sizeof text, "%8.1f [%.1f-%.1f]", Median(), Min(), Max());
        return text;
    }
};

// One line of the simulator's frame log: "   0.258 RX 5A 01 05 C1 93 ; notes".
struct LogLine {
    double seconds = 0;
    std::string direction, hex;
};

bool ParseLogLine(const std::string& line, LogLine* out) {
    char direction[16];
    int used = 0;
    if (sscanf(line.c_str(), "%lf %15s %n", &out->seconds, direction, &used) != 2) return false;
    out->direction = direction;
    out->hex = line.substr(used, line.find(" ;") == std::string::npos ? std::string::npos : line.find(" ;") - used);
    return true;
}

size_t HexBytes(const std::string& hex) { return (hex.size() + 1) / 3; }

// Where a service run spent its time on the line, from its frame log.
std::string LineSummary(const std::vector<std::string>& log, DWORD paceBaud) {
    std::vector<LogLine> frames;
    for (const std::string& text : log) {
        LogLine line;
        if (ParseLogLine(text, &line) && (line.direction == "RX" || line.direction == "TX")) frames.push_back(line);
    }
    if (frames.empty()) return "no frames";
    size_t requests = 0, out = 0, in = 0;
    double longest = 0, lineEnd = frames.back().seconds;
    std::string before;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].direction == "RX") {
            ++requests;
            out += HexBytes(frames[i].hex);
            if (i > 0 && frames[i - 1].direction == "TX") {
                // A paced reply is logged as it goes onto the line: the client has it only later.
                double replied = frames[i - 1].seconds + (paceBaud ? HexBytes(frames[i - 1].hex) * 10.0 / paceBaud : 0);
                if (frames[i].seconds - replied > longest) {
                    longest = frames[i].seconds - replied;
                    before = frames[i].hex.substr(0, 8);
                }
            }
        } else {
            in += HexBytes(frames[i].hex);
            lineEnd = frames[i].seconds + (paceBaud ? HexBytes(frames[i].hex) * 10.0 / paceBaud : 0);
        }
    }
    char text[256];
    snprintf(text, sizeof text,
             "%zu requests, %zu bytes out, %zu in; first request to last reply %.0f ms; longest wait for the next "
             "request %.0f ms (before %s)",
             requests, out, in, 1000 * (lineEnd - frames.front().seconds), 1000 * longest, before.c_str());
    return text;
}

class Bench {
public:
    explicit Bench(const Options& o) : o_(o) {}

    bool Prepare() {
        if (!sim_.Connect(static_cast<unsigned short>(o_.control))) return Error("no simulator control channel");
        // COM starts the service on the first request; it starts its root object on its own.
        HRESULT hr = E_FAIL;
        for (DWORD waited = 0; FAILED(hr) && waited < kServiceStartLimitMs; waited += 100) {
            hr = CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IQXAServer),
                                  root_.ReceiveVoid());
            if (FAILED(hr)) Sleep(100);
        }
        if (FAILED(hr)) return Error("no root object from the service", hr);
        // Its own start (on the default port, where no controller answers) ends first.
        for (DWORD waited = 0; waited < kServiceStartLimitMs; waited += 100) {
            ServerStatus status = Status();
            if (status == ssInteractive || status == ssFailure || status == ssStopped) break;
            Sleep(100);
        }
        RETURN_FALSE_IF(root_->get_CommunicationsHandler(handler_.Receive()), "no communications handler");
        ComPtr<IQXACommHandlerSerial> serial;
        RETURN_FALSE_IF(handler_.As(&serial), "the handler is not the serial handler");
        RETURN_FALSE_IF(serial->put_Port(Number(o_.port)), "setting the port");
        RETURN_FALSE_IF(serial->put_BaudRate(Number(static_cast<LONG>(o_.baud))), "setting the baud rate");
        std::wstring code(o_.code.begin(), o_.code.end());
        RETURN_FALSE_IF(root_->put_AccessCode(Bstr(code.c_str()).Get()), "setting the access code");
        return true;
    }

    // One untimed Start, whose request frames the floor replays, then the timed runs: the
    // service's Start and the floor's replay alternate, so both meet the same machine load.
    bool Run(const char* line, DWORD paceBaud, Figures* service, Figures* floor, std::string* summary) {
        std::vector<std::string> requests, log;
        double ms = 0;
        if (!TimedStart(&requests, &log, &ms)) return false;
        root_->Stop();  // the floor needs the port to itself
        *summary = LineSummary(log, paceBaud);
        const std::string framesFile = o_.work + "\\frames-" + line + ".txt";
        {
            std::ofstream frames(framesFile);
            for (const std::string& r : requests) frames << r << "\n";
            if (!frames.good()) return Error("writing into the work folder");
        }
        if (!FloorRun(framesFile, &ms)) return false;  // untimed too
        for (int run = 1; run <= o_.runs; ++run) {
            std::vector<std::string> sent;
            if (!TimedStart(&sent, &log, &ms)) return false;
            service->ms.push_back(ms);
            if (sent != requests)
                fprintf(stderr, "startup_bench: the service's requests differ between runs; the floor replays the "
                                "first\n");
            root_->Stop();
            if (!FloorRun(framesFile, &ms)) return false;
            floor->ms.push_back(ms);
        }
        std::ofstream saved(o_.work + "\\service-" + line + ".log");
        for (const std::string& l : log) saved << l << "\n";
        return saved.good() ? true : Error("writing into the work folder");
    }

    // One Start from a stopped object and a controller without a session; the requests it sent.
    bool TimedStart(std::vector<std::string>* sent, std::vector<std::string>* log, double* ms) {
        root_->Stop();
        RETURN_FALSE_IF(root_->put_CommunicationsHandler(handler_.Get()), "handing over the serial handler");
        if (!CloseSession()) return false;
        int from = sim_.Count("");
        double started = NowMs();
        HRESULT hr = root_->Start();
        *ms = NowMs() - started;
        ServerStatus status = Status();
        log->clear();
        sim_.Command("log " + std::to_string(from), log);
        if (FAILED(hr) || status != ssInteractive) {
            for (const std::string& l : *log) fprintf(stderr, "  %s\n", l.c_str());
            char what[96];
            snprintf(what, sizeof what, "Start ended with status %d", static_cast<int>(status));
            return Error(what, hr);
        }
        sent->clear();
        for (const std::string& text : *log) {
            LogLine l;
            if (ParseLogLine(text, &l) && l.direction == "RX") sent->push_back(l.hex);
        }
        return true;
    }

    // The floor over the same frames, one process a run.
    bool FloorRun(const std::string& framesFile, double* ms) {
        if (!CloseSession()) return false;
        std::string output;
        std::string command = "\"" + o_.floor + "\" " + std::to_string(o_.port) + " " + std::to_string(o_.baud) +
                              " \"" + framesFile + "\"";
        if (!RunFloor(command, &output)) return Error("the floor program did not run");
        if (sscanf(output.c_str(), "FLOOR %lf", ms) != 1) return Error(("the floor program: " + output).c_str());
        return true;
    }

    bool Pace(DWORD baud) { return sim_.Command("set pace-baud " + std::to_string(baud)); }

private:
    static VARIANT Number(LONG value) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_I4;
        V_I4(&v) = value;
        return v;
    }

    ServerStatus Status() {
        ServerStatus s = ssUnknown;
        root_->get_Status(&s);
        return s;
    }

    // Every start, the service's and the floor's, meets a controller without a session, as
    // after the service's last stop; the floor's own login would otherwise leave it open.
    bool CloseSession() { return sim_.Command("set session closed") || Error("closing the simulator's session"); }

    static bool RunFloor(std::string command, std::string* output) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, &inherit, 0)) return false;
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si = {sizeof si};
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = write;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION pi = {};
        BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                      &si, &pi);
        CloseHandle(write);
        if (started) {
            char buffer[512];
            DWORD n = 0;
            while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n) output->append(buffer, n);
            WaitForSingleObject(pi.hProcess, INFINITE);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        CloseHandle(read);
        while (!output->empty() && (output->back() == '\n' || output->back() == '\r')) output->pop_back();
        return started != FALSE;
    }

    Options o_;
    SimControl sim_;
    ComPtr<IQXAServer> root_;
    ComPtr<IDispatch> handler_;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr,
                "usage: startup_bench --port N --baud B --control P --floor <exe> --work <folder> [--runs N] "
                "[--code C]\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 0;
    {
        Bench bench(o);
        if (!bench.Prepare()) rc = 1;
        struct Row {
            const char* line;
            DWORD paceBaud;
            Figures service, floor;
            std::string summary;
        } rows[] = {{"unpaced", 0, {}, {}, {}}, {"paced", o.baud, {}, {}, {}}};
        for (Row& row : rows) {
            if (rc) break;
            if (!bench.Pace(row.paceBaud) || !bench.Run(row.line, row.paceBaud, &row.service, &row.floor, &row.summary)) {
                rc = 1;
                break;
            }
        }
        if (rc == 0) {
            printf("Start -> ssInteractive over COM%d at %lu baud: median [min-max] of %d runs, ms\n", o.port,
                   static_cast<unsigned long>(o.baud), o.runs);
            printf("%-8s %-24s %-24s %s\n", "replies", "service", "floor", "service/floor");
            for (const Row& row : rows)
                printf("%-8s %-24s %-24s %s\n", row.line, row.service.Text().c_str(), row.floor.Text().c_str(),
                       RatioAgainst(row.service.Median() / row.floor.Median(), 1.20).c_str());
            for (const Row& row : rows) printf("%s service run: %s\n", row.line, row.summary.c_str());
        }
    }
    CoUninitialize();
    return rc;
}
