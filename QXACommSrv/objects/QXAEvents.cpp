#include "QXAEvents.h"
#include "AtomicRequestLock.h"
#include "DataFile.h"
#include "PersistStream.h"
#include "ServiceResources.h"

#include <cstring>

using velmora::ComPtr;

namespace {

constexpr wchar_t kEventsStream[] = L"Events";
constexpr wchar_t kEventsStateStream[] = L"EventsState";
constexpr wchar_t kEventsFiredStream[] = L"EventsFired";
constexpr UINT kNoTimeString = 103;
constexpr DWORD kStreamMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// The most one download keeps: a controller's whole log. A download that goes past it keeps
// its newest records (the controller sends the newest first) and reads on only to count the
// older ones it skips.
constexpr size_t kLogRecordsKept = 250;
// Past these a download never ends (four logs' worth, more time than reading that takes at
// 9600 baud): the controller is confused, nothing of it is kept, and the link is let go.
constexpr size_t kLogRecordsRead = 4 * kLogRecordsKept;
constexpr ULONGLONG kLogTimeLimitMs = 30000;
constexpr HRESULT kLogTooLong = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The Events stream, made with a count of 0 when missing. Only while the Access lives.
HRESULT OpenEventsStream(const DataFile::Access& file, IStream** stream) {
    IStorage* storage = file.Storage();
    if (!storage) return E_UNEXPECTED;
    HRESULT hr = storage->OpenStream(kEventsStream, nullptr, kStreamMode, 0, stream);
    if (hr != STG_E_FILENOTFOUND) return hr;
    RETURN_IF_FAILED(storage->CreateStream(kEventsStream, STGM_CREATE | kStreamMode, 0, 0, stream));
    const ULONG zero = 0;
    hr = WriteStreamBytes(*stream, &zero, sizeof zero);
    if (FAILED(hr)) {
        (*stream)->Release();
        *stream = nullptr;
    }
    return hr;
}

HRESULT Seek(IStream* stream, ULONGLONG offset, ULARGE_INTEGER* at = nullptr) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return stream->Seek(to, STREAM_SEEK_SET, at);
}

HRESULT Position(IStream* stream, ULARGE_INTEGER* at) {
    LARGE_INTEGER none = {};
    return stream->Seek(none, STREAM_SEEK_CUR, at);
}

// A small stream written over in place, so it always holds a whole value, whenever the process
// stops.
HRESULT OverwriteStream(IStorage* storage, const wchar_t* name, const BYTE* bytes, ULONG size) {
    if (!storage) return E_UNEXPECTED;
    ComPtr<IStream> stream;
    HRESULT hr = storage->OpenStream(name, nullptr, kStreamMode, 0, stream.Receive());
    if (hr == STG_E_FILENOTFOUND) hr = storage->CreateStream(name, STGM_CREATE | kStreamMode, 0, 0, stream.Receive());
    RETURN_IF_FAILED(hr);
    RETURN_IF_FAILED(Seek(stream.Get(), 0));
    RETURN_IF_FAILED(WriteStreamBytes(stream.Get(), bytes, size));
    STATSTG stat = {};
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart > size) {
        ULARGE_INTEGER length;
        length.QuadPart = size;
        stream->SetSize(length);
    }
    return stream->Commit(STGC_DEFAULT);
}

// EventsFired: how many of the stored records were handed on (4 bytes, little-endian).
HRESULT WriteFiredCount(const DataFile::Access& file, ULONG count) {
    const BYTE bytes[4] = {BYTE(count), BYTE(count >> 8), BYTE(count >> 16), BYTE(count >> 24)};
    return OverwriteStream(file.Storage(), kEventsFiredStream, bytes, sizeof bytes);
}

VARIANT Ulong(ULONG value, VARTYPE type) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = type;
    V_UI4(&v) = value;
    return v;
}

ULONG U32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

enum class StoredRead { kWhole, kCut, kForeign };

// One record of the Events stream at `*at`, as the log writes it: a type it makes events of, the
// time (a date, or the no-time text with its terminator), the data. `*at` moves past a whole one.
StoredRead ReadStoredRecord(const std::vector<BYTE>& bytes, size_t* at, KeptEvent* e) {
    size_t p = *at;
    auto left = [&] { return bytes.size() - p; };
    if (left() < 4) return StoredRead::kCut;
    e->type = U32(&bytes[p]);
    p += 4;
    if (!SecurityEventClsid(e->type)) return StoredRead::kForeign;
    if (left() < 2) return StoredRead::kCut;
    const VARTYPE type = static_cast<VARTYPE>(bytes[p] | bytes[p + 1] << 8);
    p += 2;
    VariantClear(e->time.Get());
    if (type == VT_DATE) {
        if (left() < sizeof(DATE)) return StoredRead::kCut;
        V_VT(e->time.Get()) = VT_DATE;
        memcpy(&V_DATE(e->time.Get()), &bytes[p], sizeof(DATE));
        p += sizeof(DATE);
    } else if (type == VT_BSTR) {
        if (left() < 4) return StoredRead::kCut;
        const ULONG n = U32(&bytes[p]);
        p += 4;
        if (n == 1 || n % 2 != 0 || n > kMaxPersistedStringBytes) return StoredRead::kForeign;
        if (left() < n) return StoredRead::kCut;
        if (n > 0 && (bytes[p + n - 2] != 0 || bytes[p + n - 1] != 0)) return StoredRead::kForeign;
        std::wstring text(n > 0 ? (n - 2) / 2 : 0, L'\0');
        if (!text.empty()) memcpy(&text[0], &bytes[p], text.size() * 2);
        V_VT(e->time.Get()) = VT_BSTR;
        V_BSTR(e->time.Get()) = n > 0 ? SysAllocStringLen(text.data(), static_cast<UINT>(text.size())) : nullptr;
        p += n;
    } else {
        return StoredRead::kForeign;
    }
    if (left() < 4) return StoredRead::kCut;
    e->data = U32(&bytes[p]);
    *at = p + 4;
    return StoredRead::kWhole;
}

// The records of an Events stream's bytes; `end` is where the last whole one ends. Empty when
// the count agrees with the bytes, else the fault in words: a count cut short or below zero, a
// record cut short or none the log writes, or bytes after the counted records that begin no
// record. Remains of earlier records may follow the counted ones (a cleared log, a record whose
// count was not written yet); the whole records before a fault still count.
std::string ReadKeptEvents(const std::vector<BYTE>& bytes, std::vector<KeptEvent>* stored, size_t* end) {
    *end = sizeof(ULONG);
    if (bytes.empty()) return {};
    if (bytes.size() < sizeof(ULONG)) return "its count is cut short (" + std::to_string(bytes.size()) + " bytes)";
    const ULONG count = U32(bytes.data());
    if (static_cast<LONG>(count) < 0) return "its count (" + std::to_string(count) + ") is below zero";
    size_t at = sizeof(ULONG);
    for (ULONG i = 0; i < count; ++i) {
        KeptEvent e;
        const StoredRead read = ReadStoredRecord(bytes, &at, &e);
        if (read == StoredRead::kCut)
            return "its count (" + std::to_string(count) + ") is past its records: " + std::to_string(i) +
                   " whole, then the stream ends";
        if (read == StoredRead::kForeign)
            return "its record " + std::to_string(i + 1) + " of " + std::to_string(count) + " is none the log writes";
        stored->push_back(std::move(e));
        *end = at;
    }
    KeptEvent remains;
    size_t probe = at;
    if (at < bytes.size() && ReadStoredRecord(bytes, &probe, &remains) == StoredRead::kForeign)
        return "its count (" + std::to_string(count) + ") disagrees with its length (" + std::to_string(bytes.size()) +
               " bytes)";
    return {};
}

HRESULT ReadWholeStream(IStream* stream, std::vector<BYTE>* bytes) {
    STATSTG stat = {};
    RETURN_IF_FAILED(stream->Stat(&stat, STATFLAG_NONAME));
    if (stat.cbSize.HighPart != 0) return E_OUTOFMEMORY;
    bytes->resize(stat.cbSize.LowPart);
    RETURN_IF_FAILED(Seek(stream, 0));
    if (bytes->empty()) return S_OK;
    HRESULT hr = ReadStreamBytes(stream, bytes->data(), static_cast<ULONG>(bytes->size()));
    return hr == S_OK ? S_OK : FAILED(hr) ? hr : E_FAIL;
}

}  // namespace

std::string CheckEventLog(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none) {
    std::vector<KeptEvent> stored;
    size_t end = 0;
    std::string fault = ReadKeptEvents(bytes, &stored, &end);
    if (fault.empty()) return fault;
    *none = stored.empty();
    const ULONG count = static_cast<ULONG>(stored.size());
    kept->assign(reinterpret_cast<const BYTE*>(&count), reinterpret_cast<const BYTE*>(&count) + sizeof count);
    if (end > sizeof count && end <= bytes.size())
        kept->insert(kept->end(), bytes.begin() + sizeof count, bytes.begin() + end);
    return fault;
}

HRESULT CQXAEvents::FinalConstruct() { return LoadEventLog(); }

HRESULT CQXAEvents::LoadEventLog() {
    std::vector<KeptEvent> stored;
    {
        DataFile::Access file = DataFile::Process().Lock();
        ComPtr<IStream> stream;
        RETURN_IF_FAILED(OpenEventsStream(file, stream.Receive()));
        std::vector<BYTE> bytes;
        RETURN_IF_FAILED(ReadWholeStream(stream.Get(), &bytes));
        size_t end = 0;
        // The whole records before the damage stay; the next one is written after them, once
        // the file has been copied aside.
        if (!ReadKeptEvents(bytes, &stored, &end).empty())
            DataFile::Process().ReportDamage("Events", kEventsStream, E_UNEXPECTED);
        streamEnd_.QuadPart = end;

        // How many of them were handed on. A file without the count (an older build's) or with
        // one that is no count hands none of them on again; a count past the records (some were
        // lost, or cleared) stops at them.
        const ULONG count = static_cast<ULONG>(stored.size());
        std::vector<BYTE> mark;
        const HRESULT read = file.ReadStream(kEventsFiredStream, &mark);
        const bool known = read == S_OK && mark.size() == sizeof(ULONG);
        if (read != STG_E_FILENOTFOUND && !known)
            DataFile::Process().ReportDamage("Events", kEventsFiredStream, E_UNEXPECTED);
        const ULONG was = known ? U32(mark.data()) : count;
        fired_ = std::min(was, count);
        if (!known || fired_ != was) WriteFiredCount(file, fired_);
        loadedCount_ = count;
        // Records not handed on yet may be ones the state was not written after.
        stateMayLag_ = !known || fired_ < count;
    }
    RemoveAll(true);
    for (KeptEvent& e : stored) {
        ComPtr<IQXAEvent> event;
        AddEvent(Ulong(e.type, VT_I4), *e.time.Get(), Ulong(e.data, VT_UI4), false, false, &event);
    }
    return S_OK;
}

HRESULT CQXAEvents::LoadEventsState() {
    std::vector<BYTE> bytes;
    bool stateAhead = false;
    {
        DataFile::Access file = DataFile::Process().Lock();
        if (!file.Storage()) return E_UNEXPECTED;
        HRESULT hr = file.ReadStream(kEventsStateStream, &bytes);
        if (hr == STG_E_FILENOTFOUND) hr = file.WriteStream(kEventsStateStream, nullptr, 0);
        RETURN_IF_FAILED(hr);
        if (!bytes.empty() && bytes.size() != kSecurityRecordBytes)
            DataFile::Process().ReportDamage("Events", kEventsStateStream, E_UNEXPECTED);
        // Records lost to damage may include the one the state names.
        stateAhead = DataFile::Process().FoundDamaged(kEventsStream);
    }
    // The data file's lock is never waited for with the update lock held the other way round.
    velmora::CritSecLock lock(updateLock_);
    memset(newest_, 0, sizeof newest_);
    memcpy(newest_, bytes.data(), std::min(bytes.size(), sizeof newest_));
    stateAhead_ = stateAhead;
    return S_OK;
}

HRESULT CQXAEvents::SaveEventsState(const BYTE* record) {
    // Written only when the newest record changes: a log that stands still costs no disk write.
    if (IsSameEventRecord(record, newest_) && !IsEmptyEventRecord(newest_)) return S_FALSE;
    memcpy(newest_, record, sizeof newest_);
    stateAhead_ = false;
    return OverwriteStream(DataFile::Process().Lock().Storage(), kEventsStateStream, newest_, sizeof newest_);
}

HRESULT CQXAEvents::InitCollection() {
    velmora::CritSecLock init(initLock_);
    stopping_ = false;
    RETURN_IF_FAILED(LoadEventsState());
    // The first download into a log that knows no newest record seen (no state, no record kept)
    // is history: kept, not fired. What came while the root object was away fires once it is
    // interactive again.
    VARIANT_BOOL fire;
    {
        velmora::CritSecLock lock(updateLock_);
        fire = IsEmptyEventRecord(newest_) && Items()->empty() ? VARIANT_FALSE : VARIANT_TRUE;
    }
    // What the process's last run stored and did not hand on goes first, ahead of what the
    // controller logged since.
    if (!leftOverTaken_) {
        leftOverTaken_ = true;
        HandOnLeftOver();
    }
    HRESULT hr = UpdateItems(fire, collection_detail::kEveryItem, VARIANT_FALSE);
    // Polled even when the first download failed: one link error at start must not end the log.
    HRESULT started = StartUpdateThread();
    return FAILED(hr) ? hr : started;
}

HRESULT CQXAEvents::StopUpdating() {
    stopping_ = true;
    return IQXACollectionImpl::StopUpdating();
}

namespace {

// An event's values as the log keeps them.
bool ReadKeptEvent(IDispatch* item, KeptEvent* kept) {
    ComPtr<IQXAEvent> event;
    velmora::Variant type, data, typeValue, dataValue;
    VariantClear(kept->time.Get());
    if (FAILED(item->QueryInterface(__uuidof(IQXAEvent), event.ReceiveVoid())) || FAILED(event->get_Type(type.Get())) ||
        FAILED(event->get_Time(kept->time.Get())) || FAILED(event->get_Data(data.Get())) ||
        FAILED(VariantChangeType(typeValue.Get(), type.Get(), 0, VT_UI4)) ||
        FAILED(VariantChangeType(dataValue.Get(), data.Get(), 0, VT_UI4)))
        return false;
    kept->type = V_UI4(typeValue.Get());
    kept->data = V_UI4(dataValue.Get());
    return true;
}

// Two kept events that one record made: what IsSameEventRecord compares, the year aside.
bool KeptEventsAlike(const KeptEvent& a, const KeptEvent& b) {
    if (a.type != b.type || (a.data & 0x00FF00FF) != (b.data & 0x00FF00FF)) return false;
    const bool aDated = V_VT(a.time.Get()) == VT_DATE, bDated = V_VT(b.time.Get()) == VT_DATE;
    if (!aDated || !bDated) return aDated == bDated;
    SYSTEMTIME x = {}, y = {};
    return VariantTimeToSystemTime(V_DATE(a.time.Get()), &x) && VariantTimeToSystemTime(V_DATE(b.time.Get()), &y) &&
           x.wMonth == y.wMonth && x.wDay == y.wDay && x.wHour == y.wHour && x.wMinute == y.wMinute;
}

}  // namespace

CQXAEvents::KnownEnd CQXAEvents::KeptLogEnd() {
    KnownEnd known;
    known.state = !IsEmptyEventRecord(newest_);
    known.stateEnds = known.state;
    std::shared_ptr<const CollectionItems> items = Items();
    if (items->empty() || !ReadKeptEvent(items->back().Get(), &known.newest)) return known;
    known.apart = !known.state ||
                  !EventIsOfRecord(known.newest.type, *known.newest.time.Get(), known.newest.data, newest_);
    known.stateEnds = known.state && (!known.apart || !stateAhead_);
    // Only where the state cannot end it: it names no record, damage may have cost the file the
    // state's record, or the state may be behind the records. One naming a record of a type the
    // log keeps is behind the newest kept event; one naming a record of another type follows the
    // records once this process wrote it, or when the file counted every stored record handed on
    // (a record to fire counts only once the state after it was written).
    known.keptEnds = known.apart && (!known.state || stateAhead_ || stateMayLag_ ||
                                     SecurityEventClsid(SecurityRecordType(newest_)) != nullptr);
    return known;
}

bool CQXAEvents::IsKnownEnd(const BYTE* record, const KnownEnd& known, KnownEnd::Stop stop) {
    switch (stop) {
    case KnownEnd::kState:
        return IsSameEventRecord(record, newest_);
    case KnownEnd::kNewestKept:
        return EventIsOfRecord(known.newest.type, *known.newest.time.Get(), known.newest.data, record);
    default:
        return false;
    }
}

size_t CQXAEvents::KeptRun(const KnownEnd& known, KnownEnd::Stop stop) {
    // The state stands for a record the kept log does not end with: none of it is in the run.
    if (stop == KnownEnd::kState && known.apart) return 0;
    std::shared_ptr<const CollectionItems> items = Items();
    size_t run = 0;
    for (auto it = items->rbegin(); it != items->rend() && run < kLogRecordsKept; ++it, ++run) {
        KeptEvent event;
        if (!ReadKeptEvent(it->Get(), &event)) break;
        if (stop == KnownEnd::kNewestKept ? !KeptEventsAlike(event, known.newest)
                                          : !EventIsOfRecord(event.type, *event.time.Get(), event.data, newest_))
            break;
    }
    return run;
}

// The download stops where the kept log ends. EventsState names the newest record seen (and
// fired); the records are written before it, so the kept log ends with the state's record, or
// past it with what a stop of the process between the two writes left. So where the state may
// be behind, the newest kept event stands beside it, and whichever of the two the download
// (newest first) meets first is where it stops: nothing kept is taken twice. Where the state is
// known to follow the records (it names a record of a type the log keeps no event of, and was
// written after the last record stored), it alone ends the download: a record alike the newest
// kept event before it is a new one (a zone tripped twice in a minute, another entry between). When
// damage to the file cost the log records, the state may name one that was lost: then the
// newest kept event alone ends the download, and the state only tells which of the records
// read were seen before (those from the state's record on are kept again, not fired again),
// so nothing lost is left behind while the controller still holds it.
//
// Two entries of one kind in one minute are the same record, so the newest known one alone
// does not tell where that is: the kept log ends with a run of k records alike (k at least 1),
// and the controller's log holds that run too, behind whatever it logged since. So a run of m
// records alike the newest known is read whole (each acknowledged), and its first m - k are
// new; the record after the run is the first one kept, and is not acknowledged.
//
// The controller sends its log newest first, so a download goes back in time record by record.
// One that passes the bound keeps the bound's worth of the newest records and reads on only to
// count what it skips, unless its records mostly run forward in time, which no log read newest
// first does: that controller is confused, and like one that never ends (past the records or
// the time of four logs), nothing of its download is kept.
HRESULT CQXAEvents::ReadEventLog(std::vector<Record>* records, BYTE* first, size_t* unseen) {
    memset(first, 0, kSecurityRecordBytes);
    *unseen = SIZE_MAX;
    ComPtr<IQXACommHandler> handler = ProcessCommHandler();
    if (!handler) return S_FALSE;
    const KnownEnd known = KeptLogEnd();
    KnownEnd::Stop stop = KnownEnd::kNone;  // which of the two the download met
    const ULONGLONG began = GetTickCount64();
    AtomicRequest exchange(handler.Get());
    std::vector<Record> run;  // the records alike the newest known, newest first
    size_t skipped = 0;       // older records past the bound
    size_t dated = 0, forward = 0;
    Record lastDated;
    bool any = false;
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(handler.Get(), false, kEventLogRequest, sizeof kEventLogRequest, &reply);
    while (SUCCEEDED(hr)) {
        if (reply.Empty()) return E_UNEXPECTED;
        if (reply.IsEndOfData() || reply.IsAck() || reply.IsNak()) break;
        // Nothing of a reply too short to be a record is read; the next update tries again.
        if (!IsSecurityLogRecord(reply.Bytes())) return E_UNEXPECTED;
        if (!any) memcpy(first, reply.Bytes(), kSecurityRecordBytes);
        any = true;
        if (stop == KnownEnd::kNone) {
            if (known.stateEnds && IsKnownEnd(reply.Bytes(), known, KnownEnd::kState)) stop = KnownEnd::kState;
            else if (known.keptEnds && IsKnownEnd(reply.Bytes(), known, KnownEnd::kNewestKept))
                stop = KnownEnd::kNewestKept;
        }
        const bool alike = stop != KnownEnd::kNone && IsKnownEnd(reply.Bytes(), known, stop);
        if (!alike && !run.empty()) break;
        // From the state's record on, what is read was seen (and fired) before.
        if (!alike && known.state && *unseen == SIZE_MAX && IsKnownEnd(reply.Bytes(), known, KnownEnd::kState))
            *unseen = records->size();
        if (IsDatedRecord(reply.Bytes())) {
            if (!lastDated.empty() && IsLaterRecord(reply.Bytes(), lastDated.data())) ++forward;
            if (!lastDated.empty()) ++dated;
            lastDated.assign(reply.Bytes(), reply.Bytes() + kSecurityRecordBytes);
        }
        if (alike) run.emplace_back(reply.Bytes(), reply.Bytes() + reply.FrameLength());
        else if (records->size() < kLogRecordsKept) records->emplace_back(reply.Bytes(), reply.Bytes() + reply.FrameLength());
        else ++skipped;
        // Checked between records: a stop, and a download that is no log or never ends.
        if (stopping_) return E_ABORT;
        const size_t read = records->size() + skipped + run.size();
        const bool runsForward = read > kLogRecordsKept && forward * 2 > dated;
        if (runsForward || read > kLogRecordsRead || GetTickCount64() - began > kLogTimeLimitMs) {
            if (!limitReported_)
                velmora::WriteServerLogError("QXACommSrv", "Events",
                                    runsForward ? "The controller's security log did not end within a controller's log, "
                                                  "and its records ran forward in time, which no log read newest first "
                                                  "does; nothing of it is kept."
                                                : "The controller's security log did not end within the records or the "
                                                  "time of four controllers' logs; nothing of it is kept.",
                                    ServiceResourceModule(), kLogTooLong);
            limitReported_ = true;
            return kLogTooLong;
        }
        hr = SendControllerRequest(handler.Get(), false, kAckFrame, sizeof kAckFrame, &reply);
    }
    if (FAILED(hr)) return hr;
    limitReported_ = false;
    // The new ones of the run are older than every other record read.
    const size_t kept = std::max<size_t>(KeptRun(known, stop), 1);
    for (size_t i = 0; i + kept < run.size(); ++i) {
        if (records->size() < kLogRecordsKept) records->push_back(std::move(run[i]));
        else ++skipped;
    }
    if (skipped > 0) {
        const std::string text = "A download of the controller's security log brought " +
                                 std::to_string(records->size() + skipped) + " new records, more than one download "
                                 "keeps: the newest " + std::to_string(records->size()) + " are kept, and the " +
                                 std::to_string(skipped) + " older ones are skipped.";
        velmora::WriteServerLogEntry("QXACommSrv", "Events", text.c_str(), "", ServiceResourceModule(), S_OK);
    }
    return hr;
}

HRESULT CQXAEvents::UpdateItems(VARIANT_BOOL fireEvents, ULONG, VARIANT_BOOL) {
    struct Made {
        ComPtr<IQXAEvent> event;
        ULONG position, generation;
    };
    std::vector<Made> made;
    HRESULT hr;
    {
        // Downloads and their appends in turn, so the log keeps the controller's order; the
        // firing comes after, with no lock held.
        velmora::CritSecLock lock(updateLock_);
        std::vector<Record> records;
        BYTE newest[kSecurityRecordBytes];
        size_t unseen = 0;
        hr = ReadEventLog(&records, newest, &unseen);
        if (FAILED(hr)) return hr;
        SYSTEMTIME now;
        GetLocalTime(&now);
        const std::wstring noTime = LoadServiceString(kNoTimeString);
        for (size_t i = records.size(); i-- > 0;) {
            const BYTE* r = records[i].data();
            velmora::Variant time;
            SecurityRecordTime(r, now, noTime.c_str(), time.Get());
            ComPtr<IQXAEvent> event;
            ULONG position = 0, generation = 0;
            const bool fires = fireEvents != VARIANT_FALSE && i < unseen;
            // A type the service makes no event of is dropped; the records after it still count.
            if (SUCCEEDED(AddEvent(Ulong(SecurityRecordType(r), VT_I4), *time.Get(), Ulong(SecurityRecordData(r), VT_UI4),
                                   true, !fires, &event, &position, &generation)) &&
                fires)
                made.push_back({std::move(event), position, generation});
        }
        // The records are in the Events stream before the state says they were seen: a stop of the
        // process in between leaves them kept, and the next download takes none of them again.
        if (!IsEmptyEventRecord(newest)) {
            SaveEventsState(newest);
            stateMayLag_ = false;
        }
    }
    // One at a time, each counted as handed on once it went: a stop of the process from here on
    // leaves the rest for the next start.
    for (const Made& m : made) Fire(m.event.Get(), m.position, m.generation);
    return hr;
}

HRESULT CQXAEvents::AppendEvent(const VARIANT& type, const VARIANT& time, const VARIANT& data, bool save, bool fire) {
    ComPtr<IQXAEvent> event;
    ULONG position = 0, generation = 0;
    RETURN_IF_FAILED(AddEvent(type, time, data, save, !fire, &event, &position, &generation));
    if (fire) Fire(event.Get(), position, generation);
    return S_OK;
}

HRESULT CQXAEvents::AddEvent(const VARIANT& type, const VARIANT& time, const VARIANT& data, bool save, bool settled,
                             ComPtr<IQXAEvent>* event, ULONG* position, ULONG* generation) {
    velmora::Variant typeValue, dataValue;
    RETURN_IF_FAILED(VariantChangeType(typeValue.Get(), const_cast<VARIANT*>(&type), 0, VT_UI4));
    RETURN_IF_FAILED(VariantChangeType(dataValue.Get(), const_cast<VARIANT*>(&data), 0, VT_UI4));
    const CLSID* clsid = SecurityEventClsid(V_UI4(typeValue.Get()));
    if (!clsid) return E_FAIL;
    RETURN_IF_FAILED(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAEvent),
                                      event->ReceiveVoid()));
    // The event's values are set by the log's own code (also when a client's first look made it).
    velmora::ServiceCall own;
    (*event)->put_Type(*typeValue.Get());
    (*event)->put_Time(time);
    (*event)->put_Data(*dataValue.Get());
    ItemMutexLock mutex(itemMutex_, INFINITE);
    const ULONG count = static_cast<ULONG>(Items()->size() + 1);
    if (save) {
        // One not to be handed on counts as handed on before it is stored: a stop in between
        // leaves a count past the records, which stops at them; never one to hand on.
        if (settled) Settle(count, generation_);
        SaveRecord(V_UI4(typeValue.Get()), time, V_UI4(dataValue.Get()), count);
    }
    // Only a stored record has a place in the file to count as handed on.
    if (position) *position = save ? count : 0;
    if (generation) *generation = generation_;
    (*event)->put_Index(Ulong(count, VT_UI4));
    velmora::CritSecLock lock(fieldLock_);
    auto grown = std::make_shared<CollectionItems>(*items_);
    grown->push_back(ComPtr<IDispatch>(event->Get()));
    items_ = std::move(grown);
    return S_OK;
}

void CQXAEvents::SaveRecord(ULONG type, const VARIANT& time, ULONG data, ULONG count) {
    // The record is made in memory and goes to the file in one write.
    ComPtr<IStream> record;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, record.Receive())) ||
        FAILED(WriteStreamBytes(record.Get(), &type, sizeof type)) ||
        FAILED(WriteVariantToStream(time, record.Get(), VT_EMPTY)) ||
        FAILED(WriteStreamBytes(record.Get(), &data, sizeof data)))
        return;  // not reported: the event still counts in memory and is fired
    DataFile::Access file = DataFile::Process().Lock();
    ComPtr<IStream> stream;
    if (FAILED(OpenEventsStream(file, stream.Receive()))) return;
    // The record first, the count after: a write cut short leaves a count the stream honours.
    ULARGE_INTEGER end;
    if (FAILED(Seek(stream.Get(), streamEnd_.QuadPart)) || FAILED(CopyMemoryStream(record.Get(), stream.Get())) ||
        FAILED(Position(stream.Get(), &end)) || FAILED(Seek(stream.Get(), 0)) ||
        FAILED(WriteStreamBytes(stream.Get(), &count, sizeof count)))
        return;
    // Remains of earlier records after the new one go: the stream ends where its count says.
    STATSTG stat = {};
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart > end.QuadPart) stream->SetSize(end);
    if (FAILED(stream->Commit(STGC_DEFAULT))) return;
    streamEnd_ = end;
}

STDMETHODIMP CQXAEvents::ClearLog() {
    ItemMutexLock mutex(itemMutex_, INFINITE);
    {
        velmora::CritSecLock handed(firedLock_);
        DataFile::Access file = DataFile::Process().Lock();
        ComPtr<IStream> stream;
        if (FAILED(OpenEventsStream(file, stream.Receive()))) return E_UNEXPECTED;
        const ULONG zero = 0;
        RETURN_IF_FAILED(Seek(stream.Get(), 0));
        RETURN_IF_FAILED(WriteStreamBytes(stream.Get(), &zero, sizeof zero));
        // The records cleared go with the count, so what follows it is only ever what it counts.
        ULARGE_INTEGER size;
        size.QuadPart = sizeof zero;
        RETURN_IF_FAILED(stream->SetSize(size));
        RETURN_IF_FAILED(stream->Commit(STGC_DEFAULT));
        streamEnd_.QuadPart = sizeof zero;
        // After the records went: a count of none handed on beside them would hand them all on.
        // What was being handed on as they went counts for nothing now.
        WriteFiredCount(file, 0);
        fired_ = 0;
        handedBeyond_.clear();
        ++generation_;
    }
    RemoveAll(false);
    return S_OK;
}

void CQXAEvents::Fire(IQXAEvent* event, ULONG position, ULONG generation) {
    ComPtr<IQXAServer> root = ProcessRootServer();
    // Without the root object (the process is ending) it stays unhanded: the next start fires it.
    if (!root) return;
    ComPtr<IQXAEvents> self(this);
    static_cast<CQXAServer*>(root.Get())->FireWhenInteractive(event, [self, this, position, generation] {
        Settle(position, generation);
    });
}

void CQXAEvents::Settle(ULONG position, ULONG generation) {
    velmora::CritSecLock lock(firedLock_);
    if (generation != generation_ || position <= fired_) return;
    handedBeyond_.insert(position);
    ULONG fired = fired_;
    while (handedBeyond_.erase(fired + 1)) ++fired;
    if (fired == fired_) return;
    fired_ = fired;
    // Not reported: at worst the next start hands on again what followed the last count written.
    WriteFiredCount(DataFile::Process().Lock(), fired_);
}

void CQXAEvents::HandOnLeftOver() {
    ULONG from, generation;
    {
        velmora::CritSecLock lock(firedLock_);
        from = fired_;
        generation = generation_;
    }
    // Cleared since the load: nothing of it is left to hand on.
    if (generation != 0) return;
    // Each was stored to be handed on: one not to be was counted before it was stored.
    std::shared_ptr<const CollectionItems> items = Items();
    for (ULONG position = from + 1; position <= loadedCount_ && position <= items->size(); ++position) {
        ComPtr<IQXAEvent> event;
        if (SUCCEEDED((*items)[position - 1]->QueryInterface(__uuidof(IQXAEvent), event.ReceiveVoid())))
            Fire(event.Get(), position, generation);
    }
}
