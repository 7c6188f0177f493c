/* Test-only LD_PRELOAD library for the guest suite: writes every path under
 * /dev/tty that the program opens, one per line, to the file OPEN_SPY_LOG
 * names. Never built into or shipped with the tool. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Stands in front of the C library's open and fopen calls in a preloaded process. Each wrapper
   finds the next definition of its own name with dlsym on first use, keeps the pointer, hands the
   path to note and then forwards the call. note appends matching paths to the log and does nothing
   when OPEN_SPY_LOG is unset. */
static void note(const char *path) {
  const char *log = getenv("OPEN_SPY_LOG");
  if (log == NULL || path == NULL || strncmp(path, "/dev/tty", 8) != 0) return;
  static int (*real_open)(const char *, int, ...);
  /* Looked up past this library, so opening the log does not go through the wrapper below and back
     into note. */
  if (real_open == NULL) real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4096];
  const int n = snprintf(line, sizeof line, "%s\n", path);
  /* snprintf returns the length the whole line needs, so a 5000-character path gives 5001 and the
     write is capped at 4095 bytes. */
  if (n > 0) (void)write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

static mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (real == NULL) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  /* Noted before the real call, so a failed open is logged too and the caller still sees the errno
     of its own call. */
  note(path);
  return real(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (real == NULL) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  note(path);
  return real(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  if (real == NULL) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  /* The path is matched as given; dir plays no part. */
  note(path);
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  if (real == NULL) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  note(path);
  return real(dir, path, flags, mode);
}

FILE *fopen(const char *path, const char *how) {
  static FILE *(*real)(const char *, const char *);
  if (real == NULL) real = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
  /* fopen needs its own wrapper because the C library's internal open does not pass through the
     one above. */
  note(path);
  return real(path, how);
}
FILE *fopen64(const char *path, const char *how) {
  static FILE *(*real)(const char *, const char *);
  if (real == NULL) real = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen64");
  note(path);
  return real(path, how);
}
