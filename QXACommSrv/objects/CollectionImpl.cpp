// The update thread of a collection and the parts of the collection template that do not
// depend on the class.
#include "CollectionImpl.h"

#include <process.h>

using velmora::ComPtr;

namespace {

constexpr DWORD kFailedRoundPauseMs = 1000;
constexpr DWORD kReloginPauseMs = 5000;
constexpr DWORD kFailedRoundsBeforeRelogin = 15;

}  // namespace

namespace {

thread_local ULONGLONG stopWaitDeadline = 0;          // 0: no budget on this thread
thread_local CollectionUpdateThread* currentThread = nullptr;  // on an update thread: its record

}  // namespace

namespace collection_detail {

StopWaitBudget::StopWaitBudget(DWORD budgetMs) : saved_(stopWaitDeadline) {
    stopWaitDeadline = GetTickCount64() + budgetMs;
}

StopWaitBudget::~StopWaitBudget() { stopWaitDeadline = saved_; }

DWORD StopWaitBudget::Limit(DWORD wantedMs) {
    if (!stopWaitDeadline) return wantedMs;
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG left = stopWaitDeadline > now ? stopWaitDeadline - now : 0;
    return left < wantedMs ? static_cast<DWORD>(left) : wantedMs;
}

bool NamesEqual(BSTR a, BSTR b) {
    const UINT na = SysStringLen(a), nb = SysStringLen(b);
    if (na != nb) return false;
    for (UINT i = 0; i < na; ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

LONG ElementId(IDispatch* item) {
    ComPtr<IQXACollectionElement> element;
    if (!item || FAILED(item->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid()))) return -1;
    velmora::Variant id;
    if (FAILED(element->get_ID(id.Get())) || id.Type() != VT_I4) return -1;
    return V_I4(id.Get()) & 0xFFFF;
}

HRESULT Placeholder(VARIANT* item) {
    ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root) return E_UNEXPECTED;
    ComPtr<IQXACollectionElement> placeholder = static_cast<CQXAServer*>(root.Get())->Placeholder();
    if (!placeholder) return E_UNEXPECTED;
    V_VT(item) = VT_DISPATCH;
    V_DISPATCH(item) = placeholder.Detach();
    return S_FALSE;
}

HRESULT SetElementIndex(IDispatch* item, ULONG index) {
    ComPtr<IQXACollectionElement> element;
    ComPtr<IPersistPropertyBag> persist;
    RETURN_IF_FAILED(item->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid()));
    RETURN_IF_FAILED(element.As(&persist));
    ComPtr<IPropertyBag> bag;
    bag.Attach(new (std::nothrow) CPropertyBag());
    if (!bag) return E_OUTOFMEMORY;
    velmora::Variant value(static_cast<LONG>(index));
    RETURN_IF_FAILED(bag->Write(kPersistedIndex, value.Get()));
    velmora::ServiceCall own;  // the collection numbers its own elements
    return persist->Load(bag.Get(), nullptr);
}

HRESULT RequestElementStatus(BYTE* frame, ULONG size, IDispatch* item) {
    ControllerReply reply;
    RETURN_IF_FAILED(SendControllerRequest(ProcessCommHandler().Get(), true, frame, size, &reply));
    if (reply.Empty()) return E_UNEXPECTED;
    if (reply.IsNak()) return S_FALSE;
    ComPtr<IPersistMemory> memory;
    RETURN_IF_FAILED(item->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    // The element's parser gets the data after the type byte and the length byte as the size;
    // the refresh is the service's own, also when a client's New asked for it.
    velmora::ServiceCall own;
    return memory->Load(const_cast<BYTE*>(reply.Bytes()) + 3, reply.Bytes()[1]);
}

std::string ToAnsi(BSTR text) {
    const int length = static_cast<int>(SysStringLen(text));
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string ansi(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text, length, &ansi[0], n, nullptr, nullptr);
    return ansi;
}

HRESULT IntervalValue(const VARIANT& interval, DWORD* ms) {
    *ms = 0;
    if (V_VT(&interval) == VT_EMPTY) return S_OK;
    velmora::Variant value;
    RETURN_IF_FAILED(VariantChangeType(value.Get(), const_cast<VARIANT*>(&interval), 0, VT_UI4));
    *ms = V_UI4(value.Get());
    return S_OK;
}

}  // namespace collection_detail

HRESULT CollectionUpdateThread::Start(IQXACollection* collection, std::shared_ptr<CollectionUpdateThread>* out) {
    std::shared_ptr<CollectionUpdateThread> thread(new (std::nothrow) CollectionUpdateThread());
    if (!thread) return E_OUTOFMEMORY;
    thread->event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!thread->event_) return HRESULT_FROM_WIN32(GetLastError());
    thread->collection_ = collection;
    thread->self_ = thread;
    uintptr_t handle = _beginthreadex(nullptr, 0, &CollectionUpdateThread::Run, thread.get(), 0, nullptr);
    if (!handle) {
        const DWORD error = GetLastError();
        thread->self_.reset();
        thread->collection_.Reset();
        return HRESULT_FROM_WIN32(error ? error : ERROR_NOT_ENOUGH_MEMORY);
    }
    thread->thread_ = reinterpret_cast<HANDLE>(handle);
    SetThreadPriority(thread->thread_, THREAD_PRIORITY_BELOW_NORMAL);
    *out = std::move(thread);
    return S_OK;
}

CollectionUpdateThread::~CollectionUpdateThread() {
    if (thread_) CloseHandle(thread_);
    if (event_) CloseHandle(event_);
}

bool CollectionUpdateThread::Stop(DWORD timeoutMs) {
    stop_ = true;
    SetEvent(event_);
    // A thread still in an exchange after this ends at its next wait; it keeps its own hold on
    // this object, event included.
    if (!thread_) return true;
    if (GetCurrentThreadId() == GetThreadId(thread_)) return false;
    return WaitForSingleObject(thread_, collection_detail::StopWaitBudget::Limit(timeoutMs)) == WAIT_OBJECT_0;
}

bool CollectionUpdateThread::CurrentThreadStopping() { return currentThread && currentThread->Stopping(); }

unsigned __stdcall CollectionUpdateThread::Run(void* context) {
    auto* thread = static_cast<CollectionUpdateThread*>(context);
    std::shared_ptr<CollectionUpdateThread> hold;
    hold.swap(thread->self_);
    currentThread = thread;
    {
        velmora::ComApartment apartment(COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY);
        thread->Loop();
        thread->collection_.Reset();
    }
    currentThread = nullptr;
    return 0;
}

void CollectionUpdateThread::Loop() {
    DWORD failures = 0;
    ULONG linkWhenFailing = 0;
    // True when the stop event came (or the wait failed) within `ms`.
    auto stopped = [this](DWORD ms) { return stop_ || WaitForSingleObject(event_, ms) != WAIT_TIMEOUT; };
    for (;;) {
        velmora::Variant interval;
        DWORD ms = 0;
        if (SUCCEEDED(collection_->get_UpdateInterval(interval.Get())))
            collection_detail::IntervalValue(*interval.Get(), &ms);
        if (stopped(ms)) return;
        // Between rounds no lock is held: the place to ask again what failed while the link was away.
        if (ComPtr<IQXAServer> root = ProcessRootServer())
            static_cast<CQXAServer*>(root.Get())->RefreshAgainOnceLinkIsBack();
        HRESULT hr = collection_->TryUpdate(VARIANT_TRUE, collection_detail::kEveryItem);
        if (SUCCEEDED(hr)) {
            failures = 0;
            continue;
        }
        if (failures == 0) {
            ComPtr<IQXAServer> root = ProcessRootServer();
            if (root) linkWhenFailing = static_cast<CQXAServer*>(root.Get())->LinkGeneration();
        }
        if (stopped(kFailedRoundPauseMs)) return;
        if (++failures < kFailedRoundsBeforeRelogin) continue;
        ComPtr<IQXAServer> root = ProcessRootServer();
        if (!root) return;
        auto* server = static_cast<CQXAServer*>(root.Get());
        if (server->CurrentStatus() != ssInteractive) continue;
        root.Reset();  // not held through the pause: the root object may be going
        if (stopped(kReloginPauseMs)) return;
        root = ProcessRootServer();
        if (!root) return;
        // One re-login at a time; a link made again meanwhile by another thread is not torn down.
        if (static_cast<CQXAServer*>(root.Get())->Relogin(linkWhenFailing) == S_OK) failures = 0;
    }
}
