// Thread ids and priorities on Windows.
#include "threads.h"
#include "win32.h"

namespace platform {

std::uint64_t CurrentThreadOsId() { return ::GetCurrentThreadId(); }

void ApplyThreadPriority(std::uint64_t osId, TThreadPriority p) {
  // Indexed by the enum's value, so the order must match TThreadPriority, from 0 for idle to 6 for
  // time critical.
  static constexpr int kPriority[] = {THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                                      THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                      THREAD_PRIORITY_TIME_CRITICAL};
  const int priority = kPriority[static_cast<int>(p)];
  const DWORD lastError = ::GetLastError();
  // The calling thread's pseudo handle needs no opening or closing. Another thread that cannot be
  // opened keeps its priority, and no error is reported.
  if (osId == ::GetCurrentThreadId()) {
    ::SetThreadPriority(::GetCurrentThread(), priority);
  } else if (HANDLE thread = ::OpenThread(THREAD_SET_INFORMATION, FALSE, DWORD(osId))) {
    ::SetThreadPriority(thread, priority);
    ::CloseHandle(thread);
  }
  ::SetLastError(lastError);
}

}  // namespace platform
