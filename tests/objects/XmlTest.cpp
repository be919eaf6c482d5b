// XML output of elements and collections, byte for byte through recording destinations: the
// response and the document get one piece per tag or child, the stream the same text as bytes
// after a bare declaration; values are escaped; an element whose values cannot be read writes
// nothing and says why, and a collection stops there; system events write nothing.
#include "ObjectsTestSupport.h"
#include "QXAArea.h"
#include "QXAButton.h"
#include "QXAButtons.h"
#include "QXASystemEvents.h"
#include "QXASystemZoneEvent.h"
#include "QXAZone.h"
#include "QXAZones.h"
#include "XmlRecorders.h"

#include <gtest/gtest.h>
#include <atomic>
#include <numeric>
#include <thread>

using velmora::ComPtr;

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

std::string Joined(const Pieces& pieces) { return std::accumulate(pieces.begin(), pieces.end(), std::string()); }

ComPtr<IQXACollectionElement> MainArea() {
    return NewElement<CQXAArea, IQXACollectionElement>(Bag({{kPersistedIndex, I4(1)},
                                                            {kPersistedId, I4(1)},
                                                            {kPersistedName, Text(L"Main")},
                                                            {kPersistedDisplay, Flag(true)},
                                                            {kPersistedSecurityMode, I4(0)}})
                                                           .Get());
}

ComPtr<IQXACollectionElement> Button(LONG id, const wchar_t* name) {
    return NewElement<CQXAButton, IQXACollectionElement>(
        Bag({{kPersistedIndex, I4(id)}, {kPersistedId, I4(id)}, {kPersistedName, Text(name)}}).Get());
}

const Pieces kAreaPieces = {"<INDEX>1</INDEX>", "<ID>1</ID>", "<NAME>Main</NAME>", "<FRIENDLYNAME>Main</FRIENDLYNAME>",
                            "<DISPLAY>True</DISPLAY>", "<SECURITYMODE>0</SECURITYMODE>"};

Pieces AreaPieces(const std::string& first) {
    Pieces all = {first};
    all.insert(all.end(), kAreaPieces.begin(), kAreaPieces.end());
    all.push_back("</AREA>");
    return all;
}

// The area of the worked example through each destination and both members.
TEST(XmlTest, AnAreaThroughEachDestination) {
    const struct Case {
        const char* what;
        bool declaration;
        Pieces page;  // the pieces a response and a document get
    } cases[] = {
        {"SaveXML", true, AreaPieces(kDeclaration + "\n<AREA>")},
        {"SaveXMLSnippet", false, AreaPieces("<AREA>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IQXACollectionElement> area = MainArea();
        auto save = [&](IUnknown* to) {
            return c.declaration ? area->SaveXML(ObjectArgument(to)) : area->SaveXMLSnippet(ObjectArgument(to));
        };
        RecordingResponse response;
        EXPECT_EQ(S_OK, save(&response));
        EXPECT_EQ(c.page, response.pieces);
        DocumentRecorder document;
        EXPECT_EQ(S_OK, save(document.Get()));
        EXPECT_EQ(c.page, document.pieces);
        // A stream: the declaration has no line feed.
        ComPtr<IStream> stream = NewMemoryStream();
        EXPECT_EQ(S_OK, save(stream.Get()));
        std::string expected = Joined(c.page);
        if (c.declaration) expected.erase(kDeclaration.size(), 1);
        EXPECT_EQ(expected, StreamText(stream.Get()));
    }
}

// The five markup characters and a character outside ASCII become references.
TEST(XmlTest, ValuesAreEscaped) {
    ComPtr<IQXACollectionElement> button = Button(3, L"\"Tom\" & Jo's <\x00E9t\x00E9>");
    RecordingResponse response;
    ASSERT_EQ(S_OK, button->SaveXMLSnippet(ObjectArgument(&response)));
    ASSERT_GE(response.pieces.size(), 4u);
    EXPECT_EQ("<NAME>&#34;Tom&#34; &#38; Jo&#39;s &#60;&#233;t&#233;&#62;</NAME>", response.pieces[3]);
}

// What a destination may be, and what it gets when it is nothing the output knows.
TEST(XmlTest, DestinationsThatAreRefused) {
    ComPtr<IQXACollectionElement> area = MainArea();
    ComPtr<IStream> stream = NewMemoryStream();
    ComPtr<IPropertyBag> notADestination = Bag({});
    VARIANT inner = ObjectArgument(stream.Get());
    VARIANT byReference;
    V_VT(&byReference) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&byReference) = &inner;
    velmora::Variant text(L"C:\\out.xml");
    VARIANT nullObject;
    V_VT(&nullObject) = VT_DISPATCH;
    V_DISPATCH(&nullObject) = nullptr;
    const struct Case {
        const char* what;
        VARIANT destination;
        HRESULT result;
    } cases[] = {
        {"a file name", *text.Get(), E_NOTIMPL},
        {"a number", I4(7), E_NOTIMPL},
        {"a null object", nullObject, E_INVALIDARG},
        {"an object that is no destination", ObjectArgument(notADestination.Get()), E_NOTIMPL},
        {"a script's variable holding a stream", byReference, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, area->SaveXMLSnippet(c.destination));
    }
    EXPECT_EQ(Joined(AreaPieces("<AREA>")), StreamText(stream.Get()));
}

// A zone outside the root object cannot read its Area: it writes nothing and returns that
// failure; inside a collection the output stops there and the failure comes back.
TEST(XmlTest, AnElementThatCannotBeReadStopsTheOutput) {
    ComPtr<IQXAZone> zone = NewElement<CQXAZone, IQXAZone>(
        Bag({{kPersistedIndex, I4(2)}, {kPersistedId, I4(2)}, {kPersistedName, Text(L"Hall")}}).Get());
    velmora::Variant area;
    const HRESULT areaFails = zone->get_Area(area.Receive());
    ASSERT_TRUE(FAILED(areaFails));

    RecordingResponse alone;
    EXPECT_EQ(areaFails, zone->SaveXML(ObjectArgument(&alone)));
    EXPECT_TRUE(alone.pieces.empty()) << Joined(alone.pieces);

    ComPtr<IQXACollection> buttons = NewElement<CQXAButtons, IQXACollection>();
    ComPtr<IQXACollectionElement> porchButton = Button(1, L"Porch"), gateButton = Button(2, L"Gate");
    for (IUnknown* item : {static_cast<IUnknown*>(porchButton.Get()), static_cast<IUnknown*>(zone.Get()),
                           static_cast<IUnknown*>(gateButton.Get())}) {
        ComPtr<IDispatch> dispatch;
        item->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid());
        VARIANT v;
        V_VT(&v) = VT_DISPATCH;
        V_DISPATCH(&v) = dispatch.Get();
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        ASSERT_EQ(S_OK, buttons->Add(v, noKey));
    }
    const std::string porch =
        "<BUTTON><INDEX>1</INDEX><ID>1</ID><NAME>Porch</NAME><FRIENDLYNAME>Porch</FRIENDLYNAME>"
        "<DISPLAY>True</DISPLAY></BUTTON>";
    RecordingResponse response;
    EXPECT_EQ(areaFails, buttons->SaveXML(ObjectArgument(&response)));
    EXPECT_EQ(kDeclaration + "\n<BUTTONS>" + porch + "</BUTTONS>", Joined(response.pieces));
    ComPtr<IStream> stream = NewMemoryStream();
    EXPECT_EQ(areaFails, buttons->SaveXML(ObjectArgument(stream.Get())));
    EXPECT_EQ(kDeclaration + "<BUTTONS>" + porch, StreamText(stream.Get()));
}

// An empty collection, and a collection of system events, which write no XML of their own.
TEST(XmlTest, CollectionsWithNothingToWrite) {
    ComPtr<IQXACollection> zones = NewElement<CQXAZones, IQXACollection>();
    ComPtr<IQXACollection> systemEvents = NewElement<CQXASystemEvents, IQXACollection>();
    ComPtr<IQXAEventCollectionElement> event;
    ASSERT_EQ(S_OK, velmora::ComObject<CQXASystemZoneEvent>::CreateInstance(__uuidof(IQXAEventCollectionElement),
                                                                          event.ReceiveVoid()));
    VARIANT v, noKey;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = event.Get();
    V_VT(&noKey) = VT_ERROR;
    V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
    ASSERT_EQ(S_OK, systemEvents->Add(v, noKey));
    RecordingResponse direct;
    EXPECT_EQ(E_NOTIMPL, event->SaveXML(ObjectArgument(&direct)));
    EXPECT_EQ(E_NOTIMPL, event->SaveXMLSnippet(ObjectArgument(&direct)));
    EXPECT_TRUE(direct.pieces.empty());

    const struct Case {
        const char* what;
        IQXACollection* collection;
        HRESULT result;
        std::string page, stream;
    } cases[] = {
        {"empty", zones.Get(), S_OK, kDeclaration + "\n<ZONES></ZONES>", kDeclaration + "<ZONES></ZONES>"},
        {"system events", systemEvents.Get(), E_NOTIMPL, kDeclaration + "\n<SYSTEMEVENTS></SYSTEMEVENTS>",
         kDeclaration + "<SYSTEMEVENTS>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingResponse response;
        EXPECT_EQ(c.result, c.collection->SaveXML(ObjectArgument(&response)));
        EXPECT_EQ(c.page, Joined(response.pieces));
        DocumentRecorder document;
        EXPECT_EQ(c.result, c.collection->SaveXML(ObjectArgument(document.Get())));
        EXPECT_EQ(c.page, Joined(document.pieces));
        ComPtr<IStream> stream = NewMemoryStream();
        EXPECT_EQ(c.result, c.collection->SaveXML(ObjectArgument(stream.Get())));
        EXPECT_EQ(c.stream, StreamText(stream.Get()));
    }
}

// A response that refuses a piece ends the element's output there with its failure.
TEST(XmlTest, AFailingWriteIsReturned) {
    RecordingResponse response;
    response.failWith = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, MainArea()->SaveXML(ObjectArgument(&response)));
    EXPECT_EQ(Pieces{kDeclaration + "\n<AREA>"}, response.pieces);
}

// The collection writes the items it held when it began: an item another thread adds while the
// page is being written (as an update thread or a names download does) waits for no lock and
// shows in the next output, not in this one.
TEST(XmlTest, ACollectionWritesTheItemsItHeldWhenItBegan) {
    ComPtr<IQXACollection> buttons = NewElement<CQXAButtons, IQXACollection>();
    auto add = [&](LONG id, const wchar_t* name) {
        ComPtr<IQXACollectionElement> button = Button(id, name);
        VARIANT v, noKey;
        V_VT(&v) = VT_DISPATCH;
        V_DISPATCH(&v) = button.Get();
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        return buttons->Add(v, noKey);
    };
    ASSERT_EQ(S_OK, add(1, L"Porch"));
    std::atomic<bool> added{false};
    std::thread adder;
    RecordingResponse response;
    response.duringWrite = [&] {
        if (adder.joinable()) return;
        adder = std::thread([&] { added = add(2, L"Gate") == S_OK; });
        for (int i = 0; i < 500 && !added; ++i) Sleep(10);
    };
    EXPECT_EQ(S_OK, buttons->SaveXML(ObjectArgument(&response)));
    adder.join();
    EXPECT_TRUE(added) << "the other thread's Add waited for the output";
    const std::string porch =
        "<BUTTON><INDEX>1</INDEX><ID>1</ID><NAME>Porch</NAME><FRIENDLYNAME>Porch</FRIENDLYNAME>"
        "<DISPLAY>True</DISPLAY></BUTTON>";
    EXPECT_EQ(kDeclaration + "\n<BUTTONS>" + porch + "</BUTTONS>", Joined(response.pieces));
    RecordingResponse next;
    EXPECT_EQ(S_OK, buttons->SaveXML(ObjectArgument(&next)));
    EXPECT_NE(std::string::npos, Joined(next.pieces).find("<NAME>Gate</NAME>"));
}

}  // namespace
