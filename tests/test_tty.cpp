// The tty backend: the DCB -> termios2 mapping and the PARMRK decoder as
// pure functions, then the whole port on a pseudo-terminal through the
// Win32 calls. The pty master plays the far end of the cable.
//
// Terminal definitions come from the kernel headers (termios2, BOTHER),
// not from glibc's <termios.h>, which clashes with them.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm_harness.h"
#include "comm_port.h"
#include "kernel.h"
#include "serial_device.h"
#include "tty_termios.h"
#include "win32.h"
#include "dcb_flags.h"

namespace {

using platform::DcbToTermios;
using platform::MarkDecoder;
using platform::MarkEvent;
using platform::TtySettings;

using Bytes = std::vector<std::uint8_t>;

DCB BaseDcb() { return platform::CommPort::DefaultDcb(); }

DWORD LinesFlags(DWORD dtr, DWORD rts, DWORD extra = 0) {
  return platform::kDcbBinary | (dtr << platform::kDcbDtrControlShift) | (rts << platform::kDcbRtsControlShift) | extra;
}

// What every successful mapping must give, whatever the DCB: a raw line.
void ExpectRaw(const TtySettings& s) {
  EXPECT_EQ(s.lflag, 0u) << "no ICANON/ECHO/ISIG/IEXTEN";
  EXPECT_EQ(s.oflag, 0u) << "no OPOST";
  EXPECT_EQ(s.iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY | IGNPAR | IGNBRK | BRKINT), 0u);
  EXPECT_NE(s.iflag & PARMRK, 0u);
  EXPECT_EQ(s.cflag & (CREAD | CLOCAL), unsigned(CREAD | CLOCAL));
  EXPECT_EQ(s.vmin, 1);
  EXPECT_EQ(s.vtime, 0);
}

// ---------------------------------------------------------------------------
// DCB -> termios2

struct BaudCase {
  DWORD rate;
  std::uint32_t code;  // the Bxxx constant, or BOTHER
};

TEST(DcbToTermios, BaudRates) {
  const BaudCase cases[] = {
      {110, B110},       {300, B300},       {600, B600},       {1200, B1200},       {2400, B2400},
      {4800, B4800},     {9600, B9600},     {14400, BOTHER},   {19200, B19200},     {38400, B38400},
      {56000, BOTHER},   {57600, B57600},   {115200, B115200}, {128000, BOTHER},    {230400, B230400},
      {256000, BOTHER},  {31250, BOTHER},   {921600, B921600}, {4000000, B4000000}, {1234567, BOTHER},
  };
  for (const BaudCase& c : cases) {
    SCOPED_TRACE(c.rate);
    DCB dcb = BaseDcb();
    dcb.BaudRate = c.rate;
    TtySettings s;
    ASSERT_EQ(DcbToTermios(dcb, &s), 0u);
    EXPECT_EQ(s.cflag & CBAUD, c.code);
    EXPECT_EQ(s.bother, c.code == BOTHER);
    EXPECT_EQ(s.cflag & CIBAUD, 0u) << "input rate follows the output rate";
    EXPECT_EQ(s.ispeed, c.rate);
    EXPECT_EQ(s.ospeed, c.rate);
    ExpectRaw(s);
  }
  DCB zero = BaseDcb();
  zero.BaudRate = 0;
  TtySettings s;
  EXPECT_EQ(DcbToTermios(zero, &s), ERROR_INVALID_PARAMETER);
}

TEST(DcbToTermios, ByteSizes) {
  struct Case {
    BYTE size;
    DWORD error;
    std::uint32_t csize;
  };
  const Case cases[] = {
      {4, ERROR_INVALID_PARAMETER, 0}, {5, 0, CS5}, {6, 0, CS6}, {7, 0, CS7}, {8, 0, CS8},
      {9, ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.size));
    DCB dcb = BaseDcb();
    dcb.ByteSize = c.size;
    TtySettings s;
    ASSERT_EQ(DcbToTermios(dcb, &s), c.error);
    if (c.error == 0) {
      EXPECT_EQ(s.cflag & CSIZE, c.csize);
    }
  }
}

TEST(DcbToTermios, Parity) {
  struct Case {
    BYTE parity;
    DWORD error;
    std::uint32_t bits;  // of PARENB | PARODD | CMSPAR
  };
  const Case cases[] = {
      {NOPARITY, 0, 0},
      {ODDPARITY, 0, PARENB | PARODD},
      {EVENPARITY, 0, PARENB},
      {MARKPARITY, 0, PARENB | PARODD | CMSPAR},
      {SPACEPARITY, 0, PARENB | CMSPAR},
      {5, ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.parity));
    DCB dcb = BaseDcb();
    dcb.Parity = c.parity;
    TtySettings s;
    ASSERT_EQ(DcbToTermios(dcb, &s), c.error);
    if (c.error == 0) {
      EXPECT_EQ(s.cflag & (PARENB | PARODD | CMSPAR), c.bits);
      EXPECT_EQ(s.iflag & INPCK, 0u) << "parity is generated, not checked, without fParity";
    }
  }
}

TEST(DcbToTermios, StopBits) {
  struct Case {
    BYTE size;
    BYTE stop;
    DWORD error;
    bool cstopb;
  };
  const Case cases[] = {
      {8, ONESTOPBIT, 0, false},
      {5, ONE5STOPBITS, 0, true},
      {8, TWOSTOPBITS, 0, true},
      {8, 3, ERROR_INVALID_PARAMETER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.stop));
    DCB dcb = BaseDcb();
    dcb.ByteSize = c.size;
    dcb.StopBits = c.stop;
    TtySettings s;
    ASSERT_EQ(DcbToTermios(dcb, &s), c.error);
    if (c.error == 0) {
      EXPECT_EQ((s.cflag & CSTOPB) != 0, c.cstopb);
    }
  }
}

TEST(DcbToTermios, FlowControlAndLines) {
  struct Case {
    const char* name;
    DWORD flags;
    char xon, xoff;
    std::uint32_t iflagBits;  // of IXON | IXOFF | INPCK
    bool crtscts;
    bool dtrOn, rtsOn;
  };
  const Case cases[] = {
      {"defaults", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE), 17, 19, 0, false, true, true},
      {"cts flow", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, platform::kDcbOutxCtsFlow), 17, 19, 0, true, true,
       true},
      {"rts handshake", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE), 17, 19, 0, true, true, true},
      {"rts toggle", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE), 17, 19, 0, false, true, false},
      {"rts off", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE), 17, 19, 0, false, true, false},
      {"dtr off", LinesFlags(DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE), 17, 19, 0, false, false, true},
      {"dtr handshake", LinesFlags(DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE), 17, 19, 0, false, true, true},
      {"dsr flow (accepted, no effect)",
       LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, platform::kDcbOutxDsrFlow | platform::kDcbDsrSensitivity), 17,
       19, 0, false, true, true},
      {"xon/xoff out", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, platform::kDcbOutX), 5, 6, IXON, false, true,
       true},
      {"xon/xoff in", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, platform::kDcbInX), 7, 8, IXOFF, false, true,
       true},
      {"xon/xoff both", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, platform::kDcbOutX | platform::kDcbInX), 17,
       19, IXON | IXOFF, false, true, true},
      {"parity check", LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, platform::kDcbParity), 17, 19, INPCK, false,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = BaseDcb();
    platform::SetDcbFlags(dcb, c.flags);
    dcb.XonChar = c.xon;
    dcb.XoffChar = c.xoff;
    TtySettings s;
    ASSERT_EQ(DcbToTermios(dcb, &s), 0u);
    EXPECT_EQ(s.iflag & (IXON | IXOFF | INPCK), c.iflagBits);
    EXPECT_EQ((s.cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ(s.dtrOn, c.dtrOn);
    EXPECT_EQ(s.rtsOn, c.rtsOn);
    EXPECT_EQ(s.vstart, std::uint8_t(c.xon));
    EXPECT_EQ(s.vstop, std::uint8_t(c.xoff));
    ExpectRaw(s);
  }
}

// ---------------------------------------------------------------------------
// PARMRK stream decoding

MarkEvent D(std::uint8_t b) { return {MarkEvent::kData, b}; }
MarkEvent Bad(std::uint8_t b) { return {MarkEvent::kBadByte, b}; }
MarkEvent Brk() { return {MarkEvent::kBreak, 0}; }

std::string Describe(const std::vector<MarkEvent>& events) {
  std::string out;
  char buf[16];
  for (const MarkEvent& e : events) {
    if (e.kind == MarkEvent::kBreak) {
      out += "BRK ";
      continue;
    }
    std::snprintf(buf, sizeof buf, "%s%02X ", e.kind == MarkEvent::kBadByte ? "BAD:" : "", e.byte);
    out += buf;
  }
  return out;
}

TEST(MarkDecoder, Table) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<MarkEvent> expected;
    bool idleAfter;
  };
  const std::vector<Case> cases = {
      {"plain bytes", {{0x01, 0x41, 0x00, 0xFE}}, {D(0x01), D(0x41), D(0x00), D(0xFE)}, true},
      {"doubled 0xFF", {{0xFF, 0xFF}}, {D(0xFF)}, true},
      {"doubled 0xFF split", {{0x41, 0xFF}, {0xFF, 0x42}}, {D(0x41), D(0xFF), D(0x42)}, true},
      {"0xFF 0xFF then a data 0x00", {{0xFF, 0xFF, 0x00}}, {D(0xFF), D(0x00)}, true},
      {"break", {{0xFF, 0x00, 0x00}}, {Brk()}, true},
      {"break split after 0xFF", {{0xFF}, {0x00, 0x00}}, {Brk()}, true},
      {"break split after 0xFF 0x00", {{0x41, 0xFF, 0x00}, {0x00, 0x42}}, {D(0x41), Brk(), D(0x42)}, true},
      {"bad byte", {{0xFF, 0x00, 0x5A}}, {Bad(0x5A)}, true},
      {"bad byte 0xFF", {{0xFF, 0x00, 0xFF}}, {Bad(0xFF)}, true},
      {"bad byte one byte per chunk", {{0xFF}, {0x00}, {0x5A}}, {Bad(0x5A)}, true},
      {"empty chunks inside a marker", {{0xFF}, {}, {0xFF}}, {D(0xFF)}, true},
      {"lone 0xFF before data", {{0xFF, 0x41}}, {D(0xFF), D(0x41)}, true},
      {"lone 0xFF before data, split", {{0xFF}, {0x41}}, {D(0xFF), D(0x41)}, true},
      {"0xFF 0xFF 0xFF 0x00 0x00", {{0xFF, 0xFF, 0xFF, 0x00, 0x00}}, {D(0xFF), Brk()}, true},
      {"mixed stream",
       {{0x31, 0xFF, 0x00, 0x00, 0x32, 0xFF}, {0x00, 0x80, 0xFF, 0xFF, 0x33}},
       {D(0x31), Brk(), D(0x32), Bad(0x80), D(0xFF), D(0x33)},
       true},
      {"marker left open at the end", {{0x41, 0xFF}}, {D(0x41)}, false},
      {"marker left open after 0xFF 0x00", {{0xFF, 0x00}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkDecoder decoder;
    std::vector<MarkEvent> out;
    for (const Bytes& chunk : c.chunks) decoder.Feed(chunk.data(), chunk.size(), &out);
    EXPECT_EQ(Describe(out), Describe(c.expected));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(decoder.Idle(), c.idleAfter);
  }
}

TEST(TtyErrors, OpenErrnoMapping) {
  struct Case {
    int err;
    DWORD win32;
  };
  const Case cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},     {ENXIO, ERROR_FILE_NOT_FOUND},     {ENODEV, ERROR_FILE_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},      {EPERM, ERROR_ACCESS_DENIED},      {EBUSY, ERROR_ACCESS_DENIED},
      {EIO, ERROR_IO_DEVICE},             {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES}, {EINVAL, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::OpenErrnoToWin32(c.err), c.win32) << "errno " << c.err;
}

// ---------------------------------------------------------------------------
// Helpers for the pty tests

using commtest::ProcessCpuMs;

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name != nullptr) slave_ = name;
    // The master's own line discipline starts raw (no echo, no OPOST, no
    // input processing), and on Linux termios calls on a master act on the
    // slave's settings, so there is nothing to set here: cfmakeraw on the
    // master would only rewrite what the port configures anyway.
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void Write(const Bytes& data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "master write failed: " << std::strerror(errno);
        return;
      }
      done += std::size_t(n);
    }
  }

  // Reads until want bytes came or nothing came for quietMs.
  Bytes Read(std::size_t want, int quietMs) const {
    Bytes out;
    std::uint8_t buf[8192];
    while (out.size() < want) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) break;
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, want - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // The slave's settings, read through the master (a second open of the
  // slave would be refused by the port's lock).
  termios2 SlaveSettings() const {
    termios2 t{};
    EXPECT_EQ(::ioctl(master_, TCGETS2, &t), 0) << std::strerror(errno);
    return t;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

HANDLE OpenPort(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
}

struct Overlapped {
  Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() { CloseHandle(ov.hEvent); }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  OVERLAPPED ov{};
};

void SetImmediateReads(HANDLE h) {
  COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h, &t));
}

// An immediate-mode ReadFile: whatever the queue holds, up to max.
Bytes ReadNow(HANDLE h, std::size_t max) {
  Bytes buf(max);
  Overlapped o;
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), DWORD(max), &got, &o.ov)) {
    ADD_FAILURE() << "ReadFile failed: " << GetLastError();
    return {};
  }
  buf.resize(got);
  return buf;
}

enum class Waited { Event, Failed, TimedOut };

// One WaitCommEvent: ended (by an event or an error), refused at once, or
// cancelled after timeoutMs.
Waited WaitForEvent(HANDLE h, DWORD timeoutMs) {
  Overlapped o;
  DWORD mask = 0;
  if (WaitCommEvent(h, &mask, &o.ov)) return Waited::Event;
  if (GetLastError() != ERROR_IO_PENDING) return Waited::Failed;
  if (WaitForSingleObject(o.ov.hEvent, timeoutMs) == WAIT_OBJECT_0) return Waited::Event;
  CancelIoEx(h, &o.ov);
  DWORD ignored;
  GetOverlappedResult(h, &o.ov, &ignored, TRUE);
  return Waited::TimedOut;
}

// Waits (through EV_RXCHAR) until the input queue holds at least n bytes.
bool WaitInQueue(HANDLE h, DWORD n, DWORD timeoutMs) {
  if (!SetCommMask(h, EV_RXCHAR)) return false;
  const DWORD start = GetTickCount();
  for (;;) {
    COMSTAT st{};
    DWORD errors = 0;
    if (!ClearCommError(h, &errors, &st)) return false;
    if (st.cbInQue >= n) return true;
    const DWORD spent = GetTickCount() - start;
    if (spent >= timeoutMs) return false;
    if (WaitForEvent(h, timeoutMs - spent) == Waited::Failed) return false;
  }
}

Bytes Pattern(std::size_t n, unsigned seed) {
  // Random bytes: plenty of 0xFF (which a marking tty doubles), 0x00, XON/XOFF and
  // control characters, so that any line processing or marker split shows.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

class TtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = platform::OpenHandleCount();
    ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal";
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h_));
    }
    EXPECT_EQ(platform::OpenHandleCount(), handlesBefore_) << "handles leaked";
  }
  void Open() {
    h_ = OpenPort(pty_.slave());
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << "CreateFileA failed: " << GetLastError();
  }

  Pty pty_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::size_t handlesBefore_ = 0;
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(TtyPort, OpenPutsTheLineIntoRawMode) {
  // Leave the slave cooked and slow, as a shell would have it.
  termios2 cooked = pty_.SlaveSettings();
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_iflag |= ICRNL | IXON;
  cooked.c_cflag = (cooked.c_cflag & ~CBAUD) | B38400;
  ASSERT_EQ(::ioctl(pty_.master(), TCSETS2, &cooked), 0);

  Open();
  const termios2 t = pty_.SlaveSettings();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | INPCK), 0u);
  // A pty has no breaks or parity to mark; marking would only double 0xFF.
  EXPECT_EQ(t.c_iflag & PARMRK, 0u);
  EXPECT_EQ(t.c_cflag & CBAUD, unsigned(B9600));
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), unsigned(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(TtyPort, OpenIsRefusedWithTheRightError) {
  Open();
  char regularFile[] = "/tmp/test_tty_fileXXXXXX";
  const int fd = mkstemp(regularFile);
  ASSERT_GE(fd, 0);
  ::close(fd);

  struct Case {
    std::string path;
    DWORD error;
  };
  const Case cases[] = {
      {pty_.slave(), ERROR_ACCESS_DENIED},  // already open through h_
      {"/dev/no-such-serial-port", ERROR_FILE_NOT_FOUND},
      {"/dev/console", ERROR_ACCESS_DENIED},  // refused before open()
      {"/tmp", ERROR_FILE_NOT_FOUND},         // a directory
      {regularFile, ERROR_FILE_NOT_FOUND},    // not a device
      {"/dev/null", ERROR_FILE_NOT_FOUND},    // a device but no tty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(0);
    const HANDLE h = OpenPort(c.path);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  ::unlink(regularFile);

  // Closing releases the port for the next user.
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  Open();
}

TEST_F(TtyPort, SystemConsoleIsRecognisedByDeviceNumber) {
  const std::string pts = pty_.slave().substr(std::strlen("/dev/"));  // "pts/N"
  struct Case {
    std::string path;
    std::string active;
    bool console;
  };
  const Case cases[] = {
      {"/dev/console", "ttyS0", true},
      {"/dev/console", "", true},
      {"/dev/ttyS0", "ttyS0\n", true},  // stat() only, never opened
      {"/dev/ttyS0", "tty0", false},    // console check by stat() only, never opened
      {pty_.slave(), "ttyS0", false},
      {pty_.slave(), "tty0 ttyS0\n", false},
      {pty_.slave(), "", false},
      {pty_.slave(), "tty0 " + pts + "\n", true},  // the pty named as console
      {"/dev/no-such-serial-port", "ttyS0", false},
      {"/tmp", "", false},
  };
  for (const Case& c : cases) {
    struct stat st {};
    // stat() only, never opened; not every machine has this console device
    if (c.path == "/dev/ttyS0" && ::stat(c.path.c_str(), &st) != 0) continue;  // no console device here
    EXPECT_EQ(platform::IsSystemConsole(c.path, c.active), c.console) << c.path << " / '" << c.active << "'";
  }
  EXPECT_TRUE(platform::TtyDeviceExists(pty_.slave()));
  EXPECT_FALSE(platform::TtyDeviceExists("/dev/no-such-serial-port"));
  EXPECT_FALSE(platform::TtyDeviceExists("/tmp"));
}

// ---------------------------------------------------------------------------
// Configuration, read back from the kernel

TEST_F(TtyPort, SetCommStateReachesTheTty) {
  Open();
  struct Case {
    const char* name;
    DWORD baud;
    BYTE size, parity, stop;
    DWORD flags;
    char xon, xoff;
    std::uint32_t cbaud;  // expected CBAUD field
    std::uint32_t cflagSet, cflagClear, iflagSet, iflagClear;
  };
  const DWORD lines = LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE);
  // The pty keeps CS8 and clears PARENB whatever it is asked; the other bits
  // read back as set.
  const Case cases[] = {
      {"14400 (BOTHER)", 14400, 8, NOPARITY, ONESTOPBIT, lines, 17, 19, BOTHER, 0, CSTOPB | PARODD | CMSPAR, 0, 0},
      {"256000 (BOTHER)", 256000, 8, NOPARITY, ONESTOPBIT, lines, 17, 19, BOTHER, 0, 0, 0, 0},
      {"115200", 115200, 8, NOPARITY, ONESTOPBIT, lines, 17, 19, B115200, 0, 0, 0, 0},
      {"two stop bits", 9600, 8, NOPARITY, TWOSTOPBITS, lines, 17, 19, B9600, CSTOPB, 0, 0, 0},
      {"odd parity", 9600, 8, ODDPARITY, ONESTOPBIT, lines, 17, 19, B9600, PARODD, CMSPAR, 0, INPCK},
      {"mark parity", 9600, 7, MARKPARITY, ONESTOPBIT, lines, 17, 19, B9600, PARODD | CMSPAR, 0, 0, 0},
      {"space parity", 9600, 7, SPACEPARITY, ONESTOPBIT, lines, 17, 19, B9600, CMSPAR, PARODD, 0, 0},
      {"cts flow", 9600, 8, NOPARITY, ONESTOPBIT, lines | platform::kDcbOutxCtsFlow, 17, 19, B9600, CRTSCTS, 0, 0, 0},
      {"rts handshake", 9600, 8, NOPARITY, ONESTOPBIT, LinesFlags(DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE), 17, 19,
       B9600, CRTSCTS, 0, 0, 0},
      {"xon/xoff", 9600, 8, NOPARITY, ONESTOPBIT, lines | platform::kDcbOutX | platform::kDcbInX, 1, 2, B9600, 0,
       CRTSCTS, IXON | IXOFF, 0},
      {"parity check", 9600, 8, EVENPARITY, ONESTOPBIT, lines | platform::kDcbParity, 17, 19, B9600, 0, PARODD | CMSPAR,
       INPCK, IGNPAR | PARMRK},  // a pty has nothing to mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = BaseDcb();
    dcb.BaudRate = c.baud;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    platform::SetDcbFlags(dcb, c.flags);
    dcb.XonChar = c.xon;
    dcb.XoffChar = c.xoff;
    ASSERT_TRUE(SetCommState(h_, &dcb)) << GetLastError();
    const termios2 t = pty_.SlaveSettings();
    EXPECT_EQ(t.c_cflag & CBAUD, c.cbaud);
    EXPECT_EQ(t.c_ospeed, c.baud);
    EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
    EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
    EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
    EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
    EXPECT_EQ(t.c_cc[VSTART], std::uint8_t(c.xon));
    EXPECT_EQ(t.c_cc[VSTOP], std::uint8_t(c.xoff));
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, c.baud);
  }
}

TEST_F(TtyPort, InvalidDcbIsRefusedAndNotTaken) {
  Open();
  DCB good = BaseDcb();
  good.BaudRate = 19200;
  ASSERT_TRUE(SetCommState(h_, &good));
  struct Case {
    const char* name;
    void (*edit)(DCB&);
  };
  const Case cases[] = {
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
      {"baud 0", [](DCB& d) { d.BaudRate = 0; }},
      {"parity 5", [](DCB& d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = BaseDcb();
    c.edit(dcb);
    SetLastError(0);
    EXPECT_FALSE(SetCommState(h_, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.BaudRate, 19200u);
    EXPECT_EQ(pty_.SlaveSettings().c_cflag & CBAUD, unsigned(B19200));
  }
}

// ---------------------------------------------------------------------------
// Modem lines and escape functions on a line that has none

TEST_F(TtyPort, EscapeFunctionsOnAPty) {
  Open();
  struct Case {
    const char* name;
    DWORD func;
    BOOL ok;
    DWORD error;
  };
  const Case cases[] = {
      {"SETDTR", SETDTR, FALSE, ERROR_NOT_SUPPORTED},   {"CLRDTR", CLRDTR, FALSE, ERROR_NOT_SUPPORTED},
      {"SETRTS", SETRTS, FALSE, ERROR_NOT_SUPPORTED},   {"CLRRTS", CLRRTS, FALSE, ERROR_NOT_SUPPORTED},
      {"SETBREAK", SETBREAK, TRUE, 0},                  {"CLRBREAK", CLRBREAK, TRUE, 0},
      {"SETXOFF", SETXOFF, TRUE, 0},                    {"SETXON", SETXON, TRUE, 0},
      {"RESETDEV", RESETDEV, TRUE, 0},                  {"0 (no such function)", 0, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(EscapeCommFunction(h_, c.func), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  DWORD status = 0xFFFF;
  EXPECT_TRUE(GetCommModemStatus(h_, &status));
  EXPECT_EQ(status, 0u);
}

TEST_F(TtyPort, SetXoffHoldsOutputWithoutSpinning) {
  Open();
  ASSERT_TRUE(EscapeCommFunction(h_, SETXOFF));
  const Bytes msg = {'h', 'e', 'l', 'd'};
  Overlapped o;
  DWORD done = 0;
  ASSERT_FALSE(WriteFile(h_, msg.data(), DWORD(msg.size()), &done, &o.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

  const double cpu0 = ProcessCpuMs();
  EXPECT_TRUE(pty_.Read(1, 300).empty()) << "output went out while held";
  const double heldCpu = ProcessCpuMs() - cpu0;
  EXPECT_LT(heldCpu, 20.0) << "a held write must not poll for room";
  COMSTAT st{};
  ASSERT_TRUE(ClearCommError(h_, nullptr, &st));
  EXPECT_EQ(st.cbOutQue, msg.size());
  EXPECT_EQ(st.fXoffHold, 1u);

  ASSERT_TRUE(EscapeCommFunction(h_, SETXON));
  ASSERT_EQ(WaitForSingleObject(o.ov.hEvent, 2000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h_, &o.ov, &done, FALSE));
  EXPECT_EQ(done, msg.size());
  EXPECT_EQ(pty_.Read(msg.size(), 1000), msg);
  ASSERT_TRUE(ClearCommError(h_, nullptr, &st));
  EXPECT_EQ(st.fXoffHold, 0u);
  EXPECT_EQ(st.cbOutQue, 0u);
  std::printf("  CPU while output held for 300 ms: %.2f ms\n", heldCpu);
}

// ---------------------------------------------------------------------------
// Data

TEST_F(TtyPort, BytesFromTheFarEndArriveUnchanged) {
  Open();
  SetImmediateReads(h_);
  // Line endings, control characters, XON/XOFF (flow control is off) and
  // 0xFF, which a marking tty doubles on the way in.
  const Bytes msg = {'a', '\r', '\n', 0x03, 0x11, 0x13, 0x00, 0xFF, 0x42, 0xFF, 0xFF, 0x00, 0x7F, 0xFF};
  pty_.Write(msg);
  ASSERT_TRUE(WaitInQueue(h_, DWORD(msg.size()), 2000));
  COMSTAT st{};
  DWORD errors = 0xFFFF;
  ASSERT_TRUE(ClearCommError(h_, &errors, &st));
  EXPECT_EQ(st.cbInQue, msg.size()) << "each 0xFF counts once";
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(ReadNow(h_, 100), msg);
  EXPECT_TRUE(ReadNow(h_, 100).empty());
}

TEST_F(TtyPort, WrittenBytesReachTheFarEndUnchanged) {
  Open();
  const Bytes msg = {'x', '\n', '\r', 0x00, 0xFF, 0x11, 0x13, 0x04, 0x7F, 0x80};
  Overlapped o;
  DWORD done = 0;
  if (!WriteFile(h_, msg.data(), DWORD(msg.size()), &done, &o.ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h_, &o.ov, &done, TRUE));
  }
  EXPECT_EQ(done, msg.size());
  EXPECT_EQ(pty_.Read(msg.size(), 1000), msg);
  EXPECT_TRUE(pty_.Read(1, 100).empty()) << "no extra bytes (no CR added)";
}

TEST_F(TtyPort, WaitCommEventPendsUntilTheEvent) {
  Open();
  struct Case {
    const char* name;
    DWORD mask;
    char evtChar;
    Bytes fromFarEnd;  // sent by the master
    Bytes written;     // written through the port
    DWORD expected;
  };
  const Case cases[] = {
      {"EV_RXCHAR", EV_RXCHAR, 0, {'a', 'b'}, {}, EV_RXCHAR},
      {"EV_RXFLAG on the event character", EV_RXFLAG, '#', {'a', '#'}, {}, EV_RXFLAG},
      {"EV_RXFLAG ignores other bytes", EV_RXFLAG | EV_RXCHAR, '#', {'z'}, {}, EV_RXCHAR},
      {"EV_TXEMPTY after a write", EV_TXEMPTY, 0, {}, {'w'}, EV_TXEMPTY},
  };
  SetImmediateReads(h_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = BaseDcb();
    dcb.EvtChar = c.evtChar;
    ASSERT_TRUE(SetCommState(h_, &dcb));
    ASSERT_TRUE(SetCommMask(h_, c.mask));
    Overlapped wait;
    DWORD mask = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(h_, &mask, &wait.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(wait.ov.hEvent, 50), WAIT_TIMEOUT) << "completed with nothing happening";

    if (!c.fromFarEnd.empty()) pty_.Write(c.fromFarEnd);
    Overlapped w;
    if (!c.written.empty()) {
      DWORD done = 0;
      if (!WriteFile(h_, c.written.data(), DWORD(c.written.size()), &done, &w.ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      }
    }
    ASSERT_EQ(WaitForSingleObject(wait.ov.hEvent, 2000), WAIT_OBJECT_0);
    DWORD ignored = 0;
    ASSERT_TRUE(GetOverlappedResult(h_, &wait.ov, &ignored, FALSE));
    EXPECT_EQ(mask, c.expected);

    // Leave nothing behind for the next case.
    if (!c.written.empty()) {
      ASSERT_TRUE(GetOverlappedResult(h_, &w.ov, &ignored, TRUE));
      EXPECT_EQ(pty_.Read(c.written.size(), 1000), c.written);
    }
    if (!c.fromFarEnd.empty()) {
      ASSERT_TRUE(WaitInQueue(h_, DWORD(c.fromFarEnd.size()), 2000));
      EXPECT_EQ(ReadNow(h_, 64), c.fromFarEnd);
    }
  }
}

TEST_F(TtyPort, MegabyteOutArrivesIntact) {
  Open();
  const Bytes data = Pattern(1 << 20, 1);
  Bytes received;
  std::thread reader([&] { received = pty_.Read(data.size(), 5000); });
  Overlapped o;
  DWORD done = 0;
  if (!WriteFile(h_, data.data(), DWORD(data.size()), &done, &o.ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(GetOverlappedResult(h_, &o.ov, &done, TRUE)) << GetLastError();
  }
  reader.join();
  EXPECT_EQ(done, data.size());
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "content differs";
}

TEST_F(TtyPort, MegabyteInArrivesIntact) {
  Open();
  SetImmediateReads(h_);
  ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR));
  const Bytes data = Pattern(1 << 20, 2);
  std::thread writer([&] { pty_.Write(data); });
  Bytes received;
  received.reserve(data.size());
  bool stalled = false;
  while (received.size() < data.size()) {
    const Bytes chunk = ReadNow(h_, 65536);
    if (!chunk.empty()) {
      received.insert(received.end(), chunk.begin(), chunk.end());
      continue;
    }
    const Waited waited = WaitForEvent(h_, 5000);
    ASSERT_NE(waited, Waited::Failed) << "WaitCommEvent failed: " << GetLastError();
    if (waited == Waited::TimedOut) {
      stalled = true;
      break;
    }
  }
  if (stalled) pty_.CloseMaster();  // unblocks the writer
  writer.join();
  EXPECT_FALSE(stalled) << "no EV_RXCHAR for 5 s after " << received.size() << " bytes";
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "content differs";
}

// ---------------------------------------------------------------------------
// Cancelling, idling and losing the device

TEST_F(TtyPort, CancelledWriteLeavesTheBufferAlone) {
  Open();
  // Far more than the pty buffers while nobody reads the master.
  constexpr std::size_t kSize = 256 * 1024;
  auto* buffer = new std::uint8_t[kSize];
  const Bytes pattern = Pattern(kSize, 3);
  std::memcpy(buffer, pattern.data(), kSize);

  Overlapped o;
  DWORD done = 0;
  ASSERT_FALSE(WriteFile(h_, buffer, DWORD(kSize), &done, &o.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(h_, &o.ov, &done, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  ASSERT_TRUE(CancelIoEx(h_, &o.ov));
  EXPECT_FALSE(GetOverlappedResult(h_, &o.ov, &done, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_LT(done, kSize);
  // From here on the port must not read the buffer: AddressSanitizer reports
  // any use after this delete.
  delete[] buffer;

  // Make room: the service thread, still waiting for POLLOUT, wakes up
  // with nothing left to send.
  const Bytes got = pty_.Read(kSize, 300);
  ASSERT_EQ(got.size(), done) << "the far end receives exactly what the aborted write reported";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern.begin()));

  const Bytes tail = {'e', 'n', 'd'};
  Overlapped o2;
  if (!WriteFile(h_, tail.data(), DWORD(tail.size()), &done, &o2.ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h_, &o2.ov, &done, TRUE));
  }
  EXPECT_EQ(pty_.Read(tail.size(), 1000), tail);
}

TEST_F(TtyPort, IdlePortCostsNoCpu) {
  Open();
  ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR | EV_ERR | EV_BREAK | EV_CTS | EV_DSR));
  Overlapped o;
  DWORD mask = 0;
  ASSERT_FALSE(WaitCommEvent(h_, &mask, &o.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  const double cpu0 = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleCpu = ProcessCpuMs() - cpu0;
  EXPECT_LT(idleCpu, 20.0);
  std::printf("  CPU of an idle open port over 1 s: %.2f ms\n", idleCpu);
  ASSERT_TRUE(SetCommMask(h_, 0));  // completes the wait with mask 0
  DWORD ignored = 0;
  EXPECT_TRUE(GetOverlappedResult(h_, &o.ov, &ignored, TRUE));
  EXPECT_EQ(mask, 0u);
}

TEST_F(TtyPort, FarEndClosingEndsEverythingWithoutSpinning) {
  Open();
  const std::string path = pty_.slave();
  ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR));
  Overlapped wait;
  DWORD mask = 0xDEAD;
  ASSERT_FALSE(WaitCommEvent(h_, &mask, &wait.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

  // Holding a slave descriptor keeps the pty's number from going to another
  // process's new pty (tests run in parallel) while its node is gone.
  const int keep = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(keep, 0);
  pty_.CloseMaster();
  ASSERT_EQ(WaitForSingleObject(wait.ov.hEvent, 2000), WAIT_OBJECT_0);
  DWORD ignored = 0;
  EXPECT_FALSE(GetOverlappedResult(h_, &wait.ov, &ignored, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_EQ(mask, 0u);

  const double cpu0 = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double goneCpu = ProcessCpuMs() - cpu0;
  EXPECT_LT(goneCpu, 50.0) << "the port keeps polling a dead device";
  std::printf("  CPU over 1 s after the far end closed: %.2f ms\n", goneCpu);

  commtest::ExpectEveryCallFails(h_, ERROR_IO_DEVICE);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  const auto closeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(closeMs, 500.0);

  SetLastError(0);
  const HANDLE again = OpenPort(path);
  EXPECT_EQ(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  ::close(keep);
}

// Bytes the far end sent before it closed stay counted and readable until
// they are taken; then the port fails like any vanished device.
TEST_F(TtyPort, BytesSentBeforeTheFarEndClosedStayReadable) {
  Open();
  SetImmediateReads(h_);
  const std::string path = pty_.slave();
  const Bytes last = Pattern(300, 9);
  pty_.Write(last);
  ASSERT_TRUE(WaitInQueue(h_, DWORD(last.size()), 2000));

  // See above: the pty's number stays ours while its node is gone.
  const int keep = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(keep, 0);
  ASSERT_TRUE(SetCommMask(h_, EV_BREAK));
  Overlapped wait;
  DWORD mask = 0;
  ASSERT_FALSE(WaitCommEvent(h_, &mask, &wait.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  pty_.CloseMaster();
  ASSERT_EQ(WaitForSingleObject(wait.ov.hEvent, 2000), WAIT_OBJECT_0) << "the hang-up went unnoticed";
  DWORD ignored = 0;
  EXPECT_FALSE(GetOverlappedResult(h_, &wait.ov, &ignored, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);

  COMSTAT st{};
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(h_, &errors, &st)) << GetLastError();
  EXPECT_EQ(st.cbInQue, last.size());
  EXPECT_EQ(ReadNow(h_, 1000), last);
  SetLastError(0);
  EXPECT_FALSE(ClearCommError(h_, &errors, &st));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  ::close(keep);
}

// Where received departs from data: empty when received is data's bytes in
// their order, all of them up to the last `tail` bytes, and after that point
// runs of data (each later in data than the one before) with gaps between
// them; otherwise what is wrong.
std::string InOrderWithGapsInTheTail(const Bytes& received, const Bytes& data, std::size_t tail) {
  const std::size_t whole = data.size() > tail ? data.size() - tail : 0;
  const std::size_t prefix =
      std::size_t(std::mismatch(received.begin(), received.end(), data.begin(), data.end()).first - received.begin());
  if (prefix == received.size()) return "";
  if (prefix < whole)
    return "byte " + std::to_string(prefix) + " differs, before the last " + std::to_string(tail) + " bytes";
  // Random bytes: 32 of them in a row place a run in data.
  constexpr std::size_t kKey = 32;
  std::size_t r = prefix, d = prefix;
  while (r < received.size()) {
    const std::size_t key = std::min(kKey, received.size() - r);
    const auto at = std::search(data.begin() + long(d), data.end(), received.begin() + long(r),
                                received.begin() + long(r + key));
    if (at == data.end())
      return "the " + std::to_string(key) + " bytes at " + std::to_string(r) +
             " are not in the stream after the bytes before them";
    d = std::size_t(at - data.begin());
    while (r < received.size() && d < data.size() && received[r] == data[d]) ++r, ++d;
  }
  return "";
}

// A stream is read in batches outside the port's lock; one that ends in a
// hang-up arrives as the stream's start, in order, with no batch lost on the
// way, and the hang-up is reported. Closing a pty's master discards what the
// kernel still holds for the slave: the tail may be missing, and so may one
// of the kernel's 4 KiB buffers just before bytes that do arrive (a plain
// read() loop in C lost such a block once in 300 runs here). So only the
// last 24 KiB may have gaps, and what arrives there must still be the
// stream's bytes in order. A plain read() loop loses 6 to 8 KiB of 512 KiB
// at the end, the port up to 16 KiB.
TEST_F(TtyPort, StreamCutByAHangUpArrivesInOrder) {
  Open();
  SetImmediateReads(h_);
  ASSERT_TRUE(SetupComm(h_, 1 << 20, 4096));
  ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR));
  const Bytes data = Pattern(512 * 1024, 11);
  const int master = pty_.master();
  ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
  std::thread writer([&] {
    // Gives up after 10 s, so that a port that stops reading fails the test
    // instead of hanging it.
    const DWORD began = GetTickCount();
    std::size_t done = 0;
    while (done < data.size() && GetTickCount() - began < 10000) {
      pollfd p{master, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::write(master, data.data() + done, data.size() - done);
      if (n > 0) done += std::size_t(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    pty_.CloseMaster();
  });
  Bytes received;
  received.reserve(data.size());
  DWORD lastError = 0;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < 10000) {
    Bytes buf(65536);
    Overlapped o;
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), DWORD(buf.size()), &got, &o.ov)) {
      lastError = GetLastError();
      break;
    }
    if (got > 0) {
      received.insert(received.end(), buf.begin(), buf.begin() + got);
      continue;
    }
    if (WaitForEvent(h_, 5000) == Waited::TimedOut) break;
  }
  writer.join();
  EXPECT_EQ(lastError, DWORD(ERROR_IO_DEVICE)) << "the hang-up was never reported";
  ASSERT_LE(received.size(), data.size());
  EXPECT_GT(received.size(), data.size() - 24 * 1024) << "more lost than the kernel held";
  EXPECT_EQ(InOrderWithGapsInTheTail(received, data, 24 * 1024), "") << received.size() << " bytes received";
}

// ---------------------------------------------------------------------------
// The thread that waits for a pending WaitCommEvent waits in the port's own
// poll and reads the input itself

// Whatever ends the wait reaches a thread that sits in the port's poll, and
// one that nothing ends times out when it should.
TEST_F(TtyPort, EveryWayOfEndingAWaitReachesTheWaitingThread) {
  struct Case {
    const char* name;
    DWORD timeoutMs;               // of the waiting thread's wait
    std::function<void(HANDLE port, HANDLE event)> act;  // while it waits
    DWORD waitResult;
    BOOL completed;  // GetOverlappedResult without waiting
    DWORD error;     // its last error when it failed
    DWORD mask;      // the mask word when it completed
  };
  const Case cases[] = {
      {"a byte from the far end", INFINITE, [&](HANDLE, HANDLE) { pty_.Write({'x'}); }, WAIT_OBJECT_0, TRUE, 0,
       EV_RXCHAR},
      {"a new event mask", INFINITE, [](HANDLE port, HANDLE) { EXPECT_TRUE(SetCommMask(port, EV_RXCHAR)); },
       WAIT_OBJECT_0, TRUE, 0, 0},
      {"the event set by another thread (how a thread is told to stop)", INFINITE,
       [](HANDLE, HANDLE event) { EXPECT_TRUE(SetEvent(event)); }, WAIT_OBJECT_0, FALSE, ERROR_IO_INCOMPLETE, 0},
      {"nothing: the wait times out", 150, [](HANDLE, HANDLE) {}, WAIT_TIMEOUT, FALSE, ERROR_IO_INCOMPLETE, 0},
      {"the handle closed", INFINITE, [](HANDLE port, HANDLE) { EXPECT_TRUE(CloseHandle(port)); }, WAIT_OBJECT_0,
       FALSE, ERROR_OPERATION_ABORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (h_ == INVALID_HANDLE_VALUE) Open();
    SetImmediateReads(h_);
    ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR));
    Overlapped wait;
    DWORD mask = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(h_, &mask, &wait.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::atomic<DWORD> result{0xFFFF};
    double waitedMs = 0;
    std::thread waiter([&] {
      const auto t0 = std::chrono::steady_clock::now();
      result = WaitForSingleObject(wait.ov.hEvent, c.timeoutMs);
      waitedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it sits in its wait by now
    const HANDLE port = h_;
    if (std::string(c.name) == "the handle closed") h_ = INVALID_HANDLE_VALUE;
    c.act(port, wait.ov.hEvent);
    waiter.join();
    EXPECT_EQ(result.load(), c.waitResult);
    if (c.waitResult == WAIT_TIMEOUT) {
      EXPECT_GE(waitedMs, 140.0);
    }
    EXPECT_LT(waitedMs, 2000.0);
    DWORD ignored = 0;
    SetLastError(0);
    EXPECT_EQ(GetOverlappedResult(port, &wait.ov, &ignored, FALSE), c.completed);
    if (c.completed) {
      EXPECT_EQ(mask, c.mask);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) {
      ASSERT_TRUE(CancelIoEx(h_, &wait.ov));
      EXPECT_FALSE(GetOverlappedResult(h_, &wait.ov, &ignored, TRUE));
      EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
    if (h_ != INVALID_HANDLE_VALUE && c.mask == EV_RXCHAR) {
      EXPECT_EQ(ReadNow(h_, 16), Bytes{'x'}) << "the byte that ended the wait is in the queue";
    }
  }
}

// Hands one method over to the main thread after its wait on a pending
// WaitCommEvent ended, as the component's event thread does.
class WaitThenHandOver : public TThread {
 public:
  explicit WaitThenHandOver(HANDLE port) : TThread(true), port_(port) {}
  std::atomic<bool> handingOver{false};

 protected:
  void Execute() override {
    Overlapped wait;
    DWORD mask = 0;
    if (!WaitCommEvent(port_, &mask, &wait.ov) && GetLastError() == ERROR_IO_PENDING &&
        WaitForSingleObject(wait.ov.hEvent, 10000) != WAIT_OBJECT_0) {
      CancelIoEx(port_, &wait.ov);
      DWORD ignored = 0;
      GetOverlappedResult(port_, &wait.ov, &ignored, TRUE);
    }
    handingOver = true;
    Synchronize([] {});
  }

 private:
  HANDLE port_;
};

// The thread that read the first bytes then waits for the main thread, which
// is busy for a long time. Meanwhile the far end goes on sending in small
// pieces: the port must go on taking them in (a real port's kernel buffer
// would overflow, a pty's makes the far end wait), up to its own queue's size.
TEST_F(TtyPort, InputIsTakenInWhileTheReadingThreadsHandOverWaits) {
  Open();
  SetImmediateReads(h_);
  ASSERT_TRUE(SetupComm(h_, 1 << 20, 4096));
  ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR));
  WaitThenHandOver relay(h_);
  relay.Resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it sits in its wait by now

  // Far more than the pty holds, in pieces too small to count as a stream.
  const Bytes data = Pattern(40000, 11);
  const int flags = ::fcntl(pty_.master(), F_GETFL);
  ASSERT_EQ(::fcntl(pty_.master(), F_SETFL, flags | O_NONBLOCK), 0);
  std::size_t sent = 0, refused = 0;
  while (sent < data.size()) {
    const ssize_t n = ::write(pty_.master(), data.data() + sent, std::min<std::size_t>(100, data.size() - sent));
    if (n > 0) {
      sent += std::size_t(n);
    } else {
      ASSERT_EQ(errno, EAGAIN);
      if (++refused > 500) break;  // a second or more: nobody reads
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(relay.handingOver.load());
  EXPECT_EQ(sent, data.size()) << "the far end had to wait " << refused << " times";

  // Now the main thread runs the hand-over; everything is in the queue.
  while (!relay.Finished()->Ended()) platform::CheckSynchronize(20);
  ASSERT_TRUE(WaitInQueue(h_, DWORD(sent), 2000));
  EXPECT_EQ(ReadNow(h_, data.size()), Bytes(data.begin(), data.begin() + long(sent)));
}

// A read that found the tty empty stands in for the next ones for a moment
// only: a byte that comes right after is counted and read, through a count
// and through a wait alike.
TEST_F(TtyPort, ByteRightAfterAnEmptyReadIsSeen) {
  Open();
  SetImmediateReads(h_);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR));  // forgets the last byte's event
    ASSERT_TRUE(ReadNow(h_, 16).empty());
    const std::uint8_t b = std::uint8_t(i);
    pty_.Write({b});
    if (i % 2 == 0) {
      // Asking for the count again and again, as a polling program does.
      COMSTAT st{};
      DWORD errors = 0;
      const auto t0 = std::chrono::steady_clock::now();
      do {
        ASSERT_TRUE(ClearCommError(h_, &errors, &st));
      } while (st.cbInQue == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2));
      EXPECT_EQ(st.cbInQue, 1u);
    } else {
      Overlapped wait;
      DWORD mask = 0;
      if (!WaitCommEvent(h_, &mask, &wait.ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(WaitForSingleObject(wait.ov.hEvent, 2000), WAIT_OBJECT_0);
      }
      EXPECT_EQ(mask, DWORD(EV_RXCHAR));
    }
    EXPECT_EQ(ReadNow(h_, 16), Bytes{b});
  }
}

}  // namespace
