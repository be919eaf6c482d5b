// The property bag: names matched by their constant, entries handed out in the fixed name order,
// the first write kept, values converted on the way out.
#include "ObjectsTestSupport.h"
#include "QXAButton.h"
#include "QXAUnit.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using velmora::ComPtr;

namespace {

// The names and values of a bag as the XML output takes them: count, infos, then the values.
struct Listed {
    // In the order in which the bag hands its entries out.
    std::vector<std::wstring> names;
    std::vector<std::wstring> values;  // as text
};

// Counts the entries, then asks for one more info than counted to show that only the counted ones
// are filled. It reads them all in one call, checks each value's type against its info, and turns
// each value into text, or "?" when that fails or gives a null BSTR.
Listed List(IPropertyBag* bag) {
    Listed listed;
    ComPtr<IPropertyBag2> bag2;
    EXPECT_EQ(S_OK, bag->QueryInterface(IID_IPropertyBag2, bag2.ReceiveVoid()));
    ULONG count = 0;
    EXPECT_EQ(S_OK, bag2->CountProperties(&count));
    std::vector<PROPBAG2> infos(count + 1);
    ULONG filled = 0;
    EXPECT_EQ(S_OK, bag2->GetPropertyInfo(0, count + 1, infos.data(), &filled));
    EXPECT_EQ(count, filled);
    std::vector<VARIANT> values(filled);
    std::vector<HRESULT> results(filled);
    EXPECT_EQ(S_OK, bag2->Read(filled, infos.data(), nullptr, values.data(), results.data()));
    for (ULONG i = 0; i < filled; ++i) {
        EXPECT_EQ(S_OK, results[i]);
        EXPECT_EQ(V_VT(&values[i]), infos[i].vt);
        listed.names.push_back(infos[i].pstrName);
        velmora::Variant text;
        if (SUCCEEDED(VariantChangeType(text.Get(), &values[i], 0, VT_BSTR)) && V_BSTR(text.Get()))
            listed.values.push_back(V_BSTR(text.Get()));
        else
            listed.values.push_back(L"?");
        VariantClear(&values[i]);
    }
    return listed;
}

TEST(PropertyBagTest, EntriesComeOutInNameOrderAndTheFirstWriteStays) {
    // Written in a zone's map order (AREA, TYPE, STATUS), INDEX twice.
    ComPtr<IPropertyBag> bag = Bag({{kPersistedArea, I4(2)},
                                    {kPersistedIndex, I4(4)},
                                    {kPersistedType, I4(1)},
                                    {kPersistedStatus, I4(0)},
                                    {kPersistedIndex, I4(99)},
                                    {kPersistedName, Text(L"Den")}});
    // INDEX comes back as 4, not 99, and the order follows the names, not the writes.
    Listed listed = List(bag.Get());
    EXPECT_EQ((std::vector<std::wstring>{L"INDEX", L"NAME", L"STATUS", L"TYPE", L"AREA"}), listed.names);
    EXPECT_EQ((std::vector<std::wstring>{L"4", L"Den", L"0", L"1", L"2"}), listed.values);

    // An element saved into a bag comes out the same way.
    ComPtr<IUnknown> button = NewElement<CQXAButton, IUnknown>(
        Bag({{kPersistedId, I4(5)}, {kPersistedIndex, I4(1)}, {kPersistedName, Text(L"Go")}}).Get());
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, button->QueryInterface(IID_IPersistPropertyBag, persist.ReceiveVoid()));
    // An empty bag for the button to save into.
    ComPtr<IPropertyBag> saved = Bag({});
    ASSERT_EQ(S_OK, persist->Save(saved.Get(), FALSE, FALSE));
    listed = List(saved.Get());
    EXPECT_EQ((std::vector<std::wstring>{L"INDEX", L"ID", L"NAME", L"FRIENDLYNAME", L"DISPLAY"}), listed.names);
    // FRIENDLYNAME repeats the name when none was set, and a true DISPLAY prints as -1, the value
    // of VARIANT_TRUE.
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"5", L"Go", L"Go", L"-1"}), listed.values);
}

TEST(PropertyBagTest, NamesAreTheConstantsNotTheirText) {
    // The same text as the INDEX constant, but at another address.
    const std::wstring sameText = L"INDEX";
    VARIANT seven = I4(7);
    ComPtr<IPropertyBag> bag = Bag({{sameText.c_str(), I4(7)}});
    velmora::Variant out;
    // Only the constant's own pointer finds the entry, so a name with equal text is refused, and
    // the out value stays VT_EMPTY.
    EXPECT_EQ(E_INVALIDARG, bag->Read(kPersistedIndex, out.Get(), nullptr));
    EXPECT_EQ(VT_EMPTY, out.Type());

    bag = Bag({{kPersistedIndex, I4(7)}});
    EXPECT_EQ(E_INVALIDARG, bag->Read(sameText.c_str(), out.Get(), nullptr));
    EXPECT_EQ(S_OK, bag->Read(kPersistedIndex, out.Get(), nullptr));
    EXPECT_EQ(VT_I4, out.Type());
    // A null name, a null out value or a null name to write each returns E_POINTER.
    EXPECT_EQ(E_POINTER, bag->Read(nullptr, out.Get(), nullptr));
    EXPECT_EQ(E_POINTER, bag->Read(kPersistedIndex, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, bag->Write(nullptr, &seven));
}

TEST(PropertyBagTest, ReadConvertsToTheCallersType) {
    VARIANT seven;
    VariantInit(&seven);
    V_VT(&seven) = VT_UI4;
    V_UI4(&seven) = 7;
    ComPtr<IPropertyBag> bag = Bag({{kPersistedData, seven}, {kPersistedName, Text(L"abc")}});

    velmora::Variant any;
    // An empty caller value takes the stored type as it is.
    ASSERT_EQ(S_OK, bag->Read(kPersistedData, any.Get(), nullptr));
    EXPECT_EQ(VT_UI4, any.Type());
    EXPECT_EQ(7u, V_UI4(any.Get()));

    velmora::Variant text;
    // A caller's VT_BSTR asks for a conversion, so 7 comes back as the text "7".
    V_VT(text.Get()) = VT_BSTR;
    V_BSTR(text.Get()) = nullptr;
    ASSERT_EQ(S_OK, bag->Read(kPersistedData, text.Get(), nullptr));
    EXPECT_STREQ(L"7", V_BSTR(text.Get()));

    // A refused conversion is returned and leaves the caller's value alone.
    velmora::Variant number;
    V_VT(number.Get()) = VT_UI2;
    V_UI2(number.Get()) = 42;
    // The text "abc" cannot become VT_UI2, so the read fails.
    EXPECT_TRUE(FAILED(bag->Read(kPersistedName, number.Get(), nullptr)));
    EXPECT_EQ(VT_UI2, number.Type());
    EXPECT_EQ(42, V_UI2(number.Get()));
}

TEST(PropertyBagTest, EmptyBagAndReadsPastTheEnd) {
    ComPtr<IPropertyBag> bag = Bag({});
    ComPtr<IPropertyBag2> bag2;
    ASSERT_EQ(S_OK, bag.As(&bag2));
    ULONG count = 99;
    // The count is overwritten, not left at 99.
    EXPECT_EQ(S_OK, bag2->CountProperties(&count));
    EXPECT_EQ(0u, count);
    VARIANT values[2];
    HRESULT results[2] = {S_OK, S_OK};
    // With null infos the call still returns S_OK, but each slot comes back VT_EMPTY, with
    // E_INVALIDARG as its own result, though values was never initialized.
    EXPECT_EQ(S_OK, bag2->Read(2, nullptr, nullptr, values, results));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(VT_EMPTY, V_VT(&values[i]));
        EXPECT_EQ(E_INVALIDARG, results[i]);
    }

    bag = Bag({{kPersistedIndex, I4(1)}, {kPersistedId, I4(2)}});
    bag.As(&bag2);
    PROPBAG2 info[2] = {};
    ULONG filled = 99;
    // Starting at index 2 of two entries fills none, yet the call succeeds.
    EXPECT_EQ(S_OK, bag2->GetPropertyInfo(2, 2, info, &filled));
    EXPECT_EQ(0u, filled);
    // Asking for five from index 1 fills only the one entry left, ID, which is second in the name
    // order after INDEX.
    EXPECT_EQ(S_OK, bag2->GetPropertyInfo(1, 5, info, &filled));
    EXPECT_EQ(1u, filled);
    EXPECT_EQ(kPersistedId, info[0].pstrName) << "the constant itself";
    // Null infos are refused here, unlike in Read.
    EXPECT_EQ(E_INVALIDARG, bag2->GetPropertyInfo(0, 1, nullptr, &filled));
    // IPropertyBag2 offers no Write.
    EXPECT_EQ(E_NOTIMPL, bag2->Write(0, nullptr, nullptr));
}

// A collection numbers a new element with a bag that holds INDEX alone.
TEST(PropertyBagTest, LoadingABagTouchesOnlyWhatItHolds) {
    ComPtr<IQXAButton> button = NewElement<CQXAButton, IQXAButton>(
        Bag({{kPersistedId, I4(5)}, {kPersistedName, Text(L"Go")}, {kPersistedDisplay, Flag(false)}}).Get());
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, button.As(&persist));
    // A bag holding INDEX alone changes only the index; ID, name and display keep their earlier
    // values.
    ASSERT_EQ(S_OK, persist->Load(Bag({{kPersistedIndex, I4(8)}}).Get(), nullptr));
    velmora::Variant index, id;
    velmora::Bstr name;
    // Preset to true, so only a false written by the getter can pass.
    VARIANT_BOOL display = VARIANT_TRUE;
    button->get_Index(index.Get());
    button->get_ID(id.Get());
    button->get_Name(name.Receive());
    button->get_Display(&display);
    EXPECT_EQ(8, V_I4(index.Get()));
    EXPECT_EQ(5, V_I4(id.Get()));
    EXPECT_STREQ(L"Go", name.Get());
    EXPECT_EQ(VARIANT_FALSE, display);
}

// A plain unit's Type cannot be read (its number lies in no range); a bag that does not name it
// still loads.
TEST(PropertyBagTest, APropertyTheBagDoesNotHoldIsNotRead) {
    ComPtr<IQXACollectionElement> unit = NewElement<CQXAUnit, IQXACollectionElement>();
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, unit.As(&persist));
    // The bag names no TYPE, so the unit's Type is never read, and the load still returns S_OK.
    EXPECT_EQ(S_OK, persist->Load(Bag({{kPersistedIndex, I4(3)}, {kPersistedFriendlyName, Text(L"Porch")},
                                       {kPersistedDisplay, Flag(false)}}).Get(),
                                  nullptr));
    velmora::Bstr name;
    VARIANT_BOOL display = VARIANT_TRUE;
    unit->get_FriendlyName(name.Receive());
    unit->get_Display(&display);
    EXPECT_STREQ(L"Porch", name.Get());
    EXPECT_EQ(VARIANT_FALSE, display);
}

}  // namespace
