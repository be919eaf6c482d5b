// Test hooks: see PlatformSeams.h.
#include "PlatformSeams.h"
#include "com/CallerAccess.h"
#include "com/Holders.h"

namespace velmora {
namespace seams {

#ifdef VELMORA_TEST_SEAMS
namespace {

constexpr const char kCommandLogSetting[] = "VELMORA_COMMAND_LOG";
constexpr const char kEventLogSetting[] = "VELMORA_EVENT_LOG";
constexpr const char kNotAdministratorSetting[] = "VELMORA_NOT_ADMINISTRATOR";
constexpr const char kTestSettingsKey[] = "SOFTWARE\\Corvella\\Velmora\\Test";

// The environment wins over the registry key. A variable that fits in buf gives the value, and a
// longer one falls through to the registry.
bool ReadSetting(const char* name, std::string* value) {
    char buf[MAX_PATH * 2];
    // Cleared first so that a zero result with any error other than ERROR_ENVVAR_NOT_FOUND marks a
    // variable that is set but empty.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    if (n > 0 && n < sizeof buf) {
        value->assign(buf, n);
        return true;
    }
    // Set but empty: off, whatever the registry says.
    if (n == 0 && GetLastError() != ERROR_ENVVAR_NOT_FOUND) return false;
    UniqueHKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestSettingsKey, 0, KEY_QUERY_VALUE, key.Receive()) != ERROR_SUCCESS)
        return false;
    // One byte is held back so buf[size] can always take a terminator. A size of 0 or 1 is an
    // empty string and counts as not set.
    DWORD type = 0, size = sizeof buf - 1;
    if (RegQueryValueExA(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
        type != REG_SZ || size <= 1)
        return false;
    buf[size] = '\0';
    value->assign(buf);
    return !value->empty();
}

// Appends line and a newline to the file the setting names, creating the file when it is missing.
// Returns false when the setting is off, the file does not open or not every byte was written.
bool AppendLine(const char* setting, const std::string& line) {
    std::string path;
    if (!ReadSetting(setting, &path)) return false;
    // Shared for writing: registration, the service and the tests may all hold it.
    UniqueHandle file(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    std::string text = line + "\n";
    DWORD written = 0;
    return WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

bool CallerRefused() {
    std::string value;
    // Any non-empty value refuses the caller, whatever its text.
    return ReadSetting(kNotAdministratorSetting, &value);
}

}  // namespace

bool RecordCommand(const std::string& line) { return AppendLine(kCommandLogSetting, line); }
bool RecordEvent(const std::string& line) { return AppendLine(kEventLogSetting, line); }
void HookAdministratorCheck() { SetAdministratorRefusalForTests(&CallerRefused); }

#else

bool RecordCommand(const std::string&) { return false; }
bool RecordEvent(const std::string&) { return false; }
void HookAdministratorCheck() {}

#endif

}  // namespace seams
}  // namespace velmora
