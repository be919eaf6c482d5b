/*
 * Turns each mail record a caller hands in into a deep copy on one queue, which a single worker
 * thread drains in order and delivers through the SMTP client. Queue checks and copies the record
 * without a lock, then appends it under lock_ and signals the auto-reset new-item event. The
 * worker wakes, pops the mails one at a time and calls the send function with the manual-reset
 * stop event, so a stop can cut short a pause or a delivery. A failed mail goes to the back with
 * its retry count raised until kMaxRetries. Start and Stop pair up under lifecycle_.
 */
#include "EmailQueue.h"
#include "EventraModule.h"
#include "SMTPClient.h"
#include "helpers/CommonHelpers.h"

#include <cwchar>

using velmora::Bstr;
using velmora::CritSecLock;

namespace {

// A copy up to the first null character; a null string stays null.
Bstr CopyText(BSTR text) { return text ? Bstr(static_cast<const wchar_t*>(text)) : Bstr(); }

// Converts in two passes: the size query counts the terminating zero, so the string is cut back by
// one after the second pass. Null, empty and unconvertible text all give an empty string, so
// callers that must tell null apart look at the Bstr instead.
std::string Ansi(BSTR text) {
    if (!text || !*text) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// With a result text the entry carries that text; without one, the error entry carries only hr.
void LogToServerLog(const char* description, const char* resultText, HRESULT hr) {
    if (resultText)
        velmora::WriteServerLogEntry(kEventraComponent, "SMTPEmail", description, resultText,
                                     velmora::ComponentResourceModule(), hr);
    else
        velmora::WriteServerLogError(kEventraComponent, "SMTPEmail", description,
                                     velmora::ComponentResourceModule(), hr);
}

}  // namespace

bool ConvertsExactlyToAnsi(const wchar_t* text) {
    if (!text || !*text) return true;
    // There and back: a character the code page lacks comes back as its default character or
    // as a look-alike, never as itself.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    std::string ansi(static_cast<size_t>(bytes), '\0');
    // Each conversion must fill exactly the size its query gave; anything else counts as text the
    // code page does not carry.
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, &ansi[0], bytes, nullptr, nullptr) != bytes) return false;
    const int chars = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
    if (chars <= 0) return false;
    std::wstring back(static_cast<size_t>(chars), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, &back[0], chars) != chars) return false;
    return std::wcscmp(back.c_str(), text) == 0;
}

bool IsPlainMailAddress(BSTR address) {
    if (!address || !*address) return false;
    // Line breaks and angle brackets would end the address inside the bracketed MAIL FROM or RCPT
    // TO command, so they are refused before any copy is made.
    return !wcspbrk(address, L"\r\n<>") && ConvertsExactlyToAnsi(address);
}

bool IsPlainServerName(BSTR server) {
    // A null server passes, because ConvertsExactlyToAnsi accepts null. Its copy stays null, and
    // SendEmailThroughSmtp then gives the client no server, so the mail goes to the recipient
    // domain's mail exchanger.
    return !(server && wcspbrk(server, L"\r\n")) && ConvertsExactlyToAnsi(server);
}

HRESULT SendEmailThroughSmtp(const QueuedEmail& mail, HANDLE stop) {
    const std::string from = Ansi(mail.from.Get()), to = Ansi(mail.to.Get()), subject = Ansi(mail.subject.Get()),
                      body = Ansi(mail.body.Get());
    // Keeps a null field null. A null sender, recipient, subject or body reaches Send as a null
    // pointer and gets E_INVALIDARG, while a null server or user name means MX delivery or no AUTH
    // LOGIN.
    auto ptr = [](const Bstr& b, const std::string& s) { return b.Get() ? s.c_str() : nullptr; };
    std::unique_ptr<CSMTPClient> client;
    try {
        if (mail.useServer) {
            const std::string server = Ansi(mail.server.Get()), user = Ansi(mail.userName.Get()),
                              password = Ansi(mail.password.Get());
            client.reset(new CSMTPClient(ptr(mail.server, server), mail.port, ptr(mail.userName, user),
                                         ptr(mail.password, password)));
        } else {
            client.reset(new CSMTPClient());
        }
    } catch (...) {
        // A throwing allocation or constructor ends the attempt as E_OUTOFMEMORY, which the worker
        // retries like any failed delivery.
        return E_OUTOFMEMORY;
    }
    // The worker's stop event becomes the client's abort event, so Stop ends a connect, a reply
    // wait or a send at once.
    client->SetAbortEvent(stop);
    return client->Send(ptr(mail.from, from), ptr(mail.to, to), ptr(mail.subject, subject), ptr(mail.body, body),
                        mail.html ? TRUE : FALSE);
}

// --- EmailQueueWorker ------------------------------------------------------------------

EmailQueueWorker::EmailQueueWorker(AbortableSendFn send, LogFn log, DWORD retryPauseMs)
    : send_(std::move(send)), log_(std::move(log)), retryPauseMs_(retryPauseMs) {}

// The plain delivery is wrapped so that it ignores the stop handle. An empty one stays empty, and
// each attempt then gets E_UNEXPECTED from Attempt.
EmailQueueWorker::EmailQueueWorker(SendFn send, LogFn log, DWORD retryPauseMs)
    : EmailQueueWorker(send ? AbortableSendFn([send](const QueuedEmail& mail, HANDLE) { return send(mail); })
                            : AbortableSendFn(),
                       std::move(log), retryPauseMs) {}

// Stops and joins the thread before the members it uses are destroyed.
EmailQueueWorker::~EmailQueueWorker() { Stop(); }

HRESULT EmailQueueWorker::Start() {
    CritSecLock lifecycle(lifecycle_);
    // A running worker is left as it is and keeps its queue.
    if (thread_) return S_OK;
    // Auto reset: one wake can stand for several queued mails, which is enough because Drain works
    // until the queue is empty.
    HANDLE newItem = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!newItem || !stop) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        if (newItem) CloseHandle(newItem);
        if (stop) CloseHandle(stop);
        return hr;
    }
    {
        CritSecLock lock(lock_);
        newItem_ = newItem;
        stop_ = stop;
        // Set before the thread exists so that mails queued right after Start are kept; it is
        // undone below when the thread cannot be created.
        accepting_ = true;
    }
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (!thread_) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        CritSecLock lock(lock_);
        accepting_ = false;
        CloseHandle(newItem_);
        CloseHandle(stop_);
        newItem_ = stop_ = nullptr;
        return hr;
    }
    SetThreadPriority(thread_, THREAD_PRIORITY_BELOW_NORMAL);
    return S_OK;
}

HRESULT EmailQueueWorker::Queue(const _tagEMAILQUEUEENTRY& entry) {
    if (!IsPlainMailAddress(entry.bstrFrom) || !IsPlainMailAddress(entry.bstrTo)) return E_INVALIDARG;
    // Only VARIANT_TRUE itself names a server; the server fields are read only then.
    const bool useServer = entry.vbUseSMTPServer == VARIANT_TRUE;
    if (useServer && !IsPlainServerName(entry.eqesSMTPInfo.bstrServer)) return E_INVALIDARG;
    std::unique_ptr<QueuedEmail> mail;
    try {
        mail.reset(new QueuedEmail);
        mail->from = CopyText(entry.bstrFrom);
        mail->to = CopyText(entry.bstrTo);
        mail->subject = CopyText(entry.bstrSubject);
        mail->body = CopyText(entry.bstrBody);
        // Any non-zero vbHTML counts as HTML, unlike vbUseSMTPServer above.
        mail->html = entry.vbHTML != VARIANT_FALSE;
        mail->useServer = useServer;
        if (mail->useServer) {
            mail->server = CopyText(entry.eqesSMTPInfo.bstrServer);
            mail->port = entry.eqesSMTPInfo.wPort;
            mail->userName = CopyText(entry.eqesSMTPInfo.bstrUserName);
            mail->password = CopyText(entry.eqesSMTPInfo.bstrPassword);
        }
        // A starting count above zero makes the worker pause even before the first attempt, and
        // leaves fewer retries.
        mail->retries = entry.cRetries;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // A non-null source whose copy came out null is reported as out of memory rather than queued
    // as a mail that Send would refuse.
    if ((entry.bstrSubject && !mail->subject.Get()) || (entry.bstrBody && !mail->body.Get())) return E_OUTOFMEMORY;
    CritSecLock lock(lock_);
    // False before Start, after Stop, and once the worker thread has ended on its own.
    if (!accepting_) return E_FAIL;
    queue_.push_back(std::move(mail));
    // Under the lock: a Stop closes the handle only after it has taken the lock.
    SetEvent(newItem_);
    return S_OK;
}

void EmailQueueWorker::Stop() {
    CritSecLock lifecycle(lifecycle_);
    if (thread_) {
        // The worker sees the stop in its wait, in a retry pause or through the client's abort
        // event. The wait below joins it before the queue is cleared.
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    size_t dropped = 0;
    {
        CritSecLock lock(lock_);
        accepting_ = false;
        dropped = queue_.size();
        queue_.clear();
        if (stop_) CloseHandle(stop_);
        if (newItem_) CloseHandle(newItem_);
        stop_ = newItem_ = nullptr;
    }
    // The log call runs outside lock_, so a slow log does not hold up Queue.
    if (dropped && log_) {
        // The rule file has no place for them: say how many were lost.
        char text[96];
        snprintf(text, sizeof text, "%u queued mail(s) dropped unsent at stop", static_cast<unsigned>(dropped));
        log_("Send Email", text, E_ABORT);
    }
}

DWORD WINAPI EmailQueueWorker::ThreadMain(void* self) {
    static_cast<EmailQueueWorker*>(self)->Run();
    return 0;
}

void EmailQueueWorker::Run() {
    // The worker joins the multithreaded apartment; S_FALSE also counts as success and is balanced
    // at the end.
    HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HANDLE events[2];
    {
        CritSecLock lock(lock_);
        events[0] = newItem_;
        events[1] = stop_;
    }
    // Only the new-item event keeps the loop going; the stop event or a failed wait ends it.
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        if (!Drain()) break;
    }
    {
        // Whatever ended the worker, nothing handed in later would ever be sent.
        CritSecLock lock(lock_);
        accepting_ = false;
    }
    if (SUCCEEDED(co)) CoUninitialize();
}

// A zero time-out poll of the manual-reset stop event, which stays set until Stop closes it.
bool EmailQueueWorker::Stopping() const { return WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

bool EmailQueueWorker::Drain() {
    for (;;) {
        if (Stopping()) return false;
        std::unique_ptr<QueuedEmail> mail;
        {
            CritSecLock lock(lock_);
            if (queue_.empty()) return true;
            mail = std::move(queue_.front());
            queue_.pop_front();
        }
        // The pause is a wait on the stop event, so a stop ends it at once. Example: with the
        // 30000 ms pause, a mail that failed once waits 30 s before its next attempt, and the
        // mails behind it wait too.
        if (mail->retries > 0 && WaitForSingleObject(stop_, retryPauseMs_) == WAIT_OBJECT_0) {
            // Stopping: the mail goes back so that the stop counts it.
            CritSecLock lock(lock_);
            queue_.push_front(std::move(mail));
            return false;
        }
        if (!Attempt(std::move(mail))) return false;
    }
}

bool EmailQueueWorker::Attempt(std::unique_ptr<QueuedEmail> mail) {
    // An empty send function counts as a failed delivery and goes through the retries like one.
    HRESULT hr = send_ ? send_(*mail, stop_) : E_UNEXPECTED;
    if (SUCCEEDED(hr)) return true;
    // Checked only after a failure, so a mail the server took counts as sent even when the stop
    // came during the attempt.
    if (Stopping()) {
        // Not a failure of the mail: the stop ended its attempt, and counts it with the others.
        CritSecLock lock(lock_);
        queue_.push_front(std::move(mail));
        return false;
    }
    // Example with kMaxRetries 10: a mail queued with count 0 is tried at counts 0 to 10. That
    // makes eleven attempts, with ten failures logged here and a pause before each retry, before
    // it is given up below.
    if (mail->retries < kMaxRetries) {
        if (log_) log_("Send Email", nullptr, hr);
        ++mail->retries;
        CritSecLock lock(lock_);
        // The mail goes to the back, so the other mails go first and this one pauses only when it
        // comes round again.
        queue_.push_back(std::move(mail));
        return true;
    }
    // The last attempt failed: the mail is given up, and the log says so once.
    if (log_) log_("Send Email: the mail was given up after its retries", nullptr, hr);
    return true;
}

// --- CEmailQueue -----------------------------------------------------------------------

HRESULT CEmailQueue::FinalConstruct() {
    try {
        // The COM object's worker delivers through the SMTP client and logs to the server log,
        // with the default pause.
        worker_.reset(new EmailQueueWorker(
            [](const QueuedEmail& mail, HANDLE stop) { return SendEmailThroughSmtp(mail, stop); }, LogToServerLog));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = worker_->Start();
    // A worker that did not start is dropped, so SendEmail answers E_FAIL.
    if (FAILED(hr)) worker_.reset();
    return hr;
}

// Destroying the worker stops it: unsent mails are dropped and counted in the log.
void CEmailQueue::FinalRelease() { worker_.reset(); }

STDMETHODIMP CEmailQueue::SendEmail(_tagEMAILQUEUEENTRY* entry) {
    if (!worker_) return E_FAIL;
    if (!entry) return E_POINTER;
    return worker_->Queue(*entry);
}

void CEmailQueue::StopDelivery() {
    if (worker_) worker_->Stop();
}

// Start on a stopped worker makes new events and a new thread, with the queue Stop left empty.
HRESULT CEmailQueue::ResumeDelivery() { return worker_ ? worker_->Start() : E_FAIL; }

namespace {

// The process's queue with a reference, or null when none exists (none is made here).
velmora::ComPtr<IEmailQueue> ExistingQueue() {
    // Any answer other than S_OK, S_FALSE included, counts as no queue, and the pointer is
    // released.
    velmora::ComPtr<IEmailQueue> queue;
    if (velmora::CCustomComClassFactorySingleton<CEmailQueue>::FindExisting(IID_IEmailQueue, queue.ReceiveVoid()) !=
        S_OK)
        queue.Reset();
    return queue;
}

}  // namespace

void StopProcessEmailQueue() {
    velmora::ComPtr<IEmailQueue> queue = ExistingQueue();
    // The module's own class: the singleton's wrapper derives from it.
    if (queue) static_cast<CEmailQueue*>(queue.Get())->StopDelivery();
}

void ResumeProcessEmailQueue() {
    velmora::ComPtr<IEmailQueue> queue = ExistingQueue();
    // The result of the restart is not passed on.
    if (queue) static_cast<CEmailQueue*>(queue.Get())->ResumeDelivery();
}
