// CSmtp: the SMTP command engine. Connects, greets with EHLO (HELO when refused), logs in with
// AUTH LOGIN when a user name is set, and runs MAIL FROM, RCPT TO, DATA and QUIT, with
// notifications a derived class overrides.
//
// Commands return 0 for success or the failing reply code; -1 stands for a failure of the
// connection itself (a socket error, the peer closing, no reply within the response time-out,
// an over-long reply or one that is no SMTP reply), whose code the notifications receive as
// the socket error. A reply is read to its last line, at most kReplyBufferSize bytes.
//
// Every wait is bounded by the response time-out: the connection's set-up, each reply, and a
// send the peer does not take. An abort event, once set, ends any wait at once; the session
// then ends without QUIT and without notifications (whoever set it knows why).
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <string>

// winuser.h maps SendMessage to SendMessageW; the engine's own SendMessage is meant here.
#ifdef SendMessage
#undef SendMessage
#endif

class CSmtpMail;

class CSmtp {
public:
    static constexpr size_t kReplyBufferSize = 1024;
    static constexpr size_t kMaxHostName = 259;
    static constexpr size_t kMaxSender = 244;
    static constexpr size_t kMaxRecipient = 246;
    static constexpr size_t kMaxPrompt = 259;
    static constexpr size_t kMaxEncodedCredential = 257;
    // MAIL FROM is sent again after a 530 (authentication required) at most this often.
    static constexpr int kMailFromRetries = 2;

    // The port of the system's "SMTP" service entry, else 25.
    CSmtp();
    // A given port, in host order.
    explicit CSmtp(USHORT port);
    virtual ~CSmtp();
    CSmtp(const CSmtp&) = delete;
    CSmtp& operator=(const CSmtp&) = delete;

    virtual int OnWarning(int code, const char* reply);
    virtual int OnError(int code, const char* reply);
    virtual void OnResponse(const char* command, int code, const char* reply);
    // Nonzero to go on sending a long command.
    virtual int OnProgress(const char* data, size_t sent, size_t total);

    BOOL Connect(const char* host);
    int Hello();
    int AuthLogin();
    int MailFrom(const char* address);
    int RcptTo(const char* address);
    int Data(CSmtpMail& message);
    int Quit();
    int SendMessage(CSmtpMail& message);
    // Sends `line` (none: only reads a reply, as for the greeting) and returns the reply code.
    int SendCommand(const char* line);
    // The same for a text that may hold any byte (a message after DATA).
    int SendCommand(const char* line, size_t length);
    void Close();
    int ReportError(int code);
    int ReportWarning(int code);

    // An event (manual reset) whose signal ends the session's waits; null: none.
    void SetAbortEvent(HANDLE event) { abortEvent_ = event; }
    // The abort event ended a wait of this session.
    bool Aborted() const { return aborted_; }

    const std::string& LastReply() const { return lastReply_; }
    bool IsConnected() const { return connected_; }
    // TCP port in host order.
    USHORT Port() const { return ntohs(port_); }

protected:
    // Sets credentials; the password is wiped from memory when replaced or destroyed.
    void SetCredentials(const char* userName, const char* password);

    BOOL ehlo_ = TRUE;
    // How long a reply may take to arrive whole.
    DWORD responseTimeoutMs_ = 30000;
    USHORT port_ = 0;  // network order
    std::string userName_;
    std::string password_;

private:
    int AuthLoginOnce(bool* again);
    bool OpenConnection(const in_addr& address);
    int ReadReply();
    void DiscardPendingInput();
    bool SendAll(const char* line, size_t length);
    // One receive or send as an overlapped operation, finished by the deadline: 0 (`done`
    // bytes; a receive of 0 is the peer's close) or the socket error.
    int Receive(char* data, size_t size, ULONGLONG deadline, size_t* done);
    int SendPiece(const char* data, size_t size, ULONGLONG deadline, size_t* done);
    // Waits for an overlapped operation on the socket until it completes (0), the deadline
    // passes (WSAETIMEDOUT) or the abort event is set (WSAEINTR); one that has not completed
    // is cancelled, and waited for, since it writes into the caller's buffer.
    int Complete(WSAOVERLAPPED* overlapped, ULONGLONG deadline, DWORD* transferred);
    int ConnectionFailure(int socketError);
    void CloseSocket();
    void WipePassword();

    bool winsockStarted_ = false;
    HANDLE abortEvent_ = nullptr;
    bool aborted_ = false;
    HANDLE ioEvent_ = nullptr;  // the overlapped operations' event (manual reset)
    // Input may be waiting that answers no command of ours (a late or over-long reply, lines
    // after a reply's last one): read and dropped before the next command.
    bool pendingInputPossible_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    std::string lastReply_;
    bool connected_ = false;
    bool ehloAccepted_ = false;
    // The socket error behind the last -1, kept apart from the thread's last error, which
    // later calls (the log writer) change.
    int lastSocketError_ = 0;
};
