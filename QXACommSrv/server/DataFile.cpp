#include "DataFile.h"
#include "CompoundFileImage.h"
#include "QXACommSrvResIds.h"
#include "ServiceResources.h"
#include "helpers/CommonHelpers.h"

#include <cstdio>
#include <cwchar>

using namespace velmora;

namespace {

const DWORD kFileMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DIRECT;
const DWORD kStreamModeRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
const DWORD kStreamModeWrite = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr wchar_t kRebuiltName[] = L"QXAINFO.NEW";
// Copies beside the data file are never written over: past this many, room must be made.
constexpr int kDamagedCopies = 100;
// A damaged file that could not be copied aside, and so is left as it is.
constexpr HRESULT kNotKept = static_cast<HRESULT>(MSG_DATA_FILE_NOT_KEPT);
// No compound file at all, left as it is: it may be anyone's.
constexpr HRESULT kNotDataFile = static_cast<HRESULT>(MSG_NOT_A_DATA_FILE);

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow += static_cast<char>(c >= 0x20 && c < 0x80 ? c : '?');
    return narrow;
}

HRESULT LastError() {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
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

std::string HexCode(HRESULT hr) {
    char code[16];
    snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return code;
}

// The storage's answers that speak of the file's bytes, not of who holds it or may use it.
bool IsRefusedStructure(HRESULT hr) {
    switch (hr) {
    case STG_E_DOCFILECORRUPT:
    case STG_E_INVALIDHEADER:
    case STG_E_OLDFORMAT:
    case STG_E_OLDDLL:
    case STG_E_FILEALREADYEXISTS:  // no storage in it
    case STG_E_READFAULT:
    case STG_E_DOCFILETOOLARGE:
    case STG_E_UNKNOWN:
        return true;
    default:
        return false;
    }
}

struct DamagedStream {
    std::wstring name;
    std::string fault;
    bool emptied = false;  // whole, but it spoke of records another stream no longer keeps
    bool dropped = false;  // gone whole, to be asked for again
    bool givesWay = false; // whole, but the older form of a stream that did not read whole
};

// The streams of a file checked against `forms`: each damaged one gives its fault and keeps its
// whole records in `kept`; `missing` names the streams a file holding `streams` should hold too.
// A stream that read only in part is damaged whatever its records say, and keeps what its
// check keeps of the bytes its chain holds.
void CheckForms(const CompoundFileImage& image, const DataFile::StreamForm* forms, size_t count,
                std::vector<std::pair<std::wstring, std::vector<BYTE>>>* kept, std::vector<DamagedStream>* damaged,
                std::vector<std::string>* missing) {
    const std::vector<CompoundFileImage::Stream>& streams = image.Streams();
    auto named = [&](const wchar_t* name) {
        for (const auto& stream : streams)
            if (stream.name == name) return true;
        for (const auto& part : image.Parts())
            if (part.stream.name == name) return true;
        return false;
    };
    auto isKept = [kept](const wchar_t* name) {
        for (const auto& stream : *kept)
            if (stream.first == name) return true;
        return false;
    };
    struct Read {
        const CompoundFileImage::Stream* stream;
        const char* partly;  // why it read only in part; null when whole
    };
    std::vector<Read> read;
    for (const auto& stream : streams) read.push_back({&stream, nullptr});
    for (const auto& part : image.Parts()) read.push_back({&part.stream, part.why.c_str()});

    std::vector<std::pair<const wchar_t*, std::wstring>> emptied;  // the stream, and whose records it spoke of
    for (const Read& r : read) {
        const std::wstring& name = r.stream->name;
        const DataFile::StreamForm* form = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (name == forms[i].name) form = &forms[i];
        std::vector<BYTE> whole = r.stream->bytes;
        bool none = false;
        std::string fault;
        if (form && form->check) fault = form->check(r.stream->bytes, &whole, &none);
        if (r.partly) fault = r.partly + (fault.empty() ? std::string() : ", and " + fault);
        const bool dropped = !fault.empty() && form && form->askedAgain;
        if (!fault.empty()) damaged->push_back({name, std::move(fault), false, dropped});
        if (!dropped) kept->emplace_back(name, std::move(whole));
        if (none && form && form->speaksOfIt) emptied.emplace_back(form->speaksOfIt, name);
    }
    for (size_t i = 0; i < count; ++i)
        if (forms[i].speaksOfIt && !isKept(forms[i].name))
            emptied.emplace_back(forms[i].speaksOfIt, forms[i].name);
    // What speaks of records no longer kept says nothing any more.
    for (const auto& e : emptied)
        for (auto& stream : *kept)
            if (stream.first == e.first && !stream.second.empty()) {
                stream.second.clear();
                bool listed = false;
                for (const DamagedStream& d : *damaged) listed = listed || d.name == e.first;
                if (!listed)
                    damaged->push_back({e.first, "it named the newest record of " + Narrow(e.second) + ", which " +
                                                     (isKept(e.second.c_str()) ? "keeps none now" : "is lost"),
                                        true});
            }
    // An older form of what the controller gives again never stands in for the newer one the
    // file held, which holds what is current: it goes with it, and the controller's come again.
    // What the user typed has no copy but the file's: its older form stays (where the newer one
    // reads whole it is never read).
    for (size_t i = 0; i < count; ++i) {
        const wchar_t* newer = forms[i].olderFormOf;
        if (!newer || !forms[i].askedAgain || !isKept(forms[i].name) || isKept(newer)) continue;
        bool failed = false;
        for (const std::wstring& name : image.Lost()) failed = failed || name == newer;
        for (const DamagedStream& d : *damaged) failed = failed || d.name == newer;
        if (!failed && image.DirectoryWhole()) continue;
        for (auto it = kept->begin(); it != kept->end(); ++it)
            if (it->first == forms[i].name) {
                kept->erase(it);
                break;
            }
        damaged->push_back({forms[i].name,
                            "it is the older form of " + Narrow(newer) + ", which " +
                                (failed ? "did not read whole" : "the lost part of the directory may have named"),
                            false, true, true});
    }
    for (size_t i = 0; i < count; ++i) {
        const DataFile::StreamForm& form = forms[i];
        if (form.presence == DataFile::StreamForm::kWithStream && !named(form.name) && named(form.with))
            missing->push_back(Narrow(form.name) + ", which every data file that holds " + Narrow(form.with) + " holds");
    }
}

std::string DamagedStreamsText(const std::vector<DamagedStream>& damaged) {
    std::string text;
    for (const DamagedStream& d : damaged)
        text += (text.empty() ? "" : "; ") + Narrow(d.name) +
                (d.emptied ? ", emptied (" : d.givesWay ? ", removed (" : d.dropped ? ", dropped (" : " (") + d.fault +
                ")";
    return text;
}

// The first name for a copy that nothing holds yet, or one that holds `same` already
// (`*already` then set). ERROR_FILE_EXISTS past the last name.
HRESULT FreeCopyPath(const std::vector<BYTE>* same, std::wstring* path, std::wstring* name, bool* already) {
    *already = false;
    for (int n = 0; n < kDamagedCopies; ++n) {
        *name = DamagedCopyName(L"QXAINFO", n);
        RETURN_IF_FAILED(DataFilePathFor(name->c_str(), path));
        const DWORD attributes = GetFileAttributesW(path->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return S_OK;
        std::vector<BYTE> held;
        if (same && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && SUCCEEDED(ReadWholeFile(*path, &held)) && held == *same) {
            *already = true;
            return S_OK;
        }
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

// The open storage copied into a new compound file under the first free name for a copy: for a
// file this process made, which has no bytes as found.
HRESULT CopyStorageAside(IStorage* storage, std::wstring* name) {
    std::wstring path;
    bool already = false;
    RETURN_IF_FAILED(FreeCopyPath(nullptr, &path, name, &already));
    ComPtr<IStorage> copy;
    HRESULT hr = CreateAdminOnlyFile(path.c_str());
    if (FAILED(hr)) return hr;  // taken meanwhile: never written over
    hr = StgCreateDocfile(path.c_str(), kFileMode | STGM_CREATE, 0, copy.Receive());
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
    copyName_.clear();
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
    // Not a compound file at all: nothing is written over a file that may be someone else's.
    if (image.shape() == CompoundFileImage::Shape::kNotCompoundFile) {
        if (why)
            *why = found_.empty() ? "it is not a data file of the service (it is empty)"
                                  : "it is not a data file of the service (it holds no compound file)";
        return kNotDataFile;
    }

    std::string fault = image.Fault();
    if (image.shape() == CompoundFileImage::Shape::kSound) {
        const HRESULT opened = StgOpenStorage(path.c_str(), nullptr, kFileMode, nullptr, 0, storage->Receive());
        // A structure the storage refuses where its own reading found none: damage like any
        // other, read as far as the structure goes. Anything else (held, no access) is no damage.
        if (FAILED(opened) && !IsRefusedStructure(opened)) return opened;
        fault = FAILED(opened) ? "the storage refuses its structure (" + HexCode(opened) + ")"
                               : StorageReadsAsImage(storage->Get(), image.Streams());
        if (!fault.empty()) storage->Reset();
    }
    // Each stream's records, whatever became of the structure.
    Streams kept;
    std::vector<DamagedStream> damaged;
    std::vector<std::string> missing;
    CheckForms(image, forms, formCount, &kept, &damaged, &missing);

    if (fault.empty()) {
        // The structure is whole: the file stays, its damaged streams keep their whole records.
        if (damaged.empty() && missing.empty()) return S_OK;
        HRESULT hr = SetAside();
        if (FAILED(hr)) {
            storage->Reset();
            const std::string what = damaged.empty() ? "it lacks the stream " + missing[0] : DamagedStreamsText(damaged);
            if (why) *why = "it is damaged (" + what + ") and could not be copied aside, so nothing is written over it";
            Report("Open", "The damaged data file QXAINFO.DAT could not be copied aside; it is not opened.", hr);
            return kNotKept;
        }
        for (const std::string& stream : missing)
            Report("Open", "The data file QXAINFO.DAT lacks its stream " + stream + "; it is kept as it was found in " +
                           copyName_ + ".",
                   HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
        for (const DamagedStream& d : damaged) {
            HRESULT written = d.dropped ? (*storage)->DestroyElement(d.name.c_str()) : E_FAIL;
            for (const auto& stream : kept)
                if (stream.first == d.name)
                    written = WriteWholeStream(storage->Get(), d.name.c_str(), stream.second.data(), stream.second.size());
            const std::string outcome = d.givesWay  ? "the stream is removed"
                                        : d.dropped ? "the stream goes, and comes again from the controller"
                                        : d.emptied ? "the stream is emptied"
                                                    : "the stream keeps what of it read whole";
            const char* what = d.emptied ? " is emptied: " : d.givesWay ? " goes: " : " did not read whole: ";
            Report("Open", "The data file's stream " + Narrow(d.name) + what + d.fault +
                               ". The file is kept as it was found in " + copyName_ + "; " +
                               (SUCCEEDED(written) ? outcome + "." : "the stream could not be made anew."),
                   SUCCEEDED(written) ? E_UNEXPECTED : written);
            reported_.push_back(d.name);
        }
        return S_OK;
    }

    // The structure does not read whole: the file is copied aside as it was found, then
    // replaced by one of the streams that do, each with its whole records. The service goes on
    // from there: what was lost of the controller's setup, names and log comes again from the
    // controller; the settings stay as far as they read whole.
    HRESULT hr = SetAside();
    if (FAILED(hr)) {
        if (why) *why = "it is damaged (" + fault + ") and could not be copied aside, so nothing is written over it";
        Report("Open", "The data file QXAINFO.DAT is damaged (" + fault + ") and could not be copied aside; it is not opened.",
               hr);
        return kNotKept;
    }
    std::string names, lost;
    for (const auto& stream : kept) names += (names.empty() ? "" : ", ") + Narrow(stream.first);
    for (const auto& name : image.Lost()) {
        bool part = false;
        for (const auto& p : image.Parts()) part = part || p.stream.name == name;
        if (!part) lost += (lost.empty() ? "" : ", ") + Narrow(name);
    }
    std::string text = "The data file QXAINFO.DAT is damaged: " + fault + ". It is kept as it was found in " + copyName_;
    hr = Rebuild(path, kept);
    if (FAILED(hr)) {
        if (why) *why = "it is damaged (" + fault + "); it is kept in " + copyName_ + ", and no new data file could be made";
        Report("Open", text + "; no new data file could be made.", hr);
        return hr;
    }
    text += kept.empty() ? "; a new data file starts afresh, as no stream of it read whole"
                         : "; a new data file holds the streams that read whole (" + names + ")";
    if (!damaged.empty()) text += "; damaged, and kept only as far as whole: " + DamagedStreamsText(damaged);
    if (!lost.empty()) text += "; lost: " + lost;
    if (!image.DirectoryWhole())
        text += std::string(lost.empty() ? "; lost: " : ", and ") + "what the lost part of its directory named";
    Report("Open", text + ".", HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
    for (const DamagedStream& d : damaged) reported_.push_back(d.name);
    return S_OK;
}

HRESULT DataFile::SetAside() {
    std::wstring path, name;
    bool already = false;
    RETURN_IF_FAILED(FreeCopyPath(&found_, &path, &name, &already));
    if (!already) {
        // Made new, never over something there: a name taken meanwhile fails rather than overwrites.
        RETURN_IF_FAILED(CreateAdminOnlyFile(path.c_str()));
        HRESULT hr = WriteWholeFile(path, found_);
        if (FAILED(hr)) {
            DeleteFileW(path.c_str());
            return hr;
        }
    }
    copyName_ = Narrow(name);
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
    HRESULT hr = S_OK;
    if (storage_ && !setAside_) {
        std::wstring name;
        if (found_.empty()) hr = CopyStorageAside(storage_.Get(), &name);
        else hr = SetAside();
        if (SUCCEEDED(hr) && found_.empty()) {
            copyName_ = Narrow(name);
            setAside_ = true;
        }
    }
    if (FAILED(hr) || !setAside_) {
        Report(feature,
               "The data file's stream " + Narrow(stream) + " did not read whole; the file could not be copied aside.",
               FAILED(hr) ? hr : why);
        return;
    }
    Report(feature,
           "The data file's stream " + Narrow(stream) + " did not read whole; the file is kept as it " +
               (found_.empty() ? "was then" : "was found at the start") + " in " + copyName_ + ".",
           why);
}

bool DataFile::FoundDamaged(const wchar_t* stream) {
    CritSecLock lock(lock_);
    for (const std::wstring& reported : reported_)
        if (reported == stream) return true;
    return false;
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
