// Name records: as the controller sends them in the names download, and as the name streams of
// the data file keep them.
#include "NameRecords.h"
#include "TestFrames.h"

#include <gtest/gtest.h>

namespace {

TEST(NameRecordsTest, RecordsFromTheController) {
    // Builds a controller frame body: the head bytes, then the text cut or zero-padded to exactly
    // field bytes. For example, head {0x0B, 3, 9} with "Go" in 13 gives 3 + 13 = 16 body bytes,
    // the case named length 16.
    auto frame = [](std::initializer_list<BYTE> head, const char* text, size_t field) {
        Bytes body(head);
        for (size_t i = 0; i < field; ++i) body.push_back(i < strlen(text) ? text[i] : 0);
        return Frame(body);
    };
    // Each row gives a frame and whether it must parse; when it must, it also gives the type,
    // number and text the record has to hold.
    const struct Case {
        const char* what;
        Bytes frame;
        bool parsed;
        ULONG type;
        // A two-byte number comes high byte first: 0x01, 0x2C gives 1 × 256 + 44 = 300.
        USHORT number;
        std::string text;
    } cases[] = {
        {"length 16: one-byte number", frame({0x0B, 3, 9}, "Go", 13), true, 3, 9, "Go"},
        {"length 19: one-byte number", frame({0x0B, 1, 5}, "Front Door", 16), true, 1, 5, "Front Door"},
        {"length 17: two-byte number", frame({0x0B, 2, 0x01, 0x2C}, "Garage", 13), true, 2, 300, "Garage"},
        {"a name filling its field stops at the CRC", frame({0x0B, 1, 5}, "ABCDEFGHIJKLMNOP", 16), true, 1, 5,
         "ABCDEFGHIJKLMNOP"},
        {"too short for type and number", Frame({0x0B, 1}), false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NameRecord record;
        EXPECT_EQ(c.parsed, ParseNameFrame(c.frame.data(), c.frame.size(), &record));
        // A refused frame leaves no record worth checking, so its fields are not compared.
        if (!c.parsed) continue;
        EXPECT_EQ(c.type, record.type);
        EXPECT_EQ(c.number, record.number);
        EXPECT_EQ(c.text, record.text);
    }
    // A length byte that claims more than the buffer holds.
    Bytes lying = frame({0x0B, 1, 5}, "Front", 16);
    NameRecord record;
    // This passes three bytes fewer than the frame holds, so the frame's own length reaches past
    // the buffer and the parse must fail.
    EXPECT_FALSE(ParseNameFrame(lying.data(), lying.size() - 3, &record));
}

TEST(NameRecordsTest, StreamsByteForByteAndTheirEnds) {
    NameRecord zone;
    zone.type = 1;
    zone.number = 5;
    zone.text = "Front";
    std::vector<BYTE> names;
    // The plain form writes the type in four bytes, the number in two and the text length in four,
    // then the text with no terminator, all low byte first.
    AppendNameRecord(zone, false, &names);
    EXPECT_EQ("01 00 00 00 05 00 05 00 00 00 46 72 6F 6E 74", Hex(names));
    std::vector<BYTE> friendly;
    zone.display = 0;
    // The friendly form puts four more bytes after the number, here zero with display set to 0,
    // before the text length.
    AppendNameRecord(zone, true, &friendly);
    EXPECT_EQ("01 00 00 00 05 00 00 00 00 00 05 00 00 00 46 72 6F 6E 74", Hex(friendly));

    // In plain streams any cut ends the names with S_OK. In friendly ones, only a cut inside a
    // type or at a record's edge does that; a cut after a whole type returns E_UNEXPECTED.
    const struct Case {
        const char* what;
        const char* bytes;
        bool friendly;
        HRESULT result;
        size_t records;
    } cases[] = {
        {"two names", "01 00 00 00 05 00 01 00 00 00 41 03 00 00 00 01 00 00 00 00 00", false, S_OK, 2},
        // A record cut by the stream's end is where names end.
        {"names cut in a field keep the ones before", "01 00 00 00 05 00 01 00 00 00 41 03 00 00", false, S_OK, 1},
        {"a text length past the end ends the names", "01 00 00 00 05 00 FF FF FF 7F 41", false, S_OK, 0},
        {"friendly names cut in a type keep the ones before", "01 00 00 00 05 00 01 00 00 00 00 00 00 00 01", true,
         S_OK, 1},
        {"friendly names end where a type would start", "01 00 00 00 05 00 01 00 00 00 00 00 00 00", true, S_OK, 1},
        {"a friendly record cut inside", "01 00 00 00 05 00 01 00 00 00 00 00 00 00 03 00 00 00 01",
         true, E_UNEXPECTED, 1},
        {"a friendly text length past the end", "01 00 00 00 05 00 01 00 00 00 09 00 00 00 41", true,
         E_UNEXPECTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NameRecord> records;
        // Records read before a failure stay in the vector, so the count is checked even when the
        // result is E_UNEXPECTED.
        EXPECT_EQ(c.result, ParseNameStream(FromHex(c.bytes), c.friendly, &records));
        EXPECT_EQ(c.records, records.size());
    }
}

}  // namespace
