/*
 * Builds the telnet bytes for port data, option offers and line settings, and takes a received
 * stream apart with a state machine. The encoders only append to the caller's vector, so output
 * from several calls queues in call order. Decoder::Feed reports each piece through its Handler;
 * negotiations it reports are what Negotiator::Received takes, and the replies are appended to a
 * vector in turn. Decoder and Negotiator carry state from call to call, so each connection needs
 * its own pair, while the settings, line state and name functions keep none.
 */
#include "rfc2217_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace platform::rfc2217 {

using namespace telnet;

// ---------------------------------------------------------------------------
// Encoding

void AppendData(std::vector<BYTE>* out, const BYTE* data, std::size_t n) {
  const BYTE* end = data + n;
  while (data < end) {
    const BYTE* iac = static_cast<const BYTE*>(std::memchr(data, kIac, std::size_t(end - data)));
    // The copied run includes the 0xFF itself and the push below adds its twin: 01 FF 02 goes out
    // as 01 FF FF 02.
    const BYTE* stop = iac != nullptr ? iac + 1 : end;
    out->insert(out->end(), data, stop);
    if (iac != nullptr) out->push_back(kIac);
    data = stop;
  }
}

void AppendNegotiation(std::vector<BYTE>* out, BYTE verb, BYTE option) {
  const BYTE seq[3] = {kIac, verb, option};
  out->insert(out->end(), seq, seq + 3);
}

void AppendCommand(std::vector<BYTE>* out, BYTE command, const BYTE* value, std::size_t n) {
  // The command byte is not doubled, unlike the value, so it must never be 255.
  const BYTE head[4] = {kIac, kSb, kComPort, command};
  out->insert(out->end(), head, head + 4);
  AppendData(out, value, n);
  out->push_back(kIac);
  out->push_back(kSe);
}

void AppendCommand(std::vector<BYTE>* out, BYTE command, BYTE value) { AppendCommand(out, command, &value, 1); }

void AppendBaudrate(std::vector<BYTE>* out, DWORD rate) {
  // 115200 is 0x0001C200 and gives 00 01 C2 00. A rate of 255 ends in FF, which AppendCommand
  // doubles, so five value bytes go over the wire.
  const BYTE value[4] = {BYTE(rate >> 24), BYTE(rate >> 16), BYTE(rate >> 8), BYTE(rate)};
  AppendCommand(out, kSetBaudrate, value, 4);
}

// ---------------------------------------------------------------------------
// Decoding

void Decoder::Feed(const BYTE* data, std::size_t n, Handler& handler) {
  std::size_t i = 0;
  while (i < n) {
    const BYTE b = data[i];
    switch (state_) {
      case State::Data: {
        // A run up to the next IAC goes out in one piece.
        const BYTE* iac = static_cast<const BYTE*>(std::memchr(data + i, kIac, n - i));
        const std::size_t stop = iac != nullptr ? std::size_t(iac - data) : n;
        // An empty run is not reported. The pointer leads into the caller's buffer, so a handler
        // that keeps the data must copy it.
        if (stop > i) handler.Data(data + i, stop - i);
        i = stop;
        if (iac != nullptr) {
          state_ = State::Iac;
          ++i;
        }
        // i already stands on the next unread byte; the increment after the switch would skip one.
        continue;
      }
      case State::Iac:
        if (b == kIac) {
          handler.Data(&b, 1);
          state_ = State::Data;
        } else if (b >= kWill) {
          // 255 was handled above, so b is one of the four verbs, 251 to 254. It is kept in a
          // member because the option byte may arrive in the next Feed.
          verb_ = b;
          state_ = State::Verb;
        } else if (b == kSb) {
          sub_.clear();
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // a command without meaning here
        }
        break;
      case State::Verb:
        state_ = State::Data;
        handler.Negotiation(verb_, b);
        break;
      case State::Sub:
        if (b == kIac) {
          state_ = State::SubIac;
        } else if (sub_.size() < kMaxSubnegotiation) {
          // Past the limit bytes are dropped but the state still advances, so the closing IAC SE
          // is found and the stream stays in step.
          sub_.push_back(b);
        }
        break;
      case State::SubIac:
        if (b == kIac) {
          if (sub_.size() < kMaxSubnegotiation) sub_.push_back(kIac);
          state_ = State::Sub;
        } else {
          // IAC SE ends it; any other command breaks it off and is read as
          // a command (the byte is taken again in state Iac).
          state_ = b == kSe ? State::Data : State::Iac;
          // The body may be empty, and it is valid only during this call because sub_ is cleared
          // next.
          handler.Subnegotiation(sub_.data(), sub_.size());
          sub_.clear();
          // Leaves i in place so that b is read again: FF FA 2C 01 FF FB 00 reports the body 2C
          // 01, then WILL for option 0.
          if (b != kSe) continue;
        }
        break;
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Option negotiation

// COM-PORT-OPTION is done by the client only.
bool Negotiator::SupportedLocal(BYTE option) const {
  return option == kBinary || option == kSga || (option == kComPort && side_ == Side::Client);
}
bool Negotiator::SupportedRemote(BYTE option) const {
  return option == kBinary || option == kSga || (option == kComPort && side_ == Side::Server);
}

void Negotiator::Begin(std::vector<BYTE>* out) {
  // Lets ComPortRefused tell a refused offer from one not made yet, since both leave the option at
  // kNo.
  begun_ = true;
  for (BYTE option : {kBinary, kSga, kComPort}) {
    if (!SupportedLocal(option)) continue;
    // Marks the offer as open, so that Received takes the coming DO as its answer and does not
    // send WILL again.
    local_[option] = kWantYes;
    AppendNegotiation(out, kWill, option);
  }
  // The server waits for the client's offer of COM-PORT-OPTION: a client
  // may take an early DO for the answer to an offer it has not sent yet
  // (pySerial does), and then never send it.
  for (BYTE option : {kBinary, kSga}) {
    remote_[option] = kWantYes;
    AppendNegotiation(out, kDo, option);
  }
}

void Negotiator::Received(BYTE verb, BYTE option, std::vector<BYTE>* out) {
  switch (verb) {
    case kDo:
      if (!SupportedLocal(option)) {
        AppendNegotiation(out, kWont, option);
      } else if (local_[option] != kYes) {
        // From kNo the other end asked first and is owed a WILL; from kWantYes this DO is itself
        // the answer. In kYes a repeated DO gets no reply, which keeps two ends from answering
        // each other forever.
        if (local_[option] == kNo) AppendNegotiation(out, kWill, option);
        local_[option] = kYes;
      }
      break;
    case kDont:
      // Refusing what was offered needs no answer; switching off what was
      // on is confirmed.
      if (local_[option] == kYes) AppendNegotiation(out, kWont, option);
      local_[option] = kNo;
      break;
    case kWill:
      if (!SupportedRemote(option)) {
        AppendNegotiation(out, kDont, option);
      } else if (remote_[option] != kYes) {
        if (remote_[option] == kNo) AppendNegotiation(out, kDo, option);
        remote_[option] = kYes;
      }
      break;
    case kWont:
      if (remote_[option] == kYes) AppendNegotiation(out, kDont, option);
      // An open request ends here without a reply. A later WILL finds kNo and can still switch the
      // option on.
      remote_[option] = kNo;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Line settings

DWORD SettingsFromDcb(const DCB& dcb, LineSettings* s) {
  if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8) return ERROR_INVALID_PARAMETER;
  // Filled locally and copied to *s at the end, so an error return leaves the caller's settings
  // untouched.
  LineSettings out;
  out.baudrate = dcb.BaudRate;
  out.datasize = dcb.ByteSize;
  switch (dcb.Parity) {
    case NOPARITY: out.parity = kParityNone; break;
    case ODDPARITY: out.parity = kParityOdd; break;
    case EVENPARITY: out.parity = kParityEven; break;
    case MARKPARITY: out.parity = kParityMark; break;
    case SPACEPARITY: out.parity = kParitySpace; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  switch (dcb.StopBits) {
    case ONESTOPBIT: out.stopsize = kStop1; break;
    // The two numberings differ in order: Win32 counts 1, 1.5, 2 as 0, 1, 2, the option counts 1,
    // 2, 1.5 as 1, 2, 3. Adding one would turn 1.5 stop bits into 2.
    case ONE5STOPBITS: out.stopsize = kStop15; break;
    case TWOSTOPBITS: out.stopsize = kStop2; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  if (dcb.fRtsControl == RTS_CONTROL_TOGGLE) return ERROR_NOT_SUPPORTED;

  // One setting per direction is all the option has: hardware flow control
  // wins over the others.
  if (dcb.fOutxCtsFlow)
    out.outFlow = kOutFlowHardware;
  else if (dcb.fOutxDsrFlow)
    out.outFlow = kOutFlowDsr;
  else if (dcb.fOutX)
    out.outFlow = kOutFlowXonXoff;
  else
    out.outFlow = kOutFlowNone;

  const bool rtsHandshake = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
  const bool dtrHandshake = dcb.fDtrControl == DTR_CONTROL_HANDSHAKE;
  if (rtsHandshake)
    out.inFlow = kInFlowHardware;
  else if (dtrHandshake)
    out.inFlow = kInFlowDtr;
  else if (dcb.fInX)
    out.inFlow = kInFlowXonXoff;
  else
    out.inFlow = kInFlowNone;

  // A line that the server's flow control drives is left to it; DTR under
  // handshake while RTS already is the inbound flow control is held on.
  out.setRts = !rtsHandshake;
  // Also false under handshake, where setRts is false and the level does not count.
  out.rtsOn = dcb.fRtsControl == RTS_CONTROL_ENABLE;
  out.setDtr = !dtrHandshake || rtsHandshake;
  // Handshake counts as on. With RTS and DTR both under handshake, setDtr and dtrOn are both true,
  // which holds DTR up.
  out.dtrOn = dcb.fDtrControl != DTR_CONTROL_DISABLE;
  *s = out;
  return 0;
}

LineReport LineReportFromState(BYTE linestate) {
  LineReport r;
  if (linestate & kLineOverrun) r.errors |= CE_OVERRUN;
  if (linestate & kLineParity) r.errors |= CE_RXPARITY;
  if (linestate & kLineFraming) r.errors |= CE_FRAME;
  // A break is kept apart from the errors: 0x14 gives CE_RXPARITY and breakDetected.
  r.breakDetected = (linestate & kLineBreak) != 0;
  return r;
}

DWORD ModemStatusFromState(BYTE modemstate) { return DWORD(modemstate & kModemLines); }

DWORD ModemEventsFromState(DWORD before, BYTE modemstate) {
  // Compares levels only. With before 0x10 and modemstate 0x11 nothing differs, yet the delta bit
  // below still raises EV_CTS.
  const DWORD changed = (before ^ ModemStatusFromState(modemstate)) & kModemLines;
  DWORD events = 0;
  if ((changed & MS_CTS_ON) || (modemstate & kModemDeltaCts)) events |= EV_CTS;
  if ((changed & MS_DSR_ON) || (modemstate & kModemDeltaDsr)) events |= EV_DSR;
  if ((changed & MS_RLSD_ON) || (modemstate & kModemDeltaCd)) events |= EV_RLSD;
  if ((changed & MS_RING_ON) || (modemstate & kModemRingEnded)) events |= EV_RING;
  return events;
}

// ---------------------------------------------------------------------------
// Device names

namespace {
constexpr char kScheme[] = "rfc2217://";
// sizeof counts the terminating zero, which is no part of the prefix.
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
}  // namespace

bool HasScheme(const std::string& name) {
  if (name.size() < kSchemeLength) return false;
  for (std::size_t i = 0; i < kSchemeLength; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != kScheme[i]) return false;
  return true;
}

bool ParseName(const std::string& name, std::string* host, std::uint16_t* port) {
  if (!HasScheme(name)) return false;
  const std::string rest = name.substr(kSchemeLength);
  std::string h;
  std::size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    // The length is tested before the index, so a name that ends at the bracket fails without
    // reading past the end.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    // Drops the brackets: in "[::1]:2217" close is 4, so three characters from index 1 give "::1".
    h = rest.substr(1, close - 1);
    colon = close + 1;
    if (h.empty() || h.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  } else {
    // Splits at the last colon. An IPv6 address without brackets leaves colons in the host, which
    // the character test rejects.
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    h = rest.substr(0, colon);
    const bool ok = !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
      const unsigned char u = static_cast<unsigned char>(c);
      return std::isalnum(u) != 0 || c == '.' || c == '-' || c == '_';
    });
    if (!ok) return false;
  }
  const std::string digits = rest.substr(colon + 1);
  // These tests also keep std::stoul from throwing, and from accepting the sign or leading spaces
  // it would otherwise allow.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long p = std::stoul(digits);
  // Five digits can still be too large, such as 99999. The outputs are written only after this
  // last test.
  if (p < 1 || p > 65535) return false;
  *host = h;
  *port = std::uint16_t(p);
  return true;
}

}  // namespace platform::rfc2217
