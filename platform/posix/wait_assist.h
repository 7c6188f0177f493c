// Waiting for an event inside a device's own poll.
//
// A thread that waits for the event of a pending WaitCommEvent would sleep,
// be woken by the device's service thread once input came in, and that one
// would have been woken by the input itself: two wake-ups for one byte. A
// device can offer itself as the place to wait instead: the waiting thread
// then sleeps in the device's poll, reads the input itself when it comes,
// and returns to the event, which the input may have set by then.
//
// The kernel's waits use an assist only when a wait is on exactly one event
// that has one; any other wait sleeps as usual. Whoever sets the event wakes
// a parked waiter through Unpark.
#pragma once

#include <memory>

#include "win32.h"

namespace platform {

class WaitAssist {
 public:
  virtual ~WaitAssist() = default;
  // Sleeps in the device's poll until Unpark, input (which it takes in) or
  // timeoutMs (-1: none) and returns true; or returns false at once when the
  // device cannot serve as the place to wait now (the caller then sleeps as
  // usual). The caller re-checks its event either way.
  virtual bool Park(int timeoutMs) = 0;
  // Ends a Park in progress, or the next one when none is (any thread).
  virtual void Unpark() = 0;
};

// Offers assist to the waiters of event (null withdraws it). The event keeps
// only a weak reference.
void SetEventWaitAssist(HANDLE event, const std::weak_ptr<WaitAssist>& assist);

}  // namespace platform
