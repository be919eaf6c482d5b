// Name records: what the controller calls its objects and the local friendly names, as the names
// download receives them and as the streams Names.2/Names and FriendlyNames.2/FriendlyNames keep
// them (little-endian, back to back: type 4 bytes, number 2, [display 4,] text length 4, text).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct NameRecord {
    ULONG type = 0;     // 1 zone, 2 unit, 3 button, 4 code, 5 area, 6 thermostat, 7 message, 254/255 audio
    USHORT number = 0;
    ULONG display = 1;  // friendly names only
    std::string text;   // ANSI
};

// The name record in a reply frame of the names download: name type, number (one byte in the
// 16- and 19-byte forms, else two, high byte first), text to its first zero or the end of the
// data, never into the CRC. False for a frame too short to hold type and number.
bool ParseNameFrame(const BYTE* frame, size_t frameLength, NameRecord* record);

// The records of a stream's bytes, up to the end of the stream or the first record cut short
// (the normal end), except a friendly-names record cut after its type: E_UNEXPECTED. A text
// length is never taken beyond the bytes left.
HRESULT ParseNameStream(const std::vector<BYTE>& bytes, bool friendly, std::vector<NameRecord>* records);
void AppendNameRecord(const NameRecord& record, bool friendly, std::vector<BYTE>* bytes);
