// The controller's frame: 5A, length n (type + data), type, n-1 data bytes, CRC low, CRC high.
// Every exchange with the controller goes through SendControllerRequest or SendControllerCommand.
#pragma once
#include <windows.h>
#include <cstddef>

struct IQXACommHandler;

enum ControllerMessageType : BYTE {
    cmtEndOfData = 0x03,
    cmtRequestSetup = 0x04,
    cmtAck = 0x05,
    cmtNak = 0x06,
    cmtNameData = 0x0B,
    cmtRequestNames = 0x0C,
    cmtRequestEventLog = 0x0D,
    cmtCommand = 0x0F,
    cmtSetTime = 0x10,
    cmtRequestSystemInformation = 0x11,
    cmtRequestSystemStatus = 0x13,
    cmtSystemStatus = 0x14,
    cmtRequestZoneStatus = 0x15,
    cmtZoneStatus = 0x16,
    cmtRequestUnitStatus = 0x17,
    cmtUnitStatus = 0x18,
    cmtRequestTemperatureSensorStatus = 0x19,
    cmtRequestThermostatStatus = 0x1E,
    cmtLogin = 0x20,
    cmtLogout = 0x21,
    cmtRequestSystemEvents = 0x22,
    cmtRequestMessageStatus = 0x24,
    cmtMessageStatus = 0x25,
    cmtRequestAudioZoneStatus = 0x31,
    cmtRequestAudioSourceMetadata = 0x33,
};

constexpr BYTE kMessageStart = 0x5A;
constexpr size_t kFrameOverhead = 4;  // start, length, CRC low, CRC high

// Fixed frames, CRC included.
extern const BYTE kAckFrame[5];
extern const BYTE kNakFrame[5];
extern const BYTE kEndOfDataFrame[5];
extern const BYTE kSystemInformationRequest[5];
extern const BYTE kSystemStatusRequest[5];
extern const BYTE kSetupRequest[5];
extern const BYTE kNamesRequest[5];
extern const BYTE kEventLogRequest[5];
extern const BYTE kSystemEventsRequest[5];
extern const BYTE kMessageStatusRequest[5];
extern const BYTE kLogoutRequest[5];

// CRC-16/ARC: reflected polynomial 0xA001, initial 0, no final XOR.
USHORT ComputeMessageCrc(const BYTE* bytes, size_t count);
// Stores the CRC of bytes 1 .. frameLength-3 in the last two bytes, low byte first.
void SetMessageCrc(BYTE* frame, size_t frameLength);

// A reply frame as the handler returned it: owns the buffer (array new) and reads it only
// within the length that its own length byte gives.
class ControllerReply {
public:
    ControllerReply() = default;
    ~ControllerReply() { delete[] bytes_; }
    ControllerReply(const ControllerReply&) = delete;
    ControllerReply& operator=(const ControllerReply&) = delete;

    BYTE** Receive() { Reset(); return &bytes_; }
    void Reset() { delete[] bytes_; bytes_ = nullptr; }
    const BYTE* Bytes() const { return bytes_; }
    bool Empty() const { return bytes_ == nullptr; }

    size_t FrameLength() const { return bytes_ ? bytes_[1] + kFrameOverhead : 0; }
    BYTE Type() const { return bytes_ ? bytes_[2] : 0; }
    // Number of data bytes after the type byte.
    size_t DataCount() const { return bytes_ && bytes_[1] > 0 ? bytes_[1] - 1u : 0; }
    // Data byte k (d0 is frame byte 3); only valid for k < DataCount().
    BYTE Data(size_t k) const { return bytes_[3 + k]; }
    // A data frame of this type with at least minData data bytes.
    bool Is(BYTE type, size_t minData) const { return bytes_ && Type() == type && DataCount() >= minData; }
    bool IsAck() const;
    bool IsNak() const;
    bool IsEndOfData() const;

private:
    BYTE* bytes_ = nullptr;
};

// One request frame, one reply frame; with atomic set, inside the handler's atomic-request lock.
// A null handler fails at once with E_FAIL.
HRESULT SendControllerRequest(IQXACommHandler* handler, bool atomic, const BYTE* frame, ULONG frameLength,
                              BYTE** reply);
HRESULT SendControllerRequest(IQXACommHandler* handler, bool atomic, const BYTE* frame, ULONG frameLength,
                              ControllerReply* reply);
// Told when a request's tries all went unanswered (the handler counts as lost): the root object
// opens the link again before the next request. Called on the requesting thread, outside any
// lock of the link's own (the caller's own bracket may still be held).
using LinkLostCallback = void (*)(IQXACommHandler* handler);
void SetLinkLostHook(LinkLostCallback hook);
void NotifyLinkLost(IQXACommHandler* handler);
// A command frame that the controller must acknowledge; anything but ACK is CO_E_NOT_SUPPORTED.
HRESULT SendControllerCommand(IQXACommHandler* handler, BYTE command, BYTE parameter1, ULONG parameter2);
