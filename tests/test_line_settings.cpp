// Line settings: the DCB the port writes to the device (read back from a
// virtual device), the settings records and their change notices, reading
// settings from a DCB, and the device's defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VaComm.h"
#include "comm_port.h"
#include "comm_test_helpers.h"
#include "kernel.h"
#include "virtual_device.h"
#include "dcb_flags.h"

namespace {

using platform::VirtualDevice;
using vatest::RaisesCommError;

// Expected message when a buffer size or limit changes on an open port. The tests compare against
// it through RaisesCommError, so the wording must match what the component raises.
const char* const kPortOpen = "Can't perform this operation while port is open";
// Code 87 is the system's invalid parameter error. The text after the code comes from
// SysErrorMessage, so the expectation follows the platform's own wording instead of a copy of it.
const std::string kBadParameter = "Error writing dcb (87), " + SysErrorMessage(87);

// The DCB a component with all settings at their initial values writes.
DCB InitialDcb() {
  // Value initialization zeroes every field not set below, so DTR and RTS control are 0
  // (disabled), the flow flags are off and the error, EOF and event characters are 0. Tests start
  // from this DCB and change only what they expect to differ, so a changed initial value in the
  // component has to be followed here.
  DCB d{};
  d.BaudRate = 1200;
  platform::SetDcbFlags(d, platform::kDcbBinary);
  d.XonLim = 1024;
  d.XoffLim = 1024;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.XonChar = 17;
  d.XoffChar = 19;
  return d;
}

// Every field but DCBlength, which the device fills in itself.
void ExpectSameDcb(const DCB& got, const DCB& want) {
  EXPECT_EQ(got.BaudRate, want.BaudRate);
  // All bit fields are compared as one word, which also catches a flag that no test names. The
  // message prints hex so that single bits can be read off.
  EXPECT_EQ(platform::DcbFlags(got), platform::DcbFlags(want))
      << std::hex << "got 0x" << platform::DcbFlags(got) << " want 0x" << platform::DcbFlags(want);
  EXPECT_EQ(got.wReserved, want.wReserved);
  EXPECT_EQ(got.XonLim, want.XonLim);
  EXPECT_EQ(got.XoffLim, want.XoffLim);
  EXPECT_EQ(got.ByteSize, want.ByteSize);
  EXPECT_EQ(got.Parity, want.Parity);
  EXPECT_EQ(got.StopBits, want.StopBits);
  // The characters are cast to int so that a failure prints a number; values such as 17 and 19 are
  // control characters and would not be readable.
  EXPECT_EQ(int(got.XonChar), int(want.XonChar));
  EXPECT_EQ(int(got.XoffChar), int(want.XoffChar));
  EXPECT_EQ(int(got.ErrorChar), int(want.ErrorChar));
  EXPECT_EQ(int(got.EofChar), int(want.EofChar));
  EXPECT_EQ(int(got.EvtChar), int(want.EvtChar));
  EXPECT_EQ(got.wReserved1, want.wReserved1);
}

// A port on a virtual loopback plug, without threads (no events to watch,
// direct writes), so that only the settings are at work.
class LineSettings : public ::testing::Test {
 protected:
  // Everything here has to be set before Open. Tests that need a closed port, or want to change
  // settings first, call this and open the port themselves; the others use OpenOn.
  void Use(const std::string& device) {
    comm_.SetDeviceName(device);
    comm_.SetMonitorEvents(TVaCommEvents{});
    comm_.SetDirectWrite(true);
  }
  void OpenOn(const std::string& device) {
    Use(device);
    comm_.Open();
    ASSERT_TRUE(comm_.Active());
  }
  // Looks the device up by name, independently of the component. Tests keep the returned object
  // across Open and Close and read counters and the last DCB from it, so it must go on showing the
  // state of the named device.
  static VirtualDevice Dev(const std::string& name) { return VirtualDevice::Get(name); }

  // GoogleTest builds a new fixture for each test, so every test starts with a closed component at
  // its initial values. Each test also names its own loopNNN device, which keeps write counts and
  // DCBs apart.
  TVaComm comm_{nullptr};
};

// ---------------------------------------------------------------------------
// The DCB written at Open

TEST_F(LineSettings, DcbWrittenAtOpen) {
  // One row of the table: set changes a closed component, and expect makes the matching edit to
  // the initial DCB. An expect that leaves a field alone therefore asserts that the setting did
  // not disturb it.
  struct Case {
    const char* name;
    std::function<void(TVaComm&)> set;
    std::function<void(DCB&)> expect;
  };
  const Case cases[] = {
      {"initial values", [](TVaComm&) {}, [](DCB&) {}},
      {"null strip and parity check",
       [](TVaComm& c) { c.SetOptions(TVaCommOptions{coNullStrip, coParityCheck}); },
       [](DCB& d) { platform::SetDcbFlags(d, 0x803); }},
      {"rts toggle and dtr handshake",
       [](TVaComm& c) {
         // Both controls are two-bit fields in the flag word. Toggle is 3 in bits 12 and 13,
         // giving 0x3000, and handshake is 2 in bits 4 and 5, giving 0x20.
         c.FlowControl()->SetControlRts(rtsToggle);
         c.FlowControl()->SetControlDtr(dtrHandshake);
       },
       [](DCB& d) { platform::SetDcbFlags(d, 0x1 | 0x3000 | 0x20); }},
      {"every flow flag, error char option",
       [](TVaComm& c) {
         // The expected word is built bit by bit: CTS 0x4, DSR 0x8, DTR enabled 0x10, DSR
         // sensitivity 0x40, continue on XOFF 0x80, XON/XOFF out 0x100 and in 0x200, error
         // character 0x400, RTS handshake 0x2000, plus binary 0x1.
         TVaFlowControl* f = c.FlowControl();
         f->SetOutCtsFlow(true);
         f->SetOutDsrFlow(true);
         f->SetControlDtr(dtrEnabled);
         f->SetControlRts(rtsHandshake);
         f->SetXonXoffOut(true);
         f->SetXonXoffIn(true);
         f->SetDsrSensitivity(true);
         f->SetTxContinueOnXoff(true);
         c.SetOptions(TVaCommOptions{coErrorChar});
       },
       [](DCB& d) { platform::SetDcbFlags(d, 0x1 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x2000); }},
      {"limits keep their low 16 bits",
       [](TVaComm& c) {
         // The DCB limits are 16-bit fields while the record holds wider values. 65536 is exactly
         // 2^16 and leaves 0; 70000 leaves 70000 - 65536 = 4464.
         c.Buffers()->SetXonLimit(65536);
         c.Buffers()->SetXoffLimit(70000);
       },
       [](DCB& d) {
         d.XonLim = 0;
         d.XoffLim = 70000 - 65536;
       }},
      {"special characters",
       [](TVaComm& c) {
         TVaEventChars* e = c.EventChars();
         e->SetEofChar(26);
         e->SetEventChar(13);
         e->SetErrorChar('?');
         e->SetXonChar(1);
         e->SetXoffChar(2);
       },
       [](DCB& d) {
         d.EofChar = 26;
         d.EvtChar = 13;
         d.ErrorChar = '?';
         d.XonChar = 1;
         d.XoffChar = 2;
       }},
      {"user rate set while closed", [](TVaComm& c) { c.SetUserBaudrate(31250); },
       [](DCB& d) { d.BaudRate = 31250; }},
      {"parity, data and stop bits",
       [](TVaComm& c) {
         c.SetParity(paMark);
         c.SetDatabits(db7);
         c.SetStopbits(sb2);
       },
       [](DCB& d) {
         d.Parity = MARKPARITY;
         d.ByteSize = 7;
         d.StopBits = TWOSTOPBITS;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new component per case keeps settings from leaking from one row to the next. It is local
    // to the loop body, so it is destroyed before the next case opens the same device.
    TVaComm comm(nullptr);
    comm.SetDeviceName("loop201");
    comm.SetMonitorEvents(TVaCommEvents{});
    comm.SetDirectWrite(true);
    c.set(comm);
    comm.Open();
    ASSERT_TRUE(comm.Active());
    DCB want = InitialDcb();
    c.expect(want);
    ExpectSameDcb(Dev("loop201").LastDcb(), want);
  }
}

// ---------------------------------------------------------------------------
// Changes while open are written at once, one whole DCB per change

TEST_F(LineSettings, EachValueOfTheTablesWhileOpen) {
  OpenOn("loop202");
  VirtualDevice dev = Dev("loop202");
  // One change on the open port: set makes it, field picks the DCB member it must reach, and want
  // is the value expected there. The lambdas below widen the byte-sized members to DWORD so that
  // all steps share one signature.
  struct Step {
    std::string name;
    std::function<void(TVaComm&)> set;
    std::function<DWORD(const DCB&)> field;
    DWORD want;
  };
  const auto baud = [](const DCB& d) { return d.BaudRate; };
  const auto parity = [](const DCB& d) { return DWORD(d.Parity); };
  const auto size = [](const DCB& d) { return DWORD(d.ByteSize); };
  const auto stop = [](const DCB& d) { return DWORD(d.StopBits); };
  // Indexed by the numeric value of TVaBaudrate, so the order has to match the enumeration: br110
  // must be 1 to find 110. The loop below does not use slot 0, since it has no table rate to
  // check.
  const DWORD rates[] = {0,     110,   300,   600,   1200,   2400,   4800,   9600,
                         14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
  // The steps run in order on one open port, and each must change the value in force, because
  // storing an equal value writes nothing. Inserting or reordering steps can therefore break the
  // count of one write per step.
  std::vector<Step> steps;
  // br1200 is in force already; start elsewhere so that it is written too.
  for (int b : {int(br110), int(br300), int(br600), int(br1200), int(br2400), int(br4800), int(br9600), int(br14400),
                int(br19200), int(br38400), int(br56000), int(br57600), int(br115200), int(br128000), int(br256000)})
    steps.push_back({"baud rate " + std::to_string(rates[b]),
                     [b](TVaComm& c) { c.SetBaudrate(static_cast<TVaBaudrate>(b)); }, baud, rates[b]});
  // paNone comes last because it is the initial parity; as the first step it would be no change
  // and cause no write.
  steps.push_back({"paOdd", [](TVaComm& c) { c.SetParity(paOdd); }, parity, ODDPARITY});
  steps.push_back({"paEven", [](TVaComm& c) { c.SetParity(paEven); }, parity, EVENPARITY});
  steps.push_back({"paMark", [](TVaComm& c) { c.SetParity(paMark); }, parity, MARKPARITY});
  steps.push_back({"paSpace", [](TVaComm& c) { c.SetParity(paSpace); }, parity, SPACEPARITY});
  steps.push_back({"paNone", [](TVaComm& c) { c.SetParity(paNone); }, parity, NOPARITY});
  // Data and stop bits are interleaved on purpose. One and a half stop bits go with 5 data bits,
  // and two stop bits do not, so the sequence is db5, sb15, sb1, db8, sb2. Every DCB written on
  // the way is then a valid combination.
  steps.push_back({"db7", [](TVaComm& c) { c.SetDatabits(db7); }, size, 7});
  steps.push_back({"db6", [](TVaComm& c) { c.SetDatabits(db6); }, size, 6});
  steps.push_back({"db5", [](TVaComm& c) { c.SetDatabits(db5); }, size, 5});
  steps.push_back({"sb15 (with db5)", [](TVaComm& c) { c.SetStopbits(sb15); }, stop, ONE5STOPBITS});
  steps.push_back({"sb1", [](TVaComm& c) { c.SetStopbits(sb1); }, stop, ONESTOPBIT});
  steps.push_back({"db8", [](TVaComm& c) { c.SetDatabits(db8); }, size, 8});
  steps.push_back({"sb2", [](TVaComm& c) { c.SetStopbits(sb2); }, stop, TWOSTOPBITS});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The count is taken afresh before each step, so the check is on the difference and does not
    // depend on the write made at Open.
    const int writes = dev.DcbWrites();
    ASSERT_NO_THROW(s.set(comm_));
    EXPECT_EQ(dev.DcbWrites(), writes + 1) << "one whole DCB per change";
    EXPECT_EQ(s.field(dev.LastDcb()), s.want);
  }
}

// Baudrate and UserBaudrate are two views of one rate. Setting a user rate moves Baudrate to
// brUser, and choosing a table rate resets the user rate to 0. The test walks through both
// switches, then through unchanged values, then through a rate the device refuses.
TEST_F(LineSettings, BaudrateAndUserBaudrate) {
  OpenOn("loop203");
  VirtualDevice dev = Dev("loop203");

  comm_.SetBaudrate(br9600);
  EXPECT_EQ(dev.LastDcb().BaudRate, 9600u);

  comm_.SetUserBaudrate(31250);
  EXPECT_EQ(dev.LastDcb().BaudRate, 31250u);
  EXPECT_EQ(comm_.Baudrate(), brUser);
  EXPECT_EQ(comm_.UserBaudrate(), 31250);

  comm_.SetBaudrate(br115200);
  EXPECT_EQ(comm_.UserBaudrate(), 0) << "a table rate ends the user rate";
  EXPECT_EQ(dev.LastDcb().BaudRate, 115200u);

  // Values already stored: nothing is written, nothing changes.
  const int writes = dev.DcbWrites();
  // The count was taken just before, and each call below repeats the stored value: user rate 0
  // after the switch to br115200, and initial values for the rest.
  comm_.SetUserBaudrate(0);
  comm_.SetBaudrate(br115200);
  comm_.SetParity(paNone);
  comm_.SetOptions(TVaCommOptions{});
  comm_.FlowControl()->SetOutCtsFlow(false);
  comm_.Buffers()->SetXonLimit(1024);  // unchanged: not even refused while open
  EXPECT_EQ(dev.DcbWrites(), writes);
  EXPECT_EQ(comm_.Baudrate(), br115200) << "an unchanged UserBaudrate must not switch to brUser";

  // brUser with no user rate writes rate 0, which the device refuses.
  EXPECT_TRUE(RaisesCommError([&] { comm_.SetBaudrate(brUser); }, kBadParameter));
  EXPECT_EQ(comm_.Baudrate(), brUser) << "the value that caused the failure stays stored";
  // After the refusal the two sides differ: the component holds brUser while the device still runs
  // at the last DCB it accepted, 115200. The port stays open, so a later valid change can be
  // written.
  EXPECT_EQ(dev.LastDcb().BaudRate, 115200u);
  EXPECT_TRUE(comm_.Active());
}

TEST_F(LineSettings, UpdateDcbOffLeavesTheDeviceAlone) {
  Use("loop204");
  VirtualDevice dev = Dev("loop204");
  // Clears what was recorded for this device earlier, so that the checks below can compare
  // DcbWrites with 0 rather than with a count taken beforehand.
  dev.ResetObservations();
  comm_.SetUpdateDCB(false);
  comm_.SetBaudrate(br19200);
  comm_.Open();
  ASSERT_TRUE(comm_.Active());
  EXPECT_EQ(dev.DcbWrites(), 0) << "not even at Open";
  // With no write made, LastDcb still gives the device's default DCB. The 19200 set above exists
  // only in the component.
  EXPECT_EQ(dev.LastDcb().BaudRate, platform::CommPort::DefaultDcb().BaudRate);

  // A plain property and two records are changed while the port is open, covering both routes by
  // which a change could reach the device. The values are stored, but none is written.
  comm_.SetParity(paOdd);
  comm_.EventChars()->SetEofChar(26);
  comm_.FlowControl()->SetOutCtsFlow(true);
  EXPECT_EQ(comm_.Parity(), paOdd);
  EXPECT_EQ(dev.DcbWrites(), 0);
  EXPECT_EQ(dev.LastDcb().Parity, NOPARITY);
}

TEST_F(LineSettings, SetCharWritesEvenWhenUnchanged) {
  OpenOn("loop205");
  VirtualDevice dev = Dev("loop205");
  TVaEventChars* chars = comm_.EventChars();
  // Slot 0 is padding, because SetChar counts from 1: XON, XOFF, error, event, EOF. The order here
  // must match those indexes, or a call would store a different character and the final DCB
  // comparison would fail.
  const char current[6] = {0, chars->XonChar(), chars->XoffChar(), chars->ErrorChar(), chars->EventChar(),
                           chars->EofChar()};
  for (int index = 1; index <= 5; ++index) {
    SCOPED_TRACE(index);
    const int writes = dev.DcbWrites();
    // Stores the value that is already there. Unlike the rate, parity and flow setters, which skip
    // an unchanged value, the character setter always gives notice, and on an open port each
    // notice is a DCB write.
    chars->SetChar(index, current[index]);
    EXPECT_EQ(dev.DcbWrites(), writes + 1);
  }
  ExpectSameDcb(dev.LastDcb(), InitialDcb());
}

TEST_F(LineSettings, AssigningARecordWhileOpenWritesOnce) {
  OpenOn("loop206");
  VirtualDevice dev = Dev("loop206");

  // This record belongs to no port, so filling it writes nothing. Only handing it to the component
  // does, and that copies the values as one assignment with one notice.
  TVaEventChars chars;
  chars.Assign(comm_.EventChars());
  int writes = dev.DcbWrites();
  comm_.SetEventChars(&chars);  // equal values: still one write, not five
  EXPECT_EQ(dev.DcbWrites(), writes + 1);

  TVaFlowControl flow;
  flow.SetOutCtsFlow(true);
  flow.SetXonXoffIn(true);
  flow.SetControlRts(rtsEnabled);
  writes = dev.DcbWrites();
  comm_.SetFlowControl(&flow);  // three changes, one write
  EXPECT_EQ(dev.DcbWrites(), writes + 1);
  // Binary 0x1, CTS flow 0x4, XON/XOFF input 0x200 and RTS enabled 0x1000 give 0x1205. All three
  // changes are in the single DCB written, so the write comes after the whole record is copied.
  EXPECT_EQ(platform::DcbFlags(dev.LastDcb()), DWORD(0x1 | 0x4 | 0x200 | 0x1000));
}

// ---------------------------------------------------------------------------
// The records on their own

TEST(SettingsRecords, AssignGivesOneNoticeAndCopiesEveryValue) {
  {
    // The source gets five different values, so a copy that mixes up two characters is noticed.
    // Each setter alone would give a notice, yet Assign must give exactly one, and it gives one
    // again when the values are already equal.
    TVaEventChars src, dst;
    src.SetXonChar(1);
    src.SetXoffChar(2);
    src.SetErrorChar(3);
    src.SetEventChar(4);
    src.SetEofChar(5);
    int notices = 0;
    dst.SetOnChange([&](TObject*) { ++notices; });
    dst.Assign(&src);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(int(dst.XonChar()), 1);
    EXPECT_EQ(int(dst.XoffChar()), 2);
    EXPECT_EQ(int(dst.ErrorChar()), 3);
    EXPECT_EQ(int(dst.EventChar()), 4);
    EXPECT_EQ(int(dst.EofChar()), 5);
    dst.Assign(&src);  // equal values
    EXPECT_EQ(notices, 2);
  }
  {
    // Every source value differs from the initial one (false or disabled), so a field that Assign
    // forgot would still show its old value in dst.
    TVaFlowControl src, dst;
    src.SetOutCtsFlow(true);
    src.SetOutDsrFlow(true);
    src.SetControlDtr(dtrHandshake);
    src.SetControlRts(rtsToggle);
    src.SetXonXoffOut(true);
    src.SetXonXoffIn(true);
    src.SetDsrSensitivity(true);
    src.SetTxContinueOnXoff(true);
    int notices = 0;
    dst.SetOnChange([&](TObject*) { ++notices; });
    dst.Assign(&src);
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(dst.OutCtsFlow());
    EXPECT_TRUE(dst.OutDsrFlow());
    EXPECT_EQ(dst.ControlDtr(), dtrHandshake);
    EXPECT_EQ(dst.ControlRts(), rtsToggle);
    EXPECT_TRUE(dst.XonXoffOut());
    EXPECT_TRUE(dst.XonXoffIn());
    EXPECT_TRUE(dst.DsrSensitivity());
    EXPECT_TRUE(dst.TxContinueOnXoff());
    dst.Assign(&src);
    EXPECT_EQ(notices, 2);
  }
  {
    // The timeouts are copied along with the sizes and limits, although their own setters give no
    // notice. As with the other records, assigning equal values still gives a notice.
    TVaBuffers src, dst;
    src.SetReadSize(11);
    src.SetWriteSize(12);
    src.SetReadTimeout(13);
    src.SetWriteTimeout(14);
    src.SetXonLimit(15);
    src.SetXoffLimit(16);
    int notices = 0;
    dst.SetOnChange([&](TObject*) { ++notices; });
    dst.Assign(&src);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(dst.ReadSize(), 11);
    EXPECT_EQ(dst.WriteSize(), 12);
    EXPECT_EQ(dst.ReadTimeout(), 13);
    EXPECT_EQ(dst.WriteTimeout(), 14);
    EXPECT_EQ(dst.XonLimit(), 15);
    EXPECT_EQ(dst.XoffLimit(), 16);
    dst.Assign(&src);
    EXPECT_EQ(notices, 2);
  }
}

TEST(SettingsRecords, NoticesOnlyForRealChangesExceptChars) {
  TVaFlowControl flow;
  TVaBuffers buffers;
  TVaEventChars chars;
  int notices = 0;
  // All three records count into the same variable through their common base, so the expected
  // totals below are cumulative: 0 after unchanged values and timeouts, 1 after the character, 3
  // after one flow and one size change.
  for (TVaPersistent* r : std::initializer_list<TVaPersistent*>{&flow, &buffers, &chars})
    r->SetOnChange([&](TObject*) { ++notices; });

  // These four calls pass the initial values: DTR disabled, no continue on XOFF, a read size of
  // 4096 and an XOFF limit of 1024. If an initial value changes, this block has to follow it.
  flow.SetControlDtr(dtrDisabled);
  flow.SetTxContinueOnXoff(false);
  buffers.SetReadSize(4096);
  buffers.SetXoffLimit(1024);
  EXPECT_EQ(notices, 0) << "unchanged values give no notice";
  buffers.SetReadTimeout(5);
  buffers.SetWriteTimeout(6);
  EXPECT_EQ(notices, 0) << "timeouts are stored without notice";
  EXPECT_EQ(buffers.ReadTimeout(), 5);
  chars.SetXonChar(17);
  EXPECT_EQ(notices, 1) << "SetChar notifies also when unchanged";
  flow.SetDsrSensitivity(true);
  buffers.SetWriteSize(100);
  EXPECT_EQ(notices, 3);
}

TEST(SettingsRecords, AssignFromNilOrAnotherClassIsRefused) {
  TVaFlowControl flow;
  TVaBuffers buffers;
  int notices = 0;
  flow.SetOnChange([&](TObject*) { ++notices; });
  EXPECT_THROW(flow.Assign(nullptr), EConvertError);
  // The buffers record is a valid object of a sibling class, so this checks the type test and not
  // only the null test. Both refusals come before any notice, so an owner is not told of a change
  // that did not happen.
  EXPECT_THROW(flow.Assign(&buffers), EConvertError);
  EXPECT_EQ(notices, 0);
}

// ---------------------------------------------------------------------------
// Buffers while open

TEST_F(LineSettings, BufferSizesAreRefusedWhileOpenAndTakenAtTheNextOpen) {
  OpenOn("loop207");
  VirtualDevice dev = Dev("loop207");
  // 4096 is the initial read size, handed to the device at Open. It is the reference for showing
  // that the refused change below does not reach the queue.
  EXPECT_EQ(dev.InQueueSize(), 4096u);
  const int writes = dev.DcbWrites();

  // The record stores the size first and then gives notice; the exception comes out of that
  // notice. The caller sees an error although the record already holds 1000.
  EXPECT_TRUE(RaisesCommError([&] { comm_.Buffers()->SetReadSize(1000); }, kPortOpen));
  EXPECT_EQ(comm_.Buffers()->ReadSize(), 1000) << "the record stored it before the refusal";
  EXPECT_EQ(dev.InQueueSize(), 4096u) << "the device is left as it was";

  comm_.Buffers()->SetReadTimeout(250);  // no notice, no refusal
  EXPECT_EQ(comm_.Buffers()->ReadTimeout(), 250);

  // Assigning a whole record behaves differently from a single setter: it is refused before
  // anything is copied. The write size therefore stays 2048 instead of 77, and the read size stays
  // 1000 instead of the 4096 in the other record.
  TVaBuffers other;
  other.SetWriteSize(77);
  EXPECT_TRUE(RaisesCommError([&] { comm_.SetBuffers(&other); }, kPortOpen));
  EXPECT_EQ(comm_.Buffers()->WriteSize(), 2048) << "nothing is copied";
  EXPECT_EQ(comm_.Buffers()->ReadSize(), 1000);
  EXPECT_EQ(dev.DcbWrites(), writes);

  // Open reads the sizes from the record again, so the 1000 stored by the refused call takes
  // effect now, with no further call to SetReadSize.
  comm_.Close();
  comm_.Open();
  EXPECT_EQ(dev.InQueueSize(), 1000u);
}

// ---------------------------------------------------------------------------
// ReadLineSettings

TEST(ReadLineSettings, EachFieldOnAClosedPort) {
  // One row: before prepares the component, dcb edits the initial DCB, and check looks at the
  // settings after ReadLineSettings. Rows whose expected result equals an initial value need a
  // before step, or they would pass even if nothing were read.
  struct Case {
    const char* name;
    std::function<void(TVaComm&)> before;  // a starting point the case must move away from
    std::function<void(DCB&)> dcb;
    std::function<void(TVaComm&)> check;
  };
  const auto none = [](TVaComm&) {};
  // Sets the two-bit field directly, so that each raw value from 0 to 3 can be tried, including
  // DTR value 3, which has no setting of its own and is read as handshake.
  const auto rts = [](DCB& d, DWORD v) { d.fRtsControl = v; };
  const auto dtr = [](DCB& d, DWORD v) { d.fDtrControl = v; };
  const Case cases[] = {
      {"rate 9600", [](TVaComm& c) { c.SetUserBaudrate(31250); }, [](DCB& d) { d.BaudRate = 9600; },
       [](TVaComm& c) {
         EXPECT_EQ(c.Baudrate(), br9600);
         EXPECT_EQ(c.UserBaudrate(), 0);
       }},
      {"rate 256000", none, [](DCB& d) { d.BaudRate = 256000; }, [](TVaComm& c) { EXPECT_EQ(c.Baudrate(), br256000); }},
      {"rate not in the table", none, [](DCB& d) { d.BaudRate = 31250; },
       [](TVaComm& c) {
         // A rate that matches no table entry is kept as a user rate, so it survives a later
         // write. Rate 0 in the next row takes the same route and must also replace the earlier
         // 31250 by 0.
         EXPECT_EQ(c.Baudrate(), brUser);
         EXPECT_EQ(c.UserBaudrate(), 31250);
       }},
      {"rate 0", [](TVaComm& c) { c.SetUserBaudrate(31250); }, [](DCB& d) { d.BaudRate = 0; },
       [](TVaComm& c) {
         EXPECT_EQ(c.Baudrate(), brUser);
         EXPECT_EQ(c.UserBaudrate(), 0);
       }},
      {"byte size 9", [](TVaComm& c) { c.SetDatabits(db5); }, [](DCB& d) { d.ByteSize = 9; },
       [](TVaComm& c) { EXPECT_EQ(c.Databits(), db8); }},
      {"byte size 5", none, [](DCB& d) { d.ByteSize = 5; }, [](TVaComm& c) { EXPECT_EQ(c.Databits(), db5); }},
      {"parity 7", [](TVaComm& c) { c.SetParity(paOdd); }, [](DCB& d) { d.Parity = 7; },
       [](TVaComm& c) { EXPECT_EQ(c.Parity(), paNone); }},
      {"parity mark", none, [](DCB& d) { d.Parity = MARKPARITY; }, [](TVaComm& c) { EXPECT_EQ(c.Parity(), paMark); }},
      {"stop bits 5", [](TVaComm& c) { c.SetStopbits(sb2); }, [](DCB& d) { d.StopBits = 5; },
       [](TVaComm& c) { EXPECT_EQ(c.Stopbits(), sb1); }},
      {"stop bits 1.5", none, [](DCB& d) { d.StopBits = ONE5STOPBITS; },
       [](TVaComm& c) { EXPECT_EQ(c.Stopbits(), sb15); }},
      {"fDtrControl 0", [](TVaComm& c) { c.FlowControl()->SetControlDtr(dtrEnabled); }, [&](DCB& d) { dtr(d, 0); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlDtr(), dtrDisabled); }},
      {"fDtrControl 1", none, [&](DCB& d) { dtr(d, 1); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlDtr(), dtrEnabled); }},
      {"fDtrControl 2", none, [&](DCB& d) { dtr(d, 2); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlDtr(), dtrHandshake); }},
      {"fDtrControl 3", none, [&](DCB& d) { dtr(d, 3); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlDtr(), dtrHandshake); }},
      {"fRtsControl 0", [](TVaComm& c) { c.FlowControl()->SetControlRts(rtsEnabled); }, [&](DCB& d) { rts(d, 0); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlRts(), rtsDisabled); }},
      {"fRtsControl 1", none, [&](DCB& d) { rts(d, 1); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlRts(), rtsEnabled); }},
      {"fRtsControl 2", none, [&](DCB& d) { rts(d, 2); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlRts(), rtsHandshake); }},
      {"fRtsControl 3", none, [&](DCB& d) { rts(d, 3); },
       [](TVaComm& c) { EXPECT_EQ(c.FlowControl()->ControlRts(), rtsToggle); }},
      {"flow flags on", none,
       [](DCB& d) {
         d.fOutxCtsFlow = d.fOutxDsrFlow = d.fOutX = d.fInX = 1;
         d.fDsrSensitivity = d.fTXContinueOnXoff = 1;
       },
       [](TVaComm& c) {
         const TVaFlowControl* f = c.FlowControl();
         EXPECT_TRUE(f->OutCtsFlow());
         EXPECT_TRUE(f->OutDsrFlow());
         EXPECT_TRUE(f->XonXoffOut());
         EXPECT_TRUE(f->XonXoffIn());
         EXPECT_TRUE(f->DsrSensitivity());
         EXPECT_TRUE(f->TxContinueOnXoff());
         // Flow flags and options share one flag word in the DCB, so this checks that reading the
         // flow bits does not switch on an option.
         EXPECT_TRUE(c.Options().Empty());
       }},
      {"flow flags off",
       [](TVaComm& c) {
         TVaFlowControl* f = c.FlowControl();
         f->SetOutCtsFlow(true);
         f->SetOutDsrFlow(true);
         f->SetXonXoffOut(true);
         f->SetXonXoffIn(true);
         f->SetDsrSensitivity(true);
         f->SetTxContinueOnXoff(true);
       },
       [](DCB& d) { platform::SetDcbFlags(d, platform::kDcbBinary); },
       [](TVaComm& c) {
         const TVaFlowControl* f = c.FlowControl();
         EXPECT_FALSE(f->OutCtsFlow());
         EXPECT_FALSE(f->OutDsrFlow());
         EXPECT_FALSE(f->XonXoffOut());
         EXPECT_FALSE(f->XonXoffIn());
         EXPECT_FALSE(f->DsrSensitivity());
         EXPECT_FALSE(f->TxContinueOnXoff());
       }},
      {"special characters", none,
       [](DCB& d) {
         d.XonChar = 1;
         d.XoffChar = 2;
         d.ErrorChar = 3;
         d.EvtChar = 4;
         d.EofChar = 5;
       },
       [](TVaComm& c) {
         const TVaEventChars* e = c.EventChars();
         EXPECT_EQ(int(e->XonChar()), 1);
         EXPECT_EQ(int(e->XoffChar()), 2);
         EXPECT_EQ(int(e->ErrorChar()), 3);
         EXPECT_EQ(int(e->EventChar()), 4);
         EXPECT_EQ(int(e->EofChar()), 5);
       }},
      {"limits", none,
       [](DCB& d) {
         // 65535 is the largest value a 16-bit limit can hold. It must come back as 65535 and not
         // as a negative number, so the field has to be read as unsigned.
         d.XonLim = 100;
         d.XoffLim = 65535;
       },
       [](TVaComm& c) {
         EXPECT_EQ(c.Buffers()->XonLimit(), 100);
         EXPECT_EQ(c.Buffers()->XoffLimit(), 65535);
       }},
      {"options on", none,
       [](DCB& d) { d.fErrorChar = d.fNull = d.fParity = 1; },
       [](TVaComm& c) {
         EXPECT_EQ(c.Options(), (TVaCommOptions{coErrorChar, coNullStrip, coParityCheck}));
       }},
      {"options replaced",
       [](TVaComm& c) {
         // Starts with all three options while the DCB carries only the null strip bit. Reading
         // must replace the set, not add to it, so the error character and parity check options
         // have to go.
         c.SetOptions(TVaCommOptions{coErrorChar, coNullStrip, coParityCheck});
       },
       [](DCB& d) { platform::SetDcbFlags(d, platform::kDcbBinary | platform::kDcbNull); },
       [](TVaComm& c) { EXPECT_EQ(c.Options(), (TVaCommOptions{coNullStrip})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No device name is set: a closed component needs none to take settings from a DCB. Each case
    // gets its own component, so its before step is the only thing that differs from the initial
    // values.
    TVaComm comm(nullptr);
    c.before(comm);
    DCB dcb = InitialDcb();
    c.dcb(dcb);
    ASSERT_NO_THROW(comm.ReadLineSettings(dcb));
    c.check(comm);
  }
}

TEST(ReadLineSettings, ClosedPortTouchesNoDevice) {
  VirtualDevice dev = VirtualDevice::Get("loop208");
  dev.ResetObservations();
  TVaComm comm(nullptr);
  comm.SetDeviceName("loop208");
  DCB dcb = platform::CommPort::DefaultDcb();
  platform::SetDcbFlags(dcb, platform::DcbFlags(dcb) | platform::kDcbOutX | platform::kDcbParity);
  dcb.XonLim = 7;
  // An arbitrary marker, set directly before the call. An OS call that failed in between would
  // overwrite the thread's last error, so finding the marker afterwards supports the check that
  // the device was left alone.
  SetLastError(4711);
  ASSERT_NO_THROW(comm.ReadLineSettings(dcb));
  EXPECT_EQ(GetLastError(), 4711u) << "no OS call was made";
  EXPECT_EQ(dev.DcbWrites(), 0);
  EXPECT_FALSE(dev.IsOpen());
  EXPECT_EQ(comm.Buffers()->XonLimit(), 7);
}

TEST_F(LineSettings, ReadLineSettingsWhileOpenStopsAtTheLimits) {
  OpenOn("loop209");
  VirtualDevice dev = Dev("loop209");
  DCB dcb = InitialDcb();
  dcb.BaudRate = 19200;
  platform::SetDcbFlags(dcb, platform::kDcbBinary | 0x10 /* dtrEnabled */ | platform::kDcbOutX | platform::kDcbNull);
  dcb.EofChar = 26;
  // Both limits differ from the initial 1024, because an unchanged limit would not be refused.
  // XonLimit is read first and stops the call; XoffLimit and the null strip flag also differ, so
  // their old values below prove they were never reached.
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  const int writes = dev.DcbWrites();

  EXPECT_TRUE(RaisesCommError([&] { comm_.ReadLineSettings(dcb); }, kPortOpen));

  // Read up to the refusal: rates and flow control written with each change,
  // five character notices, XonLimit stored; XoffLimit and Options not reached.
  EXPECT_EQ(comm_.Baudrate(), br19200);
  EXPECT_EQ(comm_.FlowControl()->ControlDtr(), dtrEnabled);
  EXPECT_TRUE(comm_.FlowControl()->XonXoffOut());
  EXPECT_EQ(int(comm_.EventChars()->EofChar()), 26);
  EXPECT_EQ(comm_.Buffers()->XonLimit(), 2048);
  EXPECT_EQ(comm_.Buffers()->XoffLimit(), 1024);
  EXPECT_TRUE(comm_.Options().Empty());
  // The rate, DTR control and XON/XOFF output all change, yet only two writes are expected for
  // them, so they do not get one each. The five character writes happen although only the EOF
  // character differs. The refused limit adds none.
  EXPECT_EQ(dev.DcbWrites(), writes + 2 + 5);
  // The expected DCB keeps the initial limit of 1024, while the component now holds 2048. Null
  // strip is left out of the flags because the options were not read.
  DCB want = InitialDcb();
  want.BaudRate = 19200;
  platform::SetDcbFlags(want, platform::kDcbBinary | 0x10 | platform::kDcbOutX);
  want.EofChar = 26;
  ExpectSameDcb(dev.LastDcb(), want);
}

// ---------------------------------------------------------------------------
// Device defaults

TEST_F(LineSettings, LoadDefaultSettingsTakesTheDeviceDefaults) {
  Use("loop210");
  // The rate, options and CTS flow are moved away from the device's defaults, so that the checks
  // after loading show they were really replaced.
  comm_.SetUserBaudrate(31250);
  comm_.SetOptions(TVaCommOptions{coNullStrip});
  comm_.FlowControl()->SetOutCtsFlow(true);
  ASSERT_NO_THROW(comm_.LoadDefaultSettings());
  EXPECT_EQ(comm_.Baudrate(), br9600);
  EXPECT_EQ(comm_.UserBaudrate(), 0);
  EXPECT_EQ(comm_.FlowControl()->ControlDtr(), dtrEnabled);
  EXPECT_EQ(comm_.FlowControl()->ControlRts(), rtsEnabled);
  EXPECT_FALSE(comm_.FlowControl()->OutCtsFlow());
  EXPECT_TRUE(comm_.Options().Empty());

  // Written back, the settings give the device's own default DCB.
  comm_.Open();
  ASSERT_TRUE(comm_.Active());
  ExpectSameDcb(Dev("loop210").LastDcb(), platform::CommPort::DefaultDcb());
}

TEST(LoadDefaultSettings, MissingDeviceIsReported) {
  // Three kinds of name that lead to no device. LoadDefaultSettings must raise for each one and
  // leave the settings alone; odd parity is set first because it differs from the initial value
  // and would reveal a partial read.
  for (const char* name : {"COM%d", "/dev/no-such-serial-port", "nothing-virtual"}) {
    SCOPED_TRACE(name);
    TVaComm comm(nullptr);
    comm.SetDeviceName(name);  // COM%d with port number 0: COM0 names no device
    comm.SetParity(paOdd);
    EXPECT_TRUE(RaisesCommError([&] { comm.LoadDefaultSettings(); }, "Error reading default port parameters."));
    EXPECT_EQ(comm.Parity(), paOdd) << "nothing was read";
  }
}

// ---------------------------------------------------------------------------
// A DCB the device refuses at Open

TEST_F(LineSettings, RefusedDcbAtOpenLeavesThePortClosed) {
  Use("loop211");
  // Four data bits can be stored in the component without complaint while it is closed. The
  // refusal comes only when Open writes the DCB to the device.
  comm_.SetDatabits(db4);
  int opened = 0;
  comm_.SetOnOpen([&](TObject*) { ++opened; });
  // Taken before the attempt. An equal count afterwards shows that the handle acquired on the way
  // to the refused DCB was released, and the unchanged counter shows that OnOpen does not fire for
  // a failed Open.
  const std::size_t handles = platform::OpenHandleCount();
  EXPECT_TRUE(RaisesCommError([&] { comm_.Open(); }, kBadParameter));
  EXPECT_FALSE(comm_.Active());
  EXPECT_FALSE(Dev("loop211").IsOpen());
  EXPECT_EQ(platform::OpenHandleCount(), handles);
  EXPECT_EQ(opened, 0);

  comm_.SetDatabits(db8);  // once acceptable, the same component opens
  comm_.Open();
  EXPECT_TRUE(comm_.Active());
}

}  // namespace
