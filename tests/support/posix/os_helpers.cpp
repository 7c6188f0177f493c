// The test helpers that are POSIX's own: the pseudo-terminal, the
// environment, the process's CPU time and its open descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "comm_harness.h"
#include "comm_test_helpers.h"

namespace commtest {

// Gives the tests what they ask of Linux: CPU time, thread stacks, descriptor counts, nice values,
// a raw pseudo-terminal and temporary environment variables. The free functions stand alone, while
// Pty and ScopedEnv hold state from constructor to destructor. Pty's constructor shows failure by
// an empty slave_, which KeepNumber checks before it opens the slave.
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void PrintStacks() {
  // A process that is not root may be traced only by the processes it names.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb", "-q", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp("gdb", const_cast<char* const*>(argv));
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers inherited
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  if (child < 0) return;
  int status = 0;
  for (int waited = 0; waited < 1200; ++waited) {  // two minutes at most
    if (waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) std::fprintf(stderr, "(gdb is not installed: no stacks)\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(child, SIGKILL);
  // Reaps the killed child, so that no zombie stays behind.
  waitpid(child, &status, 0);
}

int OpenFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory itself
  }
  return n;
}

}  // namespace commtest

namespace vatest {

std::optional<int> OsThreadPriority(std::uint64_t osId) {
  if (osId == 0) return std::nullopt;
  // -1 is a valid nice value as well as getpriority's error return, so only errno, cleared first,
  // tells them apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(osId));
  if (errno != 0) return std::nullopt;
  return nice;
}

std::optional<int> SettableOsThreadPriority(TThreadPriority p) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -15};
  if (geteuid() != 0 || p == TThreadPriority::tpIdle) return std::nullopt;  // tpIdle is a scheduler class
  // The enum's value is the index, so the table must keep the enum's order: value 4 gives -5.
  return kNice[static_cast<int>(p)];
}

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return;
  termios raw{};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || tcgetattr(master_, &raw) != 0) {
    CloseMaster();
    return;
  }
  cfmakeraw(&raw);
  if (tcsetattr(master_, TCSANOW, &raw) != 0) {
    CloseMaster();
    return;
  }
  const char* name = ptsname(master_);
  if (name != nullptr) slave_ = name;
}

Pty::~Pty() {
  CloseMaster();
  if (holder_ >= 0) ::close(holder_);
}

bool Pty::KeepNumber() {
  // An open slave keeps the pair's number in use after CloseMaster, so a new pty cannot get it. A
  // second call keeps the first descriptor.
  if (holder_ < 0 && !slave_.empty()) holder_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  return holder_ >= 0;
}

void Pty::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool Pty::Write(const std::string& data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may be partial: if 4 of 10 bytes were taken, the next call sends the other 6.
    done += std::size_t(n);
  }
  return true;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    // Keeps a variable that was set but empty apart from one that was unset, which the destructor
    // removes.
    hadValue_ = true;
    oldValue_ = old;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_)
    ::setenv(name_.c_str(), oldValue_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace vatest
