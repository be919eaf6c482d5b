#include "NetworkSession.h"
#include "com/Holders.h"

#include <cstring>
#include <new>

NetworkSession::NetworkSession(const NetworkTiming& timing, USHORT lastSequence)
    : timing_(timing), sequence_(lastSequence) {}

HRESULT NetworkSession::Open(const char* host, USHORT port, const BYTE (&privateKey)[kPrivateKeySize]) {
    if (!socket_) {
        socket_.reset(new (std::nothrow) CUDPSocket);
        if (!socket_) return E_OUTOFMEMORY;
    }
    HRESULT hr = socket_->Open(host, port) ? OpenSecureSession(privateKey) : E_FAIL;
    if (FAILED(hr)) socket_.reset();
    return hr;
}

HRESULT NetworkSession::OpenSecureSession(const BYTE (&privateKey)[kPrivateKeySize]) {
    memset(send_, 0, sizeof send_);
    WritePacketHeader(send_, IncrementSequence(), nptNewSession);
    if (FAILED(ExchangeControlPacket(kPacketHeaderSize, nptNewSessionReply))) return kNetworkSessionNotOpened;

    // The receive buffer was zeroed before the reply came: a short reply echoes zeros.
    BYTE echo[16];
    memcpy(echo, receive_ + kSessionEchoOffset, sizeof echo);
    BYTE sessionKey[16];
    MakeSessionKey(privateKey, echo, sessionKey);
    HRESULT hr = cipher_.SetKey(sessionKey);
    SecureZeroMemory(sessionKey, sizeof sessionKey);
    if (FAILED(hr)) return kNetworkSessionKeyNotMade;

    memset(send_, 0, sizeof send_);
    const USHORT sequence = IncrementSequence();
    WritePacketHeader(send_, sequence, nptSecureSession);
    memcpy(send_ + kPacketHeaderSize, echo, sizeof echo);
    MaskWithSequence(send_ + kPacketHeaderSize, sizeof echo, sequence);
    if (FAILED(cipher_.Encrypt(send_ + kPacketHeaderSize, sizeof echo))) return kNetworkSessionKeyNotMade;
    if (FAILED(ExchangeControlPacket(kPacketHeaderSize + sizeof echo, nptSecureSessionAck)))
        return kNetworkSessionNotOpened;
    return S_OK;
}

HRESULT NetworkSession::Close() {
    HRESULT hr = S_FALSE;
    if (socket_) {
        memset(send_, 0, sizeof send_);
        WritePacketHeader(send_, IncrementSequence(), nptTerminate);
        hr = ExchangeControlPacket(kPacketHeaderSize, nptTerminateAck);
    }
    socket_.reset();
    cipher_.Reset();
    sequence_ = 0;
    return hr;
}

HRESULT NetworkSession::ExchangeControlPacket(int length, BYTE expectedType) {
    if (!socket_) return E_UNEXPECTED;
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < timing_.tries; ++attempt) {
        hr = socket_->SendTo(send_, length);
        int received = 0;
        if (SUCCEEDED(hr)) hr = ReceiveAnswer(&received);
        if (SUCCEEDED(hr) && PacketType(receive_) != expectedType) hr = E_UNEXPECTED;
        if (SUCCEEDED(hr)) return hr;
        if (attempt + 1 < timing_.tries) Sleep(timing_.controlRetryPauseMs);
    }
    return hr;
}

HRESULT NetworkSession::ReceiveAnswer(int* length) {
    const ULONGLONG deadline = GetTickCount64() + timing_.replyTimeoutMs;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return kNoDatagramReply;
        memset(receive_, 0, sizeof receive_);
        sockaddr_in from = {};
        HRESULT hr = socket_->Receive(receive_, sizeof receive_, length, &from, static_cast<DWORD>(deadline - now));
        if (hr == kNoDatagramReply) return hr;
        // Only the controller's own datagrams count; anyone else's leave the try waiting.
        if (from.sin_family == AF_INET && !socket_->IsPeer(from)) continue;
        if (FAILED(hr)) return hr;
        if (*length < static_cast<int>(kPacketHeaderSize)) return E_FAIL;
        // An answer to an earlier packet that came after its try gave up.
        if (PacketSequence(receive_) != sequence_) continue;
        return S_OK;
    }
}

HRESULT NetworkSession::Request(const BYTE* frame, ULONG length, BYTE** reply) {
    if (!socket_ || !cipher_.HasKey()) return E_FAIL;
    if (!frame || length == 0 || length > kMaxSecureFrameLength) return E_INVALIDARG;
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < timing_.tries; ++attempt) {
        hr = SendSecurePacket(frame, length);
        if (SUCCEEDED(hr)) hr = ReceiveSecurePacket(reply);
        if (SUCCEEDED(hr)) return hr;
    }
    return hr;
}

HRESULT NetworkSession::SendSecurePacket(const BYTE* frame, ULONG length) {
    memset(send_, 0, sizeof send_);
    const USHORT sequence = IncrementSequence();
    WritePacketHeader(send_, sequence, nptSecureData);
    memcpy(send_ + kPacketHeaderSize, frame, length);
    const size_t padded = PaddedLength(length);
    MaskWithSequence(send_ + kPacketHeaderSize, padded, sequence);
    RETURN_IF_FAILED(cipher_.Encrypt(send_ + kPacketHeaderSize, padded));
    return socket_->SendTo(send_, static_cast<int>(kPacketHeaderSize + padded));
}

HRESULT NetworkSession::ReceiveSecurePacket(BYTE** reply) {
    int received = 0;
    RETURN_IF_FAILED(ReceiveAnswer(&received));
    if (PacketType(receive_) != nptSecureData) return E_UNEXPECTED;
    const size_t payload = size_t(received) - kPacketHeaderSize;
    if (payload < kShortestFrameLength || payload > kMaxSecureFrameLength) return E_FAIL;
    // A last partial block is made whole with the zeroed rest of the buffer.
    const size_t padded = PaddedLength(payload);
    BYTE* bytes = receive_ + kPacketHeaderSize;
    RETURN_IF_FAILED(cipher_.Decrypt(bytes, padded));
    MaskWithSequence(bytes, padded, sequence_);
    if (!IsWholeFrame(bytes, payload)) return E_FAIL;
    BYTE* copy = new (std::nothrow) BYTE[payload];
    if (!copy) return E_OUTOFMEMORY;
    memcpy(copy, bytes, payload);
    *reply = copy;
    return S_OK;
}
