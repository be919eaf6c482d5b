#include "RuleStore.h"
#include "EventHandlers.h"
#include "EventRule.h"
#include "EventraModule.h"
#include "PersistStream.h"
#include "RuleFile.h"
#include "RuleFileSeam.h"
#include "com/CallerAccess.h"
#include "helpers/CommonHelpers.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

using velmora::ComPtr;
using velmora::CritSecLock;

namespace {

void LogRuleFile(const char* description, HRESULT hr) {
    velmora::WriteServerLogError(kEventraComponent, "CEventRules", description, velmora::ComponentResourceModule(), hr);
}

HRESULT StreamOver(const std::vector<BYTE>& bytes, ComPtr<IStream>* stream) {
    RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream->Receive()));
    if (!bytes.empty()) RETURN_IF_FAILED(WriteStreamBytes(stream->Get(), bytes.data(), static_cast<ULONG>(bytes.size())));
    LARGE_INTEGER zero = {};
    return (*stream)->Seek(zero, STREAM_SEEK_SET, nullptr);
}

HRESULT StreamBytes(IStream* stream, std::vector<BYTE>* bytes) {
    HGLOBAL global = nullptr;
    RETURN_IF_FAILED(GetHGlobalFromStream(stream, &global));
    STATSTG stat = {};
    RETURN_IF_FAILED(stream->Stat(&stat, STATFLAG_NONAME));
    const BYTE* data = static_cast<const BYTE*>(GlobalLock(global));
    if (!data && stat.cbSize.QuadPart) return E_OUTOFMEMORY;
    bytes->assign(data, data + stat.cbSize.QuadPart);
    GlobalUnlock(global);
    return S_OK;
}

// One rule's record, saved (clearing its dirty flag) into a stream that holds nothing else.
HRESULT SaveRecord(IEventRule* rule, std::vector<BYTE>* record) {
    ComPtr<IPersistStream> persist;
    RETURN_IF_FAILED(rule->QueryInterface(IID_IPersistStream, persist.ReceiveVoid()));
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    RETURN_IF_FAILED(persist->Save(stream.Get(), TRUE));
    return StreamBytes(stream.Get(), record);
}

// A record ends with its three dates, each a VT_DATE and its 8 bytes.
bool DatesEndAt(const std::vector<BYTE>& bytes, size_t at) {
    constexpr size_t kDate = sizeof(VARTYPE) + sizeof(DATE);
    if (at < 3 * kDate || at > bytes.size()) return false;
    for (size_t d = at - 3 * kDate; d < at; d += kDate)
        if (bytes[d] != VT_DATE || bytes[d + 1] != 0) return false;
    return true;
}

// A record begins with the version, its name (a string the stream holds whole, terminator and
// all), the enabled flag and the type of its condition value.
bool RecordStartsAt(const std::vector<BYTE>& bytes, size_t at) {
    auto u16 = [&](size_t i) { return static_cast<USHORT>(bytes[i] | bytes[i + 1] << 8); };
    auto u32 = [&](size_t i) { return static_cast<ULONG>(u16(i) | static_cast<ULONG>(u16(i + 2)) << 16); };
    if (at + RuleStore::kSmallestRecordBytes > bytes.size()) return false;
    if (u32(at) > kPersistStreamVersion || u16(at + 4) != VT_BSTR) return false;
    const ULONG name = u32(at + 6);
    size_t i = at + 10;
    if (name != 0) {
        if (name % 2 != 0 || name > kMaxPersistedStringBytes || name > bytes.size() - i) return false;
        i += name;
        if (bytes[i - 1] != 0 || bytes[i - 2] != 0) return false;
    }
    if (i + 6 > bytes.size() || u16(i) != VT_BOOL) return false;
    const VARTYPE condition = u16(i + 4);
    return condition == VT_ERROR || condition == VT_DISPATCH || condition == VT_UNKNOWN;
}

// Where the record after the one at `from` begins, when it can be told: an object's stream carries
// no length, so the record that could not be read is taken to end at the first place after it
// where three dates end and a record begins. 0 when there is none.
size_t NextRecordStart(const std::vector<BYTE>& bytes, size_t from) {
    for (size_t at = from + RuleStore::kSmallestRecordBytes; at + RuleStore::kSmallestRecordBytes <= bytes.size(); ++at)
        if (DatesEndAt(bytes, at) && RecordStartsAt(bytes, at)) return at;
    return 0;
}

ULONGLONG Position(IStream* stream) {
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER at = {};
    stream->Seek(zero, STREAM_SEEK_CUR, &at);
    return at.QuadPart;
}

}  // namespace

HRESULT RuleStore::Load() {
    std::vector<BYTE> bytes;
    HRESULT hr = ReadRuleFile(path_, &bytes);
    if (FAILED(hr)) {
        LogRuleFile("The rule file could not be opened.", hr);
        return hr;
    }
    if (bytes.size() < sizeof(ULONG)) return S_OK;
    ULONG count = 0;
    std::memcpy(&count, bytes.data(), sizeof count);
    if (count == 0) return S_OK;

    ComPtr<IStream> stream;
    RETURN_IF_FAILED(StreamOver(bytes, &stream));
    LARGE_INTEGER skip;
    skip.QuadPart = sizeof(ULONG);
    RETURN_IF_FAILED(stream->Seek(skip, STREAM_SEEK_SET, nullptr));

    ListedHandlersSnapshot listed;
    // The file is the service's own, whoever's call made the collection: it loads what it stored.
    velmora::ServiceCall own;
    auto loaded = std::make_shared<List>();
    std::vector<velmora::ComObject<CEventRule>*> objects;
    // The records that did not read, each as it was (the last may hold the rest of the stream).
    std::vector<std::vector<BYTE>> unread;
    ULONG unreadRecords = 0;
    for (ULONG read = 0; read < count; ++read) {
        const ULONGLONG start = Position(stream.Get());
        velmora::ComObject<CEventRule>* rule = nullptr;
        hr = velmora::ComObject<CEventRule>::Create(&rule);
        if (SUCCEEDED(hr)) {
            hr = static_cast<IPersistStream*>(rule)->Load(stream.Get());
            if (FAILED(hr)) rule->Release();
        }
        if (SUCCEEDED(hr)) {
            loaded->push_back({ComPtr<IEventRule>(static_cast<IEventRule*>(rule)), rule});
            objects.push_back(rule);
            rule->Release();
            continue;
        }
        char text[300];
        if (start >= bytes.size()) {
            std::snprintf(text, sizeof text,
                          "Rule %lu of %lu in the rule file could not be read: the file ends before it. "
                          "Nothing after the %lu records before it is kept.",
                          static_cast<unsigned long>(read + 1), static_cast<unsigned long>(count),
                          static_cast<unsigned long>(read));
            LogRuleFile(text, hr);
            break;
        }
        // The record's end is where the next record begins, when one is to come and can be found.
        const size_t next = read + 1 < count ? NextRecordStart(bytes, static_cast<size_t>(start)) : 0;
        if (next) {
            unread.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.begin() + static_cast<ptrdiff_t>(next));
            ++unreadRecords;
            std::snprintf(text, sizeof text,
                          "Rule %lu of %lu in the rule file could not be read (%lu bytes); it is kept unread, behind "
                          "the rules, and the rules after it load.",
                          static_cast<unsigned long>(read + 1), static_cast<unsigned long>(count),
                          static_cast<unsigned long>(next - start));
            LogRuleFile(text, hr);
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(next);
            RETURN_IF_FAILED(stream->Seek(at, STREAM_SEEK_SET, nullptr));
            continue;
        }
        // No record is found after it: the rest stays as it is, for the next save (and a later
        // load that can read it). The count claims `count - read` records; the bytes can hold no
        // more than their size allows.
        unread.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.end());
        const ULONG claimed = count - read;
        const ULONG fit = static_cast<ULONG>(std::max<size_t>(1, unread.back().size() / kSmallestRecordBytes));
        const ULONG kept = std::min(claimed, fit);
        unreadRecords += kept;
        std::snprintf(text, sizeof text,
                      "Rule %lu of %lu in the rule file could not be read; it and what follows it "
                      "(%lu bytes, kept as %lu records) are kept unread.",
                      static_cast<unsigned long>(read + 1), static_cast<unsigned long>(count),
                      static_cast<unsigned long>(unread.back().size()), static_cast<unsigned long>(kept));
        LogRuleFile(text, hr);
        break;
    }
    if (!unread.empty()) SetAside(unread);
    // Only now do the rules save on change: loading never writes the file.
    for (auto* rule : objects) rule->SetOwner(weak_from_this());
    std::vector<BYTE> tail;
    for (const auto& record : unread) tail.insert(tail.end(), record.begin(), record.end());
    CritSecLock lock(listLock_);
    rules_ = std::move(loaded);
    unreadCount_ = unreadRecords;
    unreadTail_ = std::move(tail);
    return S_OK;
}

void RuleStore::SetAside(const std::vector<std::vector<BYTE>>& unread) {
    std::wstring name;
    const HRESULT hr = SetRuleFileAside(path_, unread, &name);
    std::string narrow;
    for (wchar_t c : name) narrow += static_cast<char>(c);
    if (SUCCEEDED(hr))
        LogRuleFile(("The rule file as it was found is kept in " + narrow + ".").c_str(), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
    else
        LogRuleFile("The rule file as it was found could not be copied aside; what did not read stays in it.", hr);
}

HRESULT RuleStore::Build(Built* built) {
    std::vector<ComPtr<IEventRule>> rules;
    std::vector<BYTE> tail;
    ULONG unread = 0;
    {
        CritSecLock lock(listLock_);
        for (const Entry& e : *rules_) rules.push_back(e.rule);
        tail = unreadTail_;
        unread = unreadCount_;
        built->copy = ++copies_;
    }
    // The records the stream holds: never a count that wraps.
    const ULONGLONG records = static_cast<ULONGLONG>(rules.size()) + unread;
    if (records > ULONG_MAX) {
        LogRuleFile("The rules are too many for the rule file's count; the file keeps its last contents.", E_FAIL);
        return E_FAIL;
    }
    const ULONG count = static_cast<ULONG>(records);
    // The file is the service's own, whoever's change asked for the save: the actions keep
    // their secrets in it.
    velmora::ServiceCall own;
    std::vector<BYTE>& bytes = built->bytes;
    bytes.assign(reinterpret_cast<const BYTE*>(&count), reinterpret_cast<const BYTE*>(&count) + sizeof count);
    for (size_t i = 0; i < rules.size(); ++i) {
        // Each rule saves into a stream of its own: none sees the bytes of another.
        std::vector<BYTE> record;
        HRESULT hr = SaveRecord(rules[i].Get(), &record);
        if (FAILED(hr)) {
            char text[160];
            std::snprintf(text, sizeof text, "Rule %lu could not be saved; the rule file keeps its last contents.",
                          static_cast<unsigned long>(i + 1));
            LogRuleFile(text, hr);
            return hr;
        }
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return S_OK;
}

HRESULT RuleStore::WriteLocked(const Built& built) {
    if (built.copy < written_) return S_OK;  // a later copy is on file already
    ++writes_;
    velmora::seams::RuleFileWriting();
    HRESULT hr = WriteRuleFile(path_, built.bytes);
    if (FAILED(hr)) {
        LogRuleFile("The rule file could not be written.", hr);
        return hr;
    }
    written_ = built.copy;
    return S_OK;
}

void RuleStore::DrainParkedLocked(int rounds) {
    for (int round = 1;; ++round) {
        std::unique_ptr<Built> parked;
        {
            CritSecLock lock(parkLock_);
            parked.swap(parked_);
            // While this looks again after the write, an event's save that finds the file taken
            // leaves its bytes here; in the last round it writes them itself.
            looking_ = parked && round < rounds;
        }
        if (!parked) return;
        WriteLocked(*parked);
        if (round >= rounds) return;
    }
}

HRESULT RuleStore::Save() {
    Built built;
    RETURN_IF_FAILED(Build(&built));
    ++waiting_;
    CritSecLock file(fileLock_);
    {
        // Set before this save stops counting as waiting: an event's save never finds neither.
        CritSecLock lock(parkLock_);
        looking_ = true;
    }
    --waiting_;
    const HRESULT hr = WriteLocked(built);
    DrainParkedLocked(kWriterLooks);
    return hr;
}

void RuleStore::SaveAfterEvent() {
    auto built = std::make_unique<Built>();
    if (FAILED(Build(built.get()))) return;
    {
        CritSecLock lock(parkLock_);
        if (!parked_ || parked_->copy < built->copy) parked_ = std::move(built);
        // A save that has the file and looks again after its write, or one waiting for the
        // file, writes these bytes before it returns.
        if (looking_ || waiting_ > 0) return;
    }
    // No save will look again: this one writes, after at most the last write of another.
    CritSecLock file(fileLock_);
    DrainParkedLocked(1 + kWriterLooks);
}

RuleStore::~RuleStore() {
    // An event's bytes that no save wrote yet.
    if (parked_) {
        CritSecLock lock(fileLock_);
        WriteLocked(*parked_);
    }
}

std::vector<ComPtr<IEventRule>> RuleStore::Snapshot() {
    std::vector<ComPtr<IEventRule>> rules;
    auto list = Entries();
    rules.reserve(list->size());
    for (const Entry& e : *list) rules.push_back(e.rule);
    return rules;
}

std::shared_ptr<const RuleStore::List> RuleStore::Entries() {
    CritSecLock lock(listLock_);
    return rules_;
}

size_t RuleStore::Count() { return Entries()->size(); }

ComPtr<IEventRule> RuleStore::At(size_t index) {
    auto list = Entries();
    return index < list->size() ? (*list)[index].rule : ComPtr<IEventRule>();
}

void RuleStore::Append(IEventRule* rule) {
    CEventRule* own = CEventRule::OfModule(rule);
    CritSecLock lock(listLock_);
    auto changed = std::make_shared<List>(*rules_);
    changed->push_back({ComPtr<IEventRule>(rule), own});
    rules_ = std::move(changed);
}

bool RuleStore::RemoveAt(size_t index) {
    std::shared_ptr<const List> old;  // released outside the lock, with the removed rule
    CritSecLock lock(listLock_);
    if (index >= rules_->size()) return false;
    auto changed = std::make_shared<List>(*rules_);
    changed->erase(changed->begin() + static_cast<ptrdiff_t>(index));
    old = std::move(rules_);
    rules_ = std::move(changed);
    return true;
}

ULONG RuleStore::UnreadCount() {
    CritSecLock lock(listLock_);
    return unreadCount_;
}

ULONGLONG RuleStore::FileWrites() {
    CritSecLock lock(fileLock_);
    return writes_;
}
