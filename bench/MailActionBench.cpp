// The e-mail action in-process (bench/mailaction.sh runs it against a real SMTP server on
// 127.0.0.1; ctest does not):
//   invoke    the time InvokeHandler of the e-mail action "Send Email" (plain text, aimed at the
//             local server) takes on the firing thread: it only composes and queues (no floor:
//             an action that does nothing is no comparison)
//   arrival   from InvokeHandler to the mail saved by the server, beside the SMTP client sending
//             the same mail itself (no queue, no worker thread), a failed try of which is made
//             again, as the queue would, a few times
//   event     the firing thread's whole time per matching system event (the manager evaluates
//             the rule, stamps LastOccurred, calls the action and saves the rule file), with the
//             e-mail action beside the same rule with an action that does nothing while the
//             queue's worker delivers the same mails (the floor), and beside that action alone;
//             the three take turns run by run, and each run's mails arrive before the next run;
//             wall time and the firing thread's CPU time, which Wine counts in 10 ms ticks: it is
//             added up over all the runs of 200 events and printed with its ticks
// Each other figure is the median of RUNS runs (default 5). A mail the queue refuses, or one that
// does not arrive, ends the program with an error and no figures after it.
//   mailaction_bench.exe <port> <folder where the server saves the mails (Windows path)>
#include "FakeRule.h"
#include "EventManager.h"
#include "EventRules.h"
#include "EventraFakes.h"
#include "RuleFile.h"
#include "EmailQueue.h"
#include "EventEmailHandler.h"
#include "EventraClasses.h"
#include "EventraModule.h"
#include "Goal.h"
#include "NothingAction.h"
#include "SMTPClient.h"
#include "com/Holders.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using velmora::Bstr;
using velmora::ComObject;
using velmora::ComPtr;

namespace {

[[noreturn]] void Fail(const char* format, ...) {
    fflush(stdout);
    fprintf(stderr, "mailaction_bench: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    exit(1);
}

std::string ResultText(HRESULT hr) {
    char text[512] = {};
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, hr, 0, text, sizeof text,
                        nullptr))
        return "no message text";
    std::string out(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

// The queue takes the mail, or the program ends saying why.
void HandOver(IEventHandler* action, IEventRule* rule, IUnknown* event, const char* step) {
    const HRESULT hr = action->InvokeHandler(rule, event);
    if (FAILED(hr))
        Fail("%s: the e-mail action's hand-over was refused (0x%08lX, %s)", step, static_cast<unsigned long>(hr),
             ResultText(hr).c_str());
}

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency.QuadPart;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The server's folder: it saves the n-th mail as NNNNNN.eml (renamed into place once whole), so
// mail n has arrived when that one file is there, however many the folder holds.
class MailFolder {
public:
    explicit MailFolder(std::wstring folder) : folder_(std::move(folder)) {}

    // Waits until mail `count` has arrived, looking every millisecond or so (the wait takes no
    // processor from the queue's worker, which runs below normal priority). One that does not
    // come ends the program: after kStallMs without any new mail the wait gives up (the queue
    // tries a failed delivery again after 30 s, and a try may wait 30 s for a reply, so two
    // failed tries still fit).
    void WaitFor(int count, const char* step) {
        DWORD lastProgress = GetTickCount();
        while (arrived_ < count) {
            if (Saved(arrived_ + 1)) {
                ++arrived_;
                lastProgress = GetTickCount();
                continue;
            }
            if (GetTickCount() - lastProgress > kStallMs)
                Fail("%s: mail %d of %d did not arrive: no mail came for %lu s (the server holds %d; a refused "
                     "hand-over or a failed delivery is in the server log)",
                     step, arrived_ + 1, count, static_cast<unsigned long>(kStallMs / 1000), arrived_);
            Sleep(1);
        }
    }

    // Mail n is there now (a send that failed late may have delivered it all the same).
    bool Saved(int n) const {
        wchar_t name[16];
        swprintf(name, 16, L"\\%06d.eml", n);
        return GetFileAttributesW((folder_ + name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

private:
    static constexpr DWORD kStallMs = 150000;

    std::wstring folder_;
    int arrived_ = 0;
};

// The benchmark's own SMTP client, which keeps what the last failure was told with: the
// server's reply, or the socket error of a connection that failed.
class BenchSmtpClient : public CSMTPClient {
public:
    explicit BenchSmtpClient(USHORT port) : CSMTPClient("127.0.0.1", port, nullptr, nullptr), port_(port) {}

    int OnError(int code, const char* reply) override {
        code_ = code;
        reply_ = reply ? reply : "";
        return CSMTPClient::OnError(code, reply);
    }

    // Why the last Send failed, as far as the exchange told.
    std::string Why() const {
        char text[1200];
        if (code_ == 0)
            snprintf(text, sizeof text, "no reply came: the connection to 127.0.0.1:%u was not made; a plain connect "
                     "now: %s", port_, PlainConnect().c_str());
        else if (code_ >= 10000)  // the socket errors' range; reply codes have three digits
            snprintf(text, sizeof text, "socket error %d", code_);
        else
            snprintf(text, sizeof text, "the server's reply %d \"%s\"", code_, reply_.c_str());
        return text;
    }

private:
    std::string PlainConnect() const {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 0), &data);
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int result = s == INVALID_SOCKET ? SOCKET_ERROR : connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const int error = result == 0 ? 0 : WSAGetLastError();
        if (s != INVALID_SOCKET) closesocket(s);
        WSACleanup();
        return error ? "socket error " + std::to_string(error) : std::string("connected");
    }

    USHORT port_;
    int code_ = 0;
    std::string reply_;
};

// The SMTP client sending the arrival figure's mail itself, timed from the try that delivered
// it to the mail saved. A try that fails (on a loaded machine the local server has greeted too
// late) is made again after a pause, as the service's queue would make it again, at most
// kSendTries times in all; the last failure ends the program with the reason.
double DirectArrival(USHORT port, MailFolder* folder, int* sent, int* retries, std::string* firstFailure) {
    constexpr int kSendTries = 5;
    constexpr DWORD kPauseMs = 5000;
    for (int attempt = 1;; ++attempt) {
        const double t0 = Now();
        BenchSmtpClient client(port);
        const HRESULT hr =
            client.Send("alarm@home.test", "alarm@home.test", "Velmora Event Notification: Back door",
                        "Details:\r\nTime: 12/14/2026 @ 9:00 PM\r\nEvent: Zone 2 (Back door) not ready\r\n"
                        "Description: Back door",
                        FALSE);
        if (SUCCEEDED(hr)) {
            ++*sent;
            folder->WaitFor(*sent, "arrival (the SMTP client itself)");
            return Now() - t0;
        }
        char failure[1400];
        snprintf(failure, sizeof failure, "0x%08lX, %s; %s", static_cast<unsigned long>(hr), ResultText(hr).c_str(),
                 client.Why().c_str());
        if (attempt == kSendTries)
            Fail("arrival: the SMTP client's own send failed %d times in a row, %lu s apart (the last: %s)", kSendTries,
                 static_cast<unsigned long>(kPauseMs / 1000), failure);
        if (firstFailure->empty()) *firstFailure = failure;
        ++*retries;
        // A try that failed once the server had taken the message delivered it all the same.
        if (folder->Saved(*sent + 1)) ++*sent;
        Sleep(kPauseMs);
    }
}

// CPU time of the calling thread (s).
double ThreadCpu() {
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    auto seconds = [](const FILETIME& f) {
        return ((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// The step in which a thread's CPU time moves (s): Wine counts it in the scheduler's ticks, 10 ms
// here, so a figure is only as good as the number of ticks it holds.
double CpuTick() {
    const double first = ThreadCpu();
    double second;
    while ((second = ThreadCpu()) == first) {}
    double third;
    while ((third = ThreadCpu()) == second) {}
    return third - second;
}

// The firing thread's CPU time over every run of a kind: the runs' ticks added up (each run's
// count is off by less than one tick, and the runs' errors partly cancel).
struct CpuTotal {
    double seconds = 0;
    int events = 0;
    double PerEvent() const { return events ? seconds / events : 0; }
};

// Per matching zone event through the manager, the median of the runs' wall time and the whole
// CPU time of the firing thread: the rule's action the e-mail action; the action that does
// nothing while the worker delivers as many mails, queued just before the run (the floor); and
// that action alone.
struct Firing {
    double mail = 0, floor = 0, alone = 0;
    CpuTotal mailCpu, floorCpu, aloneCpu;
};

Firing FiringTimes(IEventHandler* mail, IEventHandler* nothing, int events, int runs, MailFolder* folder, int* sent) {
    std::wstring path;
    RuleFilePath(GetModuleHandleW(nullptr), &path);
    DeleteFileW(path.c_str());
    FakeServer* server = new FakeServer;
    ComObject<CEventManager>* manager = nullptr;
    if (FAILED(ComObject<CEventManager>::Create(&manager))) Fail("event: no event manager");
    HRESULT hr = manager->Start(server->AsServer());
    if (FAILED(hr)) Fail("event: the manager's Start failed (0x%08lX, %s)", static_cast<unsigned long>(hr), ResultText(hr).c_str());
    ComPtr<IDispatch> rulesDispatch;
    manager->get_Rules(rulesDispatch.Receive());
    ComPtr<IEventRules> rules;
    rulesDispatch.As(&rules);
    ComPtr<IDispatch> made;
    if (!rules || FAILED(rules->CreateNew(made.Receive()))) Fail("event: no rule");
    ComPtr<IEventRule> rule;
    made.As(&rule);
    rule->put_Name(Bstr(L"Back door").Get());
    ComPtr<IEventZoneCondition> zone;
    EventraClassObject(CLSID_EventZoneCondition)->CreateInstance(nullptr, IID_IEventZoneCondition, zone.ReceiveVoid());
    zone->put_State(*velmora::Variant(-1L).Get());
    zone->put_Zone(*velmora::Variant(-1L).Get());
    velmora::Variant condition, item;
    V_VT(condition.Get()) = VT_DISPATCH;
    V_DISPATCH(condition.Get()) = zone.Detach();
    rule->put_Event(*condition.Get());
    auto use = [&](IEventHandler* action) {
        velmora::Variant handler;
        V_VT(handler.Get()) = VT_DISPATCH;
        V_DISPATCH(handler.Get()) = action;
        action->AddRef();
        if (FAILED(rule->put_EventHandler(*handler.Get()))) Fail("event: the rule took no action");
    };
    use(mail);
    V_VT(item.Get()) = VT_DISPATCH;
    V_DISPATCH(item.Get()) = made.Detach();
    hr = rules->Add(*item.Get());
    if (FAILED(hr)) Fail("event: the rule was not added (0x%08lX, %s)", static_cast<unsigned long>(hr), ResultText(hr).c_str());
    FakeEvent* event = new FakeEvent(17, &IID_IQXASystemZoneEvent);
    event->state_ = Field::Num(1);
    server->FireSystemEvent(event->Dispatch());
    ++*sent;
    folder->WaitFor(*sent, "event (warming)");
    std::vector<double> mailTimes, floorTimes, aloneTimes;
    Firing f;
    auto run = [&](std::vector<double>* times, CpuTotal* cpu) {
        const double start = Now(), startCpu = ThreadCpu();
        for (int e = 0; e < events; ++e) server->FireSystemEvent(event->Dispatch());
        times->push_back((Now() - start) / events);
        cpu->seconds += ThreadCpu() - startCpu;
        cpu->events += events;
    };
    for (int r = 0; r < runs; ++r) {
        use(mail);
        run(&mailTimes, &f.mailCpu);
        *sent += events;
        folder->WaitFor(*sent, "event (e-mail action)");

        // The same mails (this rule's, for this event) for the worker to deliver meanwhile.
        for (int e = 0; e < events; ++e) HandOver(mail, rule.Get(), event->Dispatch(), "event (floor)");
        use(nothing);
        run(&floorTimes, &f.floorCpu);
        *sent += events;
        folder->WaitFor(*sent, "event (floor)");

        run(&aloneTimes, &f.aloneCpu);
    }
    event->Release();
    rule.Reset();
    rules.Reset();
    rulesDispatch.Reset();
    // The manager's Stop ends the queue's delivery too (every mail has arrived by now).
    manager->Stop();
    manager->Release();
    server->Release();
    f.mail = Median(mailTimes);
    f.floor = Median(floorTimes);
    f.alone = Median(aloneTimes);
    return f;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: mailaction_bench <port> <mail folder>\n");
        return 2;
    }
    const LONG port = _wtol(argv[1]);
    MailFolder folder(argv[2]);
    const int runs = getenv("RUNS") ? std::max(1, atoi(getenv("RUNS"))) : 5;
    const int calls = 200;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EventraModuleStart(GetModuleHandleW(nullptr));
    static velmora::ClassObjectRegistration classes;
    classes.Register(EventraClassTable(), CLSCTX_INPROC_SERVER);

    auto rule = MakeRule(L"Back door", L"Zone 2 (Back door) not ready", 46370.875);
    ComObject<CEventEmailHandler3>* mail = nullptr;
    if (FAILED(ComObject<CEventEmailHandler3>::Create(&mail))) Fail("no e-mail action");
    mail->put_EmailName(Bstr(L"alarm@home.test").Get());
    mail->put_SMTPServer(Bstr(L"127.0.0.1").Get());
    mail->put_SMTPServerPort(port);
    ComObject<NothingAction>* nothing = nullptr;
    ComObject<NothingAction>::Create(&nothing);
    IEventHandler* mailAction = static_cast<IEventHandler*>(mail);

    // Warm both, and the server.
    int sent = 0;
    HandOver(mailAction, rule.Get(), nullptr, "warming");
    ++sent;
    nothing->InvokeHandler(rule.Get(), nullptr);
    folder.WaitFor(sent, "warming");

    std::vector<double> invoke;
    for (int r = 0; r < runs; ++r) {
        const double t0 = Now();
        for (int i = 0; i < calls; ++i) HandOver(mailAction, rule.Get(), nullptr, "invoke");
        invoke.push_back((Now() - t0) / calls);
        sent += calls;
        // The worker delivers them before the next run, so runs do not pile up.
        folder.WaitFor(sent, "invoke");
    }
    printf("InvokeHandler, e-mail action (composes and queues the mail)   %9.2f us per call (no floor, so no goal: an "
           "action that does nothing is no comparison)\n",
           Median(invoke) * 1e6);

    std::vector<double> arrival, direct;
    int retries = 0;
    std::string firstFailure;
    for (int r = 0; r < runs; ++r) {
        double t0 = Now();
        HandOver(mailAction, rule.Get(), nullptr, "arrival");
        ++sent;
        folder.WaitFor(sent, "arrival (through the queue)");
        arrival.push_back(Now() - t0);
        direct.push_back(DirectArrival(static_cast<USHORT>(port), &folder, &sent, &retries, &firstFailure));
    }
    const double ma = Median(arrival), da = Median(direct);
    printf("action to arrival, through the queue            %9.2f ms\n", ma * 1e3);
    printf("the SMTP client sending the same mail itself    %9.2f ms   (floor)\n", da * 1e3);
    // The e-mail action's goal: the queue's worker runs below normal priority by design.
    printf("ratio                                           %s\n", RatioAgainst(ma / da, 1.5).c_str());
    if (retries)
        printf("(the SMTP client's own send was made again %d times, timed from the try that delivered; the first "
               "failure: %s)\n", retries, firstFailure.c_str());

    {
        // Enough events that the CPU figures hold some hundred ticks each (about 1.5 ms of the
        // firing thread per event).
        const int events = 200;
        const double tick = CpuTick();
        const Firing f = FiringTimes(mailAction, static_cast<IEventHandler*>(nothing), events, runs, &folder, &sent);
        printf("per matching event on the firing thread, %d events a run: wall time the median of %d runs, CPU time\n"
               "of all the runs together (it moves in ticks of %.1f ms; the ticks counted beside it)\n",
               events, runs, tick * 1e3);
        auto row = [&](const char* what, double wall, const CpuTotal& cpu) {
            printf("  %-62s %9.1f us wall  %9.1f us CPU (%.0f ticks)\n", what, wall * 1e6, cpu.PerEvent() * 1e6,
                   cpu.seconds / tick);
        };
        row("e-mail action", f.mail, f.mailCpu);
        row("nothing action, while the worker delivers as many mails (floor)", f.floor, f.floorCpu);
        row("nothing action alone, no mail delivered", f.alone, f.aloneCpu);
        // Each run's count is off by less than a tick: the most the CPU ratio can be off.
        auto cpuRatio = [&](const CpuTotal& base) {
            char text[160];
            const double m = f.mailCpu.seconds / tick, b = base.seconds / tick;
            if (b <= runs) return std::string("none (too few ticks)");
            snprintf(text, sizeof text, "%s, %.2f-%.2f within the ticks", RatioAgainst(m / b, 1.5).c_str(),
                     (m - runs) / (b + runs), (m + runs) / (b - runs));
            return std::string(text);
        };
        printf("ratio to the floor: wall %s; CPU %s\n", RatioAgainst(f.mail / f.floor, 1.5).c_str(),
               cpuRatio(f.floorCpu).c_str());
        printf("ratio to the nothing action alone (no goal: no mail goes out beside it): wall %.2fx; CPU %.2fx\n", f.mail / f.alone,
               f.aloneCpu.seconds > 0 ? f.mailCpu.seconds / f.aloneCpu.seconds : 0.0);
        printf("(the three runs take turns, each run's mails arrive before the next)\n");
    }

    {
        // What the rule file's rewrite spends on each action: its stream, written through its
        // property map (the e-mail action's properties go through its dispatch interface).
        std::vector<double> saveMail, saveNothing;
        for (int r = 0; r < runs; ++r) {
            for (int which = 0; which < 2; ++which) {
                ComPtr<IPersistStream> p;
                if (which)
                    nothing->QueryInterface(IID_IPersistStream, p.ReceiveVoid());
                else
                    mail->QueryInterface(IID_IPersistStream, p.ReceiveVoid());
                IPersistStream* persist = p.Get();
                const double start = Now();
                for (int i = 0; i < 200; ++i) {
                    ComPtr<IStream> stream;
                    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
                    ULARGE_INTEGER size;
                    persist->GetSizeMax(&size);
                    persist->Save(stream.Get(), FALSE);
                }
                (which ? saveNothing : saveMail).push_back((Now() - start) / 200);
            }
        }
        printf("an action's stream (size and save), e-mail action          %9.2f us\n", Median(saveMail) * 1e6);
        printf("an action's stream (size and save), nothing action         %9.2f us\n", Median(saveNothing) * 1e6);
    }
    printf("mails delivered: %d\n", sent);
    mail->Release();
    nothing->Release();
    return 0;
}
