// Web-page sessions on a clock of the test's own: logins by code and by cookie, their expiry and
// renewal, logouts, the built-in login of model classes 9 and 10, and a command's code-or-cookie
// argument.
#include "Sessions.h"
#include "com/Holders.h"

#include <gtest/gtest.h>
#include <map>

using velmora::Variant;

namespace {

constexpr ULONGLONG kMinute = 60 * 1000;
constexpr HRESULT kBad = static_cast<HRESULT>(0xC0000005);
constexpr HRESULT kExpired = static_cast<HRESULT>(0xC0000006);
constexpr HRESULT kOpen = static_cast<HRESULT>(0xC0000007);

VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// The controller's users: ID, name and stored code ("" for none). Codes are read as the setup
// gives them, four digits with leading zeros.
struct Controller {
    std::vector<CodeUser> users = {{1, L"Alice"}, {2, L"Bob"}, {3, L"bob"}, {7, L"Carol"}, {17, L"Late"},
                                   {251, L"Duress"}};
    std::map<USHORT, std::wstring> codes = {{0, L"1234"}, {1, L"0042"}, {2, L"7777"}, {6, L"4321"},
                                            {16, L"1600"}, {250, L"2500"}};
    ULONG codeCount = 16;

    UserCodeReader Reader() const {
        return [this](USHORT index, VARIANT* text) {
            auto found = codes.find(index);
            if (found == codes.end()) return E_FAIL;
            V_VT(text) = VT_BSTR;
            V_BSTR(text) = SysAllocString(found->second.c_str());
            return S_OK;
        };
    }
};

class SessionsTest : public ::testing::Test {
protected:
    SessionList sessions_{[this] { return now_; }};
    ULONGLONG now_ = 1000 * kMinute;
    Controller controller_;

    LoginContext Context(bool builtIn = false) {
        LoginContext context{&sessions_, builtIn, L"8062", nullptr};
        context.checkUser = [this](const std::wstring& name, const std::wstring& code) {
            return MatchUserCode(controller_.users, controller_.codeCount, controller_.Reader(), name, code);
        };
        return context;
    }
    HRESULT Login(const VARIANT& user, const VARIANT& code, std::wstring* cookie = nullptr, bool builtIn = false) {
        Variant result;
        HRESULT hr = LoginSession(Context(builtIn), user, code, result.Get());
        EXPECT_EQ(SUCCEEDED(hr) ? VT_BSTR : VT_EMPTY, result.Type());
        if (cookie) *cookie = result.Type() == VT_BSTR ? V_BSTR(result.Get()) : L"";
        return hr;
    }
    HRESULT Login(const wchar_t* user, const wchar_t* code, std::wstring* cookie = nullptr) {
        return Login(*Variant(user).Get(), *Variant(code).Get(), cookie);
    }
    HRESULT CookieLogin(const std::wstring& cookie) {
        std::wstring back;
        HRESULT hr = Login(*Variant(cookie.c_str()).Get(), Missing(), &back);
        if (hr == S_OK) {
            EXPECT_EQ(cookie, back);
        }
        return hr;
    }
    // A command's check of its code-or-cookie argument, model class 7 (the users by ID).
    HRESULT Command(const VARIANT& argument, BYTE* user, int modelClass = 7) {
        SecuritySources sources{modelClass, &sessions_, nullptr, controller_.codeCount, controller_.Reader()};
        sources.userNumberOf = [this](const std::wstring& name, BYTE* id) {
            for (const CodeUser& u : controller_.users)
                if (_wcsicmp(u.name.c_str(), name.c_str()) == 0) {
                    *id = static_cast<BYTE>(u.id);
                    return S_OK;
                }
            return S_FALSE;
        };
        *user = 0;
        return CheckSecurityCode(argument, sources, user);
    }
    HRESULT Command(const std::wstring& argument, BYTE* user) { return Command(*Variant(argument.c_str()).Get(), user); }
};

TEST_F(SessionsTest, CodeLoginMatchesNamesInAnyCaseAndCodesExactly) {
    // A null text is an argument left out; a code number is passed as VT_I4.
    const struct Case {
        const char* what;
        const wchar_t* user;
        const wchar_t* code;
        LONG codeNumber;
        HRESULT result;
    } cases[] = {
        {"name and code as stored", L"Alice", L"1234", 0, S_OK},
        {"the name in another case", L"bOB", L"0042", 0, S_OK},
        {"the second user of that name, any case", L"BOB", L"7777", 0, S_OK},
        {"42 is not 0042", L"Bob", L"42", 0, kBad},
        {"the number 42 is not 0042 either", L"Bob", nullptr, 42, kBad},
        {"a number that gives the stored text", L"Carol", nullptr, 4321, S_OK},
        {"another user's code", L"Alice", L"4321", 0, kBad},
        {"a name with a trailing space", L"Alice ", L"1234", 0, kBad},
        {"a user past the code count", L"Late", L"1600", 0, kBad},
        {"a built-in code (ID 250 on)", L"Duress", L"2500", 0, kBad},
        {"an unknown user", L"Mallory", L"1234", 0, kBad},
        {"no user, a code", nullptr, L"1234", 0, kBad},
        {"no arguments outside classes 9 and 10", nullptr, nullptr, 0, kBad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Variant user, code;
        if (c.user) user = Variant(c.user); else *user.Get() = Missing();
        if (c.code) code = Variant(c.code);
        else if (c.codeNumber) code = Variant(c.codeNumber);
        else *code.Get() = Missing();
        std::wstring cookie;
        EXPECT_EQ(c.result, Login(*user.Get(), *code.Get(), &cookie));
        if (c.result == S_OK) {
            GUID id;
            EXPECT_EQ(S_OK, CLSIDFromString(cookie.c_str(), &id)) << "the cookie is a GUID with braces";
            EXPECT_EQ(S_OK, LogoutSession(sessions_, *Variant(cookie.c_str()).Get()));
        }
    }
}

TEST_F(SessionsTest, ASecondLoginWaitsUntilTheFirstSessionHasBeenIdleForFifteenMinutes) {
    std::wstring first, second, third;
    ASSERT_EQ(S_OK, Login(L"Alice", L"1234", &first));
    now_ += 15 * kMinute;
    EXPECT_EQ(kOpen, Login(L"alice", L"1234")) << "the same user in another case, 15 minutes on";
    // Another user, or the same with another code, is a session of its own.
    EXPECT_EQ(S_OK, Login(L"Bob", L"0042"));
    now_ += 1;
    ASSERT_EQ(S_OK, Login(L"Alice", L"1234", &second)) << "15 idle minutes and a millisecond";
    EXPECT_NE(first, second);
    EXPECT_EQ(kBad, CookieLogin(first)) << "the expired session made way for the new one";
    EXPECT_EQ(S_OK, CookieLogin(second));
    EXPECT_EQ(kOpen, Login(L"Alice", L"1234", &third));
}

TEST_F(SessionsTest, CookieLoginRenewsTheSessionAndAnExpiredCookieIsRemoved) {
    std::wstring cookie;
    ASSERT_EQ(S_OK, Login(L"Carol", L"4321", &cookie));
    // Every 14 minutes for an hour: each use keeps the session alive.
    for (int i = 0; i < 4; ++i) {
        now_ += 14 * kMinute;
        ASSERT_EQ(S_OK, CookieLogin(cookie)) << "use " << i;
    }
    EXPECT_EQ(kOpen, Login(L"Carol", L"4321")) << "renewed, so still open";
    now_ += 15 * kMinute + 1;
    EXPECT_EQ(kExpired, CookieLogin(cookie));
    EXPECT_EQ(kBad, CookieLogin(cookie)) << "removed at the first refusal";
    // Cookies match exactly: the same GUID in lower case is another text.
    std::wstring fresh;
    ASSERT_EQ(S_OK, Login(L"Carol", L"4321", &fresh));
    std::wstring lower = fresh;
    for (wchar_t& ch : lower) ch = towlower(ch);
    EXPECT_EQ(kBad, CookieLogin(lower));
}

TEST_F(SessionsTest, ACommandTakesACookieOfALiveSessionAndRenewsIt) {
    std::wstring cookie;
    ASSERT_EQ(S_OK, Login(L"carol", L"4321", &cookie));
    BYTE user = 0;
    for (int i = 0; i < 3; ++i) {
        now_ += 10 * kMinute;
        ASSERT_EQ(S_OK, Command(cookie, &user)) << "command " << i;
        EXPECT_EQ(7, user) << "Carol's ID, found by the session's user name";
    }
    // The cookie is read as a GUID, as Logout reads it: its letters in the other case name the
    // same session; a script's variable holding it (by reference) does too.
    std::wstring lower = cookie;
    for (wchar_t& ch : lower) ch = towlower(ch);
    EXPECT_EQ(S_OK, Command(lower, &user));
    EXPECT_EQ(7, user);
    Variant held(cookie.c_str());
    VARIANT byReference;
    V_VT(&byReference) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&byReference) = held.Get();
    user = 0;
    EXPECT_EQ(S_OK, Command(byReference, &user));
    EXPECT_EQ(7, user);

    // An expired cookie is refused as an unknown one is (not with the cookie login's code).
    now_ += 15 * kMinute + 1;
    user = 0;
    EXPECT_EQ(kBad, Command(cookie, &user));
    EXPECT_EQ(0, user);
    EXPECT_EQ(kBad, Command(cookie, &user)) << "the session is gone; a cookie is no code";
    EXPECT_EQ(kBad, CookieLogin(cookie));

    // The code route beside the sessions: code i gives user i + 1, exactly.
    const struct {
        const char* what;
        const wchar_t* argument;
        HRESULT result;
        BYTE user;
    } codes[] = {
        {"Bob's code", L"0042", S_OK, 2},
        {"without its zeros", L"42", kBad, 0},
        {"an unknown text", L"{00000000-0000-0000-0000-000000000000}", kBad, 0},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, Command(c.argument, &user));
        EXPECT_EQ(c.user, user);
    }
}

TEST_F(SessionsTest, ASessionWhoseUserIsNoLongerAmongTheCodesIsRefused) {
    std::wstring cookie;
    ASSERT_EQ(S_OK, Login(L"Alice", L"1234", &cookie));
    controller_.users.erase(controller_.users.begin());
    BYTE user = 0;
    EXPECT_EQ(kBad, Command(cookie, &user));
    EXPECT_EQ(0, user);
}

TEST_F(SessionsTest, LogoutEndsTheSessionOfItsCookie) {
    std::wstring cookie;
    ASSERT_EQ(S_OK, Login(L"Alice", L"1234", &cookie));
    EXPECT_EQ(S_OK, LogoutSession(sessions_, Missing())) << "Logout() without a cookie";
    EXPECT_EQ(S_OK, CookieLogin(cookie)) << "no argument ends no session";
    EXPECT_TRUE(FAILED(LogoutSession(sessions_, *Variant(L"not a cookie").Get())));
    EXPECT_EQ(E_FAIL, LogoutSession(sessions_, *Variant(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}").Get()));
    now_ += 60 * kMinute;
    // Expiry does not matter to a logout; the cookie's GUID does, in any case.
    std::wstring lower = cookie;
    for (wchar_t& ch : lower) ch = towlower(ch);
    EXPECT_EQ(S_OK, LogoutSession(sessions_, *Variant(lower.c_str()).Get()));
    EXPECT_EQ(E_FAIL, LogoutSession(sessions_, *Variant(cookie.c_str()).Get()));
    EXPECT_TRUE(sessions_.Empty());
    EXPECT_EQ(S_OK, Login(L"Alice", L"1234")) << "a logged-out user logs in again at once";
}

TEST_F(SessionsTest, ModelClassesNineAndTenLogInAsTheBuiltInUserAndRunCommandsAsUserOne) {
    std::wstring cookie;
    ASSERT_EQ(S_OK, Login(Missing(), Missing(), &cookie, true));
    EXPECT_EQ(kOpen, Login(Missing(), Missing(), nullptr, true)) << "one built-in session at a time";
    EXPECT_EQ(S_OK, CookieLogin(cookie));
    // A user with a code still goes by the codes.
    EXPECT_EQ(kBad, Login(*Variant(L"SYSTEM").Get(), *Variant(L"8062").Get(), nullptr, true));
    for (int modelClass : {9, 10}) {
        for (const wchar_t* argument : {L"", L"0000", cookie.c_str()}) {
            BYTE user = 0;
            EXPECT_EQ(S_OK, Command(*Variant(argument).Get(), &user, modelClass)) << modelClass;
            EXPECT_EQ(1, user);
        }
        BYTE user = 0;
        EXPECT_EQ(S_OK, Command(Missing(), &user, modelClass));
        EXPECT_EQ(1, user);
    }
}

// The built-in login's code is a setting of the controller key, not a constant of the program.
TEST(BuiltInLoginCodeTest, ComesFromTheAdministratorsSettingWithAFactoryDefault) {
    const wchar_t* key = L"SOFTWARE\\Corvella\\Velmora\\Controller";
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"SystemLoginCode");
    EXPECT_EQ(L"8062", BuiltInLoginCode());
    const wchar_t value[] = L"5150";
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"SystemLoginCode", REG_SZ, value, sizeof value));
    EXPECT_EQ(L"5150", BuiltInLoginCode());
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"SystemLoginCode");
}

}  // namespace
