// In-process virtual serial devices: no hardware, exact Win32 behaviour.
//
//   loop, loop<N>       a loopback plug: TX to RX, RTS to CTS, DTR to DSR,
//                       RLSD and RING; a break comes back as a break.
//   pair<N>a, pair<N>b  the two ends of a null-modem cable: each end receives
//                       the other's bytes and breaks, and sees the other's
//                       RTS as CTS and its DTR as DSR and RLSD.
//
// Devices come into being when first named. A write moves bytes into the
// receiving end's input queue as far as it has room; what does not fit stays
// on the wire (1 MiB by default), so a sender never waits for a slow reader
// and no byte is lost; beyond that, and always under CTS/DSR or XON/XOFF
// output flow control, the write waits for room. If the receiving end is not
// open, the bytes go nowhere (nobody listens on the wire).
//
// VirtualDevice gives tests a handle on one device end to inject line
// errors, breaks, modem-line states, bytes, provider events and faults
// (stalled, failing or partial writes, failing calls, the device vanishing),
// and to observe what the port did (DCB writes, escape functions).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm_port.h"
#include "win32.h"

namespace platform {

class VirtualEnd;

class VirtualDevice {
 public:
  // The end with this name, created when needed. Throws std::invalid_argument
  // for a name that is not a virtual device name.
  static VirtualDevice Get(const std::string& name);

  const std::string& Name() const;
  bool IsOpen() const;

  // ---- what arrives at this end ----
  // Bytes as if received on the wire; returns how many fitted.
  DWORD InjectRx(const std::string& bytes);
  // Bytes received regardless of room: what does not fit is lost (CE_RXOVER).
  void Flood(const std::string& bytes);
  void InjectLineError(DWORD ce);             // CE_FRAME, CE_OVERRUN, CE_RXPARITY...
  void InjectBadByte(BYTE byte, DWORD ce);   // a byte with a parity/framing error
  void InjectBreak();
  void InjectEvents(DWORD ev);               // e.g. EV_PERR, EV_EVENT1, EV_EVENT2
  // Forces modem lines (MS_ bits in mask) to the given values as seen here;
  // other lines follow the cable.
  void OverrideModemLines(DWORD mask, DWORD values);

  // ---- faults ----
  void StallWrites(bool stalled);                 // writes pend without progress
  void FailWrites(DWORD error, int times = -1);   // WriteFile fails at once (-1: until cleared)
  void ClearWriteFailures();
  void LimitWrites(DWORD maxBytes);               // each write completes after at most maxBytes (0: no limit)
  // Bytes the wire toward the peer holds while the peer's queue is full
  // (0: a write waits for room in the peer's input queue).
  void SetWireCapacity(DWORD bytes);
  void FailCall(CommPort::Call call, DWORD error, int times = 1);
  // Every WaitCommEvent ends at once with nothing to report, as a driver's
  // does when it cannot watch the lines (Wine's on a pty).
  void BlindWaits(bool blind);
  // A pending WaitCommEvent is ended neither by CancelIoEx (it fails with
  // ERROR_NOT_FOUND) nor by closing the handle, only by an event or by
  // SetCommMask. Wine's driver does both: it cannot cancel a wait, and a
  // wait whose handle is closed goes on when the next open of the same
  // device is given the same handle value at once. Clearing the fault ends
  // the waits that closes left behind (ERROR_OPERATION_ABORTED).
  void StubbornWaits(bool stubborn);
  // The device disappears: open handles fail with ERROR_IO_DEVICE, and the
  // name no longer opens (ERROR_FILE_NOT_FOUND) until Restore.
  void Vanish();
  void Restore();

  // ---- observation ----
  struct Lines {
    bool dtr, rts, breakOn;
  };
  Lines OutputLines() const;                // what this end drives
  DWORD ModemStatus() const;                // MS_ bits as seen at this end
  DCB LastDcb() const;                      // the DCB in force
  int DcbWrites() const;                    // successful SetCommState calls since creation
  std::vector<DWORD> Escapes() const;       // escape functions performed, in order
  DWORD InQueueSize() const;
  DWORD EventMask() const;
  COMMTIMEOUTS Timeouts() const;
  // Resets the counters and logs above.
  void ResetObservations();

  explicit VirtualDevice(std::shared_ptr<VirtualEnd> end) : end_(std::move(end)) {}

 private:
  std::shared_ptr<VirtualEnd> end_;
};

}  // namespace platform
