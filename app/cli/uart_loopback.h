// The UART's own loopback mode: the chip sends what it transmits straight
// back to its receiver and its output lines to its input lines (RTS to CTS,
// DTR to DSR), without a plug and without the cable or connector. On Linux
// the driver sets it with the modem-line bit TIOCM_LOOP, which 16550-type
// UARTs have; USB adapters and pseudo-terminals do not. One file per system.
#pragma once

#include <string>

namespace cli {

class UartLoopback {
 public:
  UartLoopback() = default;
  ~UartLoopback() { Stop(); }
  UartLoopback(const UartLoopback&) = delete;
  UartLoopback& operator=(const UartLoopback&) = delete;

  // Turns the mode on for the tty at path and keeps it on until Stop. False,
  // with the reason in *why, when the device or its driver has no such mode
  // (or it is the system console, which is never opened).
  bool Start(const std::string& path, std::string* why);
  // Turns it off again; nothing when it is not on.
  void Stop();

 private:
  int fd_ = -1;
};

}  // namespace cli
