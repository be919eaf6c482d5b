// The event class each system event word gets (by the word's kind).
#include "QXASystemEvents.h"
#include "SystemEventImpl.h"

#include <gtest/gtest.h>

namespace {

// Each word is checked for both its kind number and its event class. Words that share a leading
// byte can still differ in kind: 0x030D gives 14, 0x030E gives 27 and 0x0314 gives 20. Kinds 1,
// 14, 23, 24 and 25 all share the plain system-event class.
TEST(SystemEventWordTest, KindsOfWords) {
    const struct Case {
        USHORT word;
        LONG kind;
        const CLSID* clsid;
    } cases[] = {
        {0x0205, 16, &CLSID_QXASystemAlarmEvent},     {0x0401, 17, &CLSID_QXASystemZoneEvent},
        {0x0603, 17, &CLSID_QXASystemZoneEvent},      {0x0800, 18, &CLSID_QXASystemUnitEvent},
        {0x0C12, 19, &CLSID_QXASystemX10Event},       {0x0C25, 19, &CLSID_QXASystemX10Event},
        {0xFC01, 24, &CLSID_QXASystemEvent},          {0xF123, 23, &CLSID_QXASystemEvent},
        {0x7123, 22, &CLSID_QXASystemComposeEvent},   {0x03E5, 21, &CLSID_QXASystemAllOnOffEvent},
        {0x03D2, 26, &CLSID_QXASystemAccessControlEvent}, {0x0042, 15, &CLSID_QXASystemMacroEvent},
        {0x0105, 25, &CLSID_QXASystemEvent},          {0x0185, 25, &CLSID_QXASystemEvent},
        {0x0145, 20, &CLSID_QXASystemSecurityEvent},  {0x0300, 1, &CLSID_QXASystemEvent},
        {0x030D, 14, &CLSID_QXASystemEvent},          {0x030E, 27, &CLSID_QXASystemCameraTriggerEvent},
        {0x8123, 20, &CLSID_QXASystemSecurityEvent},  {0x0314, 20, &CLSID_QXASystemSecurityEvent},
    };
    for (const Case& c : cases) {
        // USHORT streams as a number, so a failure shows the word in decimal, for example 0x030E
        // as 782.
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.kind, DecodeSystemEventWord(c.word));
        // The class is compared by value, and every row gives a class pointer, so the dereference
        // always has a target.
        EXPECT_TRUE(IsEqualCLSID(*c.clsid, GetSystemEventClsid(c.word)));
    }
}

}  // namespace
