/*
 * Speaks SMTP over one IPv4 TCP socket, with subclasses supplying the callbacks. Connect resolves
 * the host, makes a time-limited overlapped connect, reads the 220 greeting and runs Hello, which
 * falls back from EHLO to HELO and logs in after an accepted EHLO. SendMessage then runs MAIL
 * FROM, RCPT TO and DATA. Every command goes through SendCommand, which sends in pieces and reads
 * one whole reply through overlapped calls that Complete waits on against a deadline and the abort
 * event. The last reply is kept in lastReply_ and the last socket error in lastSocketError_; Close
 * sends QUIT unless the session was aborted.
 */
#include "Smtp.h"

#include "Base64.h"
#include "SmtpMail.h"

#include <mswsock.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Our name in EHLO and HELO.
constexpr char kHelloHostName[] = "mail.corvella.com";
constexpr size_t kCommandBufferSize = 260;
// Sends go out in pieces of this size, so each piece gets its own time-out.
constexpr size_t kSendPiece = 1024;
// A server that keeps prompting, or a notification that keeps asking to start again, ends
// the login here.
constexpr int kMaxPrompts = 4;
constexpr int kMaxAuthStarts = 3;
// The value a warning callback returns to ask for the login to start again.
constexpr int kNotificationRestart = 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

ULONGLONG Now() { return GetTickCount64(); }

// The socket provider's overlapped connect, looked up once.
LPFN_CONNECTEX ConnectExOf(SOCKET s) {
    // Cached in a static shared by all objects and threads; a failed query stores nothing, so a
    // later socket asks again.
    static std::atomic<LPFN_CONNECTEX> cached{nullptr};
    LPFN_CONNECTEX connectEx = cached.load();
    if (connectEx) return connectEx;
    GUID id = WSAID_CONNECTEX;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &connectEx, sizeof(connectEx), &bytes,
                 nullptr, nullptr) != 0)
        return nullptr;
    cached.store(connectEx);
    return connectEx;
}

}  // namespace

CSmtp::CSmtp() {
    WSADATA data;
    winsockStarted_ = WSAStartup(MAKEWORD(2, 0), &data) == 0;
    servent* entry = winsockStarted_ ? getservbyname("SMTP", "tcp") : nullptr;
    // getservbyname gives its port in network order, and the fallback 25 is converted to match, so
    // port_ is network order in both constructors.
    port_ = entry ? static_cast<USHORT>(entry->s_port) : htons(25);
}

CSmtp::CSmtp(USHORT port) : port_(htons(port)) {
    WSADATA data;
    winsockStarted_ = WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

CSmtp::~CSmtp() {
    // QUIT goes out while the socket library is still started.
    Close();
    WipePassword();
    // The I/O event is made once per object and reused by every connection, so it is closed only
    // here.
    if (ioEvent_) CloseHandle(ioEvent_);
    if (winsockStarted_) WSACleanup();
}

int CSmtp::OnWarning(int, const char*) { return 0; }

int CSmtp::OnError(int, const char*) { return 0; }

void CSmtp::OnResponse(const char*, int, const char*) {}

int CSmtp::OnProgress(const char*, size_t, size_t) { return TRUE; }

void CSmtp::SetCredentials(const char* userName, const char* password) {
    // The previous password is zeroed before its buffer is replaced.
    WipePassword();
    userName_ = userName ? userName : "";
    password_ = password ? password : "";
}

void CSmtp::WipePassword() {
    // SecureZeroMemory is not dropped by the optimizer, so the bytes are really overwritten before
    // the string is cleared.
    if (!password_.empty()) SecureZeroMemory(&password_[0], password_.size());
    password_.clear();
}

BOOL CSmtp::Connect(const char* host) {
    Close();
    // A new connection starts unaborted; the abort event itself stays as the owner set it.
    aborted_ = false;
    if (!host || !*host || std::strlen(host) > kMaxHostName) return FALSE;

    in_addr address = {};
    // A dotted IPv4 address is used as it is; anything else is looked up, and only an IPv4 result
    // is taken.
    address.s_addr = inet_addr(host);
    if (address.s_addr == INADDR_NONE) {
        hostent* entry = gethostbyname(host);
        if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0]) return FALSE;
        std::memcpy(&address, entry->h_addr_list[0], sizeof(address));
    }

    if (!OpenConnection(address)) {
        Close();
        return FALSE;
    }

    // A null command only reads, because the server speaks first; anything but 220 ends the
    // connection.
    int code = SendCommand(nullptr);
    if (code != 220) {
        ReportError(code);
        Close();
        return FALSE;
    }
    if (Hello() != 0) {
        Close();
        return FALSE;
    }
    return TRUE;
}

bool CSmtp::OpenConnection(const in_addr& address) {
    socket_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket_ == INVALID_SOCKET) return false;
    // A new socket has no stray input yet.
    pendingInputPossible_ = false;
    if (!ioEvent_) ioEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LPFN_CONNECTEX connectEx = ConnectExOf(socket_);
    // The overlapped connect wants a bound socket.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (!ioEvent_ || !connectEx || bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        return false;

    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = port_;
    peer.sin_addr = address;
    WSAOVERLAPPED overlapped = {};
    overlapped.hEvent = ioEvent_;
    if (!connectEx(socket_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), nullptr, 0, nullptr, &overlapped)) {
        if (WSAGetLastError() != WSA_IO_PENDING) return false;
        // A host that never answers would otherwise hold the attempt for the system's own
        // connection time-out: minutes, not seconds.
        DWORD ignored = 0;
        if (Complete(&overlapped, Now() + responseTimeoutMs_, &ignored) != 0) return false;
    }
    // What a plain connect leaves behind, which shutdown needs.
    return setsockopt(socket_, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) == 0;
}

int CSmtp::Hello() {
    char line[kCommandBufferSize];
    std::snprintf(line, sizeof(line), "EHLO %s\r\n", kHelloHostName);
    int code = -1;
    ehloAccepted_ = false;
    // With ehlo_ off, HELO goes out directly; with it on, HELO is tried only after EHLO failed.
    if (ehlo_) {
        code = SendCommand(line);
        ehloAccepted_ = code == 250;
    }
    if (!ehloAccepted_) {
        std::swap(line[0], line[1]);  // "EHLO" -> "HELO"
        code = SendCommand(line);
    }
    if (code == 250) {
        connected_ = true;
        // A refused login shows in the log and in the replies to the commands that follow.
        if (ehloAccepted_) AuthLogin();
        return 0;
    }
    ReportError(code);
    return code;
}

int CSmtp::AuthLogin() {
    int result = 0;
    // Example: with kMaxAuthStarts 3, a warning callback that keeps asking for a restart after 535
    // gets three full logins, and the third 535 is returned.
    for (int start = 0; start < kMaxAuthStarts; ++start) {
        bool again = false;
        result = AuthLoginOnce(&again);
        if (!again) return result;
    }
    return result;
}

int CSmtp::AuthLoginOnce(bool* again) {
    // An empty user name means no login, which counts as success.
    if (userName_.empty()) return 0;
    int code = SendCommand("AUTH LOGIN\r\n");
    if (code != 334) {
        ReportWarning(code);
        return code;
    }
    for (int prompts = 0;; ++prompts) {
        // The prompt is the text after "334 ".
        const std::string prompt = lastReply_.size() > 4 ? lastReply_.substr(4) : std::string();
        const std::string* answer = nullptr;
        // After kMaxPrompts prompts, or with a prompt longer than kMaxPrompt, no answer is chosen,
        // and the login ends with 334 reported.
        if (prompts < kMaxPrompts && prompt.size() <= kMaxPrompt) {
            CBase64 decoder;
            // The decoder's output is zero-terminated, so the case-blind comparison stops at the
            // decoded text.
            decoder.Decode(prompt.c_str(), prompt.size());
            const char* decoded = reinterpret_cast<const char*>(decoder.DecodedData());
            if (_stricmp(decoded, "Username:") == 0) {
                answer = &userName_;
            } else if (_stricmp(decoded, "Password:") == 0) {
                answer = &password_;
            }
        }
        if (!answer) {
            ReportError(334);
            return 334;
        }
        std::string line;
        {
            CBase64 encoder;
            encoder.Encode(reinterpret_cast<const unsigned char*>(answer->data()), answer->size());
            if (encoder.EncodedLength() > kMaxEncodedCredential) {
                ReportError(334);
                return 334;
            }
            line.assign(encoder.EncodedText(), encoder.EncodedLength());
            // The encoder's buffer, and the line after sending, are zeroed so that the credential
            // does not stay in memory.
            SecureZeroMemory(const_cast<char*>(encoder.EncodedText()), encoder.EncodedLength());
        }
        line += "\r\n";
        code = SendCommand(line.c_str());
        SecureZeroMemory(&line[0], line.size());
        // 334 again is the next prompt; 235 is a completed login.
        if (code == 334) continue;
        if (code == 235) return 0;
        if (code == 535) {
            int result = ReportWarning(535);
            // A callback result of kNotificationRestart sends AuthLogin round again; any other
            // non-zero result replaces 535 as the code reported and returned.
            if (result == kNotificationRestart) {
                *again = true;
                return 535;
            }
            code = result ? result : 535;
        }
        ReportError(code);
        return code;
    }
}

int CSmtp::MailFrom(const char* address) {
    // Refused before any command goes out; this -1 carries no socket error.
    if (!CSmtpMail::IsSafeAddress(address) || std::strlen(address) > kMaxSender) return -1;
    char line[kCommandBufferSize];
    std::snprintf(line, sizeof(line), "MAIL FROM: <%s>\r\n", address);
    int code = SendCommand(line);
    // 530 asks for authentication first, so the login is run again and the command repeated, up to
    // kMailFromRetries times.
    for (int retry = 0; code == 530 && retry < kMailFromRetries; ++retry) {
        AuthLogin();
        code = SendCommand(line);
    }
    if (code == 250) return 0;
    ReportError(code);
    return code;
}

int CSmtp::RcptTo(const char* address) {
    if (!CSmtpMail::IsSafeAddress(address) || std::strlen(address) > kMaxRecipient) return -1;
    char line[kCommandBufferSize];
    std::snprintf(line, sizeof(line), "RCPT TO: <%s>\r\n", address);
    int code = SendCommand(line);
    // 251 (the server will forward) also counts as accepted.
    if (code == 250 || code == 251) return 0;
    // A refused recipient is reported as a warning here, and SendMessage reports the same code
    // again as an error.
    ReportWarning(code);
    return code;
}

int CSmtp::Data(CSmtpMail& message) {
    int code = SendCommand("DATA\r\n");
    if (code != 354) {
        ReportError(code);
        return code;
    }
    std::string text = message.Compose();
    // A lone dot on its own line ends the message text; the single reply after it says whether the
    // server took the mail.
    text += "\r\n.\r\n";
    code = SendCommand(text.data(), text.size());
    if (code == 250) return 0;
    ReportError(code);
    return code;
}

int CSmtp::Quit() {
    // A session that never finished Hello, or has already ended, sends nothing.
    if (!connected_) return 0;
    int code = SendCommand("QUIT\r\n");
    if (code != 221) ReportError(code);
    // The session counts as ended whatever the reply.
    connected_ = false;
    return code == 221 ? 0 : code;
}

int CSmtp::SendMessage(CSmtpMail& message) {
    if (message.Sender().empty() || message.Recipient().empty()) return -1;
    int code = MailFrom(message.Sender().c_str());
    if (code != 0) return code;
    code = RcptTo(message.Recipient().c_str());
    if (code == 0) return Data(message);
    ReportError(code);
    return code;
}

int CSmtp::SendCommand(const char* line) { return SendCommand(line, line ? std::strlen(line) : 0); }

int CSmtp::SendCommand(const char* line, size_t length) {
    // After an abort every command fails at once with -1, so the exchange unwinds without touching
    // the socket.
    if (aborted_) return ConnectionFailure(WSAEINTR);
    if (socket_ == INVALID_SOCKET) return ConnectionFailure(WSAENOTCONN);
    if (line) {
        // Stale input is read away first, so that the next reply read belongs to this command.
        if (pendingInputPossible_) DiscardPendingInput();
        if (!SendAll(line, length)) return -1;
    }
    int code = ReadReply();
    if (code < 0) return code;
    OnResponse(line, code, lastReply_.c_str());
    return code;
}

void CSmtp::DiscardPendingInput() {
    // A reply that came too late, or lines a server added after its reply.
    pendingInputPossible_ = false;
    for (;;) {
        u_long pending = 0;
        // FIONREAD only looks, so recv is called only while bytes are waiting and the loop ends
        // without a wait.
        if (ioctlsocket(socket_, FIONREAD, &pending) != 0 || pending == 0) return;
        char scrap[kReplyBufferSize];
        if (recv(socket_, scrap, sizeof(scrap), 0) <= 0) return;
    }
}

bool CSmtp::SendAll(const char* line, size_t length) {
    // A peer that stops taking the data fails the send once a time-out has passed without
    // progress; one that takes it slowly does not.
    size_t sent = 0;
    while (sent < length) {
        const size_t piece = length - sent < kSendPiece ? length - sent : kSendPiece;
        size_t done = 0;
        int error = SendPiece(line + sent, piece, Now() + responseTimeoutMs_, &done);
        // A send that completes with no bytes taken counts as a reset connection, or the loop
        // would never advance.
        if (error == 0 && done == 0) error = WSAECONNRESET;
        if (error) {
            ConnectionFailure(error);
            return false;
        }
        sent += done;
        // Progress is reported only for data longer than one piece. Example: 2500 bytes taken
        // whole go out as 1024, 1024 and 452, with callbacks at 1024, 2048 and 2500.
        if (length > kSendPiece && !OnProgress(line, sent, length)) {
            ConnectionFailure(WSAEINTR);
            return false;
        }
    }
    return true;
}

int CSmtp::ReadReply() {
    char buffer[kReplyBufferSize];
    size_t used = 0;
    size_t scanned = 0;    // where the next unexamined line starts
    size_t replyEnd = 0;   // end of the reply's last line, its CR LF excluded
    bool complete = false;
    int failure = 0;
    // A reply that trickles in must be whole by the same deadline.
    const ULONGLONG deadline = Now() + responseTimeoutMs_;
    while (!complete) {
        // A full buffer without a final line means the reply does not fit kReplyBufferSize.
        if (used == sizeof(buffer)) {
            failure = WSAEMSGSIZE;
            break;
        }
        size_t got = 0;
        failure = Receive(buffer + used, sizeof(buffer) - used, deadline, &got);
        if (failure) break;
        // Zero bytes means the peer closed the connection.
        if (got == 0) {
            failure = WSAEDISCON;
            break;
        }
        used += got;
        // A multi-line reply continues while a line's fourth character is a hyphen; it may
        // arrive in any number of pieces.
        for (;;) {
            const char* lf = static_cast<const char*>(std::memchr(buffer + scanned, '\n', used - scanned));
            if (!lf) break;
            size_t end = static_cast<size_t>(lf - buffer);
            size_t lineLength = end - scanned;
            bool continued = lineLength > 3 && buffer[scanned + 3] == '-';
            scanned = end + 1;
            if (!continued) {
                replyEnd = end > 0 && buffer[end - 1] == '\r' ? end - 1 : end;
                complete = true;
                break;
            }
        }
    }
    // An incomplete reply keeps what arrived, so the callbacks can show it.
    lastReply_.assign(buffer, complete ? replyEnd : used);
    // Whatever follows an unfinished reply, or came after a finished one, is not the answer
    // to the next command.
    if (!complete || scanned < used) pendingInputPossible_ = true;
    if (!complete) return ConnectionFailure(failure ? failure : WSAECONNRESET);
    // A reply must start with three digits; anything else fails like a broken connection, with
    // ERROR_INVALID_DATA.
    if (lastReply_.size() < 3 || !IsDigit(lastReply_[0]) || !IsDigit(lastReply_[1]) || !IsDigit(lastReply_[2])) {
        return ConnectionFailure(ERROR_INVALID_DATA);
    }
    // Example: 354 becomes 3 * 100 + 5 * 10 + 4.
    return (lastReply_[0] - '0') * 100 + (lastReply_[1] - '0') * 10 + (lastReply_[2] - '0');
}

int CSmtp::Receive(char* data, size_t size, ULONGLONG deadline, size_t* done) {
    WSABUF buffer = {static_cast<ULONG>(size), data};
    DWORD received = 0, flags = 0;
    WSAOVERLAPPED overlapped = {};
    overlapped.hEvent = ioEvent_;
    // A call that completes at once has filled received itself; only a pending one is waited for.
    if (WSARecv(socket_, &buffer, 1, &received, &flags, &overlapped, nullptr) != 0) {
        const int error = WSAGetLastError();
        if (error != WSA_IO_PENDING) return error;
        if (int failure = Complete(&overlapped, deadline, &received)) return failure;
    }
    *done = received;
    return 0;
}

int CSmtp::SendPiece(const char* data, size_t size, ULONGLONG deadline, size_t* done) {
    WSABUF buffer = {static_cast<ULONG>(size), const_cast<char*>(data)};
    DWORD sent = 0;
    WSAOVERLAPPED overlapped = {};
    overlapped.hEvent = ioEvent_;
    if (WSASend(socket_, &buffer, 1, &sent, 0, &overlapped, nullptr) != 0) {
        const int error = WSAGetLastError();
        if (error != WSA_IO_PENDING) return error;
        if (int failure = Complete(&overlapped, deadline, &sent)) return failure;
    }
    *done = sent;
    return 0;
}

int CSmtp::Complete(WSAOVERLAPPED* overlapped, ULONGLONG deadline, DWORD* transferred) {
    // The abort first: it wins when both are set.
    HANDLE handles[2] = {abortEvent_, overlapped->hEvent};
    // Without an abort event only the I/O event is waited on, at index 0. completed is the wait
    // result that means the I/O event: WAIT_OBJECT_0 + 1 when an abort event exists, WAIT_OBJECT_0
    // otherwise.
    const DWORD first = abortEvent_ ? 0 : 1;
    const DWORD completed = WAIT_OBJECT_0 + 1 - first;
    int failure = 0;
    for (;;) {
        const ULONGLONG now = Now();
        // The wait gets only the time left to the deadline; a deadline already passed counts as a
        // time-out without waiting.
        const DWORD woken = now < deadline ? WaitForMultipleObjects(2 - first, handles + first, FALSE,
                                                                    static_cast<DWORD>(deadline - now))
                                           : WAIT_TIMEOUT;
        if (woken == completed) {
            DWORD flags = 0;
            if (WSAGetOverlappedResult(socket_, overlapped, transferred, FALSE, &flags)) return 0;
            const int error = WSAGetLastError();
            if (error != WSA_IO_INCOMPLETE) return error;
            // A signal an earlier operation left: cleared, and the operation looked at again.
            ResetEvent(overlapped->hEvent);
            if (WSAGetOverlappedResult(socket_, overlapped, transferred, FALSE, &flags)) return 0;
            if (WSAGetLastError() != WSA_IO_INCOMPLETE) return WSAGetLastError();
            continue;
        }
        // The abort marks the object aborted, so later commands fail at once and neither QUIT nor
        // an error log follows.
        if (first == 0 && woken == WAIT_OBJECT_0) {
            aborted_ = true;
            failure = WSAEINTR;
        } else {
            failure = woken == WAIT_TIMEOUT ? WSAETIMEDOUT : static_cast<int>(GetLastError());
        }
        break;
    }
    // The operation is cancelled and waited for because its OVERLAPPED lives on the caller's
    // stack, and the kernel must be done with it before the caller returns.
    CancelIoEx(reinterpret_cast<HANDLE>(socket_), overlapped);
    DWORD ignored = 0, flags = 0;
    WSAGetOverlappedResult(socket_, overlapped, &ignored, TRUE, &flags);
    return failure;
}

int CSmtp::ConnectionFailure(int socketError) {
    // Every socket-level failure gives -1; the cause stays in lastSocketError_ for ReportError and
    // ReportWarning.
    lastSocketError_ = socketError;
    return -1;
}

void CSmtp::Close() {
    // An aborted session owes the server nothing: no QUIT, no wait for its answer.
    if (socket_ != INVALID_SOCKET && connected_ && !aborted_) Quit();
    connected_ = false;
    CloseSocket();
}

void CSmtp::CloseSocket() {
    if (socket_ == INVALID_SOCKET) return;
    shutdown(socket_, SD_BOTH);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

int CSmtp::ReportError(int code) {
    // Nothing is reported after an abort, so a stop leaves no error in the log.
    if (aborted_) return 0;
    if (code == -1) {
        code = lastSocketError_;
        // -1 stands for a socket failure: the code reported is lastSocketError_, and the session
        // is marked ended, so Close sends no QUIT on it.
        connected_ = false;
    }
    return OnError(code, lastReply_.c_str());
}

int CSmtp::ReportWarning(int code) {
    if (aborted_) return 0;
    // Unlike ReportError, a warning leaves the session marked connected.
    if (code == -1) code = lastSocketError_;
    return OnWarning(code, lastReply_.c_str());
}
