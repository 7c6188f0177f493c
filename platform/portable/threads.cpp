#include "threads.h"

#include <condition_variable>
#include <deque>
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
  bool done = false;
  bool cancelled = false;
  std::exception_ptr error;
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

}  // namespace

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
    h->done = true;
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
        (*it)->cancelled = true;
      it = platform::gQueue.erase(it);
    } else {
      ++it;
    }
  }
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
  {
    std::lock_guard<std::mutex> g(gSyncLock);
    if (FState->syncCancelled) return false;
    platform::gQueue.push_back(&h);
    wakeup = platform::gWakeup;
  }
  platform::gQueuedCv.notify_all();
  if (wakeup) wakeup();
  std::unique_lock<std::mutex> g(gSyncLock);
  platform::gDoneCv.wait(g, [&h] { return h.done || h.cancelled; });
  if (h.error) std::rethrow_exception(h.error);
  return h.done;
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
  {
    std::lock_guard<std::mutex> g(gSyncLock);
    if (FState->syncCancelled) {
      delete h;
      return;
    }
    platform::gQueue.push_back(h);
    wakeup = platform::gWakeup;
  }
  platform::gQueuedCv.notify_all();
  if (wakeup) wakeup();
}
