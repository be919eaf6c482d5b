// Web-page sessions: a page logs in once with a controller user's name and code and then passes
// the cookie it received instead of the code.
//
// A session's age is measured on a monotonic clock (a change of daylight saving or of the PC's
// clock neither ends it early nor keeps it late). It expires after 15 idle minutes; every
// accepted use renews it, so an active page keeps its session, and an expired cookie is refused
// at its next use and its session removed. One lock guards the list: the RPC threads log in, log
// out and send commands at the same time.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SecurityCode.h"

constexpr HRESULT kSessionExpired = static_cast<HRESULT>(0xC0000006);
constexpr HRESULT kSessionAlreadyOpen = static_cast<HRESULT>(0xC0000007);

class SessionList {
public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<ULONGLONG()>;
    static constexpr ULONGLONG kIdleLimitMs = 15 * 60 * 1000;

    // Without a clock: GetTickCount64.
    explicit SessionList(Clock clock = nullptr);
    SessionList(const SessionList&) = delete;
    SessionList& operator=(const SessionList&) = delete;

    // A new session for user and code: kSessionAlreadyOpen while one for both is open (the name
    // without regard to case, as logins match it; the code exactly); an expired one is dropped
    // first. *cookie: the cookie with braces.
    HRESULT Create(const std::wstring& user, const std::wstring& code, std::wstring* cookie);
    // The session of that cookie text (compared exactly), renewed; *user its user name.
    // kBadUserOrCode when there is none; kSessionExpired when it has expired (it is removed).
    HRESULT Use(const std::wstring& cookie, std::wstring* user);
    // The same for the session whose cookie is that GUID, as a command's cookie is read.
    HRESULT Use(const GUID& cookie, std::wstring* user);
    // E_FAIL when no session has that cookie. Expiry does not matter.
    HRESULT Remove(const GUID& cookie);
    bool Empty();

private:
    struct Session {
        GUID id;
        std::wstring cookie, user, code;
        ULONGLONG lastUse;
    };
    bool Expired(const Session& session, ULONGLONG now) const { return now - session.lastUse > kIdleLimitMs; }

    Clock clock_;
    std::mutex lock_;
    std::vector<Session> sessions_;  // in login order
};

// The controller's users as a login sees them: the Codes collection's elements below the built-in
// ones (ID 1 to 249), by ID and name.
struct CodeUser {
    LONG id;
    std::wstring name;
};

// S_OK when a user of that name (without regard to case) whose ID lies within 1..codeCount has
// exactly that code (readCode(ID - 1), as SystemParametersInfo kind 3 reads it); the first user of
// that name that matches counts. kBadUserOrCode otherwise.
HRESULT MatchUserCode(const std::vector<CodeUser>& users, ULONG codeCount, const UserCodeReader& readCode,
                      const std::wstring& name, const std::wstring& code);

// What a login needs of the root object.
struct LoginContext {
    SessionList* sessions;
    // Model classes 9 and 10 log in without user and code as the built-in user.
    bool builtInLogin;
    std::wstring builtInCode;
    // MatchUserCode over the controller's users.
    std::function<HRESULT(const std::wstring& name, const std::wstring& code)> checkUser;
};

constexpr wchar_t kBuiltInLoginUser[] = L"SYSTEM";

// Login(user, code): without a code, the user argument is a cookie whose session is renewed and
// given back; with one, a new session for a controller user. *cookie is VT_BSTR on success and
// VT_EMPTY otherwise. An absent argument is VT_ERROR DISP_E_PARAMNOTFOUND (or VT_EMPTY).
HRESULT LoginSession(const LoginContext& context, const VARIANT& user, const VARIANT& code, VARIANT* cookie);

// Logout(cookie): S_OK for an absent cookie; a text that is no GUID fails as the parse does;
// E_FAIL when no session has it.
HRESULT LogoutSession(SessionList& sessions, const VARIANT& cookie);

// Where a command's code-or-cookie argument finds its user.
struct SecuritySources {
    int modelClass;
    SessionList* sessions;  // null: no sessions
    // The ID of the Codes element of that name (any case); S_FALSE when the name is not there.
    std::function<HRESULT(const std::wstring& name, BYTE* id)> userNumberOf;
    ULONG codeCount;
    UserCodeReader readCode;  // null: no setup
};

// The check of CheckSecurityCode over given sources. A cookie (its text read as a GUID, in any
// case) of a live session gives its user (and renews it); an expired one is refused with
// kBadUserOrCode and its session removed; so is a session whose user is not among the codes; any
// other argument goes to the code route.
HRESULT CheckSecurityCode(const VARIANT& codeOrCookie, const SecuritySources& sources, BYTE* user);

// The built-in login's code: an administrators-only setting ("8062" when absent).
std::wstring BuiltInLoginCode();
