/*
 * Provides packet helpers: the four-byte header (sequence low byte, high byte, type, zero),
 * payload padding and sequence masking, session key derivation, the key's text form and its
 * parsing, and a check for a whole controller frame.
 */
#include "NetworkPacket.h"
#include "ControllerMessage.h"

#include <cstdio>
#include <cstring>

const BYTE kFactoryPrivateKey[kPrivateKeySize] = {0x3C, 0xA7, 0x19, 0xE2, 0x5B, 0x04, 0xD8, 0x6F,
                                                  0x91, 0x2E, 0xC5, 0x7A, 0xB3, 0x48, 0x0D, 0x66};

// The sequence wraps from 0xFFFF to 1, skipping 0.
USHORT NextSequence(USHORT sequence) { return sequence == 0xFFFF ? 1 : static_cast<USHORT>(sequence + 1); }

void WritePacketHeader(BYTE* packet, USHORT sequence, BYTE type) {
    packet[0] = static_cast<BYTE>(sequence & 0xFF);
    packet[1] = static_cast<BYTE>(sequence >> 8);
    packet[2] = type;
    packet[3] = 0;
}

USHORT PacketSequence(const BYTE* packet) { return static_cast<USHORT>(packet[0] | (packet[1] << 8)); }

BYTE PacketType(const BYTE* packet) { return packet[2]; }

// Rounds up to a multiple of 16: 17 gives 32, 16 stays 16, and 0 stays 0.
size_t PaddedLength(size_t length) { return (length + 15) / 16 * 16; }

void MaskWithSequence(BYTE* payload, size_t length, USHORT sequence) {
    // Only whole 16-byte blocks are masked, leaving a trailing partial block as it is. Masking
    // twice with the same sequence restores the bytes.
    for (size_t block = 0; block + 16 <= length; block += 16) {
        payload[block] ^= static_cast<BYTE>(sequence & 0xFF);
        payload[block + 1] ^= static_cast<BYTE>(sequence >> 8);
    }
}

void MakeSessionKey(const BYTE (&privateKey)[kPrivateKeySize], const BYTE* sessionId, BYTE (&sessionKey)[16]) {
    memcpy(sessionKey, privateKey, 16);
    // The session key is the first 16 key bytes, with each session-id byte XORed in from byte 11
    // on.
    for (size_t i = 0; i < kSessionIdSize; ++i) sessionKey[11 + i] ^= sessionId[i];
}

std::wstring FormatPrivateKey(const BYTE (&key)[kPrivateKeySize]) {
    // Each byte takes three characters, two digits and a dash; the last byte's third slot holds
    // the terminator.
    wchar_t text[3 * kPrivateKeySize] = {};
    for (size_t i = 0; i < kPrivateKeySize; ++i)
        swprintf(text + 3 * i, 4, i + 1 < kPrivateKeySize ? L"%.2X-" : L"%.2X", unsigned(key[i]));
    return text;
}

namespace {

BYTE HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<BYTE>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<BYTE>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<BYTE>(c - 'a' + 10);
    // A character that is not a hex digit counts as 0.
    return 0;
}

}  // namespace

HRESULT ParsePrivateKey(const char* text, BYTE (&key)[kPrivateKeySize]) {
    // A null text leaves the key unchanged and succeeds.
    if (!text) return S_OK;
    BYTE taken[kPrivateKeySize];
    size_t count = 0;
    const char* p = text;
    while (*p) {
        while (*p == '-') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != '-') ++p;
        // Runs of dashes are skipped. Each group must be exactly two characters, and more groups
        // than key bytes fail: "0A--FF" gives 0x0A, 0xFF.
        if (p - start != 2 || count == kPrivateKeySize) return E_FAIL;
        taken[count++] = static_cast<BYTE>(16 * HexValue(start[0]) + HexValue(start[1]));
    }
    // Groups are gathered in taken first, so a failure leaves the key unchanged. Fewer groups
    // replace only the leading bytes.
    memcpy(key, taken, count);
    return S_OK;
}

bool IsWholeFrame(const BYTE* bytes, size_t length) {
    if (length < kShortestFrameLength || bytes[0] != kMessageStart || bytes[1] == 0) return false;
    const size_t frameLength = size_t(bytes[1]) + kFrameOverhead;
    if (frameLength > length) return false;
    // The CRC covers the length byte plus the bytes[1] bytes that follow it, ending just before
    // the two CRC bytes.
    USHORT crc = ComputeMessageCrc(bytes + 1, size_t(bytes[1]) + 1);
    return bytes[frameLength - 2] == (crc & 0xFF) && bytes[frameLength - 1] == (crc >> 8);
}
