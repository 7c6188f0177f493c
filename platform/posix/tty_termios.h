// The pure parts of the tty backend: what a DCB asks of a Linux tty, how
// the marked input stream (PARMRK) reads back, and which device nodes are
// the system console. Nothing here touches a device, so all of it can be
// tested without one.
//
// The flag values in TtySettings are the kernel's own (<asm/termbits.h>).
// This header does not include that file, because it clashes with glibc's
// <termios.h>; a user that wants to name the bits includes it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win32.h"

namespace platform {

// What the DCB asks of the tty, in termios2 terms.
struct TtySettings {
  std::uint32_t iflag = 0;
  std::uint32_t oflag = 0;
  std::uint32_t cflag = 0;  // includes the speed code: a Bxxx constant or BOTHER
  std::uint32_t lflag = 0;
  std::uint8_t vmin = 0;
  std::uint8_t vtime = 0;
  std::uint8_t vstart = 0;
  std::uint8_t vstop = 0;
  std::uint32_t ispeed = 0;  // the rate in bits per second, for c_ispeed/c_ospeed
  std::uint32_t ospeed = 0;
  bool bother = false;  // the rate has no Bxxx constant: cflag carries BOTHER
  bool dtrOn = false;   // DTR level to set now
  bool rtsOn = false;   // RTS level to set now
};

// 0 on success, or ERROR_INVALID_PARAMETER when the DCB cannot be mapped
// (BaudRate 0, ByteSize outside 5..8, Parity > SPACEPARITY, StopBits >
// TWOSTOPBITS).
DWORD DcbToTermios(const DCB& dcb, TtySettings* out);

// With PARMRK (and neither IGNPAR nor ISTRIP) the line discipline marks
// what is not a plain data byte:
//   0xFF 0xFF      a data byte 0xFF
//   0xFF 0x00 0x00 a break
//   0xFF 0x00 X    byte X received with a parity or framing error
// A read may end in the middle of a marker, so the decoder keeps its state
// from one Feed to the next. A 0xFF followed by anything else cannot come
// from the kernel; it is taken as a data 0xFF and the next byte is read
// afresh.
struct MarkEvent {
  enum Kind : std::uint8_t { kData, kBadByte, kBreak };
  Kind kind;
  std::uint8_t byte;  // the data or bad byte; 0 for a break
  bool operator==(const MarkEvent&) const = default;
};

class MarkDecoder {
 public:
  // Appends to *out what data completes.
  void Feed(const std::uint8_t* data, std::size_t count, std::vector<MarkEvent>* out);
  // True when no marker is half read.
  bool Idle() const { return state_ == kPlain; }

 private:
  enum State : std::uint8_t { kPlain, kAfterFF, kAfterFF00 };
  State state_ = kPlain;
};

// True when path names the active system console: the device it resolves
// to (symlinks followed) is /dev/console or /dev/<name> for a name listed in
// activeFileContents (the text of /sys/class/tty/console/active, names
// separated by blanks, e.g. "tty0 ttyS0"). Only stat() is used.
bool IsSystemConsole(const std::string& path, const std::string& activeFileContents);
// The text of /sys/class/tty/console/active (empty where there is none).
std::string ActiveConsoles();

// The Win32 error for an errno from open() of a device.
DWORD OpenErrnoToWin32(int err);

}  // namespace platform
