#include "comm_test_helpers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "VaTypes.h"
#include "threads.h"

namespace vatest {

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    platform::CheckSynchronize(10);
  }
  return true;
}

::testing::AssertionResult RaisesCommError(const std::function<void()>& action, const std::string& message) {
  try {
    action();
  } catch (const EVaCommError& e) {
    if (e.Message() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raised \"" << e.Message() << "\"\n    expected \"" << message << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "raised a different exception type: \"" << e.what() << "\"";
  } catch (...) {
    return ::testing::AssertionFailure() << "raised something that is no std::exception";
  }
  return ::testing::AssertionFailure() << "raised nothing; expected \"" << message << "\"";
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
    done += std::size_t(n);
  }
  return true;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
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
