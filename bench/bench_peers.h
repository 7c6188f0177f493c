// The far ends of the benchmarks' pseudo-terminals: a pty pair and the
// plain threads that sink, source or echo bytes on its master, plus the
// clocks and the process's CPU time and context switches.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double NowS() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double CpuS() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What the whole process has used so far: CPU time and the times one of its
// threads went to sleep (voluntary context switches, each a later wake-up).
struct Usage {
  double cpuS = 0;
  long sleeps = 0;
  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return Usage{CpuS(), ru.ru_nvcsw};
  }
};

// ---------------------------------------------------------------------------
// Pseudo-terminal pair; the master is put in raw mode before anyone opens the
// slave (on Linux a tcsetattr on the master sets the slave's terminal).

struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      std::perror("posix_openpt");
      std::exit(2);
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
      std::perror("ptsname_r");
      std::exit(2);
    }
    slave = name;
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// Master side helpers, each a plain thread doing raw read/write until its
// work is done or Join.
struct PeerThread {
  std::atomic<bool> stop{false};
  std::thread th;
  void Join() {
    stop = true;
    if (th.joinable()) th.join();
  }
  // fd became ready for events within 50 ms (so that stop is seen).
  static bool Ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 50) > 0;
  }
};

// Reads until `total` bytes arrived or stop is set; records arrival time.
struct Sink : PeerThread {
  std::atomic<std::size_t> got{0};
  double doneAt = 0;
  Sink(int fd, std::size_t total) {
    th = std::thread([this, fd, total] {
      std::vector<char> buf(65536);
      while (!stop.load() && got.load() < total) {
        if (!Ready(fd, POLLIN)) continue;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) got += std::size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      }
      doneAt = NowS();
    });
  }
  ~Sink() { Join(); }
};

// Writes `total` bytes in 64 KiB chunks.
struct Source : PeerThread {
  Source(int fd, std::size_t total) {
    th = std::thread([this, fd, total] {
      std::vector<char> buf(65536, 'x');
      std::size_t sent = 0;
      while (!stop.load() && sent < total) {
        if (!Ready(fd, POLLOUT)) continue;
        const ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), total - sent));
        if (n > 0) sent += std::size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      }
    });
  }
  ~Source() { Join(); }
};

// Echoes every byte back.
struct Echo : PeerThread {
  explicit Echo(int fd) {
    th = std::thread([this, fd] {
      char buf[256];
      while (!stop.load()) {
        if (!Ready(fd, POLLIN)) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          break;
        }
        ssize_t off = 0;
        while (off < n) {
          const ssize_t w = ::write(fd, buf + off, std::size_t(n - off));
          if (w > 0) off += w;
          else if (errno != EAGAIN && errno != EINTR) return;
        }
      }
    });
  }
  ~Echo() { Join(); }
};

}  // namespace bench
