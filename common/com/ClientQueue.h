// The calls the service makes into a client in another process (its sinks, its script callbacks)
// wait in that client process's own queue, served in order by a thread of its own in the
// multithreaded apartment. A client that does not return from a call (a script showing a message
// box, a process stopped in a debugger) holds up only its own calls: whoever fires goes on at once,
// every other client hears on, and the service's own work never waits on it. Past kLimit waiting
// calls, the client's new ones are dropped for it alone, and one note says so per stall.
//
// The service's own objects have no queue: they are called at once by whoever fires.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

// The errors of a call into a process that is no longer there.
bool IsClientGone(HRESULT hr);

class ClientQueue : public std::enable_shared_from_this<ClientQueue> {
public:
    // Calls a client may have waiting (those not yet begun).
    static constexpr size_t kLimit = 1000;

    // The queue of the process the current call came from; null for this process's own code.
    static std::shared_ptr<ClientQueue> OfCaller();
    // The queue of a process (one per live process); null for this process.
    static std::shared_ptr<ClientQueue> OfProcess(DWORD process);

    // Waits at most timeoutMs until every client process's queue is empty and out of its calls
    // (the service's end, so that clients hear of it); false when one is still busy then.
    static bool WaitAllServed(DWORD timeoutMs);

    // Where notes go (the service's server log); nowhere until set.
    using NoteWriter = void (*)(const char* text, HRESULT hr);
    static void SetNoteWriter(NoteWriter writer);

    // A queue of its own for `process`, shown in notes as `name`.
    ClientQueue(DWORD process, std::string name);
    ClientQueue(const ClientQueue&) = delete;
    ClientQueue& operator=(const ClientQueue&) = delete;

    // Queues a call behind the client's others; false when the queue is full and it is dropped.
    // What the call holds is let go on the client's thread once it has run.
    bool Post(std::function<void()> call);
    // Lets go of a client's object on the client's thread (a release may call into the client);
    // never dropped. Takes over the reference.
    void Release(IUnknown* object);
    // Writes "<client> <what>." as one note.
    void Note(const std::string& what, HRESULT hr) const;
    // Waits at most timeoutMs until the queue is empty and out of its calls.
    bool WaitServed(DWORD timeoutMs);

    DWORD Process() const { return process_; }
    // "Client process 1234 (name.exe)"
    const std::string& Name() const { return name_; }

private:
    struct Item {
        std::function<void()> call;
        bool counted;  // a delivery, not a release
    };
    void Queue(Item item, std::unique_lock<std::mutex>& lock);
    static void Serve(std::shared_ptr<ClientQueue> self);

    const DWORD process_;
    const std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable served_;
    std::deque<Item> items_;
    size_t waiting_ = 0;     // counted items queued
    bool running_ = false;   // a thread serves the queue
    bool calling_ = false;   // that thread is in a call
    bool dropping_ = false;  // full since it was last empty: noted once
};

}  // namespace velmora
