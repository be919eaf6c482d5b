// Files and folders of the set-up tests' media and install folders.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace install_test {

// Two passes: the first call, without a buffer, returns the UTF-8 byte count; the second fills a
// string of exactly that size. The explicit length leaves the terminator out, and an empty input
// gives n = 0 and an empty result.
inline std::string Narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// The whole file, or "(missing)".
inline std::string Read(const std::wstring& path) {
    // Sharing read, write and delete lets it read logs that another process still holds open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A readable marker instead of an error, so EXPECT_EQ shows "(missing)" as the differing
    // value.
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    CloseHandle(file);
    return text;
}

inline void Write(const std::wstring& path, const std::string& text) {
    // CREATE_ALWAYS replaces any existing file with the new contents.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// Removes `folder` with everything in it, read-only entries too.
inline void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW e;
    // If the folder does not exist, this fails and the removal calls below fail quietly, so
    // callers may pass absent folders.
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &e);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = e.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = folder + L"\\" + name;
            // Read-only entries cannot be deleted, so the attribute is cleared first; subfolders
            // are emptied by the recursive call before their own removal.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL | (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY));
            if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(h, &e));
        FindClose(h);
    }
    // The folder's own read-only attribute is cleared too before it is removed.
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    RemoveDirectoryW(folder.c_str());
}

}  // namespace install_test
