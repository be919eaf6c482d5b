#include "DataFile.h"
#include "ServiceResources.h"
#include "helpers/CommonHelpers.h"

#include <cwchar>

using namespace velmora;

namespace {

const DWORD kFileMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DIRECT;
const DWORD kStreamModeRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
const DWORD kStreamModeWrite = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr wchar_t kDamagedCopyName[] = L"QXAINFO.BAD";

}  // namespace

HRESULT DataFilePathFor(const wchar_t* name, std::wstring* path) {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    wchar_t* slash = wcsrchr(buffer, L'\\');
    if (!slash) return E_FAIL;
    slash[1] = 0;
    if (wcslen(buffer) + wcslen(name) > MAX_PATH - 1) return E_FAIL;
    path->assign(buffer);
    path->append(name);
    return S_OK;
}

HRESULT BuildDataFileSecurity(PSECURITY_DESCRIPTOR* descriptor) { return BuildAdminOnlyFileSecurity(descriptor); }

// ---------------------------------------------------------------------------------------
// The file

DataFile& DataFile::Process() {
    // Never destroyed: a worker may still let go of it while the process ends.
    static DataFile* file = new DataFile;
    return *file;
}

HRESULT DataFile::Open(const wchar_t* name, const void* holder) {
    CritSecLock lock(lock_);
    if (storage_) {
        holder_ = holder;
        return S_OK;
    }
    std::wstring path;
    RETURN_IF_FAILED(DataFilePathFor(name, &path));
    ComPtr<IStorage> storage;
    HRESULT hr = StgOpenStorage(path.c_str(), nullptr, kFileMode, nullptr, 0, storage.Receive());
    if (hr == STG_E_FILENOTFOUND) {
        RETURN_IF_FAILED(CreateAdminOnlyFile(path.c_str()));
        hr = StgCreateDocfile(path.c_str(), kFileMode | STGM_CREATE, 0, storage.Receive());
        // A file that cannot become a compound file is not left behind half-made.
        if (FAILED(hr)) DeleteFileW(path.c_str());
    }
    if (FAILED(hr)) return hr;
    storage_ = storage;
    holder_ = holder;
    setAside_ = false;
    return S_OK;
}

void DataFile::ReportDamage(const char* feature, const wchar_t* stream, HRESULT why) {
    std::string text = "The data file's stream ";
    for (const wchar_t* c = stream; *c; ++c) text += static_cast<char>(*c < 0x80 ? *c : '?');
    text += " did not read whole; what it held is kept in QXAINFO.BAD.";
    WriteServerLogError("QXACommSrv", feature, text.c_str(), ServiceResourceModule(), why);

    CritSecLock lock(lock_);
    if (!storage_ || setAside_) return;
    std::wstring path;
    if (FAILED(DataFilePathFor(kDamagedCopyName, &path))) return;
    // A copy of an earlier damage gives way: the file as it is now is the one to keep.
    DeleteFileW(path.c_str());
    ComPtr<IStorage> copy;
    HRESULT hr = CreateAdminOnlyFile(path.c_str());
    if (SUCCEEDED(hr)) hr = StgCreateDocfile(path.c_str(), kFileMode | STGM_CREATE, 0, copy.Receive());
    if (SUCCEEDED(hr)) hr = storage_->CopyTo(0, nullptr, nullptr, copy.Get());
    if (SUCCEEDED(hr)) hr = copy->Commit(STGC_DEFAULT);
    copy.Reset();
    if (FAILED(hr)) {
        DeleteFileW(path.c_str());
        WriteServerLogError("QXACommSrv", feature, "The damaged data file could not be copied to QXAINFO.BAD.",
                            ServiceResourceModule(), hr);
        return;
    }
    setAside_ = true;
}

void DataFile::Close(const void* holder) {
    CritSecLock lock(lock_);
    if (holder != holder_) return;
    storage_.Reset();
    holder_ = nullptr;
}

bool DataFile::IsOpen() {
    CritSecLock lock(lock_);
    return static_cast<bool>(storage_);
}

DataFile::Access DataFile::Lock() { return Access(this); }

// ---------------------------------------------------------------------------------------
// Access

DataFile::Access::Access(DataFile* file) : file_(file) { file_->lock_.Enter(); }

DataFile::Access::Access(Access&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }

DataFile::Access::~Access() {
    if (file_) file_->lock_.Leave();
}

IStorage* DataFile::Access::Storage() const { return file_ ? file_->storage_.Get() : nullptr; }

HRESULT DataFile::Access::ReadStream(const wchar_t* name, std::vector<BYTE>* bytes) const {
    bytes->clear();
    IStorage* storage = Storage();
    if (!storage) return E_FAIL;
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(storage->OpenStream(name, nullptr, kStreamModeRead, 0, stream.Receive()));
    STATSTG stat = {};
    RETURN_IF_FAILED(stream->Stat(&stat, STATFLAG_NONAME));
    if (stat.cbSize.HighPart != 0) return E_OUTOFMEMORY;
    bytes->resize(stat.cbSize.LowPart);
    ULONG got = 0;
    HRESULT hr = bytes->empty() ? S_OK : stream->Read(bytes->data(), stat.cbSize.LowPart, &got);
    if (FAILED(hr)) {
        bytes->clear();
        return hr;
    }
    if (got != bytes->size()) {
        bytes->resize(got);
        return S_FALSE;
    }
    return S_OK;
}

HRESULT DataFile::Access::WriteStream(const wchar_t* name, const void* bytes, size_t count) const {
    IStorage* storage = Storage();
    if (!storage) return E_FAIL;
    if (count > MAXDWORD) return E_INVALIDARG;
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(storage->CreateStream(name, kStreamModeWrite, 0, 0, stream.Receive()));
    if (count) {
        ULONG written = 0;
        RETURN_IF_FAILED(stream->Write(bytes, static_cast<ULONG>(count), &written));
        if (written != count) return STG_E_MEDIUMFULL;
    }
    return stream->Commit(STGC_DEFAULT);
}
