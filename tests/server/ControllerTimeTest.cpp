// The set-time frame and the wait until midnight; the long-delay timer's chain of events with a
// small maximum period, and the daily clock's worker that does the work off the timer's thread.
#include "ControllerTime.h"
#include "DailyClock.h"
#include "LongDelayTimer.h"
#include "TestFrames.h"

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

SYSTEMTIME Local(WORD year, WORD month, WORD day, WORD dayOfWeek, WORD hour, WORD minute, WORD second = 0) {
    SYSTEMTIME t = {};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wDayOfWeek = dayOfWeek;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

TEST(ControllerTimeTest, SetTimeFrameCarriesTheLocalTimeWithMondayOneAndSundaySeven) {
    const struct {
        const char* what;
        SYSTEMTIME local;
        bool daylight;
        std::string frame;
    } cases[] = {
        {"Friday 2024-03-15 13:45, standard time", Local(2024, 3, 15, 5, 13, 45, 59), false,
         "5A 08 10 18 03 0F 05 0D 2D 00 26 A0"},
        {"Sunday 2024-03-17 00:05, daylight time", Local(2024, 3, 17, 0, 0, 5), true,
         Hex(Frame({0x10, 24, 3, 17, 7, 0, 5, 1}))},
        {"Monday 2030-12-30 23:59", Local(2030, 12, 30, 1, 23, 59), false, Hex(Frame({0x10, 30, 12, 30, 1, 23, 59, 0}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE frame[kSetTimeFrameLength];
        BuildSetTimeFrame(c.local, c.daylight, frame);
        EXPECT_EQ(c.frame, Hex(frame, sizeof frame));
    }
}

TEST(ControllerTimeTest, TheDailySettingWaitsUntilTheNextLocalMidnight) {
    const struct {
        WORD hour, minute, second;
        ULONGLONG ms;
    } cases[] = {
        {23, 59, 30, 30000},
        {0, 0, 0, 24ull * 3600 * 1000},
        {12, 0, 1, 12ull * 3600 * 1000 - 1000},
        {13, 45, 0, (10ull * 60 + 15) * 60 * 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << ":" << c.second);
        EXPECT_EQ(c.ms, MillisecondsToMidnight(Local(2024, 3, 15, 5, c.hour, c.minute, c.second)));
    }
}

// Records the periods armed, when the callback ran and on which thread.
struct Chain {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<UINT> periods;
    std::vector<DWORD> stepThreads;  // the thread that armed each period
    int calls = 0;
    DWORD callThread = 0;

    LongDelayTimer::StepObserver Observer() {
        return [this](UINT period) {
            std::lock_guard<std::mutex> guard(lock);
            periods.push_back(period);
            stepThreads.push_back(GetCurrentThreadId());
        };
    }
    void Called() {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++calls;
            callThread = GetCurrentThreadId();
        }
        changed.notify_all();
    }
    bool WaitForCall(DWORD ms) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return calls > 0; });
    }
};

TEST(LongDelayTimerTest, ADelayBeyondTheMaximumPeriodIsWaitedInSteps) {
    Chain chain;
    LongDelayTimer timer(40, chain.Observer());
    const ULONGLONG started = GetTickCount64();
    ASSERT_EQ(S_OK, timer.Start(130, [&chain] { chain.Called(); }));
    ASSERT_TRUE(chain.WaitForCall(5000));
    const ULONGLONG elapsed = GetTickCount64() - started;
    Sleep(100);
    std::lock_guard<std::mutex> guard(chain.lock);
    EXPECT_EQ((std::vector<UINT>{40, 40, 40, 10}), chain.periods);
    EXPECT_EQ(1, chain.calls);
    // The tick count moves in steps of up to 16 ms.
    EXPECT_GE(elapsed + 16, 130u);
    // Every step after the first is armed from the timer's own thread, where the callback runs.
    EXPECT_NE(GetCurrentThreadId(), chain.stepThreads.back());
    EXPECT_EQ(chain.stepThreads.back(), chain.callThread);
}

TEST(LongDelayTimerTest, AStartReplacesThePendingChainAndDestructionDropsIt) {
    Chain first, second;
    {
        LongDelayTimer timer(30, first.Observer());
        ASSERT_EQ(S_OK, timer.Start(100, [&first] { first.Called(); }));
        ASSERT_EQ(S_OK, timer.Start(50, [&second] { second.Called(); }));
        ASSERT_TRUE(second.WaitForCall(5000));
        ASSERT_EQ(S_OK, timer.Start(60, [&first] { first.Called(); }));
    }
    Sleep(200);
    std::lock_guard<std::mutex> guard(first.lock);
    EXPECT_EQ(0, first.calls) << "neither the replaced chain nor the one pending at destruction ran";
    EXPECT_EQ(1, second.calls);
}

// The device's own maximum: Wine refuses one event of more than 65 535 ms, so a day's wait steps.
TEST(LongDelayTimerTest, TheDevicesMaximumPeriodIsOneThatTheTimerAccepts) {
    Chain chain;
    LongDelayTimer timer(0, chain.Observer());
    ASSERT_EQ(S_OK, timer.Start(24ull * 3600 * 1000, [&chain] { chain.Called(); }));
    timer.Cancel();
    std::lock_guard<std::mutex> guard(chain.lock);
    ASSERT_FALSE(chain.periods.empty());
    EXPECT_LE(chain.periods.back(), 65535u);
    EXPECT_EQ(0, chain.calls);
}

// The callback runs on the timer thread that every multimedia timer of the process shares; the
// daily work (a controller exchange of up to tens of seconds) must run elsewhere, in the MTA.
TEST(DailyClockTest, TheWorkRunsOnAWorkerInTheMultithreadedApartmentNotOnTheTimerThread) {
    Chain chain;
    std::atomic<bool> blocked{false};
    APTTYPE apartment = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier;
    // A slow exchange: busy until the test lets it go.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DailyClock clock(
        [&] {
            CoGetApartmentType(&apartment, &qualifier);
            blocked = true;
            chain.Called();
            WaitForSingleObject(release, 30000);
            blocked = false;
        },
        25, chain.Observer());
    ASSERT_EQ(S_OK, clock.Arm(70));
    ASSERT_TRUE(chain.WaitForCall(5000));
    {
        std::lock_guard<std::mutex> guard(chain.lock);
        EXPECT_EQ((std::vector<UINT>{25, 25, 20}), chain.periods);
        EXPECT_EQ(APTTYPE_MTA, apartment);
        EXPECT_NE(chain.stepThreads.back(), chain.callThread) << "the work ran on the timer's thread";
    }
    // While the work is busy, other multimedia timers still fire.
    Chain other;
    LongDelayTimer timer(0, nullptr);
    ASSERT_EQ(S_OK, timer.Start(20, [&other] { other.Called(); }));
    EXPECT_TRUE(other.WaitForCall(5000)) << "a timer waited for the work";
    EXPECT_TRUE(blocked.load()) << "the work was still under way";
    // Stop waits for the work under way.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        clock.Stop();
        stopped = true;
    });
    Sleep(100);
    EXPECT_FALSE(stopped.load()) << "Stop returned while the work was under way";
    SetEvent(release);
    stopper.join();
    EXPECT_FALSE(blocked.load());
    EXPECT_EQ(E_ABORT, clock.Arm(10));
    CloseHandle(release);
}

}  // namespace
