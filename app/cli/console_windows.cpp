// The console on Windows: console modes for the raw keyboard, a control
// handler for Ctrl-C, and WaitForMultipleObjects on two events for the wait.
// Standard input may be a console or a pipe, and neither can be waited on
// alike, so a thread of its own reads it (blocking) and hands the bytes over
// with an event. Wake sets the other event.
#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "console.h"

namespace cli {

namespace {

std::atomic<bool> gInterrupted{false};
HANDLE gWakeEvent = nullptr;  // set by Wake and by the control handler

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gInterrupted = true;
      if (gWakeEvent != nullptr) ::SetEvent(gWakeEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// Standard input, read by a thread of its own. It lives as long as the
// process: the thread may sit in ReadFile until the process ends.
struct InputReader {
  std::mutex lock;
  std::deque<char> bytes;
  bool ended = false;
  bool started = false;
  HANDLE ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset

  void Start() {
    std::lock_guard<std::mutex> g(lock);
    if (started) return;
    started = true;
    std::thread([this] {
      const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
      char buffer[1024];
      for (;;) {
        DWORD got = 0;
        const BOOL ok = ::ReadFile(in, buffer, sizeof buffer, &got, nullptr);
        std::lock_guard<std::mutex> g(lock);
        if (!ok || got == 0) {
          ended = true;
          ::SetEvent(ready);
          return;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
        ::SetEvent(ready);
      }
    }).detach();
  }
};

InputReader& Input() {
  static InputReader* reader = new InputReader;  // never freed, see above
  return *reader;
}

}  // namespace

struct Console::State {
  HANDLE wake = nullptr;
  bool raw = false;
  DWORD savedMode = 0;
};

Console::Console() : state_(new State) {
  // The event is never closed: a thread may still set it after the console
  // is gone.
  state_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  gWakeEvent = state_->wake;
  gInterrupted = false;
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

Console::~Console() {
  RestoreInput();
  ::SetConsoleCtrlHandler(OnControl, FALSE);
  delete state_;
}

bool Console::InputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool Console::OutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
bool Console::ErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

bool Console::MakeInputRaw() {
  if (state_->raw) return true;
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (::GetConsoleMode(in, &state_->savedMode) == 0) return false;
  // Keys as typed, no echo; Ctrl-C is still processed (it reaches OnControl).
  const DWORD mode = (state_->savedMode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT;
  if (::SetConsoleMode(in, mode) == 0) return false;
  state_->raw = true;
  return true;
}

void Console::RestoreInput() {
  if (!state_->raw) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), state_->savedMode);
  state_->raw = false;
}

unsigned Console::Wait(int timeoutMs, bool watchInput) {
  if (gInterrupted) return kInterrupt;
  HANDLE handles[2] = {state_->wake, nullptr};
  DWORD count = 1;
  if (watchInput) {
    Input().Start();
    handles[count++] = Input().ready;
  }
  const DWORD rc = ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
  unsigned result = kTimeout;
  if (rc == WAIT_OBJECT_0) result |= kWake;
  if (rc == WAIT_OBJECT_0 + 1) result |= kInput;
  if (gInterrupted) result |= kInterrupt;
  return result;
}

long Console::ReadInput(char* buffer, std::size_t size) {
  InputReader& in = Input();
  std::lock_guard<std::mutex> g(in.lock);
  if (in.bytes.empty()) return in.ended ? 0 : -1;
  std::size_t n = 0;
  while (n < size && !in.bytes.empty()) {
    buffer[n++] = in.bytes.front();
    in.bytes.pop_front();
  }
  // More than fitted: the next Wait must report it again.
  if (!in.bytes.empty() || in.ended) ::SetEvent(in.ready);
  return long(n);
}

void Console::Wake() { Waker()(); }

std::function<void()> Console::Waker() const {
  const HANDLE wake = state_->wake;
  return [wake] { ::SetEvent(wake); };
}

bool Console::Interrupted() const { return gInterrupted; }

}  // namespace cli
