// Elements against the controller simulator over the serial line: names sent to the controller
// (the upload message as it arrives, the controller's answer, and the element's Name, which the
// upload does not change), the commands of areas, zones, messages and units (the frame each
// sends, and what keeps one off the line), and the units' values that come from the setup.
#include "CollectionElementImpl.h"
#include "CommHandlers.h"
#include "ControllerModel.h"
#include "PropertyBag.h"
#include "RecordingBag.h"
#include "ServiceClasses.h"
#include "RootLinkSupport.h"
#include "SimControl.h"
#include "TestSupport.h"
#include "com/Registrar.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>

using namespace velmora;

namespace {

// A frame of a name upload as the simulator logs it.
std::string Upload(std::initializer_list<BYTE> head, const char* text, size_t field) {
    Bytes body(head);
    for (size_t i = 0; i < field; ++i) body.push_back(i < strlen(text) ? text[i] : 0);
    return Hex(Frame(body));
}

class RootObjectLinkNameUploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterRootLinkClasses(&classes_); }
    static void TearDownTestSuite() { classes_.Revoke(); }

    void SetUp() override {
        const int port = EnvNumber("SERIAL_TEST_PORT"), control = EnvNumber("SIM_CONTROL_PORT");
        if (!port || !sim_.Connect(static_cast<unsigned short>(control))) GTEST_SKIP() << "no simulator (run.sh)";
        ASSERT_TRUE(sim_.Command("fault clear"));
        ASSERT_TRUE(sim_.Command("set session open"));
        // The root object with the serial handler on the simulator's line as its current handler.
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServerConfig),
                                         root_.ReceiveVoid()));
        ComPtr<IQXACommHandlerSerial> handler;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXACommHandlerSerial, nullptr, CLSCTX_INPROC_SERVER,
                                         __uuidof(IQXACommHandlerSerial), handler.ReceiveVoid()));
        ASSERT_EQ(S_OK, handler->put_Port(Value(port)));
        ASSERT_EQ(S_OK, root_->put_CommunicationsHandler(handler.Get()));
    }
    void TearDown() override {
        if (root_) root_->Stop();
        root_.Reset();
    }

    // A button with controller number `id` and the name "Old".
    ComPtr<IQXAButton> Button(USHORT id) {
        ComPtr<IQXAButton> button;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_QXAButton, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAButton),
                                         button.ReceiveVoid()));
        ComPtr<IPersistPropertyBag> persist;
        if (!button || FAILED(button.As(&persist))) return button;
        ComPtr<IPropertyBag> bag;
        bag.Attach(new CPropertyBag());
        Variant number, name;
        V_VT(number.Get()) = VT_I4;
        V_I4(number.Get()) = id;
        V_VT(name.Get()) = VT_BSTR;
        V_BSTR(name.Get()) = SysAllocString(L"Old");
        bag->Write(kPersistedId, number.Get());
        bag->Write(kPersistedName, name.Get());
        EXPECT_EQ(S_OK, persist->Load(bag.Get(), nullptr));
        return button;
    }

    static inline ClassObjectRegistration classes_;
    SimControl sim_;
    ComPtr<IQXAServerConfig> root_;
};

TEST_F(RootObjectLinkNameUploadTest, NamesReachTheControllerInTheirKindsForm) {
    const struct Case {
        const char* what;
        BYTE type;
        ULONG number;
        const wchar_t* name;
        std::string frame;
    } cases[] = {
        {"zone 5: 16-byte field, one-byte number", 1, 5, L"Front Door", Upload({0x0B, 1, 5}, "Front Door", 16)},
        {"unit 300: 13-byte field, number high byte first", 2, 300, L"Garage",
         Upload({0x0B, 2, 0x01, 0x2C}, "Garage", 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = sim_.Count("RX " + c.frame);
        Bstr name(c.name);
        EXPECT_EQ(S_OK, SetNameOnController(c.type, c.number, name.Get()));
        EXPECT_EQ(before + 1, sim_.Count("RX " + c.frame));
    }

    // Too long for a zone: refused, nothing on the line.
    const int frames = sim_.Count("RX 5A");
    Bstr seventeen(L"ABCDEFGHIJKLMNOPQ");
    EXPECT_EQ(E_FAIL, SetNameOnController(1, 5, seventeen.Get()));
    EXPECT_EQ(frames, sim_.Count("RX 5A"));
}

TEST_F(RootObjectLinkNameUploadTest, ButtonRenameIsSentAndTheNameFollowsOnlyTheController) {
    ComPtr<IQXAButton> button = Button(9);
    ASSERT_TRUE(button);
    const std::string frame = Upload({0x0B, 3, 9}, "Go", 13);
    const int before = sim_.Count("RX " + frame);
    Bstr go(L"Go");
    ASSERT_EQ(S_OK, button->put_Name(go.Get()));
    EXPECT_EQ(before + 1, sim_.Count("RX " + frame));
    Bstr name;
    ASSERT_EQ(S_OK, button->get_Name(name.Receive()));
    EXPECT_STREQ(L"Old", name.Get()) << "the name changes with the next names download";

    // The controller refuses it.
    ASSERT_TRUE(sim_.Command("fault nak 0x0B 1"));
    EXPECT_EQ(CO_E_NOT_SUPPORTED, button->put_Name(go.Get()));

    // Execute runs the button: command 7, parameter 1 zero, the button's number.
    const std::string execute = Hex(Frame({0x0F, 0x07, 0x00, 0x00, 0x09}));
    const int runs = sim_.Count("RX " + execute);
    EXPECT_EQ(S_OK, button->Execute());
    EXPECT_EQ(runs + 1, sim_.Count("RX " + execute));
}

// A command frame: code, parameter 1, parameter 2 high byte first.
std::string Command(BYTE code, BYTE parameter1, USHORT parameter2) {
    return Hex(Frame({0x0F, code, parameter1, static_cast<BYTE>(parameter2 >> 8), static_cast<BYTE>(parameter2)}));
}

VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// The element commands, made by class identifier as the service makes them, on a controller of
// the model class each test sets.
class RootObjectLinkElementCommandTest : public RootObjectLinkNameUploadTest {
protected:
    void TearDown() override {
        RootObjectLinkNameUploadTest::TearDown();
        ResetControllerModel();
    }
    static void UseModelClass(int modelClass) {
        SetControllerModel(modelClass, GetCapabilityRecord(CapabilityRecordFor(modelClass, 2, 0)));
    }

    // An element of class `clsid` at position `index` of its collection, numbered `id`.
    template <class I>
    ComPtr<I> Element(REFCLSID clsid, ULONG index, USHORT id) {
        ComPtr<I> element;
        EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(I), element.ReceiveVoid()));
        ComPtr<IPersistPropertyBag> persist;
        if (!element || FAILED(element.As(&persist))) return element;
        ComPtr<IPropertyBag> bag;
        bag.Attach(new CPropertyBag());
        Variant position, number;
        V_VT(position.Get()) = VT_I4;
        V_I4(position.Get()) = static_cast<LONG>(index);
        V_VT(number.Get()) = VT_I4;
        V_I4(number.Get()) = id;
        bag->Write(kPersistedIndex, position.Get());
        bag->Write(kPersistedId, number.Get());
        persist->Load(bag.Get(), nullptr);
        return element;
    }

    // The failure of getting one of the root object's collections, S_OK when it gives it.
    HRESULT CollectionFailure(HRESULT (STDMETHODCALLTYPE IQXAServer::*get)(IDispatch**)) {
        ComPtr<IQXAServer> server;
        EXPECT_EQ(S_OK, root_.As(&server));
        ComPtr<IDispatch> collection;
        HRESULT hr = (server.Get()->*get)(collection.Receive());
        return FAILED(hr) ? hr : S_OK;
    }
};

// Model class 9 runs every command as user 1 and arms area number 1 whatever the area.
TEST_F(RootObjectLinkElementCommandTest, CommandsOnTheLine) {
    UseModelClass(9);
    ComPtr<IQXAArea> area1 = Element<IQXAArea>(CLSID_QXAArea, 1, 1);
    ComPtr<IQXAArea> area2 = Element<IQXAArea>(CLSID_QXAArea, 2, 2);
    ComPtr<IQXAZone> zone = Element<IQXAZone>(CLSID_QXAZone, 4, 300);
    ComPtr<IQXAMessage> message = Element<IQXAMessage>(CLSID_QXAMessage, 3, 7);
    ASSERT_TRUE(area1 && area2 && zone && message);
    const HRESULT areas = CollectionFailure(&IQXAServer::get_Areas);
    const HRESULT zones = CollectionFailure(&IQXAServer::get_Zones);
    const HRESULT messages = CollectionFailure(&IQXAServer::get_Messages);

    Variant code(L"1234"), six(L"6");
    const struct Case {
        const char* what;
        std::function<HRESULT()> run;
        std::string frame;
        const HRESULT* refreshed;  // the root object's collection it refreshes; null for none
    } cases[] = {
        {"area 1 Arm, no mode: mode 3, user 1", [&] { return area1->Arm(*code.Get(), Missing()); },
         "5A 05 0F 33 01 00 01 CB 10", &areas},
        {"area 2 Arm in mode 1: area number 1 on this model", [&] { return area2->Arm(*code.Get(), Value(1)); },
         Command(0x31, 1, 1), &areas},
        {"area 2 Arm in mode 6, given as text", [&] { return area2->Arm(*code.Get(), *six.Get()); },
         Command(0x36, 1, 1), &areas},
        {"area 2 Disarm", [&] { return area2->Disarm(*code.Get()); }, Command(0x30, 1, 2), &areas},
        {"area 2 Restore", [&] { return area2->Restore(*code.Get()); }, Command(0x06, 1, 2), &areas},
        {"area 2 AllOff", [&] { return area2->AllOff(); }, Command(0x02, 0, 2), &areas},
        {"area 2 AllOn", [&] { return area2->AllOn(); }, Command(0x03, 0, 2), &areas},
        {"zone 300 Bypass", [&] { return zone->Bypass(*code.Get()); }, Command(0x04, 1, 300), &zones},
        {"zone 300 Restore", [&] { return zone->Restore(*code.Get()); }, Command(0x05, 1, 300), &zones},
        {"message 7 Show", [&] { return message->Show(); }, Command(0x50, 0, 7), &messages},
        {"message 7 Log: no refresh", [&] { return message->Log(); }, Command(0x51, 0, 7), nullptr},
        {"message 7 Clear", [&] { return message->Clear(); }, Command(0x52, 0, 7), &messages},
        {"message 7 Say", [&] { return message->Say(Missing()); }, Command(0x53, 0, 7), nullptr},
        {"message 7 Say to phone number 3", [&] { return message->Say(Value(3)); }, Command(0x54, 3, 7), nullptr},
        {"message 7 Send: port 2 when none is given", [&] { return message->Send(Missing()); },
         Command(0x55, 2, 7), nullptr},
        {"message 7 Send to port 4", [&] { return message->Send(Value(4)); }, Command(0x55, 4, 7), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = sim_.Count("RX " + c.frame);
        const HRESULT hr = c.run();
        EXPECT_EQ(before + 1, sim_.Count("RX " + c.frame));
        if (!c.refreshed) {
            EXPECT_EQ(S_OK, hr);
        } else if (FAILED(*c.refreshed)) {
            EXPECT_EQ(*c.refreshed, hr) << "the refresh's failure after the acknowledged command";
        } else {
            // Acknowledged; what the refresh gives is for the collections' own tests.
            EXPECT_NE(CO_E_NOT_SUPPORTED, hr);
        }
    }
}

// Nothing reaches the line for a code the controller does not know, an arming mode outside 1 to
// 6 or an argument that does not convert; a command the controller refuses is not supported.
TEST_F(RootObjectLinkElementCommandTest, CommandsKeptOffTheLineOrRefused) {
    ComPtr<IQXAArea> area = Element<IQXAArea>(CLSID_QXAArea, 1, 1);
    ComPtr<IQXAZone> zone = Element<IQXAZone>(CLSID_QXAZone, 1, 5);
    ComPtr<IQXAMessage> message = Element<IQXAMessage>(CLSID_QXAMessage, 1, 7);
    ASSERT_TRUE(area && zone && message);
    Variant code(L"1234"), away(L"away");
    const HRESULT kUnknownCode = static_cast<HRESULT>(0xC0000005);
    const struct Case {
        const char* what;
        int modelClass;
        std::function<HRESULT()> run;
        HRESULT result;
    } cases[] = {
        // Model class 4 checks the code against the setup, which this root object has not got.
        {"area Arm with a code the controller does not know", 4, [&] { return area->Arm(*code.Get(), Missing()); },
         kUnknownCode},
        {"area Disarm with an unknown code", 4, [&] { return area->Disarm(*code.Get()); }, kUnknownCode},
        {"zone Bypass with an unknown code", 4, [&] { return zone->Bypass(*code.Get()); }, kUnknownCode},
        {"zone Restore with an unknown code", 4, [&] { return zone->Restore(*code.Get()); }, kUnknownCode},
        {"arming mode 7", 9, [&] { return area->Arm(*code.Get(), Value(7)); }, E_INVALIDARG},
        {"arming mode 0", 9, [&] { return area->Arm(*code.Get(), Value(0)); }, E_INVALIDARG},
        {"an arming mode that is no number", 9, [&] { return area->Arm(*code.Get(), *away.Get()); },
         DISP_E_TYPEMISMATCH},
        {"a port that is no byte", 9, [&] { return message->Send(Value(300)); }, DISP_E_OVERFLOW},
        {"a phone number that is no byte", 9, [&] { return message->Say(Value(-1)); }, DISP_E_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseModelClass(c.modelClass);
        const int frames = sim_.Count("RX 5A");
        EXPECT_EQ(c.result, c.run());
        EXPECT_EQ(frames, sim_.Count("RX 5A"));
    }

    // Refused by the controller: not supported, and no refresh follows.
    UseModelClass(9);
    const struct Refused {
        const char* what;
        std::function<HRESULT()> run;
    } refused[] = {
        {"area AllOff", [&] { return area->AllOff(); }},
        {"area Arm", [&] { return area->Arm(*code.Get(), Missing()); }},
        {"zone Bypass", [&] { return zone->Bypass(*code.Get()); }},
        {"message Log", [&] { return message->Log(); }},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_.Command("fault nak 0x0F 1"));
        const int frames = sim_.Count("RX 5A");
        EXPECT_EQ(CO_E_NOT_SUPPORTED, c.run());
        EXPECT_EQ(frames + 1, sim_.Count("RX 5A"));
    }
}

// Units on a started root object (model 30, class 7: X10 units 1-64, voltage units 65-72,
// counters 73-128, audio sources 113-118 and zones 121-128) whose setup the simulator serves:
// first house code C, formats 2, 1 and 5 for the first three house-code groups, and an audio
// system (expansion type 7) unless a test downloads another setup.
class RootObjectLinkUnitTest : public RootObjectLinkElementCommandTest {
protected:
    void SetUp() override {
        RootObjectLinkElementCommandTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        DeleteFileW(DataFilePath().c_str());
        ASSERT_TRUE(sim_.Command("patch {\"model\": 30, \"firmware\": {\"major\": 2, \"minor\": 16, \"revision\": 1}, "
                                 "\"replies\": {\"04\": null}, \"setup\": " + Setup(true) + "}"));
        ASSERT_EQ(S_OK, root_->Start());
        // The units collection's own polling stays off the line: each refresh here is a command's.
        ASSERT_EQ(S_OK, Units()->StopUpdate());
    }
    void TearDown() override {
        for (const char* request : {"17 03 03", "17 05 05"}) sim_.Command(std::string("reply ") + request + " = remove");
        RootObjectLinkElementCommandTest::TearDown();
        WaitForRootObjectGone();
        DeleteFileW(DataFilePath().c_str());
    }

    static std::string Setup(bool audioSystem) {
        return std::string("{\"size\": 1300, \"fill\": 0, \"block_size\": 252, \"end\": \"eod\", \"set\": "
                           "{\"768\": \"03\", \"622\": \"02 01 05\", \"1134\": \"") +
               (audioSystem ? "07" : "00") + "\"}}";
    }
    static std::wstring DataFilePath() {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        wcscpy(wcsrchr(path, L'\\') + 1, L"QXAINFO.DAT");
        return path;
    }
    ComPtr<IQXACollection> Units() {
        ComPtr<IQXAServer> server;
        ComPtr<IDispatch> dispatch;
        ComPtr<IQXACollection> units;
        EXPECT_EQ(S_OK, root_.As(&server));
        if (server) {
            EXPECT_EQ(S_OK, server->get_Units(dispatch.Receive()));
        }
        if (dispatch) {
            EXPECT_EQ(S_OK, dispatch.As(&units));
        }
        return units;
    }
    // Numbers of frames received so far that start with the given bytes.
    int Received(const std::string& prefix) { return sim_.Count("RX " + prefix); }
};

// A unit's number in parameter 2; the for-time in parameter 1, 0 when left out. Each command is
// followed by a refresh of the unit, which the empty units collection answers at once.
TEST_F(RootObjectLinkUnitTest, UnitCommandsOnTheLine) {
    ComPtr<IQXAX10Unit> x10 = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 1, 3);
    ComPtr<IQXAX10Unit> x10Format5 = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 2, 33);
    ComPtr<IQXAUnit> voltage = Element<IQXAUnit>(CLSID_QXAVoltageUnit, 3, 65);
    ComPtr<IQXACounterUnit> counter = Element<IQXACounterUnit>(CLSID_QXACounterUnit, 4, 73);
    ComPtr<IQXAUnit> plain = Element<IQXAUnit>(CLSID_QXAUnit, 5, 200);
    ASSERT_TRUE(x10 && x10Format5 && voltage && counter && plain);
    Variant twelve(L"12");
    const struct Case {
        const char* what;
        std::function<HRESULT()> run;
        std::string frame;
    } cases[] = {
        {"On", [&] { return x10->On(Missing()); }, Command(0x01, 0, 3)},
        {"On for time 30", [&] { return x10->On(Value(30)); }, Command(0x01, 30, 3)},
        {"Off", [&] { return x10->Off(Missing()); }, Command(0x00, 0, 3)},
        {"Level 50", [&] { return x10->Level(Value(50)); }, Command(0x09, 50, 3)},
        {"Level 150 is sent as 100", [&] { return x10->Level(Value(150)); }, Command(0x09, 100, 3)},
        {"Brighten 0 is one step", [&] { return x10->Brighten(Value(0), Missing()); }, Command(0x21, 0, 3)},
        {"Brighten 3 for time 20", [&] { return x10->Brighten(Value(3), Value(20)); }, Command(0x23, 20, 3)},
        {"Brighten 12 is nine steps", [&] { return x10->Brighten(Value(12), Missing()); }, Command(0x29, 0, 3)},
        {"Dim 5", [&] { return x10->Dim(Value(5), Missing()); }, Command(0x15, 0, 3)},
        {"Dim 0 is one step", [&] { return x10->Dim(Value(0), Missing()); }, Command(0x11, 0, 3)},
        {"Ramp to 50 in 10: the level beside the number", [&] { return x10->Ramp(Value(50), Value(10)); },
         Command(0x0D, 10, 0x6403)},
        {"Ramp to 150 is to 100, no time given", [&] { return x10->Ramp(Value(150), Missing()); },
         Command(0x0D, 0, 100 * 512 + 3)},
        {"Compose 20 on format 2 is sent as 13", [&] { return x10->Compose(Value(20)); }, Command(0x0E, 13, 3)},
        {"Compose 4 on format 5", [&] { return x10Format5->Compose(Value(4)); }, Command(0x0E, 4, 33)},
        {"voltage unit Off for time 5", [&] { return voltage->Off(Value(5)); }, Command(0x00, 5, 65)},
        {"counter Inc", [&] { return counter->Inc(); }, Command(0x0B, 0, 73)},
        {"counter Dec", [&] { return counter->Dec(); }, Command(0x0A, 0, 73)},
        {"counter Set 7", [&] { return counter->Set(Value(7)); }, Command(0x0C, 7, 73)},
        {"counter Set given as text", [&] { return counter->Set(*twelve.Get()); }, Command(0x0C, 12, 73)},
        {"plain unit On", [&] { return plain->On(Missing()); }, Command(0x01, 0, 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = Received(c.frame);
        EXPECT_EQ(S_OK, c.run());
        EXPECT_EQ(before + 1, Received(c.frame));
    }
}

// Nothing reaches the line for a compose on a format without it, an argument that does not
// convert to a byte, or a unit numbered 0; a command the controller refuses is not supported.
TEST_F(RootObjectLinkUnitTest, UnitCommandsKeptOffTheLineOrRefused) {
    ComPtr<IQXAX10Unit> x10 = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 1, 3);
    ComPtr<IQXAX10Unit> format1 = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 2, 17);
    ComPtr<IQXAX10Unit> format0 = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 3, 49);
    ComPtr<IQXACounterUnit> counter = Element<IQXACounterUnit>(CLSID_QXACounterUnit, 4, 73);
    ComPtr<IQXAX10Unit> zero = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 5, 0);
    ComPtr<IQXACounterUnit> zeroCounter = Element<IQXACounterUnit>(CLSID_QXACounterUnit, 6, 0);
    ASSERT_TRUE(x10 && format1 && format0 && counter && zero && zeroCounter);
    Variant word(L"abc");
    Bstr lamp(L"Lamp");
    const struct Case {
        const char* what;
        std::function<HRESULT()> run;
        HRESULT result;
    } cases[] = {
        {"Compose on format 1", [&] { return format1->Compose(Value(5)); }, CO_E_NOT_SUPPORTED},
        {"Compose on format 0", [&] { return format0->Compose(Value(5)); }, CO_E_NOT_SUPPORTED},
        {"Compose on format 1 refuses before it converts", [&] { return format1->Compose(*word.Get()); },
         CO_E_NOT_SUPPORTED},
        {"a compose state that is no number", [&] { return x10->Compose(*word.Get()); }, DISP_E_TYPEMISMATCH},
        {"Set to a text that is no number", [&] { return counter->Set(*word.Get()); }, DISP_E_TYPEMISMATCH},
        {"Set to 256", [&] { return counter->Set(Value(256)); }, DISP_E_OVERFLOW},
        {"Level 300", [&] { return x10->Level(Value(300)); }, DISP_E_OVERFLOW},
        {"Level -1", [&] { return x10->Level(Value(-1)); }, DISP_E_OVERFLOW},
        {"Brighten by a word", [&] { return x10->Brighten(*word.Get(), Missing()); }, DISP_E_TYPEMISMATCH},
        {"Brighten for time 256", [&] { return x10->Brighten(Value(3), Value(256)); }, DISP_E_OVERFLOW},
        {"Dim -2", [&] { return x10->Dim(Value(-2), Missing()); }, DISP_E_OVERFLOW},
        {"Ramp to 256", [&] { return x10->Ramp(Value(256), Value(10)); }, DISP_E_OVERFLOW},
        {"Ramp in a time that is no number", [&] { return x10->Ramp(Value(50), *word.Get()); },
         DISP_E_TYPEMISMATCH},
        {"On for time 300", [&] { return x10->On(Value(300)); }, DISP_E_OVERFLOW},
        {"unit 0 On", [&] { return zero->On(Missing()); }, E_FAIL},
        {"unit 0 Level", [&] { return zero->Level(Value(50)); }, E_FAIL},
        {"counter 0 Inc", [&] { return zeroCounter->Inc(); }, E_FAIL},
        {"unit 0 renamed", [&] { return zero->put_Name(lamp.Get()); }, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int commands = Received("5A 05 0F"), names = Received("5A 10 0B");
        EXPECT_EQ(c.result, c.run());
        EXPECT_EQ(commands, Received("5A 05 0F"));
        EXPECT_EQ(names, Received("5A 10 0B"));
    }
    // A unit with a number takes a new name.
    const std::string upload = Upload({0x0B, 2, 3}, "Lamp", 13);
    const int uploads = Received(upload);
    EXPECT_EQ(S_OK, x10->put_Name(lamp.Get()));
    EXPECT_EQ(uploads + 1, Received(upload));
}

// After an acknowledged command the units collection reads the unit at the command's Index
// again; a refused command is not followed by a read.
TEST_F(RootObjectLinkUnitTest, AnAcknowledgedCommandReadsTheUnitAgain) {
    ComPtr<IQXACollection> units = Units();
    ASSERT_TRUE(units);
    ComPtr<IQXAX10Unit> first = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 0, 3);
    ComPtr<IQXAX10Unit> second = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 0, 5);
    ASSERT_TRUE(first && second);
    for (IQXAX10Unit* unit : {first.Get(), second.Get()}) {
        VARIANT item;
        V_VT(&item) = VT_DISPATCH;
        V_DISPATCH(&item) = unit;
        ASSERT_EQ(S_OK, units->Add(item, Missing()));
    }
    ASSERT_TRUE(sim_.Command("reply 17 03 03 = 18 01 0E 10"));
    ASSERT_TRUE(sim_.Command("reply 17 05 05 = 18 69 00 5A"));
    const std::string readFirst = Hex(Frame({0x17, 3, 3})), readSecond = Hex(Frame({0x17, 5, 5}));

    const int firstReads = Received(readFirst), secondReads = Received(readSecond);
    EXPECT_EQ(S_OK, second->Brighten(Value(2), Missing()));
    EXPECT_EQ(firstReads, Received(readFirst));
    EXPECT_EQ(secondReads + 1, Received(readSecond));
    Variant level, remaining;
    ASSERT_EQ(S_OK, second->get_CurrentLevel(level.Get()));
    ASSERT_EQ(S_OK, second->get_TimeRemaining(remaining.Get()));
    EXPECT_EQ(5, V_I4(level.Get()));
    EXPECT_STREQ(L"00:01:30", V_BSTR(remaining.Get()));

    EXPECT_EQ(S_OK, first->On(Missing()));
    EXPECT_EQ(firstReads + 1, Received(readFirst));
    Variant status;
    ASSERT_EQ(S_OK, first->get_Status(status.Get()));
    ASSERT_EQ(S_OK, first->get_TimeRemaining(remaining.Get()));
    EXPECT_EQ(1, V_I4(status.Get()));
    EXPECT_STREQ(L"01:00:00", V_BSTR(remaining.Get()));

    ASSERT_TRUE(sim_.Command("fault nak 0x0F 1"));
    const int commands = Received("5A 05 0F");
    EXPECT_EQ(CO_E_NOT_SUPPORTED, first->Off(Missing()));
    EXPECT_EQ(commands + 1, Received("5A 05 0F"));
    EXPECT_EQ(firstReads + 1, Received(readFirst));
}

// House code, format and Type come from the setup and capability record as they are when read:
// a new setup without the audio system turns the audio numbers back into units.
TEST_F(RootObjectLinkUnitTest, ValuesFromTheSetup) {
    const struct Case {
        USHORT id;
        const wchar_t* houseCode;
        LONG format;
    } x10[] = {{1, L"C", 2}, {16, L"C", 2}, {17, L"D", 1}, {33, L"E", 5}, {64, L"F", 0}};
    for (const Case& c : x10) {
        SCOPED_TRACE("X10 unit " + std::to_string(c.id));
        ComPtr<IQXAX10Unit> unit = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 1, c.id);
        ASSERT_TRUE(unit);
        Variant houseCode, format;
        ASSERT_EQ(S_OK, unit->get_HouseCode(houseCode.Get()));
        ASSERT_EQ(VT_BSTR, houseCode.Type());
        EXPECT_STREQ(c.houseCode, V_BSTR(houseCode.Get()));
        ASSERT_EQ(S_OK, unit->get_Format(format.Get()));
        EXPECT_EQ(c.format, V_I4(format.Get()));
    }

    const LONG none = -1;
    const struct Kind {
        USHORT id;
        LONG withAudio, without;
    } kinds[] = {{3, 0, 0}, {65, 1, 1}, {73, 3, 3}, {113, 4, 3}, {118, 4, 3}, {121, 5, 3}, {128, 5, 3},
                 {129, none, none}};
    for (bool audio : {true, false}) {
        if (!audio) {
            ASSERT_TRUE(sim_.Command("patch {\"setup\": " + Setup(false) + "}"));
            ComPtr<IQXAServer> server;
            ASSERT_EQ(S_OK, root_.As(&server));
            ASSERT_EQ(S_OK, server->DownloadSetupNow(VARIANT_FALSE));
        }
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(audio ? "with" : "without") + " the audio system, unit " + std::to_string(k.id));
            // The class does not decide the kind: a plain unit reads its number's.
            ComPtr<IQXAUnit> unit = Element<IQXAUnit>(CLSID_QXAUnit, 1, k.id);
            ASSERT_TRUE(unit);
            Variant type;
            const LONG expected = audio ? k.withAudio : k.without;
            EXPECT_EQ(expected == none ? E_FAIL : S_OK, unit->get_Type(type.Get()));
            if (expected == none) {
                EXPECT_EQ(VT_EMPTY, type.Type());
            } else {
                EXPECT_EQ(expected, V_I4(type.Get()));
            }
        }
    }
}

// An X10 unit saves its whole list into a property bag, in order.
TEST_F(RootObjectLinkUnitTest, X10UnitPropertyBagSaveOrder) {
    ComPtr<IQXAX10Unit> unit = Element<IQXAX10Unit>(CLSID_QXAX10Unit, 2, 17);
    ASSERT_TRUE(unit);
    ComPtr<IPersistMemory> memory;
    ASSERT_EQ(S_OK, unit.As(&memory));
    Bytes reply = Frame({0x18, 35, 0x00, 90});
    ASSERT_EQ(S_OK, memory->Load(reply.data() + 3, reply[1]));
    Bstr hall(L"Hall");
    ASSERT_EQ(S_OK, unit->put_FriendlyName(hall.Get()));
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, unit.As(&persist));
    RecordingBag bag({kPersistedIndex, kPersistedId, kPersistedName, kPersistedFriendlyName, kPersistedDisplay,
                      kPersistedType, kPersistedStatus, kPersistedTimeRemaining, kPersistedFormat,
                      kPersistedHouseCode, kPersistedUnitNumber, kPersistedScene, kPersistedCurrentLevel,
                      kPersistedBrightenSteps, kPersistedDimSteps});
    EXPECT_EQ(S_OK, persist->Save(&bag, TRUE, TRUE));
    EXPECT_EQ("INDEX=UI4:2 ID=UI2:17 NAME=BSTR:(null) FRIENDLYNAME=BSTR:Hall DISPLAY=BOOL:-1 TYPE=I4:0 "
              "STATUS=UI2:35 TIMEREMAINING=BSTR:00:01:30 FORMAT=I4:1 HOUSECODE=BSTR:D UNITNUMBER=I4:1 SCENE=I4:0 "
              "CURRENTLEVEL=I4:0 BRIGHTENSTEPS=I4:3 DIMSTEPS=I4:0",
              bag.Entries());
}

}  // namespace
