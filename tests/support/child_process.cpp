/*
 * Runs a helper program as a forked child, and provides the port, PATH and temporary-directory
 * helpers that go with it. Start forks, execs and records the child's pid and, with capture, the
 * read end of its output pipe; ReadLine, Running, Signal, Wait and Stop then work on that state. A
 * positive pid_ means a child not yet known to be reaped: the call that reaps it sets pid_ to -1,
 * so that no later signal hits a reused process number. Timed waits run against a steady-clock
 * deadline.
 */
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_sockets.h"

extern char** environ;

namespace vatest {

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                         const std::vector<std::string>& extraEnv, bool captureStdout) {
  if (pid_ > 0 || argv.empty()) return false;
  // Everything the child needs is prepared before the fork: after it, in a
  // threaded process, only async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const std::string& e : extraEnv) envStrings.push_back(e);
  std::vector<char*> env;
  // The pointers are taken in a second pass, once envStrings has stopped growing, since a
  // reallocation would move the strings and leave earlier pointers dangling.
  for (const std::string& e : envStrings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipeFds[2] = {-1, -1};
  if (log < 0 || devNull < 0 || (captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0)) {
    if (log >= 0) ::close(log);
    if (devNull >= 0) ::close(devNull);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the test process, whatever way that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after prctl; if it died between fork and
    // prctl, the child already has another parent and must leave by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull, 0);
    ::dup2(captureStdout ? pipeFds[1] : log, 1);
    ::dup2(log, 2);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(devNull);
  // The parent gives up its copy of the write end; while it held one, reads would not report end
  // of file after the child has ended.
  if (captureStdout) {
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
  }
  if (pid < 0) {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return false;
  }
  // A failed exec still gets here: the fork succeeded, and the error shows only as exit status 127
  // from Wait.
  pid_ = pid;
  return true;
}

bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered text is searched before the deadline is checked, so further lines from one read
    // come out even with a timeout of 0.
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, std::size_t(n));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // The exit status is dropped here, so a Wait after this returns -1 even for a clean exit.
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // On a timeout pid_ stays set, so Wait can be called again or Stop can end the child.
    if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

void ChildProcess::Stop(int graceMs) {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Done even when the child was reaped earlier, as Running and Wait leave the pipe open for
  // reading the rest.
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool ProgramInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

int UnusedLoopbackPort() {
  int port = 0;
  const testsock::Socket s = testsock::ListenLoopback(1, &port);
  if (s == testsock::kNone) return 0;
  testsock::Close(s);
  return port;
}

bool WaitForListener(int port, int timeoutMs) {
  char want[32];
  // Port 8080 gives ":1F90 ", which is found in "0100007F:1F90" plus a space; only the port is
  // compared, so a listener on another local address counts too.
  std::snprintf(want, sizeof want, ":%04X ", unsigned(port));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
      // "  sl  local_address rem_address   st ...": state 0A is LISTEN.
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (state == "0A" && (local + " ").find(want) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string MakeTempDir(const std::string& stem) {
  std::string tmpl = "/tmp/" + stem + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a link to a directory is unlinked and its target left
      // alone.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(path);
      else
        ::unlink(path.c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace vatest
