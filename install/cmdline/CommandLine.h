// The set-up program's own command-line tokenizer and its switches.
#pragma once
#include <string>
#include <vector>

namespace velmora {
namespace setup {

// Splits a command line into tokens. A token that starts with a double quote runs to the first
// double quote followed by white space or by the end of the text (an unclosed one to the end);
// any other token ends at white space. Scanning stops at the terminator.
std::vector<std::wstring> TokenizeCommandLine(const wchar_t* text);

enum class SetupSwitch { None, Kestrane, Velmora, Both, Extras, RunOnce, Unknown };

// Only the second token counts, compared with case.
SetupSwitch ParseSetupSwitch(const std::vector<std::wstring>& tokens);

}  // namespace setup
}  // namespace velmora
