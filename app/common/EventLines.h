// The window's log lines for the line errors (OnError), in the order in
// which they are tested: the alphabetical order of their Win32 names, not
// that of the bits. Plain C++, so that the command-line tool shows the same.
#pragma once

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
