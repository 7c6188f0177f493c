// Small helpers shared by the component tests: waiting while the component's
// hand-overs are pumped, checking the text of a raised EVaCommError, and a
// pseudo-terminal whose master plays the far end of the line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "threads.h"

namespace vatest {

// Pumps the hand-overs of the component's threads on this thread until
// done() is true or timeoutMs have passed. Returns done()'s last answer.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 2000);

// Success when action raises EVaCommError with exactly this message.
::testing::AssertionResult RaisesCommError(const std::function<void()>& action, const std::string& message);

// A pseudo-terminal (POSIX only: there is none on Windows). The master is put into raw mode before anyone opens
// the slave (a later tcsetattr on the master would rewrite the slave's
// settings, which belong to the port under test).
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  void CloseMaster();
  // Writes all of data to the master; false when the master refuses.
  bool Write(const std::string& data) const;
  // Holds a descriptor of the slave until the end, so that the pty's number
  // stays taken while its node is gone after CloseMaster: otherwise another
  // process's new pty (tests run in parallel) could get the same name.
  bool KeepNumber();

 private:
  int master_ = -1;
  int holder_ = -1;
  std::string slave_;
};

// Whether the number of open handles (platform::OpenHandleCount) is back at
// count within timeoutMs, pumping meanwhile. On Windows an ended thread's
// own handle stays open for a moment after it has reported its end.
bool HandlesBackTo(std::size_t count, int timeoutMs = 2000);

// The priority the system shows for the thread with this id, in its own
// terms (a nice value on POSIX, THREAD_PRIORITY_* on Windows); empty when
// it cannot tell.
std::optional<int> OsThreadPriority(std::uint64_t osId);
// What OsThreadPriority shows once a thread has been given p, where this
// process may give every priority (on POSIX only root may lower a nice
// value again); empty otherwise.
std::optional<int> SettableOsThreadPriority(TThreadPriority p);

// Sets an environment variable for the lifetime of the object and restores
// the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

}  // namespace vatest
