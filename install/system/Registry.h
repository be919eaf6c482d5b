// Reading registry strings into the program's fixed-size text buffers.
#pragma once
#include <windows.h>
#include <string>

namespace velmora {
namespace setup {

// A string value (REG_SZ or REG_EXPAND_SZ, taken as it stands) of at most 260 characters; false
// when the key or value is missing, of another type or longer.
bool ReadRegistryString(HKEY key, const wchar_t* name, std::wstring* value);
bool ReadRegistryString(HKEY root, const wchar_t* path, const wchar_t* name, std::wstring* value);

}  // namespace setup
}  // namespace velmora
