// The root object against a controller that goes wrong, over the serial line to the simulator:
// downloads refused with NAK keep what is stored, an endless security log is cut off, two log
// entries alike are both kept, status replies of any type byte are read, a zone's event refreshes
// that zone after an area listed its zones, the log's state never runs ahead of its records,
// events that come around a restart fire, model class 10's area modes and expansions, a damaged
// data file kept aside as it was found and never loaded wrong, a log longer than one download
// keeps, and an idle log that writes nothing.
#include "CommHandlers.h"
#include "ControllerModel.h"
#include "DataFile.h"
#include "ServiceClasses.h"
#include "ServiceResources.h"
#include "CompoundFileLayout.h"
#include "RootLinkSupport.h"
#include "SimControl.h"
#include "EventRecorders.h"
#include "TestSupport.h"
#include "com/Registrar.h"
#include "helpers/CommonHelpers.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

std::wstring FileBesideProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscpy(wcsrchr(path, L'\\') + 1, name);
    return path;
}
std::wstring DataFilePath() { return FileBesideProgram(L"QXAINFO.DAT"); }
std::wstring DamagedCopyPath() { return FileBesideProgram(L"QXAINFO.BAD"); }

VARIANT NoKey() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}
VARIANT Key(LONG number) {
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = number;
    return v;
}
LONG Number(const Variant& v) {
    Variant n;
    return SUCCEEDED(VariantChangeType(n.Get(), const_cast<VARIANT*>(v.Get()), 0, VT_I4)) ? V_I4(n.Get()) : -1000;
}

// A log record's body (type byte and d0 to d10) as the simulator takes it.
std::string LogRecord(int type, int month, int day, int hour, int minute, int p1 = 0, int p2 = 0) {
    char text[64];
    snprintf(text, sizeof text, "00 00 01 %02X %02X %02X %02X %02X %02X 00 %02X 00", month, day, hour, minute, type,
             p1, p2);
    return text;
}
std::string Records(std::initializer_list<std::string> bodies) {
    std::string json = "{\"records\": [";
    for (const std::string& b : bodies) json += (json.back() == '[' ? "\"" : ", \"") + b + "\"";
    return json + "], \"end\": \"eod\"}";
}

// A stream of the data file the root object holds, read in-process under the file's lock.
Bytes StoredStream(const wchar_t* name) {
    std::vector<BYTE> bytes;
    DataFile::Process().Lock().ReadStream(name, &bytes);
    return bytes;
}

// A stream of a compound file no process holds.
Bytes StreamOfFile(const std::wstring& path, const wchar_t* name) {
    for (int i = 0; i < 500; ++i) {
        ComPtr<IStorage> file;
        HRESULT hr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, file.Receive());
        if (hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION) {
            Sleep(10);
            continue;
        }
        ComPtr<IStream> stream;
        if (FAILED(hr) || FAILED(file->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Receive())))
            return {};
        Bytes bytes(65536);
        ULONG got = 0;
        stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
        bytes.resize(got);
        return bytes;
    }
    return {};
}

// Replaces one stream of the data file (no process holding it), keeping the others.
void ReplaceStream(const wchar_t* name, const Bytes& bytes) {
    ComPtr<IStorage> file;
    ASSERT_EQ(S_OK, StgOpenStorage(DataFilePath().c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                   file.Receive()));
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, file->CreateStream(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.Receive()));
    ASSERT_EQ(S_OK, stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr));
}

std::string ServerLogText() {
    char path[kServerLogPathSize] = {};
    if (FAILED(GetServerLogPath(ServiceResourceModule(), path))) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RootObjectLinkSoundnessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterRootLinkClasses(&classes_); }
    static void TearDownTestSuite() { classes_.Revoke(); }

    void SetUp() override {
        port_ = EnvNumber("SERIAL_TEST_PORT");
        if (!port_ || !sim_.Connect(static_cast<unsigned short>(EnvNumber("SIM_CONTROL_PORT"))))
            GTEST_SKIP() << "no simulator (run.sh)";
        ASSERT_TRUE(sim_.Command("fault clear"));
        // Model class 7: two areas in use (setup offset 986); zone 2 in area 1, zone 11 in area 2
        // (offset 1006 + zone - 1).
        ASSERT_TRUE(sim_.Command(
            "patch {\"model\": 30, \"access_code\": \"2580\", \"session_open\": false, \"endless_log\": false, "
            "\"setup\": {\"size\": 4096, \"fill\": 0, \"set\": {\"986\": 2, \"1007\": 1, \"1016\": 2}}, "
            "\"status\": {\"areas\": [], \"expansions\": []}, "
            "\"names\": [[1, 2, \"Hall\"], [1, 5, \"Front\"], [1, 11, \"Attic\"], [2, 1, \"Lamp\"], "
            "[5, 1, \"House\"], [5, 2, \"Garage\"], [6, 1, \"Stat\"]]}"));
        DeleteFileW(DataFilePath().c_str());
        DeleteFileW(DamagedCopyPath().c_str());
        RemoveDirectoryW(DamagedCopyPath().c_str());
    }
    void TearDown() override {
        CloseRoot();
        if (sim_.Command("ping")) {
            for (const std::string& key : replies_) sim_.Command("reply " + key + " = remove");
            sim_.Command("fault clear");
            sim_.Command("patch {\"endless_log\": false}");
        }
        DeleteFileW(DataFilePath().c_str());
        DeleteFileW(DamagedCopyPath().c_str());
        RemoveDirectoryW(DamagedCopyPath().c_str());
    }

    void Reply(const std::string& key, const std::string& reply) {
        ASSERT_TRUE(sim_.Command("reply " + key + " = " + reply));
        replies_.push_back(key);
    }

    void OpenRoot(bool downloadNames = true) {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                         root_.ReceiveVoid()));
        ASSERT_EQ(S_OK, root_.As(&config_));
        ComPtr<IQXACommHandlerSerial> handler;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXACommHandlerSerial, nullptr, CLSCTX_INPROC_SERVER,
                                         __uuidof(IQXACommHandlerSerial), handler.ReceiveVoid()));
        ASSERT_EQ(S_OK, handler->put_Port(Value(port_)));
        ASSERT_EQ(S_OK, config_->put_CommunicationsHandler(handler.Get()));
        Bstr code(L"2580");
        ASSERT_EQ(S_OK, config_->put_AccessCode(code.Get()));
        ASSERT_EQ(S_OK, config_->put_DownloadNames(downloadNames ? VARIANT_TRUE : VARIANT_FALSE));
    }
    void StartRoot() {
        ASSERT_NO_FATAL_FAILURE(OpenRoot());
        ASSERT_EQ(S_OK, config_->Start());
    }
    void CloseRoot() {
        events_.Reset();
        if (config_) config_->Stop();
        config_.Reset();
        root_.Reset();
        WaitForRootObjectGone();
    }

    ComPtr<IQXACollection> Collection(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**)) {
        return CollectionOf(root_.Get(), get);
    }
    template <class I>
    ComPtr<I> Element(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**), LONG number, bool byPosition = false) {
        ComPtr<IQXACollection> collection = Collection(get);
        Variant item;
        ComPtr<I> element;
        if (collection &&
            collection->Item(byPosition ? Key(number) : NoKey(), byPosition ? NoKey() : Key(number), item.Get()) == S_OK)
            V_DISPATCH(item.Get())->QueryInterface(__uuidof(I), element.ReceiveVoid());
        return element;
    }
    static long CountOf(IQXACollection* collection) {
        long n = -1;
        if (collection) collection->get_Count(&n);
        return n;
    }
    HRESULT SetupItem(USHORT kind, LONG* value) {
        Variant item{LONG(kind)}, result;
        HRESULT hr = root_->get_SystemParametersInfo(*item.Get(), result.Receive());
        *value = result.Type() == VT_I4 ? V_I4(result.Get()) : -1000;
        return hr;
    }
    bool WaitForEvents(long n, DWORD timeoutMs = 10000) {
        for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
            if (CountOf(events_.Get()) >= n) return CountOf(events_.Get()) == n;
            Sleep(20);
        }
        return false;
    }
    bool WaitForSim(const std::string& what, int atLeast, DWORD timeoutMs = 10000) {
        for (DWORD waited = 0; waited < timeoutMs; waited += 50) {
            if (sim_.Count(what) >= atLeast) return true;
            Sleep(50);
        }
        return false;
    }

    static inline ClassObjectRegistration classes_;
    SimControl sim_;
    int port_ = 0;
    std::vector<std::string> replies_;
    ComPtr<IQXAServer> root_;
    ComPtr<IQXAServerConfig> config_;
    ComPtr<IQXACollection> events_;
};

const std::string kAck = "5A 01 05 C1 93";
const std::string kSetupRequest = "5A 01 04 00 53";
const std::string kLogRequest = Hex(Frame({0x0D}));

// A controller that has forgotten the login answers every request with NAK: neither download
// takes that for an empty controller, and what is stored stays, across a restart too. Only
// end-of-data first is a controller without setup: then nothing is kept, and the next start
// asks again even when it would otherwise take the stored setup.
TEST_F(RootObjectLinkSoundnessTest, DownloadsRefusedWithNakKeepWhatIsStored) {
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    LONG areas = 0;
    ASSERT_EQ(S_OK, SetupItem(sikAreaCount, &areas));
    ASSERT_EQ(2, areas);
    const Bytes names = StoredStream(L"Names.2");
    ASSERT_FALSE(names.empty());
    ASSERT_EQ(4096u, StoredStream(L"SystemSetup").size());

    ASSERT_TRUE(sim_.Command("fault nak"));
    EXPECT_TRUE(FAILED(root_->DownloadSetupNow(VARIANT_FALSE)));
    DownloadStatus status = dsUnknown;
    root_->get_DownloadSetupStatus(&status);
    EXPECT_EQ(dsFailure, status);
    EXPECT_EQ(4096u, StoredStream(L"SystemSetup").size());
    EXPECT_EQ(S_OK, SetupItem(sikAreaCount, &areas));
    EXPECT_EQ(2, areas);
    // Five attempts, each refused.
    EXPECT_TRUE(FAILED(root_->DownloadNamesNow(VARIANT_FALSE)));
    root_->get_DownloadNamesStatus(&status);
    EXPECT_EQ(dsFailure, status);
    EXPECT_EQ(Hex(names), Hex(StoredStream(L"Names.2")));
    ComPtr<IQXACollectionElement> front = Element<IQXACollectionElement>(&IQXAServer::get_Zones, 5);
    ASSERT_TRUE(front);
    Bstr name;
    front->get_Name(name.Receive());
    EXPECT_STREQ(L"Front", name.Get());

    ASSERT_TRUE(sim_.Command("fault clear"));
    ASSERT_EQ(S_OK, config_->Stop());
    ASSERT_EQ(S_OK, config_->Start());
    EXPECT_EQ(S_OK, SetupItem(sikAreaCount, &areas));
    EXPECT_EQ(2, areas);

    // End-of-data at once: no setup, kept as an empty stream.
    ASSERT_NO_FATAL_FAILURE(Reply("04", "eod"));
    EXPECT_EQ(S_OK, root_->DownloadSetupNow(VARIANT_FALSE));
    EXPECT_EQ(0u, StoredStream(L"SystemSetup").size());
    EXPECT_TRUE(FAILED(SetupItem(sikAreaCount, &areas)));
    ASSERT_EQ(S_OK, config_->put_DownloadSetup(VARIANT_FALSE));
    ASSERT_EQ(S_OK, config_->SaveSetup());
    ASSERT_TRUE(sim_.Command("reply 04 = remove"));
    const int from = sim_.Count("");
    ASSERT_EQ(S_OK, config_->Stop());
    ASSERT_EQ(S_OK, config_->Start());
    EXPECT_EQ(1, sim_.Count("RX " + kSetupRequest + " from=" + std::to_string(from)));
    EXPECT_EQ(S_OK, SetupItem(sikAreaCount, &areas));
    EXPECT_EQ(2, areas);
    EXPECT_EQ(4096u, StoredStream(L"SystemSetup").size());
}

// A controller that answers every acknowledgement of the log with another record: each round
// stops after at most a controller's log (250 records) and keeps nothing, the link is free
// between rounds for a command, and Stop comes back.
TEST_F(RootObjectLinkSoundnessTest, AnEndlessSecurityLogIsCutOffAndKeepsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    events_ = Collection(&IQXAServer::get_Events);
    ASSERT_EQ(0, CountOf(events_.Get()));
    const std::string from = " from=" + std::to_string(sim_.Count(""));
    ASSERT_TRUE(sim_.Command("patch {\"endless_log\": true}"));
    // A round that has ended is followed by the next one.
    ASSERT_TRUE(WaitForSim("RX " + kLogRequest + from, 2, 60000)) << "no round of the log download ended";
    EXPECT_EQ(S_OK, root_->SetControllerTimeNow()) << "a command between rounds";
    const int rounds = sim_.Count("RX " + kLogRequest + from), acks = sim_.Count("RX " + kAck + from);
    EXPECT_LE(acks, 250 * rounds);
    EXPECT_EQ(0, CountOf(events_.Get()));
    EXPECT_EQ(Bytes(), StoredStream(L"EventsState"));
    EXPECT_EQ(S_OK, config_->Stop());
    // The stop ended the round under way: no acknowledgement follows it.
    const int stopped = sim_.Count("");
    Sleep(500);
    EXPECT_EQ(0, sim_.Count("RX " + kAck + " from=" + std::to_string(stopped)));
    EXPECT_NE(std::string::npos, ServerLogText().find("security log did not end")) << "reported in the server log";
}

// A controller that answers every acknowledgement with another record, each older than the one
// before as a log read newest first is: nothing tells it from a long log but that it never ends,
// so each round reads on past one download's keeping only to four logs' worth, keeps nothing,
// and leaves the link free between rounds.
TEST_F(RootObjectLinkSoundnessTest, AnEndlessLogRunningBackInTimeIsCutOffAtFourLogsAndKeepsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    events_ = Collection(&IQXAServer::get_Events);
    ASSERT_EQ(0, CountOf(events_.Get()));
    const size_t logBefore = ServerLogText().size();
    const std::string from = " from=" + std::to_string(sim_.Count(""));
    ASSERT_TRUE(sim_.Command("patch {\"endless_log\": \"backward\"}"));
    ASSERT_TRUE(WaitForSim("RX " + kLogRequest + from, 2, 120000)) << "no round of the log download ended";
    EXPECT_EQ(S_OK, root_->SetControllerTimeNow()) << "a command between rounds";
    const int rounds = sim_.Count("RX " + kLogRequest + from), acks = sim_.Count("RX " + kAck + from);
    EXPECT_GT(acks, 250) << "read on past one download's keeping";
    EXPECT_LE(acks, 1000 * rounds);
    EXPECT_EQ(0, CountOf(events_.Get()));
    EXPECT_EQ(Bytes(), StoredStream(L"EventsState"));
    const std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
    EXPECT_NE(std::string::npos, log.find("security log did not end")) << log;
}

// Two entries alike in one minute (the same arming twice) are two records: the second is kept,
// and the rounds after add nothing, before and after a restart. A key of -1 finds no event.
TEST_F(RootObjectLinkSoundnessTest, TwoRecordsAlikeInOneMinuteAreBothKept) {
    const std::string older = LogRecord(48, 1, 1, 0, 1, 2, 1), same = LogRecord(131, 1, 1, 0, 2);
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({same, older})));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    events_ = Collection(&IQXAServer::get_Events);
    ASSERT_EQ(2, CountOf(events_.Get()));

    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({same, same, older})));
    EXPECT_TRUE(WaitForEvents(3));
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({same, same, same, older})));
    EXPECT_TRUE(WaitForEvents(4));
    Sleep(1500);
    EXPECT_EQ(4, CountOf(events_.Get()));

    Variant none;
    EXPECT_EQ(S_FALSE, events_->Item(NoKey(), Key(-1), none.Get()));
    ComPtr<IQXAEvent> asEvent;
    EXPECT_TRUE(none.Type() == VT_DISPATCH && FAILED(V_DISPATCH(none.Get())->QueryInterface(__uuidof(IQXAEvent),
                                                                                            asEvent.ReceiveVoid())))
        << "the placeholder, not an event";

    // After a restart the kept run of three is found again: nothing new.
    CloseRoot();
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    events_ = Collection(&IQXAServer::get_Events);
    EXPECT_EQ(4, CountOf(events_.Get()));
    Sleep(1500);
    EXPECT_EQ(4, CountOf(events_.Get()));
}

// Status replies are read by their length whatever their type byte: zone, unit and thermostat
// values arrive, and an acknowledged unit command reads the unit again with success.
TEST_F(RootObjectLinkSoundnessTest, StatusRepliesOfAnyTypeAreRead) {
    ASSERT_NO_FATAL_FAILURE(Reply("15 05 05", "42 02 7F"));
    ASSERT_NO_FATAL_FAILURE(Reply("17 01 01", "44 01 00 05"));
    ASSERT_NO_FATAL_FAILURE(Reply("1E 01 01", "46 01 4B 50 60 01 02 03"));
    ASSERT_NO_FATAL_FAILURE(StartRoot());

    ComPtr<IQXAZone> zone = Element<IQXAZone>(&IQXAServer::get_Zones, 5);
    ASSERT_TRUE(zone);
    ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones);
    // The built-in zones have no reply of their own (NAK): the round still succeeds.
    ASSERT_TRUE(SUCCEEDED(zones->Update(VARIANT_FALSE, 0xFFFFFFFF)));
    Variant loop;
    EXPECT_EQ(S_OK, zone->get_LoopReading(loop.Get()));
    EXPECT_EQ(0x7F, Number(loop));

    ComPtr<IQXAUnit> unit = Element<IQXAUnit>(&IQXAServer::get_Units, 1);
    ASSERT_TRUE(unit);
    EXPECT_EQ(S_OK, unit->On(NoKey()));
    Variant unitStatus;
    EXPECT_EQ(S_OK, unit->get_Status(unitStatus.Get()));
    EXPECT_EQ(1, Number(unitStatus));

    ComPtr<IQXAThermostat> thermostat = Element<IQXAThermostat>(&IQXAServer::get_Thermostats, 1);
    ASSERT_TRUE(thermostat);
    ComPtr<IQXACollection> thermostats = Collection(&IQXAServer::get_Thermostats);
    EXPECT_TRUE(SUCCEEDED(thermostats->Update(VARIANT_FALSE, 0xFFFFFFFF)));
    Variant thermostatStatus, hold;
    EXPECT_EQ(S_OK, thermostat->get_Status(thermostatStatus.Get()));
    EXPECT_EQ(1, Number(thermostatStatus));
    EXPECT_EQ(S_OK, thermostat->get_HoldMode(hold.Get()));
    EXPECT_EQ(3, Number(hold));
}

// Listing area 2's zones numbers zone 11 first in that list; its event still refreshes zone 11.
TEST_F(RootObjectLinkSoundnessTest, AZoneEventRefreshesThatZoneAfterAnAreaListedItsZones) {
    ASSERT_NO_FATAL_FAILURE(Reply("15 0B 0B", "16 04 33"));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    ComPtr<IQXAArea> area = Element<IQXAArea>(&IQXAServer::get_Areas, 2, true);
    ASSERT_TRUE(area);
    ComPtr<IDispatch> listed;
    ASSERT_EQ(S_OK, area->get_Zones(listed.Receive()));
    ComPtr<IQXACollection> list;
    ASSERT_EQ(S_OK, listed.As(&list));
    // Zone 11 first, then the built-in zones of area 2.
    ComPtr<IQXACollectionElement> firstListed;
    Variant item, id;
    ASSERT_EQ(S_OK, list->Item(Key(1), NoKey(), item.Get()));
    ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACollectionElement), firstListed.ReceiveVoid()));
    firstListed->get_ID(id.Get());
    ASSERT_EQ(11, Number(id));

    const std::string from = " from=" + std::to_string(sim_.Count(""));
    ASSERT_NO_FATAL_FAILURE(Reply("22", "[\"23 04 0B\", \"23\"]"));
    EXPECT_TRUE(WaitForSim("RX " + Hex(Frame({0x15, 0x0B, 0x0B})) + from, 1)) << "zone 11 read again";
    EXPECT_EQ(0, sim_.Count("RX " + Hex(Frame({0x15, 0x02, 0x02})) + from)) << "zone 2 is not the one";
    ComPtr<IQXAZone> attic = Element<IQXAZone>(&IQXAServer::get_Zones, 11);
    ASSERT_TRUE(attic);
    Variant loop;
    for (int i = 0; i < 100 && (attic->get_LoopReading(loop.Get()), Number(loop) != 0x33); ++i) Sleep(50);
    EXPECT_EQ(0x33, Number(loop));
}

// Whenever the data file is looked at, the record that EventsState names as the newest seen is
// among the kept events: the records are written before the state. The file is read under its
// lock, so each look sees the one or the other write whole.
TEST_F(RootObjectLinkSoundnessTest, TheLogsStateNeverNamesARecordNotKept) {
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    events_ = Collection(&IQXAServer::get_Events);
    std::atomic<bool> done{false};
    std::atomic<int> looks{0}, ahead{0};
    std::thread watcher([&] {
        while (!done) {
            std::vector<BYTE> state, events;
            {
                DataFile::Access file = DataFile::Process().Lock();
                file.ReadStream(L"EventsState", &state);
                file.ReadStream(L"Events", &events);
            }
            ++looks;
            if (state.size() < 16) continue;
            // Stored records of this test are 18 bytes each (type, VT_DATE, data); minutes tell them apart.
            bool kept = false;
            for (size_t at = 4; at + 18 <= events.size(); at += 18) {
                DATE when;
                memcpy(&when, &events[at + 6], 8);
                SYSTEMTIME t;
                if (events[at] == state[9] && VariantTimeToSystemTime(when, &t) && t.wMinute == state[8]) kept = true;
            }
            if (!kept) ++ahead;
        }
    });
    std::string log;
    for (int minute = 1; minute <= 12; ++minute) {
        log = "\"" + LogRecord(131, 1, 1, 0, minute) + (log.empty() ? "\"" : "\", ") + log;
        ASSERT_NO_FATAL_FAILURE(Reply("0D", "{\"records\": [" + log + "], \"end\": \"eod\"}"));
        EXPECT_TRUE(WaitForEvents(minute)) << minute;
    }
    done = true;
    watcher.join();
    EXPECT_GT(looks.load(), 12);
    EXPECT_EQ(0, ahead.load()) << "EventsState named a record the Events stream did not hold";
}

// A system event and a log record that come while the root object is stopped fire once it is
// interactive again, to the callbacks.
TEST_F(RootObjectLinkSoundnessTest, EventsThatComeAroundARestartFire) {
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({LogRecord(131, 1, 1, 0, 1)})));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    Heard heard;
    EventCallback logged(&heard, "OnEvent"), system(&heard, "OnSystemEvent");
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &logged;
    ASSERT_EQ(S_OK, root_->put_OnEvent(v));
    V_DISPATCH(&v) = &system;
    ASSERT_EQ(S_OK, root_->put_OnSystemEvent(v));

    ASSERT_EQ(S_OK, config_->Stop());
    ASSERT_TRUE(sim_.Command("event 0405"));
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({LogRecord(4, 1, 1, 0, 2, 0, 7), LogRecord(131, 1, 1, 0, 1)})));
    ASSERT_EQ(S_OK, config_->Start());
    std::vector<std::string> got = heard.WaitFor(2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"callback OnEvent 4", "callback OnSystemEvent 17"}), got);
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root_->put_OnEvent(null);
    root_->put_OnSystemEvent(null);
}

// Model class 10: eight areas' modes from data byte 14, the four expansions after them.
TEST_F(RootObjectLinkSoundnessTest, ModelClassTenReadsAreaModesAndExpansionsApart) {
    ASSERT_TRUE(sim_.Command("patch {\"model\": 37, \"setup\": {\"set\": {\"3034\": 5}}, "
                             "\"status\": {\"areas\": [3, 0, 3, 0, 3], \"expansions\": [\"01 D2\", \"01 C6\"]}}"));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    ASSERT_EQ(10, GetModelClass());
    std::vector<LONG> modes;
    for (LONG i = 1; i <= 5; ++i) {
        ComPtr<IQXAArea> area = Element<IQXAArea>(&IQXAServer::get_Areas, i, true);
        Variant mode;
        if (area) area->get_SecurityMode(mode.Get());
        modes.push_back(Number(mode));
    }
    EXPECT_EQ((std::vector<LONG>{3, 0, 3, 0, 3}), modes);
    ComPtr<IQXACollection> expansions = Collection(&IQXAServer::get_Expansions);
    ASSERT_EQ(4, CountOf(expansions.Get()));
    std::vector<std::string> read;
    for (LONG i = 1; i <= 4; ++i) {
        ComPtr<IQXAExpansion> expansion = Element<IQXAExpansion>(&IQXAServer::get_Expansions, i, true);
        Variant status, battery;
        if (expansion) {
            expansion->get_Status(status.Get());
            expansion->get_BatteryLevel(battery.Get());
        }
        read.push_back(std::to_string(Number(status)) + "/" + std::to_string(Number(battery)));
    }
    EXPECT_EQ((std::vector<std::string>{"1/210", "1/198", "0/0", "0/0"}), read);
}

// A damaged stream is reported in the server log and the file is copied aside as QXAINFO.BAD
// before anything is written over it: an Events count past its records, names cut in a record.
TEST_F(RootObjectLinkSoundnessTest, ADamagedDataFileIsKeptAsideBeforeItIsWritten) {
    const std::string first = LogRecord(48, 1, 1, 0, 1, 2, 1), second = LogRecord(131, 1, 1, 0, 2);
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({second, first})));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    CloseRoot();

    const struct Case {
        const char* what;
        const wchar_t* stream;
        void (*damage)(Bytes*);
    } cases[] = {
        {"an Events count past its records", L"Events", [](Bytes* b) { (*b)[0] = 5; }},
        {"names cut inside a record", L"Names.2", [](Bytes* b) { b->resize(b->size() - 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(DamagedCopyPath().c_str());
        Bytes damaged = StreamOfFile(DataFilePath(), c.stream);
        ASSERT_FALSE(damaged.empty());
        c.damage(&damaged);
        ASSERT_NO_FATAL_FAILURE(ReplaceStream(c.stream, damaged));
        const Bytes found = cfl::ReadFileBytes(DataFilePath());
        const size_t logBefore = ServerLogText().size();

        // The names as stored, not downloaded anew.
        ASSERT_NO_FATAL_FAILURE(OpenRoot(false));
        config_->Start();
        // A new record is written over what the damaged log held.
        ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({LogRecord(5, 1, 1, 0, 3), second, first})));
        Sleep(1500);
        CloseRoot();
        EXPECT_EQ(Hex(damaged), Hex(StreamOfFile(DamagedCopyPath(), c.stream))) << "QXAINFO.BAD holds it as it was";
        EXPECT_TRUE(found == cfl::ReadFileBytes(DamagedCopyPath())) << "QXAINFO.BAD is the file as found, byte for byte";
        const std::string log = ServerLogText();
        const std::string name(c.stream, c.stream + wcslen(c.stream));
        EXPECT_NE(std::string::npos, log.find("stream " + name + " did not read whole", logBefore)) << log;
        ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({second, first})));
    }
}

// A stream removed through the storage, the rest of the file as it is.
void RemoveStream(cfl::Bytes* file, const wchar_t* name) {
    const std::wstring path = FileBesideProgram(L"QXAINFO.TMP");
    ASSERT_TRUE(cfl::WriteFileBytes(path, *file));
    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                       storage.Receive()));
        ASSERT_EQ(S_OK, storage->DestroyElement(name));
    }
    *file = cfl::ReadFileBytes(path);
    DeleteFileW(path.c_str());
}

// A data file whose structure does not read whole (cut short, a sector of its directory or of its
// sector table zeroed, a chain that loops back) or that lacks the Setup stream every data file
// holds is never loaded wrong nor written over before it is kept: the start reports it and copies
// it to QXAINFO.BAD byte for byte as it was found (so nothing was written to it before), then goes
// on with the streams that read whole; the file it leaves holds the settings again. A file as the
// service wrote it loads whole with nothing reported.
TEST_F(RootObjectLinkSoundnessTest, ADamagedDataFileIsKeptAsFoundAndNeverLoadedWrong) {
    const std::string first = LogRecord(48, 1, 1, 0, 1, 2, 1), second = LogRecord(131, 1, 1, 0, 2);
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({second, first})));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    ASSERT_EQ(S_OK, root_->SaveFriendlyNames());
    CloseRoot();
    // Every stream the service writes: Setup, SystemSetup, Names.2, FriendlyNames.2, Events, EventsState.
    const cfl::Bytes written = cfl::ReadFileBytes(DataFilePath());
    ASSERT_GE(written.size(), 7168u);
    ASSERT_GE(cfl::DirectorySectors(written).size(), 2u);

    using cfl::Bytes;
    const struct Case {
        const char* what;
        std::function<void(Bytes*)> damage;
        const char* reported;  // in the server log; null: loaded whole, nothing reported
    } cases[] = {
        {"as the service wrote it", [](Bytes*) {}, nullptr},
        {"cut to 1536 bytes", [](Bytes* b) { b->resize(1536); }, "QXAINFO.DAT is damaged"},
        {"cut to 2048 bytes", [](Bytes* b) { b->resize(2048); }, "QXAINFO.DAT is damaged"},
        {"cut to 4096 bytes", [](Bytes* b) { b->resize(4096); }, "QXAINFO.DAT is damaged"},
        {"cut by its last 1024 bytes", [](Bytes* b) { b->resize(b->size() - 1024); }, "QXAINFO.DAT is damaged"},
        {"its directory's first sector zeroed", [](Bytes* b) { cfl::ZeroSector(b, cfl::DirectorySectors(*b)[0]); },
         "QXAINFO.DAT is damaged"},
        {"its directory's second sector zeroed", [](Bytes* b) { cfl::ZeroSector(b, cfl::DirectorySectors(*b)[1]); },
         "QXAINFO.DAT is damaged"},
        {"its sector table zeroed: every chain loops", [](Bytes* b) { cfl::ZeroSector(b, cfl::TableSector(*b)); },
         "loops"},
        {"its directory's chain looped back to its start",
         [](Bytes* b) { cfl::SetNext(b, cfl::DirectorySectors(*b).back(), cfl::DirectorySectors(*b).front()); }, "loops"},
        {"without its Setup stream", [](Bytes* b) { RemoveStream(b, L"Setup"); }, "lacks its stream Setup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(DamagedCopyPath().c_str());
        Bytes found = written;
        c.damage(&found);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), found));
        const size_t logBefore = ServerLogText().size();

        // The names as stored when they read whole, else downloaded again.
        ASSERT_NO_FATAL_FAILURE(OpenRoot(false));
        EXPECT_EQ(S_OK, config_->Start());
        const std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
        const Bytes kept = cfl::ReadFileBytes(DamagedCopyPath());
        if (c.reported) {
            EXPECT_NE(std::string::npos, log.find(c.reported)) << log;
            EXPECT_TRUE(found == kept) << "QXAINFO.BAD is the file as found, byte for byte: " << kept.size() << " bytes of "
                                       << found.size();
        } else {
            EXPECT_EQ(std::string::npos, log.find("damaged")) << log;
            EXPECT_EQ(std::string::npos, log.find("did not read whole")) << log;
            EXPECT_TRUE(kept.empty()) << "nothing kept aside";
        }
        // Loaded right: the controller's names, the setup's areas.
        ComPtr<IQXACollectionElement> front = Element<IQXACollectionElement>(&IQXAServer::get_Zones, 5);
        Bstr name;
        if (front) front->get_Name(name.Receive());
        EXPECT_STREQ(L"Front", name.Get() ? name.Get() : L"");
        LONG areas = 0;
        EXPECT_EQ(S_OK, SetupItem(sikAreaCount, &areas));
        EXPECT_EQ(2, areas);
        CloseRoot();
        // The file left behind holds the settings.
        EXPECT_FALSE(StreamOfFile(DataFilePath(), L"Setup").empty());
    }
}

// A damaged data file that cannot be copied aside (something else holds the name QXAINFO.BAD) is
// not opened: the start fails and says why, and the file stays byte for byte as it was. Once the
// copy can be made, the next start makes it and goes on.
TEST_F(RootObjectLinkSoundnessTest, ADamagedDataFileThatCannotBeKeptAsideIsLeftAsItIs) {
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    CloseRoot();
    cfl::Bytes found = cfl::ReadFileBytes(DataFilePath());
    found.resize(2048);
    ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), found));
    ASSERT_TRUE(CreateDirectoryW(DamagedCopyPath().c_str(), nullptr));

    ASSERT_NO_FATAL_FAILURE(OpenRoot());
    const size_t logBefore = ServerLogText().size();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(static_cast<HRESULT>(0xC0000008), config_->Start());
    ComPtr<IErrorInfo> info;
    Bstr description;
    if (GetErrorInfo(0, info.Receive()) == S_OK && info) info->GetDescription(description.Receive());
    const std::wstring text = description.Get() ? description.Get() : L"";
    EXPECT_NE(std::wstring::npos, text.find(L"could not be copied to QXAINFO.BAD")) << std::string(text.begin(), text.end());
    const std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
    EXPECT_NE(std::string::npos, log.find("is damaged (")) << log;
    CloseRoot();
    RemoveDirectoryW(DamagedCopyPath().c_str());
    EXPECT_TRUE(found == cfl::ReadFileBytes(DataFilePath())) << "nothing written over it";

    ASSERT_NO_FATAL_FAILURE(StartRoot());
    EXPECT_TRUE(found == cfl::ReadFileBytes(DamagedCopyPath()));
}

// More records than one download keeps (338 since the newest one known): the newest 250 are kept
// and fire, the server log names the 88 older ones skipped, and the next poll goes on from the
// newest kept, so what comes after is kept too.
TEST_F(RootObjectLinkSoundnessTest, ALogLongerThanOneDownloadKeepsItsNewestRecordsAndGoesOn) {
    const std::string known = LogRecord(131, 1, 1, 0, 0);
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({known})));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    events_ = Collection(&IQXAServer::get_Events);
    ASSERT_EQ(1, CountOf(events_.Get()));
    Heard heard;
    EventCallback logged(&heard, "OnEvent");
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &logged;
    ASSERT_EQ(S_OK, root_->put_OnEvent(v));
    const size_t logBefore = ServerLogText().size();

    // Record n (0 the oldest) a minute after the one before, from 1 February; its number in the
    // data (parameter 1 the low byte, parameter 2 the high one).
    auto record = [](int n) {
        return LogRecord(131, 2, 1 + n / 1440, (n / 60) % 24, n % 60, n & 0xFF, n >> 8);
    };
    auto log = [&](int newest) {
        std::string json = "{\"records\": [";
        for (int n = newest; n >= 0; --n) json += "\"" + record(n) + "\", ";
        return json + "\"" + known + "\"], \"end\": \"eod\"}";
    };
    ASSERT_NO_FATAL_FAILURE(Reply("0D", log(337)));
    EXPECT_TRUE(WaitForEvents(1 + 250, 60000)) << CountOf(events_.Get());
    // The newest 250, oldest first, after the one known before.
    std::vector<LONG> kept;
    for (LONG i = 2; i <= CountOf(events_.Get()); ++i) {
        ComPtr<IQXAEvent> event = Element<IQXAEvent>(&IQXAServer::get_Events, i, true);
        Variant data;
        if (event) event->get_Data(data.Get());
        const LONG d = Number(data);
        kept.push_back((d & 0xFF) | ((d >> 16) & 0xFF) << 8);
    }
    std::vector<LONG> newest;
    for (LONG n = 88; n <= 337; ++n) newest.push_back(n);
    EXPECT_EQ(newest, kept);
    EXPECT_EQ(250u, heard.WaitFor(250).size()) << "each kept record fires";
    const std::string text = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
    EXPECT_NE(std::string::npos, text.find("brought 338 new records")) << text;
    EXPECT_NE(std::string::npos, text.find("the 88 older ones are skipped")) << text;

    // The next poll goes on from the newest kept: three more are kept and fire, and no more.
    ASSERT_NO_FATAL_FAILURE(Reply("0D", log(340)));
    EXPECT_TRUE(WaitForEvents(1 + 253, 20000)) << CountOf(events_.Get());
    EXPECT_EQ(253u, heard.WaitFor(253).size());
    Sleep(1500);
    EXPECT_EQ(1 + 253, CountOf(events_.Get()));
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root_->put_OnEvent(null);
}

// A data file that is no compound file is refused, and the failure carries its text.
TEST_F(RootObjectLinkSoundnessTest, ARefusedDataFileCarriesItsMessageText) {
    {
        const std::wstring path = DataFilePath();
        std::ofstream out(std::string(path.begin(), path.end()), std::ios::binary);
        out << "not a compound file, just text that is long enough to be read as a header of one";
    }
    ASSERT_NO_FATAL_FAILURE(OpenRoot());
    SetErrorInfo(0, nullptr);
    const HRESULT hr = config_->Start();
    EXPECT_TRUE(FAILED(hr));
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.Receive()));
    Bstr description;
    ASSERT_TRUE(info);
    info->GetDescription(description.Receive());
    EXPECT_GT(SysStringLen(description.Get()), 0u) << std::hex << hr;
}

// An idle log writes nothing: the data file's content does not change while nothing happens.
TEST_F(RootObjectLinkSoundnessTest, AnIdleLogWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records({LogRecord(131, 1, 1, 0, 2)})));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    Sleep(1500);  // the first rounds of the update threads
    WIN32_FILE_ATTRIBUTE_DATA before = {}, after = {};
    ASSERT_TRUE(GetFileAttributesExW(DataFilePath().c_str(), GetFileExInfoStandard, &before));
    const std::string from = " from=" + std::to_string(sim_.Count(""));
    ASSERT_TRUE(WaitForSim("RX " + kLogRequest + from, 3, 20000)) << "three rounds of the log";
    ASSERT_TRUE(GetFileAttributesExW(DataFilePath().c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(0, CompareFileTime(&before.ftLastWriteTime, &after.ftLastWriteTime));
}

}  // namespace
