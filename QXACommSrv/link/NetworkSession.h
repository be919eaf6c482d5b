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

    // Opens the socket and the secure session; on failure the socket is dropped.
    HRESULT Open(const char* host, USHORT port, const BYTE (&privateKey)[kPrivateKeySize]);
    // The terminate exchange when a socket is open (S_FALSE when none); the socket and the
    // session key are dropped and the sequence starts again whatever the controller answered.
    HRESULT Close();
    // One frame out, one whole reply frame back (array new; followed by its zero padding).
    HRESULT Request(const BYTE* frame, ULONG length, BYTE** reply);

    USHORT LastSequence() const { return sequence_; }

private:
    HRESULT OpenSecureSession(const BYTE (&privateKey)[kPrivateKeySize]);
    HRESULT ExchangeControlPacket(int length, BYTE expectedType);
    // Waits for the datagram that answers the current sequence number: datagrams from anyone
    // but the controller, and the controller's late answers to earlier packets, are dropped.
    HRESULT ReceiveAnswer(int* length);
    HRESULT SendSecurePacket(const BYTE* frame, ULONG length);
    HRESULT ReceiveSecurePacket(BYTE** reply);
    USHORT IncrementSequence() { return sequence_ = NextSequence(sequence_); }

    NetworkTiming timing_;
    USHORT sequence_;
    std::unique_ptr<CUDPSocket> socket_;
    AesCipher cipher_;
    BYTE send_[kPacketBufferSize] = {};
    BYTE receive_[kPacketBufferSize] = {};
};
