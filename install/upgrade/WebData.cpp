/*
 * Keeps the rss and channels data files and the video recordings across an upgrade that removes
 * the old version first. BackupWebData must run before removal, writing a save copy beside each
 * data file. RestoreWebData runs afterwards: it moves those copies into the new web folder and,
 * only when SameFolder finds the two folders different, moves the recordings and clears the old
 * video folder.
 */
#include "WebData.h"
#include "com/Holders.h"

#include <cwchar>
#include <vector>

namespace velmora {
namespace setup {

namespace {

struct DataFileName {
    const wchar_t* file;
    const wchar_t* saved;
};
// Each name starts with a backslash, so the web folder must be given without a trailing separator.
const DataFileName kWebDataFiles[] = {
    {L"\\rss.xml", L"\\rss_save.xml"},
    {L"\\channels.xml", L"\\channels_save.xml"},
};

// MOVEFILE_COPY_ALLOWED lets a move cross volumes by copying and then deleting the source.
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;

bool FolderIdentity(const std::wstring& folder, BY_HANDLE_FILE_INFORMATION* info) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory, and access 0 asks only for its
    // metadata.
    UniqueHandle handle(CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle && GetFileInformationByHandle(handle.Get(), info);
}

std::wstring NormalizedFolder(const std::wstring& folder) {
    wchar_t full[MAX_PATH * 2];
    DWORD n = GetFullPathNameW(folder.c_str(), MAX_PATH * 2, full, nullptr);
    std::wstring result = (n > 0 && n < MAX_PATH * 2) ? std::wstring(full, n) : folder;
    while (result.size() > 3 && (result.back() == L'\\' || result.back() == L'/')) result.pop_back();
    return result;
}

}  // namespace

bool IsFolderEntry(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool SameFolder(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION ia = {}, ib = {};
    if (FolderIdentity(a, &ia) && FolderIdentity(b, &ib))
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
               ia.nFileIndexLow == ib.nFileIndexLow;
    // Used when either folder cannot be opened, for example when it no longer exists; the
    // comparison ignores case.
    return CompareStringOrdinal(NormalizedFolder(a).c_str(), -1, NormalizedFolder(b).c_str(), -1, TRUE) ==
           CSTR_EQUAL;
}

void BackupWebData(const std::wstring& webFolder) {
    for (const DataFileName& f : kWebDataFiles) {
        std::wstring saved = webFolder + f.saved;
        // Deleting the save copy means a failed copy leaves nothing to restore.
        if (!CopyFileW((webFolder + f.file).c_str(), saved.c_str(), FALSE)) DeleteFileW(saved.c_str());
    }
}

void RestoreWebData(const std::wstring& oldFolder, const std::wstring& newFolder) {
    for (const DataFileName& f : kWebDataFiles)
        MoveFileExW((oldFolder + f.saved).c_str(), (newFolder + f.file).c_str(), kMoveFlags);

    // One folder written two ways: its recordings and its welcome clip are where they belong.
    if (SameFolder(oldFolder, newFolder)) return;
    const std::wstring oldVideo = oldFolder + L"\\Video\\";
    const std::wstring newVideo = newFolder + L"\\Video\\";
    // The listing is read whole before anything moves out of the folder.
    std::vector<std::wstring> recordings;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((oldVideo + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (IsFolderEntry(entry.dwFileAttributes) || std::wcscmp(entry.cFileName, kWelcomeVideo) == 0) continue;
            recordings.push_back(entry.cFileName);
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    for (const std::wstring& name : recordings) {
        std::wstring from = oldVideo + name, to = newVideo + name;
        // Skips a move only when the two path strings are exactly equal.
        if (from != to) MoveFileExW(from.c_str(), to.c_str(), kMoveFlags);
    }
    // The new installation brings its own welcome clip; the old folder goes only when empty.
    DeleteFileW((oldVideo + kWelcomeVideo).c_str());
    // RemoveDirectoryW fails on a folder that still holds files, so leftovers keep the folder in
    // place.
    RemoveDirectoryW((oldFolder + L"\\Video").c_str());
}

}  // namespace setup
}  // namespace velmora
