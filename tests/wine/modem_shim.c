/* Test-only LD_PRELOAD library for running serial tests under Wine on
 * pseudo-terminals. Never built into, shipped with or installed beside the
 * component.
 *
 * A pty has no modem lines: TIOCMGET and its kin fail with ENOTTY. Wine's
 * serial driver then ends every pending WaitCommEvent after about 10 ms
 * and fails GetCommModemStatus and SETDTR. This library answers those
 * calls on pty slaves as a cable with a live peer would: CTS, DSR and DCD
 * on, DTR and RTS as last set, no line errors, transmitter empty. Every
 * other call, and these on any other descriptor, go to the C library as
 * they are.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define MAX_FDS 4096

static int (*real_ioctl)(int, unsigned long, ...);
static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int lines[MAX_FDS]; /* TIOCM_DTR | TIOCM_RTS as set; -1: never set */

static void init(void) {
  real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  for (int i = 0; i < MAX_FDS; ++i) lines[i] = -1;
}

/* Unix98 pty slaves have major numbers 136 to 143. */
static int is_pty_slave(int fd) {
  struct stat st;
  if (fd < 0 || fd >= MAX_FDS || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

static int answer(int fd, unsigned long request, void *arg) {
  const int driven = TIOCM_DTR | TIOCM_RTS;
  int result = 0;
  pthread_mutex_lock(&lock);
  int *mine = &lines[fd];
  if (*mine < 0) *mine = driven;
  switch (request) {
    case TIOCMGET: *(int *)arg = *mine | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR; break;
    case TIOCMSET: *mine = *(const int *)arg & driven; break;
    case TIOCMBIS: *mine |= *(const int *)arg & driven; break;
    case TIOCMBIC: *mine &= ~(*(const int *)arg & driven); break;
    case TIOCGICOUNT: memset(arg, 0, sizeof(struct serial_icounter_struct)); break;
    case TIOCSERGETLSR: *(unsigned int *)arg = TIOCSER_TEMT; break;
    default: result = -1;
  }
  pthread_mutex_unlock(&lock);
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  pthread_once(&once, init);
  const int saved = errno;
  const int r = real_ioctl(fd, request, arg);
  if (r == 0 || (errno != ENOTTY && errno != EINVAL)) return r;
  switch (request) {
    case TIOCMGET: case TIOCMSET: case TIOCMBIS: case TIOCMBIC: case TIOCGICOUNT: case TIOCSERGETLSR:
      if (arg != NULL && is_pty_slave(fd) && answer(fd, request, arg) == 0) {
        errno = saved;
        return 0;
      }
      break;
  }
  return r;
}
