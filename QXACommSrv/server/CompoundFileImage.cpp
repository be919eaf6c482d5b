#include "CompoundFileImage.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr ULONG kHeaderBytes = 512;
constexpr ULONG kHeaderTableSectors = 109;  // table sectors named in the header itself
constexpr ULONG kEntryBytes = 128;
constexpr ULONG kMiniSectorBytes = 64;
constexpr ULONG kMiniCutoff = 4096;  // streams below it live in small sectors
// Sector numbers with a meaning of their own; every number above kMaxRegular is one.
constexpr ULONG kMaxRegular = 0xFFFFFFFA;
constexpr ULONG kEnd = 0xFFFFFFFE;
constexpr ULONG kNoEntry = 0xFFFFFFFF;
constexpr ULONG kTableMark = 0xFFFFFFFD;  // a sector of the table itself
constexpr ULONG kIndexMark = 0xFFFFFFFC;  // a sector of the table's index
// Our own mark in the table: the table sector that held this entry is lost.
constexpr ULONG kLost = 0xFFFFFFFB;

constexpr BYTE kStorageEntry = 1, kStreamEntry = 2, kRootEntry = 5;

ULONG U32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
USHORT U16(const BYTE* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
ULONGLONG U64(const BYTE* p) { return U32(p) | static_cast<ULONGLONG>(U32(p + 4)) << 32; }

std::string Number(ULONG n) { return std::to_string(n); }

}  // namespace

CompoundFileImage::CompoundFileImage(const std::vector<BYTE>& bytes) : bytes_(bytes) { Read(); }

void CompoundFileImage::Damage(const std::string& why) {
    shape_ = Shape::kDamaged;
    if (fault_.empty()) fault_ = why;
}

const BYTE* CompoundFileImage::Sector(ULONG n) const {
    return bytes_.data() + (static_cast<size_t>(n) + 1) * sectorSize_;
}

ULONG CompoundFileImage::Present(ULONG n) const {
    const size_t from = (static_cast<size_t>(n) + 1) * sectorSize_;
    if (n >= sectors_ || from >= bytes_.size()) return 0;
    return static_cast<ULONG>(std::min<size_t>(sectorSize_, bytes_.size() - from));
}

bool CompoundFileImage::Held(const std::vector<ULONG>& sectors, ULONGLONG size, bool mini, size_t miniAreaUsable) const {
    const ULONG unit = mini ? kMiniSectorBytes : sectorSize_;
    if (static_cast<ULONGLONG>(sectors.size()) * unit < size) return false;
    for (size_t i = 0; i < sectors.size() && i * unit < size; ++i) {
        // The last sector of a stream is needed only up to the stream's end.
        const ULONG needed = static_cast<ULONG>(std::min<ULONGLONG>(unit, size - i * unit));
        if (mini ? static_cast<size_t>(sectors[i]) * kMiniSectorBytes + needed > miniAreaUsable
                 : Present(sectors[i]) < needed)
            return false;
    }
    return true;
}

void CompoundFileImage::Read() {
    if (!ReadHeader()) return;
    ReadSectorTable();
    ReadDirectory();
    ReadSmallStreams();
    std::vector<ULONG> rootStreams;
    WalkTree(&rootStreams);

    // The candidates: what the tree leads to, then (a damaged file only) stream entries that
    // only a lost part of the tree led to, by names not taken yet.
    std::vector<ULONG> candidates = rootStreams;
    if (shape_ == Shape::kDamaged) {
        std::vector<bool> reached(entries_.size());
        std::set<std::wstring> taken;
        for (ULONG i : rootStreams) {
            reached[i] = true;
            taken.insert(entries_[i].name);
        }
        for (ULONG i = 1; i < entries_.size(); ++i)
            if (!reached[i] && entries_[i].type == kStreamEntry && taken.insert(entries_[i].name).second)
                candidates.push_back(i);
    }

    struct Candidate {
        ULONG entry;
        std::vector<ULONG> sectors;  // its chain, as far as it reads
        bool mini = false;
        bool walked = true;     // to its end
        bool agrees = false;    // walked, and exactly the sectors its size needs
        bool switched = false;  // its size names the other kind of sector than its chain uses
        std::string why;
    };
    std::vector<Candidate> chains;
    for (ULONG i : candidates) {
        const Entry& e = entries_[i];
        Candidate c{i, {}, e.size < miniCutoff_, true, true, false, {}};
        if (e.size > 0) {
            c.walked = c.mini ? MiniChain(e.start, &c.sectors, &c.why) : Chain(e.start, &c.sectors, &c.why);
            c.agrees = c.walked && c.sectors.size() == Needed(e.size, c.mini);
        }
        chains.push_back(std::move(c));
    }

    // Every chain claims its sectors, the structures' first and then the streams' whose size and
    // chain agree; a sector claimed twice is damage. A chain that breaks still claims the sectors
    // before the break: they are its own bytes.
    bigOwners_.assign(sectors_, 0);
    miniOwners_.assign(miniTable_.size(), 0);
    std::vector<BYTE> bigAgreeing(sectors_), miniAgreeing(miniTable_.size());
    std::vector<bool> structure(sectors_);
    for (const auto* s : {&tableSectors_, &indexSectors_, &directorySectors_, &miniTableSectors_, &miniAreaSectors_}) {
        Claim(*s, &bigOwners_);
        for (ULONG n : *s)
            if (n < structure.size()) structure[n] = true;
    }
    for (const Candidate& c : chains)
        if (c.agrees) {
            Claim(c.sectors, c.mini ? &miniOwners_ : &bigOwners_);
            Claim(c.sectors, c.mini ? &miniAgreeing : &bigAgreeing);
        }
    // A size damaged across the cutoff reads the stream in the wrong kind of sector: its chain
    // there breaks or runs into what others hold. When the other kind's chain from its start is
    // whole, fits that kind and runs only through sectors nothing else holds, it is the stream's.
    for (Candidate& c : chains) {
        const Entry& e = entries_[c.entry];
        if (c.agrees || e.size == 0) continue;
        bool held = false;
        for (ULONG s : c.sectors) held = held || (c.mini ? miniOwners_ : bigOwners_)[s] > 0;
        if (c.walked && !held) continue;
        std::vector<ULONG> other;
        std::string why;
        const bool walked = c.mini ? Chain(e.start, &other, &why) : MiniChain(e.start, &other, &why);
        const ULONGLONG bytes = static_cast<ULONGLONG>(other.size()) * (c.mini ? sectorSize_ : kMiniSectorBytes);
        const std::vector<BYTE>& owners = c.mini ? bigOwners_ : miniOwners_;
        bool free = walked && !other.empty() && (c.mini ? bytes > miniCutoff_ : bytes <= miniCutoff_);
        for (ULONG s : other) free = free && s < owners.size() && owners[s] == 0;
        if (!free) continue;
        c.why = "its size (" + std::to_string(e.size) + " bytes) is a " + (c.mini ? "small" : "large") +
                " stream's, but its chain is a " + (c.mini ? "large" : "small") + " stream's";
        c.mini = !c.mini;
        c.sectors = std::move(other);
        c.walked = true;
        c.switched = true;
        Claim(c.sectors, c.mini ? &miniOwners_ : &bigOwners_);
    }
    for (const Candidate& c : chains)
        if (!c.agrees && !c.switched) Claim(c.sectors, c.mini ? &miniOwners_ : &bigOwners_);

    for (ULONG s = 0; s < bigOwners_.size(); ++s)
        if (bigOwners_[s] > 1) Damage("sector " + Number(s) + " belongs to two chains");
    for (ULONG s = 0; s < miniOwners_.size(); ++s)
        if (miniOwners_[s] > 1) Damage("small sector " + Number(s) + " belongs to two streams");
    // The small streams' area holds good only up to a sector that another chain claims too.
    size_t miniAreaUsable = miniArea_.size();
    for (size_t i = 0; i < miniAreaSectors_.size(); ++i)
        if (bigOwners_[miniAreaSectors_[i]] > 1) {
            miniAreaUsable = std::min<size_t>(miniAreaUsable, i * sectorSize_);
            break;
        }

    for (Candidate& c : chains) {
        const Entry& e = entries_[c.entry];
        const ULONG unit = c.mini ? kMiniSectorBytes : sectorSize_;
        // A sector two chains claim stays with the one whose size and chain agree, when only
        // one does; a structure's sector stays with the structure.
        size_t kept = 0;
        for (; kept < c.sectors.size(); ++kept) {
            const ULONG s = c.sectors[kept];
            const bool alone = (c.mini ? miniOwners_ : bigOwners_)[s] <= 1;
            const bool structural = !c.mini && structure[s];
            const bool wins = c.agrees && !structural && (c.mini ? miniAgreeing : bigAgreeing)[s] == 1;
            if (!alone && !wins) break;
        }
        const bool own = c.walked && kept == c.sectors.size();
        const size_t needed = Needed(e.size, c.mini);
        if (own && !c.switched && c.sectors.size() == needed && Held(c.sectors, e.size, c.mini, miniAreaUsable)) {
            streams_.push_back({e.name, Gather(c.sectors, e.size, c.mini, miniAreaUsable)});
            continue;
        }
        std::string why = c.why;
        if (kept < c.sectors.size())
            why = "its chain runs into " + std::string(c.mini ? "small sector " : "sector ") +
                  Number(c.sectors[kept]) + ", which " +
                  (!c.mini && structure[c.sectors[kept]] ? "the file's structure holds" : "another stream holds");
        else if (why.empty())
            why = c.sectors.size() < needed   ? "its chain is shorter than its size"
                  : c.sectors.size() > needed ? "its chain is longer than its size needs"
                                              : "its bytes are not all in the file";
        if (std::binary_search(rootStreams.begin(), rootStreams.end(), c.entry))
            Damage("the stream " + std::string(e.name.begin(), e.name.end()) + " does not read whole: " + why);
        lost_.push_back(e.name);
        // The sectors that are its own still hold its first bytes: up to its size, or the whole
        // chain where the size is what is wrong (a chain longer than it, or of the other kind).
        c.sectors.resize(kept);
        const bool sizeWrong = c.switched || (own && c.sectors.size() > needed);
        const ULONGLONG upTo = sizeWrong ? static_cast<ULONGLONG>(c.sectors.size()) * unit : e.size;
        Part part{{e.name, Gather(c.sectors, upTo, c.mini, miniAreaUsable)}, {}};
        part.why = why + "; its directory gives " + std::to_string(e.size) + " bytes; its chain holds " +
                   std::to_string(part.stream.bytes.size());
        if (!part.stream.bytes.empty()) parts_.push_back(std::move(part));
    }
    CheckMarks();
}

size_t CompoundFileImage::Needed(ULONGLONG size, bool mini) const {
    const ULONG unit = mini ? kMiniSectorBytes : sectorSize_;
    return static_cast<size_t>((size + unit - 1) / unit);
}

void CompoundFileImage::CheckMarks() {
    // The table marks its own sectors and its index's: a mark missing or out of place is a
    // table written over, even where every chain still reads.
    auto marked = [this](const std::vector<ULONG>& structure, ULONG mark, const char* whose) {
        std::set<ULONG> own(structure.begin(), structure.end());
        for (ULONG s = 0; s < std::min<size_t>(sectors_, table_.size()); ++s) {
            if (table_[s] == kLost || own.count(s) == (table_[s] == mark)) continue;
            Damage("the sector table " + std::string(own.count(s) ? "does not mark sector " : "marks sector ") +
                   Number(s) + " as " + whose);
            return;
        }
    };
    marked(tableSectors_, kTableMark, "one of its own");
    marked(indexSectors_, kIndexMark, "one of its index");
}

std::vector<BYTE> CompoundFileImage::Gather(const std::vector<ULONG>& sectors, ULONGLONG size, bool mini,
                                            size_t miniAreaUsable) const {
    std::vector<BYTE> bytes;
    const ULONG unit = mini ? kMiniSectorBytes : sectorSize_;
    for (ULONG s : sectors) {
        const size_t left = static_cast<size_t>(size) - bytes.size();
        if (left == 0) break;
        const size_t from = static_cast<size_t>(s) * kMiniSectorBytes;
        const size_t held = mini ? (miniAreaUsable > from ? miniAreaUsable - from : 0) : Present(s);
        const size_t n = std::min<size_t>({left, unit, held});
        const BYTE* at = mini ? miniArea_.data() + from : Sector(s);
        bytes.insert(bytes.end(), at, at + n);
        if (n < std::min<size_t>(left, unit)) break;
    }
    return bytes;
}

bool CompoundFileImage::ReadHeader() {
    if (bytes_.size() < kHeaderBytes || memcmp(bytes_.data(), kSignature, sizeof kSignature) != 0) {
        shape_ = Shape::kNotCompoundFile;
        fault_ = "no compound file's signature";
        return false;
    }
    const BYTE* h = bytes_.data();
    const USHORT major = U16(h + 0x1A), shift = U16(h + 0x1E);
    if (U16(h + 0x1C) != 0xFFFE || !((major == 3 && shift == 9) || (major == 4 && shift == 12)) ||
        U16(h + 0x20) != 6) {
        Damage("its header is not a compound file's");
        return false;
    }
    sectorSize_ = 1u << shift;
    if (bytes_.size() < sectorSize_) {
        Damage("it ends inside its header");
        return false;
    }
    sectors_ = static_cast<ULONG>(std::min<size_t>((bytes_.size() - 1) / sectorSize_, kMaxRegular));
    tableCount_ = U32(h + 0x2C);
    firstDirectory_ = U32(h + 0x30);
    miniCutoff_ = U32(h + 0x38);
    firstMiniTable_ = U32(h + 0x3C);
    firstIndex_ = U32(h + 0x44);
    indexCount_ = U32(h + 0x48);
    // The cutoff is the format's own: a header that says otherwise is damaged, and read with it.
    if (miniCutoff_ != kMiniCutoff) {
        Damage("its header gives the small-stream cutoff as " + Number(miniCutoff_) + " bytes, not " +
               Number(kMiniCutoff));
        miniCutoff_ = kMiniCutoff;
    }
    if (bytes_.size() % sectorSize_ != 0) Damage("it ends inside a sector (" + Number(static_cast<ULONG>(bytes_.size())) + " bytes)");
    return true;
}

void CompoundFileImage::ReadSectorTable() {
    const ULONG perSector = sectorSize_ / 4;
    if (tableCount_ > sectors_) {
        Damage("its header names " + Number(tableCount_) + " sectors of the sector table; the file holds " +
               Number(sectors_) + " sectors in all");
        tableCount_ = sectors_;
    }
    // The index holds the table sectors past the header's own, perSector - 1 in each.
    const ULONG indexNeeded =
        tableCount_ > kHeaderTableSectors ? (tableCount_ - kHeaderTableSectors + perSector - 2) / (perSector - 1) : 0;
    if (indexCount_ != indexNeeded)
        Damage("its header's count of the sector table's index sectors is " + Number(indexCount_) +
               " where its table needs " + Number(indexNeeded));
    std::vector<ULONG> named;
    for (ULONG i = 0; i < std::min(tableCount_, kHeaderTableSectors); ++i) named.push_back(U32(bytes_.data() + 0x4C + 4 * i));
    std::vector<bool> seen(sectors_);
    ULONG s = firstIndex_;
    for (ULONG n = 0; n < indexCount_ && named.size() < tableCount_; ++n) {
        if (s >= sectors_ || seen[s] || Present(s) < sectorSize_) {
            Damage(s >= sectors_ || Present(s) < sectorSize_ ? "the sector table's index runs past the end of the file"
                                                             : "the sector table's index loops");
            break;
        }
        seen[s] = true;
        indexSectors_.push_back(s);
        const BYTE* p = Sector(s);
        for (ULONG i = 0; i + 1 < perSector && named.size() < tableCount_; ++i) named.push_back(U32(p + 4 * i));
        s = U32(p + 4 * (perSector - 1));
    }
    if (named.size() < tableCount_) Damage("the sector table's index is cut short");

    table_.assign(static_cast<size_t>(named.size()) * perSector, kLost);
    for (size_t t = 0; t < named.size(); ++t) {
        const ULONG at = named[t];
        if (at >= sectors_) {
            Damage("sector table sector " + Number(static_cast<ULONG>(t)) + " lies past the end of the file");
            continue;
        }
        tableSectors_.push_back(at);
        const BYTE* p = Sector(at);
        // A table sector cut short still tells where the sectors before the cut go.
        for (ULONG i = 0; i < Present(at) / 4; ++i) table_[t * perSector + i] = U32(p + 4 * i);
        if (Present(at) < sectorSize_) Damage("sector table sector " + Number(static_cast<ULONG>(t)) + " is cut short");
    }
}

bool CompoundFileImage::Chain(ULONG start, std::vector<ULONG>* sectors, std::string* why) const {
    sectors->clear();
    std::vector<bool> seen(sectors_);
    for (ULONG s = start; s != kEnd;) {
        if (s > kMaxRegular) {
            *why = "its chain runs into a sector that is not in use";
            return false;
        }
        if (s >= sectors_) {
            *why = "its chain runs past the end of the file";
            return false;
        }
        if (s >= table_.size() || table_[s] == kLost) {
            *why = "its chain runs through a lost part of the sector table";
            return false;
        }
        if (seen[s]) {
            *why = "its chain loops";
            return false;
        }
        seen[s] = true;
        sectors->push_back(s);
        s = table_[s];
    }
    return true;
}

bool CompoundFileImage::MiniChain(ULONG start, std::vector<ULONG>* sectors, std::string* why) const {
    sectors->clear();
    std::vector<bool> seen(miniTable_.size());
    // A small sector cut short may still hold what its stream needs of it: Held tells.
    const size_t area = (miniArea_.size() + kMiniSectorBytes - 1) / kMiniSectorBytes;
    for (ULONG s = start; s != kEnd;) {
        if (s > kMaxRegular || s >= miniTable_.size() || s >= area) {
            *why = "its chain runs out of the small streams' area";
            return false;
        }
        if (seen[s]) {
            *why = "its chain loops";
            return false;
        }
        seen[s] = true;
        sectors->push_back(s);
        s = miniTable_[s];
    }
    return true;
}

void CompoundFileImage::ReadDirectory() {
    std::string why;
    // The sectors up to a break still hold entries worth reading.
    if (!Chain(firstDirectory_, &directorySectors_, &why)) {
        Damage("the directory: " + why);
        directoryWhole_ = false;
    }
    if (directorySectors_.empty() && why.empty()) Damage("the directory is empty");
    for (ULONG s : directorySectors_) {
        const BYTE* p = Sector(s);
        for (ULONG at = 0; at + kEntryBytes <= Present(s); at += kEntryBytes) {
            const BYTE* e = p + at;
            Entry entry;
            entry.type = e[0x42];
            const USHORT nameBytes = U16(e + 0x40);
            if (entry.type != 0 && (nameBytes > 64 || nameBytes % 2 != 0)) entry.type = 0xFF;  // no entry of ours
            for (USHORT i = 0; i + 2 < nameBytes && i < 62; i += 2) entry.name += static_cast<wchar_t>(U16(e + i));
            entry.left = U32(e + 0x44);
            entry.right = U32(e + 0x48);
            entry.child = U32(e + 0x4C);
            entry.start = U32(e + 0x74);
            entry.size = sectorSize_ == 512 ? U32(e + 0x78) : U64(e + 0x78);
            entries_.push_back(std::move(entry));
        }
        // Entries after a cut would be numbered wrong.
        if (Present(s) < sectorSize_) {
            Damage("the directory is cut short");
            directoryWhole_ = false;
            break;
        }
    }
    if (entries_.empty() || entries_[0].type != kRootEntry) {
        Damage("the directory's root entry is lost");
        directoryWhole_ = false;
    }
}

void CompoundFileImage::ReadSmallStreams() {
    if (entries_.empty() || entries_[0].type != kRootEntry) return;
    // Both are read as far as they go: a small stream needs only its own small sectors.
    std::string why;
    const Entry& root = entries_[0];
    if (root.size > 0) {
        const bool walked = Chain(root.start, &miniAreaSectors_, &why);
        for (ULONG s : miniAreaSectors_) {
            const size_t left = static_cast<size_t>(root.size) - miniArea_.size();
            if (left == 0) break;
            const ULONG n = static_cast<ULONG>(std::min<size_t>(left, Present(s)));
            miniArea_.insert(miniArea_.end(), Sector(s), Sector(s) + n);
            if (n < std::min<size_t>(left, sectorSize_)) break;
        }
        if (!walked) Damage("the small streams' area: " + why);
        else if (miniArea_.size() < root.size) Damage("the small streams' area is cut short");
    }
    if (firstMiniTable_ != kEnd) {
        if (!Chain(firstMiniTable_, &miniTableSectors_, &why)) Damage("the small sector table: " + why);
        for (ULONG s : miniTableSectors_) {
            for (ULONG i = 0; i < Present(s) / 4; ++i) miniTable_.push_back(U32(Sector(s) + 4 * i));
            // Entries after a cut would be numbered wrong.
            if (Present(s) < sectorSize_) {
                Damage("the small sector table is cut short");
                break;
            }
        }
    }
}

void CompoundFileImage::WalkTree(std::vector<ULONG>* rootStreams) {
    if (entries_.empty() || entries_[0].type != kRootEntry) return;
    std::vector<bool> visited(entries_.size());
    visited[0] = true;
    struct Step {
        ULONG entry;
        bool rootLevel;
    };
    std::vector<Step> todo{{entries_[0].child, true}};
    while (!todo.empty()) {
        const Step step = todo.back();
        todo.pop_back();
        if (step.entry == kNoEntry) continue;
        if (step.entry >= entries_.size()) {
            Damage("the directory's tree leads past its end");
            directoryWhole_ = false;
            continue;
        }
        if (visited[step.entry]) {
            Damage("the directory's tree loops");
            continue;
        }
        visited[step.entry] = true;
        const Entry& e = entries_[step.entry];
        if (e.type != kStorageEntry && e.type != kStreamEntry) {
            Damage("the directory's tree leads to an entry that is lost");
            directoryWhole_ = false;
            continue;
        }
        todo.push_back({e.left, step.rootLevel});
        todo.push_back({e.right, step.rootLevel});
        if (e.type == kStorageEntry) todo.push_back({e.child, false});
        else if (step.rootLevel) rootStreams->push_back(step.entry);
    }
    std::sort(rootStreams->begin(), rootStreams->end());
}

void CompoundFileImage::Claim(const std::vector<ULONG>& sectors, std::vector<BYTE>* owners) const {
    for (ULONG s : sectors)
        if (s < owners->size() && (*owners)[s] < 2) ++(*owners)[s];
}
