// The rule file RULEINFO.DAT beside the module: a compound file with one stream "EventRules".
// It is opened exclusively for one read or one write at a time. A new file is readable and
// writable by SYSTEM and Administrators only: actions keep their settings (a mail password
// among them) in it in the clear.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

constexpr wchar_t kRuleFileName[] = L"RULEINFO.DAT";
constexpr wchar_t kRuleStreamName[] = L"EventRules";

// The folder of `module` followed by RULEINFO.DAT; E_FAIL when it does not fit in MAX_PATH.
HRESULT RuleFilePath(HMODULE module, std::wstring* path);
// The whole stream; a missing file is created with an empty stream.
HRESULT ReadRuleFile(const std::wstring& path, std::vector<BYTE>* bytes);
// Replaces the stream's contents with `bytes` in one transaction: a write that fails
// half-way leaves the file as it was.
HRESULT WriteRuleFile(const std::wstring& path, const std::vector<BYTE>& bytes);

// A rule file whose records did not all read is kept beside it as it was found, under the first
// free name of RULEINFO.BAD, RULEINFO.1.BAD, ..., RULEINFO.99.BAD; no file there is written over.
// A copy whose stream holds every one of `unread` already is the one kept (a record kept unread
// in the file is not copied again at every start). *name: the copy's name.
HRESULT SetRuleFileAside(const std::wstring& path, const std::vector<std::vector<BYTE>>& unread, std::wstring* name);
