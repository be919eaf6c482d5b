// Controller model: setup items per model class, audio detection, zone-to-unit mapping and the
// enabled-model list.
#include "ControllerModel.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cstdio>

namespace {

// Every byte of the synthetic setup differs from its neighbours, so a read at a wrong offset
// shows.
BYTE SetupByte(size_t k) { return static_cast<BYTE>(k * 31 + (k >> 8) * 7 + 3); }

// Wraps a VT_ARRAY|VT_UI1 VARIANT holding a copy of the bytes. The array belongs to v_ and is
// destroyed with it by VariantClear.
class SetupVariant {
public:
    explicit SetupVariant(const Bytes& bytes) {
        VariantInit(&v_);
        // An empty Bytes still makes a real zero-length array, which differs from a VT_EMPTY
        // variant; ItemsNeverReadPastTheSetupBytes uses both.
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
        void* data = nullptr;
        SafeArrayAccessData(array, &data);
        // The copy is skipped for empty input, where bytes.data() may be null.
        if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
        V_VT(&v_) = VT_ARRAY | VT_UI1;
        V_ARRAY(&v_) = array;
    }
    ~SetupVariant() { VariantClear(&v_); }
    const VARIANT& Get() const { return v_; }

private:
    VARIANT v_;
};

// Byte k is SetupByte(k). For example, k = 858 gives 858*31 + 3*7 + 3 = 26622, which is 254 mod
// 256, and k = 857 gives 223.
Bytes SyntheticSetup(size_t size) {
    Bytes bytes(size);
    for (size_t k = 0; k < size; ++k) bytes[k] = SetupByte(k);
    return bytes;
}

// The index goes in the high 16 bits and the kind in the low 16 bits. For example, kind 16 with
// index 3 gives 0x00030010.
VARIANT Item(USHORT kind, USHORT index) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = static_cast<LONG>((ULONG(index) << 16) | kind);
    return v;
}

// The model class with a capability record (-1: none).
void UseModel(int modelClass, int record) { SetControllerModel(modelClass, GetCapabilityRecord(record)); }

class ModelTest : public ::testing::Test {
protected:
    // UseModel sets process-wide state, so it is reset after each test to keep the next one free
    // of it.
    void TearDown() override { ResetControllerModel(); }
};

// ---------------------------------------------------------------------------------------
// SystemParametersInfo: one table of (model class, record, kind, index) -> expected result.

enum class Expect { ByteAt, Value, CodeAt, Fails };
// One table row, whose value field means an offset, a literal, a code offset or an HRESULT
// according to expect.
struct ItemCase {
    int modelClass;
    int record;
    USHORT kind;
    USHORT index;
    Expect expect;
    long value;  // offset, constant or HRESULT
};
// At expects SetupByte(offset), Is a literal, Code the two-byte code text at offset, and Fails the
// HRESULT.
constexpr ItemCase At(int c, int r, USHORT k, USHORT i, long offset) { return {c, r, k, i, Expect::ByteAt, offset}; }
constexpr ItemCase Is(int c, int r, USHORT k, USHORT i, long value) { return {c, r, k, i, Expect::Value, value}; }
constexpr ItemCase Code(int c, int r, USHORT k, USHORT i, long offset) { return {c, r, k, i, Expect::CodeAt, offset}; }
constexpr ItemCase Fails(int c, int r, USHORT k, USHORT i, HRESULT hr) { return {c, r, k, i, Expect::Fails, hr}; }

// At(0,0,1,0,858) means class 0 with record 0, kind 1 and index 0 yields SetupByte(858) = 254.
// Index 9 gives the same offset, so kind 1 ignores the index there. In class 5, kind 19 index 3
// reads 3526 with record 5 but 3731 with record 6, the first port past the split.
const ItemCase kItemCases[] = {
    // class 0
    At(0, 0, 1, 0, 858), At(0, 0, 1, 9, 858), At(0, 0, 2, 5, 909), Code(0, 0, 3, 1, 343), At(0, 0, 4, 2, 359),
    Is(0, 0, 8, 3, 1), At(0, 0, 9, 0, 972), Is(0, 0, 10, 4, 1), At(0, 0, 11, 0, 817), At(0, 0, 12, 1, 925),
    At(0, 0, 13, 2, 933), At(0, 0, 14, 0, 608), At(0, 0, 15, 7, 879), At(0, 0, 16, 31, 715), At(0, 0, 17, 0, 672),
    Is(0, 0, 18, 1, 0), Is(0, 0, 19, 0, 0),
    // classes 1 and 2
    At(1, 1, 1, 0, 2619), At(2, 2, 2, 3, 2758), Code(1, 1, 3, 0, 383), At(1, 1, 4, 98, 1757), At(2, 2, 8, 3, 2646),
    At(1, 1, 9, 1, 2972), At(2, 2, 10, 0, 2963), At(1, 1, 11, 0, 2578), At(2, 2, 12, 0, 2795),
    At(1, 1, 13, 5, 2867), At(2, 2, 14, 0, 1878), At(1, 1, 15, 95, 2754), At(2, 2, 16, 0, 2317),
    At(1, 1, 17, 0, 2304), Is(2, 2, 18, 3, 0), Is(1, 1, 19, 1, 0),
    // class 3
    At(3, 3, 1, 0, 750), Is(3, 3, 2, 0, 1), Is(3, 3, 2, 9, 1), Code(3, 3, 3, 2, 348), At(3, 3, 4, 7, 420),
    Is(3, 3, 8, 0, 1), At(3, 3, 9, 0, 777), Is(3, 3, 10, 0, 1), At(3, 3, 11, 0, 709), Is(3, 3, 12, 0, 1),
    At(3, 3, 13, 1, 755), At(3, 3, 14, 0, 478), Is(3, 3, 15, 0, 1), At(3, 3, 16, 24, 614), At(3, 3, 17, 0, 576),
    At(3, 3, 18, 1, 487), At(3, 3, 19, 0, 784), Fails(3, 3, 19, 1, E_UNEXPECTED),
    // class 4
    At(4, 4, 1, 0, 986), At(4, 4, 2, 1, 1055), Code(4, 4, 3, 0, 329), At(4, 4, 4, 15, 541), Is(4, 4, 8, 0, 1),
    At(4, 4, 9, 0, 1134), At(4, 4, 10, 2, 1128), At(4, 4, 11, 0, 945), At(4, 4, 12, 3, 1081),
    At(4, 4, 13, 0, 1085), At(4, 4, 14, 0, 612), At(4, 4, 15, 47, 1053), At(4, 4, 16, 1, 781),
    At(4, 4, 17, 0, 768), At(4, 4, 18, 2, 624), At(4, 4, 19, 0, 1141), Fails(4, 4, 19, 1, E_UNEXPECTED),
    // class 5: ports split after PortCount - ExpansionPortCount of the record in use (4, later firmware 3)
    At(5, 5, 1, 0, 3034), At(5, 5, 2, 2, 3284), Code(5, 5, 3, 98, 1755), At(5, 5, 4, 0, 385), At(5, 5, 8, 1, 3075),
    At(5, 5, 9, 3, 3517), At(5, 5, 10, 0, 3498), At(5, 5, 11, 0, 2993), At(5, 5, 12, 0, 3330),
    At(5, 5, 13, 0, 3397), At(5, 5, 14, 0, 1895), At(5, 5, 15, 175, 3281), At(5, 5, 16, 0, 2572),
    At(5, 5, 17, 0, 2560), At(5, 5, 18, 0, 1917), At(5, 5, 19, 3, 3526), At(5, 5, 19, 4, 3731),
    At(5, 6, 19, 2, 3525), At(5, 6, 19, 3, 3731), At(5, 6, 19, 4, 3732), At(5, 6, 1, 0, 3034),
    // class 7: split after 3 (record 7) or 2 (record 8)
    At(7, 7, 1, 0, 986), Code(7, 7, 3, 1, 343), At(7, 7, 9, 0, 1134), At(7, 7, 13, 0, 1085), At(7, 7, 19, 0, 1142),
    At(7, 7, 19, 2, 1144), At(7, 7, 19, 3, 1211), At(7, 8, 19, 1, 1143), At(7, 8, 19, 2, 1211),
    At(7, 8, 19, 4, 1213),
    // class 9
    At(9, 9, 1, 0, 986), Is(9, 9, 2, 4, 1), Code(9, 9, 3, 0, 320), At(9, 9, 4, 0, 322), At(9, 9, 9, 0, 1031),
    At(9, 9, 11, 0, 945), At(9, 9, 13, 0, 990), At(9, 9, 14, 0, 596), At(9, 9, 16, 0, 780), At(9, 9, 18, 0, 604),
    At(9, 9, 19, 2, 1041), Is(9, 9, 15, 3, 1),
    // class 10
    At(10, 10, 1, 0, 3034), Is(10, 10, 8, 0, 1), Code(10, 10, 3, 15, 530), At(10, 10, 9, 1, 3140),
    At(10, 10, 13, 0, 3038), At(10, 10, 14, 0, 1783), At(10, 10, 16, 0, 2572), At(10, 10, 18, 0, 1791),
    At(10, 10, 19, 3, 3151),
    // classes without items: -1 for values, E_FAIL for code text and dates
    Is(-1, -1, 1, 0, -1), Is(-1, -1, 16, 0, -1), Fails(-1, -1, 3, 0, E_FAIL), Is(6, 6, 1, 0, -1),
    Fails(6, 6, 6, 0, E_FAIL), Fails(8, 8, 7, 0, E_FAIL), Is(8, 8, 19, 0, -1),
    // kinds that do not exist
    Fails(0, 0, 0, 0, E_INVALIDARG), Fails(0, 0, 5, 0, E_INVALIDARG), Fails(0, 0, 21, 0, E_INVALIDARG),
    Fails(-1, -1, 5, 0, E_INVALIDARG),
};

// Every row runs against one 4096-byte synthetic setup, and SCOPED_TRACE labels any failure with
// the row.
TEST_F(ModelTest, SetupItemsReadTheOffsetsOfTheModelClass) {
    SetupVariant setup(SyntheticSetup(4096));
    for (const ItemCase& c : kItemCases) {
        SCOPED_TRACE(::testing::Message() << "class " << c.modelClass << " record " << c.record << " kind "
                                          << c.kind << " index " << c.index);
        // Switches the global model before each row, so rows need no particular order.
        UseModel(c.modelClass, c.record);
        VARIANT item = Item(c.kind, c.index);
        VARIANT result;
        HRESULT hr = SystemParametersInfo(setup.Get(), item, &result);
        switch (c.expect) {
        case Expect::ByteAt:
            ASSERT_EQ(S_OK, hr);
            EXPECT_EQ(VT_I4, V_VT(&result));
            EXPECT_EQ(SetupByte(c.value), V_I4(&result));
            break;
        case Expect::Value:
            ASSERT_EQ(S_OK, hr);
            EXPECT_EQ(VT_I4, V_VT(&result));
            EXPECT_EQ(c.value, V_I4(&result));
            break;
        case Expect::CodeAt: {
            // The code is two big-endian bytes at offset and offset+1. For offset 343, SetupByte
            // gives 147 and 178, so 147*256 + 178 = 37810.
            unsigned value = (unsigned(SetupByte(c.value)) << 8) | SetupByte(c.value + 1);
            wchar_t text[8];
            // %.4u pads to at least four digits but never truncates. Eight wide characters hold
            // five digits plus the terminator.
            swprintf(text, 8, L"%.4u", value);
            ASSERT_EQ(S_OK, hr);
            ASSERT_EQ(VT_BSTR, V_VT(&result));
            EXPECT_STREQ(text, V_BSTR(&result));
            break;
        }
        case Expect::Fails:
            EXPECT_EQ(static_cast<HRESULT>(c.value), hr);
            break;
        }
        VariantClear(&result);
    }
}

// In class 4 each code sits 14 bytes after the one before it, starting at 329. Index 0 is all zero
// and fails as empty. Index 1, 0x002A, is padded to "0042", and index 2, 12345, keeps all five
// digits.
TEST_F(ModelTest, CodeTextHasFourDigitsAndAnEmptyCodeFails) {
    UseModel(4, 4);
    Bytes bytes(4096, 0);
    bytes[329 + 14] = 0x00;  // code 2: 0x002A
    bytes[330 + 14] = 0x2A;
    bytes[329 + 28] = 0x30;  // code 3: 0x3039 = 12345
    bytes[330 + 28] = 0x39;
    SetupVariant setup(bytes);
    VARIANT result;
    EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(3, 0), &result));
    ASSERT_EQ(S_OK, SystemParametersInfo(setup.Get(), Item(3, 1), &result));
    EXPECT_STREQ(L"0042", V_BSTR(&result));
    VariantClear(&result);
    ASSERT_EQ(S_OK, SystemParametersInfo(setup.Get(), Item(3, 2), &result));
    EXPECT_STREQ(L"12345", V_BSTR(&result));
    VariantClear(&result);
}

// Index 2 reads four bytes each at 333+28 and 338+28. The start becomes 4 July, 13:45:00 in the
// current year. The end has month 13 and day 40, which form no date, so it comes back as VT_DATE
// 0.0.
TEST_F(ModelTest, AccessWindowIsADateOfThisYear) {
    UseModel(4, 4);
    Bytes bytes(4096, 0);
    const BYTE start[] = {13, 45, 7, 4};   // hour, minute, month, day
    const BYTE end[] = {23, 59, 13, 40};   // no date
    memcpy(&bytes[333 + 28], start, 4);
    memcpy(&bytes[338 + 28], end, 4);
    SetupVariant setup(bytes);

    VARIANT result;
    ASSERT_EQ(S_OK, SystemParametersInfo(setup.Get(), Item(6, 2), &result));
    ASSERT_EQ(VT_DATE, V_VT(&result));
    SYSTEMTIME now, st;
    GetLocalTime(&now);
    ASSERT_TRUE(VariantTimeToSystemTime(V_DATE(&result), &st));
    EXPECT_EQ(now.wYear, st.wYear);
    EXPECT_EQ(7, st.wMonth);
    EXPECT_EQ(4, st.wDay);
    EXPECT_EQ(13, st.wHour);
    EXPECT_EQ(45, st.wMinute);
    EXPECT_EQ(0, st.wSecond);

    ASSERT_EQ(S_OK, SystemParametersInfo(setup.Get(), Item(7, 2), &result));
    EXPECT_EQ(VT_DATE, V_VT(&result));
    EXPECT_EQ(0.0, V_DATE(&result));
}

// With only 330 bytes, kinds 3, 4, 6 and 1 in class 0 all need bytes at 331 or later and fail with
// E_FAIL instead of reading past the end.
TEST_F(ModelTest, ItemsNeverReadPastTheSetupBytes) {
    UseModel(0, 0);
    VARIANT result;
    {
        // Byte 329 is the last one: a code needs 329 and 330, authority level 331.
        SetupVariant setup(SyntheticSetup(330));
        EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(3, 0), &result));
        EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(4, 0), &result));
        EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(6, 0), &result));
        EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(1, 0), &result));
        // A constant reads nothing.
        ASSERT_EQ(S_OK, SystemParametersInfo(setup.Get(), Item(8, 0), &result));
        EXPECT_EQ(1, V_I4(&result));
    }
    {
        UseModel(5, 5);
        SetupVariant setup(SyntheticSetup(4096));
        // Index 0xFFFF would put the offset far past the 4096 bytes, and the call fails rather
        // than reading there.
        EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(15, 0xFFFF), &result));
        EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(3, 0xFFFF), &result));
    }
    {
        // Zero-length array: even a low offset is out of range.
        SetupVariant setup(Bytes{});
        EXPECT_EQ(E_FAIL, SystemParametersInfo(setup.Get(), Item(16, 0), &result));
    }
    VARIANT none;
    VariantInit(&none);
    // A VT_EMPTY setup holds no array and gives E_FAIL.
    EXPECT_EQ(E_FAIL, SystemParametersInfo(none, Item(16, 0), &result));
    // Typed as a byte array but holding none (a download that received nothing).
    VARIANT hollow;
    VariantInit(&hollow);
    V_VT(&hollow) = VT_ARRAY | VT_UI1;
    V_ARRAY(&hollow) = nullptr;
    // Only FAILED is required here, not a particular code.
    EXPECT_TRUE(FAILED(SystemParametersInfo(hollow, Item(16, 0), &result)));
    SetupVariant setup(SyntheticSetup(4096));
    // A valid setup and item leave the null out-pointer as the only cause, so the failure is
    // E_POINTER.
    EXPECT_EQ(E_POINTER, SystemParametersInfo(setup.Get(), Item(16, 0), nullptr));
}

// Whatever its variant type, the item's bits are used as kind and index. Kind 16 index 3 in class
// 4 reads 783, two bytes past At(4,4,16,1,781).
TEST_F(ModelTest, ItemValueIsTakenWhateverItsVariantType) {
    UseModel(4, 4);
    SetupVariant setup(SyntheticSetup(4096));
    VARIANT item;
    VariantInit(&item);
    V_VT(&item) = VT_UI4;
    V_UI4(&item) = (3u << 16) | 16;  // zone 4 type
    VARIANT result;
    ASSERT_EQ(S_OK, SystemParametersInfo(setup.Get(), item, &result));
    EXPECT_EQ(SetupByte(783), V_I4(&result));
}

// ---------------------------------------------------------------------------------------
// Audio system: the first audio code among expansion types, then port settings.

struct AudioCase {
    int modelClass, record;
    // A negative offset leaves that slot unwritten.
    int offsets[2];
    BYTE values[2];
    AudioControlModel expected;
};

// Each case writes one or two bytes into an all-zero 4096-byte setup. GetAudioControlModel,
// HasAudioSystem and item kind 20 must then agree. acmNone and acmUnknown both count as no audio
// system.
TEST_F(ModelTest, AudioModelIsTheFirstAudioCodeOfExpansionsThenPorts) {
    const AudioCase cases[] = {
        {5, 6, {3516, -1}, {11, 0}, acmQXAHiFi},              // expansion 3
        {5, 6, {3731, -1}, {19, 0}, acmRussoundESeries},      // first expansion port (i = 3)
        {5, 6, {3514, 3523}, {7, 8}, acmNuVo},                // expansions come first
        {5, 5, {3527, -1}, {7, 0}, acmNone},                  // port 5 of a 4-port record is not scanned
        {0, 0, {972, -1}, {8, 0}, acmRussound},
        {3, 3, {784, -1}, {12, 0}, acmNuVoGrandConcerto},     // port 2 of class 3 is refused, not fatal
        {4, 4, {1141, -1}, {16, 0}, acmProficient},
        {9, 9, {1041, -1}, {13, 0}, acmNuVoEssentiaSimplese},
        {10, 10, {3142, -1}, {14, 0}, acmXantech},
        {7, 8, {1212, -1}, {15, 0}, acmSpeakerCraft},         // second expansion port of record 8
        {7, 7, {1134, 1142}, {9, 10}, acmNone},               // no audio codes
        {-1, -1, {972, -1}, {8, 0}, acmUnknown},              // no capability record
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "class " << c.modelClass << " record " << c.record << " at "
                                          << c.offsets[0]);
        UseModel(c.modelClass, c.record);
        // A zero setup means that only the bytes written here can select an audio model.
        Bytes bytes(4096, 0);
        for (int k = 0; k < 2; ++k)
            if (c.offsets[k] >= 0) bytes[c.offsets[k]] = c.values[k];
        SetupVariant setup(bytes);
        EXPECT_EQ(c.expected, GetAudioControlModel(setup.Get()));
        const bool audio = c.expected != acmNone && c.expected != acmUnknown;
        // HasAudioSystem returns a BOOL, while kind 20 returns a VARIANT_BOOL in a VT_BOOL.
        EXPECT_EQ(audio ? TRUE : FALSE, HasAudioSystem(setup.Get()));
        VARIANT result;
        ASSERT_EQ(S_OK, SystemParametersInfo(setup.Get(), Item(20, 0), &result));
        EXPECT_EQ(VT_BOOL, V_VT(&result));
        EXPECT_EQ(audio ? VARIANT_TRUE : VARIANT_FALSE, V_BOOL(&result));
    }
}

// Record 0 maps zones 1 to 16 to units 25 to 40. Record 5 maps zones 1 to 16 to 377 to 392 and
// zones 17 to 48 to 225 to 256, hence two groups.
TEST_F(ModelTest, ZonesMapToUnitsInTwoGroups) {
    const struct {
        int record;
        USHORT zone, unit;
    } cases[] = {
        {0, 1, 25}, {0, 16, 40}, {5, 1, 377}, {5, 16, 392}, {5, 17, 225}, {5, 48, 256}, {3, 8, 28}, {10, 176, 384},
    };
    for (const auto& c : cases) {
        // The record number is passed as the model class too.
        UseModel(c.record, c.record);
        EXPECT_EQ(c.unit, ZoneToUnit(c.zone)) << "record " << c.record << " zone " << c.zone;
    }
    ResetControllerModel();
    // With no model set, a zone maps to unit 0.
    EXPECT_EQ(0, ZoneToUnit(1));
}

TEST_F(ModelTest, EnabledModelsComeFromTheResourceList) {
    // Resets the enabled flags to the built-in state first, so the checks below do not depend on
    // earlier tests.
    RestoreBuiltInModelFlags();
    EXPECT_TRUE(GetModelTableRow(7)->enabled);
    EXPECT_FALSE(GetModelTableRow(3)->enabled);
    // A library without the list keeps the flags.
    EXPECT_EQ(S_FALSE, LoadEnabledModels(GetModuleHandleW(L"kernel32.dll")));
    EXPECT_TRUE(GetModelTableRow(7)->enabled);

    // The list in the running executable disables row 7, enables rows 3 and 37, and leaves row 0
    // off. Row 6 stays off because its code follows the end mark.
    ASSERT_EQ(S_OK, LoadEnabledModels(GetModuleHandleW(nullptr)));
    EXPECT_FALSE(GetModelTableRow(7)->enabled);
    EXPECT_TRUE(GetModelTableRow(3)->enabled);
    EXPECT_TRUE(GetModelTableRow(37)->enabled);
    EXPECT_FALSE(GetModelTableRow(6)->enabled) << "a code after the end mark";
    EXPECT_FALSE(GetModelTableRow(0)->enabled);
    // 38 is past the table, so the lookup returns nullptr rather than a row.
    EXPECT_EQ(nullptr, GetModelTableRow(38));
    // The flags are global, so they are restored for the tests that follow.
    RestoreBuiltInModelFlags();
}

TEST_F(ModelTest, LaterFirmwareSelectsTheLaterRecordsOfClassesFiveAndSeven) {
    const struct {
        int modelClass;
        BYTE major, minor;
        int record;
    } cases[] = {
        {5, 2, 15, 5}, {5, 2, 16, 6}, {5, 3, 0, 6}, {5, 1, 99, 5}, {7, 2, 15, 7}, {7, 2, 16, 8},
        {4, 3, 0, 4}, {10, 2, 16, 10}, {-1, 3, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.record, CapabilityRecordFor(c.modelClass, c.major, c.minor))
            << "class " << c.modelClass << " firmware " << int(c.major) << "." << int(c.minor);
}

}  // namespace
