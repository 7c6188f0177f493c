// What the tool needs from the operating system's console, one file per
// system (console_posix.cpp, console_windows.cpp): whether a stream is a
// terminal, a raw keyboard, Ctrl-C, and the one blocking wait of the tool's
// main thread for the keyboard, a hand-over of the port's threads or an
// interrupt.
#pragma once

#include <cstddef>
#include <functional>

namespace cli {

class Console {
 public:
  // What ended a Wait; several may be set at once.
  enum : unsigned {
    kTimeout = 0,
    kWake = 1,       // Wake() was called (a hand-over is queued, a device went away, ...)
    kInput = 2,      // the keyboard (standard input) has bytes or has ended
    kInterrupt = 4,  // Ctrl-C, or the system asked the tool to end
  };

  // Catches Ctrl-C (and the requests to end that the system sends) from now
  // until destruction; they end a Wait with kInterrupt instead of the tool.
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  static bool InputIsTerminal();
  static bool OutputIsTerminal();
  static bool ErrorIsTerminal();

  // Keyboard bytes as typed, without echo or line editing, until
  // RestoreInput (or destruction). Ctrl-C still interrupts. False when
  // standard input is no terminal.
  bool MakeInputRaw();
  void RestoreInput();

  // Blocks until something of the above happens or timeoutMs have passed
  // (-1: no limit). Standard input is watched only when watchInput is set.
  unsigned Wait(int timeoutMs, bool watchInput);

  // Reads what standard input has after Wait reported kInput: the number of
  // bytes, 0 at its end, -1 when nothing was there after all.
  long ReadInput(char* buffer, std::size_t size);

  // Ends a Wait on the main thread; callable from any thread.
  void Wake();
  // The same as a function for the platform's wake-up hooks. It stays safe
  // to call after the console is gone (a thread may have taken the hook just
  // before it was removed): it holds only a descriptor that is never closed.
  std::function<void()> Waker() const;

  bool Interrupted() const;

 private:
  struct State;
  State* state_;
};

}  // namespace cli
