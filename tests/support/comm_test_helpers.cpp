/*
 * Waits by alternating a condition check with a short pump of the hand-overs, and turns the
 * outcome of an action that should raise into a gtest result. HandlesBackTo is PumpUntil with the
 * open-handle count as its condition.
 */
#include "comm_test_helpers.h"

#include <chrono>
#include <exception>

#include "VaTypes.h"
#include "kernel.h"
#include "threads.h"

namespace vatest {

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // The condition is asked again at the deadline, so a change since the loop's own check still
    // counts; with a timeout of 0 nothing is pumped.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    platform::CheckSynchronize(10);
  }
  return true;
}

bool HandlesBackTo(std::size_t count, int timeoutMs) {
  return PumpUntil([count] { return platform::OpenHandleCount() == count; }, timeoutMs);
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

}  // namespace vatest
