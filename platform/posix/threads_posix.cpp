// Thread ids and priorities on POSIX systems.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include "threads.h"

namespace platform {

std::uint64_t CurrentThreadOsId() { return std::uint64_t(::syscall(SYS_gettid)); }

void ApplyThreadPriority(std::uint64_t osId, TThreadPriority p) {
  // Best effort: the scheduler classes and nice values that come closest.
  // Raising priority needs privileges; without them the thread keeps its own.
  const pid_t tid = pid_t(osId);
  sched_param param{};
  if (p == TThreadPriority::tpIdle) {
    sched_setscheduler(tid, SCHED_IDLE, &param);
    return;
  }
  sched_setscheduler(tid, SCHED_OTHER, &param);
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -15};
  setpriority(PRIO_PROCESS, id_t(tid), kNice[static_cast<int>(p)]);
}

}  // namespace platform
