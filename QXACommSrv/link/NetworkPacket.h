// The network link's wire format: the packet header, the sequence number and its mask, the
// session key, the private key's text form and the check of a decrypted reply frame.
//
// Packet: sequence number (2 bytes, low byte first), type, a reserved 0, then the payload.
// Secure data carries one controller frame zero-padded to whole 16-byte blocks, each block's
// bytes 0 and 1 XORed with the sequence number's low and high byte, then encrypted.
#pragma once
#include <windows.h>
#include <cstddef>
#include <string>

constexpr size_t kPacketHeaderSize = 4;
constexpr size_t kPacketBufferSize = 256;
// The longest frame whose padded blocks fit a packet buffer after the header.
constexpr size_t kMaxSecureFrameLength = 240;
constexpr size_t kShortestFrameLength = 5;
constexpr size_t kPrivateKeySize = 16;
constexpr size_t kSessionIdSize = 5;
// The new-session reply's bytes echoed in the secure-session request start here (datagram
// offset); the session identifier is the first five of them.
constexpr size_t kSessionEchoOffset = 6;

enum NetworkPacketType : BYTE {
    nptNewSession = 0x01,
    nptNewSessionReply = 0x02,
    nptSecureSession = 0x03,
    nptSecureSessionAck = 0x04,
    nptTerminate = 0x05,
    nptTerminateAck = 0x06,
    nptSecureData = 0x10,
};

// The private key a handler starts with when no setting names another: known to anyone who
// has a controller, so a handler using it warns.
extern const BYTE kFactoryPrivateKey[kPrivateKeySize];

// 0 is never sent: 0xFFFF is followed by 1.
USHORT NextSequence(USHORT sequence);

void WritePacketHeader(BYTE* packet, USHORT sequence, BYTE type);
USHORT PacketSequence(const BYTE* packet);
BYTE PacketType(const BYTE* packet);

// Rounded up to whole cipher blocks.
size_t PaddedLength(size_t length);
// XORs bytes 0 and 1 of every 16-byte block of `length` bytes (a multiple of 16) with the
// sequence number's low and high byte; applying it twice restores the bytes.
void MaskWithSequence(BYTE* payload, size_t length, USHORT sequence);

// Bytes 0-10 of the private key; bytes 11-15 XORed with the session identifier in order.
void MakeSessionKey(const BYTE (&privateKey)[kPrivateKeySize], const BYTE* sessionId, BYTE (&sessionKey)[16]);

// Two-digit upper-case hexadecimal bytes joined by "-" (47 characters).
std::wstring FormatPrivateKey(const BYTE (&key)[kPrivateKeySize]);
// Tokens between runs of "-" (leading and trailing ones ignored), each exactly two characters,
// a character that is no hexadecimal digit counting as 0. The N bytes taken replace the first
// N of the key. A token of another length or a seventeenth token is E_FAIL and changes
// nothing; an empty text changes nothing.
HRESULT ParsePrivateKey(const char* text, BYTE (&key)[kPrivateKeySize]);

// A whole controller frame within `length` bytes: start byte, a length byte that fits,
// the right CRC.
bool IsWholeFrame(const BYTE* bytes, size_t length);
