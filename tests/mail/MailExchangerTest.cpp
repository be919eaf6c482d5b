// Delivery through the recipient domain's mail exchanger: the DNS server and the SMTP server on
// port 25 live in a network namespace of the test's own (mx.sh), where this program runs.
#include "MailTestSupport.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <windns.h>

namespace {

constexpr HRESULT kNoConnection = static_cast<HRESULT>(0xC0000007);
constexpr char kFrom[] = "alarm@home.test";

std::wstring ServerFolder() { return WinPathFromEnv(L"MX_SERVER_DIR") + L"\\mx"; }

class MailExchanger : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(WinPathFromEnv(L"MX_SERVER_DIR").empty()) << "run through tests/mail/mx.sh"; }
};

}  // namespace

TEST_F(MailExchanger, LowestPreferenceFirstOfEqualAnd65535) {
    TestClient client;
    std::string host;
    // Preferences 20, 10, 10 and 65535 in that order in the answer.
    ASSERT_EQ(S_OK, client.LookupMX("pref.test", &host));
    EXPECT_EQ("mx-a.pref.test", host);
    // A domain whose only exchanger has the largest preference still has one.
    host.clear();
    ASSERT_EQ(S_OK, client.LookupMX("max.test", &host));
    EXPECT_EQ("mx.max.test", host);
}

TEST_F(MailExchanger, NoRecordsAndNoDomainFail) {
    TestClient client;
    std::string host;
    // The name exists without MX records. Windows answers DNS_INFO_NO_RECORDS, Wine's
    // resolver the same as for a missing name: a failure either way.
    HRESULT noMx = client.LookupMX("nomx.test", &host);
    EXPECT_TRUE(FAILED(noMx)) << std::hex << noMx;
    EXPECT_TRUE(host.empty());
    EXPECT_EQ(HRESULT_FROM_WIN32(DNS_ERROR_RCODE_NAME_ERROR), client.LookupMX("missing.test", &host));
}

TEST_F(MailExchanger, DeliversToTheExchanger) {
    TestClient client;
    EXPECT_EQ(25, client.Port());
    ClearMailLog();
    size_t before = ListFiles(ServerFolder(), L"*.eml").size();
    ASSERT_EQ(S_OK, client.Send(kFrom, "owner@pref.test", "Zone 3 open", "Front door open.\r\n", FALSE));
    auto files = ListFiles(ServerFolder(), L"*.eml");
    ASSERT_EQ(before + 1, files.size());
    EXPECT_EQ(TestClient::ComposeLike(kFrom, "owner@pref.test", "Zone 3 open", "Front door open.\r\n", FALSE) + "\r\n",
              ReadWholeFile(files.back()));
    EXPECT_TRUE(ReadMailLog().empty()) << Describe(ReadMailLog());
}

TEST_F(MailExchanger, FailuresOfTheLookupAndTheExchanger) {
    const struct {
        const char* recipient;
        HRESULT result;
        std::vector<std::string> descriptions;
    } cases[] = {
        {"owner@dead.test", kNoConnection, {"Unable to connect to SMTP Server (mx.dead.test:25)"}},
        {"owner@missing.test",
         HRESULT_FROM_WIN32(DNS_ERROR_RCODE_NAME_ERROR),
         {"Unable to obtain DNS Server list for the machine", "Unable to Resolve MX"}},
        {"owner@nomx.test", E_FAIL, {"Unable to obtain DNS Server list for the machine", "Unable to Resolve MX"}},
    };
    for (const auto& c : cases) {
        ClearMailLog();
        TestClient client;
        HRESULT hr = client.Send(kFrom, c.recipient, "s", "b", FALSE);
        const auto entries = ReadMailLog();
        if (c.result == E_FAIL) {
            // No MX records: whatever failure the resolver gives for an empty answer.
            EXPECT_TRUE(FAILED(hr)) << c.recipient;
        } else {
            EXPECT_EQ(c.result, hr) << c.recipient << " " << std::hex << hr;
        }
        ASSERT_EQ(c.descriptions.size(), entries.size()) << c.recipient << "\n" << Describe(entries);
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(c.descriptions[i], entries[i].description);
            EXPECT_EQ(static_cast<unsigned long>(hr), entries[i].hr);
        }
    }
}
