// The lines that both front ends, the window and zerkolin-cli, show for the
// port's events and line errors, the same to the character. Plain C++ with
// no Qt: the tool is built without Qt and includes nothing of app/ but this
// folder. Where each line goes (the window's log pane, the tool's standard
// error) is each front end's own.
#pragma once

#include <string>
#include <vector>

namespace eventlines {

inline constexpr char PortOpen[] = "Port open";
inline constexpr char PortClosed[] = "Port closed";
inline constexpr char Break[] = "Break signal detected...";
inline constexpr char TxEmpty[] = "TxEmpty signal detected...";
inline constexpr char RxFlag[] = "RxFlag character received.";
inline constexpr char Rx80Full[] = "Receiver buffer is 80% full.";
inline constexpr char Event1[] = "Provider specific event 1.";
inline constexpr char Event2[] = "Provider specific event 2.";
inline constexpr char PErr[] = "Printer error detected.";

// After an arrival of Count bytes.
inline std::string Reading(int Count) { return "Reading " + std::to_string(Count) + " bytes"; }

// The line errors (OnError), in the order in which they are tested: the
// alphabetical order of their Win32 names, not that of the bits.
struct TLineError {
  int Bit;
  const char* Line;
};

inline constexpr TLineError LineErrors[] = {
    {0x0010, "The hardware detected a break condition."},
    {0x0800, "Windows 95 only: A parallel device is not selected."},
    {0x0008, "The hardware detected a framing error."},
    {0x0400, "An I/O error occurred during communications with the device."},
    {0x8000, "The requested mode is not supported."},
    {0x1000, "Windows 95 only: A parallel device signaled that it is out of paper."},
    {0x0002, "A character-buffer overrun has occurred. The next character is lost."},
    {0x0200, "Windows 95 only: A time-out occurred on a parallel device."},
    {0x0001, "An input buffer overflow has occurred."},
    {0x0004, "The hardware detected a parity error."},
    {0x0100, "Transmit buffer overflow."},
};

// The lines of the line-error bits (CE_...) set in Errors, in that order.
inline std::vector<std::string> LineErrorLines(int Errors) {
  std::vector<std::string> Lines;
  for (const TLineError& E : LineErrors)
    if ((Errors & E.Bit) > 0) Lines.push_back(E.Line);
  return Lines;
}

}  // namespace eventlines
