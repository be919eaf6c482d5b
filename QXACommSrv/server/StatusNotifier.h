// Delivers the root object's status changes on a thread of its own, one at a time and in the
// order they happened. Whoever changes the status (Start, Stop, a handler change, the service
// thread) therefore never waits for a script, a sink or an extension, and never calls one while
// it holds a lock; an observer that reacts by calling Start or Stop from another thread finds
// the object free to serve it.
#pragma once
#include "QXACommSrv.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class StatusNotifier {
public:
    // Called on the notifier thread (in the multithreaded apartment) for each status.
    using Deliver = void (*)(void* context, ServerStatus status);
    // Keeps the context alive while a delivery is queued (AddRef/Release of the root object).
    using Hold = void (*)(void* context, bool hold);

    StatusNotifier(Deliver deliver, Hold hold, void* context);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // False once Shutdown has begun: the caller then delivers the status itself.
    bool Post(ServerStatus status);
    // Waits at most timeoutMs until every status posted so far has been delivered; false when
    // an observer is still busy then.
    bool WaitDelivered(DWORD timeoutMs);
    // For the context's own destruction: what is queued is delivered (inline when called on the
    // notifier thread itself) and the thread ends.
    void Shutdown();

private:
    struct Item {
        ServerStatus status;
        bool held;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable delivered;
        std::deque<Item> queue;
        bool delivering = false;
        bool stopping = false;
        bool running = false;
        DWORD threadId = 0;
    };
    static void Run(std::shared_ptr<State> state, Deliver deliver, Hold hold, void* context);

    Deliver deliver_;
    Hold hold_;
    void* context_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};
