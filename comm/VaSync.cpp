/*
 * Wraps Win32 events and critical sections in objects that create them on construction and release
 * them on destruction, with wait results mapped to TVaWaitResult.
 */
#include "VaSync.h"

TVaHandleObject::~TVaHandleObject() { CloseHandle(Handle); }

TVaWaitResult TVaHandleObject::WaitFor(DWORD Timeout) {
  switch (WaitForSingleObject(Handle, Timeout)) {
    case WAIT_OBJECT_0:
      return TVaWaitResult::wrSignaled;
    case WAIT_TIMEOUT:
      return TVaWaitResult::wrTimeout;
    case WAIT_ABANDONED:
      return TVaWaitResult::wrAbandoned;
    case WAIT_FAILED:
      // Read at once, before another API call on this thread can replace the error code.
      LastError = GetLastError();
      return TVaWaitResult::wrError;
    default:
      return TVaWaitResult::wrError;
  }
}

void TVaEvent::SetEvent() { ::SetEvent(Handle); }
void TVaEvent::ResetEvent() { ::ResetEvent(Handle); }

// Being manual-reset, it stays signalled through any number of waits until ResetEvent is called.
TVaWaitEvent::TVaWaitEvent() { Handle = CreateEventA(nullptr, TRUE, FALSE, nullptr); }

TVaCriticalSection::TVaCriticalSection() { InitializeCriticalSection(&FSection); }
TVaCriticalSection::~TVaCriticalSection() { DeleteCriticalSection(&FSection); }
void TVaCriticalSection::Enter() { EnterCriticalSection(&FSection); }
void TVaCriticalSection::Leave() { LeaveCriticalSection(&FSection); }
