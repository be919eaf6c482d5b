// The persisted names of the event manager: one constant per name text, shared by every
// property map that names the value.
#pragma once
#include <windows.h>

// Rules (upper case).
extern const wchar_t kPersistedRuleName[];
extern const wchar_t kPersistedRuleEnabled[];
extern const wchar_t kPersistedRuleEvent[];
extern const wchar_t kPersistedRuleEventHandler[];
extern const wchar_t kPersistedRuleRangeBegin[];
extern const wchar_t kPersistedRuleRangeEnd[];
extern const wchar_t kPersistedRuleLastOccurred[];

// Conditions (mixed case, but the security kind's, which are upper case).
extern const wchar_t kPersistedCondAlarmType[];
extern const wchar_t kPersistedCondArea[];
extern const wchar_t kPersistedCondState[];
extern const wchar_t kPersistedCondButton[];
extern const wchar_t kPersistedCondHouseCode[];
extern const wchar_t kPersistedCondUnit[];
extern const wchar_t kPersistedCondAllUnits[];
extern const wchar_t kPersistedCondZone[];
extern const wchar_t kPersistedCondSecurityMode[];
extern const wchar_t kPersistedCondSecurityArea[];
extern const wchar_t kPersistedCondSecurityCode[];

// E-mail actions (mixed case).
extern const wchar_t kPersistedEmailName[];
extern const wchar_t kPersistedEmailSMTPServer[];
extern const wchar_t kPersistedEmailType[];
extern const wchar_t kPersistedEmailSMTPServerPort[];
extern const wchar_t kPersistedEmailUserName[];
extern const wchar_t kPersistedEmailPassword[];
