// One secure session with the controller over UDP: the new-session and secure-session
// exchanges, secure-data requests and the terminate exchange.
//
// Not thread-safe: the network handler serialises Open and Close under its atomic-request
// lock, and its callers bracket requests with that lock. The packet buffers and the sequence
// number are shared by every exchange.
#pragma once
#include "AesCipher.h"
#include "NetworkPacket.h"
#include "UDPSocket.h"
#include "AtomicRequestLock.h"

#include <memory>

// The link's failure codes.
constexpr HRESULT kNetworkSessionNotOpened = static_cast<HRESULT>(0xC003000C);
constexpr HRESULT kNetworkSessionKeyNotMade = static_cast<HRESULT>(0xC00000FF);

struct NetworkTiming {
    DWORD replyTimeoutMs = 3000;
    DWORD controlRetryPauseMs = 1000;  // between tries of a session-control exchange
    int tries = 11;
};

class NetworkSession {
public:
    // `lastSequence` is the number the first packet follows (0: the first packet carries 1).
    explicit NetworkSession(const NetworkTiming& timing = NetworkTiming(), USHORT lastSequence = 0);
    NetworkSession(const NetworkSession&) = delete;
    NetworkSession& operator=(const NetworkSession&) = delete;

    // How an Open failed: the two session failures share one code, and a person needs to know
    // which of them it was.
    enum class OpenFailure {
        none,
        noAddress,   // the host was not resolved, or no socket could be made
        unanswered,  // nothing answered the new-session request
        keyRefused,  // the controller answered it but not the secure-session request
    };

    // Opens the socket and the secure session; on failure the socket is dropped.
    HRESULT Open(const char* host, USHORT port, const BYTE (&privateKey)[kPrivateKeySize]);
    OpenFailure LastOpenFailure() const { return openFailure_; }
    // The terminate exchange, one try, when a socket is open (S_FALSE when none); after an
    // exchange that went unanswered the request is sent without waiting for its answer. The
    // socket and the session key are dropped and the sequence starts again whatever the
    // controller answered.
    HRESULT Close();
    // One frame out, one whole reply frame back (array new; followed by its zero padding).
    // once: a single try instead of the usual tries.
    HRESULT Request(const BYTE* frame, ULONG length, BYTE** reply, bool once = false);

    USHORT LastSequence() const { return sequence_; }
    // True when a request's tries all went unanswered (the session is taken for gone).
    bool Lost() const { return lost_; }
    // While signalled, waits and tries end at once with kLinkAborted (none: never).
    void SetAbortEvent(HANDLE event) { abort_ = event; }

private:
    HRESULT OpenSecureSession(const BYTE (&privateKey)[kPrivateKeySize]);
    HRESULT ExchangeControlPacket(int length, BYTE expectedType, int tries);
    // Waits for the datagram that answers the current sequence number with a packet of the
    // expected type (for secure data: one whole frame): datagrams from anyone but the
    // controller, the controller's late answers to earlier packets and datagrams that are no
    // such answer are dropped, and the wait goes on until the try's time-out.
    HRESULT ReceiveAnswer(BYTE expectedType, int* length);
    bool AnswerIsWhole(int length);
    bool Aborted() const {
        return abort_ && !AtomicRequestLock::ThreadExempt() && WaitForSingleObject(abort_, 0) == WAIT_OBJECT_0;
    }
    // Sleeps ms unless the link is aborted first (false then).
    bool Pause(DWORD ms) const {
        if (!abort_ || AtomicRequestLock::ThreadExempt()) {
            Sleep(ms);
            return true;
        }
        return WaitForSingleObject(abort_, ms) == WAIT_TIMEOUT;
    }
    HRESULT SendSecurePacket(const BYTE* frame, ULONG length);
    HRESULT ReceiveSecurePacket(BYTE** reply);
    USHORT IncrementSequence() { return sequence_ = NextSequence(sequence_); }

    NetworkTiming timing_;
    USHORT sequence_;
    bool lost_ = false;
    OpenFailure openFailure_ = OpenFailure::none;
    bool lastUnanswered_ = false;  // the last exchange got no answer at all
    HANDLE abort_ = nullptr;
    std::unique_ptr<CUDPSocket> socket_;
    AesCipher cipher_;
    BYTE send_[kPacketBufferSize] = {};
    BYTE receive_[kPacketBufferSize] = {};
};
