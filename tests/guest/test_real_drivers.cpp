// The component and the tool on the kernel's real serial drivers, inside the
// virtual machine that scripts/test-guest.sh boots (never on a host: the
// suite refuses to run unless the kernel was started for it).
//
// What the guest has (scripts/test-guest.sh and tests/guest/init set it up):
//   /dev/ttyS0    the guest's console (never opened)
//   /dev/ttyS1    a 16550A on the 8250 driver, put into the UART's own
//                 loopback mode (TIOCM_LOOP) by the fixture
//   /dev/ttyS2    a 16550A wired to the host through QEMU's telnet chardev;
//                 the host's peer (tests/guest/host_peer.py) answers the
//                 requests this suite sends on it
//   /dev/ttyACM0  the cdc_acm driver over a real USB stack (dummy_hcd),
//                 whose far end is the USB gadget's /dev/ttyGS0 (g_serial)
// VA_GUEST_CLI names the tool, VA_GUEST_OPEN_SPY the library that logs the
// tool's opens.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "comm_test_helpers.h"
#include "discovery.h"

extern char** environ;

namespace {

using commtest::NowMs;
using commtest::PumpFor;
using commtest::PumpUntil;

constexpr const char* kUartLoop = "/dev/ttyS1";
constexpr const char* kUartHost = "/dev/ttyS2";
constexpr const char* kAcm = "/dev/ttyACM0";
constexpr const char* kGadget = "/dev/ttyGS0";
// The root hub's port the adapter is plugged into: disabling it is pulling
// the adapter out (the link goes down); enabling it plugs it in again.
constexpr const char* kHubPort = "/sys/bus/usb/devices/1-0:1.0/usb1-port1/disable";
#ifndef TIOCM_LOOP
constexpr int TIOCM_LOOP = 0x8000;
#endif

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The suite opens serial devices: only in the guest made for it.
class GuestOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (ReadFile("/proc/cmdline").find("vacomm_guest=1") == std::string::npos) {
      std::fprintf(stderr, "test_real_drivers runs only in the guest that scripts/test-guest.sh boots\n");
      std::_Exit(2);
    }
  }
};
const auto* const kGuestOnly = ::testing::AddGlobalTestEnvironment(new GuestOnly);

// The component, with its handle for the calls the component does not make.
class Port : public TVaComm {
 public:
  explicit Port(const std::string& path) : TVaComm(nullptr) {
    SetDeviceName(path);
    SetBaudrate(br115200);
    SetDirectWrite(true);
  }
  HANDLE Handle() const { return FPortHandle.load(); }
};

std::string AllBytes() {
  std::string s(256, '\0');
  for (int i = 0; i < 256; ++i) s[std::size_t(i)] = char(i);
  return s;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed + i / 251) & 0xFF);
  return s;
}

// A raw descriptor on a tty in raw mode: the far end of a cable.
class RawTty {
 public:
  explicit RawTty(const char* path, bool nonBlocking = false) {
    fd_ = ::open(path, O_RDWR | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0));
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~RawTty() { Close(); }
  RawTty(const RawTty&) = delete;
  RawTty& operator=(const RawTty&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Writes all of data, giving up after timeoutMs; the bytes written.
  std::size_t Write(const std::string& data, int timeoutMs = 30000) {
    std::size_t done = 0;
    const double end = NowMs() + timeoutMs;
    while (done < data.size() && NowMs() < end) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) done += std::size_t(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    return done;
  }
  // Reads until n bytes came or timeoutMs passed.
  std::string Read(std::size_t n, int timeoutMs = 30000) {
    std::string out;
    char buf[4096];
    const double end = NowMs() + timeoutMs;
    while (out.size() < n && NowMs() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (r > 0) out.append(buf, std::size_t(r));
      else if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

bool WaitForPath(const char* path, int timeoutMs) {
  const double end = NowMs() + timeoutMs;
  struct stat st {};
  while (::stat(path, &st) != 0) {
    if (NowMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool WriteSys(const char* path, const char* value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return bool(out);
}

// A program of ours run to its end (or killed after timeoutMs): its exit
// status (-1 when it had to be killed) and what it wrote.
struct CliRun {
  int status = -1;
  std::string out, err;
};

pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd, const std::vector<std::string>& extraEnv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const std::string& e : extraEnv) envStrings.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, std::size_t(n));
  }
  return s;
}

int WaitExit(pid_t pid, int timeoutMs) {
  const double end = NowMs() + timeoutMs;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (NowMs() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Cli() {
  const char* cli = std::getenv("VA_GUEST_CLI");
  return cli != nullptr ? cli : "/bin/zerkolin-cli";
}

CliRun RunCli(const std::vector<std::string>& args, int timeoutMs, const std::vector<std::string>& extraEnv = {}) {
  CliRun r;
  char outName[] = "/tmp/cli-out.XXXXXX";
  char errName[] = "/tmp/cli-err.XXXXXX";
  const int out = ::mkstemp(outName);
  const int err = ::mkstemp(errName);
  std::vector<std::string> all{Cli()};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = Spawn(all, out, err, extraEnv);
  if (pid > 0) r.status = WaitExit(pid, timeoutMs);
  ::lseek(out, 0, SEEK_SET);
  ::lseek(err, 0, SEEK_SET);
  r.out = Drain(out);
  r.err = Drain(err);
  ::close(out);
  ::close(err);
  ::unlink(outName);
  ::unlink(errName);
  return r;
}

// ---------------------------------------------------------------------------
// A 16550A in its own loopback mode

// The 8250 driver's counters of ttyS1 (bytes sent and received, and
// receiver overruns when there were any): what the UART itself saw.
std::string UartCounters() {
  std::istringstream lines(ReadFile("/proc/tty/driver/serial"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("1:", 0) == 0) return line;
  return "(no line for ttyS1)";
}

// The receiver overruns the driver has counted on ttyS1, from its counters.
unsigned long UartOverruns(const std::string& counters = UartCounters()) {
  const std::size_t at = counters.find(" oe:");
  return at == std::string::npos ? 0 : std::strtoul(counters.c_str() + at + 4, nullptr, 10);
}

// QEMU runs this machine in software, and the host does not always run it
// on time: then the emulated UART's receiver FIFO fills before the driver
// reads it, and what does not fit is lost, as on a real UART whose
// interrupts are served late. The driver counts each such overrun. A block
// lost that way is tried again, up to this many tries in all; a loss the
// driver did not count as an overrun is a failure at once.
constexpr int kTriesAfterOverruns = 5;

class Uart16550Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode is set through a descriptor of our own, held open, so that
    // the port is not shut down between our open and the component's.
    holder_ = ::open(kUartLoop, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder_, 0) << std::strerror(errno);
    int bits = TIOCM_LOOP;
    ASSERT_EQ(::ioctl(holder_, TIOCMBIS, &bits), 0) << std::strerror(errno);
    int now = 0;
    ASSERT_EQ(::ioctl(holder_, TIOCMGET, &now), 0);
    ASSERT_TRUE(now & TIOCM_LOOP) << "the 8250 driver did not take TIOCM_LOOP";
    ASSERT_EQ(ReadFile("/sys/class/tty/ttyS1/type"), "4\n") << "ttyS1 is no 16550A";
  }
  void TearDown() override {
    if (holder_ < 0) return;
    int bits = TIOCM_LOOP;
    ::ioctl(holder_, TIOCMBIC, &bits);
    ::close(holder_);
  }

  // Sends all 256 values and returns what came back; errors collects the
  // line errors of the last try. A try that lost bytes to an overrun the
  // driver counted is made again (see kTriesAfterOverruns); the component
  // must have reported that overrun (CE_OVERRUN).
  static std::string Echo(Port& comm, std::string& got, int& errors, int timeoutMs, const std::string& what) {
    const std::string block = AllBytes();
    for (int attempt = 1;; ++attempt) {
      const unsigned long overrunsBefore = UartOverruns();
      got.clear();
      errors = 0;
      EXPECT_EQ(comm.SendBytes(block.data(), 256), 256);
      PumpUntil([&] { return got.size() >= 256; }, timeoutMs);
      PumpFor(20);
      const unsigned long overruns = UartOverruns() - overrunsBefore;
      if (overruns == 0 || attempt == kTriesAfterOverruns) return got;
      EXPECT_NE(errors & CE_OVERRUN, 0) << what << ": the driver counted " << overruns
                                        << " overrun(s) and the component reported none";
      std::printf("  %s: %zu of 256 bytes came back, the UART's receiver overran %lu time(s); sent again\n",
                  what.c_str(), got.size(), overruns);
    }
  }

  int holder_ = -1;
};

// Every rate of the component's list that the driver takes; all 256 byte
// values come back byte-exact through the driver's marked input (0xFF is
// doubled by the driver and comes out once).
TEST_F(Uart16550Loopback, EveryRateTheDriverTakesIsByteExact) {
  commtest::Watchdog dog(240, "rates in the UART's loopback mode");
  Port comm(kUartLoop);
  comm.SetMonitorEvents(TVaCommEvents{ceRxChar, ceError, ceBreak});
  comm.SetOptions(TVaCommOptions{coParityCheck});
  std::string got;
  int errors = 0;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.SetOnError([&](TObject*, int e) { errors |= e; });
  comm.Open();
  std::string taken, refused;
  for (int b = br110; b <= br256000; ++b) {
    const std::string rate = std::to_string(VaBaudrateValues[b]);
    try {
      comm.SetBaudrate(TVaBaudrate(b));
    } catch (const EVaCommError& e) {
      refused += " " + rate;
      continue;
    }
    taken += " " + rate;
    // 256 characters of 10 bits, twice over, and a second to spare.
    const int ms = 2 * 2560 * 1000 / int(VaBaudrateValues[b]) + 1000;
    EXPECT_EQ(Echo(comm, got, errors, ms, rate + " baud"), AllBytes())
        << "at " << rate << " baud: " << got.size() << " bytes came back";
    EXPECT_EQ(errors, 0) << "line errors at " << rate << " baud";
  }
  std::printf("  rates taken:%s; refused:%s\n", taken.c_str(), refused.c_str());
  // The UART's clock gives every rate up to 115200.
  for (const char* rate : {" 110 ", " 300 ", " 9600 ", " 14400 ", " 19200 ", " 38400 ", " 57600 ", " 115200"})
    EXPECT_NE((taken + " ").find(rate), std::string::npos) << "refused:" << rate;
}

TEST_F(Uart16550Loopback, FrameFormatsAreByteExact) {
  commtest::Watchdog dog(120, "frame formats");
  const struct {
    const char* name;
    TVaDatabits data;
    TVaParity parity;
    TVaStopbits stop;
  } frames[] = {{"8N1", db8, paNone, sb1}, {"8E1", db8, paEven, sb1}, {"8O1", db8, paOdd, sb1},
                {"8M1", db8, paMark, sb1}, {"8S1", db8, paSpace, sb1}, {"8N2", db8, paNone, sb2},
                {"7E1", db7, paEven, sb1}, {"7O2", db7, paOdd, sb2}, {"6N1", db6, paNone, sb1},
                {"5N1", db5, paNone, sb1}, {"5N1.5", db5, paNone, sb15}};
  Port comm(kUartLoop);
  comm.SetMonitorEvents(TVaCommEvents{ceRxChar, ceError});
  comm.SetOptions(TVaCommOptions{coParityCheck});
  std::string got;
  int errors = 0;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.SetOnError([&](TObject*, int e) { errors |= e; });
  comm.Open();
  for (const auto& f : frames) {
    comm.SetDatabits(f.data);
    comm.SetParity(f.parity);
    comm.SetStopbits(f.stop);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(comm.Handle(), &dcb));
    EXPECT_EQ(dcb.ByteSize, VaDatabitsValues[f.data]) << f.name;
    EXPECT_EQ(dcb.Parity, VaParityValues[f.parity]) << f.name;
    EXPECT_EQ(dcb.StopBits, VaStopbitsValues[f.stop]) << f.name;
    const std::string back = Echo(comm, got, errors, 3000, f.name);
    ASSERT_EQ(back.size(), 256u) << f.name;
    const int mask = (1 << VaDatabitsValues[f.data]) - 1;
    int wrong = 0;
    for (int i = 0; i < 256; ++i) wrong += (static_cast<unsigned char>(back[std::size_t(i)]) & mask) != (i & mask);
    EXPECT_EQ(wrong, 0) << f.name << ": bytes differ in the bits the frame carries";
    EXPECT_EQ(errors, 0) << f.name << ": line errors";
  }
}

// RTS drives CTS and DTR drives DSR inside the UART: each change is an
// EV_CTS or EV_DSR event from the UART's modem-status interrupt, and the
// modem-line reads agree with it.
TEST_F(Uart16550Loopback, RtsAndDtrComeBackAsCtsAndDsrEvents) {
  commtest::Watchdog dog(60, "modem lines in the UART's loopback mode");
  Port comm(kUartLoop);
  comm.SetMonitorEvents(TVaCommEvents{ceCts, ceDsr});
  int cts = 0, dsr = 0;
  comm.SetOnCts([&](TObject*) { ++cts; });
  comm.SetOnDsr([&](TObject*) { ++dsr; });
  comm.Open();
  PumpFor(100);
  // Four changes of each line, from where the open left them.
  bool on = comm.ModemLineSet(1);
  ASSERT_EQ(comm.ModemLineSet(2), on) << "CTS and DSR differ after the open";
  cts = dsr = 0;
  for (int change = 0; change < 4; ++change) {
    on = !on;
    const int cts0 = cts, dsr0 = dsr;
    comm.SetRtsLine(on);
    EXPECT_TRUE(PumpUntil([&] { return cts > cts0; }, 3000)) << "no EV_CTS for RTS " << on;
    EXPECT_EQ(comm.ModemLineSet(1), on) << "CTS after RTS " << on;
    EXPECT_EQ(dsr, dsr0) << "EV_DSR without a change of DTR";
    comm.SetDtrLine(on);
    EXPECT_TRUE(PumpUntil([&] { return dsr > dsr0; }, 3000)) << "no EV_DSR for DTR " << on;
    EXPECT_EQ(comm.ModemLineSet(2), on) << "DSR after DTR " << on;
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(comm.Handle(), &status));
    EXPECT_EQ((status & MS_CTS_ON) != 0, on);
    EXPECT_EQ((status & MS_DSR_ON) != 0, on);
  }
  EXPECT_EQ(cts, 4) << "EV_CTS for 4 changes of RTS";
  EXPECT_EQ(dsr, 4) << "EV_DSR for 4 changes of DTR";
}

// ---------------------------------------------------------------------------
// A UART wired to the host: what the host's peer sends arrives exactly, and
// its BREAK reaches the component through the driver's marks in the data.

class UartWiredToTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    comm_.SetMonitorEvents(TVaCommEvents{ceRxChar, ceError, ceBreak});
    comm_.SetOnRxChar([&](TObject*, int) { got_ += comm_.ReceiveString(); });
    comm_.SetOnError([&](TObject*, int e) { errors_ |= e; });
    comm_.SetOnBreak([&](TObject*) { ++breaks_; });
    comm_.Open();
    PumpFor(50);
    got_.clear();
  }
  // Asks the host's peer to send what it calls what.
  void Ask(const std::string& what) { ASSERT_TRUE(comm_.SendString("SEND " + what + "\n")); }

  Port comm_{kUartHost};
  std::string got_;
  int errors_ = 0;
  int breaks_ = 0;
};

TEST_F(UartWiredToTheHost, BytesArriveExactAndAnFFOnce) {
  commtest::Watchdog dog(60, "bytes from the host");
  Ask("bytes");
  EXPECT_TRUE(PumpUntil([&] { return got_.size() >= 256; }, 10000)) << got_.size() << " bytes came";
  PumpFor(200);
  EXPECT_EQ(got_, AllBytes()) << "what the host sent arrived otherwise";
  EXPECT_EQ(errors_, 0);
  EXPECT_EQ(breaks_, 0);
  got_.clear();
  Ask("ff");  // a lone 0xFF, the driver's mark byte
  EXPECT_TRUE(PumpUntil([&] { return !got_.empty(); }, 10000));
  PumpFor(200);
  EXPECT_EQ(got_, std::string("\xff", 1));
}

// The driver marks the break in the data (0xFF 0x00 0x00); the component
// takes the mark out and reports EV_BREAK, and CE_BREAK to the next status
// query; the data after the break flows on.
TEST_F(UartWiredToTheHost, BreakArrivesAsEvBreakAndCeBreak) {
  commtest::Watchdog dog(60, "a break from the host");
  Ask("break");  // "abc", then a BREAK
  EXPECT_TRUE(PumpUntil([&] { return got_ == "abc" && breaks_ > 0; }, 10000))
      << "'" << got_ << "', " << breaks_ << " breaks";
  TVaCommStatus status{};
  comm_.QueryStatus(status);
  EXPECT_TRUE(status.Errors & CE_BREAK) << "CE_BREAK in the line errors: " << status.Errors;
  EXPECT_EQ(status.ComStat.cbInQue, 0u) << "the break's mark was taken for data";
  Ask("xyz");
  EXPECT_TRUE(PumpUntil([&] { return got_.size() >= 6; }, 10000)) << got_;
  PumpFor(200);
  EXPECT_EQ(got_, "abcxyz");
  EXPECT_EQ(breaks_, 1) << "EV_BREAK";
}

// ---------------------------------------------------------------------------
// A USB CDC-ACM adapter (cdc_acm over dummy_hcd) whose far end is the USB
// gadget's tty in the same machine.

class CdcAcm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitForPath(kAcm, 20000)) << kAcm << " is not there";
    ASSERT_TRUE(WaitForPath(kGadget, 1000)) << kGadget << " is not there";
  }
  void TearDown() override {
    if (unplugged_) Plug(true);
  }
  // Pulls the adapter out or plugs it in again, at the hub's port.
  void Plug(bool in) {
    unplugged_ = !in;
    ASSERT_TRUE(WriteSys(kHubPort, in ? "0" : "1")) << kHubPort;
    if (in && !WaitForPath(kAcm, 20000)) {
      std::fflush(stdout);
      std::system("echo; ls /dev/ttyACM* /dev/ttyGS*; dmesg | tail -25");
      FAIL() << kAcm << " did not come back";
    }
  }
  bool unplugged_ = false;
};

TEST_F(CdcAcm, MebibyteEachWayByteExact) {
  commtest::Watchdog dog(180, "1 MiB each way over USB");
  constexpr std::size_t kMiB = 1 << 20;
  const std::string out = Pattern(kMiB, 1), in = Pattern(kMiB, 2);
  RawTty gadget(kGadget);
  ASSERT_TRUE(gadget.ok()) << std::strerror(errno);
  Port comm(kAcm);
  comm.Buffers()->SetReadSize(65536);
  std::string got;
  got.reserve(kMiB);
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();
  std::string gadgetGot;
  std::size_t gadgetSent = 0;
  std::thread reader([&] { gadgetGot = gadget.Read(kMiB, 120000); });
  std::thread writer([&] { gadgetSent = gadget.Write(in, 120000); });
  const double t0 = NowMs();
  std::size_t sent = 0;
  while (sent < out.size() && NowMs() - t0 < 120000) {
    const std::int32_t n = comm.SendBytes(out.data() + sent, std::int32_t(std::min<std::size_t>(4096, out.size() - sent)));
    if (n > 0) sent += std::size_t(n);
    platform::CheckSynchronize(0);
  }
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= in.size(); }, 120000)) << got.size();
  writer.join();
  reader.join();
  std::printf("  1 MiB each way through cdc_acm in %.1f s\n", (NowMs() - t0) / 1000);
  EXPECT_EQ(sent, out.size());
  EXPECT_EQ(gadgetSent, in.size());
  ASSERT_EQ(gadgetGot.size(), out.size());
  EXPECT_TRUE(gadgetGot == out) << "the gadget received other bytes than were sent";
  ASSERT_EQ(got.size(), in.size());
  EXPECT_TRUE(got == in) << "the component received other bytes than the gadget sent";
}

// DSR and DCD come from the gadget's SERIAL_STATE notifications: on while
// its tty is open, off when it is closed.
TEST_F(CdcAcm, GadgetEndOpeningAndClosingRaiseDsrAndRlsd) {
  commtest::Watchdog dog(60, "DSR and RLSD over USB");
  Port comm(kAcm);
  comm.SetMonitorEvents(TVaCommEvents{ceDsr, ceRlsd});
  int dsr = 0, rlsd = 0;
  comm.SetOnDsr([&](TObject*) { ++dsr; });
  comm.SetOnRlsd([&](TObject*) { ++rlsd; });
  comm.Open();
  PumpFor(300);
  EXPECT_FALSE(comm.ModemLineSet(2)) << "DSR on with the gadget's tty closed";
  EXPECT_FALSE(comm.ModemLineSet(4)) << "RLSD on with the gadget's tty closed";
  for (int round = 0; round < 2; ++round) {
    const int dsr0 = dsr, rlsd0 = rlsd;
    {
      RawTty gadget(kGadget);
      ASSERT_TRUE(gadget.ok());
      EXPECT_TRUE(PumpUntil([&] { return dsr > dsr0 && rlsd > rlsd0; }, 5000))
          << "round " << round << ": opening the gadget's tty: " << dsr - dsr0 << " EV_DSR, " << rlsd - rlsd0
          << " EV_RLSD";
      EXPECT_TRUE(comm.ModemLineSet(2));
      EXPECT_TRUE(comm.ModemLineSet(4));
    }
    const int dsr1 = dsr, rlsd1 = rlsd;
    EXPECT_TRUE(PumpUntil([&] { return dsr > dsr1 && rlsd > rlsd1; }, 5000))
        << "round " << round << ": closing the gadget's tty";
    EXPECT_FALSE(comm.ModemLineSet(2));
    EXPECT_FALSE(comm.ModemLineSet(4));
  }
}

// The adapter is pulled out while the gadget sends: the port says the device
// is gone, what arrived before stays readable, nothing spins, Close returns.
TEST_F(CdcAcm, UnplugMidTransferReportsTheDeviceGone) {
  commtest::Watchdog dog(120, "unplug mid-transfer");
  RawTty gadget(kGadget, true);
  ASSERT_TRUE(gadget.ok());
  Port comm(kAcm);
  comm.SetMonitorEvents(commtest::kAllEvents);
  int rxEvents = 0;
  comm.SetOnRxChar([&](TObject*, int) { ++rxEvents; });  // nothing is read yet
  commtest::AppExceptions app;
  comm.Open();
  // What an open port that nothing reaches costs here (the pumping included).
  const double idle0 = commtest::ProcessCpuMs();
  PumpFor(3000);
  const double idle = commtest::ProcessCpuMs() - idle0;
  const std::string stream = Pattern(1 << 20, 3);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    while (!stop && written < stream.size()) {
      const ssize_t n = ::write(gadget.fd(), stream.data() + written, std::min<std::size_t>(512, stream.size() - written));
      if (n > 0) {
        written += std::size_t(n);
      } else if (errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (errno != EINTR) {
        break;
      }
    }
  });
  EXPECT_TRUE(PumpUntil([&] { return comm.BytesWaiting() >= 2048; }, 10000)) << comm.BytesWaiting();
  Plug(false);
  PumpFor(500);
  stop = true;
  writer.join();

  DWORD status = 0;
  EXPECT_FALSE(GetCommModemStatus(comm.Handle(), &status)) << "the port does not tell that the device is gone";
  const DWORD gone = GetLastError();
  std::printf("  after the unplug: GetCommModemStatus fails with %u (%s)\n", unsigned(gone), SysErrorMessage(gone).c_str());
  // What arrived stays readable, in order: the stream's beginning; then
  // the port fails with the device's error.
  std::string kept, ended;
  try {
    for (std::string s; !(s = comm.ReceiveString()).empty();) kept += s;
    comm.BytesWaiting();
  } catch (const EVaCommError& e) {
    ended = e.Message();
  }
  EXPECT_NE(ended.find("(" + std::to_string(gone) + ")"), std::string::npos)
      << "once the bytes were taken, the port did not fail as the device did: " << ended;
  EXPECT_GE(kept.size(), 2048u);
  EXPECT_TRUE(kept == stream.substr(0, kept.size())) << "the bytes kept are not the stream's beginning";

  const double cpu0 = commtest::ProcessCpuMs();
  PumpFor(3000);
  const double cpu = commtest::ProcessCpuMs() - cpu0;
  std::printf("  CPU over 3 s with the adapter gone: %.1f ms; with it there and idle: %.1f ms\n", cpu, idle);
  EXPECT_LT(cpu, idle + 60.0) << "a thread keeps a processor busy on the gone device";
  const double t0 = NowMs();
  comm.Close();
  EXPECT_LT(NowMs() - t0, 3000.0) << "Close took long";
}

// The tool's monitor ends with exit status 1 when the adapter is pulled out.
TEST_F(CdcAcm, MonitorExitsOneWhenUnplugged) {
  commtest::Watchdog dog(120, "monitor and an unplug");
  RawTty gadget(kGadget);
  ASSERT_TRUE(gadget.ok());
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = Spawn({Cli(), "monitor", kAcm, "--baud", "115200"}, out[1], err[1], {});
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_GT(pid, 0);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  std::string shown;
  const double end = NowMs() + 20000;
  while (shown.find("hello from the gadget") == std::string::npos && NowMs() < end) {
    gadget.Write("hello from the gadget\r\n", 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shown += Drain(out[0]);
  }
  EXPECT_NE(shown.find("hello from the gadget"), std::string::npos) << "monitor showed: " << shown;
  Plug(false);
  const int status = WaitExit(pid, 15000);
  shown += Drain(out[0]);
  const std::string errors = Drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_EQ(status, 1) << "monitor's exit status after the unplug; it said: " << errors;
  EXPECT_NE(errors.find(std::string(kAcm) + " has gone away ("), std::string::npos) << errors;
  std::printf("  monitor showed: %s  and said: %s", shown.c_str(), errors.c_str());
}

// With --reconnect the monitor waits while the adapter is out and goes on
// once it is plugged in again.
TEST_F(CdcAcm, MonitorReconnectsAcrossAnUnplug) {
  commtest::Watchdog dog(120, "monitor --reconnect across an unplug");
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = Spawn({Cli(), "monitor", kAcm, "-b", "115200", "--reconnect"}, out[1], err[1], {});
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_GT(pid, 0);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  std::string shown, said;
  const auto WaitFor = [&](std::string& text, int fd, const std::string& what, const std::function<void()>& poke) {
    const double end = NowMs() + 30000;
    while (text.find(what) == std::string::npos && NowMs() < end) {
      if (poke) poke();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      text += Drain(fd);
    }
    return text.find(what) != std::string::npos;
  };
  {
    RawTty gadget(kGadget);
    ASSERT_TRUE(gadget.ok());
    EXPECT_TRUE(WaitFor(shown, out[0], "before", [&] { gadget.Write("before\r\n", 1000); })) << shown;
  }
  Plug(false);
  EXPECT_TRUE(WaitFor(said, err[0], "waiting for it to come back", nullptr)) << said;
  Plug(true);
  EXPECT_TRUE(WaitFor(said, err[0], " is back: opened again at 115200 8N1", nullptr)) << said;
  {
    RawTty gadget(kGadget);
    ASSERT_TRUE(gadget.ok());
    EXPECT_TRUE(WaitFor(shown, out[0], "after", [&] { gadget.Write("after\r\n", 1000); })) << shown;
  }
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid, 15000), 0) << said;
  said += Drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  std::printf("  monitor said:\n%s", said.c_str());
}

// ---------------------------------------------------------------------------
// Discovery on the guest's own sysfs, and the tool's selftest on real drivers.

TEST(RealDiscovery, FindsTheAdapterAndTheUartsAndLeavesTheConsoleUnopened) {
  commtest::Watchdog dog(60, "discovery");
  ASSERT_TRUE(WaitForPath(kAcm, 20000));
  const std::vector<platform::SerialDeviceInfo> all = platform::DiscoverSerialDevices();
  const auto find = [&](const std::string& name) -> const platform::SerialDeviceInfo* {
    for (const auto& d : all)
      if (d.name == name) return &d;
    return nullptr;
  };
  const platform::SerialDeviceInfo* acm = find("ttyACM0");
  ASSERT_NE(acm, nullptr);
  EXPECT_EQ(acm->driver, "cdc_acm");
  EXPECT_EQ(acm->bus, "usb");
  EXPECT_EQ(acm->usbInfo.vid, "0525");
  EXPECT_EQ(acm->usbInfo.pid, "a4a7");
  EXPECT_EQ(acm->usbInfo.product, "Gadget Serial v2.4");
  EXPECT_FALSE(acm->usbInfo.manufacturer.empty());
  for (const char* uart : {"ttyS0", "ttyS1", "ttyS2"}) {
    const platform::SerialDeviceInfo* d = find(uart);
    ASSERT_NE(d, nullptr) << uart;
    EXPECT_EQ(d->uart, "16550A") << uart;
    EXPECT_EQ(d->console, std::string(uart) == "ttyS0") << uart;
  }
  EXPECT_EQ(find("ttyS3"), nullptr) << "a port without a UART is listed";

  // The tool says the same, and opens none of the ttys while it looks.
  const char* spy = std::getenv("VA_GUEST_OPEN_SPY");
  ASSERT_NE(spy, nullptr);
  const std::string log = "/tmp/open-spy.log";
  ::unlink(log.c_str());
  const CliRun r = RunCli({"list", "--json"}, 20000, {std::string("LD_PRELOAD=") + spy, "OPEN_SPY_LOG=" + log});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& json = r.out;
  const auto object = [&](const std::string& name) {
    const std::size_t at = json.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos) return std::string();
    const std::size_t end = json.find('}', json.find("\"com\"", at));
    return json.substr(at, end - at);
  };
  const std::string acmJson = object("ttyACM0");
  EXPECT_NE(acmJson.find("\"driver\": \"cdc_acm\""), std::string::npos) << acmJson;
  EXPECT_NE(acmJson.find("\"vid\": \"0525\""), std::string::npos) << acmJson;
  EXPECT_NE(acmJson.find("\"product\": \"Gadget Serial v2.4\""), std::string::npos) << acmJson;
  EXPECT_NE(object("ttyS1").find("\"uart\": \"16550A\""), std::string::npos) << object("ttyS1");
  EXPECT_NE(object("ttyS0").find("\"console\": true"), std::string::npos) << object("ttyS0");
  EXPECT_EQ(object("ttyS3"), "") << "a port without a UART is listed";
  const std::string opened = ReadFile(log);
  std::printf("  ttys the tool opened while listing: %s\n", opened.empty() ? "none" : opened.c_str());
  EXPECT_EQ(opened.find("ttyS0"), std::string::npos) << "list opened the console";
  EXPECT_EQ(opened, "") << "list opened a tty";
}

TEST(RealSelftest, UartLoopbackModePassesAndEndsTheMode) {
  commtest::Watchdog dog(300, "selftest in the UART's loopback mode");
  CliRun r;
  for (int attempt = 1; attempt <= kTriesAfterOverruns; ++attempt) {
    const std::string before = UartCounters();
    const unsigned long overrunsBefore = UartOverruns(before);
    r = RunCli({"selftest", kUartLoop, "--uart-loopback"}, 55000);
    std::printf("%s", r.out.c_str());
    const std::string after = UartCounters();
    const unsigned long overruns = UartOverruns(after) - overrunsBefore;
    if (r.status == 0 || overruns == 0) {
      EXPECT_EQ(r.status, 0) << r.err << "the driver's counters before: " << before << "\nand after: " << after;
      break;
    }
    // The tool names what the driver reported beside the lost bytes.
    EXPECT_NE(r.out.find("the driver reported: overrun"), std::string::npos)
        << "the driver counted " << overruns << " overrun(s) and the self-test did not say so";
    std::printf("  the UART's receiver overran %lu time(s) during the self-test; run again\n", overruns);
    if (attempt == kTriesAfterOverruns) ADD_FAILURE() << "overruns in every one of " << attempt << " runs";
  }
  EXPECT_NE(r.out.find("the cable and the connector were not part of the test"), std::string::npos);
  // The mode is off again.
  const int fd = ::open(kUartLoop, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int now = 0;
  EXPECT_EQ(::ioctl(fd, TIOCMGET, &now), 0);
  EXPECT_EQ(now & TIOCM_LOOP, 0) << "selftest left the UART in its loopback mode";
  ::close(fd);
}

TEST(RealSelftest, UartLoopbackModeIsRefusedOnAUsbAdapter) {
  ASSERT_TRUE(WaitForPath(kAcm, 20000));
  const CliRun r = RunCli({"selftest", kAcm, "--uart-loopback"}, 30000);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("has no loopback mode of its own"), std::string::npos) << r.err;
}

TEST(RealSelftest, CdcAcmWithTheGadgetEchoingPasses) {
  commtest::Watchdog dog(300, "selftest over USB");
  ASSERT_TRUE(WaitForPath(kAcm, 20000));
  RawTty gadget(kGadget, true);
  ASSERT_TRUE(gadget.ok());
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[4096];
    while (!stop) {
      pollfd p{gadget.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(gadget.fd(), buf, sizeof buf);
      if (n > 0) gadget.Write(std::string(buf, std::size_t(n)), 5000);
    }
  });
  const CliRun r = RunCli({"selftest", kAcm, "--data-only"}, 280000);
  stop = true;
  echo.join();
  std::printf("%s", r.out.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("All 27 checks passed; 5 skipped."), std::string::npos);
}

}  // namespace
