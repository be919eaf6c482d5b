// The serial handler without a line: settings, names and the disconnected state.
#include "CommHandlerSerial.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using velmora::ComPtr;

namespace {


// Each test gets a new handler from SetUp. It is created through ComObject, asked for
// IQXACommHandlerSerial and never connected to a line.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT_EQ stops the test if creation fails, so handler_ is non-null in every test body.
        ASSERT_EQ(S_OK, velmora::ComObject<CQXACommHandlerSerial>::CreateInstance(__uuidof(IQXACommHandlerSerial),
                                                                                  handler_.ReceiveVoid()));
    }
    // Calls any VARIANT getter through a member pointer and returns the variant by value.
    // EXPECT_EQ is used because a value-returning function cannot ASSERT. If the getter fails, the
    // result stays VT_EMPTY.
    VARIANT Get(HRESULT (STDMETHODCALLTYPE IQXACommHandlerSerial::*getter)(VARIANT*)) {
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(S_OK, (handler_.Get()->*getter)(&v));
        return v;
    }
    // Reads V_UI1 without checking the type. DefaultsAndIdentity is where VT_UI1 is checked.
    BYTE PortNow() {
        VARIANT v = Get(&IQXACommHandlerSerial::get_Port);
        return V_UI1(&v);
    }
    ULONG BaudRateNow() {
        VARIANT v = Get(&IQXACommHandlerSerial::get_BaudRate);
        return V_UI4(&v);
    }
    ComPtr<IQXACommHandlerSerial> handler_;
};

// The defaults are port 1 as VT_UI1 and 9600 baud as VT_UI4. Description is not implemented, and a
// null out-pointer to either getter gives E_POINTER.
TEST_F(HandlerTest, DefaultsAndIdentity) {
    VARIANT port = Get(&IQXACommHandlerSerial::get_Port);
    EXPECT_EQ(VT_UI1, V_VT(&port));
    EXPECT_EQ(1, V_UI1(&port));
    VARIANT baud = Get(&IQXACommHandlerSerial::get_BaudRate);
    EXPECT_EQ(VT_UI4, V_VT(&baud));
    EXPECT_EQ(9600u, V_UI4(&baud));

    velmora::Bstr name;
    ASSERT_EQ(S_OK, handler_->get_Name(name.Receive()));
    EXPECT_EQ(ResourceString(131), std::wstring(name.Get()));
    velmora::Bstr description;
    EXPECT_EQ(E_NOTIMPL, handler_->get_Description(description.Receive()));
    GUID page;
    ASSERT_EQ(S_OK, handler_->get_SettingsUI(&page));
    EXPECT_TRUE(IsEqualGUID(CLSID_QXACommHandlerSerialUI, page));
    EXPECT_EQ(E_POINTER, handler_->get_Port(nullptr));
    EXPECT_EQ(E_POINTER, handler_->get_BaudRate(nullptr));
}

// A handler that never connected has nothing to disconnect, so Disconnect gives S_FALSE.
// SendRequest fails and writes nullptr over the reply pointer.
TEST_F(HandlerTest, DisconnectedHandlerSendsNothing) {
    EXPECT_EQ(S_FALSE, handler_->Disconnect());
    BYTE probe[] = {0x5A, 0x01, 0x05, 0xC1, 0x93};
    // Starting from a non-null sentinel shows that the failure path writes the pointer rather than
    // leaving it as it was.
    BYTE* reply = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(E_FAIL, handler_->SendRequest(probe, sizeof probe, &reply));
    EXPECT_EQ(nullptr, reply);
}

TEST_F(HandlerTest, SettingsThatDoNotConvertOrMeanNothingAreRefused) {
    // 300 does not fit in a BYTE, so the conversion overflows and the port keeps its default.
    EXPECT_EQ(DISP_E_OVERFLOW, handler_->put_Port(Value(300)));
    EXPECT_EQ(1, PortNow());
    // 0 bits per second would make the write time-out a division by zero.
    EXPECT_EQ(E_INVALIDARG, handler_->put_BaudRate(Value(0)));
    EXPECT_EQ(9600u, BaudRateNow());

    // Text that converts is accepted: the BSTR "12" becomes port 12.
    VARIANT text;
    VariantInit(&text);
    V_VT(&text) = VT_BSTR;
    V_BSTR(&text) = SysAllocString(L"12");
    EXPECT_EQ(S_OK, handler_->put_Port(text));
    EXPECT_EQ(12, PortNow());
    // The test owns the BSTR it allocated, so it frees it here after put_Port.
    VariantClear(&text);
    EXPECT_EQ(S_OK, handler_->put_BaudRate(Value(115200)));
    EXPECT_EQ(115200u, BaudRateNow());
}

// Ports 1 to 9 use the plain name, while 10 and above, up to 255 (the largest BYTE), use the
// device-path form. The buffer holds 64 wide characters.
TEST_F(HandlerTest, PortsFromTenOnAreOpenedByTheirDeviceName) {
    const struct {
        BYTE port;
        const wchar_t* name;
    } cases[] = {{1, L"COM1"}, {9, L"COM9"}, {10, L"\\\\.\\COM10"}, {255, L"\\\\.\\COM255"}};
    for (const auto& c : cases) {
        wchar_t name[64];
        ASSERT_EQ(S_OK, CQXACommHandlerSerial::PortDeviceName(c.port, name, 64));
        EXPECT_STREQ(c.name, name);
    }
}

// BaudRate is looked up by name, and the DISPID is expected to be 1476. A property put must name
// its single argument DISPID_PROPERTYPUT, and a property get takes no arguments.
TEST_F(HandlerTest, SettingsAreReachedThroughIDispatch) {
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, handler_.As(&dispatch));
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"BaudRate");
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(1476, id);
    VARIANT value = Value(19200);
    DISPID named = DISPID_PROPERTYPUT;
    // DISPPARAMS fields are rgvarg, rgdispidNamedArgs, cArgs and cNamedArgs, so this is one
    // argument that is also the one named argument.
    DISPPARAMS put = {&value, &named, 1, 1};
    ASSERT_EQ(S_OK, dispatch->Invoke(1476, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &put, nullptr,
                                     nullptr, nullptr));
    DISPPARAMS none = {};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, dispatch->Invoke(1476, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                                     nullptr, nullptr));
    EXPECT_EQ(VT_UI4, V_VT(&result));
    EXPECT_EQ(19200u, V_UI4(&result));
}

}  // namespace
