/*
 * Holds the fixed frames, computes and places the frame CRC, and routes each request to a handler.
 * A handler that yields a link exchanges through its own Exchange, and a failure on a lost link is
 * reported through the hook. Any other handler is sent to directly, inside an AtomicRequest
 * bracket when atomic is set. The hook is a process-wide atomic function pointer, set by
 * SetLinkLostHook and read on each loss. Commands build a nine-byte frame and accept nothing but
 * the ACK frame.
 */
#include "ControllerMessage.h"
#include "AtomicRequestLock.h"
#include "QXACommSrv.h"
#include "com/Holders.h"
#include <atomic>
#include <cstring>

const BYTE kAckFrame[5] = {0x5A, 0x01, 0x05, 0xC1, 0x93};
const BYTE kNakFrame[5] = {0x5A, 0x01, 0x06, 0x81, 0x92};
const BYTE kEndOfDataFrame[5] = {0x5A, 0x01, 0x03, 0x41, 0x91};
const BYTE kSystemInformationRequest[5] = {0x5A, 0x01, 0x11, 0xC1, 0x9C};
const BYTE kSystemStatusRequest[5] = {0x5A, 0x01, 0x13, 0x40, 0x5D};
const BYTE kSetupRequest[5] = {0x5A, 0x01, 0x04, 0x00, 0x53};
const BYTE kNamesRequest[5] = {0x5A, 0x01, 0x0C, 0x01, 0x95};
const BYTE kEventLogRequest[5] = {0x5A, 0x01, 0x0D, 0xC0, 0x55};
const BYTE kSystemEventsRequest[5] = {0x5A, 0x01, 0x22, 0x81, 0x89};
const BYTE kMessageStatusRequest[5] = {0x5A, 0x01, 0x24, 0x01, 0x8B};
const BYTE kLogoutRequest[5] = {0x5A, 0x01, 0x21, 0xC1, 0x88};

// Each byte is XORed into the low byte of crc, then shifted right eight times, XORing 0xA001
// whenever a 1 bit falls out. Zero bytes of input give 0.
USHORT ComputeMessageCrc(const BYTE* bytes, size_t count) {
    USHORT crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void SetMessageCrc(BYTE* frame, size_t frameLength) {
    // Frames shorter than five bytes (the overhead plus a type byte) are left unchanged.
    if (frameLength < kFrameOverhead + 1) return;
    // The CRC covers the length, type and data bytes, skipping the start byte and the two CRC
    // bytes; for a nine-byte command frame that is bytes 1 to 6, a count of 6.
    USHORT crc = ComputeMessageCrc(frame + 1, frameLength - 3);
    frame[frameLength - 2] = static_cast<BYTE>(crc & 0xFF);
    frame[frameLength - 1] = static_cast<BYTE>(crc >> 8);
}

// A null reply never matches; otherwise all five bytes must be equal.
static bool IsFixed(const BYTE* reply, const BYTE (&fixed)[5]) { return reply && memcmp(reply, fixed, 5) == 0; }
bool ControllerReply::IsAck() const { return IsFixed(bytes_, kAckFrame); }
bool ControllerReply::IsNak() const { return IsFixed(bytes_, kNakFrame); }
bool ControllerReply::IsEndOfData() const { return IsFixed(bytes_, kEndOfDataFrame); }

HRESULT SendControllerRequest(IQXACommHandler* handler, bool atomic, const BYTE* frame, ULONG frameLength,
                              BYTE** reply) {
    if (!handler) return E_FAIL;
    // The handler lives in this process; a reference keeps it alive for the exchange even
    // when the root object lets go of it meanwhile.
    velmora::ComPtr<IQXACommHandler> keep(handler);
    HRESULT hr;
    if (velmora::ComPtr<IQXALink> link = LinkOf(handler)) {
        // The service's own handler: its exchange always runs inside the lock (taken for this
        // request when the caller holds no bracket), so no two frames ever interleave.
        *reply = nullptr;
        hr = link->Exchange(frame, frameLength, reply, false);
        // The hook is told only when the exchange failed and the link reports itself lost.
        if (FAILED(hr) && link->Lost()) NotifyLinkLost(handler);
    } else if (atomic) {
        // The send runs while this AtomicRequest object is alive, that is, until the branch ends.
        AtomicRequest lock(handler);
        hr = handler->SendRequest(const_cast<BYTE*>(frame), frameLength, reply);
    } else {
        hr = handler->SendRequest(const_cast<BYTE*>(frame), frameLength, reply);
    }
    // A success with no buffer becomes E_OUTOFMEMORY, so callers that check SUCCEEDED can always
    // read *reply.
    if (SUCCEEDED(hr) && !*reply) hr = E_OUTOFMEMORY;
    return hr;
}

namespace {
// The pointer is atomic because the hook can be set and read on different threads; null means
// nobody is told.
std::atomic<LinkLostCallback> linkLostHook{nullptr};
}

void SetLinkLostHook(LinkLostCallback hook) { linkLostHook = hook; }

void NotifyLinkLost(IQXACommHandler* handler) {
    // Loading the pointer once into a local means it is tested and called as the same value.
    if (LinkLostCallback hook = linkLostHook.load()) hook(handler);
}

HRESULT SendControllerRequest(IQXACommHandler* handler, bool atomic, const BYTE* frame, ULONG frameLength,
                              ControllerReply* reply) {
    // Receive frees any earlier buffer and hands over the slot, so the ControllerReply owns, and
    // later delete[]s, whatever the handler returns.
    return SendControllerRequest(handler, atomic, frame, frameLength, reply->Receive());
}

HRESULT SendControllerCommand(IQXACommHandler* handler, BYTE command, BYTE parameter1, ULONG parameter2) {
    // The length byte is 5, covering the type plus four data bytes. Only the low 16 bits of
    // parameter2 are sent, high byte first: 0x12345 gives 0x23, 0x45.
    BYTE frame[9] = {kMessageStart, 0x05, cmtCommand, command, parameter1,
                     static_cast<BYTE>((parameter2 >> 8) & 0xFF), static_cast<BYTE>(parameter2 & 0xFF), 0, 0};
    SetMessageCrc(frame, sizeof frame);
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(handler, true, frame, sizeof frame, &reply);
    // A NAK or any other non-ACK reply becomes CO_E_NOT_SUPPORTED, while transport failures pass
    // through unchanged.
    if (SUCCEEDED(hr) && !reply.IsAck()) hr = CO_E_NOT_SUPPORTED;
    return hr;
}
