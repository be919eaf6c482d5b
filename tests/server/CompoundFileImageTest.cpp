// A compound file read by its own structure before the storage opens it: a file the platform's
// storage wrote reads whole with every stream; a file cut short, with a sector of its directory,
// its sector table or its small-sector table zeroed, a chain that loops or two chains sharing a
// sector reads as damaged, and what it still offers is exactly what was written. A cut or a
// broken chain loses only the streams whose own bytes it takes.
#include "CompoundFileImage.h"
#include "CompoundFileLayout.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using velmora::ComPtr;

namespace {

using cfl::Bytes;
using namespace cfl;

Bytes Filled(size_t n, BYTE seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7);
    return b;
}

// Streams as the service keeps them: several small ones (in the small-sector area) and a large one.
const std::map<std::wstring, Bytes>& Written() {
    static const std::map<std::wstring, Bytes> streams = {
        {L"Setup", Filled(70, 1)},       {L"SystemSetup", Filled(5000, 2)}, {L"Names.2", Filled(300, 3)},
        {L"Events", Filled(900, 4)},     {L"EventsState", Filled(16, 5)},   {L"FriendlyNames.2", Filled(40, 6)},
        {L"Empty", Bytes()},
    };
    return streams;
}

// The bytes of a compound file the platform's storage writes with those streams.
Bytes StorageWrittenFile() {
    wchar_t folder[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"cfi", 0, path);
    {
        ComPtr<IStorage> storage;
        EXPECT_EQ(S_OK, StgCreateDocfile(path, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.Receive()));
        if (!storage) return {};
        for (const auto& s : Written()) {
            ComPtr<IStream> stream;
            EXPECT_EQ(S_OK, storage->CreateStream(s.first.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                                  0, stream.Receive()));
            if (!s.second.empty()) {
                EXPECT_EQ(S_OK, stream->Write(s.second.data(), static_cast<ULONG>(s.second.size()), nullptr));
            }
        }
    }
    Bytes bytes = cfl::ReadFileBytes(path);
    DeleteFileW(path);
    return bytes;
}

std::map<std::wstring, Bytes> Offered(const CompoundFileImage& image) {
    std::map<std::wstring, Bytes> offered;
    for (const auto& stream : image.Streams()) offered[stream.name] = stream.bytes;
    return offered;
}

// A stream that read in part offers what was written, from its start, as far as its chain goes
// (past the stream's end when its size was larger than its chain).
void ExpectPartsAsWritten(const CompoundFileImage& image) {
    for (const auto& part : image.Parts()) {
        SCOPED_TRACE(std::string(part.stream.name.begin(), part.stream.name.end()));
        auto original = Written().find(part.stream.name);
        ASSERT_NE(Written().end(), original);
        const size_t n = std::min(original->second.size(), part.stream.bytes.size());
        EXPECT_TRUE(std::equal(original->second.begin(), original->second.begin() + n, part.stream.bytes.begin()));
        EXPECT_NE(image.Lost().end(), std::find(image.Lost().begin(), image.Lost().end(), part.stream.name));
    }
}

struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
    CompoundFileImage::Shape shape;
    const char* fault;  // a part of the fault's words
};

TEST(CompoundFileImage, AWrittenFileReadsWholeAndADamagedOneNeverOffersWrongBytes) {
    const Bytes written = StorageWrittenFile();
    ASSERT_GE(written.size(), 8192u);
    ASSERT_GE(DirectorySectors(written).size(), 2u) << "eight entries: two directory sectors";
    const Case cases[] = {
        {"as written", [](Bytes*) {}, CompoundFileImage::Shape::kSound, ""},
        {"no compound file", [](Bytes* b) { memcpy(b->data(), "just text", 9); }, CompoundFileImage::Shape::kNotCompoundFile,
         "signature"},
        {"cut to 1536 bytes", [](Bytes* b) { b->resize(1536); }, CompoundFileImage::Shape::kDamaged, ""},
        {"cut to 2048 bytes", [](Bytes* b) { b->resize(2048); }, CompoundFileImage::Shape::kDamaged, ""},
        {"cut to 4096 bytes", [](Bytes* b) { b->resize(4096); }, CompoundFileImage::Shape::kDamaged, ""},
        {"cut by its last 1024 bytes", [](Bytes* b) { b->resize(b->size() - 1024); }, CompoundFileImage::Shape::kDamaged, ""},
        {"cut inside a sector", [](Bytes* b) { b->resize(b->size() - 100); }, CompoundFileImage::Shape::kDamaged, "inside"},
        {"the directory's first sector zeroed", [](Bytes* b) { ZeroSector(b, DirectorySectors(*b)[0]); },
         CompoundFileImage::Shape::kDamaged, "root"},
        {"the directory's second sector zeroed", [](Bytes* b) { ZeroSector(b, DirectorySectors(*b)[1]); },
         CompoundFileImage::Shape::kDamaged, "tree"},
        {"the sector table zeroed", [](Bytes* b) { ZeroSector(b, TableSector(*b)); }, CompoundFileImage::Shape::kDamaged,
         "loops"},
        {"the directory's chain looped back to its start",
         [](Bytes* b) { SetNext(b, DirectorySectors(*b).back(), DirectorySectors(*b).front()); },
         CompoundFileImage::Shape::kDamaged, "loops"},
        {"the small-sector table zeroed", [](Bytes* b) { ZeroSector(b, SmallTableSector(*b)); }, CompoundFileImage::Shape::kDamaged,
         ""},
        {"the large stream's chain run into the directory",
         [](Bytes* b) {
             // SystemSetup, the one stream past the small-stream cutoff, is entry 2 or later.
             for (ULONG entry = 1; entry < 8; ++entry) {
                 const std::vector<ULONG> chain = EntryChain(*b, entry);
                 if (chain.size() < 2) continue;
                 SetNext(b, chain[0], DirectorySectors(*b)[0]);
                 return;
             }
         },
         CompoundFileImage::Shape::kDamaged, "two chains"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = written;
        c.damage(&bytes);
        const CompoundFileImage image(bytes);
        EXPECT_EQ(c.shape, image.shape()) << image.Fault();
        EXPECT_NE(std::string::npos, image.Fault().find(c.fault)) << image.Fault();
        std::map<std::wstring, Bytes> offered;
        for (const auto& stream : image.Streams()) offered[stream.name] = stream.bytes;
        if (c.shape == CompoundFileImage::Shape::kSound) {
            EXPECT_EQ(Written(), offered);
        }
        if (c.shape == CompoundFileImage::Shape::kNotCompoundFile) {
            EXPECT_TRUE(offered.empty());
        }
        // What a damaged file still offers is what was written, and what it lost is named.
        for (const auto& stream : offered) {
            auto original = Written().find(stream.first);
            ASSERT_NE(Written().end(), original);
            EXPECT_EQ(original->second, stream.second);
        }
        for (const std::wstring& lost : image.Lost()) EXPECT_EQ(0u, offered.count(lost));
        ExpectPartsAsWritten(image);
    }
}

// A header whose small-stream cutoff is not the format's, or whose count of the table's index
// sectors is not what the table needs, and a table that lost the mark of its own sector, are
// damage, named, and the file reads as the format lays it out: every stream whole. A stream whose
// directory size runs past its chain offers what its chain holds, as written; one whose size is
// short of its chain, or puts it in the other kind of sector, offers its whole chain; a chain run
// into another stream's keeps its sectors before it, and the stream whose size and chain agree
// keeps its own. The others read whole.
TEST(CompoundFileImage, ADamagedHeaderTableOrSizeKeepsWhatTheChainsHold) {
    const Bytes written = StorageWrittenFile();
    ASSERT_FALSE(written.empty());
    auto grown = [](Bytes* b, const wchar_t* name, ULONG more) {
        const size_t at = EntryOffset(*b, FindEntry(*b, name)) + 0x78;
        Put(b, at, At(*b, at) + more);
    };
    auto sized = [](Bytes* b, const wchar_t* name, ULONG size) {
        Put(b, EntryOffset(*b, FindEntry(*b, name)) + 0x78, size);
    };
    // Events' chain run from its first small sector into Names.2's first.
    auto joined = [](Bytes* b) {
        const size_t table = SectorOffset(SmallTableSector(*b));
        Put(b, table + 4 * EntryAt(*b, FindEntry(*b, L"Events")).start, EntryAt(*b, FindEntry(*b, L"Names.2")).start);
    };
    const struct {
        const char* what;
        std::function<void(Bytes*)> damage;
        const char* fault;
        const wchar_t* part;  // the stream that reads in part, and its least length
        size_t partBytes;
    } cases[] = {
        {"the cutoff given as 2048", [](Bytes* b) { Put(b, 0x38, 2048); }, "small-stream cutoff as 2048 bytes", nullptr, 0},
        {"the cutoff given as 0", [](Bytes* b) { Put(b, 0x38, 0); }, "cutoff as 0 bytes", nullptr, 0},
        {"a small stream 1000 bytes past its chain", [&](Bytes* b) { grown(b, L"Events", 1000); },
         "Events does not read whole: its chain is shorter than its size", L"Events", 900},
        {"a large stream 1000 bytes past its chain", [&](Bytes* b) { grown(b, L"SystemSetup", 1000); },
         "SystemSetup does not read whole: its chain is shorter than its size", L"SystemSetup", 5000},
        {"the header's count of index sectors 1 on a table that needs none", [](Bytes* b) { Put(b, 0x48, 1); },
         "count of the sector table's index sectors is 1 where its table needs 0", nullptr, 0},
        {"the table's mark of its own sector changed", [](Bytes* b) { SetNext(b, TableSector(*b), 0xFFFFFFFE); },
         "does not mark sector", nullptr, 0},
        {"a small stream's size short of its chain", [&](Bytes* b) { sized(b, L"Setup", 30); },
         "Setup does not read whole: its chain is longer than its size needs", L"Setup", 70},
        {"a large stream's size below the cutoff", [&](Bytes* b) { sized(b, L"SystemSetup", 4000); },
         "its size (4000 bytes) is a small stream's, but its chain is a large stream's", L"SystemSetup", 5000},
        {"a small stream's chain run into another's", joined, "belongs to two streams", L"Events", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = written;
        c.damage(&bytes);
        const CompoundFileImage image(bytes);
        EXPECT_EQ(CompoundFileImage::Shape::kDamaged, image.shape());
        EXPECT_NE(std::string::npos, image.Fault().find(c.fault)) << image.Fault();
        std::map<std::wstring, Bytes> expected = Written();
        if (c.part) expected.erase(c.part);
        EXPECT_EQ(expected, Offered(image));
        ASSERT_EQ(c.part ? 1u : 0u, image.Parts().size());
        if (c.part) {
            EXPECT_EQ(c.part, image.Parts()[0].stream.name);
            EXPECT_GE(image.Parts()[0].stream.bytes.size(), c.partBytes);
            EXPECT_NE(std::string::npos, image.Parts()[0].why.find("its chain holds")) << image.Parts()[0].why;
        }
        ExpectPartsAsWritten(image);
    }
}

// A table whose every entry points at the next sector and the last back at the first: a loop as
// long as the file, found in one pass.
TEST(CompoundFileImage, ALoopThroughEverySectorIsFound) {
    Bytes bytes = StorageWrittenFile();
    ASSERT_FALSE(bytes.empty());
    const ULONG sectors = static_cast<ULONG>(bytes.size() / 512 - 1);
    for (ULONG s = 0; s < sectors; ++s) SetNext(&bytes, s, (s + 1) % sectors);
    const CompoundFileImage image(bytes);
    EXPECT_EQ(CompoundFileImage::Shape::kDamaged, image.shape());
    EXPECT_NE(std::string::npos, image.Fault().find("loops")) << image.Fault();
}

// Of a large stream cut short, the bytes that lie whole before the cut, from its start on.
size_t LargeBytesBefore(const Bytes& b, ULONG entry, size_t cut) {
    const ULONG size = EntryAt(b, entry).size;
    size_t held = 0;
    for (size_t offset : StreamUnitOffsets(b, entry)) {
        const size_t n = std::min<size_t>(512, size - held);
        if (offset + n > cut) return held + (offset < cut ? cut - offset : 0);
        held += n;
    }
    return held;
}

// Cut anywhere past the structures, a file offers exactly the streams whose every byte lies
// before the cut, each as written; a cut inside the last sector that takes only padding loses
// nothing. A large stream the cut takes a part of offers every byte of it before the cut.
TEST(CompoundFileImage, ACutLosesOnlyTheStreamsWhoseBytesItTakes) {
    const Bytes written = StorageWrittenFile();
    ASSERT_FALSE(written.empty());
    std::map<std::wstring, size_t> ends;
    size_t last = 0;
    for (const auto& s : Written()) {
        const ULONG entry = FindEntry(written, s.first);
        ASSERT_NE(0xFFFFFFFFu, entry);
        ends[s.first] = StreamEnd(written, entry);
        last = std::max(last, ends[s.first]);
    }
    ASSERT_LT(last, written.size()) << "the last sector ends in padding";
    ASSERT_LT(StructuresEnd(written), last) << "streams lie after the structures";
    std::vector<size_t> cuts = {last, written.size() - 1};
    for (const auto& end : ends)
        if (end.second > StructuresEnd(written)) {
            cuts.push_back(end.second);
            cuts.push_back(end.second - 1);
        }
    for (size_t cut = StructuresEnd(written); cut < written.size(); cut += 64) cuts.push_back(cut);
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        const CompoundFileImage image(Bytes(written.begin(), written.begin() + cut));
        EXPECT_EQ(CompoundFileImage::Shape::kDamaged, image.shape());
        std::map<std::wstring, Bytes> expected;
        for (const auto& s : Written())
            if (ends[s.first] <= cut) expected.insert(s);
        EXPECT_EQ(expected, Offered(image));
        EXPECT_EQ(Written().size() - expected.size(), image.Lost().size());
        ExpectPartsAsWritten(image);
        const ULONG large = FindEntry(written, L"SystemSetup");
        const size_t before = LargeBytesBefore(written, large, cut);
        if (expected.count(L"SystemSetup") || before == 0) continue;
        size_t offered = 0;
        for (const auto& part : image.Parts())
            if (part.stream.name == L"SystemSetup") offered = part.stream.bytes.size();
        EXPECT_EQ(before, offered) << "SystemSetup's bytes before the cut";
    }
}

// The small streams' area with its chain ended early, or a small stream's own chain looped:
// only the streams whose small sectors lie past the break, or that loop, are lost.
TEST(CompoundFileImage, ABrokenChainLosesOnlyTheStreamsThatRunThroughIt) {
    const Bytes written = StorageWrittenFile();
    ASSERT_FALSE(written.empty());
    const std::vector<ULONG> area = ChainFrom(written, EntryAt(written, 0).start);
    ASSERT_GE(area.size(), 2u);

    // The area's chain ends before its last sector.
    Bytes cutArea = written;
    SetNext(&cutArea, area[area.size() - 2], 0xFFFFFFFE);
    const CompoundFileImage image(cutArea);
    EXPECT_EQ(CompoundFileImage::Shape::kDamaged, image.shape());
    std::map<std::wstring, Bytes> expected;
    size_t smallKept = 0;
    for (const auto& s : Written()) {
        const ULONG entry = FindEntry(written, s.first);
        const bool small = EntryAt(written, entry).size < 4096;
        bool beforeTheBreak = true;
        for (size_t offset : StreamUnitOffsets(written, entry))
            beforeTheBreak = beforeTheBreak && (offset < SectorOffset(area.back()) || offset >= SectorOffset(area.back()) + 512);
        if (!small || beforeTheBreak) expected.insert(s);
        if (small && beforeTheBreak && !s.second.empty()) ++smallKept;
    }
    ASSERT_GT(smallKept, 0u);
    ASSERT_LT(expected.size(), Written().size());
    EXPECT_EQ(expected, Offered(image));

    // Events' own small chain looped back to its first small sector.
    Bytes looped = written;
    const ULONG events = FindEntry(written, L"Events");
    const std::vector<size_t> units = StreamUnitOffsets(written, events);
    ASSERT_GE(units.size(), 2u);
    ULONG m = EntryAt(written, events).start;
    const ULONG first = m;
    const size_t smallTable = SectorOffset(SmallTableSector(written));
    while (At(written, smallTable + 4 * m) < 0xFFFFFFFA) m = At(written, smallTable + 4 * m);
    Put(&looped, smallTable + 4 * m, first);
    const CompoundFileImage loop(looped);
    EXPECT_EQ(CompoundFileImage::Shape::kDamaged, loop.shape());
    std::map<std::wstring, Bytes> others = Written();
    others.erase(L"Events");
    EXPECT_EQ(others, Offered(loop));
    EXPECT_NE(std::string::npos, loop.Fault().find("loops")) << loop.Fault();
}

}  // namespace
