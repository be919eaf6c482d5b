// A compound file's layout as the tests read it for themselves, to damage one on purpose: 512-byte
// sectors, the first sector of the sector table as the header names it, chains followed through
// it, small streams through the small-sector table and the root entry's chain. Enough for the
// files the platform's storage writes for the tests, no more.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace cfl {

using Bytes = std::vector<BYTE>;

inline ULONG At(const Bytes& b, size_t offset) {
    ULONG v;
    memcpy(&v, &b[offset], 4);
    return v;
}
inline void Put(Bytes* b, size_t offset, ULONG v) { memcpy(&(*b)[offset], &v, 4); }
inline size_t SectorOffset(ULONG sector) { return (static_cast<size_t>(sector) + 1) * 512; }
inline ULONG TableSector(const Bytes& b) { return At(b, 0x4C); }
inline ULONG SmallTableSector(const Bytes& b) { return At(b, 0x3C); }
inline ULONG Next(const Bytes& b, ULONG sector) { return At(b, SectorOffset(TableSector(b)) + 4 * sector); }
inline void SetNext(Bytes* b, ULONG sector, ULONG next) { Put(b, SectorOffset(TableSector(*b)) + 4 * sector, next); }
inline std::vector<ULONG> ChainFrom(const Bytes& b, ULONG start) {
    std::vector<ULONG> chain;
    for (ULONG s = start; s < 0xFFFFFFFA && chain.size() < 1000; s = Next(b, s)) chain.push_back(s);
    return chain;
}
inline std::vector<ULONG> DirectorySectors(const Bytes& b) { return ChainFrom(b, At(b, 0x30)); }
// The chain of the directory entry at `index` (the root entry's is the small-stream area's).
inline std::vector<ULONG> EntryChain(const Bytes& b, ULONG index) {
    const std::vector<ULONG> dir = DirectorySectors(b);
    return ChainFrom(b, At(b, SectorOffset(dir[index / 4]) + (index % 4) * 128 + 0x74));
}
inline void ZeroSector(Bytes* b, ULONG sector) { memset(&(*b)[SectorOffset(sector)], 0, 512); }

// A directory entry: its name, start sector and size.
struct Entry {
    std::wstring name;
    ULONG start = 0, size = 0;
};
inline size_t EntryOffset(const Bytes& b, ULONG index) {
    return SectorOffset(DirectorySectors(b)[index / 4]) + (index % 4) * 128;
}
inline Entry EntryAt(const Bytes& b, ULONG index) {
    const size_t at = EntryOffset(b, index);
    Entry e;
    const size_t nameBytes = static_cast<size_t>(b[at + 0x40] | b[at + 0x41] << 8);
    for (size_t i = 0; i + 2 < nameBytes && i < 62; i += 2) e.name += static_cast<wchar_t>(b[at + i] | b[at + i + 1] << 8);
    e.start = At(b, at + 0x74);
    e.size = At(b, at + 0x78);
    return e;
}
inline ULONG FindEntry(const Bytes& b, const std::wstring& name) {
    for (ULONG i = 0; i < DirectorySectors(b).size() * 4; ++i)
        if (EntryAt(b, i).name == name) return i;
    return 0xFFFFFFFF;
}
// The file offset of each 64-byte unit (small streams, below 4096 bytes) or 512-byte sector of
// the stream of entry `index`, in order.
inline std::vector<size_t> StreamUnitOffsets(const Bytes& b, ULONG index) {
    const Entry e = EntryAt(b, index);
    std::vector<size_t> offsets;
    if (e.size == 0) return offsets;
    if (e.size >= 4096) {
        for (ULONG s : ChainFrom(b, e.start)) offsets.push_back(SectorOffset(s));
        return offsets;
    }
    const std::vector<ULONG> area = ChainFrom(b, EntryAt(b, 0).start);
    std::vector<ULONG> table;
    for (ULONG s : ChainFrom(b, SmallTableSector(b)))
        for (ULONG i = 0; i < 128; ++i) table.push_back(At(b, SectorOffset(s) + 4 * i));
    for (ULONG m = e.start; m < 0xFFFFFFFA && m < table.size() && offsets.size() < 1000; m = table[m])
        offsets.push_back(SectorOffset(area[m / 8]) + (m % 8) * 64);
    return offsets;
}
// Just past the last byte of the file that the stream of entry `index` needs.
inline size_t StreamEnd(const Bytes& b, ULONG index) {
    const ULONG size = EntryAt(b, index).size;
    const ULONG unit = size >= 4096 ? 512 : 64;
    const std::vector<size_t> offsets = StreamUnitOffsets(b, index);
    size_t end = 0;
    for (size_t i = 0; i < offsets.size() && i * unit < size; ++i)
        end = std::max(end, offsets[i] + std::min<size_t>(unit, size - i * unit));
    return end;
}

// The end of the file's structures: header, sector table, directory, small-sector table.
inline size_t StructuresEnd(const Bytes& b) {
    size_t end = SectorOffset(TableSector(b)) + 512;
    for (ULONG s : DirectorySectors(b)) end = std::max(end, SectorOffset(s) + 512);
    for (ULONG s : ChainFrom(b, SmallTableSector(b))) end = std::max(end, SectorOffset(s) + 512);
    return end;
}

inline Bytes ReadFileBytes(const std::wstring& path) {
    Bytes bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    bytes.resize(GetFileSize(file, nullptr));
    DWORD got = 0;
    if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    bytes.resize(got);
    CloseHandle(file);
    return bytes;
}

inline bool WriteFileBytes(const std::wstring& path, const Bytes& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                                      written == bytes.size());
    CloseHandle(file);
    return ok;
}

}  // namespace cfl
