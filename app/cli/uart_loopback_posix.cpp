// The UART's own loopback mode on Linux: TIOCM_LOOP through a descriptor of
// our own, held open while the mode is on, so that the port is not shut
// down (and the mode dropped) between our open and the component's.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tty_termios.h"
#include "uart_loopback.h"

#ifndef TIOCM_LOOP
#define TIOCM_LOOP 0x8000  // the kernel's modem-line bit for it (asm-generic/termios.h)
#endif

namespace cli {

bool UartLoopback::Start(const std::string& path, std::string* why) {
  Stop();
  if (platform::IsSystemConsole(path, platform::ActiveConsoles())) {
    *why = path + " is the system console, which is never opened";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The driver keeps the bit among the lines it drives and reports it back
  // only when the UART has the mode: others take the request and ignore it,
  // or refuse it (a pseudo-terminal has no modem lines at all).
  int bits = TIOCM_LOOP;
  int now = 0;
  if (::ioctl(fd, TIOCMBIS, &bits) != 0 || ::ioctl(fd, TIOCMGET, &now) != 0 || (now & TIOCM_LOOP) == 0) {
    (void)::ioctl(fd, TIOCMBIC, &bits);
    ::close(fd);
    *why = path + " has no loopback mode of its own (its driver does not take TIOCM_LOOP); "
                  "test it with a loopback plug instead";
    return false;
  }
  fd_ = fd;
  return true;
}

void UartLoopback::Stop() {
  if (fd_ < 0) return;
  int bits = TIOCM_LOOP;
  (void)::ioctl(fd_, TIOCMBIC, &bits);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace cli
