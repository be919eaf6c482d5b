/*
 * Reads name records from two sources, the reply frames of the names download and the bytes a
 * names stream keeps, and writes records back in the stream's layout. Take and Put copy each
 * fixed-size field byte for byte in the machine's order. ParseNameStream and AppendNameRecord
 * mirror each other field for field, so a friendly flag given to one must match the other.
 */
#include "NameRecords.h"

#include <cstring>

namespace {

template <class T>
bool Take(const std::vector<BYTE>& bytes, size_t* at, T* value) {
    // Subtracting first never underflows: `at` only grows by what was taken, so it stays within
    // the size.
    if (bytes.size() - *at < sizeof(T)) return false;
    std::memcpy(value, bytes.data() + *at, sizeof(T));
    *at += sizeof(T);
    return true;
}

template <class T>
void Put(std::vector<BYTE>* bytes, T value) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    bytes->insert(bytes->end(), p, p + sizeof(T));
}

}  // namespace

bool ParseNameFrame(const BYTE* frame, size_t frameLength, NameRecord* record) {
    // 5A, n, 0B, name type, number (1 or 2 bytes), text ..., CRC low, CRC high
    if (!frame || frameLength < 6) return false;
    const size_t n = frame[1];
    // The n bytes from the command byte on, plus the start, the length and two CRC bytes: n 16
    // needs 20 bytes, with the CRC at 18 and 19.
    if (n + 4 > frameLength) return false;
    const size_t dataEnd = 3 + (n - 1);  // first byte after the data: the CRC
    const bool shortNumber = n == 16 || n == 19;
    size_t at = 3;
    // Type plus a one-byte number in the short forms, else type plus two bytes.
    if (at + (shortNumber ? 2 : 3) > dataEnd) return false;
    record->type = frame[at++];
    if (shortNumber) {
        record->number = frame[at++];
    } else {
        record->number = static_cast<USHORT>(frame[at] << 8 | frame[at + 1]);
        at += 2;
    }
    size_t end = at;
    while (end < dataEnd && frame[end] != 0) ++end;
    record->text.assign(reinterpret_cast<const char*>(frame + at), end - at);
    // A frame carries no display flag, so every downloaded name is shown.
    record->display = 1;
    return true;
}

HRESULT ParseNameStream(const std::vector<BYTE>& bytes, bool friendly, std::vector<NameRecord>* records) {
    records->clear();
    size_t at = 0;
    for (;;) {
        NameRecord record;
        ULONG length = 0;
        // A record cut by the stream's end is where the names end; a friendly name cut after its
        // type lost its fields.
        if (!Take(bytes, &at, &record.type)) return S_OK;
        bool whole = Take(bytes, &at, &record.number) && (!friendly || Take(bytes, &at, &record.display)) &&
                     Take(bytes, &at, &length) && length <= bytes.size() - at;
        // Records read before a friendly name cut short stay in `records`.
        if (!whole) return friendly ? E_UNEXPECTED : S_OK;
        record.text.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
        records->push_back(std::move(record));
    }
}

void AppendNameRecord(const NameRecord& record, bool friendly, std::vector<BYTE>* bytes) {
    Put(bytes, record.type);
    Put(bytes, record.number);
    if (friendly) Put(bytes, record.display);
    Put(bytes, static_cast<ULONG>(record.text.size()));
    bytes->insert(bytes->end(), record.text.begin(), record.text.end());
}
