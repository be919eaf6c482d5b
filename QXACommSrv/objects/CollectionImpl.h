// IQXACollectionImpl: the template of the root object's thirteen controller-object collections.
// It keeps the elements in the order they came, answers Count, Item (by position, ID or name,
// with the shared placeholder element when nothing matches), Add and UpdateInterval, refreshes
// elements from the controller's status replies and runs the collection's update thread.
//
// A class T derives from ComObjectRoot and IQXACollectionImpl<T, ItsInterface, nameType>, and
// provides:
//   static const char* GetXMLTag();
//   static DWORD DefaultUpdateInterval();      milliseconds; 0 for none (VT_EMPTY)
//   static bool DefaultIntervalIsEmpty();      VT_EMPTY rather than VT_UI4 0
// and may hide GetStatusRequest8/16, UpdateItem, UpdateItems, InitCollection and StopUpdating.
//
// Every member of IQXACollection but New and SaveXML serves the service's own code: a caller in
// another process gets E_ACCESSDENIED (CallerAccess.h), so no client stops the polling, empties,
// fills or refreshes a collection behind the service's back.
//
// The item list is swapped in whole (Add and RemoveAll make a new list), so readers take the
// current list under a short lock and never see one half changed; the item mutex keeps Add,
// RemoveAll and a round of updates apart, as scripts and the names download expect.
#pragma once
#include "QXACommSrv.h"
#include "CollectionElementImpl.h"
#include "ControllerMessage.h"
#include "PropertyBag.h"
#include "QXAServer.h"
#include "XmlWriter.h"
#include "MemberErrors.h"
#include "com/CallerAccess.h"
#include "com/Dispatch.h"
#include "com/Holders.h"

#include <atomic>
#include <memory>
#include <vector>

using CollectionItems = std::vector<velmora::ComPtr<IDispatch>>;

// The life of one update thread: its own stop flag and event, which stay valid until both the
// collection and the thread have let go of them, so a thread that outlives StopUpdate's wait ends
// at its next wait and never waits on a closed handle.
class CollectionUpdateThread {
public:
    static HRESULT Start(IQXACollection* collection, std::shared_ptr<CollectionUpdateThread>* out);
    ~CollectionUpdateThread();

    // Signals the thread and waits at most timeoutMs (less within a StopWaitBudget) for it;
    // true when it has ended. The thread may go on after that, and ends at its next wait.
    bool Stop(DWORD timeoutMs);
    bool Stopping() const { return stop_.load(); }
    HANDLE Event() const { return event_; }
    // True on an update thread that was told to stop: it sends nothing more, even when its
    // collection has started another thread meanwhile.
    static bool CurrentThreadStopping();

private:
    CollectionUpdateThread() = default;
    static unsigned __stdcall Run(void* context);
    void Loop();

    std::atomic<bool> stop_{false};
    HANDLE event_ = nullptr;
    HANDLE thread_ = nullptr;
    velmora::ComPtr<IQXACollection> collection_;
    std::shared_ptr<CollectionUpdateThread> self_;  // the thread's own hold, dropped as it ends
};

// Shared parts of the template that do not depend on the class.
namespace collection_detail {

// Bounds, for the calling thread and the life of the object, every StopUpdate's wait to what is
// left of budgetMs: the root object's stop waits for the update threads all together, and one
// that is calling out is left to its own stop flag.
class StopWaitBudget {
public:
    explicit StopWaitBudget(DWORD budgetMs);
    ~StopWaitBudget();
    StopWaitBudget(const StopWaitBudget&) = delete;
    StopWaitBudget& operator=(const StopWaitBudget&) = delete;
    static DWORD Limit(DWORD wantedMs);

private:
    ULONGLONG saved_;
};

constexpr ULONG kEveryItem = 0xFFFFFFFF;
constexpr DWORD kStopWaitMs = 30000;

// ASCII letters alike in either case, everything else by code; null as empty.
bool NamesEqual(BSTR a, BSTR b);
// The element's ID (its 16-bit number) or -1 when it is not an element.
LONG ElementId(IDispatch* item);
// Hands out the root object's placeholder element (S_FALSE), or E_UNEXPECTED without one.
HRESULT Placeholder(VARIANT* item);
// Writes INDEX into an element through a property bag; failures are the caller's to ignore.
HRESULT SetElementIndex(IDispatch* item, ULONG index);
// The template's status refresh of one element: frame filled with the number, sent, the reply
// given to the element's status parser (after checking it is no NAK).
HRESULT RequestElementStatus(BYTE* frame, ULONG size, IDispatch* item);
// The text in the ANSI code page, as name records carry it.
std::string ToAnsi(BSTR text);
// A converted interval for the thread: VT_EMPTY is none (0); otherwise the value as VT_UI4.
HRESULT IntervalValue(const VARIANT& interval, DWORD* ms);

}  // namespace collection_detail

template <class T, class Iface, BYTE NameType>
class IQXACollectionImpl : public ReportingDispatchImpl<Iface>, public ISupportErrorInfo {
public:
    static constexpr BYTE kNameType = NameType;

    // ICollection
    STDMETHODIMP get_Count(long* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<long>(Items()->size());
        return S_OK;
    }
    STDMETHODIMP get__NewEnum(IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP Item(VARIANT indexArg, VARIANT keyArg, VARIANT* item) override {
        using namespace collection_detail;
        if (!item) return E_FAIL;
        const velmora::ArgValue indexValue(indexArg), keyValue(keyArg);
        VARIANT& index = *indexValue.Mutable();
        VARIANT& key = *keyValue.Mutable();
        VariantInit(item);
        std::shared_ptr<const CollectionItems> items = Items();
        if (items->empty()) return Placeholder(item);
        IDispatch* found = nullptr;
        if (V_VT(&key) != VT_ERROR) {
            velmora::Variant id;
            if (FAILED(VariantChangeType(id.Get(), &key, 0, VT_I4))) return Placeholder(item);
            for (const auto& e : *items) {
                // -1 is what an item without an ID (an event) reports: a key matches IDs only.
                const LONG itemId = ElementId(e.Get());
                if (itemId >= 0 && itemId == V_I4(id.Get())) {
                    found = e.Get();
                    break;
                }
            }
        } else if (V_VT(&index) == VT_BSTR) {
            for (const auto& e : *items) {
                velmora::ComPtr<IQXACollectionElement> element;
                velmora::Bstr name;
                if (SUCCEEDED(e->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid())) &&
                    SUCCEEDED(element->get_Name(name.Receive())) && NamesEqual(name.Get(), V_BSTR(&index))) {
                    found = e.Get();
                    break;
                }
            }
        } else {
            velmora::Variant position;
            if (SUCCEEDED(VariantChangeType(position.Get(), &index, 0, VT_UI4)) && V_UI4(position.Get()) >= 1 &&
                V_UI4(position.Get()) <= items->size())
                found = (*items)[V_UI4(position.Get()) - 1].Get();
        }
        if (!found) return Placeholder(item);
        V_VT(item) = VT_DISPATCH;
        V_DISPATCH(item) = found;
        found->AddRef();
        return S_OK;
    }

    // IQXACollection: the service's own members
    STDMETHODIMP put_UpdateInterval(VARIANT interval) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        DWORD ms = 0;
        // The thread waits on the number; a value that is none is refused rather than guessed.
        RETURN_IF_FAILED(collection_detail::IntervalValue(interval, &ms));
        velmora::Variant copy;
        RETURN_IF_FAILED(VariantCopy(copy.Get(), &interval));
        VARIANT fresh = copy.Detach(), old;
        {
            velmora::CritSecLock lock(fieldLock_);
            old = *interval_.Get();
            *interval_.Get() = fresh;
            intervalMs_ = ms;
        }
        VariantClear(&old);
        return S_OK;
    }
    STDMETHODIMP get_UpdateInterval(VARIANT* interval) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        if (!interval) return E_POINTER;
        VariantInit(interval);
        velmora::CritSecLock lock(fieldLock_);
        return VariantCopy(interval, interval_.Get());
    }
    STDMETHODIMP get_ThreadTermEvent(OLE_HANDLE* event) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        if (!event) return E_POINTER;
        velmora::CritSecLock lock(fieldLock_);
        *event = thread_ ? static_cast<OLE_HANDLE>(reinterpret_cast<UINT_PTR>(thread_->Event())) : 0;
        return S_OK;
    }
    STDMETHODIMP Init() override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        return static_cast<T*>(this)->InitCollection();
    }
    STDMETHODIMP TryUpdate(VARIANT_BOOL fireEvents, ULONG index) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        return static_cast<T*>(this)->UpdateItems(fireEvents, index, VARIANT_TRUE);
    }
    STDMETHODIMP Update(VARIANT_BOOL fireEvents, ULONG index) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        return static_cast<T*>(this)->UpdateItems(fireEvents, index, VARIANT_FALSE);
    }
    STDMETHODIMP StopUpdate() override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        return static_cast<T*>(this)->StopUpdating();
    }
    STDMETHODIMP Add(VARIANT item, VARIANT) override {
        RETURN_IF_FAILED(velmora::ServiceOnly());
        return AppendItem(item);
    }
    STDMETHODIMP New(BSTR name, VARIANT id, VARIANT* item) override {
        if (!item) return E_POINTER;
        VariantInit(item);
        velmora::Variant number;
        RETURN_IF_FAILED(VariantChangeType(number.Get(), &id, 0, VT_I4));
        velmora::ComPtr<IQXAServer> root = ProcessRootServer();
        if (!root) return E_UNEXPECTED;
        // The element of that number in the collection its name type selects, made or found and
        // named; then the name goes to the controller and the element is refreshed.
        NameRecord record;
        record.type = NameType;
        record.number = static_cast<USHORT>(V_I4(number.Get()) & 0xFFFF);
        record.text = collection_detail::ToAnsi(name);
        HRESULT hr = static_cast<CQXAServer*>(root.Get())->ApplyNameRecord(record, 2, false, item);
        if (FAILED(hr)) return hr;
        if (V_VT(item) != VT_DISPATCH || !V_DISPATCH(item)) return S_FALSE;
        velmora::ComPtr<IQXACollectionElement> element;
        RETURN_IF_FAILED(V_DISPATCH(item)->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid()));
        RETURN_IF_FAILED(element->put_Name(name));
        return static_cast<T*>(this)->UpdateItem(record.number, V_DISPATCH(item));
    }
    STDMETHODIMP SaveXML(VARIANT destination) override {
        // The list as it stands, taken under the short list lock (never the item mutex, which a
        // round of polls holds for as long as the controller takes); each item is held, so the
        // writing, which calls out to the destination, needs no lock.
        const CollectionItems items = *Items();
        return XmlSaveCollection(T::GetXMLTag(), items, destination);
    }

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, __uuidof(Iface)) ? S_OK : S_FALSE;
    }

    // The template's operations; a class hides the ones it replaces.
    HRESULT GetStatusRequest8(BYTE*) { return S_FALSE; }
    HRESULT GetStatusRequest16(BYTE*) { return S_FALSE; }

    HRESULT InitCollection() {
        velmora::CritSecLock init(initLock_);
        HRESULT hr = static_cast<T*>(this)->UpdateItems(VARIANT_FALSE, collection_detail::kEveryItem, VARIANT_FALSE);
        if (hr == CO_E_NOT_SUPPORTED) return S_FALSE;
        return IntervalMs() != 0 ? StartUpdateThread() : S_OK;
    }

    // The body of StopUpdate. The record stays, and with it the stopping state in which
    // UpdateItem refuses, until the thread has ended. No lock is held while waiting: the thread
    // may be calling out to a client that calls back (Init included).
    HRESULT StopUpdating() {
        std::shared_ptr<CollectionUpdateThread> thread;
        {
            velmora::CritSecLock lock(fieldLock_);
            thread = thread_;
        }
        if (!thread) return S_OK;
        // A thread told before is not waited for again: it was left to its own stop flag
        // (calling out, perhaps to the very client that is now asking for this).
        const bool toldBefore = thread->Stopping();
        if (!thread->Stop(toldBefore ? 0 : collection_detail::kStopWaitMs)) return S_OK;
        velmora::CritSecLock lock(fieldLock_);
        if (thread_ == thread) thread_.reset();
        return S_OK;
    }

    // The body of Add: the element is numbered, then appended.
    HRESULT AppendItem(const VARIANT& item) {
        if (V_VT(&item) != VT_DISPATCH || !V_DISPATCH(&item)) return E_INVALIDARG;
        ItemMutexLock mutex(itemMutex_, INFINITE);
        // Numbered before it is appended; an element without a bag is appended without a number.
        collection_detail::SetElementIndex(V_DISPATCH(&item), static_cast<ULONG>(Items()->size() + 1));
        velmora::CritSecLock lock(fieldLock_);
        auto grown = std::make_shared<CollectionItems>(*items_);
        grown->push_back(V_DISPATCH(&item));
        items_ = std::move(grown);
        return S_OK;
    }

    HRESULT UpdateItems(VARIANT_BOOL, ULONG index, VARIANT_BOOL tryOnly) {
        using namespace collection_detail;
        if (Items()->empty()) return S_OK;
        T* self = static_cast<T*>(this);
        if (index != kEveryItem) {
            std::shared_ptr<const CollectionItems> items = Items();
            if (index < 1 || index > items->size()) return E_INVALIDARG;
            IDispatch* item = (*items)[index - 1].Get();
            LONG id = ElementId(item);
            if (id < 0) return E_UNEXPECTED;
            return self->UpdateItem(static_cast<USHORT>(id), item);
        }
        ItemMutexLock mutex(itemMutex_, tryOnly == VARIANT_TRUE ? 0 : INFINITE);
        if (!mutex.Held()) return S_OK;  // another round or a change is under way
        HRESULT hr = S_OK;
        try {
            // The list is read again before each element: Add may grow it meanwhile.
            for (size_t position = 1;; ++position) {
                std::shared_ptr<const CollectionItems> items = Items();
                if (position > items->size()) break;
                velmora::ComPtr<IDispatch> item = (*items)[position - 1];
                LONG id = ElementId(item.Get());
                if (id < 0) continue;
                hr = self->UpdateItem(static_cast<USHORT>(id), item.Get());
                // The update thread's round ends at its first failure: on a link that does not
                // answer, every further element would hold the link for its whole time-out.
                if (FAILED(hr) && tryOnly == VARIANT_TRUE) break;
            }
        } catch (...) {
            hr = E_FAIL;
        }
        return hr;
    }

    HRESULT UpdateItem(USHORT number, IDispatch* item) {
        if (Stopping()) return S_FALSE;
        if (!ProcessRootServer()) return E_UNEXPECTED;
        T* self = static_cast<T*>(this);
        BYTE frame[9];
        memset(frame, 0xFF, sizeof frame);
        if (number < 256) {
            HRESULT none = self->GetStatusRequest8(frame);
            if (none != S_OK) return S_FALSE;
            frame[3] = frame[4] = static_cast<BYTE>(number);
            SetMessageCrc(frame, 7);
            return collection_detail::RequestElementStatus(frame, 7, item);
        }
        HRESULT none = self->GetStatusRequest16(frame);
        if (none != S_OK) return S_FALSE;
        frame[3] = frame[5] = static_cast<BYTE>(number >> 8);
        frame[4] = frame[6] = static_cast<BYTE>(number);
        SetMessageCrc(frame, 9);
        return collection_detail::RequestElementStatus(frame, 9, item);
    }

    HRESULT StartUpdateThread() {
        velmora::CritSecLock init(initLock_);
        {
            // A thread still stopping is left to end by itself; the new one takes its place.
            velmora::CritSecLock lock(fieldLock_);
            if (thread_ && !thread_->Stopping()) return S_FALSE;
        }
        std::shared_ptr<CollectionUpdateThread> thread;
        RETURN_IF_FAILED(CollectionUpdateThread::Start(static_cast<IQXACollection*>(this), &thread));
        velmora::CritSecLock lock(fieldLock_);
        thread_ = std::move(thread);
        return S_OK;
    }

    void RemoveAll(bool lock) {
        ItemMutexLock mutex(lock ? itemMutex_ : nullptr, INFINITE);
        std::shared_ptr<const CollectionItems> empty = std::make_shared<CollectionItems>();
        {
            velmora::CritSecLock fields(fieldLock_);
            items_.swap(empty);
        }
        // The old list (and with it each element) goes here, outside the short lock.
    }

    // The current list; it never changes once handed out.
    std::shared_ptr<const CollectionItems> Items() {
        velmora::CritSecLock lock(fieldLock_);
        return items_;
    }
    DWORD IntervalMs() {
        velmora::CritSecLock lock(fieldLock_);
        return intervalMs_;
    }
    bool Stopping() {
        if (CollectionUpdateThread::CurrentThreadStopping()) return true;
        velmora::CritSecLock lock(fieldLock_);
        return thread_ && thread_->Stopping();
    }

protected:
    IQXACollectionImpl() : itemMutex_(CreateMutexW(nullptr, FALSE, nullptr)) {
        const DWORD ms = T::DefaultUpdateInterval();
        if (!T::DefaultIntervalIsEmpty()) {
            V_VT(interval_.Get()) = VT_UI4;
            V_UI4(interval_.Get()) = ms;
        }
        intervalMs_ = ms;
    }
    ~IQXACollectionImpl() {
        IQXACollectionImpl::StopUpdating();
        RemoveAll(true);
        if (itemMutex_) CloseHandle(itemMutex_);
    }

    // The item mutex: re-entrant for its owner, waited for as long as it takes or not at all.
    // A null mutex is nothing to take.
    class ItemMutexLock {
    public:
        ItemMutexLock(HANDLE mutex, DWORD timeoutMs) : mutex_(mutex) {
            if (!mutex_) return;
            const DWORD wait = WaitForSingleObject(mutex_, timeoutMs);
            held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        }
        ~ItemMutexLock() {
            if (mutex_ && held_) ReleaseMutex(mutex_);
        }
        bool Held() const { return held_ || !mutex_; }
        ItemMutexLock(const ItemMutexLock&) = delete;
        ItemMutexLock& operator=(const ItemMutexLock&) = delete;

    private:
        HANDLE mutex_;
        bool held_ = false;
    };

    velmora::CritSec initLock_;   // Init and StopUpdate apart
    velmora::CritSec fieldLock_;  // short reads and swaps of the fields below
    std::shared_ptr<const CollectionItems> items_ = std::make_shared<CollectionItems>();
    velmora::Variant interval_;
    DWORD intervalMs_ = 0;
    HANDLE itemMutex_;
    std::shared_ptr<CollectionUpdateThread> thread_;
};
