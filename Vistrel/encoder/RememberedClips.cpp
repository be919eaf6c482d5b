/*
 * Keeps the list of clips still waiting for their names in the registry and names them at a start.
 * RememberClip and ForgetClip add and delete one entry, keyed by the archive's path, and
 * KeepRememberedClips flushes the key. NameRememberedClips reads all entries at once through
 * ReadRemembered, so deleting entries as it goes does not disturb the enumeration. It checks each
 * one, then moves the archive to its target or a numbered free name. An entry is forgotten once
 * named, or when it is unusable or its archive is gone; one whose move fails stays listed.
 */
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
    // Matching ignores case. For an archive name "<base><ext>", "<base> (12)<ext>" passes, while
    // "(1)", "(02)", "()", more than nine digits, or anything but digits between the brackets
    // fail.
    if (_stricmp(name.c_str(), kArchiveFileName) == 0) return true;
    const std::string archive = kArchiveFileName;
    const size_t dot = archive.find_last_of('.');
    const std::string head = archive.substr(0, dot) + " (", tail = ")" + archive.substr(dot);
    // The name must be longer than head and tail together, so at least one digit lies between them
    // and digits[0] exists.
    if (name.size() <= head.size() + tail.size() || _strnicmp(name.c_str(), head.c_str(), head.size()) != 0 ||
        _stricmp(name.c_str() + name.size() - tail.size(), tail.c_str()) != 0)
        return false;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    // Nine digits at most keeps the value under a billion, inside what std::stoul returns here.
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
        // 16384 characters holds the longest registry value name and its terminator; the data
        // buffer leaves one byte for a terminator, as size is one less.
        char name[16384], data[MAX_PATH + 1];
        DWORD nameLength = sizeof name, type = 0, size = sizeof data - 1;
        LONG status = RegEnumValueA(key.Get(), i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        // Any other enumeration error ends the read, so the entries after it are left for a later
        // start.
        if (status == ERROR_NO_MORE_ITEMS) break;
        // The data is too long for the buffer: the name alone is read again so the entry can still
        // be dropped.
        if (status == ERROR_MORE_DATA) {
            // Longer than any clip's path: listed without a name, so that it is dropped.
            nameLength = sizeof name;
            status = RegEnumValueA(key.Get(), i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) break;
            list.push_back({std::string(name, nameLength), std::string()});
            continue;
        }
        if (status != ERROR_SUCCESS) break;
        data[size] = '\0';
        // Data that is not REG_SZ gives an empty target, which NameRememberedClips drops as
        // unsound.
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
    // The value name is the archive path and the data the target path with its terminator; a
    // failure to open or write is silent.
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
    // Without the video folder no entry can be told sound: they wait for a start that has it.
    std::string videoFolder;
    // Without the video folder the whole list is left untouched.
    if (FAILED(VideoFolderPath(&videoFolder))) return;
    for (const Remembered& clip : ReadRemembered()) {
        // The list lies outside the process: only an archive of ours in the video folder, to be
        // named there under a plain file name, is taken; anything else is no recording of ours.
        const std::string archive = ClipPathInFolder(clip.archive, videoFolder);
        const std::string target = ClipPathInFolder(clip.target, videoFolder);
        const bool sound = !archive.empty() && !target.empty() && IsArchiveFileName(FileNameOf(archive)) &&
                           _stricmp(archive.c_str(), target.c_str()) != 0;
        if (!sound) {
            const std::string text = "Clip name: the remembered entry " + clip.archive + " (to be named " + clip.target +
                                     ") names no clip of the video folder " + videoFolder + " and is dropped";
            LogDriverError(feature, text.c_str(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), LogText::ResourceLibrary);
            ForgetClip(clip.archive);
            continue;
        }
        // Its archive is gone (named meanwhile, or nothing was recorded): nothing to name.
        if (GetFileAttributesA(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
            ForgetClip(clip.archive);
            continue;
        }
        // An empty result means the move failed; the entry stays listed for the next start.
        const std::string named = MoveToFreeName(archive, target, nullptr);
        if (named.empty()) {
            // The error is read right away, before the string building below can change it.
            const DWORD error = GetLastError();
            const std::string text = "Clip name: " + FileNameOf(target) +
                                     " could not be given at the start; the recording stays as " + FileNameOf(archive) +
                                     " until the next start";
            LogDriverError(feature, text.c_str(), HRESULT_FROM_WIN32(error), LogText::ResourceLibrary);
            continue;
        }
        ForgetClip(clip.archive);
        // A numbered name means the target was taken; that case is logged with
        // ERROR_ALREADY_EXISTS, a plain rename with S_OK.
        const bool numbered = named != target;
        const std::string text = "Clip name: the recording kept as " + FileNameOf(archive) +
                                 " since the last stop is named " + FileNameOf(named) +
                                 (numbered ? " (" + FileNameOf(target) + " is taken)" : "");
        LogDriverError(feature, text.c_str(), numbered ? HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) : S_OK,
                       LogText::ResourceLibrary);
    }
}

}  // namespace vistrel
