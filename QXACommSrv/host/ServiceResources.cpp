/*
 * Copies a string straight from the resource library, using LoadStringW's read-only-pointer mode.
 */
#include "ServiceResources.h"

std::wstring LoadServiceString(UINT id) {
    const wchar_t* text = nullptr;
    int n = LoadStringW(ServiceResourceModule(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 ? std::wstring(text, n) : std::wstring();
}
