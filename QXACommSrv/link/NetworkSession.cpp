#include "NetworkSession.h"
#include "com/Holders.h"

#include <cstring>
#include <new>

NetworkSession::NetworkSession(const NetworkTiming& timing, USHORT lastSequence)
    : timing_(timing), sequence_(lastSequence) {}

HRESULT NetworkSession::Open(const char* host, USHORT port, const BYTE (&privateKey)[kPrivateKeySize]) {
    lost_ = false;
    openFailure_ = OpenFailure::none;
    if (!socket_) {
        socket_.reset(new (std::nothrow) CUDPSocket);
        if (!socket_) return E_OUTOFMEMORY;
    }
    HRESULT hr = E_FAIL;
    if (socket_->Open(host, port))
        hr = OpenSecureSession(privateKey);
    else
        openFailure_ = OpenFailure::noAddress;
    if (FAILED(hr)) socket_.reset();
    if (Aborted()) {
        openFailure_ = OpenFailure::none;
        return kLinkAborted;
    }
    return hr;
}

HRESULT NetworkSession::OpenSecureSession(const BYTE (&privateKey)[kPrivateKeySize]) {
    memset(send_, 0, sizeof send_);
    WritePacketHeader(send_, IncrementSequence(), nptNewSession);
    if (FAILED(ExchangeControlPacket(kPacketHeaderSize, nptNewSessionReply, timing_.tries))) {
        openFailure_ = OpenFailure::unanswered;
        return kNetworkSessionNotOpened;
    }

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
    // The controller has just answered: one that does not answer this holds another key, and
    // asking again would only make the start wait for the same refusal.
    if (FAILED(ExchangeControlPacket(kPacketHeaderSize + sizeof echo, nptSecureSessionAck, 1))) {
        openFailure_ = OpenFailure::keyRefused;
        return kNetworkSessionNotOpened;
    }
    return S_OK;
}

HRESULT NetworkSession::Close() {
    HRESULT hr = S_FALSE;
    if (socket_) {
        memset(send_, 0, sizeof send_);
        WritePacketHeader(send_, IncrementSequence(), nptTerminate);
        if (lastUnanswered_ || Aborted()) {
            // A controller that has just let a request go unanswered is not waited for again:
            // the request goes out once, and the silence is what is reported.
            hr = socket_->SendTo(send_, kPacketHeaderSize);
            if (SUCCEEDED(hr)) hr = Aborted() ? kLinkAborted : kNoDatagramReply;
        } else
            hr = ExchangeControlPacket(kPacketHeaderSize, nptTerminateAck, 1);
    }
    lost_ = false;
    lastUnanswered_ = false;
    socket_.reset();
    cipher_.Reset();
    sequence_ = 0;
    return hr;
}

HRESULT NetworkSession::ExchangeControlPacket(int length, BYTE expectedType, int tries) {
    if (!socket_) return E_UNEXPECTED;
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (Aborted()) return kLinkAborted;
        hr = socket_->SendTo(send_, length);
        int received = 0;
        if (SUCCEEDED(hr)) hr = ReceiveAnswer(expectedType, &received);
        if (SUCCEEDED(hr)) return hr;
        if (attempt + 1 < tries && !Pause(timing_.controlRetryPauseMs)) return kLinkAborted;
    }
    return hr;
}

bool NetworkSession::AnswerIsWhole(int length) {
    if (PacketType(receive_) != nptSecureData) return false;
    const size_t payload = size_t(length) - kPacketHeaderSize;
    if (payload < kShortestFrameLength || payload > kMaxSecureFrameLength) return false;
    // Decrypted in a copy: a datagram that turns out to be no frame leaves the buffer to the
    // next one. A last partial block is made whole with the zeroed rest of the buffer.
    BYTE bytes[kPacketBufferSize];
    const size_t padded = PaddedLength(payload);
    memcpy(bytes, receive_ + kPacketHeaderSize, padded);
    if (FAILED(cipher_.Decrypt(bytes, padded))) return false;
    MaskWithSequence(bytes, padded, sequence_);
    const bool whole = IsWholeFrame(bytes, payload);
    if (whole) memcpy(receive_ + kPacketHeaderSize, bytes, padded);
    SecureZeroMemory(bytes, sizeof bytes);
    return whole;
}

HRESULT NetworkSession::ReceiveAnswer(BYTE expectedType, int* length) {
    const ULONGLONG deadline = GetTickCount64() + timing_.replyTimeoutMs;
    HRESULT refused = kNoDatagramReply;  // what a try that saw only refused answers reports
    for (;;) {
        if (Aborted()) return kLinkAborted;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            lastUnanswered_ = refused == kNoDatagramReply;
            return refused;
        }
        // Short slices, so that an abort ends the wait soon.
        DWORD slice = static_cast<DWORD>(deadline - now);
        if (abort_ && slice > 100) slice = 100;
        memset(receive_, 0, sizeof receive_);
        sockaddr_in from = {};
        HRESULT hr = socket_->Receive(receive_, sizeof receive_, length, &from, slice);
        if (hr == kNoDatagramReply) continue;
        // Only the controller's own datagrams count; anyone else's leave the try waiting.
        if (from.sin_family == AF_INET && !socket_->IsPeer(from)) continue;
        if (FAILED(hr)) {
            if (hr == HRESULT_FROM_WIN32(WSAEMSGSIZE)) continue;  // no packet of ours is that long
            return hr;
        }
        if (*length < static_cast<int>(kPacketHeaderSize)) continue;
        // An answer to an earlier packet that came after its try gave up.
        if (PacketSequence(receive_) != sequence_) continue;
        lastUnanswered_ = false;
        // The right number but not the answer asked for: dropped, the try goes on waiting.
        if (PacketType(receive_) != expectedType) {
            refused = E_UNEXPECTED;
            continue;
        }
        if (expectedType == nptSecureData && !AnswerIsWhole(*length)) {
            refused = E_FAIL;
            continue;
        }
        return S_OK;
    }
}

HRESULT NetworkSession::Request(const BYTE* frame, ULONG length, BYTE** reply, bool once) {
    if (!socket_ || !cipher_.HasKey()) return E_FAIL;
    if (!frame || length == 0 || length > kMaxSecureFrameLength) return E_INVALIDARG;
    HRESULT hr = E_FAIL;
    const int tries = once ? 1 : timing_.tries;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (Aborted()) return kLinkAborted;
        hr = SendSecurePacket(frame, length);
        if (SUCCEEDED(hr)) hr = ReceiveSecurePacket(reply);
        if (SUCCEEDED(hr)) {
            lost_ = false;
            return hr;
        }
    }
    // Every try unanswered: the controller has let the session go (or is gone). The root object
    // opens it again before the next request.
    if (hr == kNoDatagramReply && !once) lost_ = true;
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
    // The answer is checked (and decrypted) by the wait: only one whole frame ends it.
    RETURN_IF_FAILED(ReceiveAnswer(nptSecureData, &received));
    const size_t payload = size_t(received) - kPacketHeaderSize;
    BYTE* copy = new (std::nothrow) BYTE[payload];
    if (!copy) return E_OUTOFMEMORY;
    memcpy(copy, receive_ + kPacketHeaderSize, payload);
    *reply = copy;
    return S_OK;
}
