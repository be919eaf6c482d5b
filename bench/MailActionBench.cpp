// The e-mail action in-process (bench/mailaction.sh runs it against a real SMTP server on
// 127.0.0.1; ctest does not):
//   invoke    the time InvokeHandler of the e-mail action "Send Email" (plain text, aimed at the
//             local server) takes on the firing thread: it only composes and queues (no floor:
//             an action that does nothing is no comparison)
//   event     the firing thread's whole time per matching system event (the manager evaluates
//             the rule, stamps LastOccurred, calls the action and saves the rule file), with the
//             e-mail action beside the same rule with an action that does nothing, the two
//             alternating run by run (each e-mail run's mails delivered before the next run)
//   arrival   from InvokeHandler to the mail saved by the server, beside the SMTP client sending
//             the same mail itself (no queue, no worker thread)
// Each figure is the median of RUNS runs (default 5).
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
#include "NothingAction.h"
#include "SMTPClient.h"
#include "com/Holders.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using velmora::Bstr;
using velmora::ComObject;
using velmora::ComPtr;

namespace {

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

int CountMails(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*.eml").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do ++n;
    while (FindNextFileW(find, &data));
    FindClose(find);
    return n;
}

bool WaitForMails(const std::wstring& folder, int count) {
    for (int i = 0; i < 600000; ++i) {
        if (CountMails(folder) >= count) return true;
        Sleep(0);
        if (i % 64 == 0) Sleep(1);
    }
    return false;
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

// Per matching zone event through the manager: the one rule's action alternates run by run
// between `mail` and `nothing`. Wall times and the firing thread's own CPU times (s), medians.
struct Firing {
    double mail = 0, mailCpu = 0, nothing = 0, nothingCpu = 0;
};

Firing FiringTimes(IDispatch* mail, IDispatch* nothing, int events, int runs, const std::wstring& folder, int* sent) {
    std::wstring path;
    RuleFilePath(GetModuleHandleW(nullptr), &path);
    DeleteFileW(path.c_str());
    FakeServer* server = new FakeServer;
    ComObject<CEventManager>* manager = nullptr;
    ComObject<CEventManager>::Create(&manager);
    manager->Start(server->AsServer());
    ComPtr<IDispatch> rulesDispatch;
    manager->get_Rules(rulesDispatch.Receive());
    ComPtr<IEventRules> rules;
    rulesDispatch.As(&rules);
    ComPtr<IDispatch> made;
    rules->CreateNew(made.Receive());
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
    auto use = [&](IDispatch* action) {
        velmora::Variant handler;
        V_VT(handler.Get()) = VT_DISPATCH;
        V_DISPATCH(handler.Get()) = action;
        action->AddRef();
        rule->put_EventHandler(*handler.Get());
    };
    use(mail);
    V_VT(item.Get()) = VT_DISPATCH;
    V_DISPATCH(item.Get()) = made.Detach();
    rules->Add(*item.Get());
    FakeEvent* event = new FakeEvent(17, &IID_IQXASystemZoneEvent);
    event->state_ = Field::Num(1);
    server->FireSystemEvent(event->Dispatch());
    ++*sent;
    WaitForMails(folder, *sent);
    std::vector<double> mailTimes, mailCpu, nothingTimes, nothingCpu;
    auto run = [&](std::vector<double>* times, std::vector<double>* cpu) {
        const double start = Now(), startCpu = ThreadCpu();
        for (int e = 0; e < events; ++e) server->FireSystemEvent(event->Dispatch());
        times->push_back((Now() - start) / events);
        cpu->push_back((ThreadCpu() - startCpu) / events);
    };
    for (int r = 0; r < runs; ++r) {
        use(mail);
        run(&mailTimes, &mailCpu);
        *sent += events;
        WaitForMails(folder, *sent);
        use(nothing);
        run(&nothingTimes, &nothingCpu);
    }
    event->Release();
    rule.Reset();
    rules.Reset();
    rulesDispatch.Reset();
    manager->Stop();
    manager->Release();
    server->Release();
    return {Median(mailTimes), Median(mailCpu), Median(nothingTimes), Median(nothingCpu)};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: mailaction_bench <port> <mail folder>\n");
        return 2;
    }
    const LONG port = _wtol(argv[1]);
    const std::wstring folder = argv[2];
    const int runs = getenv("RUNS") ? std::max(1, atoi(getenv("RUNS"))) : 5;
    const int calls = 200;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EventraModuleStart(GetModuleHandleW(nullptr));
    static velmora::ClassObjectRegistration classes;
    classes.Register(EventraClassTable(), CLSCTX_INPROC_SERVER);

    auto rule = MakeRule(L"Back door", L"Zone 2 (Back door) not ready", 46370.875);
    ComObject<CEventEmailHandler3>* mail = nullptr;
    if (FAILED(ComObject<CEventEmailHandler3>::Create(&mail))) {
        fprintf(stderr, "no e-mail action\n");
        return 1;
    }
    mail->put_EmailName(Bstr(L"alarm@home.test").Get());
    mail->put_SMTPServer(Bstr(L"127.0.0.1").Get());
    mail->put_SMTPServerPort(port);
    ComObject<NothingAction>* nothing = nullptr;
    ComObject<NothingAction>::Create(&nothing);

    // Warm both, and the server.
    int sent = 0;
    mail->InvokeHandler(rule.Get(), nullptr);
    ++sent;
    nothing->InvokeHandler(rule.Get(), nullptr);
    WaitForMails(folder, sent);

    std::vector<double> invoke;
    for (int r = 0; r < runs; ++r) {
        const double t0 = Now();
        for (int i = 0; i < calls; ++i) mail->InvokeHandler(rule.Get(), nullptr);
        invoke.push_back((Now() - t0) / calls);
        sent += calls;
        // The worker delivers them before the next run, so runs do not pile up.
        WaitForMails(folder, sent);
    }
    printf("InvokeHandler, e-mail action (composes and queues the mail)   %9.2f us per call\n", Median(invoke) * 1e6);

    {
        const int events = 50;
        const Firing f = FiringTimes(static_cast<IEventHandler*>(mail), static_cast<IEventHandler*>(nothing), events,
                                     runs, folder, &sent);
        printf("per matching event on the firing thread, e-mail action     %9.2f us wall  %9.2f us CPU\n",
               f.mail * 1e6, f.mailCpu * 1e6);
        printf("per matching event on the firing thread, nothing action    %9.2f us wall  %9.2f us CPU   (floor)\n",
               f.nothing * 1e6, f.nothingCpu * 1e6);
        printf("ratio                                                      %9.2f x wall  %9.2f x CPU   (goal <= 1.5 x)\n",
               f.mail / f.nothing, f.nothingCpu > 0 ? f.mailCpu / f.nothingCpu : 0.0);
        printf("(runs alternate; the queue's worker delivers each e-mail run's mails while it fires)\n");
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

    std::vector<double> arrival, direct;
    for (int r = 0; r < runs; ++r) {
        double t0 = Now();
        mail->InvokeHandler(rule.Get(), nullptr);
        ++sent;
        WaitForMails(folder, sent);
        arrival.push_back(Now() - t0);
        t0 = Now();
        {
            CSMTPClient client("127.0.0.1", static_cast<USHORT>(port), nullptr, nullptr);
            client.Send("alarm@home.test", "alarm@home.test", "Velmora Event Notification: Back door",
                        "Details:\r\nTime: 12/14/2026 @ 9:00 PM\r\nEvent: Zone 2 (Back door) not ready\r\n"
                        "Description: Back door",
                        FALSE);
        }
        ++sent;
        WaitForMails(folder, sent);
        direct.push_back(Now() - t0);
    }
    const double ma = Median(arrival), da = Median(direct);
    printf("action to arrival, through the queue            %9.2f ms\n", ma * 1e3);
    printf("the SMTP client sending the same mail itself    %9.2f ms   (floor)\n", da * 1e3);
    printf("ratio                                           %9.2f x\n", ma / da);
    mail->Release();
    nothing->Release();
    return 0;
}
