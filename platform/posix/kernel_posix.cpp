#include "kernel.h"
#include "wait_assist.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

std::mutex gTableLock;
std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>>& Table() {
  static auto* table = new std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>>();
  return *table;
}
std::uintptr_t gNextHandle = 0x1000;

thread_local DWORD tLastError = 0;

// All events share one lock; a waiter parks on its own condition variable,
// or in a device's poll (wait_assist.h), which every event it waits on knows
// while it waits. Setting an event wakes its waiters after the lock is let
// go (so that they do not wake only to block on it); a waiter is shared, so
// that it outlives a wait that ends in between.
std::mutex gEventLock;

struct Waiter {
  std::condition_variable cv;
  std::shared_ptr<WaitAssist> assist;  // where it is parked instead, under gEventLock
};
using WaiterRef = std::shared_ptr<Waiter>;
struct WakeItem {
  WaiterRef waiter;
  std::shared_ptr<WaitAssist> assist;
};
using WakeList = std::vector<WakeItem>;

void Wake(const WakeList& list) {
  for (const WakeItem& w : list) {
    if (w.assist)
      w.assist->Unpark();
    else
      w.waiter->cv.notify_one();
  }
}

class EventObject : public KernelObject {
 public:
  EventObject(bool manualReset, bool initial) : manualReset_(manualReset), signalled_(initial) {}

  // All of these run under gEventLock. Set hands its waiters to the caller,
  // which wakes them once it has let go of the lock.
  void Set(WakeList* wake) {
    signalled_ = true;
    for (const WaiterRef& w : waiters_) wake->push_back(WakeItem{w, w->assist});
  }
  void Reset() { signalled_ = false; }
  bool TryTake() {
    if (!signalled_) return false;
    if (!manualReset_) signalled_ = false;
    return true;
  }
  void AddWaiter(const WaiterRef& w) { waiters_.push_back(w); }
  void RemoveWaiter(const WaiterRef& w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  void SetAssist(const std::weak_ptr<WaitAssist>& assist) { assist_ = assist; }
  std::shared_ptr<WaitAssist> Assist() const { return assist_.lock(); }

 private:
  bool manualReset_;
  bool signalled_;
  std::vector<WaiterRef> waiters_;
  std::weak_ptr<WaitAssist> assist_;
};

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> g(gTableLock);
  std::uintptr_t value = gNextHandle;
  gNextHandle += 4;
  Table().emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  std::lock_guard<std::mutex> g(gTableLock);
  auto it = Table().find(reinterpret_cast<std::uintptr_t>(h));
  if (it == Table().end()) return nullptr;
  return it->second;
}

std::size_t OpenHandleCount() {
  std::lock_guard<std::mutex> g(gTableLock);
  return Table().size();
}

void SetEventWaitAssist(HANDLE event, const std::weak_ptr<WaitAssist>& assist) {
  auto ev = LookupHandleAs<EventObject>(event);
  if (!ev) return;
  std::lock_guard<std::mutex> g(gEventLock);
  ev->SetAssist(assist);
}

void SignalEventHandle(HANDLE h) {
  auto ev = LookupHandleAs<EventObject>(h);
  if (!ev) return;
  WakeList wake;
  {
    std::lock_guard<std::mutex> g(gEventLock);
    ev->Set(&wake);
  }
  Wake(wake);
}

}  // namespace platform

using platform::EventObject;

DWORD GetLastError() { return platform::tLastError; }
void SetLastError(DWORD code) { platform::tLastError = code; }

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<platform::KernelObject> object;
  {
    std::lock_guard<std::mutex> g(platform::gTableLock);
    auto it = platform::Table().find(reinterpret_cast<std::uintptr_t>(h));
    if (it == platform::Table().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = it->second;
  }
  // Closing() runs while the handle still resolves, so that a device can end
  // its pending operations before new calls on the handle start failing.
  object->Closing();
  {
    std::lock_guard<std::mutex> g(platform::gTableLock);
    platform::Table().erase(reinterpret_cast<std::uintptr_t>(h));
  }
  return TRUE;
}

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, LPCSTR) {
  return platform::RegisterHandle(std::make_shared<EventObject>(manualReset != 0, initialState != 0));
}

BOOL SetEvent(HANDLE h) {
  auto ev = platform::LookupHandleAs<EventObject>(h);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  platform::WakeList wake;
  {
    std::lock_guard<std::mutex> g(platform::gEventLock);
    ev->Set(&wake);
  }
  platform::Wake(wake);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto ev = platform::LookupHandleAs<EventObject>(h);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(platform::gEventLock);
  ev->Reset();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
    // Waiting for all objects at once is not needed here and not offered.
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<EventObject>> events(count);
  for (DWORD i = 0; i < count; ++i) {
    events[i] = platform::LookupHandleAs<EventObject>(handles[i]);
    if (!events[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  const auto waiter = std::make_shared<platform::Waiter>();
  bool assisted = count == 1;
  std::unique_lock<std::mutex> lock(platform::gEventLock);
  for (;;) {
    for (DWORD i = 0; i < count; ++i)
      if (events[i]->TryTake()) return WAIT_OBJECT_0 + i;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    if (std::shared_ptr<platform::WaitAssist> assist = assisted ? events[0]->Assist() : nullptr) {
      // Wait in the device's poll; whoever sets the event unparks us.
      waiter->assist = assist;
      events[0]->AddWaiter(waiter);
      lock.unlock();
      int parkMs = -1;
      if (milliseconds != INFINITE)
        parkMs = int(std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(),
                                           0, std::numeric_limits<int>::max()));
      assisted = assist->Park(parkMs);
      lock.lock();
      events[0]->RemoveWaiter(waiter);
      std::shared_ptr<platform::WaitAssist> held = std::move(waiter->assist);
      // The last reference may close the device: not under the event lock.
      lock.unlock();
      held.reset();
      assist.reset();
      lock.lock();
      if (milliseconds != INFINITE && Clock::now() >= deadline) {
        if (events[0]->TryTake()) return WAIT_OBJECT_0;
        return WAIT_TIMEOUT;
      }
      continue;
    }
    for (auto& e : events) e->AddWaiter(waiter);
    bool timedOut = false;
    if (milliseconds == INFINITE)
      waiter->cv.wait(lock);
    else
      timedOut = waiter->cv.wait_until(lock, deadline) == std::cv_status::timeout;
    for (auto& e : events) e->RemoveWaiter(waiter);
    if (timedOut) {
      for (DWORD i = 0; i < count; ++i)
        if (events[i]->TryTake()) return WAIT_OBJECT_0 + i;
      return WAIT_TIMEOUT;
    }
  }
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

void InitializeCriticalSection(CRITICAL_SECTION*) {}
void DeleteCriticalSection(CRITICAL_SECTION*) {}
void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->Lock.lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->Lock.unlock(); }

namespace platform {
namespace {
std::atomic<bool> gTickOverridden{false};
std::atomic<DWORD> gTickOverride{0};
}  // namespace
void OverrideTickCount(bool on, DWORD value) {
  gTickOverride = value;
  gTickOverridden = on;
}
}  // namespace platform

DWORD GetTickCount() {
  if (platform::gTickOverridden) return platform::gTickOverride;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps every 49.7 days, like the original
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
