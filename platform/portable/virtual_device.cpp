/*
 * Simulates serial ports in memory, either one end looped back to itself or two ends joined by a
 * cable. What a port writes is pumped into the peer's input queue, and what does not fit there may
 * wait on a wire. Cable::RunLocked repeats flow control, modem lines and pumping until nothing
 * changes, and most changes to an end finish by calling it. One mutex per cable guards its ends
 * and their ports; methods ending in Locked expect it to be held. VirtualDevice reaches the same
 * ends from the outside to inject data and faults and to read back what the port did.
 */
#include "virtual_device.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <stdexcept>

#include "serial_device.h"

namespace platform {

class VirtualPort;

namespace {

struct Cable;
constexpr DWORD kDefaultWireCapacity = 1u << 20;

}  // namespace

// One end of a virtual cable. Everything in it is guarded by the cable's lock.
class VirtualEnd {
 public:
  std::string name;
  // A plain pointer is enough, since cables are never freed.
  Cable* cable = nullptr;
  VirtualEnd* peer = nullptr;  // the end that receives what this end sends (itself for a loop)
  VirtualPort* port = nullptr;  // the open port, if any
  bool present = true;

  // Output lines as set by the DCB and escape functions.
  bool dtrSet = false;
  bool rtsSet = false;
  bool breakOn = false;
  bool inputStopped = false;  // input flow control asked the sender to stop
  DWORD status = 0;          // modem lines as last seen at this end
  // Bits set here are taken from overrideValues instead of from the peer's output lines.
  DWORD overrideMask = 0;
  DWORD overrideValues = 0;

  // Bytes on their way to the peer: sent (the write completed) but not yet
  // taken in by the peer's full input queue. Like a wire without flow
  // control, a sender does not wait for a slow reader; unlike one, nothing
  // is lost. Beyond wireCapacity the sender waits.
  std::deque<BYTE> wire;
  DWORD wireCapacity = kDefaultWireCapacity;

  // Faults
  bool stalled = false;
  DWORD failWritesError = 0;
  // Failures left to inject: a positive number counts down, a negative one never runs out, and 0
  // injects none.
  int failWritesTimes = 0;
  // Largest number of bytes taken from a write at once; 0 means no limit.
  DWORD writeLimit = 0;
  std::map<CommPort::Call, std::pair<DWORD, int>> failCalls;
  bool blindWaits = false;
  bool stubbornWaits = false;
  // Both pointers belong to whoever started the wait and must stay valid until
  // StubbornWaits(false) completes it.
  struct KeptWait {
    DWORD* mask;
    OVERLAPPED* ov;
  };
  std::vector<KeptWait> keptWaits;  // waits that outlived their handle

  // Observations
  int dcbWrites = 0;
  std::vector<DWORD> escapes;

  bool OpenLocked() const;
  bool DriveDtrLocked() const;
  bool DriveRtsLocked() const;
};

namespace {

// The lock is held through a shared pointer because each port's base class is given it too. A loop
// fills only ends[0], so code that walks ends has to skip a null one. running and again turn a
// nested RunLocked call into one more round of the outer one.
struct Cable {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<VirtualEnd> ends[2];
  bool running = false;
  bool again = false;

  void RunLocked();
};

std::mutex gRegistryLock;
std::map<std::string, std::shared_ptr<VirtualEnd>>& Registry() {
  // Never deleted, so lookups made while static objects are being destroyed still find it.
  static auto* registry = new std::map<std::string, std::shared_ptr<VirtualEnd>>();
  return *registry;
}

bool AllDigits(const std::string& s) {
  // At most nine characters are accepted, and an empty string is refused. The cast is needed
  // because isdigit is undefined for negative values.
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Finds or creates the end called name; null when name is no virtual device.
std::shared_ptr<VirtualEnd> FindOrCreate(const std::string& name) {
  // Held from the lookup to the insertion, so two threads asking for the same new name get the
  // same end.
  std::lock_guard<std::mutex> g(gRegistryLock);
  auto it = Registry().find(name);
  if (it != Registry().end()) return it->second;
  if (!IsVirtualDeviceName(name)) return nullptr;
  const bool isLoop = name.rfind("loop", 0) == 0;
  auto* cable = new Cable();  // cables live as long as the process
  if (isLoop) {
    auto end = std::make_shared<VirtualEnd>();
    end->name = name;
    end->cable = cable;
    // The peer is a plain pointer: a shared one would make a loop own itself and the two ends of a
    // pair own each other.
    end->peer = end.get();
    cable->ends[0] = end;
    Registry()[name] = end;
    return end;
  }
  // Both ends are made and registered whichever was asked for: "pair12b" gives the stem "pair12"
  // and the ends "pair12a" and "pair12b".
  const std::string stem = name.substr(0, name.size() - 1);
  auto a = std::make_shared<VirtualEnd>();
  auto b = std::make_shared<VirtualEnd>();
  a->name = stem + "a";
  b->name = stem + "b";
  a->cable = b->cable = cable;
  a->peer = b.get();
  b->peer = a.get();
  cable->ends[0] = a;
  cable->ends[1] = b;
  Registry()[a->name] = a;
  Registry()[b->name] = b;
  return name.back() == 'a' ? a : b;
}

}  // namespace

class VirtualPort : public CommPort {
 public:
  // The base is initialised before end_, so the cable's lock is read before end is moved from.
  explicit VirtualPort(std::shared_ptr<VirtualEnd> end) : CommPort(end->cable->lock), end_(std::move(end)) {}
  ~VirtualPort() override {
    std::lock_guard<std::mutex> g(Lock());
    // After a shutdown another port may already have taken this end; its pointer must not be
    // cleared.
    if (end_->port == this) end_->port = nullptr;
  }

  // Called with the lock held, right after the end took this port.
  void StartLocked() {
    // The end's port pointer must already be set, since RunLocked passes over an end that has
    // none.
    ApplyLinesLocked(DcbLocked());
    end_->cable->RunLocked();
  }

  // Access for the cable (all with the lock held).
  bool Usable() { return !ClosedLocked() && !GoneLocked(); }
  const DCB& Dcb() const { return DcbLocked(); }
  DWORD Deliver(const BYTE* data, DWORD n) { return DeliverLocked(data, n); }
  void Overflow(DWORD lost) { OverflowLocked(lost); }
  void LineError(DWORD ce) { LineErrorLocked(ce); }
  bool BadByte(BYTE b, DWORD ce) { return DeliverBadByteLocked(b, ce); }
  void Break() { BreakLocked(); }
  void Events(DWORD ev) { RaiseEventsLocked(ev); }
  void ModemChanged(DWORD before, DWORD after) { ModemChangedLocked(before, after); }
  void Vanish() { VanishLocked(ERROR_IO_DEVICE); }
  DWORD InFree() const { return InQueueFreeLocked(); }
  DWORD InCount() const { return InQueueCountLocked(); }
  DWORD InSize() const { return InQueueSizeLocked(); }
  bool TxIdle() const { return TxIdleLocked(); }
  DWORD Mask() const { return MaskLocked(); }
  COMMTIMEOUTS Timeouts() const { return TimeoutsLocked(); }

  bool TxHeld() const {
    const DCB& d = DcbLocked();
    const DWORD s = end_->status;
    // Any single reason holds the sender: a modem line it obeys is off, XOFF is in force, a break
    // is being sent, or a test has stalled it.
    return (d.fOutxCtsFlow && (s & MS_CTS_ON) == 0) || (d.fOutxDsrFlow && (s & MS_DSR_ON) == 0) || XoffHeldLocked() ||
           end_->breakOn || end_->stalled;
  }

  // Moves bytes on the wire and of pending writes to the receiving end.
  // True when any moved.
  bool Pump() {
    // The wire goes first, because its bytes were sent earlier than those of the pending writes.
    bool moved = FlushWire();
    const BYTE* data = nullptr;
    DWORD count = 0;
    while (!TxHeld() && TxFrontLocked(&data, &count)) {
      DWORD chunk = count;
      if (end_->writeLimit != 0) chunk = std::min(chunk, end_->writeLimit);
      VirtualEnd* rx = end_->peer;
      // With nobody listening the bytes are gone; behind bytes already on
      // the wire they queue up there.
      DWORD accepted = 0;
      if (!rx->OpenLocked())
        accepted = chunk;
      else if (end_->wire.empty())
        accepted = rx->port->Deliver(data, chunk);
      // What the receiver cannot take yet goes onto the wire, as far as it
      // holds; flow control keeps the wire empty so that it stops the sender
      // at once.
      const DWORD room = WireCapacity() > end_->wire.size() ? WireCapacity() - DWORD(end_->wire.size()) : 0;
      // With a chunk of 100, a receiver that takes 60 and room for 30, the wire gets 30 and 10
      // stay with the write. The comparison in room keeps the unsigned subtraction from wrapping
      // when the capacity was lowered below what the wire already holds.
      const DWORD onWire = std::min(chunk - accepted, room);
      end_->wire.insert(end_->wire.end(), data + accepted, data + accepted + onWire);
      accepted += onWire;
      if (accepted == 0) break;
      TxTakenLocked(accepted);
      moved = true;
      if (accepted < chunk) break;  // receiver and wire full: wait for room
      // With a limit of 10 and 25 bytes at the front, chunk is 10 and this is called; with 10 or
      // fewer at the front it is not.
      if (end_->writeLimit != 0 && chunk < count) TxCompleteShortLocked();
    }
    return moved;
  }

  // Hands bytes on the wire to the receiver as far as it has room.
  bool FlushWire() {
    std::deque<BYTE>& wire = end_->wire;
    if (wire.empty()) return false;
    VirtualEnd* rx = end_->peer;
    if (!rx->OpenLocked()) {
      wire.clear();  // nobody listens any more
    } else {
      BYTE chunk[4096];
      while (!wire.empty()) {
        const DWORD n = DWORD(std::min<std::size_t>(wire.size(), sizeof chunk));
        std::copy(wire.begin(), wire.begin() + n, chunk);
        const DWORD accepted = rx->port->Deliver(chunk, n);
        wire.erase(wire.begin(), wire.begin() + accepted);
        // The receiver is full. The rest stays on the wire, and EV_TXEMPTY is not raised because
        // bytes are still under way.
        if (accepted < n) return accepted > 0;
      }
    }
    if (TxIdleLocked()) RaiseEventsLocked(EV_TXEMPTY);  // the last byte has left
    return true;
  }

  DWORD WireCapacity() const {
    const DCB& d = DcbLocked();
    // Only output flow control counts here. With a capacity of 0, bytes the receiver cannot take
    // stay in the pending write.
    if (d.fOutxCtsFlow || d.fOutxDsrFlow || d.fOutX) return 0;
    return end_->wireCapacity;
  }

  void ApplyLinesLocked(const DCB& dcb) {
    // In handshake or toggle mode the flag is false and goes unused; DriveDtrLocked and
    // DriveRtsLocked work out the level from the port's state.
    end_->dtrSet = dcb.fDtrControl == DTR_CONTROL_ENABLE;
    end_->rtsSet = dcb.fRtsControl == RTS_CONTROL_ENABLE;
  }

 protected:
  DWORD InjectedFailureLocked(Call call) override {
    // Write failures set by FailWrites come before those in failCalls. With times at 2, two writes
    // get the error and the third passes on to the lookup below; a negative count is never
    // lowered. A result of 0 means no failure.
    if (call == Call::Write && end_->failWritesError != 0 && end_->failWritesTimes != 0) {
      if (end_->failWritesTimes > 0) --end_->failWritesTimes;
      return end_->failWritesError;
    }
    auto it = end_->failCalls.find(call);
    if (it == end_->failCalls.end() || it->second.second == 0) return 0;
    if (it->second.second > 0) --it->second.second;
    return it->second.first;
  }

  bool BlindWaitsLocked() override { return end_->blindWaits; }
  bool StubbornWaitsLocked() override { return end_->stubbornWaits; }
  void KeepWaitLocked(DWORD* mask, OVERLAPPED* ov) override { end_->keptWaits.push_back({mask, ov}); }

  DWORD ConfigureLocked(const DCB& dcb) override {
    ApplyLinesLocked(dcb);
    ++end_->dcbWrites;
    return 0;
  }

  DWORD EscapeLocked(DWORD func) override {
    const DCB& d = DcbLocked();
    switch (func) {
      case SETDTR:
      case CLRDTR:
        // While the handshake drives the line it cannot be set by hand. The early return also
        // keeps the refused call out of escapes.
        if (d.fDtrControl == DTR_CONTROL_HANDSHAKE) return ERROR_INVALID_PARAMETER;
        end_->dtrSet = func == SETDTR;
        break;
      case SETRTS:
      case CLRRTS:
        if (d.fRtsControl == RTS_CONTROL_HANDSHAKE || d.fRtsControl == RTS_CONTROL_TOGGLE)
          return ERROR_INVALID_PARAMETER;
        end_->rtsSet = func == SETRTS;
        break;
      case SETBREAK:
        // The peer is told only when the break begins; a repeated SETBREAK does not signal it
        // again.
        if (!end_->breakOn) {
          end_->breakOn = true;
          if (end_->peer->OpenLocked()) end_->peer->port->Break();
        }
        break;
      case CLRBREAK:
        end_->breakOn = false;
        break;
      case SETXOFF:
        SetXoffHeldLocked(true);
        break;
      case SETXON:
        SetXoffHeldLocked(false);
        break;
      default:
        break;
    }
    end_->escapes.push_back(func);
    return 0;
  }

  DWORD ModemStatusLocked(DWORD* status) override {
    // Settles the cable first, so that the status reflects line changes not yet carried across.
    end_->cable->RunLocked();
    *status = end_->status;
    return 0;
  }

  // If this arrives while the cable is already running, RunLocked only notes it and returns, so
  // there is no recursion.
  void TxPendingLocked() override { end_->cable->RunLocked(); }
  void RxRoomLocked() override { end_->cable->RunLocked(); }

  // Bytes on the wire still count as unsent output, although their writes have completed.
  DWORD WireOutQueueLocked() override { return DWORD(end_->wire.size()); }

  void HoldFlagsLocked(COMSTAT* stat) override {
    const DCB& d = DcbLocked();
    stat->fCtsHold = d.fOutxCtsFlow && !(end_->status & MS_CTS_ON);
    stat->fDsrHold = d.fOutxDsrFlow && !(end_->status & MS_DSR_ON);
    stat->fXoffHold = XoffHeldLocked();
    stat->fXoffSent = end_->inputStopped && d.fInX;
  }

  void ShutdownLocked() override {
    // The port is detached and the lines dropped before the cable runs, so that the peer sees them
    // fall. Bytes sent from here that the peer has not taken are lost.
    if (end_->port == this) end_->port = nullptr;
    end_->wire.clear();
    end_->dtrSet = end_->rtsSet = end_->breakOn = false;
    end_->inputStopped = false;
    end_->cable->RunLocked();
  }

 private:
  std::shared_ptr<VirtualEnd> end_;
};

// A port that is closed or gone may still be attached, so this can be false while IsOpen is true.
bool VirtualEnd::OpenLocked() const { return port != nullptr && port->Usable(); }

bool VirtualEnd::DriveDtrLocked() const {
  if (!OpenLocked()) return false;
  if (port->Dcb().fDtrControl == DTR_CONTROL_HANDSHAKE) return !inputStopped;
  return dtrSet;
}

bool VirtualEnd::DriveRtsLocked() const {
  if (!OpenLocked()) return false;
  switch (port->Dcb().fRtsControl) {
    case RTS_CONTROL_HANDSHAKE:
      return !inputStopped;
    // In toggle mode the line is up only while there is something to transmit.
    case RTS_CONTROL_TOGGLE:
      return !port->TxIdle();
    default:
      return rtsSet;
  }
}

namespace {

// Works towards a stable state instead of recursing, since delivering bytes or raising events can
// lead back here. The order within a round matters: flow control sets inputStopped, the lines
// follow from it, and Pump then obeys the new lines. The round limit ends a cable whose state
// never settles.
void Cable::RunLocked() {
  if (running) {
    again = true;
    return;
  }
  running = true;
  for (int round = 0; round < 10000; ++round) {
    again = false;
    bool changed = false;
    for (auto& e : ends) {
      if (!e || !e->OpenLocked()) continue;
      // Input flow control: stop the sender when the free room falls below
      // XoffLim, let it go on when the queue holds XonLim bytes or fewer.
      const DCB& d = e->port->Dcb();
      const bool flowIn = d.fInX || d.fDtrControl == DTR_CONTROL_HANDSHAKE ||
                          d.fRtsControl == RTS_CONTROL_HANDSHAKE;
      // Between the two limits the old state stays, which prevents rapid switching. With XoffLim
      // 100 and XonLim 200, the sender is stopped at 99 bytes free and released once 200 or fewer
      // are queued. Turning flow control off releases it at once.
      bool stop = e->inputStopped;
      if (!flowIn)
        stop = false;
      else if (!stop && e->port->InFree() < d.XoffLim)
        stop = true;
      else if (stop && e->port->InCount() <= d.XonLim)
        stop = false;
      if (stop != e->inputStopped) {
        e->inputStopped = stop;
        changed = true;
        if (d.fInX && e->peer->OpenLocked()) {
          // Handed straight to the peer's port, past the wire and this port's own pending writes,
          // so it gets through even while this end's output is held.
          const BYTE c = BYTE(stop ? d.XoffChar : d.XonChar);
          e->peer->port->Deliver(&c, 1);
        }
      }
    }
    for (auto& e : ends) {
      if (!e) continue;
      VirtualEnd* p = e->peer;
      DWORD s = 0;
      // Crossed like a null modem: the peer's RTS arrives as CTS, its DTR as DSR and carrier
      // detect. On a loop DTR also shows as ring.
      if (p->DriveRtsLocked()) s |= MS_CTS_ON;
      if (p->DriveDtrLocked()) s |= MS_DSR_ON | MS_RLSD_ON;
      if (p == e.get() && p->DriveDtrLocked()) s |= MS_RING_ON;
      // With MS_CTS_ON in the mask and not in the values, CTS reads off whatever the peer does;
      // the other bits follow the peer.
      s = (s & ~e->overrideMask) | (e->overrideValues & e->overrideMask);
      if (s != e->status) {
        const DWORD before = e->status;
        // Stored before the port is told, so that anything asking for the status during the call
        // gets the new one.
        e->status = s;
        if (e->OpenLocked()) e->port->ModemChanged(before, s);
        changed = true;
      }
    }
    for (auto& e : ends) {
      if (e && e->OpenLocked() && e->port->Pump()) changed = true;
    }
    // A round without changes is not enough: a nested call may have asked for another one.
    if (!changed && !again) break;
  }
  running = false;
}

}  // namespace

// ---- the backend entry points ----

bool IsVirtualDeviceName(const std::string& name) {
  // "loop", "loop7" and "pair3a" are accepted; "paira" is not, as a pair needs a number.
  const bool isLoop = name.rfind("loop", 0) == 0 && (name.size() == 4 || AllDigits(name.substr(4)));
  const bool isPair = name.size() > 5 && name.rfind("pair", 0) == 0 && (name.back() == 'a' || name.back() == 'b') &&
                      AllDigits(name.substr(4, name.size() - 5));
  return isLoop || isPair;
}

std::shared_ptr<CommPort> OpenVirtualDevice(const std::string& name, DWORD* error) {
  // The registry lock is released before the cable's lock is taken, so the two are never held
  // together.
  auto end = FindOrCreate(name);
  if (!end) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(*end->cable->lock);
  if (!end->present) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // Any attached port counts, even one no longer usable, until its shutdown or destructor detaches
  // it.
  if (end->port != nullptr) {
    *error = ERROR_ACCESS_DENIED;  // no sharing: one open handle per device
    return nullptr;
  }
  auto port = std::make_shared<VirtualPort>(end);
  end->port = port.get();
  port->StartLocked();
  return port;
}

bool VirtualDeviceExists(const std::string& name) {
  // Asking is enough to create the device, so every well-formed name exists until Vanish is called
  // on it.
  auto end = FindOrCreate(name);
  if (!end) return false;
  std::lock_guard<std::mutex> g(*end->cable->lock);
  return end->present;
}

// ---- the test handle ----

VirtualDevice VirtualDevice::Get(const std::string& name) {
  auto end = FindOrCreate(name);
  if (!end) throw std::invalid_argument("not a virtual device name: " + name);
  return VirtualDevice(end);
}

const std::string& VirtualDevice::Name() const { return end_->name; }

// Declares a guard named g that holds the cable's lock to the end of the enclosing scope, so it
// can be used once per scope.
#define VD_LOCK std::lock_guard<std::mutex> g(*end_->cable->lock)

bool VirtualDevice::IsOpen() const {
  VD_LOCK;
  return end_->port != nullptr;
}

DWORD VirtualDevice::InjectRx(const std::string& bytes) {
  VD_LOCK;
  if (!end_->OpenLocked()) return 0;
  // Goes directly into the input queue, past the peer and the wire. The result can be less than
  // was offered; the remainder is dropped without an overflow being reported.
  const DWORD n = end_->port->Deliver(reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
  end_->cable->RunLocked();
  return n;
}

void VirtualDevice::Flood(const std::string& bytes) {
  VD_LOCK;
  if (!end_->OpenLocked()) return;
  const DWORD n = end_->port->Deliver(reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
  // What did not fit is reported as lost: 10 bytes with room for 4 give an overflow of 6.
  end_->port->Overflow(DWORD(bytes.size()) - n);
  end_->cable->RunLocked();
}

void VirtualDevice::InjectLineError(DWORD ce) {
  VD_LOCK;
  if (end_->OpenLocked()) end_->port->LineError(ce);
}

void VirtualDevice::InjectBadByte(BYTE byte, DWORD ce) {
  VD_LOCK;
  if (end_->OpenLocked()) end_->port->BadByte(byte, ce);
  end_->cable->RunLocked();
}

void VirtualDevice::InjectBreak() {
  VD_LOCK;
  if (end_->OpenLocked()) end_->port->Break();
}

void VirtualDevice::InjectEvents(DWORD ev) {
  VD_LOCK;
  if (end_->OpenLocked()) end_->port->Events(ev);
}

void VirtualDevice::OverrideModemLines(DWORD mask, DWORD values) {
  VD_LOCK;
  end_->overrideMask = mask;
  end_->overrideValues = values & mask;
  // Applies the override at once; a mask of 0 gives the lines back to the peer.
  end_->cable->RunLocked();
}

void VirtualDevice::StallWrites(bool stalled) {
  VD_LOCK;
  end_->stalled = stalled;
  // When the stall is lifted, this run moves the writes that were waiting.
  end_->cable->RunLocked();
}

void VirtualDevice::FailWrites(DWORD error, int times) {
  VD_LOCK;
  end_->failWritesError = error;
  end_->failWritesTimes = times;
}

void VirtualDevice::ClearWriteFailures() {
  VD_LOCK;
  end_->failWritesError = 0;
  end_->failWritesTimes = 0;
}

void VirtualDevice::LimitWrites(DWORD maxBytes) {
  VD_LOCK;
  end_->writeLimit = maxBytes;
}

void VirtualDevice::FailCall(CommPort::Call call, DWORD error, int times) {
  VD_LOCK;
  // Replaces an earlier setting for the same call; times counts as it does for FailWrites.
  end_->failCalls[call] = {error, times};
}

void VirtualDevice::BlindWaits(bool blind) {
  VD_LOCK;
  end_->blindWaits = blind;
}

void VirtualDevice::StubbornWaits(bool stubborn) {
  VD_LOCK;
  end_->stubbornWaits = stubborn;
  if (stubborn) return;
  // Turning the fault off ends the waits kept so far, each with an empty event mask and
  // ERROR_OPERATION_ABORTED.
  for (const VirtualEnd::KeptWait& w : end_->keptWaits) {
    *w.mask = 0;
    CompleteRecord(w.ov, ERROR_OPERATION_ABORTED, 0);
  }
  end_->keptWaits.clear();
}

void VirtualDevice::SetWireCapacity(DWORD bytes) {
  VD_LOCK;
  // Lowering the capacity drops nothing already on the wire; it only keeps further bytes off until
  // there is room.
  end_->wireCapacity = bytes;
}

void VirtualDevice::Vanish() {
  VD_LOCK;
  // Cleared first, so that the name can no longer be opened. The final run lets the peer see the
  // lines drop.
  end_->present = false;
  if (end_->port != nullptr) end_->port->Vanish();
  end_->cable->RunLocked();
}

void VirtualDevice::Restore() {
  VD_LOCK;
  // Only allows the device to be opened again; a port that vanished is not brought back.
  end_->present = true;
}

VirtualDevice::Lines VirtualDevice::OutputLines() const {
  VD_LOCK;
  return Lines{end_->DriveDtrLocked(), end_->DriveRtsLocked(), end_->OpenLocked() && end_->breakOn};
}

DWORD VirtualDevice::ModemStatus() const {
  VD_LOCK;
  end_->cable->RunLocked();
  return end_->status;
}

DCB VirtualDevice::LastDcb() const {
  VD_LOCK;
  return end_->port != nullptr ? end_->port->Dcb() : DCB{};
}

int VirtualDevice::DcbWrites() const {
  VD_LOCK;
  return end_->dcbWrites;
}

std::vector<DWORD> VirtualDevice::Escapes() const {
  VD_LOCK;
  return end_->escapes;
}

DWORD VirtualDevice::InQueueSize() const {
  VD_LOCK;
  return end_->port != nullptr ? end_->port->InSize() : 0;
}

DWORD VirtualDevice::EventMask() const {
  VD_LOCK;
  return end_->port != nullptr ? end_->port->Mask() : 0;
}

COMMTIMEOUTS VirtualDevice::Timeouts() const {
  VD_LOCK;
  return end_->port != nullptr ? end_->port->Timeouts() : COMMTIMEOUTS{};
}

void VirtualDevice::ResetObservations() {
  VD_LOCK;
  // Clears only the records; injected faults and line overrides stay in force.
  end_->dcbWrites = 0;
  end_->escapes.clear();
}

}  // namespace platform
