/*
 * Reads and writes values of the video settings key as strings in the thread's ANSI code page and
 * as DWORDs. A read returns false and leaves *out untouched when the value is missing, which is
 * silent, or unusable, which is logged with the registry status and the caller's feature. Writes
 * return the registry status and log nothing.
 */
#include "TunerSettings.h"
#include "EncoderTuner.h"

#include <string>

namespace vistrel {

namespace {
void LogBadValue(const char* feature, const char* name, LONG status) {
    std::string text = std::string("Settings: the value ") + name + " has the wrong type or length and was not read";
    LogDriverError(feature, text.c_str(), HRESULT_FROM_WIN32(status), LogText::ResourceLibrary);
}
}  // namespace

bool ReadSettingString(HKEY key, const char* name, velmora::Bstr* out, const char* feature) {
    // Room for 127 characters and a terminator; RegQueryValueExA returns ERROR_MORE_DATA for
    // longer data, which is logged.
    char buf[kSettingStringBytes];
    DWORD type = 0, size = sizeof buf;
    LONG status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    // A readable value of another type is logged as ERROR_INVALID_DATATYPE.
    if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) status = ERROR_INVALID_DATATYPE;
    if (status != ERROR_SUCCESS) {
        LogBadValue(feature, name, status);
        return false;
    }
    // The stored text may lack its terminator.
    size_t len = 0;
    while (len < size && buf[len]) ++len;
    // A full buffer with no terminator inside it is rejected: 128 characters without a terminator
    // fail, while 127 characters with one pass.
    if (len == size && size == sizeof buf) {
        LogBadValue(feature, name, ERROR_MORE_DATA);
        return false;
    }
    // An empty string gives n of 0 and an empty, non-null Bstr.
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, buf, static_cast<int>(len), nullptr, 0);
    std::wstring wide(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, buf, static_cast<int>(len), &wide[0], n);
    velmora::Bstr value(wide.c_str(), static_cast<UINT>(wide.size()));
    // A failed allocation returns false without a log entry.
    if (!value.Get()) return false;
    *out = std::move(value);
    return true;
}

bool ReadSettingDword(HKEY key, const char* name, DWORD* out, const char* feature) {
    DWORD value = 0, type = 0, size = sizeof value;
    LONG status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    // Only a REG_DWORD of exactly four bytes is taken.
    if (status == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)) status = ERROR_INVALID_DATATYPE;
    if (status != ERROR_SUCCESS) {
        LogBadValue(feature, name, status);
        return false;
    }
    *out = value;
    return true;
}

LONG WriteSettingString(HKEY key, const char* name, BSTR value) {
    // A null BSTR has length 0, so it writes an empty string.
    UINT len = SysStringLen(value);
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, value, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string ansi(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_THREAD_ACP, 0, value, static_cast<int>(len), &ansi[0], n, nullptr, nullptr);
    // The written size includes the terminator.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(ansi.c_str()),
                          static_cast<DWORD>(ansi.size() + 1));
}

LONG WriteSettingDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace vistrel
