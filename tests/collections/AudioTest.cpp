// The audio zones and sources with the root object and the fake handler: the frames the zone
// commands, the status poll and the metadata request send; the values refused before anything is
// sent; the status and metadata records, the changes they fire (sinks, callback, specific
// method, in that order) and the metadata list; the bounds of the metadata exchange.
#include "AudioRecorders.h"
#include "BSTRCollection.h"
#include "CollectionFixture.h"
#include "QXAAudioSource.h"
#include "QXAAudioSources.h"
#include "QXAAudioZone.h"
#include "QXAAudioZones.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::Variant;

namespace {

constexpr size_t kExpansionTypeAt = 1134;  // model class 7: expansion 1's type; 7 is an audio system
const Bytes kAck = {0x5A, 0x01, 0x05, 0xC1, 0x93};
const Bytes kNak = {0x5A, 0x01, 0x06, 0x81, 0x92};
const Bytes kEod = {0x5A, 0x01, 0x03, 0x41, 0x91};

VARIANT Missing() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// A metadata record: field number and text, ended by a zero byte.
Bytes Record(BYTE field, const std::string& text) {
    Bytes data = {field};
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    return MakeFrame(0x34, data);
}

std::vector<std::string> SentFrames() {
    std::lock_guard<std::mutex> g(Fake().lock);
    std::vector<std::string> sent;
    for (const Bytes& f : Fake().frames) sent.push_back(Hex(f));
    return sent;
}

class AudioTest : public CollectionFixture {
protected:
    // A controller with an audio system (model 30, firmware 2.16: sources 113 to 118, six of
    // them), audio zones 1 to 4 and sources 1 and 2 named; the update threads stopped, so that
    // every frame the test sees comes from its own calls.
    void SetUp() override {
        CollectionFixture::SetUp();
        Bytes image(4096, 0);
        image[kExpansionTypeAt] = 7;
        auto server = std::make_shared<SetupServer>(image, [this](const Bytes& f) { return Answer(f); });
        Fake().reply = [server](const Bytes& f) { return server->Answer(f); };
        ComPtr<IQXAServerConfig> config;
        ASSERT_EQ(S_OK, root_.As(&config));
        ASSERT_EQ(S_OK, config->Start());
        auto* server_object = static_cast<CQXAServer*>(root_.Get());
        for (auto [type, number, name] : {std::tuple<ULONG, USHORT, const char*>{254, 1, "Tuner"}, {254, 2, "Player"},
                                          {255, 1, "Kitchen"}, {255, 2, "Patio"}, {255, 3, "Den"}, {255, 4, "Hall"}}) {
            NameRecord record;
            record.type = type;
            record.number = number;
            record.text = name;
            ASSERT_EQ(S_OK, server_object->ApplyNameRecord(record, 2, false, nullptr)) << name;
        }
        ComPtr<IDispatch> entry;
        ASSERT_EQ(S_OK, root_->get_AudioZones(entry.Receive()));
        ASSERT_EQ(S_OK, entry.As(&zones_));
        ASSERT_EQ(S_OK, root_->get_AudioSources(entry.Receive()));
        ASSERT_EQ(S_OK, entry.As(&sources_));
        zones_->StopUpdate();
        sources_->StopUpdate();
        Fake().Clear();
        Fake().reply = [this](const Bytes& f) { return Answer(f); };
    }
    void TearDown() override {
        zones_.Reset();
        sources_.Reset();
        CollectionFixture::TearDown();
    }

    // The controller: zone status from `zoneStatus`, metadata from `metadata` one record per
    // acknowledgement, everything else as the scripted controller.
    Bytes Answer(const Bytes& f) {
        std::lock_guard<std::mutex> g(answerLock_);
        if (f[2] == 0x31) return zoneStatus.empty() ? kNak : MakeFrame(0x32, zoneStatus);
        if (f[2] == 0x33) {
            next_ = 0;
            return NextRecord();
        }
        if (f[2] == 0x05 && next_ != SIZE_MAX) return NextRecord();
        next_ = SIZE_MAX;
        return ScriptedController(f);
    }
    Bytes NextRecord() {
        if (next_ < metadata.size()) return metadata[next_++];
        next_ = SIZE_MAX;
        return metadataEnd;
    }

    template <class I>
    ComPtr<I> At(IQXACollection* collection, LONG position) {
        Variant item;
        EXPECT_EQ(S_OK, collection->Item(*Variant(position).Get(), Missing(), item.Get()));
        ComPtr<I> typed;
        if (item.Type() == VT_DISPATCH) V_DISPATCH(item.Get())->QueryInterface(__uuidof(I), typed.ReceiveVoid());
        return typed;
    }

    // A sink on the collection's connection point and its script callback, both into `heard`.
    template <class Sink, class Events>
    DWORD Watch(IQXACollection* collection, Heard* heard, HRESULT (STDMETHODCALLTYPE* put)(IQXACollection*, VARIANT)) {
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(S_OK, collection->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()));
        EXPECT_EQ(S_OK, container->FindConnectionPoint(__uuidof(Events), point.Receive()));
        ComPtr<Events> sink;
        sink.Attach(new Sink(heard));
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, point->Advise(sink.Get(), &cookie));
        ComPtr<IDispatch> callback;
        callback.Attach(new AudioCallback(heard));
        VARIANT value;
        V_VT(&value) = VT_DISPATCH;
        V_DISPATCH(&value) = callback.Get();
        EXPECT_EQ(S_OK, put(collection, value));
        return cookie;
    }
    static HRESULT STDMETHODCALLTYPE PutZoneCallback(IQXACollection* c, VARIANT v) {
        return static_cast<IQXAAudioZones*>(c)->put_OnAudioZoneChange(v);
    }
    static HRESULT STDMETHODCALLTYPE PutSourceCallback(IQXACollection* c, VARIANT v) {
        return static_cast<IQXAAudioSources*>(c)->put_OnAudioSourceChange(v);
    }

    std::mutex answerLock_;
    Bytes zoneStatus = {1, 2, 30, 0};
    std::vector<Bytes> metadata;
    Bytes metadataEnd = kEod;
    size_t next_ = SIZE_MAX;
    ComPtr<IQXACollection> zones_, sources_;
};

TEST_F(AudioTest, RequestsAndCommandsGoOutAsTheControllerReadsThem) {
    ComPtr<IQXAAudioZone> zone1 = At<IQXAAudioZone>(zones_.Get(), 1), zone2 = At<IQXAAudioZone>(zones_.Get(), 2),
                          zone3 = At<IQXAAudioZone>(zones_.Get(), 3);
    ASSERT_TRUE(zone1 && zone2 && zone3);
    ComPtr<IQXAAudioZones> zones;
    ASSERT_EQ(S_OK, zones_.As(&zones));
    const struct Case {
        const char* what;
        std::function<HRESULT()> call;
        const char* frame;
        const char* refresh;  // the status request that follows a command, if any
    } cases[] = {
        {"mute on for zone 3", [&] { return zone3->put_MuteStatus(msOn); }, "5A 05 0F 70 03 00 03 FE 95",
         "5A 03 31 03 03 11 7A"},
        {"power on for all zones", [&] { return zones->put_PowerStatus(psOn); }, "5A 05 0F 70 01 00 00 1F 54",
         "5A 03 31 04 04 52 88"},
        {"volume 100 for zone 2", [&] { return zone2->put_VolumeLevel(100); }, "5A 05 0F 71 64 00 02 8F 76",
         "5A 03 31 02 02 D1 2A"},
        {"source 2 for zone 1", [&] { return zone1->put_Source(2); }, "5A 05 0F 72 02 00 01 2F 2C",
         "5A 03 31 01 01 91 DB"},
        {"zone 4 status", [&] { return zones_->Update(VARIANT_FALSE, 4); }, "5A 03 31 04 04 52 88", nullptr},
        {"metadata request for source 1", [&] { return sources_->Update(VARIANT_FALSE, 1); }, "5A 02 33 01 74 F0",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake().Clear();
        Fake().reply = [this](const Bytes& f) { return Answer(f); };
        EXPECT_EQ(S_OK, c.call());
        const std::vector<std::string> sent = SentFrames();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(c.frame, sent.front());
        if (c.refresh) {
            EXPECT_NE(std::find(sent.begin(), sent.end(), c.refresh), sent.end());
        }
    }

    // A command the controller refuses is returned, with no refresh after it.
    Fake().Clear();
    Fake().reply = [](const Bytes& f) { return f[2] == 0x0F ? kNak : ScriptedController(f); };
    EXPECT_EQ(CO_E_NOT_SUPPORTED, zone2->SelectKey(askChannelDown));
    EXPECT_EQ(std::vector<std::string>{"5A 05 0F 73 0F 00 02 FF 12"}, SentFrames());
}

TEST_F(AudioTest, ValuesThatNameNoCommandAreRefusedWithNothingSent) {
    ComPtr<IQXAAudioZone> zone = At<IQXAAudioZone>(zones_.Get(), 1);
    ComPtr<IQXAAudioZones> zones;
    ASSERT_TRUE(zone);
    ASSERT_EQ(S_OK, zones_.As(&zones));
    const struct Case {
        const char* what;
        std::function<HRESULT()> call;
    } cases[] = {
        {"volume 101", [&] { return zone->put_VolumeLevel(101); }},
        {"volume -1", [&] { return zone->put_VolumeLevel(-1); }},
        {"source 0", [&] { return zone->put_Source(0); }},
        {"source 7 of six", [&] { return zone->put_Source(7); }},
        // Power and mute share command 0x70: these would have powered on or muted.
        {"mute -1 (any)", [&] { return zone->put_MuteStatus(msAny); }},
        {"mute 255 (unknown)", [&] { return zone->put_MuteStatus(msUnknown); }},
        {"power 2", [&] { return zone->put_PowerStatus(static_cast<PowerStatus>(2)); }},
        {"power 3", [&] { return zone->put_PowerStatus(static_cast<PowerStatus>(3)); }},
        {"power 255 (unknown)", [&] { return zone->put_PowerStatus(psUnknown); }},
        {"all zones mute -1", [&] { return zones->put_MuteStatus(msAny); }},
        {"all zones mute 255", [&] { return zones->put_MuteStatus(msUnknown); }},
        {"all zones power 3", [&] { return zones->put_PowerStatus(static_cast<PowerStatus>(3)); }},
    };
    Fake().Clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(E_INVALIDARG, c.call());
    }
    EXPECT_TRUE(SentFrames().empty());
}

TEST_F(AudioTest, ZoneStatusFiresEachChangeToSinkCallbackThenSpecificMethod) {
    Heard heard;
    Watch<AudioZoneSink, _DQXAAudioZoneEvents>(zones_.Get(), &heard, &PutZoneCallback);
    // The first record differs from every starting value: all four fields change, in field order.
    zoneStatus = {1, 2, 30, 0};
    ASSERT_EQ(S_OK, zones_->Update(VARIANT_TRUE, 2));
    const std::vector<std::string> first = {
        "change 650 zone 2", "callback 650 2", "power zone 2",  "change 651 zone 2", "callback 651 2",
        "source zone 2",     "change 652 zone 2", "callback 652 2", "volume zone 2",  "change 653 zone 2",
        "callback 653 2",    "mute zone 2"};
    EXPECT_EQ(first, heard.WaitFor(first.size(), 0));
    ComPtr<IQXAAudioZone> zone = At<IQXAAudioZone>(zones_.Get(), 2);
    PowerStatus power;
    long volume = 0;
    MuteStatus mute;
    ASSERT_EQ(S_OK, zone->get_PowerStatus(&power));
    ASSERT_EQ(S_OK, zone->get_VolumeLevel(&volume));
    ASSERT_EQ(S_OK, zone->get_MuteStatus(&mute));
    EXPECT_EQ(psOn, power);
    EXPECT_EQ(30, volume);
    EXPECT_EQ(msOff, mute);
    // The zone's source is the sources collection's element at that position.
    Variant source;
    ASSERT_EQ(S_OK, zone->get_Source(source.Get()));
    ComPtr<IQXACollectionElement> element;
    ASSERT_EQ(VT_DISPATCH, source.Type());
    ASSERT_EQ(S_OK, V_DISPATCH(source.Get())->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid()));
    Bstr name;
    element->get_Name(name.Receive());
    EXPECT_STREQ(L"Player", name.Get());

    // Only the volume moves: one change, one callback, one specific call; nothing when nothing moves.
    zoneStatus = {1, 2, 31, 0};
    ASSERT_EQ(S_OK, zones_->Update(VARIANT_TRUE, 2));
    ASSERT_EQ(S_OK, zones_->Update(VARIANT_TRUE, 2));
    std::vector<std::string> all = first;
    all.insert(all.end(), {"change 652 zone 2", "callback 652 2", "volume zone 2"});
    EXPECT_EQ(all, heard.WaitFor(all.size() + 1, 200));

    // A record too short to hold the four fields changes nothing.
    zoneStatus = {0, 1};
    zones_->Update(VARIANT_TRUE, 2);
    ASSERT_EQ(S_OK, zone->get_VolumeLevel(&volume));
    EXPECT_EQ(31, volume);
}

TEST_F(AudioTest, MetadataRecordsAreAcknowledgedAndFireWhenTheirTextChanges) {
    Heard heard;
    Watch<AudioSourceSink, _DQXAAudioSourceEvents>(sources_.Get(), &heard, &PutSourceCallback);
    ComPtr<IQXAAudioSource> source = At<IQXAAudioSource>(sources_.Get(), 1);
    ASSERT_TRUE(source);

    auto list = [&]() {
        std::vector<std::string> entries;
        ComPtr<ICollection> metadata;
        EXPECT_EQ(S_OK, source->get_Metadata(metadata.Receive()));
        long count = 0;
        metadata->get_Count(&count);
        for (long i = 1; i <= count; ++i) {
            Variant entry;
            EXPECT_EQ(S_OK, metadata->Item(*Variant(i).Get(), Missing(), entry.Get()));
            entries.push_back(entry.Type() == VT_BSTR ? std::string(V_BSTR(entry.Get()), V_BSTR(entry.Get()) +
                                                                        SysStringLen(V_BSTR(entry.Get())))
                                                      : "?");
        }
        return entries;
    };

    // Before any record: every text is null and the list is empty.
    Bstr title;
    ASSERT_EQ(S_OK, source->get_SongTitle(title.Receive()));
    EXPECT_EQ(nullptr, title.Get());
    EXPECT_TRUE(list().empty());

    // A download whose first reply ends it: nothing changes.
    ASSERT_EQ(S_OK, sources_->Update(VARIANT_TRUE, 1));
    EXPECT_TRUE(heard.WaitFor(1, 0).empty());

    // Field 1, then field 5 (spare, no event), then field 1 again with the same text: three
    // records, three acknowledgements, one change.
    Fake().Clear();
    Fake().reply = [this](const Bytes& f) { return Answer(f); };
    metadata = {Record(1, "Blue"), Record(5, "Extra"), Record(1, "Blue")};
    ASSERT_EQ(S_OK, sources_->Update(VARIANT_TRUE, 1));
    EXPECT_EQ((std::vector<std::string>{"5A 02 33 01 74 F0", Hex(kAck), Hex(kAck), Hex(kAck)}), SentFrames());
    EXPECT_EQ((std::vector<std::string>{"change 631 source 1", "callback 631 1"}), heard.WaitFor(3, 200));
    ASSERT_EQ(S_OK, source->get_SongTitle(title.Receive()));
    EXPECT_STREQ(L"Blue", title.Get());
    EXPECT_EQ((std::vector<std::string>{"Blue", "Extra"}), list()) << "single fields while the metadata is null";

    // The metadata line: split at "/", empty pieces dropped; the single fields no longer listed.
    // A negative acknowledgement after it ends the download with success.
    metadata = {Record(0, "a//b/")};
    metadataEnd = kNak;
    ASSERT_EQ(S_OK, sources_->Update(VARIANT_TRUE, 1));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), list());
    EXPECT_EQ((std::vector<std::string>{"change 631 source 1", "callback 631 1", "change 630 source 1",
                                        "callback 630 1"}),
              heard.WaitFor(5, 200));

    // A record whose text has no zero byte ends where the record ends.
    metadata = {MakeFrame(0x34, {2, 'X', 'Y'})};
    metadataEnd = kEod;
    ASSERT_EQ(S_OK, sources_->Update(VARIANT_FALSE, 1));
    Bstr artist;
    ASSERT_EQ(S_OK, source->get_Artist(artist.Receive()));
    EXPECT_STREQ(L"XY", artist.Get());

    // A source the controller does not know: NAK to the request, success, nothing changed.
    metadataEnd = kNak;
    metadata.clear();
    EXPECT_EQ(S_OK, sources_->Update(VARIANT_TRUE, 2));
}

TEST_F(AudioTest, TheMetadataExchangeIsBoundedAndEndsWhenTheThreadIsStopped) {
    // A controller that never ends the download.
    std::atomic<int> records{0};
    Fake().reply = [&](const Bytes& f) {
        if (f[2] == 0x33 || f[2] == 0x05) {
            ++records;
            return Record(1, "Song " + std::to_string(records.load()));
        }
        return ScriptedController(f);
    };
    EXPECT_EQ(S_FALSE, sources_->Update(VARIANT_FALSE, 1));
    EXPECT_LE(records.load(), static_cast<int>(kMaxMetadataRecords) + 1);

    // The update thread in an endless, slow exchange: StopUpdate ends it between two records
    // instead of waiting for the bound.
    ASSERT_EQ(S_OK, sources_->put_UpdateInterval(*Variant(10L).Get()));
    {
        std::lock_guard<std::mutex> g(Fake().lock);
        Fake().reply = [](const Bytes& f) { return f[2] == 0x33 ? kEod : ScriptedController(f); };
    }
    ASSERT_EQ(S_OK, sources_->Init());
    records = 0;
    {
        std::lock_guard<std::mutex> g(Fake().lock);
        Fake().reply = [&](const Bytes& f) {
            if (f[2] == 0x33 || f[2] == 0x05) {
                ++records;
                Sleep(30);
                return Record(1, "Song " + std::to_string(records.load()));
            }
            return ScriptedController(f);
        };
    }
    for (int i = 0; i < 500 && records < 3; ++i) Sleep(10);
    ASSERT_GE(records.load(), 3);
    ASSERT_EQ(S_OK, sources_->StopUpdate());
    const int atStop = records;
    EXPECT_LT(atStop, static_cast<int>(kMaxMetadataRecords) / 2);
    Sleep(100);
    EXPECT_EQ(atStop, records.load()) << "nothing after StopUpdate returned";
    std::lock_guard<std::mutex> g(Fake().lock);
    Fake().reply = [](const Bytes& f) { return ScriptedController(f); };
}

// A callback that says so when its last reference goes while it is being called; it is kept (not
// deleted) so that such a call is seen rather than crashing.
class WatchedCallback : public AudioCallback {
public:
    WatchedCallback(Heard* heard, std::atomic<int>* lateCalls) : AudioCallback(heard), late_(lateCalls) {}
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    STDMETHODIMP Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* arg) override {
        // The caller holds a reference for the whole call: none may go meanwhile.
        if (refs_ == 0) ++*late_;
        Sleep(1);
        const HRESULT hr = AudioCallback::Invoke(member, riid, lcid, flags, params, result, excep, arg);
        if (refs_ == 0) ++*late_;
        return hr;
    }

private:
    std::atomic<ULONG> refs_{1};
    std::atomic<int>* late_;
};

// The update thread fires every few milliseconds while a script keeps replacing the callback:
// each callback is called only while the firing holds it.
TEST_F(AudioTest, ACallbackReplacedWhileTheThreadFiresIsNeverCalledAfterItsRelease) {
    std::atomic<int> polls{0}, lateCalls{0};
    {
        std::lock_guard<std::mutex> g(Fake().lock);
        Fake().reply = [&](const Bytes& f) {
            if (f[2] != 0x31) return ScriptedController(f);
            return MakeFrame(0x32, {1, 1, static_cast<BYTE>(++polls), 0});  // a new volume every time
        };
    }
    ComPtr<IQXAAudioZones> zones;
    ASSERT_EQ(S_OK, zones_.As(&zones));
    ASSERT_EQ(S_OK, zones_->put_UpdateInterval(*Variant(1L).Get()));
    ASSERT_EQ(S_OK, zones_->Init());
    Heard heard;
    std::vector<std::unique_ptr<WatchedCallback>> callbacks;
    for (int i = 0; i < 300; ++i) {
        callbacks.push_back(std::make_unique<WatchedCallback>(&heard, &lateCalls));
        VARIANT value;
        V_VT(&value) = VT_DISPATCH;
        V_DISPATCH(&value) = callbacks.back().get();
        ASSERT_EQ(S_OK, zones->put_OnAudioZoneChange(value));
        callbacks.back()->Release();  // the collection's reference is the only one left
        Sleep(1);
    }
    VARIANT none;
    V_VT(&none) = VT_NULL;
    ASSERT_EQ(S_OK, zones->put_OnAudioZoneChange(none));
    ASSERT_EQ(S_OK, zones_->StopUpdate());
    EXPECT_FALSE(heard.WaitFor(1, 0).empty()) << "the callbacks were called meanwhile";
    EXPECT_EQ(0, lateCalls.load());
    std::lock_guard<std::mutex> g(Fake().lock);
    Fake().reply = [](const Bytes& f) { return ScriptedController(f); };
}

TEST_F(AudioTest, CallbacksConnectionPointsAndListsAnswerAsScriptsExpect) {
    ComPtr<IQXAAudioZones> zones;
    ASSERT_EQ(S_OK, zones_.As(&zones));
    Variant text(L"function");
    EXPECT_EQ(E_UNEXPECTED, zones->put_OnAudioZoneChange(*text.Get()));
    VARIANT none;
    V_VT(&none) = VT_NULL;
    EXPECT_EQ(S_OK, zones->put_OnAudioZoneChange(none));

    // The class information names the collection's own outgoing interface as its default source.
    const struct {
        IQXACollection* collection;
        IID events;
    } points[] = {{zones_.Get(), __uuidof(_DQXAAudioZoneEvents)}, {sources_.Get(), __uuidof(_DQXAAudioSourceEvents)}};
    for (const auto& p : points) {
        ComPtr<IProvideClassInfo2> info;
        ASSERT_EQ(S_OK, p.collection->QueryInterface(IID_IProvideClassInfo2, info.ReceiveVoid()));
        GUID guid;
        ASSERT_EQ(S_OK, info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &guid));
        EXPECT_TRUE(IsEqualIID(p.events, guid));
        ComPtr<ITypeInfo> type;
        EXPECT_EQ(S_OK, info->GetClassInfo(type.Receive()));
    }

    // Names cannot be uploaded for audio objects.
    ComPtr<IQXAAudioZone> zone = At<IQXAAudioZone>(zones_.Get(), 1);
    Bstr name(L"Lounge");
    EXPECT_EQ(CO_E_NOT_SUPPORTED, zone->put_Name(name.Get()));

    // The string list: positions from 1; nothing at 0, past the end, or in an empty list.
    std::vector<Bstr> strings;
    strings.emplace_back(L"one");
    ComPtr<ICollection> list;
    ASSERT_EQ(S_OK, CBSTRCollection::Create(std::move(strings), list.Receive()));
    Variant item;
    EXPECT_EQ(E_FAIL, list->Item(*Variant(0L).Get(), Missing(), item.Get()));
    EXPECT_EQ(E_FAIL, list->Item(*Variant(2L).Get(), Missing(), item.Get()));
    EXPECT_EQ(E_FAIL, list->Item(*Variant(L"x").Get(), Missing(), item.Get()));
    EXPECT_EQ(S_OK, list->Item(*Variant(L"1").Get(), Missing(), item.Get()));
    EXPECT_STREQ(L"one", V_BSTR(item.Get()));
    ComPtr<ICollection> empty;
    ASSERT_EQ(S_OK, CBSTRCollection::Create({}, empty.Receive()));
    EXPECT_EQ(E_FAIL, empty->Item(*Variant(1L).Get(), Missing(), item.Get()));
}

}  // namespace
