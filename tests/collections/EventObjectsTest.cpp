// The event objects with the root object: what they name (areas, zones, units, buttons, messages,
// codes) is found in the root object's collections by number, not by place; a number that names
// nothing gives the placeholder; a log entry without a time gives the placeholder as its Time;
// and the security system event's stream and a security event's bag carry those objects.
#include "CollectionFixture.h"
#include "QXAAccessEvent.h"
#include "QXAAlarmEvent.h"
#include "QXAArea.h"
#include "QXAArmEvent.h"
#include "QXABypassEvent.h"
#include "QXACode.h"
#include "QXAMessageEvent.h"
#include "QXAMessage.h"
#include "QXARestoreEvent.h"
#include "QXASystemAlarmEvent.h"
#include "QXASystemEvents.h"
#include "QXASystemAllOnOffEvent.h"
#include "QXASystemMacroEvent.h"
#include "QXASystemSecurityEvent.h"
#include "QXASystemUnitEvent.h"
#include "QXASystemX10Event.h"
#include "QXASystemZoneEvent.h"
#include "QXATroubleEvent.h"
#include "QXAUnit.h"
#include "QXAZone.h"
#include "RecordingBag.h"
#include "XmlRecorders.h"

#include <memory>
#include <mutex>
#include <string>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::Variant;

namespace {

// Where a model class 7 controller (the scripted controller's model 30) keeps the area count and
// the first X10 house code.
constexpr size_t kAreaCountAt = 986;
constexpr size_t kX10HouseCodeAt = 768;
constexpr BYTE kFirstHouseCode = 2;

class EventObjectsTest : public CollectionFixture {
protected:
    // The root object started on a controller with two areas; the collections' own threads are
    // stopped, and each gets elements whose numbers differ from their places.
    void SetUp() override {
        CollectionFixture::SetUp();
        Bytes image(4096, 0);
        image[kAreaCountAt] = 2;
        image[kX10HouseCodeAt] = kFirstHouseCode;
        auto server = std::make_shared<SetupServer>(image, [](const Bytes& r) { return ScriptedController(r); });
        Fake().reply = [server](const Bytes& f) { return server->Answer(f); };
        ComPtr<IQXAServerConfig> config;
        ASSERT_EQ(S_OK, root_.As(&config));
        ASSERT_EQ(S_OK, config->Start());
        for (auto get : {&IQXAServer::get_Areas, &IQXAServer::get_Zones, &IQXAServer::get_Units,
                         &IQXAServer::get_Buttons, &IQXAServer::get_Messages, &IQXAServer::get_Codes}) {
            ComPtr<IDispatch> entry;
            ComPtr<IQXACollection> collection;
            ASSERT_EQ(S_OK, (root_.Get()->*get)(entry.Receive()));
            ASSERT_EQ(S_OK, entry.As(&collection));
            collection->StopUpdate();
        }
        area7_ = AddTo(&IQXAServer::get_Areas, Named<CQXAArea>(7, L"Garage"));
        zone9_ = AddTo(&IQXAServer::get_Zones, Named<CQXAZone>(9, L"Hall"));
        zone4_ = AddTo(&IQXAServer::get_Zones, Named<CQXAZone>(4, L"Porch"));
        unit38_ = AddTo(&IQXAServer::get_Units, Named<CQXAUnit>(38, L"Lamp"));
        unit5_ = AddTo(&IQXAServer::get_Units, Named<CQXAUnit>(5, L"Fan"));
        button66_ = AddTo(&IQXAServer::get_Buttons, Named<CQXAButton>(66, L"Evening"));
        message3_ = AddTo(&IQXAServer::get_Messages, Named<CQXAMessage>(3, L"Dinner"));
        code35_ = AddTo(&IQXAServer::get_Codes, Named<CQXACode>(35, L"Guest"));
        code2_ = AddTo(&IQXAServer::get_Codes, Named<CQXACode>(2, L"Owner"));
    }
    void TearDown() override {
        for (ComPtr<IDispatch>* e : {&area7_, &zone9_, &zone4_, &unit38_, &unit5_, &button66_, &message3_, &code35_,
                                     &code2_})
            e->Reset();
        CollectionFixture::TearDown();
    }

    template <class C>
    static ComPtr<IDispatch> Named(USHORT id, const wchar_t* name) {
        ComPtr<IDispatch> element = New<C, IDispatch>();
        ComPtr<IPersistPropertyBag> persist;
        EXPECT_EQ(S_OK, element.As(&persist));
        ComPtr<IPropertyBag> bag;
        bag.Attach(new CPropertyBag());
        Variant number(static_cast<LONG>(id)), text(name);
        bag->Write(kPersistedId, number.Get());
        bag->Write(kPersistedName, text.Get());
        EXPECT_EQ(S_OK, persist->Load(bag.Get(), nullptr));
        return element;
    }
    ComPtr<IDispatch> AddTo(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**), ComPtr<IDispatch> element) {
        ComPtr<IDispatch> entry;
        ComPtr<IQXACollection> collection;
        EXPECT_EQ(S_OK, (root_.Get()->*get)(entry.Receive()));
        EXPECT_EQ(S_OK, entry.As(&collection));
        if (collection) {
            EXPECT_EQ(S_OK, Add(collection.Get(), element.Get()));
        }
        return element;
    }
    ComPtr<IDispatch> RootEntry(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**)) {
        ComPtr<IDispatch> entry;
        EXPECT_EQ(S_OK, (root_.Get()->*get)(entry.Receive()));
        return entry;
    }
    IUnknown* Placeholder() { return static_cast<CQXAServer*>(root_.Get())->Placeholder().Get(); }

    static IUnknown* Identity(IUnknown* object) {
        ComPtr<IUnknown> unknown;
        if (object) object->QueryInterface(IID_IUnknown, unknown.ReceiveVoid());
        return unknown.Get();  // compared only while the caller holds the object
    }
    static HRESULT Read(IDispatch* object, const wchar_t* name, VARIANT* value) {
        VariantInit(value);
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) return hr;
        DISPPARAMS none = {};
        return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value, nullptr,
                              nullptr);
    }

    ComPtr<IDispatch> area7_, zone9_, zone4_, unit38_, unit5_, button66_, message3_, code35_, code2_;
};

template <class C>
ComPtr<IDispatch> LogEvent(LONG type, BYTE parameter1, BYTE number) {
    ComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, velmora::ComObject<C>::CreateInstance(IID_IDispatch, object.ReceiveVoid()));
    ComPtr<IQXAEvent> event;
    if (!object || FAILED(object.As(&event))) return {};
    Variant t(type), data(LONG(parameter1 | (number << 16)));
    EXPECT_EQ(S_OK, event->put_Type(*t.Get()));
    EXPECT_EQ(S_OK, event->put_Data(*data.Get()));
    return object;
}

template <class C>
ComPtr<IDispatch> SystemEvent(LONG word) {
    ComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, velmora::ComObject<C>::CreateInstance(IID_IDispatch, object.ReceiveVoid()));
    ComPtr<IQXASystemEvent> event;
    if (!object || FAILED(object.As(&event))) return {};
    Variant code(word);
    EXPECT_EQ(S_OK, event->put_Code(*code.Get()));
    return object;
}

TEST_F(EventObjectsTest, NamedObjectsAreFoundByTheirNumbers) {
    ComPtr<IDispatch> areas = RootEntry(&IQXAServer::get_Areas), zones = RootEntry(&IQXAServer::get_Zones);
    IUnknown* placeholder = Placeholder();
    const struct Case {
        const char* what;
        ComPtr<IDispatch> event;
        const wchar_t* property;
        IUnknown* expected;
    } cases[] = {
        {"arm: area 7, third in its list", LogEvent<CQXAArmEvent>(51, 2, 7), L"Area", area7_.Get()},
        {"arm: area 0 is the Areas collection", LogEvent<CQXAArmEvent>(48, 2, 0), L"Area", areas.Get()},
        {"arm: area 5 names nothing", LogEvent<CQXAArmEvent>(51, 2, 5), L"Area", placeholder},
        {"alarm: area 7", LogEvent<CQXAAlarmEvent>(135, 1, 7), L"Area", area7_.Get()},
        {"bypass: zone 4, second in its list", LogEvent<CQXABypassEvent>(4, 2, 4), L"Zone", zone4_.Get()},
        {"restore: zone 9", LogEvent<CQXARestoreEvent>(5, 2, 9), L"Zone", zone9_.Get()},
        {"restore: zone 0 is the Zones collection", LogEvent<CQXARestoreEvent>(6, 2, 0), L"Zone", zones.Get()},
        {"trouble: zone 9", LogEvent<CQXATroubleEvent>(128, 0, 9), L"Zone", zone9_.Get()},
        {"trouble: zone 1 names nothing", LogEvent<CQXATroubleEvent>(128, 0, 1), L"Zone", placeholder},
        {"message 3", LogEvent<CQXAMessageEvent>(138, 0, 3), L"Message", message3_.Get()},
        {"system alarm: area 7", SystemEvent<CQXASystemAlarmEvent>(0x0237), L"Area", area7_.Get()},
        {"all on/off: area 7", SystemEvent<CQXASystemAllOnOffEvent>(0x03F7), L"Area", area7_.Get()},
        {"macro: button 66", SystemEvent<CQXASystemMacroEvent>(0x0042), L"Button", button66_.Get()},
        {"zone change: zone 4", SystemEvent<CQXASystemZoneEvent>(0x0604), L"Zone", zone4_.Get()},
        {"unit change: unit 5", SystemEvent<CQXASystemUnitEvent>(0x0A05), L"Unit", unit5_.Get()},
        {"X10: house code 3, unit 5 is unit 38", SystemEvent<CQXASystemX10Event>(0x0C35), L"Unit",
         unit38_.Get()},
        {"security: area 7", SystemEvent<CQXASystemSecurityEvent>(0x1723), L"Area", area7_.Get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.event);
        Variant found;
        EXPECT_EQ(S_OK, Read(c.event.Get(), c.property, found.Get()));
        ASSERT_EQ(VT_DISPATCH, found.Type());
        EXPECT_EQ(Identity(c.expected), Identity(V_DISPATCH(found.Get())));
    }

    // Through the interface, Item's S_FALSE tells that the number named nothing.
    ComPtr<IQXAArmEvent> arm;
    ASSERT_EQ(S_OK, LogEvent<CQXAArmEvent>(51, 2, 5).As(&arm));
    Variant none;
    EXPECT_EQ(S_FALSE, arm->get_Area(none.Get()));
    ASSERT_EQ(VT_DISPATCH, none.Type());
    EXPECT_EQ(Identity(placeholder), Identity(V_DISPATCH(none.Get())));
    ComPtr<IQXASystemZoneEvent> zone;
    ASSERT_EQ(S_OK, SystemEvent<CQXASystemZoneEvent>(0x0401).As(&zone));
    EXPECT_EQ(S_FALSE, zone->get_Zone(none.Receive()));
    ASSERT_EQ(VT_DISPATCH, none.Type());
    EXPECT_EQ(Identity(placeholder), Identity(V_DISPATCH(none.Get())));
}

// The security events name their code by its Name, the security system event by its number; a
// code that is not there gives the placeholder's.
TEST_F(EventObjectsTest, CodesByNameAndNumber) {
    Bstr placeholderName;
    ComPtr<IQXACollectionElement> placeholder;
    ASSERT_EQ(S_OK, Placeholder()->QueryInterface(__uuidof(IQXACollectionElement), placeholder.ReceiveVoid()));
    ASSERT_EQ(S_OK, placeholder->get_Name(placeholderName.Receive()));
    const struct Case {
        const char* what;
        ComPtr<IDispatch> event;
        const wchar_t* property;
        std::wstring text;  // empty: a number
        LONG number;
    } cases[] = {
        {"access by code 2", LogEvent<CQXAAccessEvent>(130, 2, 0), L"Code", L"Owner", 0},
        {"access by code 35", LogEvent<CQXAAccessEvent>(134, 35, 0), L"Code", L"Guest", 0},
        {"arm by code 2", LogEvent<CQXAArmEvent>(51, 2, 1), L"Code", L"Owner", 0},
        {"bypass by code 35", LogEvent<CQXABypassEvent>(132, 35, 4), L"Code", L"Guest", 0},
        {"restore by code 9, not there", LogEvent<CQXARestoreEvent>(5, 9, 4), L"Code", placeholderName.Get(), 0},
        {"armed by code 0x23", SystemEvent<CQXASystemSecurityEvent>(0x8123), L"SecurityCode", L"", 35},
        {"armed by code 0x24, not there", SystemEvent<CQXASystemSecurityEvent>(0x8124), L"SecurityCode", L"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.event);
        Variant value;
        EXPECT_EQ(S_OK, Read(c.event.Get(), c.property, value.Get()));
        if (c.text.empty()) {
            ASSERT_EQ(VT_I4, value.Type());
            EXPECT_EQ(c.number, V_I4(value.Get()));
        } else {
            ASSERT_EQ(VT_BSTR, value.Type());
            EXPECT_EQ(c.text, V_BSTR(value.Get()));
        }
    }
}

// A log entry without a time hands out the shared placeholder as its Time, also after a text
// was offered as the time.
TEST_F(EventObjectsTest, EntryWithoutATimeGivesThePlaceholder) {
    ComPtr<IQXAEvent> event;
    ASSERT_EQ(S_OK, LogEvent<CQXATroubleEvent>(129, 0, 9).As(&event));
    Variant text(L"Unknown");
    ASSERT_EQ(S_OK, event->put_Time(*text.Get()));
    for (const char* read : {"first read", "second read"}) {
        SCOPED_TRACE(read);
        Variant time;
        ASSERT_EQ(S_OK, event->get_Time(time.Get()));
        ASSERT_EQ(VT_DISPATCH, time.Type());
        EXPECT_EQ(Identity(Placeholder()), Identity(V_DISPATCH(time.Get())));
    }
}

// The security system event's stream: the version, then ExitDelay, SecurityMode, the area as its
// class and its own stream, and the code's number; GetSizeMax is what Save writes.
TEST_F(EventObjectsTest, SecuritySystemEventStream) {
    ComPtr<IDispatch> event = SystemEvent<CQXASystemSecurityEvent>(0xB723);
    ComPtr<IPersistStream> persist;
    ASSERT_EQ(S_OK, event.As(&persist));
    ComPtr<IStream> saved, area;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, saved.Receive()));
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, area.Receive()));
    ASSERT_EQ(S_OK, persist->Save(saved.Get(), TRUE));
    ComPtr<IPersistStream> areaPersist;
    ASSERT_EQ(S_OK, area7_.As(&areaPersist));
    ASSERT_EQ(S_OK, OleSaveToStream(areaPersist.Get(), area.Get()));

    auto bytesOf = [](IStream* stream) {
        STATSTG stat = {};
        stream->Stat(&stat, STATFLAG_NONAME);
        Bytes bytes(static_cast<size_t>(stat.cbSize.QuadPart));
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG got = 0;
        if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
        return bytes;
    };
    const Bytes areaBytes = bytesOf(area.Get());
    ASSERT_GT(areaBytes.size(), 16u);
    Bytes expected = {0x00, 0x09, 0x00, 0x00,              // version
                      0x03, 0x00, 0x01, 0x00, 0x00, 0x00,  // ExitDelay VT_I4 1
                      0x03, 0x00, 0x03, 0x00, 0x00, 0x00,  // SecurityMode VT_I4 3
                      0x09, 0x00};                         // Area VT_DISPATCH
    expected.insert(expected.end(), areaBytes.begin(), areaBytes.end());
    for (BYTE b : {0x03, 0x00, 0x23, 0x00, 0x00, 0x00}) expected.push_back(b);  // SecurityCode VT_I4 35
    const Bytes written = bytesOf(saved.Get());
    EXPECT_EQ(Hex(expected), Hex(written));
    ULARGE_INTEGER size = {};
    ASSERT_EQ(S_OK, persist->GetSizeMax(&size));
    EXPECT_EQ(written.size(), size.QuadPart);
}

// An arm event saved into a bag: its four common entries, then its own, the area as the object
// (whose text is its name) and the code as its name.
TEST_F(EventObjectsTest, ArmEventBag) {
    ComPtr<IDispatch> event = LogEvent<CQXAArmEvent>(52, 2, 7);
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, event.As(&persist));
    RecordingBag bag({kPersistedIndex, kPersistedType, kPersistedTime, kPersistedData, kPersistedAllAreas,
                      kPersistedArea, kPersistedSecurityMode, kPersistedCode});
    EXPECT_EQ(S_OK, persist->Save(&bag, TRUE, TRUE));
    EXPECT_EQ("INDEX=UI4:0 TYPE=UI2:52 TIME=9:Unknown DATA=UI4:458754 ALLAREAS=BOOL:0 AREA=9:Garage "
              "SECURITYMODE=I4:4 CODE=BSTR:Owner",
              bag.Entries());
}

// A security event writes EVENT with its values escaped as an element's are: an area's name with
// markup characters cannot break the page. Both members write the same; a stream is refused.
TEST_F(EventObjectsTest, SecurityEventXml) {
    AddTo(&IQXAServer::get_Areas, Named<CQXAArea>(8, L"Shed & <Yard>"));
    ComPtr<IQXAEventCollectionElement> event;
    ASSERT_EQ(S_OK, LogEvent<CQXAAlarmEvent>(135, 1, 8).As(&event));
    Bstr unknown;
    ASSERT_EQ(S_OK, static_cast<CQXAServer*>(root_.Get())->Placeholder()->get_Name(unknown.Receive()));
    const std::string expected = "<EVENT>|<INDEX>0</INDEX>|<TYPE>135</TYPE>|<AREA>Shed &#38; &#60;Yard&#62;</AREA>|<TIME>" +
                                 Ascii(unknown.Get()) + "</TIME>|<DATA>524289</DATA>|<ALARMTYPE>1</ALARMTYPE>|<MODE>0</MODE>|</EVENT>|";
    RecordingResponse saved, snippet;
    EXPECT_EQ(S_OK, event->SaveXML(ObjectArgument(&saved)));
    EXPECT_EQ(S_OK, event->SaveXMLSnippet(ObjectArgument(&snippet)));
    EXPECT_EQ(saved.pieces, snippet.pieces);
    std::string all;
    for (const std::string& p : saved.pieces) all += p + "|";
    EXPECT_EQ(expected, all);
    DocumentRecorder document;
    EXPECT_EQ(S_OK, event->SaveXML(ObjectArgument(document.Get())));
    EXPECT_EQ(saved.pieces, document.pieces);
    ComPtr<IStream> stream = NewMemoryStream();
    EXPECT_EQ(E_NOTIMPL, event->SaveXML(ObjectArgument(stream.Get())));
    EXPECT_EQ("", StreamText(stream.Get()));

    // In a collection of events: each event's pieces between the collection's tags; a stream
    // ends at the first event, which refuses it.
    ComPtr<IQXACollection> events = New<CQXASystemEvents, IQXACollection>();
    ComPtr<IDispatch> item;
    ASSERT_EQ(S_OK, event.As(&item));
    ASSERT_EQ(S_OK, Add(events.Get(), item.Get()));
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    RecordingResponse page;
    EXPECT_EQ(S_OK, events->SaveXML(ObjectArgument(&page)));
    all = "";
    for (const std::string& p : page.pieces) all += p + "|";
    EXPECT_EQ(declaration + "\n<SYSTEMEVENTS>|" + expected + "</SYSTEMEVENTS>|", all);
    ComPtr<IStream> eventsStream = NewMemoryStream();
    EXPECT_EQ(E_NOTIMPL, events->SaveXML(ObjectArgument(eventsStream.Get())));
    EXPECT_EQ(declaration + "<SYSTEMEVENTS>", StreamText(eventsStream.Get()));
}

// The status XML lists each zone once per state it is in, in a fixed order, and goes only to a
// page's response.
TEST_F(EventObjectsTest, StatusXml) {
    ComPtr<IDispatch> den = AddTo(&IQXAServer::get_Zones, Named<CQXAZone>(5, L"Den & Bath"));
    // Zone status byte: condition 2 (trouble) and alarm 1 for the porch; alarm 2 (to reset) and
    // the trouble mark for the den.
    for (auto zone : {std::make_pair(zone4_.Get(), BYTE(0x06)), std::make_pair(den.Get(), BYTE(0x48))}) {
        ComPtr<IPersistMemory> status;
        ASSERT_EQ(S_OK, zone.first->QueryInterface(IID_IPersistMemory, status.ReceiveVoid()));
        BYTE reply[] = {0x16, zone.second, 0};
        ASSERT_EQ(S_OK, status->Load(reply + 1, sizeof reply));
    }
    RecordingResponse response;
    ASSERT_EQ(S_OK, root_->SaveStatusXML(ObjectArgument(&response)));
    ASSERT_EQ(1u, response.pieces.size());
    // The date is the root object's own business; what follows it is this test's.
    const std::string& text = response.pieces[0];
    const size_t dateEnd = text.find("</DATE>");
    ASSERT_EQ(0u, text.find("<STATUS><DATE>")) << text;
    ASSERT_NE(std::string::npos, dateEnd) << text;
    // The zones' area numbers in the setup are 0, which name no area: the placeholder's name.
    EXPECT_EQ("<TROUBLE><ZONE>Porch</ZONE><AREA>Unknown</AREA><TYPE>0</TYPE></TROUBLE>"
              "<ALARM><ZONE>Porch</ZONE><AREA>Unknown</AREA><TYPE>0</TYPE></ALARM>"
              "<HADTROUBLE><ZONE>Den &#38; Bath</ZONE><AREA>Unknown</AREA><TYPE>0</TYPE></HADTROUBLE>"
              "<ALARMRESET><ZONE>Den &#38; Bath</ZONE><AREA>Unknown</AREA><TYPE>0</TYPE></ALARMRESET></STATUS>",
              text.substr(dateEnd + 7));

    ComPtr<IStream> stream = NewMemoryStream();
    DocumentRecorder document;
    EXPECT_EQ(E_NOTIMPL, root_->SaveStatusXML(ObjectArgument(stream.Get())));
    EXPECT_EQ(E_NOTIMPL, root_->SaveStatusXML(ObjectArgument(document.Get())));
    EXPECT_EQ("", StreamText(stream.Get()));
    EXPECT_TRUE(document.pieces.empty());
}

}  // namespace
