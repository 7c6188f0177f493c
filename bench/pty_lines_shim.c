/* Benchmark-only LD_PRELOAD library: lets the desktop serial terminals that
 * bench/peers.py compares with keep a pseudo-terminal open. Never built
 * into, shipped with or installed beside anything.
 *
 * Those programs read and set the modem lines right after opening a port
 * and close it again when that fails; on a pty it fails with ENOTTY, since a
 * pty has no lines. Here such a call on a pty slave (/dev/pts/N) succeeds
 * instead and says what a pty has: no line on, and setting one changes
 * nothing. The library answers only where the C library said ENOTTY or
 * EINVAL; every other call goes through as it is.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static ioctl_fn next_ioctl(void) {
  static ioctl_fn next;
  if (next == NULL) next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  return next;
}

static int names_a_pty(int fd) {
  char link[64], target[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strncmp(target, "/dev/pts/", 9) == 0;
}

static int is_line_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  const int before = errno;
  const int r = next_ioctl()(fd, request, arg);
  if (r != -1 || (errno != ENOTTY && errno != EINVAL) || !is_line_request(request) || !names_a_pty(fd)) return r;
  if (request == TIOCMGET && arg != NULL) *(int *)arg = 0;
  errno = before;
  return 0;
}
