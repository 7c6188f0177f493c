// TVaComm::ReadLineSettings with random DCBs, on a port that is never opened.
//
// Each input is a sequence of DCBs read one after the other into the same
// component, so that nothing of an earlier DCB may survive in the settings.
// The fields are raw bytes of the input, except that the baud rate, byte
// size, parity and stop bits are often steered to the values the component
// knows. After every ReadLineSettings the settings must say what the DCB
// says:
//  - a baud rate of the component's table selects that entry with
//    UserBaudrate 0; any other rate is brUser with UserBaudrate the rate;
//  - parity 0..4, byte size 4..8, stop bits 0..2 map one to one, anything
//    else falls back to none / 8 / 1;
//  - DTR control 0, 1, 2 is disabled, enabled, handshake; the unused value 3
//    reads as handshake; RTS control 0..3 is disabled, enabled, handshake,
//    toggle;
//  - each flow-control flag and option follows its DCB bit, and the options
//    hold nothing else;
//  - the five characters and the Xon/Xoff limits are copied;
//  - the port stays closed and nothing raises.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VaComm.h"
#include "dcb_flags.h"

namespace {

const DWORD kRates[] = {110,   300,   600,   1200,   2400,   4800,   9600,  14400,
                        19200, 38400, 56000, 57600, 115200, 128000, 256000};

[[noreturn]] void Fail(const char* what, const DCB& dcb) {
  std::fprintf(stderr,
               "fuzz_readlinesettings: %s\nDCB: BaudRate %u Flags 0x%08X XonLim %u XoffLim %u ByteSize %u "
               "Parity %u StopBits %u\n",
               what, unsigned(dcb.BaudRate), unsigned(platform::DcbFlags(dcb)), unsigned(dcb.XonLim),
               unsigned(dcb.XoffLim), unsigned(dcb.ByteSize), unsigned(dcb.Parity), unsigned(dcb.StopBits));
  std::abort();
}

DCB PickDcb(FuzzedDataProvider& fdp) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  const auto raw = fdp.ConsumeBytes<std::uint8_t>(sizeof dcb);
  std::memcpy(&dcb, raw.data(), raw.size());
  const std::uint8_t steer = fdp.ConsumeIntegral<std::uint8_t>();
  if (steer & 0x01) dcb.BaudRate = kRates[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kRates) - 1)];
  if (steer & 0x02) dcb.ByteSize = fdp.ConsumeIntegralInRange<BYTE>(3, 9);
  if (steer & 0x04) dcb.Parity = fdp.ConsumeIntegralInRange<BYTE>(0, 5);
  if (steer & 0x08) dcb.StopBits = fdp.ConsumeIntegralInRange<BYTE>(0, 3);
  return dcb;
}

void Check(const TVaComm& comm, const DCB& dcb) {
  // Baud rate
  int entry = -1;
  for (std::size_t i = 0; i < std::size(kRates); ++i)
    if (kRates[i] == dcb.BaudRate) entry = int(i) + 1;  // brUser is 0
  if (entry > 0) {
    if (comm.Baudrate() != TVaBaudrate(entry)) Fail("standard rate not selected", dcb);
    if (comm.UserBaudrate() != 0) Fail("UserBaudrate not 0 for a standard rate", dcb);
  } else {
    if (comm.Baudrate() != brUser) Fail("other rate not brUser", dcb);
    if (comm.UserBaudrate() != std::int32_t(dcb.BaudRate)) Fail("UserBaudrate is not the DCB's rate", dcb);
  }

  // Frame
  const TVaParity parity = dcb.Parity <= 4 ? TVaParity(dcb.Parity) : paNone;
  if (comm.Parity() != parity) Fail("parity", dcb);
  const TVaDatabits bits = (dcb.ByteSize >= 4 && dcb.ByteSize <= 8) ? TVaDatabits(dcb.ByteSize - 4) : db8;
  if (comm.Databits() != bits) Fail("data bits", dcb);
  const TVaStopbits stop = dcb.StopBits <= 2 ? TVaStopbits(dcb.StopBits) : sb1;
  if (comm.Stopbits() != stop) Fail("stop bits", dcb);

  // Flow control
  const TVaFlowControl& fc = *comm.FlowControl();
  static const TVaControlDtr kDtr[4] = {dtrDisabled, dtrEnabled, dtrHandshake, dtrHandshake};
  if (fc.ControlDtr() != kDtr[(platform::DcbFlags(dcb) >> 4) & 3]) Fail("DTR control", dcb);
  if (fc.ControlRts() != TVaControlRts((platform::DcbFlags(dcb) >> 12) & 3)) Fail("RTS control", dcb);
  const auto bit = [&](DWORD mask) { return (platform::DcbFlags(dcb) & mask) != 0; };
  if (fc.OutCtsFlow() != bit(0x0004)) Fail("OutCtsFlow", dcb);
  if (fc.OutDsrFlow() != bit(0x0008)) Fail("OutDsrFlow", dcb);
  if (fc.DsrSensitivity() != bit(0x0040)) Fail("DsrSensitivity", dcb);
  if (fc.TxContinueOnXoff() != bit(0x0080)) Fail("TxContinueOnXoff", dcb);
  if (fc.XonXoffOut() != bit(0x0100)) Fail("XonXoffOut", dcb);
  if (fc.XonXoffIn() != bit(0x0200)) Fail("XonXoffIn", dcb);

  // Options: parity check, error char, null strip
  const TVaCommOptions options = comm.Options();
  if (options.Contains(coParityCheck) != bit(0x0002)) Fail("coParityCheck", dcb);
  if (options.Contains(coErrorChar) != bit(0x0400)) Fail("coErrorChar", dcb);
  if (options.Contains(coNullStrip) != bit(0x0800)) Fail("coNullStrip", dcb);
  if ((options.Bits() & ~0x07u) != 0) Fail("options hold an unknown member", dcb);

  // Characters and limits
  const TVaEventChars& ch = *comm.EventChars();
  if (ch.XonChar() != dcb.XonChar || ch.XoffChar() != dcb.XoffChar || ch.ErrorChar() != dcb.ErrorChar ||
      ch.EventChar() != dcb.EvtChar || ch.EofChar() != dcb.EofChar)
    Fail("event characters", dcb);
  if (comm.Buffers()->XonLimit() != dcb.XonLim) Fail("XonLimit", dcb);
  if (comm.Buffers()->XoffLimit() != dcb.XoffLim) Fail("XoffLimit", dcb);

  if (comm.Active()) Fail("reading settings opened the port", dcb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  TVaComm comm(nullptr);
  const TVaIntW readSize = comm.Buffers()->ReadSize();
  const TVaIntW writeSize = comm.Buffers()->WriteSize();
  for (int i = 0; i < 8 && fdp.remaining_bytes() > 0; ++i) {
    const DCB dcb = PickDcb(fdp);
    comm.ReadLineSettings(dcb);  // an exception escapes and ends the run as a crash
    Check(comm, dcb);
    if (comm.Buffers()->ReadSize() != readSize || comm.Buffers()->WriteSize() != writeSize)
      Fail("buffer sizes changed", dcb);
  }
  return 0;
}
