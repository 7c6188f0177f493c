// share: a local port served to one network client at a time with telnet
// and its COM port control option (RFC 2217). The pieces that the tests
// take on their own: the --listen address, and the port as the protocol's
// server drives it (the component, with each change told in one line).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "rfc2217_server.h"

namespace cli {

// --listen [ADDR:]PORT: "5000" (127.0.0.1), "0.0.0.0:5000", "[::1]:5000",
// "localhost:5000"; port 0 lets the system pick one. UsageError otherwise.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
ListenAddress ParseListen(const std::string& value);

// A client's text made safe for one line of the log: printable ASCII kept,
// anything else as \xHH, cut at 80 characters.
std::string PrintableText(const std::string& text);

// The open port as the server changes it for a client, through the
// component. Writes go through the component's write thread, at most
// kInFlight bytes at a time: Write takes no more until TxEmpty says they
// have been written, so that neither the tool nor a slow line ever waits.
class SharedPort : public platform::rfc2217::Server::Port {
 public:
  static constexpr std::int32_t kInFlight = 16384;
  // The component's write queue holds twice that: a notice that its queue
  // ran empty may come in just after the next bytes went in.
  static constexpr std::int32_t kWriteQueue = 2 * kInFlight;

  // say: one line for each change (without the client's name).
  SharedPort(TCliPort& Port, std::function<void(const std::string&)> say);

  // The component's write queue ran empty (its OnTxEmpty).
  void TxEmpty() { FInFlight = 0; }
  // Back to settings (as the command line gave them), DTR and RTS on, no
  // break, when a client changed anything; the sentence that says so, or
  // "".
  std::string Reset(const LineSettings& settings);

  std::size_t Write(const BYTE* data, std::size_t n) override;
  bool Drained() override { return FInFlight == 0; }
  DWORD Baudrate(DWORD wanted) override;
  BYTE Datasize(BYTE wanted) override;
  BYTE Parity(BYTE wanted) override;
  BYTE Stopsize(BYTE wanted) override;
  BYTE OutFlow(BYTE wanted, bool both) override;
  BYTE InFlow(BYTE wanted) override;
  bool Break(std::optional<bool> on) override;
  bool Dtr(std::optional<bool> on) override;
  bool Rts(std::optional<bool> on) override;
  void Purge(BYTE what) override;
  DWORD ModemStatus() override;
  void ClientSignature(const std::string& text) override;

 private:
  // Runs change on the component; when the port refuses it, runs undo and
  // says why. True when it was taken.
  bool Apply(const std::string& what, const std::function<void()>& change, const std::function<void()>& undo);
  // A new flow control record (the lines not under handshake at their
  // levels), applied; true when taken.
  bool ApplyFlow(const std::string& what, const std::function<void(TVaFlowControl&)>& edit);
  // DTR or RTS (driven: by the flow control) to on, or only asked.
  bool Line(const std::string& name, bool driven, bool& level, std::optional<bool> on);
  void Say(const std::string& text) { FSay(text); }

  TCliPort& FPort;
  std::function<void(const std::string&)> FSay;
  std::int32_t FInFlight = 0;
  bool FDtrOn = true;
  bool FRtsOn = true;
  bool FBreakOn = false;
  bool FChanged = false;  // a client changed something since the last Reset
};

}  // namespace cli
