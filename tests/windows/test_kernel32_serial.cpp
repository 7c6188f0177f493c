// The component on the real kernel32 and its serial driver (Windows only).
//
// The ports come from the environment, set by whoever mapped them (under
// Wine, scripts/test-windows.sh maps them to socat ptys):
//   VA_KERNEL32_PAIR=a,b   COMa and COMb are the two ends of one cable
//   VA_KERNEL32_LOOP=n     what is sent on COMn comes back on it
//   VA_KERNEL32_MODEM_LINES=emulated|none
//                          whether the driver sees modem lines (a pty has
//                          none; the runner's test-only shim answers for
//                          them); the NoModemLines cases run with "none"
// The tests open no other port.
//
// Where Wine 8 behaves differently from Windows, the case says so by name
// (WineDifference) and expects Wine's behaviour under Wine, Windows' own
// elsewhere: a Wine that is fixed fails the case, and shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "comm_test_helpers.h"
#include "win32.h"

namespace {

using commtest::NowMs;
using commtest::PumpFor;
using commtest::PumpUntil;

constexpr std::size_t kMiB = 1024 * 1024;

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Ports {
  int a = 0, b = 0, loop = 0;
  std::string modemLines;
};

Ports MappedPorts() {
  Ports p;
  if (const char* pair = std::getenv("VA_KERNEL32_PAIR")) std::sscanf(pair, "%d,%d", &p.a, &p.b);
  if (const char* loop = std::getenv("VA_KERNEL32_LOOP")) p.loop = std::atoi(loop);
  if (const char* lines = std::getenv("VA_KERNEL32_MODEM_LINES")) p.modemLines = lines;
  return p;
}

std::string Com(int n) { return "COM" + std::to_string(n); }

// Counts the event thread's wake-ups: the display hears of every one.
class WakeCounter : public TVaDisplay {
 public:
  WakeCounter() : TVaDisplay(nullptr) {}
  void CommEvent(TVaCustomComm*) override { ++count; }
  int count = 0;
};

// The component, with its handle for reading back what the driver keeps.
class Port : public TVaComm {
 public:
  explicit Port(int n) : TVaComm(nullptr) { SetPortNum(n); }
  HANDLE Handle() const { return FPortHandle.load(); }
  DWORD EventThreadId() const { return FEventThread != nullptr ? DWORD(FEventThread->Finished()->tid.load()) : 0; }
};

// The processor time one thread has used, in milliseconds (-1 when it
// cannot be read).
double ThreadCpuMs(DWORD id) {
  const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (thread == nullptr) return -1;
  FILETIME created, exited, kernel, user;
  const BOOL ok = ::GetThreadTimes(thread, &created, &exited, &kernel, &user);
  ::CloseHandle(thread);
  if (!ok) return -1;
  const auto ticks = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return double(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns units
}

// A raw kernel32 handle on a port: reads wait for all their bytes, writes
// for their end. Used from helper threads as the far end of a cable.
class RawEnd {
 public:
  explicit RawEnd(const std::string& name) {
    h_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return;
    SetupComm(h_, 65536, 65536);
    COMMTIMEOUTS t{0, 0, 0, 0, 0};
    SetCommTimeouts(h_, &t);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h_, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = 0;
    SetCommState(h_, &dcb);
    readEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    writeEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~RawEnd() {
    Close();
    if (readEvent_ != nullptr) CloseHandle(readEvent_);
    if (writeEvent_ != nullptr) CloseHandle(writeEvent_);
  }
  void Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  RawEnd(const RawEnd&) = delete;
  RawEnd& operator=(const RawEnd&) = delete;

  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return h_; }

  // Reads exactly n bytes (fewer when the read fails), counting them in
  // *progress as they come.
  std::string Read(std::size_t n, std::atomic<std::size_t>* progress = nullptr) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      OVERLAPPED ov{};
      ov.hEvent = readEvent_;
      DWORD done = 0;
      const DWORD want = DWORD(std::min<std::size_t>(n - got, 4096));
      if (!ReadFile(h_, &out[got], want, &done, &ov) &&
          (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h_, &ov, &done, TRUE)))
        break;
      got += done;
      if (progress != nullptr) *progress = got;
    }
    out.resize(got);
    return out;
  }

  // Writes all of data in pieces; returns the bytes written.
  std::size_t Write(const std::string& data, std::size_t piece = 4096) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      OVERLAPPED ov{};
      ov.hEvent = writeEvent_;
      DWORD done = 0;
      const DWORD n = DWORD(std::min(piece, data.size() - sent));
      if (!WriteFile(h_, data.data() + sent, n, &done, &ov) &&
          (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h_, &ov, &done, TRUE)))
        break;
      sent += done;
    }
    return sent;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  HANDLE readEvent_ = nullptr;
  HANDLE writeEvent_ = nullptr;
};

// A raw port with a WaitCommEvent pending on it.
class PendingWait {
 public:
  explicit PendingWait(const std::string& name) : port_(name) {
    event_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ov_.hEvent = event_;
  }
  // The wait may still write its mask word and record until it has ended:
  // close the port and wait for that before they go.
  ~PendingWait() {
    port_.Close();
    ::WaitForSingleObject(event_, 5000);
    CloseHandle(event_);
  }
  RawEnd& port() { return port_; }
  OVERLAPPED* ov() { return &ov_; }
  DWORD mask = 0xDEAD;

  // Starts the wait; true when it is pending.
  bool Start(DWORD events) {
    if (!SetCommMask(port_.handle(), events)) return false;
    return !WaitCommEvent(port_.handle(), &mask, &ov_) && GetLastError() == ERROR_IO_PENDING;
  }
  bool EndsWithin(DWORD ms) { return ::WaitForSingleObject(event_, ms) == WAIT_OBJECT_0; }

 private:
  RawEnd port_;
  HANDLE event_ = nullptr;
  OVERLAPPED ov_{};
};

class Kernel32Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = MappedPorts();
    ASSERT_TRUE(ports_.a > 0 && ports_.b > 0 && ports_.loop > 0)
        << "set VA_KERNEL32_PAIR and VA_KERNEL32_LOOP to COM ports mapped for this test";
    ASSERT_TRUE(ports_.modemLines == "emulated" || ports_.modemLines == "none") << "set VA_KERNEL32_MODEM_LINES";
  }
  bool ModemLines() const { return ports_.modemLines == "emulated"; }

  Ports ports_;
};

class Kernel32SerialLines : public Kernel32Serial {
 protected:
  void SetUp() override {
    Kernel32Serial::SetUp();
    // The runner runs the suite once with modem lines and once without:
    // each case runs in the one it is for.
    if (!HasFatalFailure() && !ModemLines()) GTEST_SKIP() << "this case needs the driver to see modem lines";
  }
};

// ---------------------------------------------------------------------------
// Data

// 1 MiB each way at once through the cable: the component on one end, a
// raw handle on the other. Every byte arrives, in order.
TEST_F(Kernel32SerialLines, MebibyteEachWayByteExact) {
  commtest::Watchdog dog(120, "1 MiB each way");
  const std::string out = commtest::RandomBytes(kMiB, 1);
  const std::string in = commtest::RandomBytes(kMiB, 2);
  RawEnd remote(Com(ports_.b));
  ASSERT_TRUE(remote.ok()) << GetLastError();

  Port comm(ports_.a);
  comm.SetBaudrate(br115200);
  comm.Buffers()->SetReadSize(65536);
  comm.Buffers()->SetWriteSize(65536);  // the write queue: room for more than one piece
  std::string got;
  got.reserve(kMiB);
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();
  ASSERT_TRUE(comm.Active());

  const double t0 = NowMs();
  std::string remoteGot;
  std::size_t remoteSent = 0;
  std::atomic<std::size_t> remoteProgress{0};
  std::thread reader([&] { remoteGot = remote.Read(kMiB, &remoteProgress); });
  std::thread writer([&] { remoteSent = remote.Write(in); });
  // No more in flight than the cable holds: a send that had to wait for
  // room would keep this thread from reading, and a relay that cannot
  // deliver one way may stop the other.
  bool sending = true;
  std::size_t sent = 0;
  while (sent < out.size() && sending && NowMs() - t0 < 60000) {
    if (sent - remoteProgress < 16384) {
      try {
        sending = comm.SendString(out.substr(sent, 4096));
      } catch (const EVaCommError& e) {
        ADD_FAILURE() << "after " << sent << " bytes: " << e.Message();
        sending = false;
      }
      sent += 4096;
    }
    platform::CheckSynchronize(sent - remoteProgress < 16384 ? 0 : 5);
  }
  EXPECT_TRUE(sending) << "a send failed";
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= in.size(); }, 60000)) << got.size();
  writer.join();
  if (remoteGot.size() < out.size() && !sending) remote.Close();  // ends the far end's read
  reader.join();
  const double seconds = (NowMs() - t0) / 1000;
  std::printf("  moved %zu bytes each way in %.1f s\n", out.size(), seconds);
  EXPECT_EQ(remoteSent, in.size());
  ASSERT_EQ(remoteGot.size(), out.size());
  EXPECT_TRUE(remoteGot == out) << "the bytes the far end received differ from those sent";
  ASSERT_EQ(got.size(), in.size());
  EXPECT_TRUE(got == in) << "the bytes the component received differ from those sent";
}

// 1 MiB through a loopback: sent in pieces and read back while it flows.
TEST_F(Kernel32SerialLines, MebibyteThroughALoopbackByteExact) {
  commtest::Watchdog dog(120, "1 MiB loopback");
  const std::string data = commtest::RandomBytes(kMiB, 3);
  Port comm(ports_.loop);
  comm.SetBaudrate(br115200);
  comm.Buffers()->SetReadSize(65536);
  comm.Buffers()->SetWriteSize(65536);
  std::string got;
  got.reserve(kMiB);
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();
  ASSERT_TRUE(comm.Active());
  const double t0 = NowMs();
  std::size_t sent = 0;
  while (sent < data.size()) {
    // No more in flight than the loop holds, so that sending never waits
    // for the receiving that only this thread does.
    if (sent - got.size() < 16384) {
      ASSERT_TRUE(comm.SendString(data.substr(sent, 4096)));
      sent += std::min<std::size_t>(4096, data.size() - sent);
    }
    platform::CheckSynchronize(sent - got.size() < 16384 ? 0 : 10);
  }
  EXPECT_TRUE(PumpUntil([&] { return got.size() >= data.size(); }, 30000)) << got.size();
  std::printf("  moved %zu bytes through the loopback in %.1f s\n", data.size(), (NowMs() - t0) / 1000);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes that came back differ from those sent";
}

// ---------------------------------------------------------------------------
// Events

// Each message the far end sends wakes the component once with EV_RXCHAR;
// with nothing arriving there is no wake-up at all.
TEST_F(Kernel32SerialLines, EachArrivalWakesTheComponentOnce) {
  RawEnd remote(Com(ports_.b));
  ASSERT_TRUE(remote.ok()) << GetLastError();
  Port comm(ports_.a);
  comm.SetMonitorEvents(TVaCommEvents{ceRxChar});
  WakeCounter wakes;
  comm.SetDisplay(&wakes);
  int rxChar = 0;
  std::string got;
  comm.SetOnRxChar([&](TObject*, int count) {
    ++rxChar;
    EXPECT_GT(count, 0);
    got += comm.ReceiveString();
  });
  comm.Open();
  ASSERT_TRUE(comm.Active());
  PumpFor(300);
  EXPECT_EQ(wakes.count, 0) << "woken with nothing arriving";

  std::string sent;
  for (int i = 0; i < 20; ++i) {
    const std::string message = "m" + std::to_string(i) + ";";
    ASSERT_EQ(remote.Write(message), message.size());
    sent += message;
    EXPECT_TRUE(PumpUntil([&] { return got == sent; }, 3000)) << got;
  }
  PumpFor(200);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(rxChar, 20);
  EXPECT_EQ(wakes.count, 20);
  comm.SetDisplay(nullptr);
}

// An open port with nothing to do costs (next to) no processor time. Under
// Wine the driver itself polls a pending WaitCommEvent every 10 ms (Wine
// difference: Windows' driver waits for the device), in a thread of its
// own; that cost is measured on a raw handle with a wait pending, pumped the
// same way, and is not the component's. The process's time swings with the
// machine's load by more than the component's share, so what is checked is
// the time of the component's own event thread, and that it hands nothing
// over.
TEST_F(Kernel32SerialLines, IdleOpenPortCostsNoCpu) {
  const auto idleCpu = [](double ms) {
    const double c0 = commtest::ProcessCpuMs();
    PumpFor(int(ms));
    return commtest::ProcessCpuMs() - c0;
  };
  constexpr double kWindow = 5000;
  double driver = 0;
  {
    PendingWait w(Com(ports_.a));
    ASSERT_TRUE(w.port().ok());
    // The mask the component sets: every event.
    ASSERT_TRUE(w.Start(0x1FFF));
    driver = idleCpu(kWindow);
  }
  WakeCounter wakes;
  Port comm(ports_.a);
  comm.SetMonitorEvents(commtest::kAllEvents);
  comm.SetDirectWrite(true);
  comm.SetDisplay(&wakes);
  comm.Open();
  ASSERT_TRUE(comm.Active());
  PumpFor(300);
  const int wakes0 = wakes.count;
  const DWORD eventThread = comm.EventThreadId();
  const double thread0 = ThreadCpuMs(eventThread);
  const double cpu = idleCpu(kWindow);
  const double thread = ThreadCpuMs(eventThread) - thread0;
  ASSERT_GE(thread0, 0) << "the event thread's times cannot be read";
  std::printf("  idle open port: %.0f ms CPU in %.0f ms (%.2f %% of a core), of it the event thread %.0f ms; a raw "
              "handle with a wait pending: %.0f ms (%.2f %%); %d wake-ups\n",
              cpu, kWindow, 100 * cpu / kWindow, thread, driver, 100 * driver / kWindow, wakes.count - wakes0);
  EXPECT_LE(thread, kWindow / 200) << "the event thread costs more than 0.5 % of a core";
  if (!UnderWine()) {
    EXPECT_LT(cpu, kWindow / 100) << "more than 1 % of a core";
  }
  EXPECT_EQ(wakes.count - wakes0, 0);
  comm.SetDisplay(nullptr);
}

// ---------------------------------------------------------------------------
// Settings

DCB StateOf(const Port& comm) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  EXPECT_TRUE(GetCommState(comm.Handle(), &dcb)) << GetLastError();
  return dcb;
}

// What the component writes, the driver keeps: read back with GetCommState.
TEST_F(Kernel32SerialLines, SettingsReadBack) {
  struct Case {
    const char* name;
    TVaBaudrate baud;
    TVaDatabits bits;
    TVaParity parity;
    TVaStopbits stop;
    bool ctsRts, xonXoff;
    DWORD rate;
    BYTE byteSize, parityValue, stopValue;
  };
  const Case cases[] = {
      {"9600 8N1", br9600, db8, paNone, sb1, false, false, 9600, 8, NOPARITY, ONESTOPBIT},
      {"19200 8N2", br19200, db8, paNone, sb2, false, false, 19200, 8, NOPARITY, TWOSTOPBITS},
      {"115200 8N1 CTS", br115200, db8, paNone, sb1, true, false, 115200, 8, NOPARITY, ONESTOPBIT},
      {"38400 8N1 XON/XOFF", br38400, db8, paNone, sb1, false, true, 38400, 8, NOPARITY, ONESTOPBIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port comm(ports_.a);
    comm.SetMonitorEvents(TVaCommEvents{});
    comm.SetBaudrate(c.baud);
    comm.SetDatabits(c.bits);
    comm.SetParity(c.parity);
    comm.SetStopbits(c.stop);
    comm.FlowControl()->SetOutCtsFlow(c.ctsRts);
    comm.FlowControl()->SetXonXoffOut(c.xonXoff);
    comm.FlowControl()->SetXonXoffIn(c.xonXoff);
    try {
      comm.Open();
    } catch (const EVaCommError& e) {
      ADD_FAILURE() << e.Message();
    }
    if (!comm.Active()) continue;
    const DCB d = StateOf(comm);
    EXPECT_EQ(d.BaudRate, c.rate);
    EXPECT_EQ(d.ByteSize, c.byteSize);
    EXPECT_EQ(d.Parity, c.parityValue);
    EXPECT_EQ(d.StopBits, c.stopValue);
    EXPECT_EQ(d.fOutxCtsFlow, c.ctsRts ? 1u : 0u);
    EXPECT_EQ(d.fOutX, c.xonXoff ? 1u : 0u);
    EXPECT_EQ(d.fInX, c.xonXoff ? 1u : 0u);
    EXPECT_EQ(d.XonChar, 17);
    EXPECT_EQ(d.XoffChar, 19);

    // Changed while open: written at once.
    try {
      comm.SetBaudrate(br4800);
    } catch (const EVaCommError& e) {
      ADD_FAILURE() << e.Message();
    }
    EXPECT_EQ(StateOf(comm).BaudRate, 4800u);
  }
}

// Wine difference: on a pty, Wine reads back neither parity nor fewer
// than eight data bits (the pty forces CS8 and clears PARENB, and Wine
// reports the terminal's settings: odd parity comes back as a value that
// is no parity at all), nor RTS handshaking (RTS_CONTROL_HANDSHAKE comes
// back as RTS_CONTROL_ENABLE; CTS output flow control is kept).
TEST_F(Kernel32SerialLines, WineDifference_ParityShortBytesAndRtsHandshakeNotReadBack) {
  struct Case {
    const char* name;
    TVaDatabits bits;
    TVaParity parity;
    bool rtsHandshake;
    BYTE byteSize, parityValue;
    DWORD rtsControl;
  };
  const Case cases[] = {
      {"8O1", db8, paOdd, false, 8, ODDPARITY, RTS_CONTROL_ENABLE},
      {"8E1", db8, paEven, false, 8, EVENPARITY, RTS_CONTROL_ENABLE},
      {"7E2", db7, paEven, false, 7, EVENPARITY, RTS_CONTROL_ENABLE},
      {"8N1 RTS handshake", db8, paNone, true, 8, NOPARITY, RTS_CONTROL_HANDSHAKE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port comm(ports_.a);
    comm.SetMonitorEvents(TVaCommEvents{});
    comm.SetDatabits(c.bits);
    comm.SetParity(c.parity);
    comm.FlowControl()->SetControlRts(c.rtsHandshake ? rtsHandshake : rtsEnabled);
    std::string refused;
    try {
      comm.Open();
    } catch (const EVaCommError& e) {
      refused = e.Message();  // Wine refuses 7 data bits on a pty
    }
    const DCB d = comm.Active() ? StateOf(comm) : DCB{};
    const bool kept = comm.Active() && d.ByteSize == c.byteSize && d.Parity == c.parityValue &&
                      d.fRtsControl == c.rtsControl;
    if (UnderWine())
      EXPECT_FALSE(kept) << "Wine now reads this back as set: update this expectation";
    else
      EXPECT_TRUE(kept) << int(d.ByteSize) << " " << int(d.Parity) << " " << d.fRtsControl;
    if (refused.empty())
      std::printf("  Wine reads %s back as %d data bits, parity %d, RTS control %lu\n", c.name, d.ByteSize, d.Parity,
                  DWORD(d.fRtsControl));
    else
      std::printf("  Wine refuses %s: %s\n", c.name, refused.c_str());
  }
}

// Every rate of TVaBaudrate is taken and read back, except (Wine
// difference) those without a POSIX rate constant (14400, 56000, 128000,
// 256000): Wine takes them but does not keep them (on a pty they read back
// as 38400).
TEST_F(Kernel32SerialLines, WineDifference_RatesWithoutAPosixConstantAreNotKept) {
  const TVaBaudrate rates[] = {br110,   br300,   br600,   br1200,  br2400,   br4800,   br9600, br14400,
                               br19200, br38400, br56000, br57600, br115200, br128000, br256000};
  const std::vector<DWORD> notKeptByWine = {14400, 56000, 128000, 256000};
  Port comm(ports_.a);
  comm.SetMonitorEvents(TVaCommEvents{});
  comm.Open();
  ASSERT_TRUE(comm.Active());
  std::string notKept;
  for (TVaBaudrate r : rates) {
    const DWORD rate = VaBaudrateValues[r];
    SCOPED_TRACE(rate);
    EXPECT_NO_THROW(comm.SetBaudrate(r));
    const DWORD back = StateOf(comm).BaudRate;
    if (back != rate) notKept += " " + std::to_string(rate) + "->" + std::to_string(back);
    const bool wineLosesIt = std::find(notKeptByWine.begin(), notKeptByWine.end(), rate) != notKeptByWine.end();
    if (UnderWine() && wineLosesIt) {
      EXPECT_NE(back, rate) << "Wine now keeps this rate: update this expectation";
    } else {
      EXPECT_EQ(back, rate);
    }
  }
  std::printf("  rates not read back:%s\n", notKept.empty() ? " none" : notKept.c_str());
}

// ---------------------------------------------------------------------------
// Open and close

// 100 open/close cycles; in every tenth the port also receives. Nothing is
// left behind.
TEST_F(Kernel32SerialLines, HundredOpenCloseCycles) {
  commtest::Watchdog dog(120, "open/close cycles");
  RawEnd remote(Com(ports_.b));
  ASSERT_TRUE(remote.ok()) << GetLastError();
  Port comm(ports_.a);
  comm.SetMonitorEvents(commtest::kAllEvents);
  const std::size_t handles0 = platform::OpenHandleCount();  // the component's own event included
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  int received = 0;
  for (int i = 0; i < 100; ++i) {
    comm.Open();
    ASSERT_TRUE(comm.Active()) << "cycle " << i;
    if (i % 10 == 0) {
      got.clear();
      ASSERT_EQ(remote.Write("c" + std::to_string(i)), ("c" + std::to_string(i)).size());
      EXPECT_TRUE(PumpUntil([&] { return got == "c" + std::to_string(i); }, 3000)) << "cycle " << i << ": " << got;
      received += got == "c" + std::to_string(i);
    }
    comm.Close();
    ASSERT_FALSE(comm.Active());
  }
  EXPECT_EQ(received, 10);
  EXPECT_TRUE(commtest::WaitForThreadCount(0, 5000));
  EXPECT_TRUE(vatest::HandlesBackTo(handles0, 5000))
      << platform::OpenHandleCount() << " handles open, " << handles0 << " before";
}

// A port closed and another opened at once on the same device (here from
// the first one's OnClose, before Close pauses): the new open may be given
// the closed handle's value, and kernel32 then cannot tell the two apart.
// Nothing of the closed port's threads may reach the new one: they are gone
// before a byte is sent, the byte wakes the new port alone, and the old port
// hears nothing.
TEST_F(Kernel32SerialLines, ReopenedHandleValueReachesNoThreadOfTheClosedPort) {
  commtest::Watchdog dog(120, "reopened handle value");
  RawEnd remote(Com(ports_.b));
  ASSERT_TRUE(remote.ok()) << GetLastError();
  const int threads0 = platform::RunningThreadCount();
  Port first(ports_.a);
  Port second(ports_.a);
  first.SetMonitorEvents(commtest::kAllEvents);
  second.SetMonitorEvents(commtest::kAllEvents);
  int firstEvents = 0;
  std::string secondGot;
  first.SetOnRxChar([&](TObject*, int) { ++firstEvents; });
  first.SetOnCts([&](TObject*) { ++firstEvents; });
  second.SetOnRxChar([&](TObject*, int) { secondGot += second.ReceiveString(); });
  HANDLE firstHandle = INVALID_HANDLE_VALUE;
  HANDLE secondHandle = INVALID_HANDLE_VALUE;
  first.SetOnClose([&](TObject*) {
    second.Open();
    secondHandle = second.Handle();
  });
  int reused = 0;
  for (int round = 0; round < 5; ++round) {
    first.Open();
    ASSERT_TRUE(first.Active());
    firstHandle = first.Handle();
    PumpFor(100);  // the event thread's wait is pending now
    first.Close();
    ASSERT_TRUE(second.Active());
    reused += secondHandle == firstHandle;
    const int secondThreads = threads0 + 2;  // its event and write threads
    EXPECT_TRUE(commtest::WaitForThreadCount(secondThreads, 5000))
        << "round " << round << ": a thread of the closed port still runs (" << platform::RunningThreadCount()
        << " threads, " << secondThreads << " expected)";
    secondGot.clear();
    const std::string message = "r" + std::to_string(round);
    ASSERT_EQ(remote.Write(message), message.size());
    EXPECT_TRUE(PumpUntil([&] { return secondGot == message; }, 5000))
        << "round " << round << ": the reopened port received '" << secondGot << "'";
    EXPECT_EQ(firstEvents, 0) << "round " << round;
    second.Close();
    ASSERT_TRUE(commtest::WaitForThreadCount(threads0, 5000)) << "round " << round;
  }
  std::printf("  the reopened port had the closed one's handle value in %d of 5 rounds\n", reused);
}

// COM10 and above open by number (the \\.\ form of the name).
TEST_F(Kernel32SerialLines, PortTenAndAboveOpensByNumber) {
  const int high = ports_.a >= 10 ? ports_.a : ports_.b;
  ASSERT_GE(high, 10) << "map one of the pair to COM10 or above";
  Port comm(high);
  comm.SetMonitorEvents(TVaCommEvents{});
  EXPECT_EQ(comm.DeviceFileName(), Com(high));
  comm.Open();
  EXPECT_TRUE(comm.Active());
}

// Wine difference: a second open of a port that is open succeeds; Windows
// refuses it (no sharing) with ERROR_ACCESS_DENIED.
TEST_F(Kernel32SerialLines, WineDifference_SecondOpenOfAnOpenPortSucceeds) {
  Port holder(ports_.a);
  holder.SetMonitorEvents(TVaCommEvents{});
  holder.Open();
  ASSERT_TRUE(holder.Active());
  Port second(ports_.a);
  second.SetMonitorEvents(TVaCommEvents{});
  if (UnderWine()) {
    EXPECT_NO_THROW(second.Open()) << "Wine now refuses a second open: update this expectation";
    EXPECT_TRUE(second.Active());
  } else {
    EXPECT_TRUE(vatest::RaisesCommError([&] { second.Open(); }, "Can't open specified device " + Com(ports_.a) +
                                                                    " (Error 5, " + SysErrorMessage(5) + ")"));
  }
  EXPECT_TRUE(holder.Active());
}

// ---------------------------------------------------------------------------
// The driver itself, where Wine differs

// Wine difference: CancelIoEx does not end a pending WaitCommEvent (it
// fails with ERROR_NOT_FOUND); the wait ends only when the handle is
// closed. On Windows it ends the wait with ERROR_OPERATION_ABORTED.
TEST_F(Kernel32SerialLines, WineDifference_CancelIoExLeavesAWaitPending) {
  PendingWait w(Com(ports_.a));
  ASSERT_TRUE(w.port().ok());
  ASSERT_TRUE(w.Start(EV_RXCHAR));
  SetLastError(0);
  const BOOL cancelled = CancelIoEx(w.port().handle(), w.ov());
  const DWORD error = GetLastError();
  DWORD done = 0;
  if (UnderWine()) {
    EXPECT_FALSE(cancelled) << "Wine now cancels a pending WaitCommEvent: update this expectation";
    EXPECT_EQ(error, DWORD(ERROR_NOT_FOUND));
    EXPECT_FALSE(w.EndsWithin(200)) << "the wait ended without the handle being closed";
    w.port().Close();
    EXPECT_TRUE(w.EndsWithin(2000)) << "closing the handle did not end the wait";
  } else {
    EXPECT_TRUE(cancelled) << error;
    EXPECT_TRUE(w.EndsWithin(2000));
    EXPECT_FALSE(GetOverlappedResult(w.port().handle(), w.ov(), &done, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  }
}

// Wine difference: SetCommMask ends a pending wait with a failure; Windows
// ends it successfully with the mask word 0.
TEST_F(Kernel32SerialLines, WineDifference_SetCommMaskFailsThePendingWait) {
  PendingWait w(Com(ports_.a));
  ASSERT_TRUE(w.port().ok());
  ASSERT_TRUE(w.Start(EV_RXCHAR));
  ASSERT_TRUE(SetCommMask(w.port().handle(), EV_RXCHAR | EV_ERR));
  ASSERT_TRUE(w.EndsWithin(2000)) << "SetCommMask left the wait pending";
  DWORD done = 0;
  SetLastError(0);
  const BOOL ok = GetOverlappedResult(w.port().handle(), w.ov(), &done, TRUE);
  if (UnderWine()) {
    EXPECT_FALSE(ok) << "Wine now ends the wait successfully: update this expectation";
    std::printf("  Wine ends the wait with error %lu, mask word 0x%lx\n", GetLastError(), w.mask);
  } else {
    EXPECT_TRUE(ok) << GetLastError();
    EXPECT_EQ(w.mask, 0u);
  }
}

// Wine difference: a read that reaches its total time-out with nothing
// received fails with ERROR_TIMEOUT (1460); Windows completes it with
// 0 bytes.
TEST_F(Kernel32SerialLines, WineDifference_ReadTimeOutFails) {
  RawEnd port(Com(ports_.a));
  ASSERT_TRUE(port.ok());
  COMMTIMEOUTS t{0, 0, 50, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port.handle(), &t));
  const HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  char buf[16];
  DWORD done = 99;
  BOOL ok = ReadFile(port.handle(), buf, sizeof buf, &done, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(port.handle(), &ov, &done, TRUE);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(event);
  if (UnderWine()) {
    EXPECT_FALSE(ok) << "Wine now completes a timed-out read: update this expectation";
    EXPECT_EQ(error, DWORD(ERROR_TIMEOUT));
  } else {
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(done, 0u);
  }
}

// ---------------------------------------------------------------------------
// A pty without modem lines (no shim): Wine's driver cannot watch the lines

class NoModemLines : public Kernel32Serial {
 protected:
  void SetUp() override {
    Kernel32Serial::SetUp();
    if (!HasFatalFailure() && ModemLines()) GTEST_SKIP() << "this case is for a driver without modem lines";
  }
};

// Wine difference: on a pty, a pending WaitCommEvent ends after about 10 ms
// with nothing to report; one whose mask holds a modem-line event fails at
// once with ERROR_NOT_SUPPORTED, and so do the modem-line calls (the pty has
// no modem lines to ask for). Windows' driver waits, and answers.
TEST_F(NoModemLines, WineDifference_WaitsEndWithNothingAndLineCallsFail) {
  ASSERT_TRUE(UnderWine()) << "a case for Wine's driver on a pty";
  commtest::Watchdog dog(30, "waits without modem lines");
  PendingWait w(Com(ports_.a));
  ASSERT_TRUE(w.port().ok());
  ::PurgeComm(w.port().handle(), PURGE_RXCLEAR);
  const double t0 = NowMs();
  EXPECT_TRUE(w.Start(EV_RXCHAR));
  EXPECT_TRUE(w.EndsWithin(1000)) << "Wine now keeps the wait pending on a pty: update this expectation";
  std::printf("  Wine ends a wait on a pty after %.0f ms, mask word 0x%lx\n", NowMs() - t0, w.mask);
  EXPECT_EQ(w.mask, 0u);

  ASSERT_TRUE(SetCommMask(w.port().handle(), EV_RXCHAR | EV_CTS));
  DWORD mask = 0;
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(WaitCommEvent(w.port().handle(), &mask, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED)) << "Wine now waits for modem lines on a pty";
  CloseHandle(ov.hEvent);

  DWORD status = 0;
  SetLastError(0);
  EXPECT_FALSE(GetCommModemStatus(w.port().handle(), &status));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  SetLastError(0);
  EXPECT_FALSE(EscapeCommFunction(w.port().handle(), SETDTR));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
}

// Even so an open idle port keeps no processor busy: the wake-ups with
// nothing to report are handed over, spaced out, and what arrives is still
// reported. (With modem-line events in the mask, Wine refuses every wait,
// see above: the port then costs nothing and reports nothing.) Each such
// wait costs Wine itself some milliseconds; that cost is measured on a raw
// handle making as many waits, spaced the same, and is not the component's.
TEST_F(NoModemLines, IdlePortStaysCheapAndStillReceives) {
  commtest::Watchdog dog(60, "idle without modem lines");
  RawEnd remote(Com(ports_.b));
  ASSERT_TRUE(remote.ok()) << GetLastError();
  const double pump0 = commtest::ProcessCpuMs();
  PumpFor(5000);
  const double pump = commtest::ProcessCpuMs() - pump0;  // what pumping alone costs, for comparison
  WakeCounter wakes;
  Port comm(ports_.a);
  comm.SetMonitorEvents(TVaCommEvents{ceRxChar, ceError});
  comm.SetDisplay(&wakes);
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();
  ASSERT_TRUE(comm.Active());
  PumpFor(2500);  // what an earlier run left is read; the empty wake-ups are spaced out by now
  got.clear();
  const int wakes0 = wakes.count;
  const double cpu0 = commtest::ProcessCpuMs();
  const double t0 = NowMs();
  PumpFor(5000);
  const double cpu = commtest::ProcessCpuMs() - cpu0;
  const double elapsed = NowMs() - t0;
  const int waits = wakes.count - wakes0;
  EXPECT_GE(waits, 1) << "the empty wake-ups are handed over";
  EXPECT_LE(waits, 10) << "empty wake-ups are not spaced out";

  const double sent = NowMs();
  ASSERT_EQ(remote.Write("late"), 4u);
  EXPECT_TRUE(PumpUntil([&] { return got == "late"; }, 3000)) << got;
  std::printf("  bytes reported %.0f ms after they were sent\n", NowMs() - sent);
  comm.SetDisplay(nullptr);
  comm.Close();

  // The same number of waits on a raw handle, each ending with nothing,
  // spread over as long a time.
  double driver = 0;
  {
    RawEnd raw(Com(ports_.a));
    ASSERT_TRUE(raw.ok()) << GetLastError();
    ASSERT_TRUE(SetCommMask(raw.handle(), EV_RXCHAR | EV_ERR));
    HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const double c0 = commtest::ProcessCpuMs();
    for (int i = 0; i < waits; ++i) {
      OVERLAPPED ov{};
      ov.hEvent = done;
      ::ResetEvent(done);
      DWORD mask = 0, n = 0;
      if (!WaitCommEvent(raw.handle(), &mask, &ov) && GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(raw.handle(), &ov, &n, TRUE);
      PumpFor(int(elapsed / waits));
    }
    driver = commtest::ProcessCpuMs() - c0;
    CloseHandle(done);
  }
  std::printf("  idle open port without modem lines: %.0f ms CPU in %.0f ms (%.2f %% of a core), %d wake-ups; "
              "as many waits on a raw handle: %.0f ms (pumping alone %.0f ms); the component's share: %.2f %%\n",
              cpu, elapsed, 100 * cpu / elapsed, waits, driver, pump, 100 * (cpu - driver) / elapsed);
  EXPECT_LT(cpu - driver, elapsed / 100) << "the component costs more than 1 % of a core";
  if (!UnderWine()) {
    EXPECT_LT(cpu - pump, elapsed / 100) << "the port costs more than 1 % of a core";
  }
}

}  // namespace
