// Helpers for tests that drive the port component on the virtual devices and
// on pseudo-terminals: pumping the main thread's hand-overs, process CPU
// time, unique device names, a raw handle on the far end of a cable, what
// reaches the application's exception hook, and a watchdog that turns a hang
// into a clear failure.
//
// The test thread is the main thread: it becomes it whenever it calls
// platform::CheckSynchronize, so helper threads must never pump.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "comm_port.h"
#include "kernel.h"
#include "threads.h"
#include "vcl.h"
#include "win32.h"

namespace commtest {

// CPU time of the whole process (all threads), in milliseconds.
double ProcessCpuMs();

// Every event the component can monitor.
inline const TVaCommEvents kAllEvents{ceBreak,  ceCts,    ceDsr,  ceError,    ceRing,   ceRlsd,  ceRxChar,
                                      ceTxEmpty, ceRxFlag, cePErr, ceRx80Full, ceEvent1, ceEvent2};

// n random bytes (every value, no short period) from seed.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

inline double NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Pumps hand-overs until pred() holds or timeoutMs passed; returns pred().
template <class Pred>
bool PumpUntil(Pred pred, int timeoutMs) {
  const double end = NowMs() + timeoutMs;
  while (!pred()) {
    if (NowMs() >= end) return pred();
    platform::CheckSynchronize(20);
  }
  return true;
}

// Pumps hand-overs for ms milliseconds.
inline void PumpFor(int ms) {
  const double end = NowMs() + ms;
  while (NowMs() < end) platform::CheckSynchronize(20);
}

// Waits (pumping) until no more TThreads run than `count`.
inline bool WaitForThreadCount(int count, int timeoutMs) {
  return PumpUntil([count] { return platform::RunningThreadCount() <= count; }, timeoutMs);
}

// Device names that no other test of this process uses. Cables live as long
// as the process, so every test takes fresh ones.
inline int NextDeviceNumber() {
  static std::atomic<int> next{700};
  return next++;
}
inline std::string UniqueLoop() { return "loop" + std::to_string(NextDeviceNumber()); }
// "pair<N>": append "a" or "b" for the two ends.
inline std::string UniquePair() { return "pair" + std::to_string(NextDeviceNumber()); }

// Every kind of call on a port whose device is gone (and has nothing left
// to give) fails with error.
inline void ExpectEveryCallFails(HANDLE h, DWORD error) {
  struct Case {
    const char* name;
    BOOL (*call)(HANDLE);
  };
  const Case cases[] = {
      {"ClearCommError", [](HANDLE p) { return ClearCommError(p, nullptr, nullptr); }},
      {"ReadFile",
       [](HANDLE p) {
         BYTE b;
         OVERLAPPED ov{};
         return ReadFile(p, &b, 1, nullptr, &ov);
       }},
      {"WriteFile",
       [](HANDLE p) {
         BYTE b = 1;
         OVERLAPPED ov{};
         return WriteFile(p, &b, 1, nullptr, &ov);
       }},
      {"SetCommState",
       [](HANDLE p) {
         DCB d = platform::CommPort::DefaultDcb();
         return SetCommState(p, &d);
       }},
      {"WaitCommEvent",
       [](HANDLE p) {
         DWORD m;
         OVERLAPPED ov{};
         return WaitCommEvent(p, &m, &ov);
       }},
      {"EscapeCommFunction", [](HANDLE p) { return EscapeCommFunction(p, SETBREAK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(c.call(h));
    EXPECT_EQ(GetLastError(), error);
  }
}

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? int(n) : fallback;
}

// Collects what reaches Application->HandleException while it lives.
class AppExceptions {
 public:
  struct Entry {
    TObject* sender;
    std::string message;
  };
  AppExceptions() {
    Application->SetOnException([this](TObject* Sender, const std::exception& E) {
      entries.push_back(Entry{Sender, E.what()});
    });
  }
  ~AppExceptions() { Application->SetOnException(nullptr); }
  AppExceptions(const AppExceptions&) = delete;
  AppExceptions& operator=(const AppExceptions&) = delete;

  std::vector<Entry> entries;  // touched on the main thread only
};

// Counts hand-overs queued for the main thread, without pumping them.
class HandOverCounter {
 public:
  HandOverCounter() : count_(std::make_shared<std::atomic<int>>(0)) {
    auto count = count_;
    platform::SetSynchronizeWakeup([count] { ++*count; });
  }
  ~HandOverCounter() { platform::SetSynchronizeWakeup(nullptr); }
  HandOverCounter(const HandOverCounter&) = delete;
  HandOverCounter& operator=(const HandOverCounter&) = delete;

  int Count() const { return count_->load(); }
  // Sleeps (does not pump) until at least n hand-overs were queued.
  bool WaitFor(int n, int timeoutMs) const {
    const double end = NowMs() + timeoutMs;
    while (Count() < n) {
      if (NowMs() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// Prints the stacks of every thread of this process to standard error
// (gdb on POSIX, winedbg under Wine), or says why it cannot.
void PrintStacks();

// Ends the process with a message and the stacks of its threads when the
// guarded scope takes longer than its limit: a deadlock then fails at once
// and says where, instead of running into the test driver's time-out.
class Watchdog {
 public:
  Watchdog(int seconds, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> g(lock_);
      if (!cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "WATCHDOG: '%s' still running after %d s (deadlock?); the stacks follow\n",
                     what_.c_str(), seconds);
        std::fflush(stdout);
        std::fflush(stderr);
        PrintStacks();
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A raw Win32 handle on one end of a virtual cable (or any device), with
// reads that return at once: the far end of what the component sends.
class RawPort {
 public:
  explicit RawPort(const std::string& name, DWORD inQueue = 4096) {
    h_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open " << name << ": " << GetLastError();
      return;
    }
    EXPECT_TRUE(SetupComm(h_, inQueue, 4096));
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(h_, &t));
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~RawPort() { Close(); }
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return h_; }

  // Up to max bytes of what is queued now.
  std::string Read(DWORD max) {
    std::string buf(max, '\0');
    OVERLAPPED ov{};
    ov.hEvent = event_;
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), max, &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h_, &ov, &got, TRUE)) {
        ADD_FAILURE() << "ReadFile failed: " << GetLastError();
        return {};
      }
    }
    buf.resize(got);
    return buf;
  }
  std::string ReadAll() { return Read(InQueue()); }

  // Sends bytes and waits until the device took them all; returns how many
  // it took (fewer when it failed).
  DWORD Write(const std::string& bytes) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    DWORD done = 0;
    if (!WriteFile(h_, bytes.data(), DWORD(bytes.size()), &done, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return 0;
      GetOverlappedResult(h_, &ov, &done, TRUE);
    }
    return done;
  }

  DWORD InQueue() {
    COMSTAT st{};
    DWORD errors = 0;
    if (!ClearCommError(h_, &errors, &st)) return 0;
    return st.cbInQue;
  }

  void Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    if (event_ != nullptr) CloseHandle(event_);
    h_ = INVALID_HANDLE_VALUE;
    event_ = nullptr;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

inline std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", unsigned(v));
  return buf;
}

// Open file descriptors of this process (on Windows, where the process's
// handle count also holds what the C++ run-time keeps: the handles we made).
int OpenFdCount();

// Every test ends with as many component threads running, handles open and
// file descriptors open as it started with.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads0_ = platform::RunningThreadCount();
    handles0_ = platform::OpenHandleCount();
    fds0_ = OpenFdCount();
  }
  void TearDown() override {
    EXPECT_TRUE(WaitForThreadCount(threads0_, 5000)) << platform::RunningThreadCount() << " threads run";
    EXPECT_EQ(platform::RunningThreadCount(), threads0_);
    EXPECT_TRUE(PumpUntil([this] { return platform::OpenHandleCount() == handles0_; }, 2000))
        << "handles leaked: " << platform::OpenHandleCount() << " open, " << handles0_ << " before";
    EXPECT_TRUE(PumpUntil([this] { return OpenFdCount() == fds0_; }, 2000))
        << "file descriptors leaked: " << OpenFdCount() << " open, " << fds0_ << " before";
  }

  int threads0_ = 0;
  std::size_t handles0_ = 0;
  int fds0_ = 0;
};

}  // namespace commtest
