// Outside programs that tests start (socat, ser2net, a Python serial
// server): each runs as a child that dies with the test process, even when
// the test crashes, and is stopped and reaped when its object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vatest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] looked up in PATH) with stdin from /dev/null and
  // stdout and stderr into logPath; extraEnv ("NAME=value") is added to the
  // environment. With captureStdout, stdout goes to a pipe that ReadLine
  // reads instead. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& extraEnv = {}, bool captureStdout = false);
  // One line of the captured stdout, waiting up to timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs);

  pid_t pid() const { return pid_; }
  // Still running (reaps it when it has ended).
  bool Running();
  void Signal(int sig);
  // Waits up to timeoutMs for it to end: its exit status, or -1.
  int Wait(int timeoutMs);
  // SIGTERM, then SIGKILL after graceMs; reaps it. Nothing when not started.
  void Stop(int graceMs = 2000);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// An executable of this name in PATH.
bool ProgramInPath(const std::string& name);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int UnusedLoopbackPort();

// Something listens on 127.0.0.1:port (read from /proc/net/tcp, without
// connecting), waiting up to timeoutMs.
bool WaitForListener(int port, int timeoutMs);

// A fresh directory under /tmp, and its removal with everything in it.
std::string MakeTempDir(const std::string& stem);
void RemoveTree(const std::string& dir);

}  // namespace vatest
