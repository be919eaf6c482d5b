#include "Registry.h"
#include "Paths.h"
#include "com/Holders.h"

namespace velmora {
namespace setup {

bool ReadRegistryString(HKEY key, const wchar_t* name, std::wstring* value) {
    // One character more than the buffer so that a value without its terminator still ends.
    wchar_t buffer[kTextBuffer + 1] = {};
    DWORD type = 0, size = kTextBuffer * sizeof(wchar_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    size_t chars = size / sizeof(wchar_t);
    buffer[chars < kTextBuffer ? chars : kTextBuffer] = L'\0';
    // A value that fills the whole buffer without a terminator is longer than a path may be.
    if (chars == kTextBuffer && buffer[kTextBuffer - 1] != L'\0') return false;
    value->assign(buffer);
    return true;
}

bool ReadRegistryString(HKEY root, const wchar_t* path, const wchar_t* name, std::wstring* value) {
    UniqueHKey key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return false;
    return ReadRegistryString(key.Get(), name, value);
}

}  // namespace setup
}  // namespace velmora
