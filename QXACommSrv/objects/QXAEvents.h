// CQXAEvents: the controller's security event log mirrored in the service. Every record seen is
// kept in the data file's Events stream and replayed when the collection is made; each update
// downloads what the controller logged since the newest record known (EventsState), appends it
// oldest first and fires it. How many of the stored records were handed on is kept beside them
// (EventsFired), so a start hands on what a stop of the process left. One per process, shared by
// the root object, scripts and extensions.
#pragma once
#include "CollectionImpl.h"
#include "SecurityLogRecord.h"
#include "com/ComObject.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

// Whether the bytes of an Events stream hold the records their count says: empty when they do;
// else the fault in words, `kept` receives the whole records before it under their count, and
// `none` whether there are none.
std::string CheckEventLog(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none);

// A kept event's values: the record's type, its time (a date, or the no-time text), its data.
struct KeptEvent {
    ULONG type = 0;
    velmora::Variant time;
    ULONG data = 0;
};

class CQXAEvents : public velmora::ComObjectRoot, public IQXACollectionImpl<CQXAEvents, IQXAEvents, 0> {
public:
    BEGIN_COM_MAP(CQXAEvents)
        COM_INTERFACE(IQXAEvents)
        COM_INTERFACE2(IQXACollection, IQXAEvents)
        COM_INTERFACE2(IDispatch, IQXAEvents)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "EVENTS"; }
    static DWORD DefaultUpdateInterval() { return 1000; }
    static bool DefaultIntervalIsEmpty() { return false; }

    // Replays the stored log; without an open data file there is no log to keep, and the
    // collection is not made.
    HRESULT FinalConstruct();

    HRESULT InitCollection();
    HRESULT UpdateItems(VARIANT_BOOL fireEvents, ULONG index, VARIANT_BOOL tryOnly);
    // type and data as 32-bit values, time a date or the no-time text. E_FAIL for a type the
    // service makes no event of (nothing is kept then).
    HRESULT AppendEvent(const VARIANT& type, const VARIANT& time, const VARIANT& data, bool save, bool fire);

    // IQXAEvents
    STDMETHODIMP ClearLog() override;
    // StopUpdate: a download under way ends at its next record.
    HRESULT StopUpdating();

private:
    using Record = std::vector<BYTE>;

    HRESULT LoadEventLog();
    HRESULT LoadEventsState();
    HRESULT SaveEventsState(const BYTE* record);
    // New records, newest first, the first record received (all zero when none came), and how
    // many of the records were not seen before (those from the state's record on were).
    HRESULT ReadEventLog(std::vector<Record>* records, BYTE* first, size_t* unseen);
    // Where the kept log ends, as a download looks for it: EventsState's record (`stateEnds`),
    // and the newest kept event when the state does not name it (`apart`). Under updateLock_.
    struct KnownEnd {
        enum Stop { kNone, kState, kNewestKept };
        bool state = false;      // EventsState names a record
        bool stateEnds = false;  // ... where a download may stop
        bool apart = false;      // the newest kept event is not the state's record
        bool keptEnds = false;   // ... and it may stop a download
        KeptEvent newest;
    };
    KnownEnd KeptLogEnd();
    bool IsKnownEnd(const BYTE* record, const KnownEnd& known, KnownEnd::Stop stop);
    // How many of the newest kept events, one after another, are the record the download met.
    size_t KeptRun(const KnownEnd& known, KnownEnd::Stop stop);
    // Makes the event and appends it (saved first when asked, and `settled` when it is not to be
    // handed on); the event is handed back to fire, with its place among the stored records (1
    // the oldest; 0 when not saved) and the log's generation.
    HRESULT AddEvent(const VARIANT& type, const VARIANT& time, const VARIANT& data, bool save, bool settled,
                     velmora::ComPtr<IQXAEvent>* event, ULONG* position = nullptr, ULONG* generation = nullptr);
    // Writes the record at the end of the stored ones, then the count; with the item mutex held.
    void SaveRecord(ULONG type, const VARIANT& time, ULONG data, ULONG count);
    // Hands the stored event at `position` to the callbacks, sinks and rules; settled once it went.
    void Fire(IQXAEvent* event, ULONG position, ULONG generation);
    // The stored record at `position` needs no more handing on; EventsFired moves past it once
    // every record before it needs none either. Nothing when the log was cleared since `generation`.
    void Settle(ULONG position, ULONG generation);
    // Fires what the process's last run stored and did not hand on. Once, from the first Init.
    void HandOnLeftOver();

    velmora::CritSec updateLock_;    // one download and its appends at a time
    std::atomic<bool> stopping_{false};  // StopUpdate came; the next Init clears it
    bool limitReported_ = false;         // under updateLock_: an overlong log is logged once
    BYTE newest_[kSecurityRecordBytes] = {};  // under updateLock_
    // The stored log lost records to damage since the file was opened, and the state has not
    // been written since: it may name a record no longer kept. Under updateLock_.
    bool stateAhead_ = false;
    ULARGE_INTEGER streamEnd_ = {};  // end of the last stored record; under the item mutex
    // The state may be behind the stored records (a stop of the process between the two writes):
    // at the load, some stored record was not handed on yet, or EventsFired was not there to
    // say. Until the state is next written. Under updateLock_.
    bool stateMayLag_ = false;

    // Every stored record up to fired_ (1 the oldest) was handed on or needs none; handedBeyond_
    // holds those past a gap. generation_ counts ClearLog (written under the item mutex and
    // firedLock_). Under firedLock_, taken before the data file's.
    velmora::CritSec firedLock_;
    ULONG fired_ = 0;
    std::set<ULONG> handedBeyond_;
    ULONG generation_ = 0;
    ULONG loadedCount_ = 0;      // records replayed at the load
    bool leftOverTaken_ = false;  // under initLock_
};
