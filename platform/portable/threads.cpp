#include "threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>

namespace platform {
namespace {

struct HandOver {
  std::shared_ptr<ThreadState> owner;
  const std::function<void()>* method = nullptr;
  // A queued (asynchronous) hand-over owns its method and is freed after it
  // ran or was cancelled; nobody waits for it.
  bool async = false;
  std::function<void()> owned;
  // Set under gSyncLock; a synchronizing thread that spins reads them
  // without it (error is written before done).
  std::atomic<bool> done{false};
  std::atomic<bool> cancelled{false};
  std::exception_ptr error;
  bool Finished() const {
    return done.load(std::memory_order_acquire) || cancelled.load(std::memory_order_acquire);
  }
};

std::mutex gSyncLock;
// Waiters are woken after the lock is let go, so that they do not wake only
// to block on it again.
std::condition_variable gQueuedCv;  // the main thread: hand-overs queued
std::condition_variable gDoneCv;    // synchronizing threads: hand-overs done or cancelled
std::deque<HandOver*> gQueue;
std::function<void()> gWakeup;
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};
std::atomic<int> gRunning{0};
// gQueue.size(), written under gSyncLock, for the main thread's spin.
std::atomic<std::size_t> gQueued{0};

// Spinning. A wake-up of a sleeping thread costs far more than the wait for
// an answer that is about to come, but only while traffic goes on: spins
// happen only within kActiveNs of the last hand-over, are short, and only one
// thread spins at a time (two spinners on two processors would starve the
// very threads they wait for). A device receiving a stream holds them off.
constexpr std::int64_t kActiveNs = 2'000'000;
// A spin that goes unanswered adds its whole length to that wait, and the
// slowest waits (p99) are made of those: longer spins (50 and 100 us) gave a
// 1-byte echo a slightly lower median but a p99 about 1.5 times as high.
constexpr std::int64_t kSyncSpinNs = 25'000;  // a synchronizing thread, before it sleeps
constexpr std::int64_t kMainSpinNs = 25'000;  // the main thread waiting for a hand-over
// A hand-over that has waited this long for the main thread runs the
// thread's long-wait notice.
constexpr auto kLongHandOver = std::chrono::milliseconds(2);

std::atomic<std::int64_t> gLastHandOverNs{std::numeric_limits<std::int64_t>::min() / 2};
std::atomic<std::int64_t> gQuietUntilNs{0};
std::atomic<bool> gSpinning{false};
// The main thread spins for a hand-over right now.
std::atomic<bool> gMainSpinning{false};

thread_local std::function<void()> tLongHandOverNotice;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where a thread spins. A spin that ends without its answer was wasted and,
// worse, held a processor that the threads it waits for needed (on a busy
// machine they wait for one): after failures a site stops spinning, and only
// tries again now and then.
struct SpinSite {
  std::atomic<int> credit{kSpinCreditMax};
  std::atomic<unsigned> skipped{0};
  static constexpr int kSpinCreditMax = 8;
  static constexpr int kFailureCost = 4;
  static constexpr unsigned kRetryEvery = 32;
  bool Allowed() {
    if (credit.load(std::memory_order_relaxed) > 0) return true;
    return skipped.fetch_add(1, std::memory_order_relaxed) % kRetryEvery == kRetryEvery - 1;
  }
  void Outcome(bool answered) {
    const int c = credit.load(std::memory_order_relaxed);
    credit.store(answered ? std::min(c + 1, kSpinCreditMax) : std::max(c - kFailureCost, 0), std::memory_order_relaxed);
  }
};
SpinSite gSyncSite, gMainSite;

// The one turn to spin, taken when spinning is allowed at now after the
// hand-over at last.
class SpinTurn {
 public:
  // waitNs: how long to wait for the turn while another thread spins.
  SpinTurn(SpinSite& site, std::int64_t now, std::int64_t last, std::int64_t waitNs = 0)
      : site_(site),
        held_(now - last < kActiveNs && now >= gQuietUntilNs.load(std::memory_order_relaxed) && site.Allowed() &&
              Take(now + waitNs)) {}
  ~SpinTurn() {
    if (held_) gSpinning.store(false, std::memory_order_release);
  }
  SpinTurn(const SpinTurn&) = delete;
  SpinTurn& operator=(const SpinTurn&) = delete;
  explicit operator bool() const { return held_; }
  static bool Take(std::int64_t until) {
    for (unsigned i = 1;; ++i) {
      if (!gSpinning.load(std::memory_order_relaxed) && !gSpinning.exchange(true, std::memory_order_acquire))
        return true;
      CpuRelax();
      if (i % 16 == 0 && NowNs() >= until) return false;
    }
  }
  // Spins until done() or the clock reaches until; returns done().
  template <class Done>
  bool Spin(std::int64_t until, Done done) {
    bool answered = false;
    const std::int64_t start = NowNs();
    for (unsigned i = 1;; ++i) {
      if ((answered = done())) break;
      CpuRelax();
      if (i % 16 == 0 && NowNs() >= until) {
        answered = done();
        break;
      }
    }
    // Only an answer within the first half paid for the spin: a later one
    // means the awaited thread had to wait for a processor itself.
    site_.Outcome(answered && NowNs() - start <= (until - start) / 2);
    return answered;
  }

 private:
  SpinSite& site_;
  bool held_;
};

}  // namespace

void HoldOffSpinning(int ms) {
  const std::int64_t until = NowNs() + std::int64_t(ms) * 1'000'000;
  if (until > gQuietUntilNs.load(std::memory_order_relaxed)) gQuietUntilNs.store(until, std::memory_order_relaxed);
}

void SetLongHandOverNotice(std::function<void()> notice) { tLongHandOverNotice = std::move(notice); }

bool ThreadState::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock);
  if (timeoutMs < 0) {
    cv.wait(g, [this] { return ended; });
    return true;
  }
  return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return ended; });
}

bool ThreadState::Ended() {
  std::lock_guard<std::mutex> g(lock);
  return ended;
}

bool ThreadState::InRunningHandOver() {
  std::lock_guard<std::mutex> g(gSyncLock);
  return runningHandOvers > 0;
}

void SetSynchronizeWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> g(gSyncLock);
  gWakeup = std::move(wakeup);
}

void SetMainThread() { gMainThread = std::this_thread::get_id(); }
bool IsMainThread() { return gMainThread.load() == std::this_thread::get_id(); }
int RunningThreadCount() { return gRunning.load(); }

bool CheckSynchronize(int timeoutMs) {
  SetMainThread();
  if (timeoutMs > 0 && gQueued.load(std::memory_order_acquire) == 0) {
    // Traffic is going on: the next hand-over is likely on its way.
    const std::int64_t now = NowNs();
    SpinTurn turn(gMainSite, now, gLastHandOverNs.load(std::memory_order_relaxed));
    if (turn) {
      gMainSpinning.store(true, std::memory_order_release);
      turn.Spin(now + std::min<std::int64_t>(kMainSpinNs, std::int64_t(timeoutMs) * 1'000'000),
                [] { return gQueued.load(std::memory_order_acquire) != 0; });
      gMainSpinning.store(false, std::memory_order_relaxed);
    }
  }
  bool ran = false;
  std::unique_lock<std::mutex> g(gSyncLock);
  if (gQueue.empty() && timeoutMs > 0)
    gQueuedCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return !gQueue.empty(); });
  // Run what is queued now; hand-overs queued meanwhile wait for the next call,
  // so that a handler that pumps messages itself cannot starve its caller.
  std::size_t n = gQueue.size();
  bool doneAny = false;
  while (n-- > 0 && !gQueue.empty()) {
    HandOver* h = gQueue.front();
    gQueue.pop_front();
    gQueued.store(gQueue.size(), std::memory_order_relaxed);
    // Only a thread that waits for its hand-over is held by it; one that
    // queued it (Queue) is running on meanwhile.
    if (!h->async) ++h->owner->runningHandOvers;
    g.unlock();
    if (doneAny) gDoneCv.notify_all();
    doneAny = false;
    try {
      (*h->method)();
    } catch (...) {
      h->error = std::current_exception();
    }
    g.lock();
    if (!h->async) --h->owner->runningHandOvers;
    ran = true;
    if (h->async) {
      delete h;
      continue;
    }
    h->done.store(true, std::memory_order_release);  // h may be gone from here on
    doneAny = true;
  }
  g.unlock();
  if (doneAny) gDoneCv.notify_all();
  return ran;
}

}  // namespace platform

using platform::gSyncLock;

TThread::TThread(bool CreateSuspended) : FState(std::make_shared<platform::ThreadState>()) {
  if (!CreateSuspended) Resume();
}

TThread::~TThread() {
  if (FStarted && !FFreeOnTerminate) {
    Terminate();
    WaitFor();
  }
}

void TThread::Resume() {
  if (FStarted) return;
  FStarted = true;
  ++platform::gRunning;
  std::thread([this] { Run(); }).detach();
}

void TThread::Run() {
  FState->tid = platform::CurrentThreadOsId();
  ApplyPriority();
  try {
    Execute();
  } catch (...) {
    // An exception must not take the process down; the thread just ends.
  }
  try {
    DoTerminate();
  } catch (...) {
  }
  const bool freeIt = FFreeOnTerminate;
  std::shared_ptr<platform::ThreadState> state = FState;
  if (freeIt) delete this;
  {
    std::lock_guard<std::mutex> g(state->lock);
    state->ended = true;
  }
  state->cv.notify_all();
  --platform::gRunning;
}

void TThread::WaitFor() {
  if (FStarted) FState->Wait();
}

void TThread::SetPriority(TThreadPriority Value) {
  FPriority = Value;
  if (FState->tid != 0) ApplyPriority();
}

void TThread::ApplyPriority() {
  // Applied under the lock, so that the latest value is the one that stays.
  std::lock_guard<std::mutex> g(FPriorityLock);
  const std::uint64_t tid = FState->tid;
  if (tid == 0) return;
  platform::ApplyThreadPriority(tid, FPriority);
}

void TThread::CancelSynchronize() {
  std::unique_lock<std::mutex> g(gSyncLock);
  FState->syncCancelled = true;
  for (auto it = platform::gQueue.begin(); it != platform::gQueue.end();) {
    if ((*it)->owner == FState) {
      if ((*it)->async)
        delete *it;
      else
        (*it)->cancelled.store(true, std::memory_order_release);
      it = platform::gQueue.erase(it);
    } else {
      ++it;
    }
  }
  platform::gQueued.store(platform::gQueue.size(), std::memory_order_relaxed);
  g.unlock();
  platform::gDoneCv.notify_all();
}

bool TThread::Synchronize(const std::function<void()>& Method) {
  if (platform::IsMainThread()) {
    Method();
    return true;
  }
  platform::HandOver h;
  h.owner = FState;
  h.method = &Method;
  std::function<void()> wakeup;
  const std::int64_t now = platform::NowNs();
  const std::int64_t last = platform::gLastHandOverNs.exchange(now, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(gSyncLock);
    if (FState->syncCancelled) return false;
    platform::gQueue.push_back(&h);
    platform::gQueued.store(platform::gQueue.size(), std::memory_order_release);
    wakeup = platform::gWakeup;
  }
  platform::gQueuedCv.notify_all();
  if (wakeup) wakeup();
  bool finished = false;
  if (platform::gMainSpinning.load(std::memory_order_acquire)) {
    // The main thread is awake and waiting for this very hand-over: its
    // answer is as near as answers get. (A main thread that sleeps, in a
    // condition variable or in a GUI's event loop, first needs a wake-up and
    // a processor; spinning for that only takes the processor from it.) The
    // turn comes free as soon as the main thread has seen the hand-over.
    platform::SpinTurn turn(platform::gSyncSite, now, last, 5'000);
    if (turn) finished = turn.Spin(now + platform::kSyncSpinNs, [&h] { return h.Finished(); });
  }
  if (!finished) {
    std::unique_lock<std::mutex> g(gSyncLock);
    if (!platform::gDoneCv.wait_for(g, platform::kLongHandOver, [&h] { return h.Finished(); })) {
      g.unlock();
      if (platform::tLongHandOverNotice) platform::tLongHandOverNotice();
      g.lock();
      platform::gDoneCv.wait(g, [&h] { return h.Finished(); });
    }
  }
  if (h.error) std::rethrow_exception(h.error);
  return h.done.load(std::memory_order_acquire);
}

void TThread::Queue(std::function<void()> Method) {
  if (platform::IsMainThread()) {
    Method();
    return;
  }
  auto* h = new platform::HandOver;
  h->owner = FState;
  h->async = true;
  h->owned = std::move(Method);
  h->method = &h->owned;
  std::function<void()> wakeup;
  platform::gLastHandOverNs.store(platform::NowNs(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(gSyncLock);
    if (FState->syncCancelled) {
      delete h;
      return;
    }
    platform::gQueue.push_back(h);
    platform::gQueued.store(platform::gQueue.size(), std::memory_order_release);
    wakeup = platform::gWakeup;
  }
  platform::gQueuedCv.notify_all();
  if (wakeup) wakeup();
}

void TApplication::HandleException(TObject* Sender) {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    if (FOnException)
      FOnException(Sender, e);
    else
      std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    const Exception e("Unknown exception");
    if (FOnException)
      FOnException(Sender, e);
    else
      std::fprintf(stderr, "%s\n", e.what());
  }
}

namespace {
TApplication gApplication;
}
TApplication* Application = &gApplication;

void TApplication::ProcessMessages() {
  platform::CheckSynchronize(0);
  if (FMessageProcessor) FMessageProcessor();
}
