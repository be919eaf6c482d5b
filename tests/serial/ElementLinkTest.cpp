// Element names sent to the controller simulator over the serial line: the upload message as it
// arrives, the controller's answer, and the element's Name, which the upload does not change.
#include "CollectionElementImpl.h"
#include "CommHandlers.h"
#include "PropertyBag.h"
#include "ServiceClasses.h"
#include "SimControl.h"
#include "TestSupport.h"
#include "com/Registrar.h"

#include <gtest/gtest.h>
#include <cstdlib>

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

}  // namespace
