// The collection classes of the security side: the message-status bits, the system-status header
// each model class expects, and the collection commands' frames.
#include "CollectionFixture.h"
#include "ControllerModel.h"
#include "QXAAreas.h"
#include "QXAMessage.h"
#include "QXAMessages.h"
#include "QXAZones.h"

using velmora::ComPtr;
using velmora::Variant;

namespace {

using CollectionClassesTest = CollectionFixture;

// Builds the value Automation uses for an omitted optional argument (VT_ERROR holding
// DISP_E_PARAMNOTFOUND). It fills the key argument of Item and stands for Messages.Clear called
// with no area.
VARIANT Missing() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// A model class whose controllers need no code check (every code is user 1).
void UseModelClass(int modelClass) { SetControllerModel(modelClass, GetCapabilityRecord(modelClass)); }

// Makes a message element the way the service loads one: a CQXAMessage whose number is read from a
// property bag holding kPersistedId. The results of As, Write and Load are not checked, so a
// failed load shows up only in later expectations.
ComPtr<IDispatch> Message(USHORT id) {
    ComPtr<IDispatch> message;
    EXPECT_EQ(S_OK, velmora::ComObject<CQXAMessage>::CreateInstance(IID_IDispatch, message.ReceiveVoid()));
    ComPtr<IPersistPropertyBag> persist;
    message.As(&persist);
    ComPtr<IPropertyBag> bag;
    bag.Attach(new CPropertyBag());
    Variant number(static_cast<LONG>(id));
    bag->Write(kPersistedId, number.Get());
    persist->Load(bag.Get(), nullptr);
    return message;
}

// Renders Displayed and Acknowledged as two characters, so both set gives "DA", displayed only
// gives "D-", and neither gives "--".
std::string Flags(IDispatch* message) {
    ComPtr<IQXAMessage> m;
    message->QueryInterface(__uuidof(IQXAMessage), m.ReceiveVoid());
    VARIANT_BOOL displayed = VARIANT_FALSE, acknowledged = VARIANT_FALSE;
    m->get_Displayed(&displayed);
    m->get_Acknowledged(&acknowledged);
    return std::string(displayed ? "D" : "-") + (acknowledged ? "A" : "-");
}

// Class 3: four status bytes (frame bytes 4-7), message 1 in bits 7-6 of the first.
TEST_F(CollectionClassesTest, MessageStatusBitsByPosition) {
    // Must come before the collection is updated, because the reply below carries class 3's four
    // status bytes.
    UseModelClass(3);
    ComPtr<IQXACollection> messages = New<CQXAMessages, IQXACollection>();
    ComPtr<IDispatch> m1 = Message(1), m4 = Message(4), m5 = Message(5), m16 = Message(16), m17 = Message(17);
    for (auto* m : {&m1, &m4, &m5, &m16, &m17}) ASSERT_EQ(S_OK, Add(messages.Get(), m->Get()));
    // m1 bits 01, m4 bits 11, m5 bits 10, m16 bits 01
    Fake().reply = [](const Bytes& f) {
        // Answers the message-status request (type 0x24) with a 0x25 frame: 0x00, then status
        // bytes 0x43, 0x80, 0x00 and 0x01. 0x43 puts 01 in message 1's bits 7-6 and 11 in message
        // 4's bits 1-0. 0x80 puts 10 in message 5's bits 7-6, and the last byte's 01 falls on
        // message 16.
        return f[2] == 0x24 ? Frame({0x25, 0x00, 0x43, 0x80, 0x00, 0x01}) : ScriptedController(f);
    };
    ASSERT_EQ(S_OK, messages->Update(VARIANT_FALSE, 0xFFFFFFFF));
    // Traced against the bits above: 01 reads as "DA", 11 as "D-" and 10 as "--".
    EXPECT_EQ("DA", Flags(m1.Get()));
    EXPECT_EQ("D-", Flags(m4.Get()));
    EXPECT_EQ("--", Flags(m5.Get()));
    EXPECT_EQ("DA", Flags(m16.Get()));
    // Four bytes of two bits each cover messages 1 to 16, so message 17 gets no bits from this
    // reply. Its flags are recorded here to check that the failed update below leaves it alone.
    const std::string untouched = Flags(m17.Get());

    // A reply of another model class's length changes nothing.
    Fake().reply = [](const Bytes& f) {
        // Five status bytes where class 3 expects four, so Update returns E_FAIL and m4 keeps its
        // "D-".
        return f[2] == 0x24 ? Frame({0x25, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) : ScriptedController(f);
    };
    EXPECT_EQ(E_FAIL, messages->Update(VARIANT_FALSE, 0xFFFFFFFF));
    EXPECT_EQ("D-", Flags(m4.Get()));
    EXPECT_EQ(untouched, Flags(m17.Get()));
}

TEST_F(CollectionClassesTest, CommandsAndTheirFrames) {
    // Class 9, so the fake below answers with 16 status bytes.
    UseModelClass(9);  // no code check
    ComPtr<IQXAMessages> messages = New<CQXAMessages, IQXAMessages>();
    ComPtr<IQXAZones> zones = New<CQXAZones, IQXAZones>();
    const struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT result;
        std::string frame;  // the first frame sent, or "" for none
    } cases[] = {
        {"Messages.Clear(2)", [&] { return messages->Clear(*Variant(2L).Get()); }, S_OK, "5A 05 0F 52 02 00 00 E5 2C"},
        {"Messages.Clear()", [&] { return messages->Clear(Missing()); }, S_OK, Hex(Frame({0x0F, 0x52, 0x00, 0x00, 0x00}))},
        {"Messages.Clear(300) is no area", [&] { return messages->Clear(*Variant(300L).Get()); }, DISP_E_OVERFLOW, ""},
        {"Messages.Clear(\"x\")", [&] { return messages->Clear(*Variant(L"x").Get()); }, DISP_E_TYPEMISMATCH, ""},
        {"Zones.Restore", [&] { return zones->Restore(*Variant(L"1234").Get()); }, S_OK,
         Hex(Frame({0x0F, 0x06, 0x01, 0x00, 0x00}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each case, so frames[0] is that case's first frame.
        Fake().Clear();
        // Class 9 message status: 16 status bytes.
        Fake().reply = [](const Bytes& f) {
            // 18 bytes: type 0x25, d0, then 16 zero status bytes.
            Bytes status(18, 0x00);  // type, d0, then the status bytes
            status[0] = 0x25;
            return f[2] == 0x24 ? Frame(status) : ScriptedController(f);
        };
        HRESULT hr = c.call();
        EXPECT_EQ(c.result, hr);
        // Holds the fake's lock while reading the frames it records.
        std::lock_guard<std::mutex> g(Fake().lock);
        if (!c.frame.empty()) {
            ASSERT_FALSE(Fake().frames.empty());
            EXPECT_EQ(c.frame, Hex(Fake().frames[0]));
        } else if (FAILED(c.result)) {
            EXPECT_TRUE(Fake().frames.empty());
        }
    }
}

TEST_F(CollectionClassesTest, AreaStatusReplyHeaderByModelClass) {
    const struct Case {
        int modelClass;
        BYTE length;
    } cases[] = {{0, 0x11}, {4, 0x11}, {7, 0x11}, {1, 0x1F}, {2, 0x1F}, {3, 0x10},
                 {9, 0x10}, {5, 0x27}, {10, 0x20}, {6, 0}, {8, 0}, {-1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modelClass);
        // A length of 0 is expected for classes 6 and 8 and for -1; classes 3 and 9 both expect
        // 0x10.
        EXPECT_EQ(c.length, SystemStatusReplyLength(c.modelClass));
    }
    const struct MessageCase {
        int modelClass;
        BYTE length;
    } messageCases[] = {{1, 0x22}, {2, 0x22}, {5, 0x22}, {10, 0x22}, {3, 0x06}, {4, 0x12},
                        {7, 0x12}, {9, 0x12}, {0, 0}, {6, 0}, {8, 0}, {-1, 0}};
    for (const MessageCase& c : messageCases) {
        SCOPED_TRACE(c.modelClass);
        // The message-status table has its own grouping: class 3 expects 0x06, and 0 is expected
        // for classes 0, 6, 8 and -1.
        EXPECT_EQ(c.length, MessageStatusReplyLength(c.modelClass));
    }
}

}  // namespace
