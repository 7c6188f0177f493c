// The small objects the component rests on: the change notice of the
// settings records, the kernel event and the lock, the tick timer and the
// flag test, and how a failed OS call becomes an EVaCommError.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VaClasses.h"
#include "VaComm.h"
#include "VaSync.h"
#include "VaUtils.h"
#include "comm_test_helpers.h"
#include "kernel.h"
#include "threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using vatest::RaisesCommError;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// TVaPersistent

// Changed is for descendants; a test descendant makes it reachable.
class Record : public TVaPersistent {
 public:
  using TVaPersistent::Changed;
};

TEST(VaPersistent, NoticesFollowTheUpdateCount) {
  struct Case {
    const char* ops;  // B BeginUpdate, E EndUpdate, C Changed
    int notices;
    int updateCount;
  };
  const Case cases[] = {
      {"C", 1, 0},      // a plain change notifies at once
      {"E", 1, 0},      // EndUpdate at 0 stays at 0 and still notifies
      {"EE", 2, 0},     //
      {"BC", 0, 1},     // held back while updating
      {"BBE", 0, 1},    // two begins, one end: still held
      {"BBEE", 1, 0},   // the second end gives the one notice
      {"BCCE", 1, 0},   // changes during an update collapse into the end's notice
      {"BEC", 2, 0},    //
      {"BBECE", 1, 0},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    Record r;
    int notices = 0;
    TObject* sender = nullptr;
    r.SetOnChange([&](TObject* s) {
      ++notices;
      sender = s;
    });
    for (const char* p = c.ops; *p != '\0'; ++p) {
      if (*p == 'B') r.BeginUpdate();
      if (*p == 'E') r.EndUpdate();
      if (*p == 'C') r.Changed();
    }
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(r.UpdateCount(), c.updateCount);
    if (c.notices > 0) {
      EXPECT_EQ(sender, &r) << "the record itself is the sender";
    }
  }
}

TEST(VaPersistent, NoHandlerMeansNothingHappens) {
  Record r;
  EXPECT_NO_THROW(r.Changed());
  EXPECT_NO_THROW(r.EndUpdate());
  EXPECT_EQ(r.UpdateCount(), 0);
}

// ---------------------------------------------------------------------------
// TVaWaitEvent

TEST(VaWaitEvent, StartsUnsignalledAndWaitZeroTimesOutAtOnce) {
  TVaWaitEvent e;
  const auto start = Clock::now();
  EXPECT_EQ(e.WaitFor(0), TVaWaitResult::wrTimeout);
  EXPECT_LT(MsSince(start), 1000) << "WaitFor(0) waited";
  EXPECT_EQ(e.LastError, 0u);
}

TEST(VaWaitEvent, ManualResetStaysSignalledUntilReset) {
  TVaWaitEvent e;
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(0), TVaWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TVaWaitResult::wrSignaled) << "a satisfied wait must not reset the event";
  e.ResetEvent();
  const auto start = Clock::now();
  EXPECT_EQ(e.WaitFor(100), TVaWaitResult::wrTimeout);
  EXPECT_GE(MsSince(start), 95) << "after ResetEvent the wait must wait";
}

TEST(VaWaitEvent, AnotherThreadEndsTheWait) {
  TVaWaitEvent e;
  std::thread signaller([&e] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.SetEvent();
  });
  const auto start = Clock::now();
  EXPECT_EQ(e.WaitFor(INFINITE), TVaWaitResult::wrSignaled);
  EXPECT_GE(MsSince(start), 40);
  signaller.join();
}

TEST(VaWaitEvent, FailedWaitKeepsTheOsCode) {
  TVaWaitEvent e;
  const HANDLE real = e.Handle;
  e.Handle = reinterpret_cast<HANDLE>(std::uintptr_t(0x7FFFFFF0));  // names no object
  EXPECT_EQ(e.WaitFor(0), TVaWaitResult::wrError);
  EXPECT_EQ(e.LastError, ERROR_INVALID_HANDLE);
  e.Handle = real;
}

TEST(VaWaitEvent, OwnsItsHandle) {
  const std::size_t before = platform::OpenHandleCount();
  {
    TVaWaitEvent e;
    EXPECT_EQ(platform::OpenHandleCount(), before + 1);
  }
  EXPECT_EQ(platform::OpenHandleCount(), before);
}

// ---------------------------------------------------------------------------
// Hand-overs to the main thread

// Hands one method over and waits for it, queues another without waiting,
// and runs on until released.
class HandOverProbe : public TThread {
 public:
  HandOverProbe() : TThread(true) {}
  std::function<void()> waited, queued;
  TVaWaitEvent release;

 protected:
  void Execute() override {
    Synchronize(waited);
    Queue(queued);
    release.WaitFor(10000);
  }
};

// A component freed from a handler skips waiting only for a thread held by
// that very hand-over: a thread that queued its method without waiting is
// running on meanwhile and must be waited for.
TEST(ThreadHandOver, OnlyAThreadThatWaitsIsHeldByItsHandOver) {
  HandOverProbe t;
  const std::shared_ptr<platform::ThreadState> state = t.Finished();
  int heldInWaited = -1, heldInQueued = -1;
  t.waited = [&] { heldInWaited = state->InRunningHandOver(); };
  t.queued = [&] { heldInQueued = state->InRunningHandOver(); };
  t.Resume();
  const auto start = Clock::now();
  while (heldInQueued < 0 && MsSince(start) < 5000) platform::CheckSynchronize(50);
  t.release.SetEvent();
  t.WaitFor();
  EXPECT_EQ(heldInWaited, 1);
  EXPECT_EQ(heldInQueued, 0);
  EXPECT_FALSE(state->InRunningHandOver());
}

// Hand-overs in quick succession, as traffic makes them (the threads then
// spin for each other's answers instead of sleeping): each one runs once,
// in order, and what it raises reaches the thread that handed it over.
class HandOverBurst : public TThread {
 public:
  explicit HandOverBurst(int count) : TThread(true), count_(count) {}
  std::vector<int> ran;  // written on the main thread only
  int raised = 0, completed = 0;

 protected:
  void Execute() override {
    for (int i = 0; i < count_; ++i) {
      try {
        if (Synchronize([this, i] {
              ran.push_back(i);
              if (i % 3 == 2) throw std::runtime_error("raised in a hand-over");
            }))
          ++completed;
      } catch (const std::runtime_error&) {
        ++raised;
      }
    }
  }

 private:
  int count_;
};

TEST(ThreadHandOver, QuickSuccessionRunsEachOnceAndPassesItsException) {
  constexpr int kCount = 600;
  HandOverBurst t(kCount);
  t.Resume();
  const auto start = Clock::now();
  while (!t.Finished()->Ended() && MsSince(start) < 20000) platform::CheckSynchronize(100);
  t.WaitFor();
  ASSERT_EQ(t.ran.size(), std::size_t(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(t.ran[std::size_t(i)], i);
  EXPECT_EQ(t.raised, kCount / 3);
  EXPECT_EQ(t.completed, kCount - kCount / 3);
}

// ---------------------------------------------------------------------------
// TVaCriticalSection

// Tries to enter cs on another thread; the future is ready once it got in
// (it leaves again at once).
std::future<void> EnterElsewhere(TVaCriticalSection& cs) {
  return std::async(std::launch::async, [&cs] {
    cs.Enter();
    cs.Leave();
  });
}

TEST(VaCriticalSection, ReentrantOnOneThread) {
  TVaCriticalSection cs;
  cs.Enter();
  cs.Enter();  // must not deadlock
  cs.Leave();
  std::future<void> other = EnterElsewhere(cs);
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "entered twice, left once: still held";
  cs.Leave();
  EXPECT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

TEST(VaCriticalSection, ExclusiveAcrossThreads) {
  TVaCriticalSection cs;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      cs.Enter();
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --inside;
      cs.Leave();
    }
  };
  std::thread a(worker), b(worker), c(worker);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(most.load(), 1) << "two threads were inside at once";
}

// ---------------------------------------------------------------------------
// Timer and flag test

class TickTimer : public ::testing::Test {
 protected:
  void TearDown() override { platform::OverrideTickCount(false); }
};

TEST_F(TickTimer, ExpiryCountsModulo32Bits) {
  struct Case {
    DWORD start, duration, now;
    bool expired;
  };
  const Case cases[] = {
      {1000, 0, 1000, false},                    // same tick: nothing has passed
      {1000, 0, 1001, true},                     // from the next tick on
      {1000, 50, 1050, false},                   // exactly Duration: not more than it
      {1000, 50, 1051, true},                    //
      {4294967295u, 0, 0, true},                 // wrapped: one tick has passed
      {4294967295u, 1, 0, false},                //
      {4294967295u, 1, 1, true},                 //
      {4294967200u, 195, 100, true},             // 96 + 100 = 196 ms across the wrap
      {4294967200u, 196, 100, false},            //
      {0, 4294967295u, 4294967295u, false},      // the longest elapsed time there is
      {12345, 4294967295u, 12344, false},        //
      {4294967295u, 4294967295u, 4294967294u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " duration " << c.duration << " now " << c.now);
    const TVaTickTimer timer{c.start, c.duration};
    platform::OverrideTickCount(true, c.now);
    EXPECT_EQ(TimerExpired(timer), c.expired);
  }
}

TEST_F(TickTimer, StartTimerTakesTheCurrentTick) {
  platform::OverrideTickCount(true, 4294967290u);
  TVaTickTimer timer{0, 0};
  StartTimer(timer, 10);
  EXPECT_EQ(timer.StartTick, 4294967290u);
  EXPECT_EQ(timer.Duration, 10u);
  platform::OverrideTickCount(true, 4);  // 10 ms later, across the wrap
  EXPECT_FALSE(TimerExpired(timer));
  platform::OverrideTickCount(true, 5);
  EXPECT_TRUE(TimerExpired(timer));
}

TEST(FlagTest, AnyCommonBit) {
  struct Case {
    DWORD flag, value;
    bool set;
  };
  const Case cases[] = {
      {8, 24, true},   {8, 16, false},         {EV_RXCHAR, 0, false}, {0, 0xFFFFFFFFu, false},
      {0x1000, 0x1FFF, true}, {EV_ERR | EV_BREAK, EV_BREAK, true}, {0x80000000u, 0x80000000u, true},
  };
  for (const Case& c : cases) EXPECT_EQ(TestFlags(c.flag, c.value), c.set) << c.flag << " in " << c.value;
}

// ---------------------------------------------------------------------------
// Comm errors

TEST(CommError, MessageFromFormatAndLastError) {
  TVaComm comm(nullptr);
  struct Case {
    const char* fmt;
    DWORD code;
    std::string message;
  };
  const Case cases[] = {
      {"Can't perform this operation while port is open", 87, "Can't perform this operation while port is open"},
      {"Error writing dcb (%d), %s", 87, "Error writing dcb (87), " + SysErrorMessage(87)},
      {"Error initializing buffers (%d), %s", 5, "Error initializing buffers (5), " + SysErrorMessage(5)},
      {" Error setting EventMask (%d), %s", 31,
       " Error setting EventMask (31), " + SysErrorMessage(31)},
      {"Read error (%d), %s", 0, "Read error (0), " + SysErrorMessage(0)},
      {"Can't open specified device loop1 (Error %d, %s)", 32,
       "Can't open specified device loop1 (Error 32, " + SysErrorMessage(32) + ")"},
      // Only the code: the text argument is left unused.
      {"Failure %d", 50, "Failure 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_TRUE(RaisesCommError(
        [&] {
          SetLastError(c.code);
          comm.RaiseCommError(c.fmt);
        },
        c.message));
  }
}

TEST(CommError, TakesTheCodeOfTheFailedCall) {
  TVaComm comm(nullptr);
  // A real failing call rather than a planted code.
  EXPECT_TRUE(RaisesCommError(
      [&] {
        SetLastError(0);
        const BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(std::uintptr_t(0x7FFFFFF0)));
        comm.CheckCommResult(ok != 0, "Error closing (%d), %s");
      },
      "Error closing (6), " + SysErrorMessage(6)));
}

TEST(CommError, CheckCommResultRaisesOnlyOnFailure) {
  TVaComm comm(nullptr);
  SetLastError(87);
  EXPECT_NO_THROW(comm.CheckCommResult(true, "Error writing dcb (%d), %s"));
  EXPECT_TRUE(RaisesCommError([&] { comm.CheckCommResult(false, "Error writing dcb (%d), %s"); },
                              "Error writing dcb (87), " + SysErrorMessage(87)));
}

}  // namespace
