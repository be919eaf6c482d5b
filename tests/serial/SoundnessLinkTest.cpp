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
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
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

// The copies of damaged data files beside the program (files only), by name.
std::map<std::wstring, Bytes> Copies() {
    std::map<std::wstring, Bytes> copies;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(FileBesideProgram(L"QXAINFO*.BAD").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return copies;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            copies[found.cFileName] = cfl::ReadFileBytes(FileBesideProgram(found.cFileName));
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return copies;
}

// Every copy, and whatever else holds such a name.
void DeleteCopies() {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(FileBesideProgram(L"QXAINFO*.BAD").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring path = FileBesideProgram(found.cFileName);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveDirectoryW(path.c_str());
        else DeleteFileW(path.c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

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
std::string Records(const std::vector<std::string>& bodies) {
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

// A stream of the data file, no process holding it.
Bytes StoredFileStream(const wchar_t* name) { return StreamOfFile(DataFilePath(), name); }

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
        DeleteCopies();
    }
    void TearDown() override {
        CloseRoot();
        if (sim_.Command("ping")) {
            for (const std::string& key : replies_) sim_.Command("reply " + key + " = remove");
            sim_.Command("fault clear");
            sim_.Command("patch {\"endless_log\": false}");
        }
        DeleteFileW(DataFilePath().c_str());
        DeleteCopies();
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
    // A root object given nothing: it takes its settings from the data file.
    void OpenBareRoot() {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                         root_.ReceiveVoid()));
        ASSERT_EQ(S_OK, root_.As(&config_));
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

    // The root object's OnEvent callback: `callback`, or none.
    void HearLoggedEvents(IDispatch* callback) {
        VARIANT v;
        V_VT(&v) = callback ? VT_DISPATCH : VT_NULL;
        V_DISPATCH(&v) = callback;
        ASSERT_EQ(S_OK, root_->put_OnEvent(v));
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

// The numbers (parameter 1) of the kept log's records, in its order.
std::vector<LONG> KeptNumbers(IQXACollection* log) {
    std::vector<LONG> numbers;
    long count = 0;
    if (log) log->get_Count(&count);
    for (long i = 1; i <= count; ++i) {
        Variant item, data;
        ComPtr<IQXAEvent> event;
        if (log->Item(Key(i), NoKey(), item.Get()) == S_OK && item.Type() == VT_DISPATCH)
            V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAEvent), event.ReceiveVoid());
        if (event) event->get_Data(data.Get());
        numbers.push_back(Number(data) & 0xFF);
    }
    return numbers;
}

// A state left behind its records (a stop between the two writes) and an Events stream that
// lost records to damage: the log takes nothing twice, takes again what the controller still
// holds of what was lost, and fires only what the state does not name as seen: what the
// controller logged since, never what fills the gap. Records kept and not handed on (a stop
// before they fired) fire at the start, ahead of what the controller logged since.
TEST_F(RootObjectLinkSoundnessTest, TheLogTakesNothingTwiceAndFiresOnlyWhatItHadNotSeen) {
    // Record n (1 the oldest) a minute after the one before; the newest of each step a type of
    // its own, so that what fires tells which record it is.
    auto record = [](int n, int type = 131) { return LogRecord(type, 1, 1, 0, n, n); };
    auto log = [&](int newest, std::vector<std::string> latest) {
        std::vector<std::string> bodies = latest;
        for (int n = newest - static_cast<int>(latest.size()); n >= 1; --n) bodies.push_back(record(n));
        return Records(bodies);
    };
    std::vector<LONG> numbers;
    for (LONG n = 1; n <= 14; ++n) numbers.push_back(n);
    ASSERT_NO_FATAL_FAILURE(Reply("0D", log(10, {})));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    ASSERT_EQ(10, CountOf(Collection(&IQXAServer::get_Events).Get()));
    CloseRoot();

    struct Step {
        const char* what;
        std::function<void()> damage;
        int newest;
        std::vector<std::string> latest;  // newest first
        std::vector<std::string> fired;
    };
    const Step steps[] = {
        {"the state names record 7, the records run to 10",
         [&] {
             const Bytes frame = Frame(FromHex(record(7).c_str()));
             ReplaceStream(L"EventsState", Bytes(frame.begin(), frame.begin() + 16));
         },
         12, {record(12, 5), record(11, 4)}, {"callback OnEvent 4", "callback OnEvent 5"}},
        {"Events' record 5 of a type the log keeps no event of",
         [&] {
             Bytes events = StoredFileStream(L"Events");
             events[4 + 4 * 18] = 77;
             ReplaceStream(L"Events", events);
         },
         13, {record(13, 6), record(12, 5), record(11, 4)}, {"callback OnEvent 6"}},
        {"EventsFired counts 11 of the 13 records handed on",
         [&] { ReplaceStream(L"EventsFired", Bytes{11, 0, 0, 0}); },
         14, {record(14, 130), record(13, 6), record(12, 5)},
         {"callback OnEvent 130", "callback OnEvent 5", "callback OnEvent 6"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_NO_FATAL_FAILURE(step.damage());
        ASSERT_NO_FATAL_FAILURE(Reply("0D", log(step.newest, step.latest)));
        ASSERT_NO_FATAL_FAILURE(OpenRoot(false));
        Heard heard;
        EventCallback logged(&heard, "OnEvent");
        ASSERT_NO_FATAL_FAILURE(HearLoggedEvents(&logged));
        EXPECT_EQ(S_OK, config_->Start());
        events_ = Collection(&IQXAServer::get_Events);
        EXPECT_EQ(std::vector<LONG>(numbers.begin(), numbers.begin() + step.newest), KeptNumbers(events_.Get()));
        heard.WaitFor(step.fired.size());
        Sleep(1500);  // and nothing more fires
        std::vector<std::string> got = heard.WaitFor(0);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(step.fired, got);
        HearLoggedEvents(nullptr);
        CloseRoot();
    }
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
// before anything is written over it: an Events count past its records, names of a type the
// service keeps none of.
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
        {"names of a type the service keeps none of", L"Names.2", [](Bytes* b) { (*b)[0] = 77; }},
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

// A stream put through the storage (made anew, or over the one there), the rest of the file as it is.
void PutStream(cfl::Bytes* file, const wchar_t* name, const Bytes& bytes) {
    const std::wstring path = FileBesideProgram(L"QXAINFO.TMP");
    ASSERT_TRUE(cfl::WriteFileBytes(path, *file));
    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                       storage.Receive()));
        ComPtr<IStream> stream;
        ASSERT_EQ(S_OK, storage->CreateStream(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                              stream.Receive()));
        ASSERT_EQ(S_OK, stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr));
    }
    *file = cfl::ReadFileBytes(path);
    DeleteFileW(path.c_str());
}

// A data file whose structure does not read whole (cut short, a sector of its directory or of its
// sector table zeroed, a chain that loops back) is never loaded wrong nor written over before it
// is kept: the start reports it and copies it to QXAINFO.BAD byte for byte as it was found (so
// nothing was written to it before), then goes on with the streams that read whole; the file it
// leaves holds the settings again. A file as the service wrote it, or one whose settings were
// never saved (no Setup stream), loads whole with nothing reported.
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
        {"without its Setup stream", [](Bytes* b) { RemoveStream(b, L"Setup"); }, nullptr},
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

// A damaged data file that cannot be copied aside (something else holds every name a copy may
// take) is not opened: the start fails and says why, and the file stays byte for byte as it was.
// Once a name is free, the next start makes the copy under it and goes on.
TEST_F(RootObjectLinkSoundnessTest, ADamagedDataFileThatCannotBeKeptAsideIsLeftAsItIs) {
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    CloseRoot();
    cfl::Bytes found = cfl::ReadFileBytes(DataFilePath());
    found.resize(2048);
    ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), found));
    std::vector<std::wstring> taken = {L"QXAINFO.BAD"};
    for (int n = 1; n < 100; ++n) taken.push_back(L"QXAINFO." + std::to_wstring(n) + L".BAD");
    for (const std::wstring& name : taken) ASSERT_TRUE(CreateDirectoryW(FileBesideProgram(name.c_str()).c_str(), nullptr));

    ASSERT_NO_FATAL_FAILURE(OpenRoot());
    const size_t logBefore = ServerLogText().size();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(static_cast<HRESULT>(0xC0000008), config_->Start());
    ComPtr<IErrorInfo> info;
    Bstr description;
    if (GetErrorInfo(0, info.Receive()) == S_OK && info) info->GetDescription(description.Receive());
    const std::wstring text = description.Get() ? description.Get() : L"";
    EXPECT_NE(std::wstring::npos, text.find(L"could not be copied aside")) << std::string(text.begin(), text.end());
    const std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
    EXPECT_NE(std::string::npos, log.find("is damaged (")) << log;
    CloseRoot();
    EXPECT_TRUE(found == cfl::ReadFileBytes(DataFilePath())) << "nothing written over it";

    const std::wstring freed = FileBesideProgram(L"QXAINFO.57.BAD");
    ASSERT_TRUE(RemoveDirectoryW(freed.c_str()));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    EXPECT_TRUE(found == cfl::ReadFileBytes(freed));
}

// A stream of a file's bytes rewritten in place, its length and chain as they are.
void OverwriteStream(Bytes* file, const wchar_t* name, const std::function<void(Bytes*)>& change) {
    const ULONG entry = cfl::FindEntry(*file, name);
    ASSERT_NE(0xFFFFFFFFu, entry);
    const ULONG size = cfl::EntryAt(*file, entry).size;
    const size_t unit = size >= 4096 ? 512 : 64;
    const std::vector<size_t> offsets = cfl::StreamUnitOffsets(*file, entry);
    Bytes bytes;
    for (size_t i = 0; i < offsets.size() && bytes.size() < size; ++i)
        bytes.insert(bytes.end(), file->begin() + offsets[i], file->begin() + offsets[i] + std::min(unit, size - bytes.size()));
    change(&bytes);
    ASSERT_EQ(size, bytes.size());
    for (size_t i = 0, at = 0; at < size; ++i, at += unit)
        std::copy(bytes.begin() + at, bytes.begin() + std::min<size_t>(at + unit, size), file->begin() + offsets[i]);
}

// One file written by the service, every stream of it a small one (the settings, the controller's
// setup and names, ten log records), damaged byte by byte the ways a disk or a crash damages it:
// cut inside its last sector's padding, cut where some streams are whole, a sector zeroed, chains
// looped, an Events count that disagrees with its bytes, a names record zeroed. Each start on it
// names the damage, copies the file aside as found under a name of its own before anything is
// written, and keeps every stream that read whole: the access code and the handler (a root object
// given nothing starts on the controller), the controller's setup and names (the controller now
// holds others, so a kept one shows), the log. Every earlier copy stays as it was.
TEST_F(RootObjectLinkSoundnessTest, ADamagedFileKeepsEveryWholeStreamAndEveryEarlierCopy) {
    std::vector<std::string> history;
    for (int minute = 10; minute >= 1; --minute) history.push_back(LogRecord(minute % 2 ? 48 : 131, 1, 1, 0, minute, 2, 1));
    ASSERT_NO_FATAL_FAILURE(Reply("0D", Records(history)));
    // 1408 bytes: the setup ends where a sector of the small streams' area does.
    ASSERT_TRUE(sim_.Command("patch {\"setup\": {\"size\": 1408, \"fill\": 0, \"set\": {\"986\": 2, \"1007\": 1, \"1016\": 2}}}"));
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    ASSERT_EQ(10, CountOf(Collection(&IQXAServer::get_Events).Get()));
    ASSERT_EQ(S_OK, config_->put_DownloadSetup(VARIANT_FALSE));
    ASSERT_EQ(S_OK, config_->put_DownloadNames(VARIANT_FALSE));
    ASSERT_EQ(S_OK, config_->SaveSetup());
    CloseRoot();
    const Bytes good = cfl::ReadFileBytes(DataFilePath());
    const std::vector<std::wstring> streams = {L"Setup", L"SystemSetup", L"Names.2", L"Events", L"EventsState"};
    std::map<std::wstring, ULONG> entry;
    for (const std::wstring& name : streams) {
        entry[name] = cfl::FindEntry(good, name);
        ASSERT_NE(0xFFFFFFFFu, entry[name]);
        ASSERT_LT(cfl::EntryAt(good, entry[name]).size, 4096u) << "every stream a small one";
    }
    // Another setup (three areas) and other names on the controller from now on.
    ASSERT_TRUE(sim_.Command(
        "patch {\"setup\": {\"size\": 1408, \"fill\": 0, \"set\": {\"986\": 3, \"1007\": 1, \"1016\": 2}}, "
        "\"names\": [[1, 2, \"Hall\"], [1, 5, \"Gate\"], [1, 11, \"Attic\"], [2, 1, \"Lamp\"], "
        "[5, 1, \"House\"], [5, 2, \"Garage\"], [6, 1, \"Stat\"]]}"));

    // Where what a stream needs ends: its bytes, its directory entry, the sector table, the
    // small-sector table and the root entry before them.
    const size_t common = std::max({cfl::SectorOffset(cfl::TableSector(good)) + 512,
                                    cfl::SectorOffset(cfl::SmallTableSector(good)) + 512, cfl::EntryOffset(good, 0) + 128});
    auto end = [&](const std::wstring& name) {
        return std::max({cfl::StreamEnd(good, entry[name]), cfl::EntryOffset(good, entry[name]) + 128, common});
    };
    // The streams with a byte in [from, to).
    auto touched = [&](size_t from, size_t to) {
        std::set<std::wstring> names;
        for (const std::wstring& name : streams)
            for (size_t offset : cfl::StreamUnitOffsets(good, entry[name]))
                if (offset < to && offset + 64 > from) names.insert(name);
        return names;
    };
    auto sectorStart = [&](const std::wstring& name) { return cfl::StreamUnitOffsets(good, entry[name])[0] / 512 * 512; };

    struct Case {
        std::string what;
        Bytes file;
        const char* reported;         // in the server log; null: nothing, and no copy
        std::set<std::wstring> lost;  // damaged or gone: the controller's own come again
    };
    std::vector<Case> cases;
    cases.push_back({"as written", good, nullptr, {}});
    {
        Bytes file = good;
        ASSERT_NO_FATAL_FAILURE(RemoveStream(&file, L"Setup"));
        cases.push_back({"without Setup: settings never saved", file, nullptr, {L"Setup"}});
    }
    // Cut at every sector, at the last byte of each stream, and inside the last sector where it
    // takes only what no stream needs.
    size_t needed = 0;
    for (const std::wstring& name : streams) needed = std::max(needed, end(name));
    ASSERT_LT(needed, good.size()) << "the last sector ends in what no stream needs";
    std::set<size_t> cuts = {needed, good.size() - 1};
    for (size_t cut = 1024; cut < good.size(); cut += 512) cuts.insert(cut);
    for (const std::wstring& name : streams) cuts.insert(cfl::StreamEnd(good, entry[name]) - 1);
    for (size_t cut : cuts) {
        std::set<std::wstring> lost;
        for (const std::wstring& name : streams)
            if (end(name) > cut) lost.insert(name);
        cases.push_back({"cut to " + std::to_string(cut) + " bytes", Bytes(good.begin(), good.begin() + cut),
                         "QXAINFO.DAT is damaged", lost});
    }
    {
        const size_t from = sectorStart(L"Events");
        Bytes file = good;
        std::fill(file.begin() + from, file.begin() + from + 512, 0);
        std::set<std::wstring> lost = touched(from, from + 512);
        ASSERT_EQ(0u, lost.count(L"SystemSetup")) << "the controller's setup has nothing to tell zeros by";
        cases.push_back({"the sector holding Events zeroed", file, "stream Events did not read whole", lost});
    }
    {
        Bytes file = good;
        ASSERT_NO_FATAL_FAILURE(OverwriteStream(&file, L"Events", [](Bytes* b) { std::fill(b->begin(), b->end(), 0); }));
        cases.push_back({"Events zeroed: its count (0) disagrees with its length", file, "disagrees with its length",
                         {L"Events", L"EventsState"}});
    }
    {
        // The log goes on from its newest kept record, and takes nothing twice.
        Bytes file = good;
        ASSERT_NO_FATAL_FAILURE(OverwriteStream(&file, L"EventsState", [](Bytes* b) { std::fill(b->begin(), b->end(), 0); }));
        cases.push_back({"EventsState zeroed", file, "stream EventsState did not read whole", {L"EventsState"}});
    }
    {
        Bytes file = good;
        ASSERT_NO_FATAL_FAILURE(OverwriteStream(&file, L"Events", [](Bytes* b) { (*b)[0] = 50; }));
        cases.push_back({"Events counting past its records", file, "count (50) is past its records", {}});
    }
    {
        Bytes file = good;
        // The last record is (6, 1, "Stat"): 14 bytes.
        ASSERT_NO_FATAL_FAILURE(OverwriteStream(&file, L"Names.2", [](Bytes* b) { std::fill(b->end() - 14, b->end(), 0); }));
        cases.push_back({"the last names record zeroed", file, "stream Names.2 did not read whole", {L"Names.2"}});
    }
    {
        Bytes file = good;
        cfl::Put(&file, 0x38, 2048);
        cases.push_back({"the header's small-stream cutoff given as 2048", file, "small-stream cutoff as 2048 bytes", {}});
    }
    {
        // The storage refuses such a header; every stream reads whole all the same.
        Bytes file = good;
        cfl::Put(&file, 0x48, 1);
        cases.push_back({"the header's count of index sectors 1 where the table needs none", file,
                         "index sectors is 1 where its table needs 0", {}});
    }
    {
        Bytes file = good;
        cfl::SetNext(&file, cfl::TableSector(good), 0xFFFFFFFE);
        cases.push_back({"the sector table's mark of its own sector changed", file, "does not mark sector", {}});
    }
    {
        // The handler's class and settings lie past the size, in the stream's own chain: kept,
        // so the start reaches the controller on the stored line.
        Bytes file = good;
        cfl::Put(&file, cfl::EntryOffset(good, entry[L"Setup"]) + 0x78, 30);
        cases.push_back(
            {"Setup's size shortened to 30 bytes", file, "Setup does not read whole: its chain is longer", {}});
    }
    {
        Bytes file = good;
        ASSERT_NO_FATAL_FAILURE(
            OverwriteStream(&file, L"EventsState", [](Bytes* b) { std::fill(b->begin(), b->end(), 0xAA); }));
        cases.push_back(
            {"EventsState filled with 0xAA", file, "stream EventsState did not read whole", {L"EventsState"}});
    }
    // A directory size past the stream's chain: the whole records its chain holds stay.
    for (const wchar_t* name : {L"Events", L"Setup"}) {
        Bytes file = good;
        const size_t at = cfl::EntryOffset(good, entry[name]) + 0x78;
        cfl::Put(&file, at, cfl::At(good, at) + 1000);
        cases.push_back({std::string(name, name + wcslen(name)) + "'s size 1000 bytes past its chain", file,
                         "does not read whole: its chain is shorter than its size", {}});
    }
    {
        // Where the names end: the names before it load, nothing is reported.
        Bytes file = good;
        const Bytes names = StreamOfFile(DataFilePath(), L"Names.2");
        ASSERT_NO_FATAL_FAILURE(PutStream(&file, L"Names.2", Bytes(names.begin(), names.end() - 3)));
        cases.push_back({"Names.2's last record cut by the stream's end", file, nullptr, {}});
    }
    {
        // The names come again from the controller; an older build's names never stand in.
        Bytes file = good;
        ASSERT_NO_FATAL_FAILURE(OverwriteStream(&file, L"Names.2", [](Bytes* b) { (*b)[0] = 77; }));
        const BYTE stale[] = {1, 0, 0, 0, 5, 0, 5, 0, 0, 0, 'S', 't', 'a', 'l', 'e'};
        ASSERT_NO_FATAL_FAILURE(PutStream(&file, L"Names", Bytes(stale, stale + sizeof stale)));
        cases.push_back({"Names.2 damaged beside an older Names", file, "stream Names.2 did not read whole", {L"Names.2"}});
    }
    {
        // Four records stay; the controller's log brings the other six again.
        Bytes file = good;
        ASSERT_NO_FATAL_FAILURE(OverwriteStream(&file, L"Events", [](Bytes* b) { (*b)[4 + 4 * 18] = 77; }));
        cases.push_back({"Events' record 5 of a type the log keeps no event of", file, "its record 5 of 10 is none", {}});
    }
    {
        // Events' own small chain looped back to its first small sector.
        Bytes file = good;
        const size_t table = cfl::SectorOffset(cfl::SmallTableSector(good));
        ULONG m = cfl::EntryAt(good, entry[L"Events"]).start;
        const ULONG first = m;
        while (cfl::At(good, table + 4 * m) < 0xFFFFFFFA) m = cfl::At(good, table + 4 * m);
        cfl::Put(&file, table + 4 * m, first);
        cases.push_back({"Events' chain looped", file, "loops", {L"Events", L"EventsState"}});
    }
    {
        Bytes file = good;
        const std::vector<ULONG> area = cfl::ChainFrom(good, cfl::EntryAt(good, 0).start);
        cfl::SetNext(&file, area.back(), area.front());
        cases.push_back({"the small streams' area's chain looped", file, "loops", {}});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), c.file));
        const std::map<std::wstring, Bytes> before = Copies();
        const size_t logBefore = ServerLogText().size();
        if (c.lost.count(L"Setup")) {
            ASSERT_NO_FATAL_FAILURE(OpenRoot(false));
            ASSERT_EQ(S_OK, config_->put_DownloadSetup(VARIANT_FALSE));
        } else {
            ASSERT_NO_FATAL_FAILURE(OpenBareRoot());
        }
        EXPECT_EQ(S_OK, config_->Start());
        const std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
        const std::map<std::wstring, Bytes> after = Copies();
        for (const auto& copy : before) {
            EXPECT_TRUE(after.count(copy.first) && after.at(copy.first) == copy.second) << "an earlier copy stays";
        }
        if (c.reported) {
            EXPECT_NE(std::string::npos, log.find(c.reported)) << log;
            ASSERT_EQ(before.size() + 1, after.size());
            for (const auto& copy : after) {
                if (!before.count(copy.first)) {
                    EXPECT_TRUE(copy.second == c.file) << "the file as found, byte for byte";
                }
            }
        } else {
            EXPECT_EQ(std::string::npos, log.find("damaged")) << log;
            EXPECT_EQ(std::string::npos, log.find("did not read whole")) << log;
            EXPECT_EQ(before.size(), after.size());
        }
        ComPtr<IQXACollectionElement> zone = Element<IQXACollectionElement>(&IQXAServer::get_Zones, 5);
        Bstr name;
        if (zone) zone->get_Name(name.Receive());
        EXPECT_STREQ(c.lost.count(L"Names.2") ? L"Gate" : L"Front", name.Get() ? name.Get() : L"");
        LONG areas = 0;
        EXPECT_EQ(S_OK, SetupItem(sikAreaCount, &areas));
        EXPECT_EQ(c.lost.count(L"SystemSetup") ? 3 : 2, areas);
        EXPECT_EQ(10, CountOf(Collection(&IQXAServer::get_Events).Get())) << "the log, kept or again from the controller";
        CloseRoot();
    }

    // The same damaged file found again keeps the copy it has.
    const std::map<std::wstring, Bytes> copies = Copies();
    ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), Bytes(good.begin(), good.end() - 1)));
    ASSERT_NO_FATAL_FAILURE(OpenBareRoot());
    EXPECT_EQ(S_OK, config_->Start());
    CloseRoot();
    EXPECT_EQ(copies, Copies());

    // A names record that does not apply (a unit no range holds) is found as the start reads the
    // names: the file as found goes aside under the next name, and the names come again.
    Bytes file = good;
    {
        const std::wstring path = FileBesideProgram(L"QXAINFO.TMP");
        ASSERT_TRUE(cfl::WriteFileBytes(path, good));
        const Bytes names = StreamOfFile(path, L"Names.2");
        Bytes more = names;
        const BYTE unit999[] = {2, 0, 0, 0, 0xE7, 0x03, 3, 0, 0, 0, 'F', 'a', 'r'};
        more.insert(more.end(), unit999, unit999 + sizeof unit999);
        {
            ComPtr<IStorage> storage;
            ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                           storage.Receive()));
            ComPtr<IStream> stream;
            ASSERT_EQ(S_OK, storage->CreateStream(L"Names.2", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                                  stream.Receive()));
            ASSERT_EQ(S_OK, stream->Write(more.data(), static_cast<ULONG>(more.size()), nullptr));
        }
        file = cfl::ReadFileBytes(path);
        DeleteFileW(path.c_str());
    }
    ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), file));
    const size_t logBefore = ServerLogText().size();
    ASSERT_NO_FATAL_FAILURE(OpenBareRoot());
    EXPECT_EQ(S_OK, config_->Start());
    ComPtr<IQXACollectionElement> zone = Element<IQXACollectionElement>(&IQXAServer::get_Zones, 5);
    Bstr name;
    if (zone) zone->get_Name(name.Receive());
    EXPECT_STREQ(L"Gate", name.Get() ? name.Get() : L"");
    CloseRoot();
    const std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
    EXPECT_NE(std::string::npos, log.find("stream Names.2 did not read whole")) << log;
    const std::map<std::wstring, Bytes> after = Copies();
    ASSERT_EQ(copies.size() + 1, after.size());
    for (const auto& copy : copies) EXPECT_TRUE(after.at(copy.first) == copy.second) << "an earlier copy stays";
    for (const auto& copy : after) {
        if (!copies.count(copy.first)) {
            EXPECT_TRUE(copy.second == file) << "the file as found at the start";
        }
    }
}

// One byte of the handler's class in Setup flipped, or Setup's sector zeroed: damage, named as
// such and copied aside like any other. The fields before the class stay (the access code), the
// handler's settings go (the serial handler with its defaults serves).
TEST_F(RootObjectLinkSoundnessTest, DamageInSetupIsNamedAndCopiedAside) {
    ASSERT_NO_FATAL_FAILURE(StartRoot());
    ASSERT_EQ(S_OK, config_->SaveSetup());
    CloseRoot();
    const Bytes good = cfl::ReadFileBytes(DataFilePath());
    const ULONG setup = cfl::FindEntry(good, L"Setup");
    ASSERT_NE(0xFFFFFFFFu, setup);
    ASSERT_LT(cfl::EntryAt(good, setup).size, 4096u);
    const size_t at = cfl::StreamUnitOffsets(good, setup)[0];

    Bytes flipped = good;
    flipped[at + 48 + 5] ^= 0x10;
    ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), flipped));
    size_t logBefore = ServerLogText().size();
    ASSERT_NO_FATAL_FAILURE(OpenBareRoot());
    config_->Start();
    Bstr code;
    ASSERT_EQ(S_OK, config_->get_AccessCode(code.Receive()));
    EXPECT_STREQ(L"2580", code.Get());
    CloseRoot();
    std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
    EXPECT_NE(std::string::npos,
              log.find("stream Setup did not read whole: it names a class that is not a communications handler"))
        << log;
    EXPECT_TRUE(flipped == cfl::ReadFileBytes(DamagedCopyPath())) << "the file as found";
    EXPECT_EQ(48u, StreamOfFile(DataFilePath(), L"Setup").size()) << "the fixed fields stay";

    Bytes zeroed = good;
    std::fill(zeroed.begin() + at / 512 * 512, zeroed.begin() + at / 512 * 512 + 512, 0);
    ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), zeroed));
    logBefore = ServerLogText().size();
    ASSERT_NO_FATAL_FAILURE(OpenRoot());
    config_->Start();
    CloseRoot();
    log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
    EXPECT_NE(std::string::npos, log.find("stream Setup did not read whole")) << log;
    EXPECT_TRUE(zeroed == cfl::ReadFileBytes(FileBesideProgram(L"QXAINFO.1.BAD"))) << "under a name of its own";
    EXPECT_TRUE(flipped == cfl::ReadFileBytes(DamagedCopyPath())) << "the earlier copy stays";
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
    ASSERT_NO_FATAL_FAILURE(HearLoggedEvents(&logged));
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
    HearLoggedEvents(nullptr);
}

// A data file that is no compound file at all (text, zeros, nothing) is refused: the failure
// says it is not a data file, the server log says why, and the file is left as it is, with no
// copy made.
TEST_F(RootObjectLinkSoundnessTest, ARefusedDataFileCarriesItsMessageText) {
    const std::string text = "not a compound file, just text that is long enough to be read as a header of one";
    const struct {
        const char* what;
        Bytes file;
        const char* says;
    } cases[] = {
        {"text", Bytes(text.begin(), text.end()), "(it holds no compound file)"},
        {"zeros", Bytes(8192, 0), "(it holds no compound file)"},
        {"empty", Bytes(), "(it is empty)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cfl::WriteFileBytes(DataFilePath(), c.file));
        const size_t logBefore = ServerLogText().size();
        ASSERT_NO_FATAL_FAILURE(OpenRoot());
        SetErrorInfo(0, nullptr);
        const HRESULT hr = config_->Start();
        EXPECT_EQ(static_cast<HRESULT>(0xC0000009), hr) << std::hex << hr;
        ComPtr<IErrorInfo> info;
        ASSERT_EQ(S_OK, GetErrorInfo(0, info.Receive()));
        Bstr description;
        ASSERT_TRUE(info);
        info->GetDescription(description.Receive());
        const std::wstring said = description.Get() ? description.Get() : L"";
        EXPECT_NE(std::wstring::npos, said.find(L"is not a data file of the service")) << std::string(said.begin(), said.end());
        const std::string log = ServerLogText().substr(std::min(logBefore, ServerLogText().size()));
        EXPECT_NE(std::string::npos, log.find("it is not a data file of the service " + std::string(c.says))) << log;
        CloseRoot();
        EXPECT_TRUE(c.file == cfl::ReadFileBytes(DataFilePath())) << "left as it is";
        EXPECT_TRUE(Copies().empty());
    }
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
