// The collection template: look-ups, numbering, the update interval, and the status refresh of
// its elements through the current handler.
#include "CollectionFixture.h"
#include "QXAButtons.h"
#include "QXAUnits.h"

#include <string>

using velmora::ComPtr;
using velmora::Variant;

namespace {

// Builds the VARIANT that COM uses for an omitted optional argument (VT_ERROR holding
// DISP_E_PARAMNOTFOUND), so Item and Add see "no key given" and fall back to the index alone.
VARIANT Missing() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

using CollectionTest = CollectionFixture;

// Item resolves its index as a 1-based position when it is a number and as a name when it is text,
// and a given key overrides the index. Whatever matches nothing returns S_FALSE and still fills
// the out value, with the placeholder.
TEST_F(CollectionTest, ItemLooksUpByPositionKeyOrNameElseGivesThePlaceholder) {
    ComPtr<IQXACollection> buttons = New<CQXAButtons, IQXACollection>();
    Variant item;
    // An empty collection has no position 1, so this takes the no-match path. The out value is
    // still filled, with the placeholder.
    EXPECT_EQ(S_FALSE, buttons->Item(*Variant(1L).Get(), Missing(), item.Receive())) << "empty collection";
    EXPECT_EQ(0, Number(item.Get(), false)) << "the placeholder";

    // The ids 7 and 12 differ from the positions 1 and 2, so each case shows whether a position or
    // an id was matched.
    ASSERT_EQ(S_OK, Add(buttons.Get(), Element(7, L"Porch").Get()));
    ASSERT_EQ(S_OK, Add(buttons.Get(), Element(12, L"Garage Door").Get()));
    const struct Case {
        const char* what;
        Variant index;
        VARIANT key;
        HRESULT result;
        LONG id;  // 0: the placeholder
    } cases[] = {
        {"position 1", Variant(1L), Missing(), S_OK, 7},
        {"position 2 as text", Variant(L"2"), Missing(), S_FALSE, 0},
        {"position 0", Variant(0L), Missing(), S_FALSE, 0},
        {"past the end", Variant(3L), Missing(), S_FALSE, 0},
        {"key given", Variant(1L), *Variant(12L).Get(), S_OK, 12},
        {"key absent", Variant(1L), *Variant(99L).Get(), S_FALSE, 0},
        {"key empty counts as 0", Variant(1L), VARIANT{}, S_FALSE, 0},
        {"name in any case", Variant(L"gARAGE dOOR"), Missing(), S_OK, 12},
        {"number as text is a name", Variant(L"12"), Missing(), S_FALSE, 0},
        {"not a number", Variant(L"x"), Missing(), S_FALSE, 0},
    };
    // Each case gets a fresh out Variant, so a value left from the case before cannot pass the id
    // check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Variant out;
        // The table is const, and the const_cast lets Get be called on the case's Variant.
        EXPECT_EQ(c.result, buttons->Item(*const_cast<Variant&>(c.index).Get(), c.key, out.Receive()));
        EXPECT_EQ(c.id, Number(out.Get(), false));
    }
    EXPECT_EQ(E_FAIL, buttons->Item(*Variant(1L).Get(), Missing(), nullptr));
    long count = 0;
    EXPECT_EQ(S_OK, buttons->get_Count(&count));
    // The ten failed and successful look-ups added nothing, so the count is still the two
    // elements.
    EXPECT_EQ(2, count);
    EXPECT_EQ(E_POINTER, buttons->get_Count(nullptr));
}

// Add gives each element a number from its place in order of insertion, not from its id. Number
// with true reads that number back.
TEST_F(CollectionTest, AddNumbersElementsInOrder) {
    ComPtr<IQXACollection> buttons = New<CQXAButtons, IQXACollection>();
    // The ids go in as 30, 10, 20, out of order, so a number equal to the position cannot come
    // from sorting by id.
    for (USHORT id : {30, 10, 20}) ASSERT_EQ(S_OK, Add(buttons.Get(), Element(id).Get()));
    // Not an element: appended, without a number.
    ComPtr<IDispatch> other;
    // The root's CommHandlers object serves as something that is not an element. Add still takes
    // it and counts it, which makes the count of 4 below.
    ASSERT_EQ(S_OK, root_->get_CommHandlers(other.Receive()));
    EXPECT_EQ(S_OK, Add(buttons.Get(), other.Get()));
    // Only positions 1 to 3 are checked, because the fourth entry has no number to read.
    for (LONG position = 1; position <= 3; ++position) {
        Variant out;
        ASSERT_EQ(S_OK, buttons->Item(*Variant(position).Get(), Missing(), out.Receive()));
        EXPECT_EQ(position, Number(out.Get(), true));
    }
    Variant none;
    none.Receive();
    // An index holding no object is refused with E_INVALIDARG and is not counted. The count of 4
    // is the three elements plus the CommHandlers object.
    EXPECT_EQ(E_INVALIDARG, buttons->Add(*none.Get(), Missing()));
    long count = 0;
    buttons->get_Count(&count);
    EXPECT_EQ(4, count);
}

TEST_F(CollectionTest, UpdateIntervalKeepsTheValueAndRefusesWhatIsNoNumber) {
    ComPtr<IQXACollection> units = New<CQXAUnits, IQXACollection>();
    Variant interval;
    ASSERT_EQ(S_OK, units->get_UpdateInterval(interval.Get()));
    // The units collection starts at 1500, as an unsigned 4-byte value.
    EXPECT_EQ(VT_UI4, interval.Type());
    EXPECT_EQ(1500u, V_UI4(interval.Get()));

    VARIANT real;
    V_VT(&real) = VT_R8;
    V_R8(&real) = 2500.0;
    ASSERT_EQ(S_OK, units->put_UpdateInterval(real));
    ASSERT_EQ(S_OK, units->get_UpdateInterval(interval.Receive()));
    EXPECT_EQ(VT_R8, interval.Type()) << "given back as given";
    // A text that is no number is refused, and the interval stays the VT_R8 stored before.
    EXPECT_TRUE(FAILED(units->put_UpdateInterval(*Variant(L"soon").Get())));
    ASSERT_EQ(S_OK, units->get_UpdateInterval(interval.Receive()));
    EXPECT_EQ(VT_R8, interval.Type()) << "a refused value changes nothing";
    EXPECT_EQ(E_POINTER, units->get_UpdateInterval(nullptr));

    ComPtr<IQXACollection> buttons = New<CQXAButtons, IQXACollection>();
    ASSERT_EQ(S_OK, buttons->get_UpdateInterval(interval.Receive()));
    // The buttons collection has no interval, so its getter hands back an empty VARIANT.
    EXPECT_EQ(VT_EMPTY, interval.Type());
}

// Unit 5 and unit 300: the 7-byte and 9-byte status requests, each reply given to its element;
// a NAK leaves the element as it was; a class without requests sends nothing.
TEST_F(CollectionTest, UpdateAsksEachElementsStatus) {
    ComPtr<IQXACollection> units = New<CQXAUnits, IQXACollection>();
    ASSERT_EQ(S_OK, Add(units.Get(), Element(5).Get()));
    ASSERT_EQ(S_OK, Add(units.Get(), Element(300).Get()));
    // Frames sent while the elements were added are dropped, so only Update's requests are
    // counted.
    Fake().Clear();
    // Every request is answered with the 5-byte NAK, so no element's status changes.
    Fake().reply = [](const Bytes&) { return Bytes(kNakFrame, kNakFrame + 5); };
    // The second argument 0xFFFFFFFF asks every element in turn. The result is S_FALSE, from the
    // last element's NAK.
    EXPECT_EQ(S_FALSE, units->Update(VARIANT_TRUE, 0xFFFFFFFF)) << "the last element's NAK";
    {
        // The frames are read under the fake transport's own lock.
        std::lock_guard<std::mutex> g(Fake().lock);
        ASSERT_EQ(2u, Fake().frames.size());
        // Unit 5 fits one byte, which appears twice. Unit 300 is 0x012C, which takes two bytes,
        // high byte first, also twice. That makes the 7-byte and 9-byte requests.
        EXPECT_EQ(Hex(Frame({0x17, 0x05, 0x05})), Hex(Fake().frames[0]));
        EXPECT_EQ(Hex(Frame({0x17, 0x01, 0x2C, 0x01, 0x2C})), Hex(Fake().frames[1]));
    }
    // With two elements, only positions 1 and 2 are valid, so 3 and 0 are refused.
    EXPECT_EQ(E_INVALIDARG, units->Update(VARIANT_TRUE, 3));
    EXPECT_EQ(E_INVALIDARG, units->Update(VARIANT_TRUE, 0));
    // A failed transport on one element: the single update returns it.
    Fake().failWith = E_ABORT;
    Fake().reply = [](const Bytes&) { return Bytes(); };
    // When the transport fails, the update of the single element at position 1 returns that error
    // instead of S_FALSE.
    EXPECT_EQ(E_ABORT, units->Update(VARIANT_TRUE, 1));

    ComPtr<IQXACollection> buttons = New<CQXAButtons, IQXACollection>();
    // With no elements there is nothing to ask, and Update returns S_OK.
    EXPECT_EQ(S_OK, buttons->Update(VARIANT_TRUE, 0xFFFFFFFF)) << "empty";
    ASSERT_EQ(S_OK, Add(buttons.Get(), Element(1).Get()));
    Fake().Clear();
    EXPECT_EQ(S_FALSE, buttons->Update(VARIANT_TRUE, 0xFFFFFFFF)) << "no status request";
    EXPECT_TRUE(Fake().frames.empty());
}

TEST_F(CollectionTest, RootObjectTableHoldsTheCollections) {
    ComPtr<IDispatch> units, again, buttons;
    ASSERT_EQ(S_OK, root_->get_Units(units.Receive()));
    ASSERT_EQ(S_OK, root_->get_Units(again.Receive()));
    // Both calls return the same object, so the root keeps one collection rather than making a new
    // one each time.
    EXPECT_EQ(units.Get(), again.Get());
    ComPtr<IQXAUnits> typed;
    EXPECT_EQ(S_OK, units.As(&typed));
    ASSERT_EQ(S_OK, root_->get_Buttons(buttons.Receive()));
    ComPtr<IQXAButtons> typedButtons;
    EXPECT_EQ(S_OK, buttons.As(&typedButtons));
    ComPtr<ISupportErrorInfo> errors;
    ASSERT_EQ(S_OK, buttons.As(&errors));
    EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(__uuidof(IQXAButtons)));
    // Error info is supported on the typed IQXAButtons but not on the shared IQXACollection.
    EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(__uuidof(IQXACollection)));
    ComPtr<IUnknown> plain;
    EXPECT_EQ(E_NOINTERFACE, buttons->QueryInterface(__uuidof(ICollection), plain.ReceiveVoid()));
}

}  // namespace
