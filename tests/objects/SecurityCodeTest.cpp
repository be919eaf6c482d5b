// The security-code check of the element commands: the code route over given setup bytes, and
// the model classes that run every command as user 1.
#include "ControllerModel.h"
#include "ObjectsTestSupport.h"
#include "SecurityCode.h"

#include <gtest/gtest.h>

namespace {


// Model class 4 keeps user code i as two bytes, high first, at 329 + 14 i.
Bytes SetupWithCodes(std::initializer_list<std::pair<int, unsigned>> codes) {
    Bytes setup(1200, 0);
    for (const auto& code : codes) {
        setup[329 + 14 * code.first] = static_cast<BYTE>(code.second >> 8);
        setup[330 + 14 * code.first] = static_cast<BYTE>(code.second);
    }
    return setup;
}

VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

TEST(SecurityCodeTest, CodeRouteComparesTheTextExactly) {
    ScopedModelClass model(4);
    // Codes of users 1, 3, 4, 6 (the same as user 3's) and 16; the others unset.
    const Bytes setup = SetupWithCodes({{0, 1111}, {2, 1234}, {3, 42}, {5, 1234}, {15, 9999}});
    const UserCodeReader read = [&setup](USHORT index, VARIANT* text) {
        return ReadSetupItem(setup.data(), setup.size(), sikCode, index, text);
    };
    const struct Case {
        const char* what;
        VARIANT code;
        ULONG codeCount;
        HRESULT result;
        BYTE user;
    } cases[] = {
        {"the first user with that code", Text(L"1234"), 16, S_OK, 3},
        {"a number converts to the same text", I4(1234), 16, S_OK, 3},
        {"user 1", Text(L"1111"), 16, S_OK, 1},
        {"leading zeros are part of the code", Text(L"0042"), 16, S_OK, 4},
        {"without them it is another code", Text(L"42"), 16, kBadUserOrCode, 0},
        {"the number 42 is the text 42", I4(42), 16, kBadUserOrCode, 0},
        {"the last code counted", Text(L"9999"), 16, S_OK, 16},
        {"a code past the count is not looked at", Text(L"9999"), 15, kBadUserOrCode, 0},
        {"a trailing space", Text(L"1234 "), 16, kBadUserOrCode, 0},
        {"an empty text matches no code, set or unset", Text(L""), 16, kBadUserOrCode, 0},
        {"a code left out", Missing(), 16, kBadUserOrCode, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE user = 0;
        EXPECT_EQ(c.result, FindUserByCode(c.code, c.codeCount, read, &user));
        EXPECT_EQ(c.user, user);
    }
    for (const Case& c : cases) VariantClear(const_cast<VARIANT*>(&c.code));
}

TEST(SecurityCodeTest, ModelClassesThatRunEveryCommandAsUserOne) {
    const struct Case {
        const char* what;
        int modelClass;
        VARIANT code;
        HRESULT result;
        BYTE user;
    } cases[] = {
        {"class 9, any code", 9, Text(L"0000"), S_OK, 1},
        {"class 10, no code at all", 10, Missing(), S_OK, 1},
        // Other classes take the code route, which needs the root object's setup (none here).
        {"class 4", 4, Text(L"1234"), kBadUserOrCode, 0},
        {"no model class", -1, Text(L"1234"), kBadUserOrCode, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedModelClass model(c.modelClass);
        BYTE user = 0;
        EXPECT_EQ(c.result, CheckSecurityCode(c.code, &user));
        EXPECT_EQ(c.user, user);
    }
    for (const Case& c : cases) VariantClear(const_cast<VARIANT*>(&c.code));
}

}  // namespace
