// The test helpers that are Windows' own: the environment, the process's
// CPU time and its open handles. (There is no pseudo-terminal.)
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include "comm_harness.h"
#include "comm_test_helpers.h"
#include "kernel.h"
#include "win32.h"

namespace commtest {

double ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return double(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns units
}

void PrintStacks() {
  // Under Wine its debugger shows every thread's stack (of every process of
  // the prefix); Windows itself has no debugger to ask here.
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    std::fprintf(stderr, "(no debugger to print the stacks with)\n");
    return;
  }
  char command[64];
  std::snprintf(command, sizeof command, "winedbg --command \"bt all\" %lu", ::GetCurrentProcessId());
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = ::GetStdHandle(STD_ERROR_HANDLE);
  start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) {
    std::fprintf(stderr, "(winedbg did not start: error %lu)\n", ::GetLastError());
    return;
  }
  if (::WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

int OpenFdCount() { return int(platform::OpenHandleCount()); }

}  // namespace commtest

namespace vatest {

namespace {

// The first exception thrown (two handles under Wine) and the system's
// message table open what they need at first use, and keep it: use both
// once before any test compares handle counts.
class FirstUseDone : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      throw std::runtime_error("first");
    } catch (const std::exception&) {
    }
    SysErrorMessage(ERROR_FILE_NOT_FOUND);
  }
};
const auto* const kFirstUseDone = ::testing::AddGlobalTestEnvironment(new FirstUseDone);

}  // namespace

std::optional<int> OsThreadPriority(std::uint64_t osId) {
  if (osId == 0) return std::nullopt;
  HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, DWORD(osId));
  if (thread == nullptr) return std::nullopt;
  const int priority = ::GetThreadPriority(thread);
  ::CloseHandle(thread);
  if (priority == THREAD_PRIORITY_ERROR_RETURN) return std::nullopt;
  return priority;
}

std::optional<int> SettableOsThreadPriority(TThreadPriority p) {
  static constexpr int kPriority[] = {THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                                      THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                      THREAD_PRIORITY_TIME_CRITICAL};
  return kPriority[static_cast<int>(p)];
}

// The C run-time's environment, which std::getenv reads. Setting a
// variable to nothing removes it there; the device names treat an empty
// mapping and none alike.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    hadValue_ = true;
    oldValue_ = old;
  }
  ::_putenv_s(name.c_str(), value.c_str());
}

ScopedEnv::~ScopedEnv() { ::_putenv_s(name_.c_str(), hadValue_ ? oldValue_.c_str() : ""); }

}  // namespace vatest
