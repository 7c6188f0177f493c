// Receiving, line status and line control on virtual devices: what is read
// and when nothing is, the status queries, the modem lines, the four line
// setters with their refusals, and the errors of the device calls behind
// them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "VaComm.h"
#include "comm_test_helpers.h"
#include "virtual_device.h"

namespace {

using platform::CommPort;
using platform::VirtualDevice;
using vatest::RaisesCommError;

// Serves as the full mask in this file: it selects the lines to override on a virtual device, and
// it filters a peer's modem status down to these four bits before comparing.
const DWORD kAllLines = MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;
// DTR has one refusing mode and RTS has two. The texts are the expected exception messages, so a
// change of wording in the component has to be repeated here.
const char* const kDtrRefused = "DTR line updates not allowed when flowcontrol is set to Handshake.";
const char* const kRtsRefused = "RTS line updates not allowed when flowcontrol is set to Handshake or Toggle.";

// A port without threads on a virtual device: nothing but the test reads it.
class ReceiveLines : public ::testing::Test {
 protected:
  // The empty event set and direct writes are chosen before Open, so the port comes up without the
  // threads that would otherwise compete with the test for the device. Each test passes a device
  // name of its own, which keeps injected bytes and planted failures from reaching another test.
  void OpenOn(const std::string& device) {
    comm_.SetDeviceName(device);
    comm_.SetMonitorEvents(TVaCommEvents{});
    comm_.SetDirectWrite(true);
    comm_.Open();
    ASSERT_TRUE(comm_.Active());
  }

  // Whether another thread can take the read lock (a status query) now.
  bool ReadLockFree() {
    // The query runs on a second thread because the test's own thread might be let into a lock it
    // still holds. A query that raises also counts as finished: the exception stays in the future,
    // and only completion is looked at.
    auto query = std::async(std::launch::async, [this] {
      TVaCommStatus s;
      comm_.QueryStatus(s);
    });
    return query.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }

  // The test framework builds a new fixture for each test, so every test starts with a closed port
  // and default flow control.
  TVaComm comm_{nullptr};
};

// ---------------------------------------------------------------------------
// Receiving

TEST_F(ReceiveLines, ReceiveStringWithNothingWaitingMakesNoRead) {
  OpenOn("loop401");
  VirtualDevice dev = VirtualDevice::Get("loop401");
  // The failure is planted for a single read. If ReceiveString read from the empty queue it would
  // use the failure up, and the ReceiveBytes call further down would then succeed instead of
  // raising error 31, the value of ERROR_GEN_FAILURE.
  dev.FailCall(CommPort::Call::Read, ERROR_GEN_FAILURE, 1);
  EXPECT_EQ(comm_.ReceiveString(), "");
  // The failure planted for the next read is still there: no read was made.
  char buf[4];
  EXPECT_TRUE(RaisesCommError([&] { comm_.ReceiveBytes(buf, 4); },
                              "Read error (31), " + SysErrorMessage(31)));
  EXPECT_TRUE(ReadLockFree()) << "the failed read must release the read lock";
}

TEST_F(ReceiveLines, ReceiveStringReturnsExactlyTheWaitingBytes) {
  OpenOn("loop402");
  VirtualDevice dev = VirtualDevice::Get("loop402");
  // The length is given explicitly because the literal holds a NUL; without it the string would
  // end after "a" and have one byte instead of five.
  const std::string bytes("a\0b\xFF\x11", 5);  // NUL, 0xFF and XON are data here
  ASSERT_EQ(dev.InjectRx(bytes), 5u);
  EXPECT_EQ(comm_.BytesWaiting(), 5);
  EXPECT_EQ(comm_.ReceiveString(), bytes);
  EXPECT_EQ(comm_.BytesWaiting(), 0);
  EXPECT_EQ(comm_.ReceiveString(), "");
}

TEST_F(ReceiveLines, ReceiveBytesTakesAtMostCount) {
  OpenOn("loop403");
  VirtualDevice dev = VirtualDevice::Get("loop403");
  ASSERT_EQ(dev.InjectRx("abcdef"), 6u);
  char buf[8];
  // The filler makes an overrun visible: after a read of 4 the fifth byte must still be '-'.
  std::memset(buf, '-', sizeof buf);
  // A count of 0 must consume nothing, which the next read proves by still starting at "a".
  EXPECT_EQ(comm_.ReceiveBytes(buf, 0), 0);
  EXPECT_EQ(comm_.ReceiveBytes(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 5), "abcd-");
  EXPECT_EQ(comm_.BytesWaiting(), 2);
  // Asks for 8 with 2 waiting: the read returns the short count rather than waiting for six more
  // bytes.
  EXPECT_EQ(comm_.ReceiveBytes(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(comm_.ReceiveBytes(buf, 8), 0) << "nothing left: the read ends at once with 0";
}

// ---------------------------------------------------------------------------
// A closed port

TEST(ClosedPort, NeitherRaisesNorCallsTheDevice) {
  VirtualDevice dev = VirtualDevice::Get("loop404");
  struct Case {
    const char* name;
    bool openedBefore;
  };
  for (const Case& k : {Case{"never opened", false}, Case{"closed again", true}}) {
    SCOPED_TRACE(k.name);
    TVaComm c(nullptr);
    c.SetDeviceName("loop404");
    c.SetMonitorEvents(TVaCommEvents{});
    if (k.openedBefore) {
      c.Open();
      c.Close();
    }
    // Drops what Open and Close may have left in the device's record, so the check of the escapes
    // at the end covers only the calls made on the closed port.
    dev.ResetObservations();
    SetLastError(4711);  // any device call on a closed port would replace it

    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(c.ReceiveBytes(buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
    EXPECT_EQ(c.ReceiveString(), "");
    TVaCommStatus status;
    // Starts from a non-zero pattern, so a field that QueryStatus leaves untouched fails the
    // comparison with the zeroed status.
    std::memset(&status, 0xA5, sizeof status);
    c.QueryStatus(status);
    EXPECT_EQ(status.Errors, 0u);
    const TVaCommStatus zero{};
    EXPECT_EQ(std::memcmp(&status, &zero, sizeof status), 0) << "the hold flags too";
    EXPECT_EQ(status.ComStat.cbInQue, 0u);
    EXPECT_EQ(status.ComStat.cbOutQue, 0u);
    EXPECT_EQ(c.BytesWaiting(), 0);
    // Covers the four valid lines, 1 to 4, and the numbers just outside them, 0 and 5.
    for (int line = 0; line <= 5; ++line) EXPECT_FALSE(c.ModemLineSet(line)) << line;
    EXPECT_NO_THROW(c.SetDtrLine(true));
    EXPECT_NO_THROW(c.SetRtsLine(false));
    EXPECT_NO_THROW(c.SetBreakState(true));
    EXPECT_NO_THROW(c.SetXonState(false));

    EXPECT_EQ(GetLastError(), 4711u);
    EXPECT_TRUE(dev.Escapes().empty());
  }
}

// ---------------------------------------------------------------------------
// Line status

TEST_F(ReceiveLines, BytesWaitingDropsPendingLineErrors) {
  OpenOn("loop405");
  VirtualDevice dev = VirtualDevice::Get("loop405");
  TVaCommStatus status;

  // The first round is the control: it shows that an injected error does reach QueryStatus, and
  // that reading it clears it. Without that, the zero expected in the second round would prove
  // nothing.
  dev.InjectLineError(CE_FRAME);
  ASSERT_EQ(dev.InjectRx("xyz"), 3u);
  comm_.QueryStatus(status);
  EXPECT_EQ(status.Errors, CE_FRAME) << "without BytesWaiting the error is reported";
  EXPECT_EQ(status.ComStat.cbInQue, 3u);
  comm_.QueryStatus(status);
  EXPECT_EQ(status.Errors, 0u) << "and only once";

  // The error has to be injected again because the first round consumed it. The three bytes were
  // never read, so they are still counted.
  dev.InjectLineError(CE_FRAME);
  EXPECT_EQ(comm_.BytesWaiting(), 3);
  comm_.QueryStatus(status);
  EXPECT_EQ(status.Errors, 0u) << "BytesWaiting took the pending error out of the device";
  EXPECT_EQ(status.ComStat.cbInQue, 3u);
}

TEST_F(ReceiveLines, ModemLineSetReadsOneStatusBitEach) {
  OpenOn("loop406");  // DTR and RTS are off: the plug shows no line on its own
  VirtualDevice dev = VirtualDevice::Get("loop406");
  struct Case {
    const char* name;
    DWORD on;
  };
  const Case cases[] = {
      {"none", 0},          {"CTS", MS_CTS_ON},   {"DSR", MS_DSR_ON}, {"RING", MS_RING_ON},
      {"RLSD", MS_RLSD_ON}, {"all", kAllLines},   {"DSR and RLSD", MS_DSR_ON | MS_RLSD_ON},
  };
  const DWORD bitOfLine[5] = {0, MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask names all four lines in every case, so a line switched on by one case does not stay
    // on in the next.
    dev.OverrideModemLines(kAllLines, c.on);
    for (int line = 1; line <= 4; ++line) EXPECT_EQ(comm_.ModemLineSet(line), (c.on & bitOfLine[line]) != 0) << line;
    EXPECT_FALSE(comm_.ModemLineSet(0));
    EXPECT_FALSE(comm_.ModemLineSet(5));
  }
}

// ---------------------------------------------------------------------------
// Line control

TEST_F(ReceiveLines, LineSettersSendTheirEscapeFunctions) {
  OpenOn("loop407");
  VirtualDevice dev = VirtualDevice::Get("loop407");
  struct Case {
    const char* name;
    std::function<void(TVaComm&)> flow;
    std::function<void(TVaComm&)> call;
    DWORD escape;
  };
  // Leaves flow control as the cases before it set it, since all of them share one port. "DTR
  // off", for example, runs with dtrEnabled from the case above it, so reordering the table
  // changes what is tested.
  const auto none = [](TVaComm&) {};
  const Case cases[] = {
      {"DTR on, dtrDisabled", none, [](TVaComm& c) { c.SetDtrLine(true); }, SETDTR},
      {"DTR on, dtrEnabled", [](TVaComm& c) { c.FlowControl()->SetControlDtr(dtrEnabled); },
       [](TVaComm& c) { c.SetDtrLine(true); }, SETDTR},
      {"DTR off", none, [](TVaComm& c) { c.SetDtrLine(false); }, CLRDTR},
      {"RTS on", none, [](TVaComm& c) { c.SetRtsLine(true); }, SETRTS},
      {"RTS off, rtsEnabled", [](TVaComm& c) { c.FlowControl()->SetControlRts(rtsEnabled); },
       [](TVaComm& c) { c.SetRtsLine(false); }, CLRRTS},
      {"RTS off, rtsDisabled", [](TVaComm& c) { c.FlowControl()->SetControlRts(rtsDisabled); },
       [](TVaComm& c) { c.SetRtsLine(false); }, CLRRTS},
      {"XOFF", none, [](TVaComm& c) { c.SetXonState(false); }, SETXOFF},
      {"XON", none, [](TVaComm& c) { c.SetXonState(true); }, SETXON},
      {"break on", none, [](TVaComm& c) { c.SetBreakState(true); }, SETBREAK},
      {"break off", none, [](TVaComm& c) { c.SetBreakState(false); }, CLRBREAK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.flow(comm_);
    // Comes after the flow control change, so anything that change sends to the open port is not
    // counted as the setter's escape.
    dev.ResetObservations();
    ASSERT_NO_THROW(c.call(comm_));
    // Compares the whole list: a missing, additional or different escape fails.
    EXPECT_EQ(dev.Escapes(), std::vector<DWORD>{c.escape});
  }
}

TEST_F(ReceiveLines, HandshakeRefusesLineUpdatesOpenOrClosed) {
  // Fetched before the port is opened, because the closed pass also checks that no escape was
  // recorded.
  VirtualDevice dev = VirtualDevice::Get("loop408");
  struct Case {
    const char* name;
    TVaControlDtr dtr;
    TVaControlRts rts;
    std::function<void(TVaComm&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"DTR on under dtrHandshake", dtrHandshake, rtsDisabled, [](TVaComm& c) { c.SetDtrLine(true); }, kDtrRefused},
      {"DTR off under dtrHandshake", dtrHandshake, rtsDisabled, [](TVaComm& c) { c.SetDtrLine(false); },
       kDtrRefused},
      {"RTS off under rtsToggle", dtrDisabled, rtsToggle, [](TVaComm& c) { c.SetRtsLine(false); }, kRtsRefused},
      {"RTS on under rtsHandshake", dtrDisabled, rtsHandshake, [](TVaComm& c) { c.SetRtsLine(true); }, kRtsRefused},
  };
  // First on the closed port, then on the open one.
  for (bool open : {false, true}) {
    // The port opens with the settings of the last closed case, dtrDisabled and rtsHandshake.
    if (open) OpenOn("loop408");
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (open ? ", open" : ", closed"));
      // Both controls are set in every case, and the line not under test gets a plain disabled
      // mode, so the refusal can only come from the rule of the setter being called.
      comm_.FlowControl()->SetControlDtr(c.dtr);
      comm_.FlowControl()->SetControlRts(c.rts);
      dev.ResetObservations();
      EXPECT_TRUE(RaisesCommError([&] { c.call(comm_); }, c.message));
      EXPECT_TRUE(dev.Escapes().empty()) << "nothing is sent";
    }
  }
}

TEST_F(ReceiveLines, LoopbackPlugShowsTheOutputLines) {
  OpenOn("loop409");
  struct Step {
    const char* name;
    std::function<void(TVaComm&)> call;
    bool cts, dsr, ring, rlsd;
  };
  // The steps build on each other. RTS drives CTS alone, while DTR drives DSR, RING and RLSD
  // together: after the second step all four are on, and switching RTS off then clears only CTS.
  const Step steps[] = {
      {"RTS on", [](TVaComm& c) { c.SetRtsLine(true); }, true, false, false, false},
      {"DTR on", [](TVaComm& c) { c.SetDtrLine(true); }, true, true, true, true},
      {"RTS off", [](TVaComm& c) { c.SetRtsLine(false); }, false, true, true, true},
      {"DTR off", [](TVaComm& c) { c.SetDtrLine(false); }, false, false, false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.call(comm_);
    EXPECT_EQ(comm_.ModemLineSet(1), s.cts);
    EXPECT_EQ(comm_.ModemLineSet(2), s.dsr);
    EXPECT_EQ(comm_.ModemLineSet(3), s.ring);
    EXPECT_EQ(comm_.ModemLineSet(4), s.rlsd);
  }
}

TEST_F(ReceiveLines, NullModemPeerSeesBreakAndLines) {
  OpenOn("pair401a");
  VirtualDevice self = VirtualDevice::Get("pair401a");
  VirtualDevice peer = VirtualDevice::Get("pair401b");
  comm_.SetRtsLine(true);
  comm_.SetBreakState(true);
  // RTS at this end arrives as CTS at the other. DTR was never raised, so the peer's remaining
  // three lines must be off.
  EXPECT_EQ(peer.ModemStatus() & kAllLines, MS_CTS_ON);
  // The break is checked on the sending end's own output lines, not through the peer.
  EXPECT_TRUE(self.OutputLines().breakOn);
  comm_.SetBreakState(false);
  EXPECT_FALSE(self.OutputLines().breakOn);
}

// ---------------------------------------------------------------------------
// Failing device calls

TEST_F(ReceiveLines, FailingDeviceCallsAreReportedWithTheirCode) {
  OpenOn("loop410");
  VirtualDevice dev = VirtualDevice::Get("loop410");
  // These bytes are injected once for the whole table. The "ReceiveString, read" case depends on
  // them, because with an empty queue no read is made and its planted failure would not be met.
  ASSERT_EQ(dev.InjectRx("abc"), 3u);
  struct Case {
    const char* name;
    CommPort::Call call;
    DWORD error;
    std::function<void(TVaComm&)> action;
    std::string message;
  };
  // ReceiveString appears twice because it makes two device calls, the status query and then the
  // read, and each reports its own message. The number in parentheses is the decimal value of the
  // planted code, such as 1117 for ERROR_IO_DEVICE.
  const Case cases[] = {
      {"BytesWaiting", CommPort::Call::ClearError, ERROR_GEN_FAILURE, [](TVaComm& c) { c.BytesWaiting(); },
       "Error retrieving statistics (31), " + SysErrorMessage(31)},
      {"QueryStatus", CommPort::Call::ClearError, ERROR_IO_DEVICE,
       [](TVaComm& c) {
         TVaCommStatus s;
         c.QueryStatus(s);
       },
       "Error retrieving statistics (1117), " + SysErrorMessage(1117)},
      {"ReceiveString, status", CommPort::Call::ClearError, ERROR_GEN_FAILURE, [](TVaComm& c) { c.ReceiveString(); },
       "Error retrieving statistics (31), " + SysErrorMessage(31)},
      {"ReceiveString, read", CommPort::Call::Read, ERROR_IO_DEVICE, [](TVaComm& c) { c.ReceiveString(); },
       "Read error (1117), " + SysErrorMessage(1117)},
      {"ModemLineSet", CommPort::Call::ModemStatus, ERROR_NOT_SUPPORTED, [](TVaComm& c) { c.ModemLineSet(2); },
       "Error reading modem state (50), " + SysErrorMessage(50)},
      {"SetDtrLine", CommPort::Call::Escape, ERROR_INVALID_PARAMETER, [](TVaComm& c) { c.SetDtrLine(true); },
       "Error calling comm function (87), " + SysErrorMessage(87)},
      {"SetBreakState", CommPort::Call::Escape, ERROR_GEN_FAILURE, [](TVaComm& c) { c.SetBreakState(true); },
       "Error calling comm function (31), " + SysErrorMessage(31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One failure only: the ReadLockFree check below makes a status query itself and must not run
    // into a failure left over from this case.
    dev.FailCall(c.call, c.error, 1);
    EXPECT_TRUE(RaisesCommError([&] { c.action(comm_); }, c.message));
    // A failed call must neither close the port nor keep the read lock, otherwise the next case
    // could not run on the same port.
    EXPECT_TRUE(comm_.Active());
    EXPECT_TRUE(ReadLockFree());
  }
  EXPECT_EQ(comm_.ReceiveString(), "abc") << "the waiting bytes survived the failures";
}

}  // namespace
