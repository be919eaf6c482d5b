// Test hook of the set-up program's message boxes. It exists only in test builds
// (VELMORA_TEST_SEAMS: bin/testbuild/install.exe); in the shipped program it answers "not set"
// and every message box is shown.
//
// In a test build, when the environment variable VELMORA_SETUP_MESSAGES names a file, each
// message box is written to it as one line "caption|text|buttons|owner" (line feeds of the text
// as "\n", buttons "OK" or "YESNO", owner "none" or "desktop") instead of being shown, and is
// answered with VELMORA_SETUP_ANSWER ("YES" or "NO"; OK boxes get OK).
#pragma once
#include <windows.h>

namespace velmora {
namespace setup {
namespace seams {

bool AnswerMessage(HWND owner, const wchar_t* text, const wchar_t* caption, UINT buttons, int* answer);

}  // namespace seams
}  // namespace setup
}  // namespace velmora
