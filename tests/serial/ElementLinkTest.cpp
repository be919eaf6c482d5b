// Elements against the controller simulator over the serial line: names sent to the controller
// (the upload message as it arrives, the controller's answer, and the element's Name, which the
// upload does not change), and the commands of areas, zones and messages (the frame each sends,
// and what keeps one off the line).
#include "CollectionElementImpl.h"
#include "CommHandlers.h"
#include "ControllerModel.h"
#include "PropertyBag.h"
#include "ServiceClasses.h"
#include "SimControl.h"
#include "TestSupport.h"
#include "com/Registrar.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>

using namespace velmora;

namespace {

int Env(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : 0;
}

// A frame of a name upload as the simulator logs it.
std::string Upload(std::initializer_list<BYTE> head, const char* text, size_t field) {
    Bytes body(head);
    for (size_t i = 0; i < field; ++i) body.push_back(i < strlen(text) ? text[i] : 0);
    return Hex(Frame(body));
}

class RootObjectLinkNameUploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(S_OK, classes_.Register(ServiceClassTable(), CLSCTX_INPROC_SERVER));
        std::wstring key = std::wstring(kCommHandlersKey) + L"\\" + GuidString(CLSID_QXACommHandlerSerial);
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr));
        RegCloseKey(k);
    }
    static void TearDownTestSuite() { classes_.Revoke(); }

    void SetUp() override {
        const int port = Env("SERIAL_TEST_PORT"), control = Env("SIM_CONTROL_PORT");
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

}  // namespace
