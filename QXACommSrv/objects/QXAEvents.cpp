#include "QXAEvents.h"
#include "AtomicRequestLock.h"
#include "DataFile.h"
#include "PersistStream.h"
#include "ServiceResources.h"

using velmora::ComPtr;

namespace {

constexpr wchar_t kEventsStream[] = L"Events";
constexpr wchar_t kEventsStateStream[] = L"EventsState";
constexpr UINT kNoTimeString = 103;
constexpr DWORD kStreamMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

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

VARIANT Ulong(ULONG value, VARTYPE type) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = type;
    V_UI4(&v) = value;
    return v;
}

struct StoredEvent {
    ULONG type = 0;
    velmora::Variant time;
    ULONG data = 0;
};

}  // namespace

HRESULT CQXAEvents::FinalConstruct() { return LoadEventLog(); }

HRESULT CQXAEvents::LoadEventLog() {
    std::vector<StoredEvent> stored;
    {
        DataFile::Access file = DataFile::Process().Lock();
        ComPtr<IStream> stream;
        RETURN_IF_FAILED(OpenEventsStream(file, stream.Receive()));
        RETURN_IF_FAILED(Seek(stream.Get(), 0));
        LONG count = 0;
        if (ReadStreamBytes(stream.Get(), &count, sizeof count) != S_OK) count = 0;
        ULARGE_INTEGER end;
        RETURN_IF_FAILED(Position(stream.Get(), &end));
        // A record cut short (a write that never finished) ends the replay: the whole ones before
        // it stay, and the next record is written over it.
        for (LONG i = 0; i < count; ++i) {
            StoredEvent e;
            if (ReadStreamBytes(stream.Get(), &e.type, sizeof e.type) != S_OK ||
                FAILED(ReadVariantFromStream(stream.Get(), e.time.Get(), VT_EMPTY)) ||
                ReadStreamBytes(stream.Get(), &e.data, sizeof e.data) != S_OK ||
                FAILED(Position(stream.Get(), &end)))
                break;
            stored.push_back(std::move(e));
        }
        streamEnd_ = end;
    }
    RemoveAll(true);
    for (StoredEvent& e : stored) {
        ComPtr<IQXAEvent> event;
        AddEvent(Ulong(e.type, VT_I4), *e.time.Get(), Ulong(e.data, VT_UI4), false, &event);
    }
    return S_OK;
}

HRESULT CQXAEvents::LoadEventsState() {
    std::vector<BYTE> bytes;
    {
        DataFile::Access file = DataFile::Process().Lock();
        if (!file.Storage()) return E_UNEXPECTED;
        HRESULT hr = file.ReadStream(kEventsStateStream, &bytes);
        if (hr == STG_E_FILENOTFOUND) hr = file.WriteStream(kEventsStateStream, nullptr, 0);
        RETURN_IF_FAILED(hr);
    }
    // The data file's lock is never waited for with the update lock held the other way round.
    velmora::CritSecLock lock(updateLock_);
    memset(newest_, 0, sizeof newest_);
    memcpy(newest_, bytes.data(), std::min(bytes.size(), sizeof newest_));
    return S_OK;
}

HRESULT CQXAEvents::SaveEventsState(const BYTE* record) {
    memcpy(newest_, record, sizeof newest_);
    return DataFile::Process().Lock().WriteStream(kEventsStateStream, newest_, sizeof newest_);
}

HRESULT CQXAEvents::InitCollection() {
    velmora::CritSecLock init(initLock_);
    RETURN_IF_FAILED(LoadEventsState());
    HRESULT hr = UpdateItems(VARIANT_FALSE, collection_detail::kEveryItem, VARIANT_FALSE);
    // Polled even when the first download failed: one link error at start must not end the log.
    HRESULT started = StartUpdateThread();
    return FAILED(hr) ? hr : started;
}

HRESULT CQXAEvents::ReadEventLog(std::vector<Record>* records) {
    ComPtr<IQXACommHandler> handler = ProcessCommHandler();
    if (!handler) return S_FALSE;
    AtomicRequest exchange(handler.Get());
    BYTE candidate[kSecurityRecordBytes] = {};
    bool first = true;
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(handler.Get(), false, kEventLogRequest, sizeof kEventLogRequest, &reply);
    while (SUCCEEDED(hr)) {
        if (reply.Empty()) return E_UNEXPECTED;
        if (reply.IsEndOfData() || reply.IsAck() || reply.IsNak()) break;
        // Nothing of a reply too short to be a record is read; the next update tries again.
        if (!IsSecurityLogRecord(reply.Bytes())) return E_UNEXPECTED;
        if (first) memcpy(candidate, reply.Bytes(), sizeof candidate);
        first = false;
        if (IsSameEventRecord(reply.Bytes(), newest_)) break;
        records->emplace_back(reply.Bytes(), reply.Bytes() + reply.FrameLength());
        hr = SendControllerRequest(handler.Get(), false, kAckFrame, sizeof kAckFrame, &reply);
    }
    if (SUCCEEDED(hr) && !IsEmptyEventRecord(candidate)) SaveEventsState(candidate);
    return hr;
}

HRESULT CQXAEvents::UpdateItems(VARIANT_BOOL fireEvents, ULONG, VARIANT_BOOL) {
    std::vector<ComPtr<IQXAEvent>> made;
    HRESULT hr;
    {
        // Downloads and their appends in turn, so the log keeps the controller's order; the
        // firing comes after, with no lock held.
        velmora::CritSecLock lock(updateLock_);
        std::vector<Record> records;
        hr = ReadEventLog(&records);
        if (FAILED(hr)) return hr;
        SYSTEMTIME now;
        GetLocalTime(&now);
        const std::wstring noTime = LoadServiceString(kNoTimeString);
        for (auto r = records.rbegin(); r != records.rend(); ++r) {
            velmora::Variant time;
            SecurityRecordTime(r->data(), now, noTime.c_str(), time.Get());
            ComPtr<IQXAEvent> event;
            // A type the service makes no event of is dropped; the records after it still count.
            if (SUCCEEDED(AddEvent(Ulong(SecurityRecordType(r->data()), VT_I4), *time.Get(),
                                   Ulong(SecurityRecordData(r->data()), VT_UI4), true, &event)))
                made.push_back(std::move(event));
        }
    }
    if (fireEvents != VARIANT_FALSE)
        for (const auto& event : made) Fire(event.Get());
    return hr;
}

HRESULT CQXAEvents::AppendEvent(const VARIANT& type, const VARIANT& time, const VARIANT& data, bool save, bool fire) {
    ComPtr<IQXAEvent> event;
    RETURN_IF_FAILED(AddEvent(type, time, data, save, &event));
    if (fire) Fire(event.Get());
    return S_OK;
}

HRESULT CQXAEvents::AddEvent(const VARIANT& type, const VARIANT& time, const VARIANT& data, bool save,
                             ComPtr<IQXAEvent>* event) {
    velmora::Variant typeValue, dataValue;
    RETURN_IF_FAILED(VariantChangeType(typeValue.Get(), const_cast<VARIANT*>(&type), 0, VT_UI4));
    RETURN_IF_FAILED(VariantChangeType(dataValue.Get(), const_cast<VARIANT*>(&data), 0, VT_UI4));
    const CLSID* clsid = SecurityEventClsid(V_UI4(typeValue.Get()));
    if (!clsid) return E_FAIL;
    RETURN_IF_FAILED(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAEvent),
                                      event->ReceiveVoid()));
    (*event)->put_Type(*typeValue.Get());
    (*event)->put_Time(time);
    (*event)->put_Data(*dataValue.Get());
    ItemMutexLock mutex(itemMutex_, INFINITE);
    const ULONG count = static_cast<ULONG>(Items()->size() + 1);
    if (save) SaveRecord(V_UI4(typeValue.Get()), time, V_UI4(dataValue.Get()), count);
    (*event)->put_Index(Ulong(count, VT_UI4));
    velmora::CritSecLock lock(fieldLock_);
    auto grown = std::make_shared<CollectionItems>(*items_);
    grown->push_back(ComPtr<IDispatch>(event->Get()));
    items_ = std::move(grown);
    return S_OK;
}

void CQXAEvents::SaveRecord(ULONG type, const VARIANT& time, ULONG data, ULONG count) {
    DataFile::Access file = DataFile::Process().Lock();
    ComPtr<IStream> stream;
    if (FAILED(OpenEventsStream(file, stream.Receive()))) return;
    // The record first, the count after: a write cut short leaves a count the stream honours.
    ULARGE_INTEGER end;
    if (FAILED(Seek(stream.Get(), streamEnd_.QuadPart)) || FAILED(WriteStreamBytes(stream.Get(), &type, sizeof type)) ||
        FAILED(WriteVariantToStream(time, stream.Get(), VT_EMPTY)) ||
        FAILED(WriteStreamBytes(stream.Get(), &data, sizeof data)) || FAILED(Position(stream.Get(), &end)) ||
        FAILED(Seek(stream.Get(), 0)) || FAILED(WriteStreamBytes(stream.Get(), &count, sizeof count)) ||
        FAILED(stream->Commit(STGC_DEFAULT)))
        return;  // not reported: the event still counts in memory and is fired
    streamEnd_ = end;
}

STDMETHODIMP CQXAEvents::ClearLog() {
    ItemMutexLock mutex(itemMutex_, INFINITE);
    {
        DataFile::Access file = DataFile::Process().Lock();
        ComPtr<IStream> stream;
        if (FAILED(OpenEventsStream(file, stream.Receive()))) return E_UNEXPECTED;
        const ULONG zero = 0;
        RETURN_IF_FAILED(Seek(stream.Get(), 0));
        RETURN_IF_FAILED(WriteStreamBytes(stream.Get(), &zero, sizeof zero));
        RETURN_IF_FAILED(stream->Commit(STGC_DEFAULT));
        streamEnd_.QuadPart = sizeof zero;
    }
    RemoveAll(false);
    return S_OK;
}

void CQXAEvents::Fire(IQXAEvent* event) {
    ComPtr<IQXAServer> root = ProcessRootServer();
    if (root) root->FireEvent(event);
}
