// Kernel objects behind HANDLE values.
//
// A HANDLE is a number that the handle table maps to a reference-counted
// object. Calls look the object up and hold a reference for as long as they
// use it, so closing a handle while another thread still waits on it or
// still completes I/O through it is safe: the object lives until the last
// user lets go. Handle values are never reused, so a stale handle fails with
// ERROR_INVALID_HANDLE instead of reaching another object.
#pragma once

#include <memory>

#include "win32.h"

namespace platform {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called once by CloseHandle, before the table forgets the handle.
  virtual void Closing() {}
};

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// Number of handles currently open (for leak checks in tests).
std::size_t OpenHandleCount();

// Test hook: while on, GetTickCount returns value instead of the clock.
void OverrideTickCount(bool on, DWORD value = 0);

// Sets the event behind h (as SetEvent) without touching the last error.
void SignalEventHandle(HANDLE h);

}  // namespace platform
