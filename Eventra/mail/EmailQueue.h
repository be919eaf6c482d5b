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
    using SendFn = std::function<HRESULT(const QueuedEmail&)>;
    // description, result text (may be null: the text of hr), hr
    using LogFn = std::function<void(const char*, const char*, HRESULT)>;

    static constexpr DWORD kRetryPauseMs = 30000;
    static constexpr ULONG kMaxRetries = 10;

    EmailQueueWorker(SendFn send, LogFn log, DWORD retryPauseMs = kRetryPauseMs);
    ~EmailQueueWorker();
    EmailQueueWorker(const EmailQueueWorker&) = delete;
    EmailQueueWorker& operator=(const EmailQueueWorker&) = delete;

    // Creates the events and starts the worker.
    HRESULT Start();
    // Copies the mail and queues it: E_FAIL once the worker has ended (or never started);
    // E_INVALIDARG for an address that is empty or holds CR, LF, '<' or '>' (such a mail could
    // only ever fail, or reach another address than the one set).
    HRESULT Queue(const _tagEMAILQUEUEENTRY& entry);
    // Ends the worker, also out of a retry pause; mails still queued are dropped and counted in
    // one log entry.
    void Stop();

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Run();
    // False when the stop event ended the drain.
    bool Drain();
    void Attempt(std::unique_ptr<QueuedEmail> mail);

    SendFn send_;
    LogFn log_;
    DWORD retryPauseMs_;
    velmora::CritSec lock_;
    std::deque<std::unique_ptr<QueuedEmail>> queue_;
    bool accepting_ = false;
    HANDLE newItem_ = nullptr;
    HANDLE stop_ = nullptr;  // manual reset: both the wait between drains and a retry pause see it
    HANDLE thread_ = nullptr;
};

// Whether an address may be handed to the SMTP client as it stands.
bool IsPlainMailAddress(BSTR address);
// Delivery through the SMTP client (strings in the thread's ANSI code page).
HRESULT SendEmailThroughSmtp(const QueuedEmail& mail);

class CEmailQueue : public velmora::ComObjectRoot, public IEmailQueue {
public:
    BEGIN_COM_MAP(CEmailQueue)
        COM_INTERFACE(IEmailQueue)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    STDMETHODIMP SendEmail(_tagEMAILQUEUEENTRY* entry) override;

private:
    std::unique_ptr<EmailQueueWorker> worker_;
};
