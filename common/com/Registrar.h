// Table-driven registration: a registry script, kept as a "REGISTRY" resource of the module,
// run forwards to register and backwards to unregister.
//
// One entry a line; tokens are bare words or 'quoted text' ('' inside quotes is one '), and a
// bare = separates. %NAME% inside a token is replaced from the replacement list (MODULE, the
// module's full path, is always there) after the line is split: the value becomes literal text
// of that token whatever it holds (quotes, blanks, =, %, #). %% is one %.
//
//   key      ROOT\path [= 'default value']   create; removed with its subtree on unregister
//   forcekey ROOT\path [= 'default value']   removed with its subtree first, then created
//   keepkey  ROOT\path                       created, never removed
//   val      ROOT\path 'name' = s 'text'     a value (s string, d DWORD, x hex bytes); removed on unregister
//   delval   ROOT\path 'name'                the value is deleted on register; nothing on unregister
//
// ROOT is HKCR, HKLM or HKCU. Lines starting with # are comments. Every line is read first: a
// malformed line, bad data or an unknown %NAME% fails the script (E_INVALIDARG) before anything
// is written. Registering stops at the first key or value that cannot be written.
#pragma once
#include "Holders.h"
#include <string>
#include <vector>

namespace velmora {

struct Replacement {
    std::wstring name;
    std::wstring value;
};

HRESULT RunRegistryScriptText(const std::string& script, bool doRegister, const std::vector<Replacement>& replacements);
HRESULT RunRegistryScript(HMODULE module, UINT resourceId, bool doRegister, std::vector<Replacement> replacements = {});

std::wstring GuidString(REFGUID guid);  // "{...}" in upper case
std::wstring ModulePath(HMODULE module);

}  // namespace velmora
