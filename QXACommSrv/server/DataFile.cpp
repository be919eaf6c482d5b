#include "DataFile.h"
#include "CompoundFileImage.h"
#include "QXACommSrvResIds.h"
#include "ServiceResources.h"
#include "helpers/CommonHelpers.h"

#include <cwchar>

using namespace velmora;

namespace {

const DWORD kFileMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DIRECT;
const DWORD kStreamModeRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
const DWORD kStreamModeWrite = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr wchar_t kDamagedCopyName[] = L"QXAINFO.BAD";
constexpr wchar_t kRebuiltName[] = L"QXAINFO.NEW";
// A damaged file that could not be copied aside, and so is left as it is.
constexpr HRESULT kNotKept = static_cast<HRESULT>(MSG_DATA_FILE_NOT_KEPT);
// No data file comes near it: a larger one is not read into memory.
constexpr LONGLONG kLargestFile = 0x40000000;

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow += static_cast<char>(c >= 0x20 && c < 0x80 ? c : '?');
    return narrow;
}

HRESULT LastError() {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

HRESULT ReadWholeFile(const std::wstring& path, std::vector<BYTE>* bytes) {
    bytes->clear();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return HRESULT_FROM_WIN32(error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
    }
    HRESULT hr = S_OK;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size)) hr = LastError();
    else if (size.QuadPart > kLargestFile) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr) && size.QuadPart > 0) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr)) hr = LastError();
        else if (got != bytes->size()) hr = E_FAIL;
    }
    CloseHandle(file);
    if (FAILED(hr)) bytes->clear();
    return hr;
}

// Into the existing (empty) file at `path`, and onto the disk before the caller goes on.
HRESULT WriteWholeFile(const std::wstring& path, const std::vector<BYTE>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastError();
    HRESULT hr = S_OK;
    DWORD written = 0;
    if (!bytes.empty() && !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        hr = LastError();
    else if (written != bytes.size()) hr = STG_E_MEDIUMFULL;
    if (SUCCEEDED(hr) && !FlushFileBuffers(file)) hr = LastError();
    CloseHandle(file);
    return hr;
}

HRESULT ReadWholeStream(IStorage* storage, const wchar_t* name, std::vector<BYTE>* bytes) {
    bytes->clear();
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

HRESULT WriteWholeStream(IStorage* storage, const wchar_t* name, const void* bytes, size_t count) {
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

// Empty when the storage lists the streams the chains hold, no other, and reads each whole and
// as its chain holds it; else what it reads otherwise.
std::string StorageReadsAsImage(IStorage* storage, const std::vector<CompoundFileImage::Stream>& streams) {
    ComPtr<IEnumSTATSTG> elements;
    if (FAILED(storage->EnumElements(0, nullptr, 0, elements.Receive()))) return "the storage cannot list its streams";
    size_t listed = 0;
    STATSTG stat;
    while (elements->Next(1, &stat, nullptr) == S_OK) {
        const std::wstring name = stat.pwcsName ? stat.pwcsName : L"";
        CoTaskMemFree(stat.pwcsName);
        if (stat.type != STGTY_STREAM) continue;
        ++listed;
        const CompoundFileImage::Stream* expected = nullptr;
        for (const auto& stream : streams)
            if (stream.name == name) expected = &stream;
        if (!expected) return "the storage lists a stream " + Narrow(name) + " that the directory does not lead to";
        std::vector<BYTE> bytes;
        if (ReadWholeStream(storage, name.c_str(), &bytes) != S_OK || bytes != expected->bytes)
            return "the storage reads the stream " + Narrow(name) + " otherwise than its chain holds it";
    }
    if (listed != streams.size()) return "the storage lists fewer streams than the directory holds";
    return {};
}

// The streams `forms` says a file holds but `streams` lacks (each with why it should be there),
// and those whose records are not whole.
void CheckForms(const std::vector<CompoundFileImage::Stream>& streams, const DataFile::StreamForm* forms, size_t count,
                std::vector<std::string>* missing, std::vector<std::string>* broken) {
    auto find = [&streams](const wchar_t* name) -> const CompoundFileImage::Stream* {
        for (const auto& stream : streams)
            if (stream.name == name) return &stream;
        return nullptr;
    };
    for (size_t i = 0; i < count; ++i) {
        const DataFile::StreamForm& form = forms[i];
        if (const CompoundFileImage::Stream* held = find(form.name)) {
            if (form.whole && !form.whole(held->bytes)) broken->push_back(Narrow(form.name));
            continue;
        }
        if (form.presence == DataFile::StreamForm::kWithAnyStream && !streams.empty())
            missing->push_back(Narrow(form.name) + ", which every data file that holds a stream holds");
        else if (form.presence == DataFile::StreamForm::kWithStream && find(form.with))
            missing->push_back(Narrow(form.name) + ", which every data file that holds " + Narrow(form.with) + " holds");
    }
}

// The open storage copied into a new compound file QXAINFO.BAD: for a file this process made,
// which has no bytes as found.
HRESULT CopyStorageAside(IStorage* storage) {
    std::wstring path;
    RETURN_IF_FAILED(DataFilePathFor(kDamagedCopyName, &path));
    DeleteFileW(path.c_str());
    ComPtr<IStorage> copy;
    HRESULT hr = CreateAdminOnlyFile(path.c_str());
    if (SUCCEEDED(hr)) hr = StgCreateDocfile(path.c_str(), kFileMode | STGM_CREATE, 0, copy.Receive());
    if (SUCCEEDED(hr)) hr = storage->CopyTo(0, nullptr, nullptr, copy.Get());
    if (SUCCEEDED(hr)) hr = copy->Commit(STGC_DEFAULT);
    copy.Reset();
    if (FAILED(hr)) DeleteFileW(path.c_str());
    return hr;
}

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

HRESULT DataFile::Open(const wchar_t* name, const void* holder, const StreamForm* forms, size_t formCount,
                       std::string* why) {
    CritSecLock lock(lock_);
    if (storage_) {
        holder_ = holder;
        return S_OK;
    }
    std::wstring path;
    RETURN_IF_FAILED(DataFilePathFor(name, &path));
    found_.clear();
    setAside_ = false;
    reported_.clear();
    ComPtr<IStorage> storage;
    HRESULT hr = ReadWholeFile(path, &found_);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        RETURN_IF_FAILED(CreateAdminOnlyFile(path.c_str()));
        hr = StgCreateDocfile(path.c_str(), kFileMode | STGM_CREATE, 0, storage.Receive());
        // A file that cannot become a compound file is not left behind half-made.
        if (FAILED(hr)) DeleteFileW(path.c_str());
    } else if (SUCCEEDED(hr)) {
        hr = Examine(path, forms, formCount, why, &storage);
        if (SUCCEEDED(hr) && !storage) hr = StgOpenStorage(path.c_str(), nullptr, kFileMode, nullptr, 0, storage.Receive());
    }
    if (FAILED(hr)) return hr;
    storage_ = storage;
    holder_ = holder;
    return S_OK;
}

HRESULT DataFile::Examine(const std::wstring& path, const StreamForm* forms, size_t formCount, std::string* why,
                          ComPtr<IStorage>* storage) {
    const CompoundFileImage image(found_);
    // Not a compound file at all: the storage refuses it with its own reason, and nothing is
    // written over a file that may be someone else's.
    if (image.shape() == CompoundFileImage::Shape::kNotCompoundFile) return S_OK;

    std::string fault = image.Fault();
    if (image.shape() == CompoundFileImage::Shape::kSound) {
        RETURN_IF_FAILED(StgOpenStorage(path.c_str(), nullptr, kFileMode, nullptr, 0, storage->Receive()));
        fault = StorageReadsAsImage(storage->Get(), image.Streams());
        if (!fault.empty()) storage->Reset();
    }

    if (fault.empty()) {
        // The structure is whole: what the streams hold is checked against their forms. The
        // file stays, and the readers of its streams keep what they can.
        std::vector<std::string> missing, broken;
        CheckForms(image.Streams(), forms, formCount, &missing, &broken);
        if (missing.empty() && broken.empty()) return S_OK;
        for (const std::string& stream : missing)
            Report("Open", "The data file QXAINFO.DAT lacks its stream " + stream + "; it is kept as it was found in "
                           "QXAINFO.BAD.",
                   HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
        for (const std::string& stream : broken) {
            Report("Open", "The data file's stream " + stream + " did not read whole; what it held is kept in QXAINFO.BAD.",
                   E_UNEXPECTED);
            reported_.emplace_back(stream.begin(), stream.end());
        }
        HRESULT hr = SetAside();
        if (FAILED(hr)) {
            storage->Reset();
            if (why) *why = "it is damaged and could not be copied to QXAINFO.BAD, so nothing is written over it";
            Report("Open", "The damaged data file could not be copied to QXAINFO.BAD; it is not opened.", hr);
            return kNotKept;
        }
        return hr;
    }

    // The structure does not read whole: the file is copied aside as it was found, then
    // replaced by one of the streams that do. The service goes on from there: the controller's
    // setup and names come again from the controller; the settings and the log stay as far as
    // they read whole.
    HRESULT hr = SetAside();
    if (FAILED(hr)) {
        if (why) *why = "it is damaged (" + fault + ") and could not be copied to QXAINFO.BAD, so nothing is written over it";
        Report("Open", "The data file QXAINFO.DAT is damaged (" + fault +
                           ") and could not be copied to QXAINFO.BAD; it is not opened.",
               hr);
        return kNotKept;
    }
    Streams streams;
    std::string kept, lost;
    for (const auto& stream : image.Streams()) {
        streams.emplace_back(stream.name, stream.bytes);
        kept += (kept.empty() ? "" : ", ") + Narrow(stream.name);
    }
    for (const auto& name : image.Lost()) lost += (lost.empty() ? "" : ", ") + Narrow(name);
    std::string text = "The data file QXAINFO.DAT is damaged: " + fault + ". It is kept as it was found in QXAINFO.BAD";
    hr = Rebuild(path, streams);
    if (FAILED(hr)) {
        if (why) *why = "it is damaged (" + fault + "); it is kept in QXAINFO.BAD, and no new data file could be made";
        Report("Open", text + "; no new data file could be made.", hr);
        return hr;
    }
    text += kept.empty() ? "; a new data file starts afresh, as no stream of it read whole"
                         : "; a new data file holds the streams that read whole (" + kept + ")";
    if (!lost.empty()) text += "; lost: " + lost;
    Report("Open", text + ".", HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
    return S_OK;
}

HRESULT DataFile::SetAside() {
    std::wstring path;
    RETURN_IF_FAILED(DataFilePathFor(kDamagedCopyName, &path));
    // A copy of an earlier damage gives way: the file as it is now is the one to keep.
    DeleteFileW(path.c_str());
    RETURN_IF_FAILED(CreateAdminOnlyFile(path.c_str()));
    HRESULT hr = WriteWholeFile(path, found_);
    if (FAILED(hr)) {
        DeleteFileW(path.c_str());
        return hr;
    }
    setAside_ = true;
    return S_OK;
}

HRESULT DataFile::Rebuild(const std::wstring& path, const Streams& streams) {
    std::wstring fresh;
    RETURN_IF_FAILED(DataFilePathFor(kRebuiltName, &fresh));
    DeleteFileW(fresh.c_str());
    RETURN_IF_FAILED(CreateAdminOnlyFile(fresh.c_str()));
    HRESULT hr;
    {
        ComPtr<IStorage> storage;
        hr = StgCreateDocfile(fresh.c_str(), kFileMode | STGM_CREATE, 0, storage.Receive());
        for (size_t i = 0; SUCCEEDED(hr) && i < streams.size(); ++i)
            hr = WriteWholeStream(storage.Get(), streams[i].first.c_str(), streams[i].second.data(),
                                  streams[i].second.size());
    }
    // Whole or not at all: the damaged file stays where it is until the new one is complete.
    if (SUCCEEDED(hr) && !MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        hr = LastError();
    if (FAILED(hr)) DeleteFileW(fresh.c_str());
    return hr;
}

void DataFile::Report(const char* feature, const std::string& text, HRESULT why) {
    WriteServerLogError("QXACommSrv", feature, text.c_str(), ServiceResourceModule(), why);
}

void DataFile::ReportDamage(const char* feature, const wchar_t* stream, HRESULT why) {
    CritSecLock lock(lock_);
    // Reported at the open already, and copied aside then.
    for (const std::wstring& reported : reported_)
        if (reported == stream) return;
    reported_.push_back(stream);
    Report(feature, "The data file's stream " + Narrow(stream) + " did not read whole; what it held is kept in QXAINFO.BAD.",
           why);
    if (!storage_ || setAside_) return;
    const HRESULT hr = found_.empty() ? CopyStorageAside(storage_.Get()) : SetAside();
    if (FAILED(hr)) {
        Report(feature, "The damaged data file could not be copied to QXAINFO.BAD.", hr);
        return;
    }
    setAside_ = true;
}

void DataFile::Close(const void* holder) {
    CritSecLock lock(lock_);
    if (holder != holder_) return;
    storage_.Reset();
    holder_ = nullptr;
    found_.clear();
    found_.shrink_to_fit();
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
    return ReadWholeStream(storage, name, bytes);
}

HRESULT DataFile::Access::WriteStream(const wchar_t* name, const void* bytes, size_t count) const {
    IStorage* storage = Storage();
    if (!storage) return E_FAIL;
    return WriteWholeStream(storage, name, bytes, count);
}
