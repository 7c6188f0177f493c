// Kernel events and the lock behind the component's read and write locks.
#pragma once

#include "win32.h"

enum class TVaWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Owns Handle and closes it in the destructor; copying is deleted because two copies would close
// the same handle twice.
class TVaHandleObject {
 public:
  virtual ~TVaHandleObject();
  TVaHandleObject(const TVaHandleObject&) = delete;
  TVaHandleObject& operator=(const TVaHandleObject&) = delete;

  TVaWaitResult WaitFor(DWORD Timeout);

  HANDLE Handle = nullptr;
  // Written when a wait returns WAIT_FAILED and not cleared by later waits, so it has meaning only
  // right after such a failure.
  DWORD LastError = 0;

 protected:
  TVaHandleObject() = default;
};

class TVaEvent : public TVaHandleObject {
 public:
  void SetEvent();
  void ResetEvent();

 protected:
  TVaEvent() = default;
};

// A manual-reset event, created not signalled.
class TVaWaitEvent : public TVaEvent {
 public:
  TVaWaitEvent();
};

// The thread that is inside may enter again without blocking, but needs one Leave per Enter before
// another thread gets in.
class TVaCriticalSection {
 public:
  TVaCriticalSection();
  ~TVaCriticalSection();
  TVaCriticalSection(const TVaCriticalSection&) = delete;
  TVaCriticalSection& operator=(const TVaCriticalSection&) = delete;

  void Enter();
  void Leave();

 private:
  CRITICAL_SECTION FSection;
};
