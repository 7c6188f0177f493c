// The component on the real tty backend: a pseudo-terminal whose master
// plays the far end. Settings are read back through the master (TCGETS2 on
// a pty master answers with the slave's settings); only what a pty keeps is
// checked: it forces CS8, clears PARENB and has no modem lines.
//
// The kernel's termios2 is used, so <termios.h> must not be included here.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "VaComm.h"
#include "comm_harness.h"
#include "comm_test_helpers.h"
#include "device_gone.h"

namespace {

using vatest::PumpUntil;
using vatest::RaisesCommError;

class PtyPort : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use the pty
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal"; }

  // Called by each test after its own setup, because MonitorEvents and DirectWrite can only be set
  // while the port is closed. The assertion leaves this helper only; it does not end the test that
  // called it.
  void Open() {
    comm_.SetDeviceName(pty_.slave());
    comm_.Open();
    ASSERT_TRUE(comm_.Active());
  }

  // The structure starts zeroed, so after a failed ioctl the caller compares zeros and not
  // leftover stack contents, and the failure is already recorded here.
  termios2 Slave() const {
    termios2 t{};
    EXPECT_EQ(::ioctl(pty_.master(), TCGETS2, &t), 0) << std::strerror(errno);
    return t;
  }

  // Declared before the component, so it is destroyed after it: the port closes while the master
  // is still there, and a test must hang up on purpose to see the far end vanish.
  vatest::Pty pty_;
  TVaComm comm_{nullptr};
};

TEST_F(PtyPort, OpenWritesTheSettingsToTheSlave) {
  Open();
  const termios2 t = Slave();
  // The rate must show in both places, as the B1200 code in the flags and as the plain number in
  // c_ospeed.
  EXPECT_EQ(t.c_cflag & CBAUD, unsigned(B1200));
  EXPECT_EQ(t.c_ospeed, 1200u);
  EXPECT_EQ(t.c_cflag & CSIZE, unsigned(CS8));
  EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK), 0u);
  // The two characters are written even though XON/XOFF flow control is off, as the flag check
  // above shows.
  EXPECT_EQ(t.c_cc[VSTART], 17);
  EXPECT_EQ(t.c_cc[VSTOP], 19);

  // What the master reports is the slave's own view: compare with a second
  // descriptor on the slave (root may open it in spite of TIOCEXCL).
  const int fd = ::open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // Without root rights the exclusive mode of the open port makes this second open fail, so it
  // ends in a skip. The checks above have already run by then.
  if (fd < 0) GTEST_SKIP() << "cannot open the slave a second time: " << std::strerror(errno);
  termios2 direct{};
  EXPECT_EQ(::ioctl(fd, TCGETS2, &direct), 0);
  ::close(fd);
  EXPECT_EQ(direct.c_cflag, t.c_cflag);
  EXPECT_EQ(direct.c_iflag, t.c_iflag);
  EXPECT_EQ(direct.c_ospeed, t.c_ospeed);
  EXPECT_EQ(direct.c_cc[VSTART], t.c_cc[VSTART]);
}

// One port stays open through all the rows, so each row starts from the settings the previous one
// left. Bits set by one row must be taken away again by a later one.
TEST_F(PtyPort, SettingsChangedWhileOpenReachTheSlave) {
  comm_.SetMonitorEvents(TVaCommEvents{});
  Open();
  struct Case {
    const char* name;
    TVaBaudrate baud;
    int userRate;  // used when not 0
    TVaParity parity;
    TVaStopbits stop;
    bool cts;
    TVaControlRts rts;
    bool xonXoff;
    char xon, xoff;
    bool parityCheck;
    // what the slave must show
    std::uint32_t cbaud;
    unsigned speed;
    // Bits named in neither the set nor the clear mask are not checked in that row. A zero mask
    // therefore checks nothing.
    std::uint32_t cflagSet, cflagClear, iflagSet, iflagClear;
  };
  const std::uint32_t kFlow = CRTSCTS;
  const std::uint32_t kIn = IXON | IXOFF | INPCK;
  // The parities are told apart by two bits: odd is PARODD, even is neither, mark is PARODD with
  // CMSPAR, space is CMSPAR alone. PARENB is left out because a pty clears it. Rates without a
  // constant of their own appear as BOTHER, with the number in the speed fields.
  const Case cases[] = {
      {"9600", br9600, 0, paNone, sb1, false, rtsDisabled, false, 17, 19, false, B9600, 9600, 0,
       CSTOPB | PARODD | CMSPAR | kFlow, 0, kIn},
      {"14400 (no Bxxx constant)", br14400, 0, paNone, sb1, false, rtsDisabled, false, 17, 19, false, BOTHER, 14400,
       0, 0, 0, 0},
      {"256000 (no Bxxx constant)", br256000, 0, paNone, sb1, false, rtsDisabled, false, 17, 19, false, BOTHER,
       256000, 0, 0, 0, 0},
      {"user rate 31250", brUser, 31250, paNone, sb1, false, rtsDisabled, false, 17, 19, false, BOTHER, 31250, 0, 0,
       0, 0},
      {"115200", br115200, 0, paNone, sb1, false, rtsDisabled, false, 17, 19, false, B115200, 115200, 0, 0, 0, 0},
      {"two stop bits", br9600, 0, paNone, sb2, false, rtsDisabled, false, 17, 19, false, B9600, 9600, CSTOPB, 0, 0,
       0},
      {"odd parity", br9600, 0, paOdd, sb1, false, rtsDisabled, false, 17, 19, false, B9600, 9600, PARODD, CMSPAR, 0,
       INPCK},
      {"even parity", br9600, 0, paEven, sb1, false, rtsDisabled, false, 17, 19, false, B9600, 9600, 0,
       PARODD | CMSPAR, 0, 0},
      {"mark parity", br9600, 0, paMark, sb1, false, rtsDisabled, false, 17, 19, false, B9600, 9600, PARODD | CMSPAR,
       0, 0, 0},
      {"space parity", br9600, 0, paSpace, sb1, false, rtsDisabled, false, 17, 19, false, B9600, 9600, CMSPAR, PARODD,
       0, 0},
      {"cts flow", br9600, 0, paNone, sb1, true, rtsDisabled, false, 17, 19, false, B9600, 9600, kFlow, 0, 0, 0},
      {"rts handshake", br9600, 0, paNone, sb1, false, rtsHandshake, false, 17, 19, false, B9600, 9600, kFlow, 0, 0,
       0},
      {"xon/xoff with own characters", br9600, 0, paNone, sb1, false, rtsDisabled, true, 5, 6, false, B9600, 9600, 0,
       kFlow, IXON | IXOFF, INPCK},
      {"parity check", br9600, 0, paEven, sb1, false, rtsDisabled, false, 17, 19, true, B9600, 9600, 0, 0, INPCK,
       IXON | IXOFF},
      {"everything off again", br9600, 0, paNone, sb1, false, rtsDisabled, false, 17, 19, false, B9600, 9600, 0,
       CSTOPB | PARODD | CMSPAR | kFlow, 0, kIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row with a user rate calls only SetUserBaudrate, and the rate must reach the slave without
    // a call to SetBaudrate. The next row's SetBaudrate must then end the use of 31250.
    ASSERT_NO_THROW({
      if (c.userRate != 0)
        comm_.SetUserBaudrate(c.userRate);
      else
        comm_.SetBaudrate(c.baud);
      comm_.SetParity(c.parity);
      comm_.SetStopbits(c.stop);
      comm_.FlowControl()->SetOutCtsFlow(c.cts);
      comm_.FlowControl()->SetControlRts(c.rts);
      comm_.FlowControl()->SetXonXoffOut(false);  // characters first, while they may change
      comm_.FlowControl()->SetXonXoffIn(false);
      comm_.EventChars()->SetXonChar(c.xon);
      comm_.EventChars()->SetXoffChar(c.xoff);
      comm_.FlowControl()->SetXonXoffOut(c.xonXoff);
      comm_.FlowControl()->SetXonXoffIn(c.xonXoff);
      comm_.SetOptions(c.parityCheck ? TVaCommOptions{coParityCheck} : TVaCommOptions{});
    });
    const termios2 t = Slave();
    EXPECT_EQ(t.c_cflag & CBAUD, c.cbaud);
    EXPECT_EQ(t.c_ospeed, c.speed);
    // The component has one rate for both directions, so the input speed must follow the output
    // speed.
    EXPECT_EQ(t.c_ispeed, c.speed);
    // Comparing with the mask itself requires all its bits: for mark parity, PARODD without CMSPAR
    // would fail.
    EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
    EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
    EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
    EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
    EXPECT_EQ(t.c_cc[VSTART], std::uint8_t(c.xon));
    EXPECT_EQ(t.c_cc[VSTOP], std::uint8_t(c.xoff));
  }
}

TEST_F(PtyPort, EveryByteValueArrivesThroughReceiveString) {
  std::string received;
  comm_.SetMonitorEvents(TVaCommEvents{ceRxChar});
  // The bytes may come in several events, so each one appends what it receives.
  comm_.SetOnRxChar([&](TObject*, int) { received += comm_.ReceiveString(); });
  Open();
  std::string all;
  // The string holds the values 0 to 255 in order. NUL is the first character, so substr(1) is the
  // 255 bytes that null stripping should leave.
  for (int b = 0; b < 256; ++b) all += char(b);
  std::string withoutNul = all.substr(1);

  struct Case {
    const char* name;
    TVaCommOptions options;
    // A reference to one of the two strings above, which must outlive the table.
    const std::string& expected;
  };
  const Case cases[] = {
      {"no options: NUL is data", TVaCommOptions{}, all},
      {"null strip", TVaCommOptions{coNullStrip}, withoutNul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comm_.SetOptions(c.options);
    // Emptied before the write, or bytes of the previous case would count towards this one.
    received.clear();
    ASSERT_TRUE(pty_.Write(all));
    EXPECT_TRUE(PumpUntil([&] { return received.size() >= c.expected.size(); }, 3000));
    PumpUntil([] { return false; }, 100);  // anything extra would show up now
    // The text must match exactly. A terminal in its usual line mode would act on some of these
    // bytes, such as 3 or 4, and translate 13, so this also shows that the open port passes data
    // through raw.
    EXPECT_EQ(received, c.expected);
  }
}

TEST_F(PtyPort, LineControlOnAPtyWithoutModemLines) {
  comm_.SetMonitorEvents(TVaCommEvents{});
  Open();
  const char* const kNotSupported = "Error calling comm function (50), The request is not supported";
  struct Case {
    const char* name;
    std::function<void(TVaComm&)> call;
    const char* message;  // nullptr: works
  };
  // DTR and RTS need modem lines, so they fail with 50; break and the XON state do not. The order
  // matters: break off and XON come last, which leaves the port able to send for the check further
  // down.
  const Case cases[] = {
      {"DTR on", [](TVaComm& c) { c.SetDtrLine(true); }, kNotSupported},
      {"DTR off", [](TVaComm& c) { c.SetDtrLine(false); }, kNotSupported},
      {"RTS on", [](TVaComm& c) { c.SetRtsLine(true); }, kNotSupported},
      {"break on", [](TVaComm& c) { c.SetBreakState(true); }, nullptr},
      {"break off", [](TVaComm& c) { c.SetBreakState(false); }, nullptr},
      {"XOFF", [](TVaComm& c) { c.SetXonState(false); }, nullptr},
      {"XON", [](TVaComm& c) { c.SetXonState(true); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message != nullptr) {
      EXPECT_TRUE(RaisesCommError([&] { c.call(comm_); }, c.message));
    } else {
      EXPECT_NO_THROW(c.call(comm_));
    }
  }
  // No modem lines: all read as off, without an error.
  for (int line = 1; line <= 4; ++line) EXPECT_FALSE(comm_.ModemLineSet(line)) << line;
  // After XON the port sends again (through its write thread).
  EXPECT_TRUE(comm_.SendString("ok"));
  std::string out;
  // The zero timeout of poll keeps the read from blocking, so the pump goes on running. The two
  // bytes may arrive in separate reads and are collected until both are there.
  EXPECT_TRUE(PumpUntil([&] {
    pollfd p{pty_.master(), POLLIN, 0};
    char buf[8];
    if (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n > 0) out.append(buf, std::size_t(n));
    }
    return out.size() >= 2;
  }));
  EXPECT_EQ(out, "ok");
}

TEST_F(PtyPort, SecondComponentFindsTheSlaveBusy) {
  // With no events monitored only the write thread runs; the test needs the open handle and
  // nothing more.
  comm_.SetMonitorEvents(TVaCommEvents{});
  Open();
  TVaComm second(nullptr);
  second.SetDeviceName(pty_.slave());
  EXPECT_TRUE(RaisesCommError([&] { second.Open(); },
                              "Can't open specified device " + pty_.slave() + " (Error 5, Access is denied)"));
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(comm_.Active());
}

TEST_F(PtyPort, FarEndGoneThenTheSlaveIsNotFound) {
  Open();  // with its threads: they must cope with the device going away
  const std::string slave = pty_.slave();
  // Called while the master is still open. The last check needs the slave's name to lead nowhere,
  // which a new pty with the same number would spoil.
  ASSERT_TRUE(pty_.KeepNumber());
  pty_.CloseMaster();
  // The hang-up need not be visible at once, so BytesWaiting may succeed for a while. The loop
  // ends with the first error, and its text is checked there.
  EXPECT_TRUE(PumpUntil([&] {
    try {
      comm_.BytesWaiting();
      return false;
    } catch (const EVaCommError& e) {
      EXPECT_EQ(e.Message(),
                "Error retrieving statistics (1117), The request could not be performed because of an I/O device "
                "error");
      return true;
    }
  }));
  // Close must work without raising on a device that has gone. The same component then tries the
  // name again and fails because it is not found, not because the port is still open.
  comm_.Close();
  EXPECT_FALSE(comm_.Active());
  EXPECT_TRUE(RaisesCommError([&] { comm_.Open(); }, "Specified device not found (" + slave + ")."));
  EXPECT_FALSE(comm_.Active());
}

// The far end hangs up under an open port (as a pulled USB adapter does)
// while a queued send keeps failing.
class PtyGone : public commtest::LeakCheckedTest {};

TEST_F(PtyGone, CostsNoCpuAndTheNameNoLongerOpens) {
  vatest::Pty term;
  ASSERT_TRUE(term.ok() && term.KeepNumber()) << "no pseudo-terminal";
  // The helper receives the far end's two actions as callbacks: writing four bytes to the port,
  // and hanging up. Both stay here because only this test holds the master.
  commtest::ExpectGoneDeviceCostsNoCpu(
      term.slave(), [&](TVaComm&) { ASSERT_EQ(::write(term.master(), "ping", 4), 4); }, [&] { term.CloseMaster(); });
}

// ---------------------------------------------------------------------------
// Device names that lead to a pty

TEST(PtyNames, FullPathOpensThatDeviceWhateverThePortNumber) {
  vatest::Pty pty;
  ASSERT_TRUE(pty.ok());
  TVaComm c(nullptr);
  c.SetDeviceName(pty.slave());
  c.SetPortNum(7);
  c.SetMonitorEvents(TVaCommEvents{});
  EXPECT_EQ(c.DeviceFileName(), pty.slave());
  c.Open();
  ASSERT_TRUE(c.Active());
  ASSERT_TRUE(pty.Write("ping"));
  // No event is monitored and so nothing takes the bytes out of the queue. Waiting for the count
  // of 4 lets the single ReceiveString below return the whole word.
  EXPECT_TRUE(PumpUntil([&] { return c.BytesWaiting() == 4; }));
  EXPECT_EQ(c.ReceiveString(), "ping");
}

TEST(PtyNames, ComNumberMappedToAPty) {
  vatest::Pty pty;
  ASSERT_TRUE(pty.ok());
  vatest::ScopedEnv mapping("VACOMM_COM4", pty.slave());  // set before anything opens COM4
  TVaComm c(nullptr);
  c.SetPortNum(4);
  c.SetMonitorEvents(TVaCommEvents{});
  // The component still reports the COM name; the pty behind it appears only when the port is
  // opened.
  EXPECT_EQ(c.DeviceFileName(), "COM4");
  c.Open();
  ASSERT_TRUE(c.Active());
  ASSERT_TRUE(pty.Write("hi"));
  EXPECT_TRUE(PumpUntil([&] { return c.BytesWaiting() == 2; }));
  c.Close();
}

TEST(PtyNames, BusyDeviceIsRefusedWithTheNameItWasOpenedBy) {
  vatest::Pty pty;
  ASSERT_TRUE(pty.ok());
  // A name with a '%' in it, as the user's file system may have.
  const std::string link = "/tmp/va%pty-" + std::to_string(::getpid());
  ::unlink(link.c_str());
  // symlink fails if the name exists, hence the unlink before it. The process id in the name keeps
  // test runs at the same time apart.
  ASSERT_EQ(::symlink(pty.slave().c_str(), link.c_str()), 0);
  std::string linkPattern;  // the same name as a DeviceName: '%' doubled
  // Formatting turns each doubled sign back into one, so "va%%pty" opens "va%pty". The expected
  // message uses the single form.
  for (char ch : link) linkPattern += ch == '%' ? std::string("%%") : std::string(1, ch);

  TVaComm holder(nullptr);
  holder.SetDeviceName(pty.slave());
  holder.SetMonitorEvents(TVaCommEvents{});
  holder.Open();
  ASSERT_TRUE(holder.Active());
  TVaComm second(nullptr);
  second.SetDeviceName(linkPattern);
  // Both names lead to the same slave, but the message must show the link and not the path it
  // resolves to.
  EXPECT_TRUE(
      RaisesCommError([&] { second.Open(); }, "Can't open specified device " + link + " (Error 5, Access is denied)"));
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(holder.Active());
  ::unlink(link.c_str());
}

// Echo traffic, as fast as it goes, then nothing: the threads' short spins
// during the traffic must end with it, so that the open port is idle again.
TEST_F(PtyPort, EchoTrafficThenIdleCostsNothing) {
  std::size_t got = 0;
  // SendBytes then writes from the calling thread and there is no write thread, so a trip runs
  // through this thread, the echo thread and the event thread.
  comm_.SetDirectWrite(true);
  comm_.SetOnRxChar([&](TObject*, int) { got += comm_.ReceiveString().size(); });
  Open();
  // Atomic because this thread sets it while the echo thread reads it.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[256];
    while (!stop) {
      pollfd p{pty_.master(), POLLIN, 0};
      // The timeout lets the loop look at stop again about five times a second, so join returns
      // soon. Between those looks the thread sleeps in poll and adds almost nothing to the CPU
      // time measured below.
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n <= 0 || ::write(pty_.master(), buf, std::size_t(n)) != n) break;
    }
  });
  constexpr std::size_t kTrips = 300;
  for (std::size_t i = 0; i < kTrips; ++i) {
    // The value wraps after 255, so trip 256 sends 0 again; 300 trips cover each byte value at
    // least once.
    const char c = char(i);
    ASSERT_EQ(comm_.SendBytes(&c, 1), 1);
    // The next byte goes out only when this one is back, so there is never more than one on its
    // way.
    ASSERT_TRUE(PumpUntil([&] { return got == i + 1; }, 2000)) << "trip " << i;
  }
  // A short settling time, so that the end of the last trip does not count as idle time.
  PumpUntil([] { return false; }, 20);
  timespec a{}, b{};
  // This clock adds up the CPU time of all threads in the process, so a spinning event thread
  // shows even while this one sleeps.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  PumpUntil([] { return false; }, 1000);  // the main thread waits as an event loop would
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  // The nanosecond part may be negative and still comes out right: from 1.99 s to 2.01 s is 1000 -
  // 980 = 20 ms.
  const double cpuMs = double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
  stop = true;
  echo.join();
  // Checked after the idle second, so a byte delivered twice or late would have been counted by
  // now.
  EXPECT_EQ(got, kTrips) << "no byte more, none less";
  // 50 ms in a second is 5 percent of one core; a thread that kept spinning would use up to 1000
  // ms.
  EXPECT_LT(cpuMs, 50.0) << "CPU over the idle second after the traffic";
  std::printf("  CPU over 1 s after %zu echo trips: %.2f ms\n", kTrips, cpuMs);
}

}  // namespace
