// The security log's records: which bytes make two reads the same record, the event class of
// each log type, the data word, and the time with the year the log does not keep.
#include "SecurityLogRecord.h"
#include "QXACommSrv.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes Hex(const char* text) {
    Bytes b;
    for (const char* p = text; *p;) {
        if (*p == ' ') { ++p; continue; }
        b.push_back(static_cast<BYTE>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return b;
}

// An arm event of area 1 by code 2, logged on 5 March at 14:30.
const char kArmRecord[] = "5A 0C 00 00 01 03 05 0E 1E 30 02 00 01 00 38 94";

SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour = 12, WORD minute = 0) {
    SYSTEMTIME t = {};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    return t;
}

std::string TimeText(const Bytes& frame, const SYSTEMTIME& now) {
    velmora::Variant time;
    EXPECT_EQ(S_OK, SecurityRecordTime(frame.data(), now, L"none", time.Get()));
    if (time.Type() == VT_BSTR) return "text";
    SYSTEMTIME t;
    VariantTimeToSystemTime(V_DATE(time.Get()), &t);
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return text;
}

TEST(SecurityLogRecordTest, TheArmRecordDecodes) {
    const Bytes frame = Hex(kArmRecord);
    ASSERT_TRUE(IsSecurityLogRecord(frame.data()));
    EXPECT_EQ(48u, SecurityRecordType(frame.data()));
    EXPECT_EQ(0x00010002u, SecurityRecordData(frame.data()));
    EXPECT_TRUE(IsEqualCLSID(CLSID_QXAArmEvent, *SecurityEventClsid(48)));
    EXPECT_EQ("2024-03-05 14:30", TimeText(frame, At(2024, 6, 1)));
    // d10 is the data's top byte.
    Bytes high = frame;
    high[13] = 0x7F;
    EXPECT_EQ(0x7F010002u, SecurityRecordData(high.data()));
    // Type and ten data bytes are one too few.
    EXPECT_FALSE(IsSecurityLogRecord(Hex("5A 0B 00 00 01 03 05 0E 1E 30 02 00 01 38 94").data()));
}

TEST(SecurityLogRecordTest, OnlyTheIdentityBytesMakeTwoReadsDiffer) {
    const Bytes a = Hex(kArmRecord);
    for (int byte = 0; byte < 16; ++byte) {
        Bytes b = a;
        b[byte] ^= 0x40;
        const bool identity = (byte >= 4 && byte <= 10) || byte == 12;
        EXPECT_EQ(!identity, IsSameEventRecord(a.data(), b.data())) << "byte " << byte;
    }
    Bytes empty(16, 0);
    EXPECT_TRUE(IsEmptyEventRecord(empty.data()));
    empty[3] = empty[11] = empty[13] = 0xFF;
    EXPECT_TRUE(IsEmptyEventRecord(empty.data()));
    empty[12] = 1;
    EXPECT_FALSE(IsEmptyEventRecord(empty.data()));
}

TEST(SecurityLogRecordTest, EachLogTypeHasItsClass) {
    struct Case {
        std::vector<ULONG> types;
        const CLSID* clsid;
    } cases[] = {
        {{4, 132}, &CLSID_QXABypassEvent},       {{5, 6}, &CLSID_QXARestoreEvent},
        {{48, 51, 54}, &CLSID_QXAArmEvent},      {{128, 129, 133}, &CLSID_QXATroubleEvent},
        {{130, 134}, &CLSID_QXAAccessEvent},     {{131, 137}, &CLSID_QXAEvent},
        {{135, 136}, &CLSID_QXAAlarmEvent},      {{138}, &CLSID_QXAMessageEvent},
        {{0, 3, 7, 47, 55, 127, 139, 255, 0x130}, nullptr},
    };
    for (const Case& c : cases)
        for (ULONG type : c.types) {
            const CLSID* got = SecurityEventClsid(type);
            if (!c.clsid) EXPECT_EQ(nullptr, got) << type;
            else EXPECT_TRUE(got && IsEqualCLSID(*c.clsid, *got)) << type;
        }
}

TEST(SecurityLogRecordTest, TheTimeTakesTheYearOfTheDownloadOrTheOneBefore) {
    struct Case {
        const char* record;  // flag, month, day, hour, minute as frame bytes 4 to 8
        SYSTEMTIME now;
        const char* time;
    } cases[] = {
        {"01 03 05 0E 1E", At(2024, 6, 1), "2024-03-05 14:30"},
        // A December entry read in January was logged the year before.
        {"01 0C 1F 17 3B", At(2025, 1, 2), "2024-12-31 23:59"},
        // Up to a day ahead is a clock that runs a little behind the controller's: this year.
        {"01 01 02 13 00", At(2025, 1, 2, 12, 0), "2025-01-02 19:00"},
        {"01 01 03 0B 00", At(2025, 1, 2, 12, 0), "2025-01-03 11:00"},
        {"01 01 03 0D 00", At(2025, 1, 2, 12, 0), "2024-01-03 13:00"},
        // 29 February exists only in the year before.
        {"01 02 1D 08 00", At(2025, 3, 1), "2024-02-29 08:00"},
        {"01 02 1D 08 00", At(2024, 3, 1), "2024-02-29 08:00"},
        // No time flag, or no date: the no-time text.
        {"00 03 05 0E 1E", At(2024, 6, 1), "text"},
        {"01 0D 05 0E 1E", At(2024, 6, 1), "text"},
        {"01 04 1F 0E 1E", At(2024, 6, 1), "text"},
        {"01 03 05 18 00", At(2024, 6, 1), "text"},
        {"01 03 00 0E 1E", At(2024, 6, 1), "text"},
    };
    for (const Case& c : cases) {
        Bytes frame = Hex(kArmRecord);
        const Bytes fields = Hex(c.record);
        std::copy(fields.begin(), fields.end(), frame.begin() + 4);
        EXPECT_EQ(c.time, TimeText(frame, c.now)) << c.record;
    }
}

}  // namespace
