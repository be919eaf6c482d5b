// The data file's streams checked as byte vectors, each written here field by field as the file's
// format lays it out: whole streams pass, and a damaged one is named with what of it is still
// whole (its records before the damage, under a count that agrees with them).
#include "DataFileStreams.h"
#include "QXACommSrv.h"
#include "QXAEvents.h"

#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Little-endian: the low byte goes first, so 0x0900 is written as 00 09.
void U16(Bytes* b, USHORT v) { b->insert(b->end(), {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)}); }
// Byte i holds bits 8i to 8i+7, so 9600 (0x2580) becomes 80 25 00 00.
void U32(Bytes* b, ULONG v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<BYTE>(v >> (8 * i)));
}
void Text(Bytes* b, const wchar_t* text) {  // count, UTF-16, terminator
    const ULONG n = static_cast<ULONG>(wcslen(text));
    U32(b, 2 * n + 2);
    for (ULONG i = 0; i <= n; ++i) U16(b, text[i]);
}
// Copies the GUID's 16 bytes in memory order, without converting them to text.
void Clsid(Bytes* b, const CLSID& clsid) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&clsid);
    b->insert(b->end(), p, p + sizeof clsid);
}

// Access code "2580", both downloads on, a setup download time, no names time, clock off.
Bytes SetupFields() {
    // Offsets: the code's four UTF-16 units are at 0-7 and a zero unit at 8-9. A 0xFFFF word sits
    // at 10-11. A 16-byte field at 12-27 is tagged VT_DATE, with its double at 20-27. Another
    // 0xFFFF word sits at 28-29, then 16 zero bytes at 30-45 and a zero word at 46-47, 48 bytes in
    // all.
    Bytes b;
    for (wchar_t c : std::wstring(L"2580")) U16(&b, c);
    U16(&b, 0);
    U16(&b, 0xFFFF);
    U16(&b, VT_DATE);
    b.insert(b.end(), 6, 0);
    const double when = 46000.5;
    const BYTE* p = reinterpret_cast<const BYTE*>(&when);
    b.insert(b.end(), p, p + 8);
    U16(&b, 0xFFFF);
    b.insert(b.end(), 16, 0);
    U16(&b, 0);
    return b;
}

// The serial handler on COM3 at 9600 baud.
Bytes SerialSetup() {
    // Appends to the 48 fixed bytes the handler's class at 48-63, the word 0x900 at 64-67, a
    // VT_UI1 tag at 68-69 with the port byte at 70, and a VT_UI4 tag at 71-72 with the baud rate
    // at 73-76. That makes 77 bytes, which the cases below cut and change by these offsets.
    Bytes b = SetupFields();
    Clsid(&b, CLSID_QXACommHandlerSerial);
    U32(&b, 0x900);
    U16(&b, VT_UI1);
    b.push_back(3);
    U16(&b, VT_UI4);
    U32(&b, 9600);
    return b;
}

// One damage to a whole stream. The damage edits a copy. The fault is a text the reported fault
// must contain, or null when the check must pass. The kept function gives, from the damaged bytes,
// what the check must keep.
struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
    const char* fault;  // a part of it; null: whole
    std::function<Bytes(const Bytes&)> kept;
};

// Clamps n to the vector's size, so asking for more bytes than there are gives all of them.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

// For each case, runs check on a damaged copy of whole. The check returns a fault text, empty when
// the stream passes, and fills kept and none.
void Check(std::string (*check)(const Bytes&, Bytes*, bool*), const Bytes& whole, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = whole;
        c.damage(&bytes);
        // Seeded with a byte no case expects, so a check that never writes kept cannot pass a case
        // that expects an empty result.
        Bytes kept = {0xEE};
        bool none = false;
        const std::string fault = check(bytes, &kept, &none);
        // For a passing stream only the empty fault is checked; kept is compared only for damaged
        // streams.
        if (!c.fault) {
            EXPECT_EQ("", fault);
            continue;
        }
        // The fault need only contain the case's text, while kept must equal exactly what the case
        // computes from the damaged bytes.
        EXPECT_NE(std::string::npos, fault.find(c.fault)) << fault;
        EXPECT_EQ(c.kept(bytes), kept);
    }
}

TEST(DataFileStreams, SetupKeepsItsFieldsUpToTheDamage) {
    Bytes network = SetupFields();
    Clsid(&network, CLSID_QXACommHandlerNetwork);
    U32(&network, 0x900);
    U16(&network, VT_BSTR);
    Text(&network, L"127.0.0.1");
    U16(&network, VT_UI4);
    U32(&network, 4369);
    U16(&network, VT_BSTR);
    Text(&network, L"00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
    Bytes kept;
    bool none = false;
    // A network handler whose settings are two texts and a number reads whole.
    EXPECT_EQ("", CheckSetupStream(network, &kept, &none));
    // Read past its size (a size short of its chain): what follows the handler's settings is not kept.
    Bytes padded = SerialSetup();
    // Grows the 77-byte setup to 128 bytes of 0xCC. The check still passes and keeps only the 77
    // bytes its fields account for.
    padded.resize(128, 0xCC);
    EXPECT_EQ("", CheckSetupStream(padded, &kept, &none));
    EXPECT_EQ(SerialSetup(), kept);

    // When the damage lies in the handler's part, the 48 fixed bytes before it are what is kept.
    auto fields = [](const Bytes& b) { return Prefix(b, 48); };
    Check(CheckSetupStream, SerialSetup(),
          {
              {"as written", [](Bytes*) {}, nullptr, nullptr},
              {"empty", [](Bytes* b) { b->clear(); }, nullptr, nullptr},
              {"ending after its fixed fields (an older build's)", [](Bytes* b) { b->resize(48); }, nullptr, nullptr},
              {"ending after the access code", [](Bytes* b) { b->resize(10); }, nullptr, nullptr},
              {"cut inside the first time", [](Bytes* b) { b->resize(20); }, "inside a field",
               [](const Bytes& b) { return Prefix(b, 12); }},
              {"cut inside the handler's class", [](Bytes* b) { b->resize(50); }, "inside the handler's class", fields},
              {"the handler's class without settings", [](Bytes* b) { b->resize(64); }, nullptr, nullptr},
              {"cut inside the handler's settings", [](Bytes* b) { b->resize(b->size() - 2); },
               "settings do not read whole", fields},
              {"a byte of the handler's class flipped", [](Bytes* b) { (*b)[50] ^= 0x01; },
               "not a communications handler", fields},
              {"zeroed whole", [](Bytes* b) { std::fill(b->begin(), b->end(), 0); }, "not a communications handler",
               fields},
              {"the port's type changed", [](Bytes* b) { (*b)[68] = VT_I2; }, "settings do not read whole", fields},
              {"a settings version above the format's", [](Bytes* b) { (*b)[65] = 0x0A; }, "settings do not read whole",
               fields},
              {"the setup time's type no time's",
               [](Bytes* b) { (*b)[12] = VT_BSTR; }, "a time of the last download",
               [](const Bytes& b) {
                   // The expected result keeps every byte except the 16 of the time field at
                   // 12-27, which are zeroed. The bad time is dropped and the fields after it are
                   // kept.
                   Bytes k = b;
                   std::fill(k.begin() + 12, k.begin() + 28, 0);
                   return k;
               }},
          });
}

// Writes the type as four bytes and the number as two. The display flag follows as four bytes only
// when display is not negative. Then come the text's length in four bytes and its bytes with no
// terminator, so NameRecord(1, 2, "Hall") is 14 bytes.
Bytes NameRecord(ULONG type, USHORT number, const char* text, int display = -1) {
    Bytes b;
    U32(&b, type);
    U16(&b, number);
    if (display >= 0) U32(&b, static_cast<ULONG>(display));
    U32(&b, static_cast<ULONG>(strlen(text)));
    b.insert(b.end(), text, text + strlen(text));
    return b;
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(DataFileStreams, NamesKeepTheirWholeRecords) {
    // first is 14 bytes and second 15, so the third record starts at offset 29 (two). two + 6 is
    // the low byte of its text length, and two + 7 falls inside that length.
    const Bytes first = NameRecord(1, 2, "Hall"), second = NameRecord(254, 1, "Radio"), third = NameRecord(5, 1, "House");
    const Bytes names = Joined({first, second, third});
    const size_t two = first.size() + second.size();
    auto firstTwo = [two](const Bytes& b) { return Prefix(b, two); };
    Check(CheckNamesStream, names,
          {
              {"as written", [](Bytes*) {}, nullptr, nullptr},
              {"empty", [](Bytes* b) { b->clear(); }, nullptr, nullptr},
              // A record cut by the stream's end is where the names end.
              {"cut inside the last record", [](Bytes* b) { b->resize(b->size() - 2); }, nullptr, nullptr},
              {"cut inside the last record's head", [two](Bytes* b) { b->resize(two + 7); }, nullptr, nullptr},
              {"a text length past the end", [two](Bytes* b) { (*b)[two + 6] = 0x40; }, nullptr, nullptr},
              {"the last record zeroed", [two](Bytes* b) { std::fill(b->begin() + two, b->end(), 0); },
               "name type (0)", firstTwo},
              {"the second record of a name type the service keeps none of",
               [&first](Bytes* b) { (*b)[first.size()] = 77; }, "name type (77)",
               [&first](const Bytes& b) { return Prefix(b, first.size()); }},
              {"every byte zero", [](Bytes* b) { std::fill(b->begin(), b->end(), 0); }, "name type (0)",
               [](const Bytes&) { return Bytes(); }},
          });

    // Each record carries a display flag at its own offset 6. The first record, with empty text,
    // is 14 bytes and the second 19, 33 in all. Cutting 16 leaves 3 bytes of the second record's
    // type. Cutting 12 leaves that type whole plus 3 more bytes, and the first 14 bytes are kept.
    const Bytes friendly = Joined({NameRecord(1, 2, "", 1), NameRecord(1, 5, "Porch", 0)});
    Check(CheckFriendlyNamesStream, friendly,
          {
              {"as written", [](Bytes*) {}, nullptr, nullptr},
              // Any flag but 0 is shown.
              {"a display flag of 2", [](Bytes* b) { (*b)[6] = 2; }, nullptr, nullptr},
              {"cut inside the last record's type", [](Bytes* b) { b->resize(b->size() - 16); }, nullptr, nullptr},
              {"cut after the last record's type", [](Bytes* b) { b->resize(b->size() - 12); }, "cut short",
               [](const Bytes& b) { return Prefix(b, 14); }},
          });
}

// A record frame's CRC (CRC-16/ARC over its length, type and data) put in its last two bytes.
void Sealed(Bytes* b) {
    // Bytes 1 to 13 go in, skipping the leading 0x5A, starting from 0. Each bit is shifted out to
    // the right, and 0xA001 is folded in when that bit was set. The result is stored low byte
    // first at 14 and 15.
    USHORT crc = 0;
    for (size_t i = 1; i < 14; ++i) {
        crc ^= (*b)[i];
        for (int k = 0; k < 8; ++k) crc = static_cast<USHORT>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    (*b)[14] = static_cast<BYTE>(crc);
    (*b)[15] = static_cast<BYTE>(crc >> 8);
}

// The state is a record as the controller sends it, whatever its type and whether or not it
// carries a time; what the link would never have taken from the controller is damage.
TEST(DataFileStreams, EventsStateIsNothingOrOneRecordSeen) {
    // An arming on 1 February, 03:04, as the controller sends it.
    Bytes record = {0x5A, 0x0C, 0x0D, 0x00, 0x01, 0x02, 0x01, 0x03, 0x04, 0x30, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00};
    // Byte 1 (0x0C) is the record's length and byte 9 its type. The cases below treat bytes 4 to 6
    // as the time flag, the month and the day.
    Sealed(&record);
    // A rejected state keeps nothing, whatever the damage.
    auto none = [](const Bytes&) { return Bytes(); };
    // Applies the change and then recomputes the CRC, so the case's only damage is the change
    // itself, not a CRC mismatch.
    auto resealed = [](std::function<void(Bytes*)> change) {
        return [change](Bytes* b) {
            change(b);
            Sealed(b);
        };
    };
    Check(CheckEventsStateStream, record,
          {
              {"as written", [](Bytes*) {}, nullptr, nullptr},
              {"empty: no record seen yet", [](Bytes* b) { b->clear(); }, nullptr, nullptr},
              {"of a type that makes no event (7)", resealed([](Bytes* b) { (*b)[9] = 7; }), nullptr, nullptr},
              {"without a time, its date bytes as they come",
               resealed([](Bytes* b) { (*b)[4] = 0, (*b)[5] = 0xAA, (*b)[6] = 0; }), nullptr, nullptr},
              {"dated 29 February", resealed([](Bytes* b) { (*b)[5] = 2, (*b)[6] = 29; }), nullptr, nullptr},
              {"of a longer record, whose bytes 14 and 15 are data", [](Bytes* b) { (*b)[1] = 0x0E; }, nullptr,
               nullptr},
              {"zeroed", [](Bytes* b) { std::fill(b->begin(), b->end(), 0); }, "all zero", none},
              {"filled with 0xAA", [](Bytes* b) { std::fill(b->begin(), b->end(), 0xAA); }, "none the controller sends",
               none},
              {"its CRC not its own", [](Bytes* b) { (*b)[15] ^= 1; }, "CRC does not match", none},
              {"a time flag with month 0xAA", resealed([](Bytes* b) { (*b)[5] = 0xAA; }), "carries a time", none},
              {"a time flag with 31 April", resealed([](Bytes* b) { (*b)[5] = 4, (*b)[6] = 31; }), "carries a time",
               none},
              {"a length too short for a record", resealed([](Bytes* b) { (*b)[1] = 0x0B; }), "too short", none},
              {"cut", [](Bytes* b) { b->resize(9); }, "9 bytes", none},
              {"a record and more", [](Bytes* b) { b->resize(20); }, "20 bytes",
               [](const Bytes& b) { return Prefix(b, 16); }},
          });
}

// A whole stream is exactly four bytes. Any other length, shorter or longer, keeps nothing and
// names its byte count.
TEST(DataFileStreams, EventsFiredIsOneCount) {
    Check(CheckEventsFiredStream, Bytes{0x2A, 0x01, 0x00, 0x00},
          {
              {"as written", [](Bytes*) {}, nullptr, nullptr},
              // A count that is none: the log then hands none of its records on again.
              {"empty", [](Bytes* b) { b->clear(); }, "0 bytes", [](const Bytes&) { return Bytes(); }},
              {"cut", [](Bytes* b) { b->resize(3); }, "3 bytes", [](const Bytes&) { return Bytes(); }},
              {"a count and more", [](Bytes* b) { b->resize(8); }, "8 bytes", [](const Bytes&) { return Bytes(); }},
          });
}

// Writes the type, a VT_DATE tag and the 8-byte date, then the data: 18 bytes, with no padding
// after the tag.
Bytes DatedEvent(ULONG type, ULONG data) {
    Bytes b;
    U32(&b, type);
    U16(&b, VT_DATE);
    const double when = 46000.25;
    const BYTE* p = reinterpret_cast<const BYTE*>(&when);
    b.insert(b.end(), p, p + 8);
    U32(&b, data);
    return b;
}

// In place of a date, a VT_BSTR tag and a text of 9 characters (count 20 plus 20 bytes), making
// this record 34 bytes.
Bytes UndatedEvent(ULONG type, ULONG data) {
    Bytes b;
    U32(&b, type);
    U16(&b, VT_BSTR);
    Text(&b, L"(no time)");
    U32(&b, data);
    return b;
}

// The count is written as given rather than from the records, so a test can make the two disagree.
Bytes Log(ULONG count, std::initializer_list<Bytes> records) {
    Bytes b;
    U32(&b, count);
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

TEST(DataFileStreams, AnEventLogsCountAgreesWithItsBytes) {
    // arm is 18 bytes and note 34, so the log is 56 bytes. The second record starts at 22 and its
    // tag at 26, the offsets the cases below write.
    const Bytes arm = DatedEvent(48, 0x10002), note = UndatedEvent(131, 0), bypass = DatedEvent(4, 7);
    const Bytes log = Log(2, {arm, note});
    auto armOnly = [&](const Bytes&) { return Log(1, {arm}); };
    auto both = [&](const Bytes&) { return Log(2, {arm, note}); };
    Check(CheckEventLog, log,
          {
              {"as written", [](Bytes*) {}, nullptr, nullptr},
              {"empty", [](Bytes* b) { b->clear(); }, nullptr, nullptr},
              {"cleared: a count of 0 before the old records",
               [](Bytes* b) { std::fill(b->begin(), b->begin() + 4, 0); }, nullptr, nullptr},
              {"a record written whose count was not yet",
               [&](Bytes* b) { b->insert(b->end(), bypass.begin(), bypass.end()); }, nullptr, nullptr},
              {"such a record cut short", [&](Bytes* b) { b->insert(b->end(), bypass.begin(), bypass.begin() + 9); },
               nullptr, nullptr},
              {"zeroed: a count of 0 before zeros (a zeroed sector)",
               [](Bytes* b) { std::fill(b->begin(), b->end(), 0); b->resize(196); }, "count (0) disagrees with its length (196 bytes)",
               [](const Bytes&) { return Log(0, {}); }},
              {"zeros after the counted records", [](Bytes* b) { b->resize(b->size() + 30); },
               "disagrees with its length", both},
              {"a count past its records", [](Bytes* b) { (*b)[0] = 5; }, "count (5) is past its records", both},
              {"the second record zeroed",
               [&](Bytes* b) { std::fill(b->begin() + 4 + arm.size(), b->end(), 0); }, "record 2 of 2 is none", armOnly},
              {"the second record's time of no type the log writes",
               [&](Bytes* b) { (*b)[4 + arm.size() + 4] = VT_I4; }, "record 2 of 2", armOnly},
              {"the second record of a type the log keeps no event of",
               [&](Bytes* b) { (*b)[4 + arm.size()] = 7; }, "record 2 of 2", armOnly},
              {"a count cut short", [](Bytes* b) { b->resize(2); }, "cut short", [](const Bytes&) { return Log(0, {}); }},
              {"a count below zero", [](Bytes* b) { (*b)[3] = 0x80; }, "below zero", [](const Bytes&) { return Log(0, {}); }},
          });

    // A log that keeps none of its records says so, and the newest record seen goes with them.
    Bytes kept;
    // none reports that the log kept none of its records. It is true for 196 zero bytes, whose
    // count of 0 disagrees with their length.
    bool none = false;
    EXPECT_NE("", CheckEventLog(Bytes(196, 0), &kept, &none));
    EXPECT_TRUE(none);
    // A count past its records still keeps both records, so none stays false.
    Bytes pastItsRecords = log;
    pastItsRecords[0] = 5;
    EXPECT_NE("", CheckEventLog(pastItsRecords, &kept, &none));
    EXPECT_FALSE(none);
}

}  // namespace
