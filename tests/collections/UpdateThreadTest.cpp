// The update thread: started only with an interval, polling each round, re-logging in after a run
// of failed rounds only while the root object is interactive, and stopping even when it is slow.
#include "CollectionFixture.h"
#include "QXAButtons.h"
#include "QXAUnits.h"

#include <atomic>

using velmora::ComPtr;
using velmora::Variant;

namespace {

using UpdateThreadTest = CollectionFixture;

int CountFrames(BYTE type) {
    int n = 0;
    for (BYTE t : Fake().Types()) n += t == type;
    return n;
}

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs) {
    for (DWORD waited = 0; !condition(); waited += 20) {
        if (waited >= timeoutMs) return false;
        Sleep(20);
    }
    return true;
}

OLE_HANDLE TermEvent(IQXACollection* collection) {
    OLE_HANDLE event = 0;
    EXPECT_EQ(S_OK, collection->get_ThreadTermEvent(&event));
    return event;
}

TEST_F(UpdateThreadTest, AThreadRunsOnlyWithAnIntervalAndStopsTwice) {
    Fake().reply = [](const Bytes& f) {
        return f[2] == 0x17 ? Bytes(kNakFrame, kNakFrame + 5) : ScriptedController(f);
    };
    ComPtr<IQXACollection> buttons = New<CQXAButtons, IQXACollection>();
    EXPECT_EQ(S_OK, buttons->Init());
    EXPECT_EQ(0u, TermEvent(buttons.Get())) << "no interval";

    ComPtr<IQXACollection> units = New<CQXAUnits, IQXACollection>();
    ASSERT_EQ(S_OK, Add(units.Get(), Element(5).Get()));
    ASSERT_EQ(S_OK, units->put_UpdateInterval(*Variant(0L).Get()));
    EXPECT_EQ(S_OK, units->Init());
    EXPECT_EQ(0u, TermEvent(units.Get())) << "an interval of 0 from a script is none";

    ASSERT_EQ(S_OK, units->put_UpdateInterval(*Variant(20L).Get()));
    const int before = CountFrames(0x17);
    EXPECT_EQ(S_OK, units->Init());
    EXPECT_NE(0u, TermEvent(units.Get()));
    EXPECT_EQ(S_FALSE, units->Init()) << "already running";
    EXPECT_TRUE(WaitFor([&] { return CountFrames(0x17) >= before + 4; }, 5000)) << "polls every round";
    EXPECT_EQ(S_OK, units->StopUpdate());
    EXPECT_EQ(S_OK, units->StopUpdate());
    EXPECT_EQ(0u, TermEvent(units.Get()));
    const int after = CountFrames(0x17);
    Sleep(200);
    EXPECT_EQ(after, CountFrames(0x17)) << "no round after StopUpdate";
}

// Fifteen failed rounds in a row, then a new login, while the root object is interactive; none
// while it is not.
TEST_F(UpdateThreadTest, ReloginAfterFifteenFailedRoundsOnlyWhileInteractive) {
    ComPtr<IQXAServerConfig> config;
    ASSERT_EQ(S_OK, root_.As(&config));
    ASSERT_EQ(S_OK, config->Start());
    ServerStatus status;
    ASSERT_EQ(S_OK, root_->get_Status(&status));
    ASSERT_EQ(ssInteractive, status);

    std::atomic<bool> failStatus{true};
    Fake().Clear();
    Fake().reply = [&](const Bytes& f) { return f[2] == 0x17 && failStatus ? Bytes() : ScriptedController(f); };
    ComPtr<IQXACollection> units = New<CQXAUnits, IQXACollection>();
    ASSERT_EQ(S_OK, Add(units.Get(), Element(5).Get()));
    ASSERT_EQ(S_OK, units->put_UpdateInterval(*Variant(10L).Get()));
    ASSERT_EQ(S_OK, units->Init());

    // The login starts with the link probe (an ACK frame).
    ASSERT_TRUE(WaitFor([] { return CountFrames(0x05) > 0; }, 30000)) << "no re-login";
    EXPECT_GE(CountFrames(0x17), 15 + 1) << "the first Init round and fifteen failed rounds came first";

    // Not interactive any more (a new handler was set): failed rounds go on, no login.
    ComPtr<IDispatch> handler;
    ASSERT_EQ(S_OK, config->get_CommunicationsHandler(handler.Receive()));
    ASSERT_EQ(S_OK, config->put_CommunicationsHandler(handler.Get()));
    ASSERT_EQ(S_OK, root_->get_Status(&status));
    ASSERT_NE(ssInteractive, status);
    Fake().Clear();
    Fake().reply = [](const Bytes& f) { return f[2] == 0x17 ? Bytes() : ScriptedController(f); };
    Sleep(7000);
    EXPECT_GE(CountFrames(0x17), 5);
    EXPECT_EQ(0, CountFrames(0x05));
    EXPECT_EQ(S_OK, units->StopUpdate());
}

// A thread held in an exchange longer than StopUpdate waits: StopUpdate returns, a new thread can
// start, and the old one ends by itself once the exchange is over.
TEST_F(UpdateThreadTest, AThreadSlowToStopIsLetGo) {
    std::atomic<bool> slow{true};
    std::atomic<int> inside{0};
    Fake().reply = [&](const Bytes& f) {
        if (f[2] == 0x17 && slow.exchange(false)) {
            ++inside;
            Sleep(33000);
            --inside;
        }
        return f[2] == 0x17 ? Bytes(kNakFrame, kNakFrame + 5) : ScriptedController(f);
    };
    ComPtr<IQXACollection> units = New<CQXAUnits, IQXACollection>();
    ASSERT_EQ(S_OK, Add(units.Get(), Element(5).Get()));
    ASSERT_EQ(S_OK, units->put_UpdateInterval(*Variant(10L).Get()));
    slow = false;
    ASSERT_EQ(S_OK, units->Init());  // its first round is not the slow one
    slow = true;
    ASSERT_TRUE(WaitFor([&] { return inside == 1; }, 5000));
    const DWORD started = GetTickCount();
    EXPECT_EQ(S_OK, units->StopUpdate());
    EXPECT_GE(GetTickCount() - started, 29000u);
    EXPECT_EQ(1, inside.load()) << "still in its exchange";

    ASSERT_EQ(S_OK, units->Init()) << "a new thread";
    EXPECT_NE(0u, TermEvent(units.Get()));
    EXPECT_TRUE(WaitFor([&] { return inside == 0; }, 10000));
    EXPECT_EQ(S_OK, units->StopUpdate());
    units.Reset();
    Sleep(200);  // the old thread has ended without touching what StopUpdate let go
}

// From StopUpdate on, the thread is stopping: the rest of its round sends nothing.
TEST_F(UpdateThreadTest, AStoppingThreadSendsNothingMore) {
    std::atomic<int> sent{0}, sentAfterStop{0};
    std::atomic<bool> stopCalled{false};
    Fake().reply = [&](const Bytes& f) {
        if (f[2] != 0x17) return ScriptedController(f);
        ++sent;
        if (stopCalled) ++sentAfterStop;
        Sleep(150);
        return Bytes(kNakFrame, kNakFrame + 5);
    };
    ComPtr<IQXACollection> units = New<CQXAUnits, IQXACollection>();
    for (USHORT n = 1; n <= 6; ++n) ASSERT_EQ(S_OK, Add(units.Get(), Element(n).Get()));
    ASSERT_EQ(S_OK, units->put_UpdateInterval(*Variant(10L).Get()));
    ASSERT_EQ(S_OK, units->Init());  // its own round: six requests
    ASSERT_TRUE(WaitFor([&] { return sent >= 6 + 2; }, 10000)) << "the thread's round has begun";
    stopCalled = true;
    EXPECT_EQ(S_OK, units->StopUpdate());
    EXPECT_LE(sentAfterStop.load(), 1) << "the request in flight at most";
}

}  // namespace
