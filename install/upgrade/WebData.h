// The web data files across an upgrade that removes the old version first: saved beside
// themselves before, moved into the new web folder after.
#pragma once
#include <windows.h>
#include <string>

namespace velmora {
namespace setup {

// The welcome clip that every installation brings along; it is never carried over.
constexpr wchar_t kWelcomeVideo[] = L"User_010102020000_Welcome.wmv";

// Copies "rss.xml" and "channels.xml" to "rss_save.xml" and "channels_save.xml" in that folder.
// A file that cannot be copied leaves no save copy behind, so that a stale one from an earlier
// run is never put back in its place.
void BackupWebData(const std::wstring& webFolder);

// Moves the save copies of the old web folder into the new one under their own names, and the
// recordings of the old "\Video" folder into the new one (folders and the welcome clip stay).
// A file that cannot be moved stays where it was. When the folders differ, the old welcome clip
// is deleted and the old video folder removed if nothing else is left in it.
void RestoreWebData(const std::wstring& oldFolder, const std::wstring& newFolder);

// An entry of a folder listing is a folder whenever its directory bit is set, whatever else.
bool IsFolderEntry(DWORD attributes);

// The same folder, also when the two paths are written differently.
bool SameFolder(const std::wstring& a, const std::wstring& b);

}  // namespace setup
}  // namespace velmora
