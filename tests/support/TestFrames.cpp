/*
 * Builds controller frames and converts bytes to and from spaced hex text, so tests can compare
 * frames as strings.
 */
#include "TestFrames.h"
#include <cstdio>
#include <cstdlib>

std::string Hex(const BYTE* bytes, size_t count) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

Bytes FromHex(const char* text) {
    Bytes bytes;
    for (const char* p = text; *p;) {
        if (*p == ' ') { ++p; continue; }
        char digits[3] = {p[0], p[1], 0};
        bytes.push_back(static_cast<BYTE>(std::strtoul(digits, nullptr, 16)));
        p += 2;
    }
    return bytes;
}

// Reflected CRC-16 with polynomial 0xA001, starting from zero, processed one bit at a time.
static USHORT Crc(const BYTE* p, size_t n) {
    USHORT crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

Bytes Frame(const Bytes& body) {
    Bytes frame;
    frame.push_back(0x5A);
    frame.push_back(static_cast<BYTE>(body.size()));
    for (BYTE b : body) frame.push_back(b);
    // The CRC covers the length byte and body but not the 0x5A start byte; it is appended low byte
    // first.
    USHORT crc = Crc(frame.data() + 1, frame.size() - 1);
    frame.push_back(crc & 0xFF);
    frame.push_back(crc >> 8);
    return frame;
}

