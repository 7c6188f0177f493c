// Threads and the hand-over to the main thread.
//
// TThread is created suspended and starts at Resume; a thread whose
// FreeOnTerminate is set frees itself after Execute (and DoTerminate) on its
// own thread. Synchronize hands a method to the main thread and blocks until
// it has run there. The main thread is whichever thread pumps the queue with
// CheckSynchronize (or Application->ProcessMessages); a GUI installs a wake-up
// so that its event loop pumps the queue as soon as a hand-over is queued,
// without polling. The application object (Application) is here too, above
// the threads whose hand-overs its ProcessMessages runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "vcl.h"

enum class TThreadPriority : std::uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

namespace platform {
struct ThreadState;
}

class TThread : public TObject {
 public:
  explicit TThread(bool CreateSuspended);
  ~TThread() override;
  std::string ClassName() const override { return "TThread"; }

  void Resume();
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool FreeOnTerminate() const { return FFreeOnTerminate; }
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }
  TThreadPriority Priority() const { return FPriority.load(); }
  void SetPriority(TThreadPriority Value);
  // Waits for Execute to end (not for a thread that frees itself: use Finished()).
  void WaitFor();
  // Ends pending and future hand-overs of this thread: they never run, and
  // Synchronize returns false at once. A hand-over already running finishes.
  void CancelSynchronize();
  // Stays valid after a thread that frees itself is gone; tells when it ended.
  std::shared_ptr<platform::ThreadState> Finished() const { return FState; }

 protected:
  virtual void Execute() = 0;
  virtual void DoTerminate() {}
  // Runs Method on the main thread and waits for it; false when the
  // hand-over was cancelled and Method did not run.
  bool Synchronize(const std::function<void()>& Method);
  // Hands Method to the main thread without waiting for it. It belongs to
  // this thread's hand-overs (CancelSynchronize drops it), but it may run
  // after the thread has ended: it must not use the thread object.
  void Queue(std::function<void()> Method);

 private:
  void Run();
  void ApplyPriority();

  std::shared_ptr<platform::ThreadState> FState;
  std::atomic<bool> FTerminated{false};
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  std::mutex FPriorityLock;  // applying a priority reads the latest value under it
  bool FFreeOnTerminate = false;
  bool FStarted = false;
};

namespace platform {

struct ThreadState {
  // Blocks until the thread has ended; with a timeout, false when it has not.
  bool Wait(int timeoutMs = -1);
  bool Ended();
  // Whether this thread is blocked in a hand-over that is running right now
  // on the calling (main) thread.
  bool InRunningHandOver();

  std::mutex lock;
  std::condition_variable cv;
  bool ended = false;
  bool syncCancelled = false;
  int runningHandOvers = 0;
  // The operating system's id of the thread while it runs (0 before).
  std::atomic<std::uint64_t> tid{0};
};

// Runs the queued hand-overs on the calling thread, which becomes the main
// thread. Waits up to timeoutMs for one to arrive when none is queued
// (0: do not wait). Returns whether any ran.
bool CheckSynchronize(int timeoutMs = 0);
// Called from the queuing thread whenever a hand-over is queued.
void SetSynchronizeWakeup(std::function<void()> wakeup);
// Bounded spinning right after activity. A thread that is about to sleep
// until another thread answers (a hand-over done, a hand-over queued) first
// watches for the answer for a few dozen microseconds, but only within a
// short time of the last hand-over, only one thread at a time, and never
// while a device has asked for quiet: then a burst of traffic costs no
// wake-ups and an idle program still costs nothing.
//
// A device that receives a stream of data asks for quiet for `ms`
// milliseconds (spinning then only takes the processor from the data).
void HoldOffSpinning(int ms);
// Calls of the calling thread that run `notice` when one of its hand-overs
// has waited for the main thread for a long time (a few milliseconds):
// a device that lent its input to this thread takes it back then, so that
// nothing goes unread while the main thread is busy. Null removes it.
void SetLongHandOverNotice(std::function<void()> notice);
// The pause of one turn of a spin (a hint to the processor).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Makes the calling thread the main thread.
void SetMainThread();
bool IsMainThread();
// Number of TThreads running right now.
int RunningThreadCount();

// The operating system's side of a thread, one file per system: the id of
// the calling thread, and giving a running thread (by that id) the priority
// that comes closest to p.
std::uint64_t CurrentThreadOsId();
void ApplyThreadPriority(std::uint64_t osId, TThreadPriority p);

}  // namespace platform

// The application object: its exception hook, and ProcessMessages, which
// runs the hand-overs queued above on the main thread.
using TExceptionEvent = std::function<void(TObject* Sender, const std::exception& E)>;

class TApplication : public TComponent {
 public:
  TApplication() : TComponent(nullptr) {}
  std::string ClassName() const override { return "TApplication"; }

  // Hands the exception that is being handled (call it inside a catch block)
  // to OnException, or, without a hook, writes its message to stderr.
  void HandleException(TObject* Sender);

  const TExceptionEvent& OnException() const { return FOnException; }
  void SetOnException(TExceptionEvent Value) { FOnException = std::move(Value); }

  // Runs what other threads handed to the main thread (see Synchronize) and,
  // when a GUI installs one, the GUI's own event processing.
  void ProcessMessages();
  void SetMessageProcessor(std::function<void()> Value) { FMessageProcessor = std::move(Value); }

 private:
  TExceptionEvent FOnException;
  std::function<void()> FMessageProcessor;
};

extern TApplication* Application;
