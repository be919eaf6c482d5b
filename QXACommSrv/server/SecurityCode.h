// Which controller user an element command runs for: a security code, or a session cookie.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <functional>

// The failure of a code check that finds no user (unknown code or cookie, or an argument that
// does not convert to text).
constexpr HRESULT kBadUserOrCode = static_cast<HRESULT>(0xC0000005);

// Model classes 9 and 10 run every command as user 1, whatever the argument. Otherwise a session
// cookie gives its session's user and renews the session (an expired one is refused with
// 0xC0000006); failing that, the argument's text is compared exactly with the controller's user
// codes, and code i gives user i + 1.
HRESULT CheckSecurityCode(VARIANT codeOrCookie, BYTE* user);

// The code route over any source of the user codes: readCode(i, text) gives code i (0-based) as
// SystemParametersInfo kind 3 does. The first of codeCount codes whose text equals code's
// exactly (case and leading zeros included) gives user i + 1; none gives kBadUserOrCode.
using UserCodeReader = std::function<HRESULT(USHORT index, VARIANT* text)>;
HRESULT FindUserByCode(const VARIANT& code, ULONG codeCount, const UserCodeReader& readCode, BYTE* user);
