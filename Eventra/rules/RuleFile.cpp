/*
 * Reads and writes the rule file, a compound file beside the module holding one stream named
 * kRuleStreamName, and keeps copies of damaged files aside. Reading and writing both open the file
 * through OpenRuleStorage, which creates a missing file (admin-only) or stream and opens in
 * transacted, exclusive mode, so a write reaches the disk only at the final Commit.
 * SetRuleFileAside copies the file's raw bytes under a numbered name, reusing an existing copy
 * that already contains every unread record.
 */
#include "RuleFile.h"
#include "com/Holders.h"
#include "PersistStream.h"
#include "helpers/CommonHelpers.h"

#include <objbase.h>

#include <algorithm>

using velmora::ComPtr;

namespace {

HRESULT OpenRuleStorage(const std::wstring& path, DWORD mode, ComPtr<IStorage>* storage, ComPtr<IStream>* stream) {
    HRESULT hr = StgOpenStorage(path.c_str(), nullptr, mode, nullptr, 0, storage->Receive());
    if (hr == STG_E_FILENOTFOUND) {
        // The admin-only file is made first and then overwritten as a docfile; if that fails it is
        // deleted so no empty file is left behind.
        RETURN_IF_FAILED(velmora::CreateAdminOnlyFile(path.c_str()));
        hr = StgCreateDocfile(path.c_str(), mode | STGM_CREATE, 0, storage->Receive());
        if (FAILED(hr)) DeleteFileW(path.c_str());
    }
    RETURN_IF_FAILED(hr);
    const DWORD streamMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    hr = (*storage)->OpenStream(kRuleStreamName, nullptr, streamMode, 0, stream->Receive());
    if (hr == STG_E_FILENOTFOUND) {
        hr = (*storage)->CreateStream(kRuleStreamName, streamMode | STGM_CREATE, 0, 0, stream->Receive());
        // In transacted mode a newly created stream would otherwise be lost, even when the caller
        // only reads.
        if (SUCCEEDED(hr) && (mode & STGM_TRANSACTED)) hr = (*storage)->Commit(STGC_DEFAULT);
    }
    // Neither pointer is handed back half-opened.
    if (FAILED(hr)) {
        stream->Reset();
        storage->Reset();
    }
    return hr;
}

// Whether the stream of the rule file copy at `path` holds every one of `records`.
bool CopyHolds(const std::wstring& path, const std::vector<std::vector<BYTE>>& records) {
    ComPtr<IStorage> storage;
    ComPtr<IStream> stream;
    if (FAILED(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED, nullptr, 0,
                              storage.Receive())) ||
        FAILED(storage->OpenStream(kRuleStreamName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Receive())))
        return false;
    STATSTG stat = {};
    // Streams larger than 0x7FFFFFFF bytes are treated as not holding the records, which keeps the
    // size valid as the ULONG count of the read.
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > 0x7FFFFFFF) return false;
    std::vector<BYTE> held(static_cast<size_t>(stat.cbSize.QuadPart));
    if (!held.empty() && ReadStreamBytes(stream.Get(), held.data(), static_cast<ULONG>(held.size())) != S_OK)
        return false;
    for (const std::vector<BYTE>& record : records)
        if (std::search(held.begin(), held.end(), record.begin(), record.end()) == held.end()) return false;
    return true;
}

}  // namespace

// For "C:\svc\RULEINFO.DAT" the folder is "C:\svc\"; a path without a backslash gives an empty
// folder, so copies are placed beside the relative name.
HRESULT SetRuleFileAside(const std::wstring& path, const std::vector<std::vector<BYTE>>& unread, std::wstring* name) {
    const size_t slash = path.rfind(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    std::vector<BYTE> found;
    // The raw file bytes are read rather than the stream, so a file that no longer opens as
    // storage can still be copied.
    RETURN_IF_FAILED(velmora::ReadWholeFile(path, &found));
    // Names are tried for n = 0, 1, ... until DamagedCopyName gives an empty one. An existing copy
    // that already holds the unread records ends the search with that name, so repeated failures
    // do not pile up copies; other existing names are skipped.
    for (int n = 0;; ++n) {
        *name = velmora::DamagedCopyName(L"RULEINFO", n);
        if (name->empty()) break;
        const std::wstring copy = folder + *name;
        if (copy.size() >= MAX_PATH) return E_FAIL;
        if (GetFileAttributesW(copy.c_str()) != INVALID_FILE_ATTRIBUTES) {
            if (CopyHolds(copy, unread)) return S_OK;
            continue;
        }
        // Made new, never over something there: a name taken meanwhile fails rather than overwrites.
        RETURN_IF_FAILED(velmora::CreateAdminOnlyFile(copy.c_str()));
        const HRESULT hr = velmora::WriteWholeFile(copy, found);
        if (FAILED(hr)) DeleteFileW(copy.c_str());
        return hr;
    }
    // Every name was taken by copies lacking the records.
    name->clear();
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

HRESULT RuleFilePath(HMODULE module, std::wstring* path) {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    // A result equal to MAX_PATH means the name was truncated, so it is refused.
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    wchar_t* slash = wcsrchr(buffer, L'\\');
    if (!slash) return E_FAIL;
    slash[1] = 0;
    // The +1 counts the terminator of the joined path.
    if (wcslen(buffer) + wcslen(kRuleFileName) + 1 > MAX_PATH) return E_FAIL;
    path->assign(buffer);
    path->append(kRuleFileName);
    return S_OK;
}

HRESULT ReadRuleFile(const std::wstring& path, std::vector<BYTE>* bytes) {
    bytes->clear();
    ComPtr<IStorage> storage;
    ComPtr<IStream> stream;
    // Opening read-write lets a missing file or stream be created, so a first run reads zero bytes
    // from a new empty file.
    RETURN_IF_FAILED(OpenRuleStorage(path, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, &storage, &stream));
    STATSTG stat = {};
    RETURN_IF_FAILED(stream->Stat(&stat, STATFLAG_NONAME));
    if (stat.cbSize.QuadPart > 0x7FFFFFFF) return E_OUTOFMEMORY;
    bytes->resize(static_cast<size_t>(stat.cbSize.QuadPart));
    if (bytes->empty()) return S_OK;
    ULONG got = 0;
    RETURN_IF_FAILED(stream->Read(bytes->data(), static_cast<ULONG>(bytes->size()), &got));
    // A short read shrinks the buffer to the bytes actually returned.
    bytes->resize(got);
    return S_OK;
}

HRESULT WriteRuleFile(const std::wstring& path, const std::vector<BYTE>& bytes) {
    ComPtr<IStorage> storage;
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(OpenRuleStorage(path, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, &storage, &stream));
    ULARGE_INTEGER size;
    size.QuadPart = bytes.size();
    // Setting the size first drops the tail of a longer earlier content.
    RETURN_IF_FAILED(stream->SetSize(size));
    LARGE_INTEGER zero = {};
    RETURN_IF_FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr));
    if (!bytes.empty()) RETURN_IF_FAILED(WriteStreamBytes(stream.Get(), bytes.data(), static_cast<ULONG>(bytes.size())));
    stream.Reset();
    // Nothing reaches the file before this point.
    return storage->Commit(STGC_DEFAULT);
}
