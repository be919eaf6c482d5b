// The calls into clients of other processes, in-process with made-up client processes: each
// client's calls in order on a thread of their own, whoever fires never waiting; a full queue
// drops for that client alone and is noted once per stall; a call that finds its client gone
// removes that connection or callback, and what was still queued for it is never called.
#include "com/ClientQueue.h"
#include "com/ConnectionPoint.h"
#include "com/ScriptCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using velmora::ClientQueue;
using velmora::ComPtr;

namespace {

std::mutex notesLock;
std::vector<std::string> notes;

void RecordNote(const char* text, HRESULT hr) {
    char code[16];
    snprintf(code, sizeof code, " %08lX", static_cast<unsigned long>(hr));
    std::lock_guard<std::mutex> lock(notesLock);
    notes.push_back(std::string(text) + code);
}

std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(notesLock);
    return notes;
}

class Event {
public:
    Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(h_); }
    void Set() { SetEvent(h_); }
    // Long enough for any machine; reaching it is a failure, not a measure of speed.
    bool Wait() { return WaitForSingleObject(h_, 60000) == WAIT_OBJECT_0; }

private:
    HANDLE h_;
};

// Everything queued for `client` so far has been served.
bool Drained(ClientQueue& client) {
    auto done = std::make_shared<Event>();
    while (!client.Post([done] { done->Set(); })) Sleep(10);
    return done->Wait();
}

class NoteFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ClientQueue::SetNoteWriter(&RecordNote);
        std::lock_guard<std::mutex> lock(notesLock);
        notes.clear();
    }
    void TearDown() override { ClientQueue::SetNoteWriter(nullptr); }
};

using ClientQueueTest = NoteFixture;

TEST_F(ClientQueueTest, EachClientInOrderBoundedAndDroppedForItselfAloneNotedOncePerStall) {
    auto stuck = std::make_shared<ClientQueue>(0x7001, "Client process 28673 (stuck.exe)");
    auto healthy = std::make_shared<ClientQueue>(0x7002, "Client process 28674 (healthy.exe)");
    std::mutex lock;
    std::vector<int> got, heard;
    const DWORD firing = GetCurrentThreadId();
    std::atomic<DWORD> servedOn{0};

    for (int stall = 1; stall <= 2; ++stall) {
        SCOPED_TRACE("stall " + std::to_string(stall));
        got.clear();
        auto inCall = std::make_shared<Event>(), release = std::make_shared<Event>();
        ASSERT_TRUE(stuck->Post([&, inCall, release] {
            servedOn = GetCurrentThreadId();
            inCall->Set();
            release->Wait();
            std::lock_guard<std::mutex> g(lock);
            got.push_back(-1);
        }));
        ASSERT_TRUE(inCall->Wait());
        EXPECT_NE(firing, servedOn.load());
        // The one in its call is no longer waiting: the whole bound is free behind it.
        for (int i = 0; i < static_cast<int>(ClientQueue::kLimit); ++i) {
            ASSERT_TRUE(stuck->Post([&, i] {
                std::lock_guard<std::mutex> g(lock);
                got.push_back(i);
            })) << i;
        }
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(stuck->Post([&] { ADD_FAILURE() << "a dropped call ran"; }));
        // Another client is served meanwhile.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(healthy->Post([&, i] {
                std::lock_guard<std::mutex> g(lock);
                heard.push_back(i);
            }));
        }
        ASSERT_TRUE(Drained(*healthy));
        {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(static_cast<size_t>(3 * stall), heard.size());
            EXPECT_TRUE(got.empty()) << "the stuck client's calls wait behind its first";
        }
        const auto written = Notes();
        ASSERT_EQ(static_cast<size_t>(stall), written.size()) << "one note per stall";
        EXPECT_EQ(0u, written.back().find("Client process 28673 (stuck.exe) has not returned from a call"))
            << written.back();

        release->Set();
        ASSERT_TRUE(Drained(*stuck));
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(ClientQueue::kLimit + 1, got.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<int>(i) - 1, got[i]) << "in order";
    }
}

// A client's sink (IPropertyNotifySink stands for any outgoing interface) or callback answering
// each call with a given result; its first call waits until the test lets it go, so the firings
// after it are queued behind it.
class Client : public IPropertyNotifySink, public IDispatch {
public:
    explicit Client(HRESULT answer) : answer_(answer) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyNotifySink))
            *ppv = static_cast<IPropertyNotifySink*>(this);
        else if (IsEqualIID(riid, IID_IDispatch))
            *ppv = static_cast<IDispatch*>(this);
        else
            *ppv = nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP OnChanged(DISPID) override { return Called(); }
    STDMETHODIMP OnRequestEdit(DISPID) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return Called();
    }

    std::atomic<LONG> refs{1};
    std::atomic<int> calls{0};
    Event inFirstCall, letGo;

private:
    HRESULT Called() {
        if (++calls == 1) {
            inFirstCall.Set();
            letGo.Wait();
        }
        return answer_;
    }
    HRESULT answer_;
};

// The service's own sink or callback: called at once on the firing thread.
class Own : public Client {
public:
    Own() : Client(S_OK) { letGo.Set(); }
};

class Container : public IConnectionPointContainer {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    STDMETHODIMP FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }
};

struct Answer {
    const char* name;
    HRESULT hr;
    bool gone;
};
const Answer kAnswers[] = {
    {"disconnected", RPC_E_DISCONNECTED, true},
    {"server died", RPC_E_SERVER_DIED, true},
    {"server died, not run", RPC_E_SERVER_DIED_DNE, true},
    {"object not connected", CO_E_OBJNOTCONNECTED, true},
    {"server unavailable", static_cast<HRESULT>(0x800706BA), true},
    {"call failed", static_cast<HRESULT>(0x800706BE), true},
    {"call failed, not run", static_cast<HRESULT>(0x800706BF), true},
    {"success", S_OK, false},
    {"failure", E_FAIL, false},
    {"script error", DISP_E_EXCEPTION, false},
    {"call rejected", RPC_E_CALL_REJECTED, false},
};
constexpr DWORD kClientProcess = 0x7003;

using ClientGone = NoteFixture;

TEST_F(ClientGone, AConnectionOrCallbackOfAClientGoneIsRemovedAndReleasedAndNotedOnce) {
    for (const Answer& a : kAnswers) {
        SCOPED_TRACE(a.name);
        {
            std::lock_guard<std::mutex> lock(notesLock);
            notes.clear();
        }
        auto queue = std::make_shared<ClientQueue>(kClientProcess, "Client process 28675 (page.exe)");
        Client sink(a.hr), callback(a.hr);
        Own ownSink, ownCallback;
        Container container;
        {
            velmora::ConnectionPoint point(&container, IID_IPropertyNotifySink);
            velmora::ScriptCallback property;
            DWORD clientCookie = 0, ownCookie = 0;
            IPropertyNotifySink* clientSink = &sink;
            IPropertyNotifySink* serviceSink = &ownSink;
            ASSERT_EQ(S_OK, point.Connect(clientSink, kClientProcess, queue, &clientCookie));
            ASSERT_EQ(S_OK, point.Connect(serviceSink, GetCurrentProcessId(), nullptr, &ownCookie));
            VARIANT value;
            V_VT(&value) = VT_DISPATCH;
            V_DISPATCH(&value) = static_cast<IDispatch*>(&callback);
            ASSERT_EQ(S_OK, property.SetFor(value, kClientProcess, queue));
            V_DISPATCH(&value) = static_cast<IDispatch*>(&ownCallback);
            ASSERT_EQ(S_OK, property.SetFor(value, GetCurrentProcessId(), nullptr));

            // The client waits in its first call; the firing goes on, the service's own at once.
            for (int i = 0; i < 3; ++i) {
                point.Fire<IPropertyNotifySink>([](IPropertyNotifySink* s) { return s->OnChanged(DISPID_UNKNOWN); });
                property.Fire([](IDispatch* c, bool*) {
                    return c->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr);
                });
            }
            EXPECT_EQ(3, ownSink.calls.load());
            EXPECT_EQ(3, ownCallback.calls.load());
            ASSERT_TRUE(sink.inFirstCall.Wait());
            sink.letGo.Set();
            callback.letGo.Set();
            ASSERT_TRUE(Drained(*queue));

            const int expected = a.gone ? 1 : 3;
            EXPECT_EQ(expected, sink.calls.load()) << "what was queued for a connection removed is dropped";
            EXPECT_EQ(expected, callback.calls.load()) << "what was queued for a callback removed is dropped";
            EXPECT_EQ(a.gone ? 1u : 2u, point.Count());
            EXPECT_EQ(a.gone ? 1 : 2, sink.refs.load()) << "a removed connection is released";
            EXPECT_EQ(a.gone ? 1 : 2, callback.refs.load()) << "a removed callback is released";
            char code[16];
            snprintf(code, sizeof code, " %08lX", static_cast<unsigned long>(a.hr));
            const std::vector<std::string> gone = {
                "Client process 28675 (page.exe) has gone: its connection " + std::to_string(clientCookie) +
                    " was removed." + code,
                std::string("Client process 28675 (page.exe) has gone: its script callback was removed.") + code};
            EXPECT_EQ(a.gone ? gone : std::vector<std::string>{}, Notes());
        }
        // The point and the property are gone: a client's object is let go on its own thread.
        ASSERT_TRUE(Drained(*queue));
        EXPECT_EQ(1, sink.refs.load());
        EXPECT_EQ(1, callback.refs.load());
    }
}

}  // namespace
