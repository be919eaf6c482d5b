// File names that reach the video folder from outside (a rule's name, RecordStart's argument):
// reduced to one plain file name, so that a recording can land nowhere but in the video folder.
#pragma once
#include <functional>
#include <string>

namespace vistrel {

// The longest full path a clip may have (MAX_PATH less the terminator).
constexpr size_t kMaxClipPath = 259;

// Separators, the drive colon, wildcards, quotes, angle brackets, bars and control characters
// become '_'; trailing dots and blanks go (the file system would drop them); a device name
// (CON, NUL, COM1, ...) before the first dot gets a leading '_'. A name of nothing but dots and
// blanks (".", "..") gives an empty result, which callers refuse.
std::wstring ReducedFileName(const std::wstring& name);

// ReducedFileName in the ANSI code page (a character it lacks becomes '_'), or "" when the result
// would be empty or `folder` + name would exceed kMaxClipPath. *tooLong says which.
std::string ClipPathName(const std::string& folder, const wchar_t* name, bool* tooLong);

// The n-th name of a series: "clip.wmv", 2 -> "clip (2).wmv"; a name without an extension gets
// the number at its end.
std::string NumberedName(const std::string& name, unsigned n);

// The file name at the end of a full path, and the folder before it (ending with its backslash).
std::string FileNameOf(const std::string& path);
std::string FolderOf(const std::string& path);

// Moves the file `from` to the first numbered name of the full path `to` ("clip (2).wmv", ...) that
// no file lies under and that `taken` leaves free; never over a file. Gives the path it got, or ""
// with GetLastError telling why.
std::string MoveToNumberedName(const std::string& from, const std::string& to,
                               const std::function<bool(const std::string&)>& taken);

// Moves the file `from` to the full path `to`, or, when a file already lies there, to the first
// numbered name free beside it (MoveToNumberedName): a clip never replaces another, not even one
// of the same name (a rule's clip name repeats when the clock goes back an hour). Gives the path
// it got, or "" with GetLastError telling why.
std::string MoveToFreeName(const std::string& from, const std::string& to,
                           const std::function<bool(const std::string&)>& taken);

// The full path of `path` when it names a plain file directly inside `folder`, else "": both are
// made absolute and normalised ('/' and '\' alike, "." and ".." resolved, a relative path taken
// from the current folder) and the folders compared without regard to case; the file name must be
// one the file system keeps as it stands (no separator, stream or drive colon, wildcard, device
// name, trailing dot or blank, nor "." or "..") and the path no longer than kMaxClipPath.
std::string ClipPathInFolder(const std::string& path, const std::string& folder);

}  // namespace vistrel
