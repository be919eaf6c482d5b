// Values of the video settings key. A value of the wrong type or length is not taken (the member
// keeps what it held) and is logged; a string value longer than 127 bytes does not read.
#pragma once
#include "com/Holders.h"

namespace vistrel {

constexpr DWORD kSettingStringBytes = 128;

// False when the value is missing or not usable; a value present but unusable is logged with
// `feature`.
bool ReadSettingString(HKEY key, const char* name, velmora::Bstr* out, const char* feature);
bool ReadSettingDword(HKEY key, const char* name, DWORD* out, const char* feature);
// ANSI text in the thread's code page.
LONG WriteSettingString(HKEY key, const char* name, BSTR value);
LONG WriteSettingDword(HKEY key, const char* name, DWORD value);

}  // namespace vistrel
