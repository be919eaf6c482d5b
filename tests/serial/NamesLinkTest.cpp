// The controller's names over the serial line: the download at start with its retries, the
// elements they make, the stored Names.2 stream, the streams of older builds, the friendly names
// and the built-in objects of each model class.
#include "CommHandlers.h"
#include "ControllerModel.h"
#include "DataFile.h"
#include "QXAEvents.h"
#include "ServiceClasses.h"
#include "RootLinkSupport.h"
#include "SimControl.h"
#include "EventRecorders.h"
#include "TestSupport.h"
#include "com/Registrar.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace velmora;

namespace {

std::wstring DataFilePath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscpy(wcsrchr(path, L'\\') + 1, L"QXAINFO.DAT");
    return path;
}

// A stream of the data file, once the root object that held the file has let go of it.
Bytes ReadStreamWhenFree(const wchar_t* name) {
    for (int i = 0; i < 500; ++i) {
        ComPtr<IStorage> file;
        HRESULT hr = StgOpenStorage(DataFilePath().c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                    file.Receive());
        if (hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION) {
            Sleep(10);
            continue;
        }
        ComPtr<IStream> stream;
        if (FAILED(hr) || FAILED(file->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Receive())))
            return {};
        BYTE buffer[4096];
        ULONG got = 0;
        stream->Read(buffer, sizeof buffer, &got);
        return Bytes(buffer, buffer + got);
    }
    return {};
}

void WriteStreams(std::initializer_list<std::pair<const wchar_t*, Bytes>> streams) {
    ComPtr<IStorage> file;
    ASSERT_EQ(S_OK, StgCreateDocfile(DataFilePath().c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                     file.Receive()));
    for (const auto& s : streams) {
        ComPtr<IStream> stream;
        ASSERT_EQ(S_OK, file->CreateStream(s.first, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                           stream.Receive()));
        ASSERT_EQ(S_OK, stream->Write(s.second.data(), static_cast<ULONG>(s.second.size()), nullptr));
    }
}

// A stream record: type, number, [display,] text length, text.
Bytes Record(ULONG type, USHORT number, const char* text, int display = -1) {
    Bytes b;
    auto put = [&b](const void* p, size_t n) { b.insert(b.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n); };
    put(&type, 4);
    put(&number, 2);
    if (display >= 0) {
        ULONG d = static_cast<ULONG>(display);
        put(&d, 4);
    }
    ULONG n = static_cast<ULONG>(strlen(text));
    put(&n, 4);
    put(text, n);
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

VARIANT NoKey() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

class RootObjectLinkNamesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterRootLinkClasses(&classes_); }
    static void TearDownTestSuite() { classes_.Revoke(); }

    void SetUp() override {
        port_ = EnvNumber("SERIAL_TEST_PORT");
        if (!port_ || !sim_.Connect(static_cast<unsigned short>(EnvNumber("SIM_CONTROL_PORT"))))
            GTEST_SKIP() << "no simulator (run.sh)";
        ASSERT_TRUE(sim_.Command("fault clear"));
        // Model class 7: two areas in use (setup offset 986).
        ASSERT_TRUE(sim_.Command(
            "patch {\"model\": 30, \"access_code\": \"2580\", \"session_open\": false, \"setup\": {\"size\": 4096, "
            "\"set\": {\"986\": 2}}, \"names\": [[1, 5, \"Front\"], [3, 1, \"Go\"], [5, 1, \"House\"], "
            "[5, 9, \"Attic\"], {\"body\": \"0B 14 01 4E 6F 00 00 00 00 00 00 00 00 00 00 00\"}, [7, 2, \"Msg\"]]}"));
        DeleteFileW(DataFilePath().c_str());
    }
    void TearDown() override {
        CloseRoot();
        DeleteFileW(DataFilePath().c_str());
    }

    // A root object whose current handler is the serial handler on the simulator's line.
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
    void CloseRoot() {
        if (config_) config_->Stop();
        config_.Reset();
        root_.Reset();
        WaitForRootObjectGone();
    }

    ComPtr<IQXACollection> Collection(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**)) {
        return CollectionOf(root_.Get(), get);
    }
    // "name" of the element with that number, "-" when there is none.
    static std::wstring NameOf(IQXACollection* collection, LONG number, bool friendly = false) {
        Variant item;
        VARIANT key;
        V_VT(&key) = VT_I4;
        V_I4(&key) = number;
        if (!collection || collection->Item(*Variant(1L).Get(), key, item.Get()) != S_OK) return L"-";
        ComPtr<IQXACollectionElement> element;
        V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid());
        Bstr name;
        if (friendly) element->get_FriendlyName(name.Receive()); else element->get_Name(name.Receive());
        return name.Get() ? name.Get() : L"";
    }
    static long CountOf(IQXACollection* collection) {
        long n = -1;
        if (collection) collection->get_Count(&n);
        return n;
    }

    static inline ClassObjectRegistration classes_;
    SimControl sim_;
    int port_ = 0;
    ComPtr<IQXAServer> root_;
    ComPtr<IQXAServerConfig> config_;
};

TEST_F(RootObjectLinkNamesTest, StartDownloadsTheNamesAndStoresThemWithTheBuiltInObjects) {
    OpenRoot();
    const int from = sim_.Count("");
    ASSERT_EQ(S_OK, config_->Start());
    EXPECT_EQ(1, sim_.Count("RX 5A 01 0C 01 95 from=" + std::to_string(from)));
    DownloadStatus status = dsUnknown;
    EXPECT_EQ(S_OK, root_->get_DownloadNamesStatus(&status));
    EXPECT_EQ(dsCompleted, status);
    Variant when;
    EXPECT_EQ(S_OK, config_->get_NamesLastDownload(when.Get()));
    EXPECT_EQ(VT_DATE, when.Type());

    ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones), buttons = Collection(&IQXAServer::get_Buttons),
                           areas = Collection(&IQXAServer::get_Areas), codes = Collection(&IQXAServer::get_Codes),
                           messages = Collection(&IQXAServer::get_Messages);
    EXPECT_EQ(L"Front", NameOf(zones.Get(), 5));
    EXPECT_EQ(L"Go", NameOf(buttons.Get(), 1));
    EXPECT_EQ(L"House", NameOf(areas.Get(), 1));
    EXPECT_EQ(L"-", NameOf(areas.Get(), 9)) << "an area past those in use makes nothing";
    EXPECT_EQ(2, CountOf(areas.Get()));
    EXPECT_EQ(L"Msg", NameOf(messages.Get(), 2));
    // Class 7's built-in zones 49 to 63 and the built-in codes 250 to 255.
    EXPECT_EQ(1 + 15, CountOf(zones.Get()));
    EXPECT_NE(L"-", NameOf(zones.Get(), 49));
    EXPECT_NE(L"-", NameOf(zones.Get(), 63));
    EXPECT_EQ(6, CountOf(codes.Get()));
    EXPECT_NE(L"-", NameOf(codes.Get(), 255));

    // Stored as applied: the area past those in use too, the record of no known type not.
    CloseRoot();
    EXPECT_EQ(Hex(Join({Record(1, 5, "Front"), Record(3, 1, "Go"), Record(5, 1, "House"), Record(5, 9, "Attic"),
                        Record(7, 2, "Msg")})),
              Hex(ReadStreamWhenFree(L"Names.2")));
}

// A download a client starts while another runs (any order, synchronous or not) waits for it:
// the elements and the built-in objects are there once.
TEST_F(RootObjectLinkNamesTest, TwoNamesDownloadsAtOnceAddEveryElementOnce) {
    OpenRoot();
    ASSERT_EQ(S_OK, config_->Start());
    // Slow enough that the second download comes while the first is on the line.
    ASSERT_TRUE(sim_.Command("fault late 0x0C 1 delay=1.5"));
    ASSERT_EQ(S_OK, root_->DownloadNamesNow(VARIANT_TRUE));
    EXPECT_EQ(S_OK, root_->DownloadNamesNow(VARIANT_FALSE));
    DownloadStatus status = dsDownloading;
    for (int i = 0; i < 200 && status == dsDownloading; ++i) {
        root_->get_DownloadNamesStatus(&status);
        if (status == dsDownloading) Sleep(50);
    }
    EXPECT_EQ(dsCompleted, status);
    ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones), codes = Collection(&IQXAServer::get_Codes);
    EXPECT_EQ(1 + 15, CountOf(zones.Get()));
    EXPECT_EQ(6, CountOf(codes.Get()));
}

// With an audio system (expansion type 7), unit numbers in the audio ranges (firmware 3: sources
// 113 to 118, zones 121 to 128) name audio sources and zones, numbered from 1, and are stored as
// such beside the records that already name them.
TEST_F(RootObjectLinkNamesTest, AudioNamesMakeTheAudioSourcesAndZones) {
    ASSERT_TRUE(sim_.Command(
        "patch {\"setup\": {\"size\": 4096, \"set\": {\"986\": 2, \"1134\": 7}}, \"names\": [[2, 114, \"Tuner\"], "
        "[255, 2, \"Patio\"], [2, 121, \"Kitchen\"], [254, 1, \"Player\"]]}"));
    OpenRoot();
    ASSERT_EQ(S_OK, config_->Start());
    ComPtr<IQXACollection> sources = Collection(&IQXAServer::get_AudioSources),
                           zones = Collection(&IQXAServer::get_AudioZones), units = Collection(&IQXAServer::get_Units);
    EXPECT_EQ(L"Player", NameOf(sources.Get(), 1));
    EXPECT_EQ(L"Tuner", NameOf(sources.Get(), 2));
    EXPECT_EQ(L"Kitchen", NameOf(zones.Get(), 1));
    EXPECT_EQ(L"Patio", NameOf(zones.Get(), 2));
    EXPECT_EQ(L"-", NameOf(units.Get(), 114)) << "no unit for an audio number";
    // Polled once a second: the controller has no such zone and answers NAK, which is no failure.
    Variant interval;
    ASSERT_EQ(S_OK, zones->get_UpdateInterval(interval.Get()));
    EXPECT_EQ(VT_UI4, interval.Type());
    EXPECT_EQ(1000u, V_UI4(interval.Get()));

    CloseRoot();
    EXPECT_EQ(Hex(Join({Record(254, 2, "Tuner"), Record(255, 2, "Patio"), Record(255, 1, "Kitchen"),
                        Record(254, 1, "Player")})),
              Hex(ReadStreamWhenFree(L"Names.2")));
}

// The names request goes unanswered once: the second attempt, five seconds later, makes every
// element once.
TEST_F(RootObjectLinkNamesTest, AFailedAttemptIsRetriedFromTheStart) {
    ASSERT_TRUE(sim_.Command("fault silence 0x0C 1"));
    OpenRoot();
    const int from = sim_.Count("");
    ASSERT_EQ(S_OK, config_->Start());
    EXPECT_EQ(2, sim_.Count("RX 5A 01 0C 01 95 from=" + std::to_string(from)));
    ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones);
    EXPECT_EQ(L"Front", NameOf(zones.Get(), 5));
    EXPECT_EQ(1 + 15, CountOf(zones.Get()));
}

TEST_F(RootObjectLinkNamesTest, FriendlyNamesAreSavedAndComeBackAfterARestart) {
    OpenRoot();
    ASSERT_EQ(S_OK, config_->Start());
    {
        ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones);
        Variant item;
        VARIANT key;
        V_VT(&key) = VT_I4;
        V_I4(&key) = 5;
        ASSERT_EQ(S_OK, zones->Item(*Variant(1L).Get(), key, item.Get()));
        ComPtr<IQXACollectionElement> zone;
        V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACollectionElement), zone.ReceiveVoid());
        Bstr porch(L"Porch");
        ASSERT_EQ(S_OK, zone->put_FriendlyName(porch.Get()));
        ASSERT_EQ(S_OK, zone->put_Display(VARIANT_FALSE));
    }
    ASSERT_EQ(S_OK, root_->SaveFriendlyNames());
    ASSERT_EQ(S_OK, config_->Stop());
    EXPECT_EQ(E_UNEXPECTED, root_->SaveFriendlyNames()) << "nothing to save: the stream is kept";
    ASSERT_EQ(S_OK, config_->Start());
    ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones);
    EXPECT_EQ(L"Porch", NameOf(zones.Get(), 5, true));
    EXPECT_EQ(L"Front", NameOf(zones.Get(), 5));
    EXPECT_EQ(L"Go", NameOf(Collection(&IQXAServer::get_Buttons).Get(), 1, true)) << "no friendly name of its own";
}

// An older build's streams, Names and FriendlyNames, are read when the newer ones are missing;
// nothing is downloaded.
TEST_F(RootObjectLinkNamesTest, OlderStreamsAreReadWhenNamesAreNotDownloaded) {
    WriteStreams({{L"Names", Join({Record(1, 7, "Kitchen"), Record(3, 2, "Lights")})},
                  {L"FriendlyNames", Record(1, 7, "Cook", 0)}});
    OpenRoot(false);
    const int from = sim_.Count("");
    ASSERT_EQ(S_OK, config_->Start());
    EXPECT_EQ(0, sim_.Count("RX 5A 01 0C 01 95 from=" + std::to_string(from)));
    ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones);
    EXPECT_EQ(L"Kitchen", NameOf(zones.Get(), 7));
    EXPECT_EQ(L"Cook", NameOf(zones.Get(), 7, true));
    EXPECT_EQ(L"Lights", NameOf(Collection(&IQXAServer::get_Buttons).Get(), 2));
}

// New: the element made (or found) and named in the collection its name type selects, the name
// sent to the controller, the element refreshed.
TEST_F(RootObjectLinkNamesTest, NewMakesNamesAndUploads) {
    OpenRoot();
    ASSERT_EQ(S_OK, config_->Start());
    ComPtr<IQXACollection> buttons = Collection(&IQXAServer::get_Buttons);
    Bstr porch(L"Porch");
    Variant item;
    const int from = sim_.Count("");
    // Buttons have no status to refresh: the last step gives S_FALSE.
    EXPECT_EQ(S_FALSE, buttons->New(porch.Get(), *Variant(4L).Get(), item.Get()));
    EXPECT_EQ(VT_DISPATCH, item.Type());
    EXPECT_EQ(L"Porch", NameOf(buttons.Get(), 4));
    EXPECT_EQ(1, sim_.Count("RX 5A 10 0B 03 04 50 6F 72 63 68 from=" + std::to_string(from)));

    // An existing one is renamed in place, not doubled.
    const long before = CountOf(buttons.Get());
    Bstr lamp(L"Lamp");
    EXPECT_EQ(S_FALSE, buttons->New(lamp.Get(), *Variant(1L).Get(), item.Receive()));
    EXPECT_EQ(before, CountOf(buttons.Get()));
    EXPECT_EQ(L"Lamp", NameOf(buttons.Get(), 1));

    // An area past those in use: nothing made, nothing sent.
    const int sent = sim_.Count("RX 5A");
    EXPECT_EQ(S_FALSE, Collection(&IQXAServer::get_Areas)->New(porch.Get(), *Variant(9L).Get(), item.Receive()));
    EXPECT_EQ(VT_EMPTY, item.Type());
    EXPECT_EQ(sent, sim_.Count("RX 5A"));
    EXPECT_EQ(E_FAIL, Collection(&IQXAServer::get_Expansions)->New(porch.Get(), *Variant(1L).Get(), item.Receive()));
    EXPECT_EQ(DISP_E_TYPEMISMATCH, buttons->New(porch.Get(), *Variant(L"x").Get(), item.Receive()));
}

// A zone of type 80 gets a unit of its own: the zone-to-unit mapping of its number.
TEST_F(RootObjectLinkNamesTest, AZoneOfType80GetsItsUnit) {
    // Class 7: zone i+1's type at setup offset 780 + i.
    ASSERT_TRUE(sim_.Command("patch {\"setup\": {\"size\": 4096, \"set\": {\"986\": 2, \"782\": 80}}, "
                             "\"names\": [[1, 3, \"Cellar\"], [1, 4, \"Attic\"]]}"));
    OpenRoot();
    ASSERT_EQ(S_OK, config_->Start());
    const USHORT unit = ZoneToUnit(3);
    ASSERT_NE(0, unit);
    ComPtr<IQXACollection> units = Collection(&IQXAServer::get_Units);
    EXPECT_NE(L"-", NameOf(units.Get(), unit));
    EXPECT_EQ(L"-", NameOf(units.Get(), ZoneToUnit(4))) << "zone 4 is of another type";
}

TEST_F(RootObjectLinkNamesTest, BuiltInZonesFollowTheModelClass) {
    ASSERT_TRUE(sim_.Command("patch {\"model\": 36, \"names\": []}"));  // class 9
    OpenRoot();
    ASSERT_EQ(S_OK, config_->Start());
    ComPtr<IQXACollection> zones = Collection(&IQXAServer::get_Zones);
    EXPECT_EQ(6, CountOf(zones.Get()));
    for (LONG zone = 49; zone <= 54; ++zone) EXPECT_NE(L"-", NameOf(zones.Get(), zone)) << zone;
}


// ---------------------------------------------------------------------------------------
// Events: a system event the controller reports reaches the callbacks and the sinks in order,
// after the refresh of what it changed.

using RootObjectLinkEventsTest = RootObjectLinkNamesTest;

TEST_F(RootObjectLinkEventsTest, ASystemEventReachesCallbacksAndSinksAfterTheRefresh) {
    OpenRoot();
    ASSERT_EQ(S_OK, config_->Start());
    Heard heard;
    EventCallback generic(&heard, "OnSystemEvent"), zoneChange(&heard, "OnSystemZoneStatusChange");
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &generic;
    ASSERT_EQ(S_OK, root_->put_OnSystemEvent(v));
    V_DISPATCH(&v) = &zoneChange;
    ASSERT_EQ(S_OK, root_->put_OnSystemZoneStatusChange(v));
    EventSink sink(&heard);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, root_.As(&container));
    ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(_DQXAServerEvents), point.Receive()));
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));

    // Zone 5 changes state: word 0x0405; the next poll reports it, the later ones nothing.
    const int from = sim_.Count("");
    ASSERT_TRUE(sim_.Command("reply 22 = [\"23 04 05\", \"23\"]"));
    EXPECT_EQ((std::vector<std::string>{"callback OnSystemEvent 17", "callback OnSystemZoneStatusChange 17",
                                        "sink OnSystemEvent", "sink OnSystemZoneStatusChange"}),
              heard.WaitFor(4));
    EXPECT_GE(sim_.Count("RX 5A 03 15 05 05 from=" + std::to_string(from)), 1) << "zone 5 was refreshed";
    point->Unadvise(cookie);
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root_->put_OnSystemEvent(null);
    root_->put_OnSystemZoneStatusChange(null);
    ASSERT_TRUE(sim_.Command("reply 22 = remove"));

    // The events stay through a stop and a start of the root object, whoever else holds them.
    ASSERT_EQ(S_OK, config_->Stop());
    ASSERT_EQ(S_OK, config_->Start());
    EXPECT_EQ(1, CountOf(Collection(&IQXAServer::get_SystemEvents).Get()));
}

// ---------------------------------------------------------------------------------------
// The security event log: downloaded newest first and kept oldest first, in the data file's
// Events stream; the next download stops at the newest record known (EventsState).

// A log record's body (type byte and d0 to d10): time flag, month, day, hour, minute, log type,
// parameter 1, parameter 2. `spare` goes to the bytes that do not make a record differ.
std::string LogRecord(int type, int month, int day, int hour, int minute, int p1, int p2, int flag = 1,
                      int spare = 0) {
    char text[64];
    snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", spare, spare, flag,
             month, day, hour, minute, type, p1, spare, p2, spare);
    return text;
}

std::string Records(std::initializer_list<std::string> bodies) {
    std::string json = "{\"records\": [";
    for (const std::string& b : bodies) json += (json.back() == '[' ? "\"" : ", \"") + b + "\"";
    return json + "], \"end\": \"eod\"}";
}

Bytes StoredStream(const wchar_t* name) {
    std::vector<BYTE> bytes;
    DataFile::Process().Lock().ReadStream(name, &bytes);
    return bytes;
}

// An Events record: type, the time as a stored VARIANT (VT_DATE), data.
Bytes StoredRecord(ULONG type, DATE time, ULONG data) {
    Bytes b(18);
    memcpy(&b[0], &type, 4);
    const USHORT vt = VT_DATE;
    memcpy(&b[4], &vt, 2);
    memcpy(&b[6], &time, 8);
    memcpy(&b[14], &data, 4);
    return b;
}

DATE ThisYear(WORD month, WORD day, WORD hour, WORD minute) {
    SYSTEMTIME now, t = {};
    GetLocalTime(&now);
    t.wYear = now.wYear;
    t.wMonth = month;
    t.wDay = day;
    DATE d = 0;
    SystemTimeToVariantTime(&t, &d);
    return d + (hour * 60 + minute) / 1440.0;
}

class RootObjectLinkEventLogTest : public RootObjectLinkNamesTest {
protected:
    void TearDown() override {
        events_.Reset();
        if (sim_.Command("ping")) sim_.Command("reply 0D = remove");
        RootObjectLinkNamesTest::TearDown();
    }
    void StartWithLog(const std::string& records) {
        if (!records.empty()) {
            ASSERT_TRUE(sim_.Command("reply 0D = " + records));
        }
        OpenRoot();
        ASSERT_EQ(S_OK, config_->Start());
        events_ = Collection(&IQXAServer::get_Events);
        ASSERT_TRUE(events_);
    }
    // "type@index" of each event, in the collection's order.
    std::vector<std::string> Listed() {
        std::vector<std::string> out;
        for (long i = 1; i <= CountOf(events_.Get()); ++i) {
            Variant item, type, index;
            ComPtr<IQXAEvent> event;
            if (events_->Item(*Variant(i).Get(), NoKey(), item.Get()) != S_OK ||
                FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAEvent), event.ReceiveVoid())))
                return out;
            event->get_Type(type.Get());
            event->get_Index(index.Get());
            out.push_back(std::to_string(V_I4(type.Get())) + "@" + std::to_string(V_I4(index.Get())));
        }
        return out;
    }
    bool WaitForCount(long n) {
        for (int i = 0; i < 500; ++i) {
            if (CountOf(events_.Get()) >= n) return CountOf(events_.Get()) == n;
            Sleep(20);
        }
        return false;
    }

    ComPtr<IQXACollection> events_;
};

TEST_F(RootObjectLinkEventLogTest, AnEmptyLogLeavesTheStateAsItWas) {
    StartWithLog("");  // the controller answers end-of-data at once
    EXPECT_EQ(0, CountOf(events_.Get()));
    EXPECT_EQ(Bytes(), StoredStream(L"EventsState"));
    EXPECT_EQ(FromHex("00 00 00 00"), StoredStream(L"Events"));
}

TEST_F(RootObjectLinkEventLogTest, TheFirstDownloadKeepsEveryRecordOldestFirstWithoutFiring) {
    const std::string newest = LogRecord(131, 1, 1, 0, 3, 0, 0), dropped = LogRecord(7, 1, 1, 0, 2, 0, 0),
                      oldest = LogRecord(48, 1, 1, 0, 1, 2, 1);
    OpenRoot();
    Heard heard;
    EventCallback any(&heard, "OnEvent");
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &any;
    ASSERT_EQ(S_OK, root_->put_OnEvent(v));
    ASSERT_TRUE(sim_.Command("reply 0D = " + Records({newest, dropped, oldest})));
    ASSERT_EQ(S_OK, config_->Start());
    events_ = Collection(&IQXAServer::get_Events);
    // The record of type 7 makes no event; the ones around it do, and the start fires none.
    EXPECT_EQ((std::vector<std::string>{"48@1", "131@2"}), Listed());
    EXPECT_EQ(Hex(Frame(FromHex(newest.c_str()))), Hex(StoredStream(L"EventsState")));
    Bytes expected = {2, 0, 0, 0};
    for (const Bytes& r : {StoredRecord(48, ThisYear(1, 1, 0, 1), 0x00010002), StoredRecord(131, ThisYear(1, 1, 0, 3), 0)})
        expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(Hex(expected), Hex(StoredStream(L"Events")));
    Sleep(1500);  // a round of the update thread or two
    EXPECT_EQ(2, CountOf(events_.Get()));
    EXPECT_EQ(0u, heard.WaitFor(1, 0).size());
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root_->put_OnEvent(null);
}

TEST_F(RootObjectLinkEventLogTest, LaterDownloadsStopAtTheNewestKnownRecordAndFireTheNewOnes) {
    const std::string first = LogRecord(48, 1, 1, 0, 1, 2, 1), second = LogRecord(131, 1, 1, 0, 2, 0, 0);
    StartWithLog(Records({second, first}));
    ASSERT_EQ(2, CountOf(events_.Get()));
    Heard heard;
    EventCallback any(&heard, "OnEvent"), bypass(&heard, "OnBypassEvent");
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &any;
    ASSERT_EQ(S_OK, root_->put_OnEvent(v));
    V_DISPATCH(&v) = &bypass;
    ASSERT_EQ(S_OK, root_->put_OnBypassEvent(v));

    // Two new records; the known newest comes again with other values in the bytes that vary.
    const int from = sim_.Count("");
    ASSERT_TRUE(sim_.Command("reply 0D = " + Records({LogRecord(4, 1, 1, 0, 4, 0, 7), LogRecord(137, 1, 1, 0, 3, 0, 0),
                                                      LogRecord(131, 1, 1, 0, 2, 0, 0, 1, 0x55), first})));
    EXPECT_TRUE(WaitForCount(4));
    EXPECT_EQ((std::vector<std::string>{"48@1", "131@2", "137@3", "4@4"}), Listed());
    EXPECT_EQ((std::vector<std::string>{"callback OnEvent 137", "callback OnEvent 4", "callback OnBypassEvent 4"}),
              heard.WaitFor(3));
    // The matching record is acknowledged once a round, to see whether a record alike follows it
    // (then both would be new); the one after it, already kept, is not. The rounds after find
    // nothing new.
    Sleep(1500);
    const std::string since = " from=" + std::to_string(from);
    const int acks = sim_.Count("RX 5A 01 05 C1 93" + since), rounds = sim_.Count("RX " + Hex(Frame({0x0D})) + since);
    EXPECT_LE(acks, 2 + rounds);
    EXPECT_GE(acks, 1 + rounds);
    EXPECT_EQ(4, CountOf(events_.Get()));
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root_->put_OnEvent(null);
    root_->put_OnBypassEvent(null);
}

TEST_F(RootObjectLinkEventLogTest, ClearLogThenOneRecordLeavesOneRecordAfterTheCount) {
    StartWithLog(Records({LogRecord(131, 1, 1, 0, 2, 0, 0), LogRecord(48, 1, 1, 0, 1, 2, 1)}));
    ComPtr<IQXAEvents> typed;
    ASSERT_EQ(S_OK, events_.As(&typed));
    ASSERT_EQ(S_OK, typed->ClearLog());
    EXPECT_EQ(0, CountOf(events_.Get()));
    // None of the records left is handed on or to be.
    EXPECT_EQ(FromHex("00 00 00 00"), StoredStream(L"EventsFired"));
    // The arm event of area 1 by code 2 on 5 March 2024 at 14:30.
    const Bytes record = FromHex("5A 0C 00 00 01 03 05 0E 1E 30 02 00 01 00 38 94");
    SYSTEMTIME downloaded = {2024, 6, 0, 1, 12, 0, 0, 0};
    Variant time;
    ASSERT_EQ(S_OK, SecurityRecordTime(record.data(), downloaded, L"", time.Get()));
    VARIANT type, data;
    V_VT(&type) = VT_I4;
    V_I4(&type) = 48;
    V_VT(&data) = VT_UI4;
    V_UI4(&data) = 0x00010002;
    ASSERT_EQ(S_OK, static_cast<CQXAEvents*>(typed.Get())->AppendEvent(type, *time.Get(), data, true, false));
    const Bytes stored = StoredStream(L"Events");
    ASSERT_GE(stored.size(), 22u);
    EXPECT_EQ("01 00 00 00 30 00 00 00 07 00 55 55 55 55 93 25 E6 40 02 00 01 00", Hex(stored.data(), 22));
    EXPECT_EQ((std::vector<std::string>{"48@1"}), Listed());
    EXPECT_EQ(FromHex("01 00 00 00"), StoredStream(L"EventsFired")) << "kept and not to be fired";
    // The cleared records are not downloaded again.
    Sleep(1500);
    EXPECT_EQ(1, CountOf(events_.Get()));
}

TEST_F(RootObjectLinkEventLogTest, ARestartReplaysTheLogAndACutOffLastRecordKeepsTheOnesBefore) {
    StartWithLog(Records({LogRecord(131, 1, 1, 0, 2, 0, 0), LogRecord(48, 1, 1, 0, 1, 2, 1)}));
    const Bytes whole = StoredStream(L"Events");
    ASSERT_EQ(4u + 2 * 18, whole.size());
    events_.Reset();
    CloseRoot();

    // A write cut short: the count says three, the third record stops half-way; three counted as
    // handed on.
    Bytes cut = whole;
    cut[0] = 3;
    const Bytes third = StoredRecord(4, ThisYear(1, 1, 0, 3), 0);
    cut.insert(cut.end(), third.begin(), third.begin() + 9);
    WriteStreams({{L"Events", cut},
                  {L"EventsState", Frame(FromHex(LogRecord(131, 1, 1, 0, 2, 0, 0).c_str()))},
                  {L"EventsFired", FromHex("03 00 00 00")}});

    Heard heard;
    EventCallback any(&heard, "OnEvent");
    OpenRoot();
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &any;
    ASSERT_EQ(S_OK, root_->put_OnEvent(v));
    ASSERT_EQ(S_OK, config_->Start());
    events_ = Collection(&IQXAServer::get_Events);
    EXPECT_EQ((std::vector<std::string>{"48@1", "131@2"}), Listed());
    EXPECT_EQ(0u, heard.WaitFor(1, 300).size()) << "a replay fires nothing";

    // The next record goes where the cut one began, and fires: the count stops at the records kept.
    ASSERT_TRUE(sim_.Command("reply 0D = " + Records({LogRecord(5, 1, 1, 0, 4, 0, 3), LogRecord(131, 1, 1, 0, 2, 0, 0)})));
    EXPECT_TRUE(WaitForCount(3));
    EXPECT_EQ((std::vector<std::string>{"callback OnEvent 5"}), heard.WaitFor(1));
    for (int i = 0; i < 250 && StoredStream(L"EventsFired") != FromHex("03 00 00 00"); ++i) Sleep(20);
    EXPECT_EQ(FromHex("03 00 00 00"), StoredStream(L"EventsFired")) << "counted once handed on";
    Bytes expected = whole;
    expected[0] = 3;
    const Bytes fourth = StoredRecord(5, ThisYear(1, 1, 0, 4), 0x00030000);
    expected.insert(expected.end(), fourth.begin(), fourth.end());
    EXPECT_EQ(Hex(expected), Hex(StoredStream(L"Events")));
    VARIANT null;
    V_VT(&null) = VT_NULL;
    root_->put_OnEvent(null);
}

TEST_F(RootObjectLinkEventLogTest, ARecordTooShortFailsTheDownloadUntilTheLogIsWhole) {
    // Type and ten data bytes: no record. Nothing is kept, and the state stays unknown.
    StartWithLog(Records({"00 00 01 01 01 00 03 83 00 00 00", LogRecord(48, 1, 1, 0, 1, 2, 1)}));
    EXPECT_EQ(0, CountOf(events_.Get()));
    EXPECT_EQ(Bytes(), StoredStream(L"EventsState"));
    ASSERT_TRUE(sim_.Command("reply 0D = " + Records({LogRecord(131, 1, 1, 0, 3, 0, 0), LogRecord(48, 1, 1, 0, 1, 2, 1)})));
    EXPECT_TRUE(WaitForCount(2));
    EXPECT_EQ((std::vector<std::string>{"48@1", "131@2"}), Listed());
}

}  // namespace
