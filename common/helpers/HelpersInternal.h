// Pieces the helper sources share; not part of the helpers' interface.
#pragma once
#include <windows.h>
#include <cstddef>

namespace velmora::helpers_detail {

// Copies (append == false) or appends `text` into `buffer` of `size` characters, always
// terminating; a text that does not fit is cut and ERROR_INSUFFICIENT_BUFFER returned.
HRESULT BoundedCopy(char* buffer, size_t size, const char* text, bool append);

// Folder of `module`'s file with its trailing backslash ("C:\dir\"), or empty when the
// file name has no backslash.
HRESULT GetModuleFolder(HMODULE module, char* folder, size_t size);

// A string value (REG_SZ, or REG_EXPAND_SZ expanded) of an HKLM key; false when the key or
// value is missing, empty, not a string or too long.
bool ReadMachineString(const char* keyPath, const char* valueName, char* text, size_t size);

}  // namespace velmora::helpers_detail
