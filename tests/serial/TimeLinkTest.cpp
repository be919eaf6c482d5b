// The controller's date, time and system status, and the setting of its clock, against the
// simulator over the serial line: the status reply decoded (two-digit years, Sunday, sunrise and
// sunset as times of day), reads within 1.5 s sharing one request, the set-time frame; then
// logins with the controller's users and a command that passes the cookie, after a start that
// sets the controller's clock.
#include "CommHandlerSerial.h"
#include "CommHandlers.h"
#include "ControllerModel.h"
#include "QXACommSrvResIds.h"
#include "ServiceClasses.h"
#include "ServiceResources.h"
#include "RootLinkSupport.h"
#include "SimControl.h"
#include "TestSupport.h"
#include "com/Holders.h"
#include "com/Registrar.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

// 1700 ms sits 200 ms past the 1.5 s reuse window, so sleeping this long before a read makes that
// read send a fresh status request instead of reusing the last reply.
constexpr DWORD kPastReuseMs = 1700;  // the status is asked again 1.5 s after the last request
// Matched as text by Received against the simulator's log, so its spacing and case must match how
// the log prints received frames.
const std::string kStatusRequest = "5A 01 13 40 5D";

// A VT_ERROR holding DISP_E_PARAMNOTFOUND is the COM convention for an omitted optional argument;
// the tests pass it as Item's second index, Arm's mode, Login's code and Logout's cookie.
VARIANT Absent() {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// The set-time frame the simulator must receive for this local time, built here from the bytes.
std::string SetTimeFrame(const SYSTEMTIME& t) {
    // The daylight byte is 1 only when the PC's zone is in daylight time at the moment of the
    // call.
    TIME_ZONE_INFORMATION zone;
    const BYTE daylight = GetTimeZoneInformation(&zone) == TIME_ZONE_ID_DAYLIGHT ? 1 : 0;
    // The year goes as an offset from 2000, and SYSTEMTIME's Sunday (0) becomes 7; seconds are not
    // sent. For example, Saturday 15 June 2024 at 12:30 gives 0x10, 24, 6, 15, 6, 12, 30 and the
    // daylight byte.
    return Hex(Frame({0x10, static_cast<BYTE>(t.wYear - 2000), static_cast<BYTE>(t.wMonth), static_cast<BYTE>(t.wDay),
                      static_cast<BYTE>(t.wDayOfWeek == 0 ? 7 : t.wDayOfWeek), static_cast<BYTE>(t.wHour),
                      static_cast<BYTE>(t.wMinute), daylight}));
}

// Each test gets a new root object talking over the serial port named by SERIAL_TEST_PORT to a
// simulator controlled through SIM_CONTROL_PORT.
class RootObjectLinkTimeTest : public ::testing::Test {
protected:
    // Class objects are registered once for the whole suite and revoked after its last test.
    static void SetUpTestSuite() { RegisterRootLinkClasses(&classes_); }
    static void TearDownTestSuite() { classes_.Revoke(); }

    void SetUp() override {
        port_ = EnvNumber("SERIAL_TEST_PORT");
        // A zero or unset port, or a simulator that does not answer, skips the test rather than
        // failing it.
        if (!port_ || !sim_.Connect(static_cast<unsigned short>(EnvNumber("SIM_CONTROL_PORT"))))
            GTEST_SKIP() << "no simulator (run.sh)";
        // Clears faults, opens the session and sets the model, so state left by an earlier test
        // does not carry over.
        ASSERT_TRUE(sim_.Command("fault clear"));
        ASSERT_TRUE(sim_.Command("set session open"));
        ASSERT_TRUE(sim_.Command("patch {\"model\": 30}"));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                         root_.ReceiveVoid()));
        ASSERT_EQ(S_OK, root_.As(&config_));
        ComPtr<IQXACommHandlerSerial> handler;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXACommHandlerSerial, nullptr, CLSCTX_INPROC_SERVER,
                                         __uuidof(IQXACommHandlerSerial), handler.ReceiveVoid()));
        // The port is given to the handler as a VT_I4 variant before the handler is attached to
        // the root.
        ASSERT_EQ(S_OK, handler->put_Port(Value(port_)));
        ASSERT_EQ(S_OK, config_->put_CommunicationsHandler(handler.Get()));
    }
    void TearDown() override {
        // Stop runs before the references are dropped; WaitForRootObjectGone then blocks until the
        // object is destroyed, before the next test creates another.
        if (config_) config_->Stop();
        config_.Reset();
        root_.Reset();
        WaitForRootObjectGone();
        DeleteFileW(DataFilePath().c_str());
    }
    static std::wstring DataFilePath() {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        // Replaces the executable's file name after its last backslash, so the data file is looked
        // for in the executable's folder.
        wcscpy(wcsrchr(path, L'\\') + 1, L"QXAINFO.DAT");
        return path;
    }
    // The count covers only log lines from position from, which a test takes from sim_.Count("")
    // before acting.
    int Received(const std::string& frame, int from = 0) {
        return sim_.Count("RX " + frame + " from=" + std::to_string(from));
    }

    static inline ClassObjectRegistration classes_;
    SimControl sim_;
    int port_ = 0;
    ComPtr<IQXAServer> root_;
    ComPtr<IQXAServerConfig> config_;
};

TEST_F(RootObjectLinkTimeTest, TheStatusReplyGivesDateSunTimesAndBattery) {
    const struct Case {
        const char* what;
        const char* status;
        SYSTEMTIME date;  // wYear 0: the clock-not-set text
        bool daylight;
    } cases[] = {
        {"year byte 81 is 2081, a Sunday",
         "{\"date_valid\": 1, \"year\": 81, \"month\": 2, \"day\": 9, \"weekday\": 7, \"hour\": 13, \"minute\": 45, "
         "\"second\": 30, \"dst\": 0, \"sunrise\": \"06:30\", \"sunset\": [20, 45], \"battery\": 180}",
         {2081, 2, 0, 9, 13, 45, 30, 0}, false},
        {"year byte 82 is 1982",
         "{\"date_valid\": 1, \"year\": 82, \"month\": 12, \"day\": 31, \"weekday\": 5, \"hour\": 23, \"minute\": 59, "
         "\"second\": 59, \"dst\": 1, \"sunrise\": [7, 5], \"sunset\": [16, 0], \"battery\": 0}",
         {1982, 12, 5, 31, 23, 59, 59, 0}, true},
        {"the clock not set",
         "{\"date_valid\": 0, \"year\": 24, \"month\": 3, \"day\": 15, \"weekday\": 5, \"hour\": 1, \"minute\": 2, "
         "\"second\": 3, \"dst\": 2, \"sunrise\": [0, 0], \"sunset\": [23, 59], \"battery\": 255}",
         {0}, true},
        {"a date that is no calendar date",
         "{\"date_valid\": 1, \"year\": 24, \"month\": 2, \"day\": 31, \"weekday\": 5, \"hour\": 1, \"minute\": 2, "
         "\"second\": 3, \"dst\": 0, \"sunrise\": [6, 0], \"sunset\": [18, 0], \"battery\": 1}",
         {0}, false},
    };
    // An empty resource string would make the not-set comparison below meaningless, so it must
    // load.
    const std::wstring notSet = LoadServiceString(IDS_CONTROLLER_DATE_NOT_SET);
    ASSERT_FALSE(notSet.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_.Command(std::string("patch {\"status\": ") + c.status + "}"));
        Sleep(kPastReuseMs);
        // The log position just before the reads, so only this case's requests are counted.
        const int from = sim_.Count("");
        Variant date, sunrise, sunset, battery;
        VARIANT_BOOL daylight = VARIANT_FALSE;
        ASSERT_EQ(S_OK, root_->get_Date(date.Get()));
        ASSERT_EQ(S_OK, root_->get_DaylightSavings(&daylight));
        ASSERT_EQ(S_OK, root_->get_Sunrise(sunrise.Get()));
        ASSERT_EQ(S_OK, root_->get_Sunset(sunset.Get()));
        ASSERT_EQ(S_OK, root_->get_BatteryLevel(battery.Get()));
        // All five getters are served by a single status request.
        EXPECT_EQ(1, Received(kStatusRequest, from)) << "five reads, one request";

        // The third case (date_valid 0) and the fourth (31 February) both read as the not-set text
        // instead of a date. Year bytes 81 and 82 show the split: 81 reads as 2081, 82 as 1982.
        if (c.date.wYear) {
            ASSERT_EQ(VT_DATE, date.Type());
            SYSTEMTIME got = {};
            ASSERT_TRUE(VariantTimeToSystemTime(V_DATE(date.Get()), &got));
            EXPECT_EQ(c.date.wYear, got.wYear);
            EXPECT_EQ(c.date.wMonth, got.wMonth);
            EXPECT_EQ(c.date.wDay, got.wDay);
            EXPECT_EQ(c.date.wHour, got.wHour);
            EXPECT_EQ(c.date.wMinute, got.wMinute);
            EXPECT_EQ(c.date.wSecond, got.wSecond);
        } else {
            ASSERT_EQ(VT_BSTR, date.Type());
            EXPECT_EQ(notSet, V_BSTR(date.Get()));
        }
        // A dst value of 0 reads as false; both 1 and 2 read as true.
        EXPECT_EQ(c.daylight ? VARIANT_TRUE : VARIANT_FALSE, daylight);
        // The battery level is a VT_I4 for every case, including 0 and 255.
        ASSERT_EQ(VT_I4, battery.Type());
        ASSERT_EQ(VT_DATE, sunrise.Type());
        ASSERT_EQ(VT_DATE, sunset.Type());
    }
    // The last case's sun times as times of day: 30 December 1899 at 06:00 and 18:00.
    Variant sunrise;
    ASSERT_EQ(S_OK, root_->get_Sunrise(sunrise.Get()));
    // A date value counts days from day zero, so 06:00 is 6/24 = 0.25.
    EXPECT_DOUBLE_EQ(6.0 / 24, V_DATE(sunrise.Get()));

    // The first case's, read afresh: sunrise 06:30 and sunset 20:45, battery 180.
    ASSERT_TRUE(sim_.Command(std::string("patch {\"status\": ") + cases[0].status + "}"));
    Sleep(kPastReuseMs);
    Variant rise, set, battery;
    ASSERT_EQ(S_OK, root_->get_Sunrise(rise.Get()));
    ASSERT_EQ(S_OK, root_->get_Sunset(set.Get()));
    ASSERT_EQ(S_OK, root_->get_BatteryLevel(battery.Get()));
    // Sunrise given as the text "06:30" and sunset given as the pair [20, 45] both decode: 6.5/24
    // ≈ 0.2708 and 1245/1440 ≈ 0.8646.
    EXPECT_DOUBLE_EQ(6.5 / 24, V_DATE(rise.Get()));
    EXPECT_DOUBLE_EQ((20 * 60 + 45) / 1440.0, V_DATE(set.Get()));
    SYSTEMTIME t = {};
    ASSERT_TRUE(VariantTimeToSystemTime(V_DATE(rise.Get()), &t));
    // The date part is day zero, so only the time of day is carried.
    EXPECT_EQ(1899, t.wYear);
    EXPECT_EQ(12, t.wMonth);
    EXPECT_EQ(30, t.wDay);
    EXPECT_EQ(180, V_I4(battery.Get()));
}

TEST_F(RootObjectLinkTimeTest, ReadsWithinOneAndAHalfSecondsShareOneRequest) {
    ASSERT_TRUE(sim_.Command("patch {\"status\": {\"date_valid\": 1, \"year\": 24, \"month\": 6, \"day\": 15, "
                             "\"weekday\": 6, \"hour\": 12, \"minute\": 30, \"second\": 0}}"));
    const int from = sim_.Count("");
    Variant first, second, third;
    ASSERT_EQ(S_OK, root_->get_Date(first.Get()));
    // 200 ms is well inside the window, so the second read reuses the first reply and returns the
    // identical date.
    Sleep(200);
    ASSERT_EQ(S_OK, root_->get_Date(second.Get()));
    EXPECT_EQ(1, Received(kStatusRequest, from)) << "two reads 200 ms apart";
    EXPECT_EQ(V_DATE(first.Get()), V_DATE(second.Get()));
    Sleep(kPastReuseMs);
    ASSERT_EQ(S_OK, root_->get_Date(third.Get()));
    EXPECT_EQ(2, Received(kStatusRequest, from)) << "a read after the reuse time asks again";

    // Threads that read at once share the request too.
    Sleep(kPastReuseMs);
    const int together = sim_.Count("");
    // Four threads read concurrently. Each joins the multithreaded apartment itself, and all four
    // must be served by one request.
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([this, &failures] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            Variant date;
            if (root_->get_Date(date.Get()) != S_OK || date.Type() != VT_DATE) ++failures;
            CoUninitialize();
        });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(1, Received(kStatusRequest, together));

    // A refused request fails the read; the next one after the reuse time is asked again.
    Sleep(kPastReuseMs);
    // With this fault in place, the read that meets it returns E_FAIL. A read after the next reuse
    // wait succeeds, so the failure does not outlive the window.
    ASSERT_TRUE(sim_.Command("fault nak 0x13 1"));
    Variant refused, again;
    EXPECT_EQ(E_FAIL, root_->get_Date(refused.Get()));
    Sleep(kPastReuseMs);
    ASSERT_EQ(S_OK, root_->get_Date(again.Get()));
    EXPECT_EQ(VT_DATE, again.Type());
}

TEST_F(RootObjectLinkTimeTest, SetControllerTimeNowSendsThePCsLocalTime) {
    // Reading the clock before and after the call brackets the time that was sent.
    SYSTEMTIME before, after;
    const int from = sim_.Count("");
    GetLocalTime(&before);
    ASSERT_EQ(S_OK, root_->SetControllerTimeNow());
    GetLocalTime(&after);
    std::vector<std::string> lines;
    ASSERT_TRUE(sim_.Command("log " + std::to_string(from), &lines));
    std::string frame;
    for (const std::string& line : lines)
        if (line.find(" RX 5A 08 10 ") != std::string::npos) frame = line.substr(line.find(" RX ") + 4, 35);
    // The minute may have turned between the two readings of the clock.
    EXPECT_TRUE(frame == SetTimeFrame(before) || frame == SetTimeFrame(after)) << frame;

    // A controller that refuses it: the failure is returned.
    ASSERT_TRUE(sim_.Command("fault nak 0x10 1"));
    // A refused set-time call surfaces as CO_E_NOT_SUPPORTED, unlike get_Date's E_FAIL.
    EXPECT_EQ(CO_E_NOT_SUPPORTED, root_->SetControllerTimeNow());
}

// A controller of model class 7 with users 1 (Alice, 1234) and 2 (Bob, 0042) and two areas.
class RootObjectLinkLoginTest : public RootObjectLinkTimeTest {
protected:
    void SetUp() override {
        RootObjectLinkTimeTest::SetUp();
        // Stops here if the base SetUp skipped the test or failed, since the simulator or root is
        // then unusable.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sim_.Command(
            "patch {\"model\": 30, \"access_code\": \"2580\", \"setup\": {\"size\": 4096, \"set\": {\"986\": 2, "
            "\"329\": \"04 D2\", \"343\": \"00 2A\"}}, \"names\": [[4, 1, \"Alice\"], [4, 2, \"Bob\"], "
            "[5, 1, \"House\"]]}"));
        Bstr code(L"2580");
        // The same access code the simulator was patched with. SetControllerTime makes Start send
        // a set-time frame.
        ASSERT_EQ(S_OK, config_->put_AccessCode(code.Get()));
        ASSERT_EQ(S_OK, config_->put_SetControllerTime(VARIANT_TRUE));
        // Taken just before Start, so the test can count the frames that Start sends.
        from_ = sim_.Count("");
        ASSERT_EQ(S_OK, config_->Start());
    }
    HRESULT Login(const VARIANT& user, const VARIANT& code, std::wstring* cookie = nullptr) {
        Variant result;
        HRESULT hr = root_->Login(user, code, result.Get());
        // The cookie is filled only from a BSTR result; any other result gives an empty string.
        if (cookie) *cookie = result.Type() == VT_BSTR ? V_BSTR(result.Get()) : L"";
        return hr;
    }
    HRESULT Login(const wchar_t* user, const wchar_t* code, std::wstring* cookie = nullptr) {
        // The temporary Variants live until the end of this full expression, so the references
        // stay valid for the call.
        return Login(*Variant(user).Get(), *Variant(code).Get(), cookie);
    }
    // Area 1 armed (away, no mode given) with this code or cookie.
    HRESULT ArmArea(const std::wstring& codeOrCookie) {
        // Walks the root's Areas collection to item 1 and queries it for IQXAArea; any failing
        // step returns that step's HRESULT.
        ComPtr<IDispatch> areas;
        ComPtr<IQXACollection> collection;
        RETURN_IF_FAILED(root_->get_Areas(areas.Receive()));
        RETURN_IF_FAILED(areas.As(&collection));
        Variant item;
        RETURN_IF_FAILED(collection->Item(*Variant(1L).Get(), Absent(), item.Get()));
        ComPtr<IQXAArea> area;
        RETURN_IF_FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAArea), area.ReceiveVoid()));
        return area->Arm(*Variant(codeOrCookie.c_str()).Get(), Absent());
    }
    static std::string ArmFrame(BYTE user) { return Hex(Frame({0x0F, 0x33, user, 0x00, 0x01})); }

    int from_ = 0;
};

TEST_F(RootObjectLinkLoginTest, ACookieStandsForItsUserUntilLogout) {
    EXPECT_EQ(1, sim_.Count("RX 5A 08 10 from=" + std::to_string(from_))) << "the start set the controller's clock";

    std::wstring alice, bob;
    // User names match regardless of case. A second login for Alice is refused with 0xC0000007
    // while her session is open. Bob's code must be given with its leading zeros.
    ASSERT_EQ(S_OK, Login(L"ALICE", L"1234", &alice));
    EXPECT_EQ(static_cast<HRESULT>(0xC0000007), Login(L"alice", L"1234")) << "Alice's session is open";
    EXPECT_EQ(static_cast<HRESULT>(0xC0000005), Login(L"Bob", L"42")) << "Bob's code is 0042";
    ASSERT_EQ(S_OK, Login(L"bob", L"0042", &bob));
    EXPECT_NE(alice, bob);
    // The failure is also the object's error information.
    ComPtr<IErrorInfo> info;
    // A failed login also sets error information that GetErrorInfo can fetch.
    Login(L"Mallory", L"1234");
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.Receive()));

    std::wstring back;
    // Logging in with a cookie and no code returns that same cookie.
    ASSERT_EQ(S_OK, Login(*Variant(alice.c_str()).Get(), Absent(), &back));
    EXPECT_EQ(alice, back);

    const int armed = sim_.Count("");
    EXPECT_EQ(S_OK, ArmArea(alice));
    EXPECT_EQ(S_OK, ArmArea(bob));
    EXPECT_EQ(S_OK, ArmArea(L"0042"));
    // Arming by Alice's cookie sends user 1's frame once. Bob's cookie and his code both send user
    // 2's frame.
    EXPECT_EQ(1, Received(ArmFrame(1), armed));
    EXPECT_EQ(2, Received(ArmFrame(2), armed)) << "Bob by his cookie and by his code";

    // Logout works with no argument and by cookie. A second logout with the same cookie returns
    // E_FAIL, because the cookie is gone.
    EXPECT_EQ(S_OK, root_->Logout(Absent()));
    EXPECT_EQ(S_OK, root_->Logout(*Variant(alice.c_str()).Get()));
    EXPECT_EQ(E_FAIL, root_->Logout(*Variant(alice.c_str()).Get()));
    const int after = sim_.Count("");
    // The stale cookie is refused with 0xC0000005 before any arm frame is sent.
    EXPECT_EQ(static_cast<HRESULT>(0xC0000005), ArmArea(alice));
    EXPECT_EQ(0, sim_.Count("RX 5A 05 0F from=" + std::to_string(after))) << "a refused cookie sends nothing";
    EXPECT_EQ(S_OK, Login(L"Alice", L"1234")) << "logged out, Alice logs in again";
}

}  // namespace
