// CompoundFileImage: a compound file's bytes read by the format's own structure (header, the
// sector table and its index, the directory, the small-stream table and area, every chain),
// before the platform's storage is let near them.
//
// The storage takes a damaged file quietly: a cut file or a lost directory sector opens with
// its streams simply missing, and a chain that loops holds the open for most of a minute. Read
// here first, every chain is walked once with each sector marked, so a loop, a chain that runs
// past the end or into a sector no chain owns, or two chains sharing a sector, is found in
// one pass over the bytes.
//
// Each stream is judged by its own sectors alone (a small stream by the small sectors it uses),
// so a cut or a broken chain loses only the streams whose bytes are gone. A file cut inside its
// last sector still holds that sector's bytes up to the cut: what lay beyond was padding to a
// stream that ends before it. A stream that does not read whole still offers what the sectors
// of its own hold from its start: those of a chain that holds less than its size (a size written
// before its chain grew), those before the break of a chain cut by the file's end or broken, the
// whole chain where the size is what is wrong (a chain longer than it, or of the other kind of
// sector). A sector two streams claim stays with the one whose size and chain agree.
//
// The small-stream cutoff is the format's, 4096: a header that gives another is damage, and the
// file is read as the format lays it out. So is a header whose count of the sector table's index
// sectors is not what its table needs, and a table that does not mark its own sectors as such.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

class CompoundFileImage {
public:
    enum class Shape {
        kSound,            // every structure reads whole
        kNotCompoundFile,  // no compound file's signature: not one of ours at all
        kDamaged,          // a compound file whose structure does not read whole
    };
    struct Stream {
        std::wstring name;
        std::vector<BYTE> bytes;
    };

    explicit CompoundFileImage(const std::vector<BYTE>& bytes);

    Shape shape() const { return shape_; }
    // The first fault found, in words; empty when sound.
    const std::string& Fault() const { return fault_; }
    // The streams of the root storage that read whole: every one of a sound file; of a damaged
    // one, those whose every byte is still there in sectors that are theirs alone, in a chain as
    // long as their size needs (the directory's tree first, then entries that only a lost part of
    // the tree led to).
    const std::vector<Stream>& Streams() const { return streams_; }
    // Streams named in the directory that did not read whole (a damaged file only).
    const std::vector<std::wstring>& Lost() const { return lost_; }
    // Of those, each that still holds bytes in sectors of its own: the bytes from its start as
    // far as its own sectors hold them in the file (they may run past where the stream's contents
    // ended), and why it did not read whole.
    struct Part {
        Stream stream;
        std::string why;
    };
    const std::vector<Part>& Parts() const { return parts_; }
    // False when part of the directory is lost: it may have named more streams than Lost().
    bool DirectoryWhole() const { return directoryWhole_; }

private:
    struct Entry {
        std::wstring name;
        BYTE type = 0;
        ULONG left = 0, right = 0, child = 0, start = 0;
        ULONGLONG size = 0;
    };

    void Read();
    void Damage(const std::string& why);
    bool ReadHeader();
    void ReadSectorTable();
    void CheckMarks();
    // The sectors of the chain from `start`; false (with `why`) when it does not read whole.
    bool Chain(ULONG start, std::vector<ULONG>* sectors, std::string* why) const;
    bool MiniChain(ULONG start, std::vector<ULONG>* sectors, std::string* why) const;
    void ReadDirectory();
    void ReadSmallStreams();
    void WalkTree(std::vector<ULONG>* rootStreams);
    void Claim(const std::vector<ULONG>& sectors, std::vector<BYTE>* owners) const;
    // The sectors (or small sectors) a stream of `size` bytes needs.
    size_t Needed(ULONGLONG size, bool mini) const;
    const BYTE* Sector(ULONG n) const;
    // The bytes of sector n the file holds: all of them, or those before a cut in the last one.
    ULONG Present(ULONG n) const;
    // Whether every byte of a stream of `size` bytes in these sectors (or small sectors) is there.
    bool Held(const std::vector<ULONG>& sectors, ULONGLONG size, bool mini, size_t miniAreaUsable) const;
    // The bytes that `sectors` hold in the file from the first on, up to `size` and to the first
    // byte missing.
    std::vector<BYTE> Gather(const std::vector<ULONG>& sectors, ULONGLONG size, bool mini, size_t miniAreaUsable) const;

    const std::vector<BYTE>& bytes_;
    Shape shape_ = Shape::kSound;
    std::string fault_;
    std::vector<Stream> streams_;
    std::vector<std::wstring> lost_;
    std::vector<Part> parts_;
    bool directoryWhole_ = true;

    ULONG sectorSize_ = 512;
    ULONG sectors_ = 0;  // sectors in the file after the header, the last one perhaps cut
    ULONG miniCutoff_ = 4096;
    std::vector<ULONG> table_;       // next sector of each sector; kLost where its table sector is lost
    std::vector<ULONG> miniTable_;   // next small sector of each small sector
    std::vector<BYTE> miniArea_;     // the small streams' area, as far as it reads
    std::vector<Entry> entries_;
    std::vector<ULONG> tableSectors_, indexSectors_, directorySectors_, miniTableSectors_, miniAreaSectors_;
    std::vector<BYTE> bigOwners_;   // chains owning each sector (saturating)
    std::vector<BYTE> miniOwners_;  // streams owning each small sector
    ULONG firstDirectory_ = 0, firstMiniTable_ = 0, firstIndex_ = 0, indexCount_ = 0, tableCount_ = 0;
};
