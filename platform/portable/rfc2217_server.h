// The serial server's side of telnet with the COM port control option
// (RFC 2217), without any I/O: what a client sends is fed in, the requests
// in it are carried out on a port through the Port interface below, and
// what goes back to the client (answers, notifications, escaped data)
// collects in Out(). The stream from the client is decoded by the same
// Decoder as the client side uses, and the options are negotiated by the
// same Negotiator in its server role.
//
// Everything from the client is carried out in the order it came: data
// that the port cannot take yet is held, and so is everything behind it,
// until Resume says the port has room again. A BREAK waits until the data
// before it has left the port (Port::Drained), so that the data goes out
// before the break, as it would on a local port.
//
// Bounds: the client's stream is fed only while WantsInput() (a held
// request and at most one fed piece are kept), subnegotiations are cut at
// kMaxSubnegotiation, and the port's data is taken only while
// WantsPortData(), so Out() stays within about kOutLimit plus one piece.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rfc2217_protocol.h"

namespace platform::rfc2217 {

// SET-CONTROL values besides those the client side sends.
constexpr BYTE kOutFlowAsk = 0;
constexpr BYTE kBreakAsk = 4;
constexpr BYTE kDtrAsk = 7;
constexpr BYTE kRtsAsk = 10;
constexpr BYTE kInFlowAsk = 13;
constexpr BYTE kOutFlowDcd = 17;

// PURGE-DATA values.
constexpr BYTE kPurgeReceive = 1;
constexpr BYTE kPurgeTransmit = 2;
constexpr BYTE kPurgeBoth = 3;

// NOTIFY-LINESTATE for the CE_ line errors and a break: the counterpart of
// LineReportFromState.
BYTE LinestateFromReport(DWORD errors, bool breakDetected);

// NOTIFY-MODEMSTATE for the lines now (MS_ bits) after `before`: the lines,
// and a delta bit for each line that changed or whose event is in `events`
// (EV_CTS, EV_DSR, EV_RLSD; EV_RING, or a ring that ended, sets the
// trailing-edge bit). The counterpart of ModemEventsFromState.
BYTE ModemstateFromStatus(DWORD before, DWORD now, DWORD events);

class Server : private Decoder::Handler {
 public:
  // The serial port as the server drives it. Each setter carries out a
  // client's request and returns what is in force afterwards (the request
  // refused: what was in force before); a value of 0 (or no value) only
  // asks. The values are the option's own (kParityEven, kStop15, ...).
  class Port {
   public:
    // Takes data for the line: the number of bytes taken, 0 to n. What is
    // not taken is offered again after Resume.
    virtual std::size_t Write(const BYTE* data, std::size_t n) = 0;
    // Everything taken has left the port.
    virtual bool Drained() = 0;
    virtual DWORD Baudrate(DWORD wanted) = 0;
    virtual BYTE Datasize(BYTE wanted) = 0;
    virtual BYTE Parity(BYTE wanted) = 0;
    virtual BYTE Stopsize(BYTE wanted) = 0;
    // Flow control: outbound kOutFlowNone, kOutFlowXonXoff, kOutFlowHardware,
    // kOutFlowDsr, kOutFlowDcd; inbound kInFlowNone, kInFlowXonXoff,
    // kInFlowHardware, kInFlowDtr. SET-CONTROL's first three values ask for
    // the same flow control both ways: OutFlow gets both set true then.
    virtual BYTE OutFlow(BYTE wanted, bool both) = 0;
    virtual BYTE InFlow(BYTE wanted) = 0;
    virtual bool Break(std::optional<bool> on) = 0;
    virtual bool Dtr(std::optional<bool> on) = 0;
    virtual bool Rts(std::optional<bool> on) = 0;
    // Drops what waits in the port: kPurgeReceive, kPurgeTransmit or both.
    virtual void Purge(BYTE what) = 0;
    // The MS_ bits of the lines now.
    virtual DWORD ModemStatus() = 0;
    // The client told its name (SIGNATURE with text).
    virtual void ClientSignature(const std::string& text) = 0;

   protected:
    ~Port() = default;
  };

  // Data and answers held for the client beyond this stop the reading of
  // the port's data (WantsPortData) and of the client's stream (WantsInput).
  static constexpr std::size_t kOutLimit = 65536;

  // signature: the server's answer to a client that asks for it.
  Server(Port& port, std::string signature);

  // The server's opening offers: WILL and DO BINARY, WILL and DO SGA
  // (COM-PORT-OPTION is the client's to offer).
  void Begin();
  // The next piece of the client's stream.
  void Feed(const BYTE* data, std::size_t n);
  // The port has room again, or has drained: what was held goes on.
  void Resume();
  // Ready for the next piece of the client's stream: nothing is held, and
  // the output is within its bound.
  bool WantsInput() const { return held_.empty() && out_.size() < kOutLimit; }

  // Data from the port for the client.
  void PortData(const BYTE* data, std::size_t n);
  // Ready for the port's data: the client has not asked to suspend it, and
  // the output is within its bound.
  bool WantsPortData() const { return !suspended_ && out_.size() < kOutLimit; }
  // Line errors (CE_ bits) and breaks on the port, and changes of its modem
  // lines (MS_ bits now, with the EV_ events that reported them): told to
  // the client as far as its masks ask for them.
  void LineEvent(DWORD errors, bool breakDetected);
  void ModemEvent(DWORD status, DWORD events);

  // The client agreed to COM-PORT-OPTION.
  bool ComPortOn() const { return negotiator_.RemoteOn(telnet::kComPort); }

  // Bytes for the client. The caller sends from the front and erases what
  // went (Sent).
  const std::vector<BYTE>& Out() const { return out_; }
  void Sent(std::size_t n);

 private:
  // A request or a run of data, in the order it came.
  struct Item {
    bool isData = false;
    std::vector<BYTE> bytes;  // the data, or the subnegotiation's body
  };

  void Data(const BYTE* data, std::size_t n) override;
  void Negotiation(BYTE verb, BYTE option) override;
  void Subnegotiation(const BYTE* body, std::size_t n) override;

  // Carries out what is held, as far as the port lets it.
  void Run();
  // Carries out one request; false when it must wait for the port.
  bool Request(const std::vector<BYTE>& body);
  void Control(BYTE value);
  void Answer(BYTE command, BYTE value);
  void NotifyModemNow();

  Port& port_;
  const std::string signature_;
  Decoder decoder_;
  Negotiator negotiator_{Negotiator::Side::Server};
  std::deque<Item> held_;
  std::size_t heldDataOffset_ = 0;  // of the front item, when it is data partly taken
  std::vector<BYTE> out_;
  bool suspended_ = false;      // the client asked to suspend the data
  BYTE linestateMask_ = 0;      // the option's defaults
  BYTE modemstateMask_ = 0xFF;
  DWORD lastModem_ = 0;         // the lines as last told
};

}  // namespace platform::rfc2217
