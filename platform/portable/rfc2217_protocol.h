// Telnet with the COM port control option (RFC 854, 855, 856, 858, 2217):
// what goes over the wire to a serial server, without any I/O. The network
// backend (rfc2217_device.cpp) feeds it what arrives and sends what it
// appends to its output.
//
//   - Decoder: splits the byte stream from the server into data (IAC IAC
//     undone), option negotiations and subnegotiations, across any cut of
//     the stream.
//   - Negotiator: either side of the option negotiation (the "Q method" of
//     RFC 1143, reduced to options that are only ever switched on): BINARY
//     and SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION from the client;
//     everything else is refused, so no answer can start a loop. (The
//     server's handling of the client's commands is rfc2217_server.h.)
//   - Encoders for data (0xFF doubled) and COM-PORT-OPTION commands.
//   - The mapping between the Win32 driver model and the option: a DCB to
//     the line settings a server is asked for, NOTIFY-LINESTATE to line
//     errors and breaks, NOTIFY-MODEMSTATE to modem status bits and events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win32.h"

namespace platform::rfc2217 {

// Telnet commands and the options this client knows.
namespace telnet {
constexpr BYTE kSe = 240;
constexpr BYTE kSb = 250;
constexpr BYTE kWill = 251;
constexpr BYTE kWont = 252;
constexpr BYTE kDo = 253;
constexpr BYTE kDont = 254;
constexpr BYTE kIac = 255;

constexpr BYTE kBinary = 0;
constexpr BYTE kEcho = 1;
constexpr BYTE kSga = 3;
constexpr BYTE kComPort = 44;
}  // namespace telnet

// COM-PORT-OPTION commands as the client sends them; the server's answers
// and notifications carry the same code plus kServer.
constexpr BYTE kSignature = 0;
constexpr BYTE kSetBaudrate = 1;
constexpr BYTE kSetDatasize = 2;
constexpr BYTE kSetParity = 3;
constexpr BYTE kSetStopsize = 4;
constexpr BYTE kSetControl = 5;
constexpr BYTE kNotifyLinestate = 6;
constexpr BYTE kNotifyModemstate = 7;
constexpr BYTE kFlowSuspend = 8;
constexpr BYTE kFlowResume = 9;
constexpr BYTE kSetLinestateMask = 10;
constexpr BYTE kSetModemstateMask = 11;
constexpr BYTE kPurgeData = 12;
constexpr BYTE kServer = 100;

// Values of SET-PARITY and SET-STOPSIZE.
constexpr BYTE kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
constexpr BYTE kStop1 = 1, kStop2 = 2, kStop15 = 3;

// Values of SET-CONTROL.
constexpr BYTE kOutFlowNone = 1;
constexpr BYTE kOutFlowXonXoff = 2;
constexpr BYTE kOutFlowHardware = 3;
constexpr BYTE kBreakOn = 5;
constexpr BYTE kBreakOff = 6;
constexpr BYTE kDtrOn = 8;
constexpr BYTE kDtrOff = 9;
constexpr BYTE kRtsOn = 11;
constexpr BYTE kRtsOff = 12;
constexpr BYTE kInFlowNone = 14;
constexpr BYTE kInFlowXonXoff = 15;
constexpr BYTE kInFlowHardware = 16;
constexpr BYTE kInFlowDtr = 18;
constexpr BYTE kOutFlowDsr = 19;

// NOTIFY-LINESTATE bits.
constexpr BYTE kLineOverrun = 0x02;
constexpr BYTE kLineParity = 0x04;
constexpr BYTE kLineFraming = 0x08;
constexpr BYTE kLineBreak = 0x10;
// The line states the client asks to be told of: errors and breaks (data
// ready and the transmitter registers would only add traffic).
constexpr BYTE kLinestateMask = kLineOverrun | kLineParity | kLineFraming | kLineBreak;

// NOTIFY-MODEMSTATE bits. The four lines sit where the MS_ bits of
// GetCommModemStatus sit.
constexpr BYTE kModemDeltaCts = 0x01;
constexpr BYTE kModemDeltaDsr = 0x02;
constexpr BYTE kModemRingEnded = 0x04;
constexpr BYTE kModemDeltaCd = 0x08;
constexpr BYTE kModemLines = 0xF0;

// ---------------------------------------------------------------------------
// Encoding

// Data bytes, with every 0xFF doubled.
void AppendData(std::vector<BYTE>* out, const BYTE* data, std::size_t n);
// IAC verb option.
void AppendNegotiation(std::vector<BYTE>* out, BYTE verb, BYTE option);
// IAC SB COM-PORT-OPTION command value... IAC SE, 0xFF in the value doubled.
void AppendCommand(std::vector<BYTE>* out, BYTE command, const BYTE* value, std::size_t n);
void AppendCommand(std::vector<BYTE>* out, BYTE command, BYTE value);
// SET-BAUDRATE with the rate as four bytes, most significant first.
void AppendBaudrate(std::vector<BYTE>* out, DWORD rate);

// ---------------------------------------------------------------------------
// Decoding

// Longest subnegotiation kept; the rest of a longer one is dropped (only a
// server's signature text can be that long).
constexpr std::size_t kMaxSubnegotiation = 512;

class Decoder {
 public:
  class Handler {
   public:
    // A run of data bytes (IAC IAC already undone); runs are not merged.
    virtual void Data(const BYTE* data, std::size_t n) = 0;
    // IAC WILL/WONT/DO/DONT option.
    virtual void Negotiation(BYTE verb, BYTE option) = 0;
    // The bytes between IAC SB and IAC SE, the option first, IAC IAC undone.
    virtual void Subnegotiation(const BYTE* body, std::size_t n) = 0;

   protected:
    ~Handler() = default;
  };

  // Feeds the next piece of the stream. Other telnet commands (NOP, GA,
  // BRK, a stray SE...) are dropped. A subnegotiation that an IAC with
  // anything but IAC or SE breaks off ends there, and that IAC is taken as
  // the start of a command.
  void Feed(const BYTE* data, std::size_t n, Handler& handler);
  // True between commands (no IAC sequence is half read).
  bool Idle() const { return state_ == State::Data; }

 private:
  enum class State : BYTE { Data, Iac, Verb, Sub, SubIac };
  State state_ = State::Data;
  BYTE verb_ = 0;
  std::vector<BYTE> sub_;
};

// ---------------------------------------------------------------------------
// Option negotiation

class Negotiator {
 public:
  // Which end this is: the client does COM-PORT-OPTION, the server asks it
  // to.
  enum class Side : BYTE { Client, Server };
  explicit Negotiator(Side side = Side::Client) : side_(side) {}

  // The opening offers: WILL and DO BINARY, WILL and DO SGA, and the
  // client's WILL COM-PORT-OPTION (the server answers it with DO).
  void Begin(std::vector<BYTE>* out);
  // A negotiation from the other end; the replies it calls for go to out.
  void Received(BYTE verb, BYTE option, std::vector<BYTE>* out);

  // The other end agreed to let this side do the option (it said DO).
  bool LocalOn(BYTE option) const { return local_[option] == kYes; }
  // The other end does the option (it said WILL and this side agreed).
  bool RemoteOn(BYTE option) const { return remote_[option] == kYes; }
  // The server answered the client's offer of COM-PORT-OPTION with DONT.
  bool ComPortRefused() const { return begun_ && local_[telnet::kComPort] == kNo; }

 private:
  enum Q : BYTE { kNo, kYes, kWantYes };
  bool SupportedLocal(BYTE option) const;
  bool SupportedRemote(BYTE option) const;

  Side side_;
  Q local_[256] = {};
  Q remote_[256] = {};
  bool begun_ = false;
};

// ---------------------------------------------------------------------------
// Line settings

struct LineSettings {
  DWORD baudrate = 0;
  BYTE datasize = 8;
  BYTE parity = kParityNone;
  BYTE stopsize = kStop1;
  BYTE outFlow = kOutFlowNone;
  BYTE inFlow = kInFlowNone;
  // The DTR and RTS levels, where the flow control does not drive them.
  bool setDtr = true;
  bool dtrOn = true;
  bool setRts = true;
  bool rtsOn = true;
};

// What a server is asked for to put the line into the state of dcb: 0, or
// ERROR_INVALID_PARAMETER for a format no port has, or ERROR_NOT_SUPPORTED
// for what a server cannot do for a client (RTS raised around each
// transmission: the server does not know where the client's writes end).
DWORD SettingsFromDcb(const DCB& dcb, LineSettings* settings);

// NOTIFY-LINESTATE: the CE_ line errors it reports (CE_OVERRUN, CE_RXPARITY,
// CE_FRAME) and whether it reports a break.
struct LineReport {
  DWORD errors = 0;
  bool breakDetected = false;
};
LineReport LineReportFromState(BYTE linestate);

// NOTIFY-MODEMSTATE: the MS_ bits of the lines it reports, and the EV_
// events it sets off when the lines were `before` (MS_ bits): a line that
// changed, or whose delta bit is set (a change and back between two
// notifications); RING also when the ring-ended bit is set.
DWORD ModemStatusFromState(BYTE modemstate);
DWORD ModemEventsFromState(DWORD before, BYTE modemstate);

// ---------------------------------------------------------------------------
// Device names

// "rfc2217://" in any case.
bool HasScheme(const std::string& name);
// "rfc2217://host:port": host a name, a dotted address or an IPv6 address in
// brackets; port 1 to 65535. False for anything else.
bool ParseName(const std::string& name, std::string* host, std::uint16_t* port);

}  // namespace platform::rfc2217
