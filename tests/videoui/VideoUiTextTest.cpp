// The video page's broadcast port field: which texts it takes as a port.
#include "PortText.h"
#include <gtest/gtest.h>

namespace {

// Checks ParsePortText against a table of texts, each paired with whether it must be accepted and
// the port it must write. Every rejected text, including a null pointer, must still set the output
// to 0.
struct PortCase {
    const wchar_t* text;
    bool valid;
    long port;
};

TEST(VideoPagePort, TakesOnlyWholeNumbersFrom1To65535) {
    // "00080" is accepted but "000080" is not, so the parser must reject any text longer than five
    // characters, leading zeros included, even when its value is in range.
    const PortCase cases[] = {
        {L"8080", true, 8080},   {L"1", true, 1},          {L"65535", true, 65535}, {L"00080", true, 80},
        {L"0", false, 0},        {L"65536", false, 0},     {L"70000", false, 0},    {L"", false, 0},
        {L"80a", false, 0},      {L"-1", false, 0},        {L" 80", false, 0},      {L"+80", false, 0},
        {L"123456", false, 0},   {L"000080", false, 0},    {L"99999", false, 0},
    };
    for (const auto& c : cases) {
        // Starting from -1 shows the parser writes the output on the failing path too, since
        // rejected cases expect 0 rather than the untouched value.
        long port = -1;
        EXPECT_EQ(vistrel::ui::ParsePortText(c.text, &port), c.valid) << '"' << testing::PrintToString(std::wstring(c.text)) << '"';
        EXPECT_EQ(port, c.port) << testing::PrintToString(std::wstring(c.text));
    }
    long port = -1;
    EXPECT_FALSE(vistrel::ui::ParsePortText(nullptr, &port));
    EXPECT_EQ(port, 0);
}

}  // namespace
