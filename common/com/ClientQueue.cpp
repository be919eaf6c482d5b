/*
 * Delivers calls to client processes on a detached thread per client queue, so a slow client holds
 * up only its own deliveries. A Registry maps each process id and start time to a weakly held
 * ClientQueue. Post and Release append items under the queue's mutex and start a delivery thread
 * when none runs. Serve takes items in order, runs each outside the lock, and ends after kIdleEnd
 * with nothing queued. WaitServed and WaitAllServed wait until the queues are empty and no call is
 * running.
 */
#include "ClientQueue.h"
#include "CallerAccess.h"
#include "Holders.h"

#include <atomic>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// A thread with nothing to deliver for this long ends; the next call starts another.
constexpr auto kIdleEnd = std::chrono::seconds(15);

// Read on every Note, so a writer set from any thread applies to the next note; null writes
// nothing.
std::atomic<ClientQueue::NoteWriter> g_noteWriter{nullptr};

ULONGLONG StartTimeOf(HANDLE process) {
    FILETIME created = {}, exited, kernel, user;
    if (!process || !GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    // The creation FILETIME as one 64-bit count, or 0 when the process cannot be queried, so two
    // unqueryable processes with one id match each other.
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string ImageNameOf(HANDLE process) {
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    if (!process || !QueryFullProcessImageNameW(process, 0, path, &size)) return std::string();
    const wchar_t* name = path;
    for (const wchar_t* c = path; *c; ++c)
        if (*c == L'\\' || *c == L'/') name = c + 1;
    char narrow[MAX_PATH * 2];
    const int n = WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, sizeof narrow, nullptr, nullptr);
    // n counts the terminating null, so n - 1 is the length, and n of 0 or 1 gives an empty name.
    // Example: a path ending in \bin\app.exe yields app.exe.
    return n > 1 ? std::string(narrow, n - 1) : std::string();
}

std::string Describe(DWORD process, const std::string& image) {
    std::string text = "Client process " + std::to_string(process);
    if (!image.empty()) text += " (" + image + ")";
    return text;
}

// One queue per live client process; a process id used again by a new process gets a new one.
class Registry {
public:
    std::shared_ptr<ClientQueue> Of(DWORD process) {
        UniqueHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
        const ULONGLONG started = StartTimeOf(handle.Get());
        const std::string name = Describe(process, ImageNameOf(handle.Get()));
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = queues_.begin(); it != queues_.end();) {
            // Entries whose queues nobody holds any more are dropped on each call.
            it = it->second.queue.expired() ? queues_.erase(it) : std::next(it);
        }
        auto found = queues_.find(process);
        // Example: id 1234 ended and a new process got id 1234; its start time differs, so a new
        // queue replaces the entry.
        if (found != queues_.end() && found->second.started == started) {
            if (auto queue = found->second.queue.lock()) return queue;
        }
        auto queue = std::make_shared<ClientQueue>(process, name);
        queues_[process] = {queue, started};
        return queue;
    }
    std::vector<std::shared_ptr<ClientQueue>> Live() {
        std::vector<std::shared_ptr<ClientQueue>> live;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& known : queues_) {
            if (auto queue = known.second.queue.lock()) live.push_back(std::move(queue));
        }
        return live;
    }

private:
    struct Known {
        std::weak_ptr<ClientQueue> queue;
        ULONGLONG started;
    };
    std::mutex mutex_;
    std::map<DWORD, Known> queues_;
};

// Never destroyed: a delivery thread may still run while the process ends.
Registry& Queues() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

bool IsClientGone(HRESULT hr) {
    return hr == RPC_E_DISCONNECTED || hr == RPC_E_SERVER_DIED || hr == RPC_E_SERVER_DIED_DNE ||
           hr == CO_E_OBJNOTCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
           hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE);
}

std::shared_ptr<ClientQueue> ClientQueue::OfCaller() { return OfProcess(CallerProcessId()); }

std::shared_ptr<ClientQueue> ClientQueue::OfProcess(DWORD process) {
    // The service's own process gets no queue: null.
    if (process == GetCurrentProcessId()) return nullptr;
    // A caller whose process COM does not tell is a client of its own.
    if (process == 0) return std::make_shared<ClientQueue>(0, "A client process of unknown id");
    return Queues().Of(process);
}

bool ClientQueue::WaitAllServed(DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    bool served = true;
    for (const auto& queue : Queues().Live()) {
        const ULONGLONG now = GetTickCount64();
        // Every queue shares one deadline: with 1000 ms and a first queue taking 700, the second
        // gets 300, and past the deadline each is still checked with 0. served stays on the right
        // so every queue is waited for even after one times out.
        served = queue->WaitServed(now < end ? static_cast<DWORD>(end - now) : 0) && served;
    }
    return served;
}

void ClientQueue::SetNoteWriter(NoteWriter writer) { g_noteWriter = writer; }

ClientQueue::ClientQueue(DWORD process, std::string name) : process_(process), name_(std::move(name)) {}

bool ClientQueue::Post(std::function<void()> call) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only counted items from Post reach the limit; Release items never count and are never
    // dropped.
    if (waiting_ >= kLimit) {
        const bool first = !dropping_;
        dropping_ = true;
        lock.unlock();
        // The note is written once per full spell, after unlocking because the writer is outside
        // code; Serve clears dropping_ when waiting_ drops to zero.
        if (first) Note("has not returned from a call and its queue is full: its events are dropped until it does", S_OK);
        return false;
    }
    ++waiting_;
    Queue({std::move(call), true}, lock);
    return true;
}

void ClientQueue::Release(IUnknown* object) {
    if (!object) return;
    std::unique_lock<std::mutex> lock(mutex_);
    Queue({[object] { object->Release(); }, false}, lock);
}

void ClientQueue::Queue(Item item, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(item));
    if (running_) {
        wake_.notify_one();
        return;
    }
    try {
        // running_ is set only once the thread exists. If creating it throws, the item stays
        // queued and the next Queue call tries again.
        std::thread(Serve, shared_from_this()).detach();
        running_ = true;
    } catch (const std::system_error&) {
        // No thread now: what is queued goes with the next call's thread.
    }
}

bool ClientQueue::WaitServed(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // calling_ keeps this waiting while the last item's call still runs after leaving items_.
    return served_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return items_.empty() && !calling_; });
}

void ClientQueue::Note(const std::string& what, HRESULT hr) const {
    if (NoteWriter writer = g_noteWriter.load()) writer((name_ + " " + what + ".").c_str(), hr);
}

// Nobody waits for this thread: it may stay in a client's call for as long as the client likes.
void ClientQueue::Serve(std::shared_ptr<ClientQueue> self) {
    ComApartment apartment(COINIT_MULTITHREADED);
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(self->mutex_);
            // The idle end and the clearing of running_ happen under the same mutex Queue uses, so
            // an item queued after this sees running_ false and starts a new thread.
            if (!self->wake_.wait_for(lock, kIdleEnd, [&] { return !self->items_.empty(); })) {
                self->running_ = false;
                return;
            }
            item = std::move(self->items_.front());
            self->items_.pop_front();
            if (item.counted) --self->waiting_;
            if (self->waiting_ == 0) self->dropping_ = false;
            self->calling_ = true;
        }
        item.call();
        // What the call held (an event, the client's object) goes here, not on the firing thread.
        item.call = nullptr;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->calling_ = false;
        if (self->items_.empty()) self->served_.notify_all();
    }
}

}  // namespace velmora
