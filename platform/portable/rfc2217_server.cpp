#include "rfc2217_server.h"

namespace platform::rfc2217 {

using namespace telnet;

BYTE LinestateFromReport(DWORD errors, bool breakDetected) {
  BYTE state = 0;
  if (errors & (CE_OVERRUN | CE_RXOVER)) state |= kLineOverrun;
  if (errors & CE_RXPARITY) state |= kLineParity;
  if (errors & CE_FRAME) state |= kLineFraming;
  if (breakDetected || (errors & CE_BREAK)) state |= kLineBreak;
  return state;
}

BYTE ModemstateFromStatus(DWORD before, DWORD now, DWORD events) {
  const DWORD changed = (before ^ now) & kModemLines;
  BYTE state = BYTE(now & kModemLines);
  if ((changed & MS_CTS_ON) || (events & EV_CTS)) state |= kModemDeltaCts;
  if ((changed & MS_DSR_ON) || (events & EV_DSR)) state |= kModemDeltaDsr;
  if ((changed & MS_RLSD_ON) || (events & EV_RLSD)) state |= kModemDeltaCd;
  // The trailing edge of a ring: the line went off, or rang and is off again.
  if ((now & MS_RING_ON) == 0 && ((changed & MS_RING_ON) || (events & EV_RING))) state |= kModemRingEnded;
  return state;
}

Server::Server(Port& port, std::string signature) : port_(port), signature_(std::move(signature)) {}

void Server::Begin() { negotiator_.Begin(&out_); }

void Server::Feed(const BYTE* data, std::size_t n) {
  decoder_.Feed(data, n, *this);
  Run();
}

void Server::Resume() { Run(); }

void Server::Sent(std::size_t n) { out_.erase(out_.begin(), out_.begin() + long(std::min(n, out_.size()))); }

void Server::PortData(const BYTE* data, std::size_t n) { AppendData(&out_, data, n); }

void Server::LineEvent(DWORD errors, bool breakDetected) {
  const BYTE state = BYTE(LinestateFromReport(errors, breakDetected) & linestateMask_);
  if (ComPortOn() && state != 0) AppendCommand(&out_, kServer + kNotifyLinestate, state);
}

void Server::ModemEvent(DWORD status, DWORD events) {
  const BYTE state = ModemstateFromStatus(lastModem_, status, events);
  // Told when a bit the client asked for changed: a delta bit, or the level
  // of a line that changed or had its event (the client may have left the
  // delta bits out of its mask).
  DWORD touched = (lastModem_ ^ status) & kModemLines;
  if (events & EV_CTS) touched |= MS_CTS_ON;
  if (events & EV_DSR) touched |= MS_DSR_ON;
  if (events & EV_RING) touched |= MS_RING_ON;
  if (events & EV_RLSD) touched |= MS_RLSD_ON;
  lastModem_ = status & kModemLines;
  if (ComPortOn() && ((touched | (state & ~kModemLines)) & modemstateMask_) != 0)
    AppendCommand(&out_, kServer + kNotifyModemstate, BYTE(state & modemstateMask_));
}

void Server::NotifyModemNow() {
  lastModem_ = port_.ModemStatus() & kModemLines;
  AppendCommand(&out_, kServer + kNotifyModemstate, BYTE(lastModem_ & modemstateMask_));
}

// ---------------------------------------------------------------------------
// The client's stream

void Server::Data(const BYTE* data, std::size_t n) {
  if (held_.empty()) {
    const std::size_t taken = port_.Write(data, n);
    data += taken;
    n -= taken;
    if (n == 0) return;
  }
  if (!held_.empty() && held_.back().isData) {
    held_.back().bytes.insert(held_.back().bytes.end(), data, data + n);
  } else {
    held_.push_back(Item{true, std::vector<BYTE>(data, data + n)});
  }
}

void Server::Negotiation(BYTE verb, BYTE option) {
  // Not held: it concerns the connection, not the port.
  const bool wasOn = ComPortOn();
  negotiator_.Received(verb, option, &out_);
  // A client that has just agreed learns the lines at once (some read them
  // before any change is notified).
  if (!wasOn && ComPortOn()) NotifyModemNow();
}

void Server::Subnegotiation(const BYTE* body, std::size_t n) {
  if (n < 2 || body[0] != kComPort) return;  // another option's, or no command
  std::vector<BYTE> request(body, body + n);
  if (held_.empty() && Request(request)) return;
  held_.push_back(Item{false, std::move(request)});
}

void Server::Run() {
  while (!held_.empty()) {
    Item& front = held_.front();
    if (front.isData) {
      const std::size_t left = front.bytes.size() - heldDataOffset_;
      const std::size_t taken = port_.Write(front.bytes.data() + heldDataOffset_, left);
      heldDataOffset_ += taken;
      if (taken < left) return;
      heldDataOffset_ = 0;
    } else if (!Request(front.bytes)) {
      return;
    }
    held_.pop_front();
  }
}

// ---------------------------------------------------------------------------
// Requests

void Server::Answer(BYTE command, BYTE value) { AppendCommand(&out_, BYTE(kServer + command), value); }

bool Server::Request(const std::vector<BYTE>& body) {
  const BYTE command = body[1];
  const BYTE* value = body.data() + 2;
  const std::size_t len = body.size() - 2;
  // A request without its value is dropped, but for those that have none.
  const bool hasByte = len >= 1;
  switch (command) {
    case kSignature:
      if (len == 0) {
        AppendCommand(&out_, kServer + kSignature, reinterpret_cast<const BYTE*>(signature_.data()), signature_.size());
      } else {
        port_.ClientSignature(std::string(reinterpret_cast<const char*>(value), len));
      }
      break;
    case kSetBaudrate:
      if (len == 4) {
        const DWORD wanted = DWORD(value[0]) << 24 | DWORD(value[1]) << 16 | DWORD(value[2]) << 8 | value[3];
        const DWORD rate = port_.Baudrate(wanted);
        const BYTE answer[4] = {BYTE(rate >> 24), BYTE(rate >> 16), BYTE(rate >> 8), BYTE(rate)};
        AppendCommand(&out_, kServer + kSetBaudrate, answer, 4);
      }
      break;
    case kSetDatasize:
      if (hasByte) Answer(command, port_.Datasize(value[0]));
      break;
    case kSetParity:
      if (hasByte) Answer(command, port_.Parity(value[0]));
      break;
    case kSetStopsize:
      if (hasByte) Answer(command, port_.Stopsize(value[0]));
      break;
    case kSetControl:
      if (!hasByte) break;
      // Data before a break goes out before it.
      if (value[0] == kBreakOn && !port_.Drained()) return false;
      Control(value[0]);
      break;
    case kNotifyLinestate:
      // A client asking: no line error is pending between two events.
      if (ComPortOn()) AppendCommand(&out_, kServer + kNotifyLinestate, BYTE(0));
      break;
    case kNotifyModemstate:
      if (ComPortOn()) NotifyModemNow();
      break;
    case kFlowSuspend:
      suspended_ = true;
      break;
    case kFlowResume:
      suspended_ = false;
      break;
    case kSetLinestateMask:
      if (!hasByte) break;
      linestateMask_ = value[0];
      Answer(command, linestateMask_);
      break;
    case kSetModemstateMask:
      if (!hasByte) break;
      modemstateMask_ = value[0];
      Answer(command, modemstateMask_);
      break;
    case kPurgeData:
      // Everything before it has reached the port (requests are carried
      // out in order), and nothing after it is to be dropped.
      if (!hasByte || value[0] < kPurgeReceive || value[0] > kPurgeBoth) break;
      port_.Purge(value[0]);
      Answer(command, value[0]);
      break;
    default:
      break;  // the server's own codes, or unknown: no answer
  }
  return true;
}

void Server::Control(BYTE value) {
  BYTE answer = value;
  switch (value) {
    case kOutFlowAsk:
      answer = port_.OutFlow(0, false);
      break;
    case kOutFlowNone:
    case kOutFlowXonXoff:
    case kOutFlowHardware:
      answer = port_.OutFlow(value, true);
      break;
    case kOutFlowDsr:
    case kOutFlowDcd:
      answer = port_.OutFlow(value, false);
      break;
    case kInFlowAsk:
      answer = port_.InFlow(0);
      break;
    case kInFlowNone:
    case kInFlowXonXoff:
    case kInFlowHardware:
    case kInFlowDtr:
      answer = port_.InFlow(value);
      break;
    case kBreakAsk:
    case kBreakOn:
    case kBreakOff:
      answer = port_.Break(value == kBreakAsk ? std::nullopt : std::optional<bool>(value == kBreakOn)) ? kBreakOn
                                                                                                      : kBreakOff;
      break;
    case kDtrAsk:
    case kDtrOn:
    case kDtrOff:
      answer = port_.Dtr(value == kDtrAsk ? std::nullopt : std::optional<bool>(value == kDtrOn)) ? kDtrOn : kDtrOff;
      break;
    case kRtsAsk:
    case kRtsOn:
    case kRtsOff:
      answer = port_.Rts(value == kRtsAsk ? std::nullopt : std::optional<bool>(value == kRtsOn)) ? kRtsOn : kRtsOff;
      break;
    default:
      return;  // no such value: no answer
  }
  Answer(kSetControl, answer);
}

}  // namespace platform::rfc2217
