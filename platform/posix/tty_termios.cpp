// DCB -> termios2 mapping, the PARMRK stream decoder and the console check.
//
// Only the kernel's termios definitions are used here (not glibc's
// <termios.h>, which clashes with them): termios2 and BOTHER live there.
#include "tty_termios.h"

#include <asm/termbits.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

struct StandardRate {
  DWORD rate;
  std::uint32_t code;
};

// Every rate the kernel has a Bxxx constant for. Anything else goes by
// BOTHER with the rate itself in c_ispeed/c_ospeed.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

DWORD DcbToTermios(const DCB& dcb, TtySettings* out) {
  if (dcb.BaudRate == 0) return ERROR_INVALID_PARAMETER;

  std::uint32_t cflag = CREAD | CLOCAL | HUPCL;
  // CLOCAL always: opening and reading must not depend on DCD. HUPCL drops
  // DTR/RTS on the last close, as the Windows driver does on CloseHandle.
  switch (dcb.ByteSize) {
    case 5: cflag |= CS5; break;
    case 6: cflag |= CS6; break;
    case 7: cflag |= CS7; break;
    case 8: cflag |= CS8; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  switch (dcb.Parity) {
    case NOPARITY: break;
    case ODDPARITY: cflag |= PARENB | PARODD; break;
    case EVENPARITY: cflag |= PARENB; break;
    case MARKPARITY: cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: cflag |= PARENB | CMSPAR; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  switch (dcb.StopBits) {
    case ONESTOPBIT: break;
    // Linux has no 1.5 stop bits; CSTOPB gives 1.5 at 5 data bits on
    // 16550-style UARTs, which is the only size where Win32 allows 1.5.
    case ONE5STOPBITS:
    case TWOSTOPBITS: cflag |= CSTOPB; break;
    default: return ERROR_INVALID_PARAMETER;
  }

  const DWORD rtsControl = dcb.fRtsControl;
  const DWORD dtrControl = dcb.fDtrControl;
  // CTS output flow and RTS handshaking are one switch on Linux. DSR output
  // flow (fOutxDsrFlow), DSR sensitivity and DTR handshaking have no Linux
  // counterpart: they are accepted and have no effect on the wire.
  if (dcb.fOutxCtsFlow || rtsControl == RTS_CONTROL_HANDSHAKE) cflag |= CRTSCTS;

  TtySettings s;
  s.bother = true;
  for (const StandardRate& r : kStandardRates) {
    if (r.rate == dcb.BaudRate) {
      cflag |= r.code;
      s.bother = false;
      break;
    }
  }
  if (s.bother) cflag |= BOTHER;
  // CIBAUD stays 0: the input rate follows the output rate.
  s.ispeed = dcb.BaudRate;
  s.ospeed = dcb.BaudRate;

  // Raw input, except for PARMRK: it is on so that breaks (and, with INPCK,
  // bytes with parity or framing errors) arrive marked in the stream instead
  // of being dropped or turned into signals. (The tty backend leaves it off
  // on a pseudo-terminal, which has nothing to mark.)
  std::uint32_t iflag = PARMRK;
  if (dcb.fParity) iflag |= INPCK;
  if (dcb.fOutX) iflag |= IXON;
  if (dcb.fInX) iflag |= IXOFF;

  s.iflag = iflag;
  s.oflag = 0;
  s.cflag = cflag;
  s.lflag = 0;
  // VMIN 1 / VTIME 0 with O_NONBLOCK: a read with nothing to give fails with
  // EAGAIN, so that a read returning 0 can only mean a hung-up device. (With
  // VMIN 0 an empty read returns 0 even on a non-blocking descriptor.)
  s.vmin = 1;
  s.vtime = 0;
  s.vstart = static_cast<std::uint8_t>(dcb.XonChar);
  s.vstop = static_cast<std::uint8_t>(dcb.XoffChar);
  s.dtrOn = dtrControl == DTR_CONTROL_ENABLE || dtrControl == DTR_CONTROL_HANDSHAKE;
  // RTS_CONTROL_TOGGLE starts with RTS off; the backend raises it while it
  // has bytes to send.
  s.rtsOn = rtsControl == RTS_CONTROL_ENABLE || rtsControl == RTS_CONTROL_HANDSHAKE;
  *out = s;
  return 0;
}

void MarkDecoder::Feed(const std::uint8_t* data, std::size_t count, std::vector<MarkEvent>* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = data[i];
    switch (state_) {
      case kPlain:
        if (b == 0xFF)
          state_ = kAfterFF;
        else
          out->push_back(MarkEvent{MarkEvent::kData, b});
        break;
      case kAfterFF:
        if (b == 0xFF) {
          out->push_back(MarkEvent{MarkEvent::kData, 0xFF});
          state_ = kPlain;
        } else if (b == 0x00) {
          state_ = kAfterFF00;
        } else {
          // Not a marker the kernel writes: keep the 0xFF as data and read
          // this byte as the start of something new.
          out->push_back(MarkEvent{MarkEvent::kData, 0xFF});
          out->push_back(MarkEvent{MarkEvent::kData, b});
          state_ = kPlain;
        }
        break;
      case kAfterFF00:
        if (b == 0x00)
          out->push_back(MarkEvent{MarkEvent::kBreak, 0});
        else
          out->push_back(MarkEvent{MarkEvent::kBadByte, b});
        state_ = kPlain;
        break;
    }
  }
}

std::string ActiveConsoles() {
  std::ifstream in("/sys/class/tty/console/active");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsSystemConsole(const std::string& path, const std::string& activeFileContents) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return false;
  std::vector<std::string> candidates{"/dev/console"};
  std::istringstream names(activeFileContents);
  for (std::string name; names >> name;) candidates.push_back("/dev/" + name);
  for (const std::string& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev) return true;
  }
  return false;
}

DWORD OpenErrnoToWin32(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace platform
