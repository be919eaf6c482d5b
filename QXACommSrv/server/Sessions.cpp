/*
 * Keeps the web-page session list and builds the login, logout and code-or-cookie checks on it.
 * SessionList holds its sessions in a vector under one mutex. Create adds a session after ruling
 * out a live duplicate; both Use overloads find a session, then expire or renew it against an
 * injected millisecond clock. LoginSession turns Login's arguments into a Create or a Use, and
 * LogoutSession into a Remove. CheckSecurityCode tries a Use by GUID, then falls back to
 * FindUserByCode.
 */
#include "Sessions.h"
#include "com/Holders.h"

#include <algorithm>
#include <cwctype>

namespace {

constexpr wchar_t kControllerSettingsKey[] = L"SOFTWARE\\Corvella\\Velmora\\Controller";
constexpr wchar_t kBuiltInLoginCodeValue[] = L"SystemLoginCode";
constexpr wchar_t kFactoryBuiltInLoginCode[] = L"8062";

// Any VT_ERROR counts as absent, not only DISP_E_PARAMNOTFOUND.
bool IsAbsent(const VARIANT& v) { return V_VT(&v) == VT_ERROR || V_VT(&v) == VT_EMPTY; }

// An absent or unconvertible argument gives kBadUserOrCode, so a login with a bad argument fails
// like a wrong code; a null BSTR becomes empty text.
HRESULT ToText(const VARIANT& v, std::wstring* text) {
    velmora::Variant converted;
    if (IsAbsent(v) || FAILED(VariantChangeType(converted.Get(), const_cast<VARIANT*>(&v), 0, VT_BSTR)))
        return kBadUserOrCode;
    BSTR b = V_BSTR(converted.Get());
    text->assign(b ? b : L"", SysStringLen(b));
    return S_OK;
}

bool SameNameAnyCase(const std::wstring& a, const std::wstring& b) {
    // Characters are compared after towupper, and the lengths must match, so "admin" equals
    // "ADMIN".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

// A cookie's text: a GUID in its registry form, braces included (letters in either case).
bool IsCookieText(const std::wstring& text, GUID* id) {
    // 38 characters is the length of a braced GUID; IIDFromString then checks the digits.
    return text.size() == 38 && text.front() == L'{' && text.back() == L'}' &&
           SUCCEEDED(IIDFromString(text.c_str(), id));
}

HRESULT GiveCookie(const std::wstring& text, VARIANT* cookie) {
    // The length is copied explicitly, and the caller's VARIANT takes ownership of the new BSTR.
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b) return E_OUTOFMEMORY;
    V_VT(cookie) = VT_BSTR;
    V_BSTR(cookie) = b;
    return S_OK;
}

}  // namespace

// An empty Clock is replaced by GetTickCount64, so clock_ can always be called.
SessionList::SessionList(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return GetTickCount64(); })) {}

HRESULT SessionList::Create(const std::wstring& user, const std::wstring& code, std::wstring* cookie) {
    GUID id;
    // The GUID is made and formatted before the lock is taken, so the lock covers only the list.
    RETURN_IF_FAILED(CoCreateGuid(&id));
    wchar_t text[40];
    // StringFromGUID2 returns 0 when the buffer is too small; 40 covers the 38 characters and the
    // terminator.
    if (!StringFromGUID2(id, text, 40)) return E_FAIL;
    std::lock_guard<std::mutex> guard(lock_);
    const ULONGLONG now = clock_();
    auto same = std::find_if(sessions_.begin(), sessions_.end(),
                             [&](const Session& s) { return SameNameAnyCase(s.user, user) && s.code == code; });
    if (same != sessions_.end()) {
        // A session idle for 10 minutes still blocks a second login with the same name and code;
        // one idle for 16 minutes is erased and replaced.
        if (!Expired(*same, now)) return kSessionAlreadyOpen;
        sessions_.erase(same);
    }
    // The stored cookie is StringFromGUID2's text, with upper-case hex digits and braces.
    sessions_.push_back(Session{id, text, user, code, now});
    *cookie = text;
    return S_OK;
}

HRESULT SessionList::Use(const std::wstring& cookie, std::wstring* user) {
    std::lock_guard<std::mutex> guard(lock_);
    const ULONGLONG now = clock_();
    // The text is compared exactly, so a lower-case spelling of a cookie is not found here, unlike
    // with the GUID overload.
    auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.cookie == cookie; });
    if (found == sessions_.end()) return kBadUserOrCode;
    // With lastUse 1000, a session is still live at now 901000 (900000 is not over the limit) and
    // expires at 901001.
    if (Expired(*found, now)) {
        sessions_.erase(found);
        return kSessionExpired;
    }
    // Renewal moves lastUse only; list order stays the login order.
    found->lastUse = now;
    *user = found->user;
    return S_OK;
}

HRESULT SessionList::Use(const GUID& cookie, std::wstring* user) {
    std::lock_guard<std::mutex> guard(lock_);
    const ULONGLONG now = clock_();
    // Matching is by GUID value, so the cookie's text may have been parsed from either case.
    auto found = std::find_if(sessions_.begin(), sessions_.end(),
                              [&](const Session& s) { return IsEqualGUID(s.id, cookie) != FALSE; });
    if (found == sessions_.end()) return kBadUserOrCode;
    if (Expired(*found, now)) {
        sessions_.erase(found);
        return kSessionExpired;
    }
    found->lastUse = now;
    *user = found->user;
    return S_OK;
}

HRESULT SessionList::Remove(const GUID& cookie) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = std::find_if(sessions_.begin(), sessions_.end(),
                              [&](const Session& s) { return IsEqualGUID(s.id, cookie) != FALSE; });
    if (found == sessions_.end()) return E_FAIL;
    sessions_.erase(found);
    return S_OK;
}

// Locked as well, so the answer is not read while another thread changes the list.
bool SessionList::Empty() {
    std::lock_guard<std::mutex> guard(lock_);
    return sessions_.empty();
}

HRESULT MatchUserCode(const std::vector<CodeUser>& users, ULONG codeCount, const UserCodeReader& readCode,
                      const std::wstring& name, const std::wstring& code) {
    for (const CodeUser& user : users) {
        // IDs from 250 on are the controller's built-in codes, which have no code of their own.
        if (user.id < 1 || user.id >= 250 || static_cast<ULONG>(user.id) > codeCount) continue;
        if (!SameNameAnyCase(user.name, name)) continue;
        velmora::Variant stored;
        // An unreadable code skips only this user, so a later user of the same name can still
        // match.
        if (FAILED(readCode(static_cast<USHORT>(user.id - 1), stored.Get())) || stored.Type() != VT_BSTR) continue;
        BSTR text = V_BSTR(stored.Get());
        // The comparison is exact, so "0123" does not match "123".
        if (code.size() == SysStringLen(text) && code.compare(0, code.size(), text, code.size()) == 0) return S_OK;
    }
    return kBadUserOrCode;
}

HRESULT LoginSession(const LoginContext& context, const VARIANT& userArg, const VARIANT& codeArg, VARIANT* cookie) {
    if (!cookie) return E_POINTER;
    const velmora::ArgValue userValue(userArg), codeValue(codeArg);
    const VARIANT& user = *userValue;
    const VARIANT& code = *codeValue;
    // Set before any check, so *cookie is VT_EMPTY on every failure.
    VariantInit(cookie);
    if (!context.sessions) return E_UNEXPECTED;
    std::wstring text, codeText;
    // A second built-in login while the first session lives gets kSessionAlreadyOpen, since the
    // user and code are always the same.
    if (IsAbsent(user) && IsAbsent(code) && context.builtInLogin) {
        RETURN_IF_FAILED(context.sessions->Create(kBuiltInLoginUser, context.builtInCode, &text));
        return GiveCookie(text, cookie);
    }
    RETURN_IF_FAILED(ToText(user, &text));
    if (IsAbsent(code)) {
        std::wstring ignored;
        // The user name is not needed; only the renewal and the same cookie text matter.
        RETURN_IF_FAILED(context.sessions->Use(text, &ignored));
        return GiveCookie(text, cookie);
    }
    RETURN_IF_FAILED(ToText(code, &codeText));
    // Without a checker, every named login fails.
    if (!context.checkUser) return kBadUserOrCode;
    RETURN_IF_FAILED(context.checkUser(text, codeText));
    std::wstring made;
    RETURN_IF_FAILED(context.sessions->Create(text, codeText, &made));
    return GiveCookie(made, cookie);
}

HRESULT LogoutSession(SessionList& sessions, const VARIANT& cookie) {
    // An absent cookie succeeds and removes nothing.
    if (IsAbsent(cookie)) return S_OK;
    velmora::Variant text;
    RETURN_IF_FAILED(VariantChangeType(text.Get(), const_cast<VARIANT*>(&cookie), 0, VT_BSTR));
    GUID id;
    RETURN_IF_FAILED(CLSIDFromString(V_BSTR(text.Get()), &id));
    return sessions.Remove(id);
}

HRESULT CheckSecurityCode(const VARIANT& argument, const SecuritySources& sources, BYTE* user) {
    if (!user) return E_POINTER;
    const velmora::ArgValue value(argument);
    const VARIANT& codeOrCookie = *value;
    // These model classes return before the argument is read at all.
    if (sources.modelClass == 9 || sources.modelClass == 10) {
        *user = 1;
        return S_OK;
    }
    std::wstring text;
    GUID cookie;
    // Only text shaped like a braced GUID is tried as a cookie. An unknown one falls through to
    // the code route, so a GUID-shaped user code can still match.
    if (sources.sessions && SUCCEEDED(ToText(codeOrCookie, &text)) && IsCookieText(text, &cookie)) {
        std::wstring name;
        const HRESULT session = sources.sessions->Use(cookie, &name);
        // An expired session is gone; its cookie is refused as any unknown user is.
        if (session == kSessionExpired) return kBadUserOrCode;
        if (session == S_OK) {
            BYTE id = 0;
            // Only exactly S_OK counts; S_FALSE, a name not among the codes, is refused.
            if (!sources.userNumberOf || sources.userNumberOf(name, &id) != S_OK) return kBadUserOrCode;
            *user = id;
            return S_OK;
        }
    }
    // Without a reader, anything that is not a live cookie is refused.
    if (!sources.readCode) return kBadUserOrCode;
    return FindUserByCode(codeOrCookie, sources.codeCount, sources.readCode, user);
}

std::wstring BuiltInLoginCode() {
    wchar_t buf[64] = {};
    // RegGetValueW takes the size in bytes: 64 characters are 128 bytes.
    DWORD size = sizeof buf;
    LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, kControllerSettingsKey, kBuiltInLoginCodeValue, RRF_RT_REG_SZ, nullptr,
                           buf, &size);
    // A missing key or value, a wrong type or a value too long for the buffer all give the factory
    // code.
    return rc == ERROR_SUCCESS ? buf : kFactoryBuiltInLoginCode;
}
