// Loaded into ser2net by the RFC 2217 tests (LD_PRELOAD): records the break
// requests ser2net makes on its serial device into the file named by
// VA_BREAK_LOG, one line each ("TIOCSBRK 0": the request and its result).
// A pseudo-terminal takes these requests and does nothing with them, so
// this is where a break sent through the server can be seen.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

const char* BreakRequestName(unsigned long request) {
  switch (request) {
    case TIOCSBRK: return "TIOCSBRK";
    case TIOCCBRK: return "TIOCCBRK";
    case TCSBRK: return "TCSBRK";
    case TCSBRKP: return "TCSBRKP";
    default: return nullptr;
  }
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  const int result = real(fd, request, arg);
  const char* name = BreakRequestName(request);
  const char* path = getenv("VA_BREAK_LOG");
  if (name != nullptr && path != nullptr) {
    const int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
      char line[64];
      const int n = std::snprintf(line, sizeof line, "%s %d\n", name, result);
      if (n > 0) (void)!write(log, line, size_t(n));
      close(log);
    }
  }
  return result;
}
