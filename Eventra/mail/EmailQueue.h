// CEmailQueue: the process's one e-mail queue. Rule actions hand it a mail and return at once;
// one worker thread (multithreaded apartment, below-normal priority) delivers the mails one
// after the other through CSMTPClient and puts a failed one back behind the others for a later
// attempt after a pause, up to a fixed number of retries.
//
// EmailQueueWorker is the queue without COM, so that its delivery and its pause can be given
// by whoever makes it (the COM class gives the SMTP client and 30 s; the tests their own).
#pragma once
#include "Eventra.h"
#include "com/ComObject.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>

// A queued mail: the queue's own deep copy of a caller's record.
struct QueuedEmail {
    velmora::Bstr from, to, subject, body;
    bool html = false;
    bool useServer = false;  // else: the recipient domain's mail exchanger
    velmora::Bstr server, userName, password;
    USHORT port = 0;
    ULONG retries = 0;
};

class EmailQueueWorker {
public:
    // Delivers one mail; `stop` (manual reset) is set when the worker is to end, and a delivery
    // that sees it gives up at once.
    using AbortableSendFn = std::function<HRESULT(const QueuedEmail&, HANDLE stop)>;
    using SendFn = std::function<HRESULT(const QueuedEmail&)>;
    // description, result text (may be null: the text of hr), hr
    using LogFn = std::function<void(const char*, const char*, HRESULT)>;

    static constexpr DWORD kRetryPauseMs = 30000;
    static constexpr ULONG kMaxRetries = 10;

    EmailQueueWorker(AbortableSendFn send, LogFn log, DWORD retryPauseMs = kRetryPauseMs);
    // A delivery that never looks at the stop: the stop waits for it.
    EmailQueueWorker(SendFn send, LogFn log, DWORD retryPauseMs = kRetryPauseMs);
    ~EmailQueueWorker();
    EmailQueueWorker(const EmailQueueWorker&) = delete;
    EmailQueueWorker& operator=(const EmailQueueWorker&) = delete;

    // Creates the events and starts the worker; after a Stop, starts it again with an empty
    // queue. S_OK at once while it runs.
    HRESULT Start();
    // Copies the mail and queues it: E_FAIL once the worker has ended (or never started);
    // E_INVALIDARG for an address that is empty, holds CR, LF, '<' or '>', or that the ANSI code
    // page cannot carry exactly, and for a server name that holds CR or LF or that the code page
    // cannot carry exactly (such a mail could only ever fail, or reach another address or server
    // than the one set).
    HRESULT Queue(const _tagEMAILQUEUEENTRY& entry);
    // Ends the worker, also out of a retry pause or a delivery under way; the mails not sent
    // (that one included) are dropped and counted in one log entry.
    void Stop();

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Run();
    // False when the stop event ended the drain.
    bool Drain();
    // False when the stop cut the attempt short; the mail is then back at the front.
    bool Attempt(std::unique_ptr<QueuedEmail> mail);
    bool Stopping() const;

    AbortableSendFn send_;
    LogFn log_;
    DWORD retryPauseMs_;
    velmora::CritSec lifecycle_;  // Start and Stop, one at a time; the worker never takes it
    velmora::CritSec lock_;       // the queue, the flag and the events' handles
    std::deque<std::unique_ptr<QueuedEmail>> queue_;
    bool accepting_ = false;
    HANDLE newItem_ = nullptr;
    // Manual reset: the wait between drains, a retry pause and a delivery all see it.
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
};

// Whether an address may be handed to the SMTP client as it stands: not empty, without CR, LF,
// '<' or '>', and carried exactly by the ANSI code page the client's text is in.
bool IsPlainMailAddress(BSTR address);
// Whether a server name may be handed to the SMTP client as it stands: without CR or LF, and
// carried exactly by the ANSI code page (the name itself never goes on the wire, but such a name
// could only reach another host than the one set, or none).
bool IsPlainServerName(BSTR server);
// Whether the ANSI code page carries the text exactly (no character replaced by a default one
// or a look-alike); an empty or null text does.
bool ConvertsExactlyToAnsi(const wchar_t* text);
// Delivery through the SMTP client (strings in the thread's ANSI code page); a set `stop` ends
// it at once with E_ABORT.
HRESULT SendEmailThroughSmtp(const QueuedEmail& mail, HANDLE stop = nullptr);

class CEmailQueue : public velmora::ComObjectRoot, public IEmailQueue {
public:
    BEGIN_COM_MAP(CEmailQueue)
        COM_INTERFACE(IEmailQueue)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    STDMETHODIMP SendEmail(_tagEMAILQUEUEENTRY* entry) override;

    // Ends delivery (the worker's Stop: what is not sent is dropped and counted in the log);
    // mails handed over afterwards are refused until ResumeDelivery.
    void StopDelivery();
    HRESULT ResumeDelivery();

private:
    std::unique_ptr<EmailQueueWorker> worker_;
};

// The process's queue, when one exists: its delivery ends with the event manager's work, and
// starts again with it. Nothing happens when no queue exists.
void StopProcessEmailQueue();
void ResumeProcessEmailQueue();
