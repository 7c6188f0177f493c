// The console on POSIX systems: termios for the raw keyboard, signals for
// Ctrl-C, and poll() on standard input and a self-pipe for the wait. The
// pipe is written by Wake (from any thread) and by the signal handler, so
// the main thread sleeps in poll() until there is something to do.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "console.h"

namespace cli {

namespace {

int gSignalPipe = -1;
volatile sig_atomic_t gInterrupted = 0;

void OnSignal(int) {
  const int saved = errno;
  gInterrupted = 1;
  if (gSignalPipe >= 0) {
    const char c = 'i';
    (void)!::write(gSignalPipe, &c, 1);
  }
  errno = saved;
}

bool MakePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  }
  return true;
}

}  // namespace

struct Console::State {
  int pipe[2] = {-1, -1};
  bool raw = false;
  termios saved{};
  struct sigaction oldInt {}, oldTerm {}, oldHup {}, oldPipe {};
};

Console::Console() : state_(new State) {
  MakePipe(state_->pipe);
  gSignalPipe = state_->pipe[1];
  gInterrupted = 0;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &state_->oldInt);
  ::sigaction(SIGTERM, &sa, &state_->oldTerm);
  ::sigaction(SIGHUP, &sa, &state_->oldHup);
  // A reader that goes away (monitor | head) ends the tool through a failed
  // write, not through a signal.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, &state_->oldPipe);
}

Console::~Console() {
  RestoreInput();
  ::sigaction(SIGINT, &state_->oldInt, nullptr);
  ::sigaction(SIGTERM, &state_->oldTerm, nullptr);
  ::sigaction(SIGHUP, &state_->oldHup, nullptr);
  ::sigaction(SIGPIPE, &state_->oldPipe, nullptr);
  gSignalPipe = -1;
  // The pipe stays open: a thread that took the wake-up just before it was
  // removed may still write to it, and a closed (or reused) descriptor must
  // not be what it writes to. The process ends soon after.
  delete state_;
}

bool Console::InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool Console::OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool Console::ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool Console::MakeInputRaw() {
  if (state_->raw) return true;
  if (!InputIsTerminal() || ::tcgetattr(STDIN_FILENO, &state_->saved) != 0) return false;
  termios t = state_->saved;
  // Bytes as typed: no line editing, no echo, no translation of CR, no
  // XON/XOFF taken by the terminal. Output processing stays, so that the
  // tool's own line ends still return the cursor; ISIG stays, so that
  // Ctrl-C still interrupts.
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
  t.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) return false;
  state_->raw = true;
  return true;
}

void Console::RestoreInput() {
  if (!state_->raw) return;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &state_->saved);
  state_->raw = false;
}

unsigned Console::Wait(int timeoutMs, bool watchInput) {
  unsigned result = kTimeout;
  if (gInterrupted) return kInterrupt;
  pollfd fds[2];
  fds[0] = pollfd{state_->pipe[0], POLLIN, 0};
  fds[1] = pollfd{STDIN_FILENO, POLLIN, 0};
  const nfds_t n = watchInput ? 2 : 1;
  int rc;
  do {
    rc = ::poll(fds, n, timeoutMs);
  } while (rc < 0 && errno == EINTR && !gInterrupted);
  if (rc > 0) {
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(state_->pipe[0], drain, sizeof drain) > 0) {
      }
      result |= kWake;
    }
    if (n > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) result |= kInput;
  }
  if (gInterrupted) result |= kInterrupt;
  return result;
}

long Console::ReadInput(char* buffer, std::size_t size) {
  const ssize_t n = ::read(STDIN_FILENO, buffer, size);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? -1 : 0;
  return long(n);
}

void Console::Wake() { Waker()(); }

std::function<void()> Console::Waker() const {
  const int fd = state_->pipe[1];
  return [fd] {
    const char c = 'w';
    (void)!::write(fd, &c, 1);
  };
}

bool Console::Interrupted() const { return gInterrupted != 0; }

}  // namespace cli
