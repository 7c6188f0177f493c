// The component on network ports served by real servers, all on 127.0.0.1:
//
//   - ser2net (Debian's) serving one end of a pseudo-terminal pair that
//     socat makes; the test plays the device at the other end. Bytes both
//     ways, the line settings as the pty end shows them while open, BREAK,
//     open and close a hundred times, and ser2net killed mid-transfer.
//   - pyserial's RFC 2217 port manager in front of its loopback port
//     (tests/support/rfc2217_loop_server.py), where CTS follows RTS and DSR
//     follows DTR: modem-line events and pyserial's own escaping.
//
// A pty keeps no modem lines, does not send breaks and forces 8 data bits
// without parity: a BREAK is seen in the requests ser2net makes on its pty
// (tests/preload/break_spy.cpp, preloaded into it), and of the frame format
// only what a pty keeps is compared (rate, stop bits, PARODD/CMSPAR, flow
// control). Each test is skipped when its server program is missing.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "child_process.h"
#include "comm_harness.h"
#include "comm_test_helpers.h"
#include "net.h"
#include "rtl.h"
#include "serial_device.h"

namespace {

using vatest::ChildProcess;

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sleeps in small steps (no pumping) until pred() holds or timeoutMs passed.
template <class Pred>
bool WaitFor(Pred pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A raw, non-blocking descriptor on a pty end.
int OpenRawEnd(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) == 0) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    (void)::ioctl(fd, TCSETS2, &t);
  }
  return fd;
}

// Reads until want bytes came or timeoutMs passed without any.
std::string ReadFd(int fd, std::size_t want, int timeoutMs) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  return got;
}

bool WriteFd(int fd, const std::string& data, const std::atomic<bool>* stop = nullptr) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (stop != nullptr && stop->load()) return false;
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) < 0) return false;
  }
  return true;
}

// ser2net serving one end of a socat pty pair.
class Ser2net {
 public:
  Ser2net() : dir_(vatest::MakeTempDir("vacomm-ser2net")) {}
  ~Ser2net() {
    ser2net_.Stop();
    socat_.Stop();
    vatest::RemoveTree(dir_);
  }

  bool Start(std::string* why) {
    if (dir_.empty()) return Fail(why, "no temporary directory");
    if (!socat_.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + Served(), "pty,raw,echo=0,link=" + Far()},
                      dir_ + "/socat.log"))
      return Fail(why, "socat did not start");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct stat st {};
    while (::stat(Served().c_str(), &st) != 0 || ::stat(Far().c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() >= end || !socat_.Running()) return Fail(why, "socat made no pty pair");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A port that is free now may be taken before ser2net binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = vatest::UnusedLoopbackPort();
      std::ofstream config(dir_ + "/ser2net.yaml");
      config << "%YAML 1.1\n---\n"
             << "connection: &vacomm\n"
             << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
             << "  connector: serialdev," << Served() << ",9600n81,local\n"
             << "  options:\n"
             << "    kickolduser: true\n"
             << "    chardelay: false\n";
      config.close();
      if (!ser2net_.Start({"ser2net", "-d", "-c", dir_ + "/ser2net.yaml"}, dir_ + "/ser2net.log",
                          {std::string("LD_PRELOAD=") + VA_BREAK_SPY, "VA_BREAK_LOG=" + dir_ + "/breaks.log"}))
        return Fail(why, "ser2net did not start");
      if (vatest::WaitForListener(port_, 5000)) return true;
      ser2net_.Stop();
    }
    return Fail(why, "ser2net does not listen (see " + dir_ + "/ser2net.log)");
  }

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  std::string Served() const { return dir_ + "/served"; }  // ser2net's end
  std::string Far() const { return dir_ + "/far"; }        // the device's end, the test's
  void Kill() {
    ser2net_.Signal(SIGKILL);
    ser2net_.Wait(5000);
  }
  std::vector<std::string> Breaks() const {
    std::ifstream in(dir_ + "/breaks.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // The terminal settings of ser2net's end.
  bool ServedSettings(termios2* t) const {
    const int fd = ::open(Served().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::ioctl(fd, TCGETS2, t) == 0;
    ::close(fd);
    return ok;
  }

 private:
  static bool Fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }

  std::string dir_;
  ChildProcess socat_;
  ChildProcess ser2net_;
  int port_ = 0;
};

class Ser2netTest : public commtest::LeakCheckedTest {
 protected:
  void SetUp() override {
    if (!vatest::ProgramInPath("ser2net")) GTEST_SKIP() << "ser2net is not installed";
    if (!vatest::ProgramInPath("socat")) GTEST_SKIP() << "socat is not installed";
    commtest::LeakCheckedTest::SetUp();
    server_ = std::make_unique<Ser2net>();
    std::string why;
    ASSERT_TRUE(server_->Start(&why)) << why;
    far_ = OpenRawEnd(server_->Far());
    ASSERT_GE(far_, 0);
  }
  void TearDown() override {
    if (far_ >= 0) ::close(far_);
    far_ = -1;
    server_.reset();
    if (!IsSkipped()) commtest::LeakCheckedTest::TearDown();
  }

  void Setup(TVaComm& comm) {
    comm.SetDeviceName(server_->Url());
    comm.SetDirectWrite(true);
    comm.Buffers()->SetReadSize(65536);
    comm.Buffers()->SetWriteSize(65536);
  }

  std::unique_ptr<Ser2net> server_;
  int far_ = -1;
};

TEST_F(Ser2netTest, BytesExactBothWaysWithEveryValue) {
  TVaComm comm(nullptr);
  Setup(comm);
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();

  std::string out = commtest::RandomBytes(65536 - 256, 51);
  for (int v = 0; v < 256; ++v) out.push_back(char(v));
  std::string farGot;
  std::thread reader([&] { farGot = ReadFd(far_, out.size(), 5000); });
  EXPECT_TRUE(comm.SendString(out));
  reader.join();
  EXPECT_EQ(farGot.size(), out.size());
  EXPECT_TRUE(farGot == out) << "the device got other bytes";

  const std::string in = out.substr(out.size() - 256) + commtest::RandomBytes(65536 - 256, 52);
  std::thread writer([&] { EXPECT_TRUE(WriteFd(far_, in)); });
  EXPECT_TRUE(commtest::PumpUntil([&] { return got.size() >= in.size(); }, 10000)) << got.size();
  writer.join();
  EXPECT_EQ(got.size(), in.size());
  EXPECT_TRUE(got == in) << "the component got other bytes";
  comm.Close();
}

// What the component sets at open and while open is what ser2net's end of
// the pty shows (as far as a pty keeps it).
TEST_F(Ser2netTest, LineSettingsReachThePtyEnd) {
  struct Case {
    const char* what;
    void (*apply)(TVaComm&);
    unsigned speed;
    bool cstopb;
    int parodd, cmspar;  // -1: any (without parity ser2net leaves them as they were)
    bool crtscts, ixon, ixoff;
  };
  const Case cases[] = {
      {"57600 7O2 at open",
       [](TVaComm& c) {
         c.SetBaudrate(br57600);
         c.SetDatabits(db7);
         c.SetParity(paOdd);
         c.SetStopbits(sb2);
       },
       57600, true, true, false, false, false, false},
      {"14400 8N1 with CTS/RTS handshake",
       [](TVaComm& c) {
         c.SetUserBaudrate(14400);
         c.SetDatabits(db8);
         c.SetParity(paNone);
         c.SetStopbits(sb1);
         TVaFlowControl flow;
         flow.SetOutCtsFlow(true);
         flow.SetControlRts(rtsHandshake);
         c.SetFlowControl(&flow);
       },
       14400, false, -1, -1, true, false, false},
      {"115200 mark parity, XON/XOFF both ways",
       [](TVaComm& c) {
         c.SetBaudrate(br115200);
         c.SetParity(paMark);
         TVaFlowControl flow;
         flow.SetXonXoffOut(true);
         flow.SetXonXoffIn(true);
         c.SetFlowControl(&flow);
       },
       115200, false, true, true, false, true, true},
      {"1200 space parity, 2 stop bits, no flow control",
       [](TVaComm& c) {
         c.SetBaudrate(br1200);
         c.SetParity(paSpace);
         c.SetStopbits(sb2);
         TVaFlowControl flow;
         c.SetFlowControl(&flow);
       },
       1200, true, false, true, false, false, false},
  };
  TVaComm comm(nullptr);
  Setup(comm);
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply(comm);
    if (first) comm.Open();
    first = false;
    // The answers to the line format were awaited; the flow control
    // requests behind them may still be on their way.
    termios2 t{};
    auto matches = [&] {
      if (!server_->ServedSettings(&t)) return false;
      auto bit = [&](unsigned flag, int want) { return want < 0 || ((t.c_cflag & flag) != 0) == (want != 0); };
      return t.c_ospeed == c.speed && ((t.c_cflag & CSTOPB) != 0) == c.cstopb && bit(PARODD, c.parodd) &&
             bit(CMSPAR, c.cmspar) &&
             ((t.c_cflag & CRTSCTS) != 0) == c.crtscts && ((t.c_iflag & IXON) != 0) == c.ixon &&
             ((t.c_iflag & IXOFF) != 0) == c.ixoff;
    };
    EXPECT_TRUE(WaitFor(matches, 2000))
        << "pty end: " << t.c_ospeed << " baud, cflag " << commtest::Hex(t.c_cflag) << ", iflag "
        << commtest::Hex(t.c_iflag);
  }
  comm.Close();
}

TEST_F(Ser2netTest, BreakReachesTheServedDevice) {
  TVaComm comm(nullptr);
  Setup(comm);
  comm.Open();
  // ser2net clears the break itself when a client comes: count from here.
  const std::size_t before = server_->Breaks().size();
  comm.SetBreakState(true);
  ASSERT_TRUE(WaitFor([&] { return server_->Breaks().size() >= before + 1; }, 2000));
  comm.SetBreakState(false);
  ASSERT_TRUE(WaitFor([&] { return server_->Breaks().size() >= before + 2; }, 2000));
  std::vector<std::string> breaks = server_->Breaks();
  breaks.erase(breaks.begin(), breaks.begin() + long(before));
  EXPECT_EQ(breaks, (std::vector<std::string>{"TIOCSBRK 0", "TIOCCBRK 0"}));
  // Bytes written after the break go out after it, and arrive.
  EXPECT_TRUE(comm.SendString("after"));
  EXPECT_EQ(ReadFd(far_, 5, 2000), "after");
  comm.Close();
}

TEST_F(Ser2netTest, OpenAndClose100Times) {
  TVaComm comm(nullptr);
  Setup(comm);
  double slowestOpen = 0;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(comm.Open());
    slowestOpen = std::max(slowestOpen, MsSince(t0));
    const std::string mark(1, char(i));
    ASSERT_TRUE(comm.SendString(mark));
    ASSERT_EQ(ReadFd(far_, 1, 2000), mark) << "no connection behind the open port";
    comm.Close();
  }
  std::printf("  slowest of 100 opens: %.1f ms\n", slowestOpen);
  EXPECT_LT(slowestOpen, double(platform::kRfc2217AnswerMs)) << "an open waited for a time-out";
}

// ser2net dies while the device streams to the component: every byte that
// reached the component is a byte the device sent, in order; then the port
// fails as a gone device does, without spinning, and a new open is refused.
TEST_F(Ser2netTest, ServerKilledMidTransfer) {
  commtest::AppExceptions appErrors;
  TVaComm comm(nullptr);
  Setup(comm);
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();

  const std::string stream = commtest::RandomBytes(8 * 1024 * 1024, 61);
  std::atomic<bool> stop{false};
  std::thread writer([&] { WriteFd(far_, stream, &stop); });
  constexpr std::size_t kKillAfter = 256 * 1024;
  ASSERT_TRUE(commtest::PumpUntil([&] { return got.size() >= kKillAfter; }, 20000)) << got.size();
  server_->Kill();

  // Whatever had come in is still read; then the port reports the loss.
  std::string failure;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (failure.empty() && std::chrono::steady_clock::now() < end) {
    commtest::PumpFor(20);
    try {
      got += comm.ReceiveString();
    } catch (const EVaCommError& e) {
      failure = e.Message();
    }
  }
  stop = true;
  writer.join();
  const std::string lost = SysErrorMessage(platform::net::kErrGracefulDisconnect);
  const std::string reset = SysErrorMessage(platform::net::kErrConnectionReset);
  EXPECT_TRUE(failure == "Error retrieving statistics (1226), " + lost ||
              failure == "Error retrieving statistics (10054), " + reset)
      << failure;
  EXPECT_GE(got.size(), kKillAfter);
  EXPECT_TRUE(got == stream.substr(0, got.size())) << "received bytes are not what the device sent";
  std::printf("  %zu bytes arrived before the server died\n", got.size());
  try {
    EXPECT_FALSE(comm.SendString("x"));
  } catch (const EVaCommError& e) {
    EXPECT_NE(std::string(e.Message()).find("Write error"), std::string::npos) << e.Message();
  }

  const double cpu0 = commtest::ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = commtest::ProcessCpuMs() - cpu0;
  EXPECT_LT(cpu, 50.0) << "the port keeps working on a dead connection";
  comm.Close();

  const std::string refused = "Can't open specified device " + server_->Url() + " (Error 10061, " +
                              SysErrorMessage(platform::net::kErrConnectionRefused) + ")";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(vatest::RaisesCommError([&] { comm.Open(); }, refused));
  EXPECT_LT(MsSince(t0), 1000.0);
}

// ---------------------------------------------------------------------------
// pyserial's server

class PyserialTest : public commtest::LeakCheckedTest {
 protected:
  void SetUp() override {
    ChildProcess probe;
    const std::string log = "/dev/null";
    if (!probe.Start({"/usr/bin/python3", "-c", "import serial.rfc2217"}, log) || probe.Wait(20000) != 0)
      GTEST_SKIP() << "python3 with pyserial (python3-serial) is not installed";
    commtest::LeakCheckedTest::SetUp();
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VA_LOOP_SERVER}, "/dev/null", {}, true));
    std::string line;
    ASSERT_TRUE(server_.ReadLine(&line, 20000)) << "the server did not tell its port";
    url_ = "rfc2217://127.0.0.1:" + line;
  }
  void TearDown() override {
    server_.Stop();
    if (!IsSkipped()) commtest::LeakCheckedTest::TearDown();
  }

  ChildProcess server_;
  std::string url_;
};

// CTS follows RTS and DSR follows DTR on the server's loopback; carrier is
// always on there.
TEST_F(PyserialTest, ModemLinesFollowTheLoopbackAndBytesComeBack) {
  TVaComm comm(nullptr);
  comm.SetDeviceName(url_);
  comm.SetDirectWrite(true);
  comm.SetMonitorEvents(commtest::kAllEvents);
  comm.Buffers()->SetReadSize(65536);
  std::vector<std::string> log;
  auto note = [&log](const char* name) { return [&log, name](TObject*) { log.push_back(name); }; };
  comm.SetOnCts(note("cts"));
  comm.SetOnDsr(note("dsr"));
  comm.SetOnRing(note("ring"));
  comm.SetOnRlsd(note("rlsd"));
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  TVaFlowControl lines;
  lines.SetControlDtr(dtrEnabled);
  lines.SetControlRts(rtsEnabled);
  comm.SetFlowControl(&lines);
  comm.Open();
  // DTR and RTS come on with the line settings.
  ASSERT_TRUE(commtest::PumpUntil([&] { return comm.ModemLineSet(1) && comm.ModemLineSet(2) && comm.ModemLineSet(4); },
                                  5000));
  EXPECT_FALSE(comm.ModemLineSet(3));
  commtest::PumpFor(100);
  log.clear();

  struct Step {
    const char* what;
    void (*act)(TVaComm&);
    const char* event;
    int line;
    bool on;
  };
  const Step steps[] = {
      {"RTS off", [](TVaComm& c) { c.SetRtsLine(false); }, "cts", 1, false},
      {"DTR off", [](TVaComm& c) { c.SetDtrLine(false); }, "dsr", 2, false},
      {"RTS on", [](TVaComm& c) { c.SetRtsLine(true); }, "cts", 1, true},
      {"DTR on", [](TVaComm& c) { c.SetDtrLine(true); }, "dsr", 2, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(comm);
    EXPECT_TRUE(commtest::PumpUntil([&] { return !log.empty(); }, 3000));
    commtest::PumpFor(50);
    EXPECT_EQ(log, std::vector<std::string>{s.event});
    EXPECT_EQ(comm.ModemLineSet(s.line), s.on);
    log.clear();
  }

  std::string out = commtest::RandomBytes(65536 - 256, 71);
  for (int v = 0; v < 256; ++v) out.push_back(char(v));
  EXPECT_TRUE(comm.SendString(out));
  EXPECT_TRUE(commtest::PumpUntil([&] { return got.size() >= out.size(); }, 20000)) << got.size();
  EXPECT_EQ(got.size(), out.size());
  EXPECT_TRUE(got == out) << "the loopback gave other bytes";
  comm.Close();
}

}  // namespace
