// A compound file's layout as the tests read it for themselves, to damage one on purpose: 512-byte
// sectors, the first sector of the sector table as the header names it, chains followed through
// it. Enough for the files the platform's storage writes for the tests, no more.
#pragma once
#include <windows.h>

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
