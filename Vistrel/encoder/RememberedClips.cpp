#include "RememberedClips.h"
#include "ClipNames.h"
#include "EncoderTuner.h"
#include "com/Holders.h"

#include <windows.h>

#include <vector>

namespace vistrel {

using velmora::UniqueHKey;

namespace {

// The file name an archive is written under: kArchiveFileName, or NumberedName's form of it
// ("<base> (<n>)<extension>", n from 2).
bool IsArchiveFileName(const std::string& name) {
    if (_stricmp(name.c_str(), kArchiveFileName) == 0) return true;
    const std::string archive = kArchiveFileName;
    const size_t dot = archive.find_last_of('.');
    const std::string head = archive.substr(0, dot) + " (", tail = ")" + archive.substr(dot);
    if (name.size() <= head.size() + tail.size() || _strnicmp(name.c_str(), head.c_str(), head.size()) != 0 ||
        _stricmp(name.c_str() + name.size() - tail.size(), tail.c_str()) != 0)
        return false;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.size() > 9 || digits[0] == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return std::stoul(digits) >= 2;
}

struct Remembered {
    std::string archive, target;
};

std::vector<Remembered> ReadRemembered() {
    std::vector<Remembered> list;
    UniqueHKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUnnamedClipsKey, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return list;
    for (DWORD i = 0;; ++i) {
        char name[MAX_PATH + 1], data[MAX_PATH + 1];
        DWORD nameLength = sizeof name, type = 0, size = sizeof data - 1;
        const LONG status = RegEnumValueA(key.Get(), i, name, &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // Longer than any clip's path: no recording of ours.
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) break;
        data[size] = '\0';
        list.push_back({std::string(name, nameLength), type == REG_SZ ? std::string(data) : std::string()});
    }
    return list;
}

}  // namespace

void RememberClip(const std::string& archive, const std::string& target) {
    UniqueHKey key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUnnamedClipsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Receive(),
                        nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key.Get(), archive.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(target.c_str()),
                   static_cast<DWORD>(target.size() + 1));
}

void ForgetClip(const std::string& archive) {
    UniqueHKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUnnamedClipsKey, 0, KEY_SET_VALUE, key.Receive()) == ERROR_SUCCESS)
        RegDeleteValueA(key.Get(), archive.c_str());
}

void KeepRememberedClips() {
    UniqueHKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUnnamedClipsKey, 0, KEY_READ, key.Receive()) == ERROR_SUCCESS)
        RegFlushKey(key.Get());
}

void NameRememberedClips(const char* feature) {
    for (const Remembered& clip : ReadRemembered()) {
        const std::string& archive = clip.archive;
        const std::string& target = clip.target;
        // Only an archive of ours, named into its own folder, is moved.
        const bool sound = !target.empty() && target.size() <= kMaxClipPath && archive.size() <= kMaxClipPath &&
                           IsArchiveFileName(FileNameOf(archive)) && !FileNameOf(target).empty() &&
                           _stricmp(FolderOf(archive).c_str(), FolderOf(target).c_str()) == 0 &&
                           _stricmp(archive.c_str(), target.c_str()) != 0;
        if (!sound) {
            const std::string text = "Clip name: the remembered entry " + archive + " names no clip and is dropped";
            LogDriverError(feature, text.c_str(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), LogText::ResourceLibrary);
            ForgetClip(archive);
            continue;
        }
        // Its archive is gone (named meanwhile, or nothing was recorded): nothing to name.
        if (GetFileAttributesA(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
            ForgetClip(archive);
            continue;
        }
        std::string named = target;
        DWORD error = ERROR_SUCCESS;
        if (!MoveFileA(archive.c_str(), target.c_str())) {
            error = GetLastError();
            named.clear();
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
                named = MoveToNumberedName(archive, target, nullptr);
                if (named.empty()) error = GetLastError();
            }
        }
        if (named.empty()) {
            const std::string text = "Clip name: " + FileNameOf(target) +
                                     " could not be given at the start; the recording stays as " + FileNameOf(archive) +
                                     " until the next start";
            LogDriverError(feature, text.c_str(), HRESULT_FROM_WIN32(error), LogText::ResourceLibrary);
            continue;
        }
        ForgetClip(archive);
        const std::string text = "Clip name: the recording kept as " + FileNameOf(archive) +
                                 " since the last stop is named " + FileNameOf(named) +
                                 (named == target ? "" : " (" + FileNameOf(target) + " is taken)");
        LogDriverError(feature, text.c_str(), HRESULT_FROM_WIN32(error), LogText::ResourceLibrary);
    }
}

}  // namespace vistrel
