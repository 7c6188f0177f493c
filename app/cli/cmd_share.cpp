// share: serves a local port over TCP as a serial server with telnet's COM
// port control (RFC 2217), to one client at a time: its bytes both ways,
// its changes of rate, frame, flow control, lines and break carried out
// through the component, and the port's line errors, breaks and modem lines
// told to it as far as it asked.
//
// Everything happens on the main thread, as for the other commands: the
// component's hand-overs wake it through the console, and so does a thread
// of this command's own that sleeps in a wait on the sockets and hands
// each readiness over in the same way (Synchronize). It waits to read only
// while the protocol can take more and to write only while bytes wait for
// the client, so an idle share costs nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "net.h"
#include "share.h"
#include "threads.h"

namespace cli {

namespace rfc = platform::rfc2217;
namespace net = platform::net;

// ---------------------------------------------------------------------------
// Arguments

ListenAddress ParseListen(const std::string& value) {
  ListenAddress a;
  a.host = "127.0.0.1";
  std::string port = value;
  if (const std::size_t colon = value.rfind(':'); colon != std::string::npos) {
    // The host as a network port's name would have it: a name, a dotted
    // address or an IPv6 address in brackets.
    std::string host;
    std::uint16_t ignored = 0;
    if (!rfc::ParseName("rfc2217://" + value.substr(0, colon) + ":1", &host, &ignored))
      throw UsageError("--listen: '" + value.substr(0, colon) +
                       "' is no address; write a name, an IPv4 address or an IPv6 address in brackets ([::1])");
    a.host = host;
    port = value.substr(colon + 1);
  }
  a.port = std::uint16_t(ParseCount("--listen", port, 0, 65535));
  return a;
}

std::string PrintableText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= 80) return out + "...";
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      out += c;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The port as the server drives it

namespace {

constexpr TVaStopbits kStopOfSize[] = {sb1, sb1, sb2, sb15};  // by the option's value 1, 2, 3

const char* OutFlowWords(BYTE v) {
  switch (v) {
    case rfc::kOutFlowXonXoff: return "XON/XOFF";
    case rfc::kOutFlowHardware: return "RTS/CTS";
    case rfc::kOutFlowDsr: return "DSR";
    case rfc::kOutFlowDcd: return "DCD";
    default: return "none";
  }
}

const char* InFlowWords(BYTE v) {
  switch (v) {
    case rfc::kInFlowXonXoff: return "XON/XOFF";
    case rfc::kInFlowHardware: return "RTS/CTS";
    case rfc::kInFlowDtr: return "DTR";
    default: return "none";
  }
}

BYTE CurrentOutFlow(const TVaFlowControl& F) {
  if (F.OutCtsFlow()) return rfc::kOutFlowHardware;
  if (F.OutDsrFlow()) return rfc::kOutFlowDsr;
  if (F.XonXoffOut()) return rfc::kOutFlowXonXoff;
  return rfc::kOutFlowNone;
}

BYTE CurrentInFlow(const TVaFlowControl& F) {
  if (F.ControlRts() == rtsHandshake) return rfc::kInFlowHardware;
  if (F.ControlDtr() == dtrHandshake) return rfc::kInFlowDtr;
  if (F.XonXoffIn()) return rfc::kInFlowXonXoff;
  return rfc::kInFlowNone;
}

// The outbound half of a flow control (none, XON/XOFF, RTS/CTS, DSR).
void EditOutFlow(TVaFlowControl& F, BYTE v) {
  F.SetOutCtsFlow(v == rfc::kOutFlowHardware);
  F.SetOutDsrFlow(v == rfc::kOutFlowDsr);
  F.SetXonXoffOut(v == rfc::kOutFlowXonXoff);
}

// The inbound half; a line that leaves the handshake gets its level later.
void EditInFlow(TVaFlowControl& F, BYTE v) {
  F.SetXonXoffIn(v == rfc::kInFlowXonXoff);
  F.SetControlRts(v == rfc::kInFlowHardware ? rtsHandshake : rtsEnabled);
  F.SetControlDtr(v == rfc::kInFlowDtr ? dtrHandshake : dtrEnabled);
}

BYTE InFlowLike(BYTE out) {
  switch (out) {
    case rfc::kOutFlowXonXoff: return rfc::kInFlowXonXoff;
    case rfc::kOutFlowHardware: return rfc::kInFlowHardware;
    default: return rfc::kInFlowNone;
  }
}

}  // namespace

SharedPort::SharedPort(TCliPort& Port, std::function<void(const std::string&)> say)
    : FPort(Port), FSay(std::move(say)) {}

bool SharedPort::Apply(const std::string& what, const std::function<void()>& change,
                       const std::function<void()>& undo) {
  try {
    change();
  } catch (const EVaCommError& E) {
    Say(what + " refused: " + E.Message());
    try {
      undo();
    } catch (const EVaCommError&) {
    }
    return false;
  }
  FChanged = true;
  Say(what);
  return true;
}

bool SharedPort::ApplyFlow(const std::string& what, const std::function<void(TVaFlowControl&)>& edit) {
  TVaFlowControl Old, New;
  Old.Assign(FPort.FlowControl());
  New.Assign(FPort.FlowControl());
  edit(New);
  // A line that no handshake drives stays where the client put it.
  if (New.ControlDtr() != dtrHandshake) New.SetControlDtr(FDtrOn ? dtrEnabled : dtrDisabled);
  if (New.ControlRts() != rtsHandshake && New.ControlRts() != rtsToggle)
    New.SetControlRts(FRtsOn ? rtsEnabled : rtsDisabled);
  return Apply(
      what, [&] { FPort.SetFlowControl(&New); }, [&] { FPort.SetFlowControl(&Old); });
}

std::string SharedPort::Reset(const LineSettings& settings) {
  if (!FChanged && !FBreakOn) return std::string();
  FChanged = false;
  FDtrOn = FRtsOn = true;
  try {
    if (FBreakOn) FPort.SetBreakState(false);
    FBreakOn = false;
    FPort.SetStopbits(sb1);  // goes with any data bits (see Datasize)
    settings.ApplyTo(FPort);
  } catch (const EVaCommError& E) {
    return "The port could not be put back to " + settings.Text() + ": " + E.Message();
  }
  return "The port is back at " + settings.Text() + ".";
}

std::size_t SharedPort::Write(const BYTE* data, std::size_t n) {
  const std::int32_t room = kInFlight - FInFlight;
  if (room <= 0 || n == 0) return 0;
  const std::int32_t take = std::int32_t(std::min<std::size_t>(n, std::size_t(room)));
  std::int32_t took = 0;
  try {
    took = FPort.SendBytes(data, take);
  } catch (const EVaCommError&) {
    return 0;  // held: the queue has no room after all, or the device has gone (the main loop sees to that)
  }
  FInFlight += took;
  return std::size_t(took);
}

DWORD SharedPort::Baudrate(DWORD wanted) {
  const auto current = [this] {
    return FPort.Baudrate() == brUser ? DWORD(FPort.UserBaudrate()) : VaBaudrateValues[FPort.Baudrate()];
  };
  if (wanted == 0 || wanted == current()) return current();
  const std::string what = "baud rate " + std::to_string(wanted);
  if (wanted > 0x7FFFFFFF) {
    Say(what + " refused: no port has it");
    return current();
  }
  const TVaBaudrate OldBaud = FPort.Baudrate();
  const std::int32_t OldUser = FPort.UserBaudrate();
  TVaBaudrate Listed = brUser;
  for (int b = br110; b <= br256000; ++b)
    if (VaBaudrateValues[b] == wanted) Listed = TVaBaudrate(b);
  Apply(
      what,
      [&] {
        if (Listed != brUser)
          FPort.SetBaudrate(Listed);
        else
          FPort.SetUserBaudrate(std::int32_t(wanted));
      },
      [&] {
        if (OldBaud == brUser)
          FPort.SetUserBaudrate(OldUser);
        else
          FPort.SetBaudrate(OldBaud);
      });
  return current();
}

BYTE SharedPort::Datasize(BYTE wanted) {
  const auto current = [this] { return VaDatabitsValues[FPort.Databits()]; };
  if (wanted == 0 || wanted == current()) return current();
  if (wanted < 5 || wanted > 8) {
    Say(std::to_string(wanted) + " data bits refused: the option has 5 to 8");
    return current();
  }
  // 1.5 stop bits go with 5 data bits only, and 2 not with 5: a client
  // going from one to the other asks for the data bits first, which the
  // port would refuse. The stop bits follow (1.5 and 2 being the same
  // setting of a UART), through 1, which goes with every size.
  const TVaDatabits Old = FPort.Databits();
  const TVaStopbits OldStop = FPort.Stopbits();
  TVaStopbits Stop = OldStop;
  if (wanted == 5 && OldStop == sb2) Stop = sb15;
  if (wanted != 5 && OldStop == sb15) Stop = sb2;
  std::string what = std::to_string(wanted) + " data bits";
  if (Stop != OldStop) what += Stop == sb2 ? " (with 2 stop bits for 1.5)" : " (with 1.5 stop bits for 2)";
  Apply(
      what,
      [&] {
        FPort.SetStopbits(Stop == OldStop ? OldStop : sb1);
        FPort.SetDatabits(TVaDatabits(wanted - 4));
        FPort.SetStopbits(Stop);
      },
      [&] {
        FPort.SetStopbits(sb1);
        FPort.SetDatabits(Old);
        FPort.SetStopbits(OldStop);
      });
  return current();
}

BYTE SharedPort::Parity(BYTE wanted) {
  static const char* const Names[] = {"none", "odd", "even", "mark", "space"};
  const auto current = [this] { return BYTE(FPort.Parity() + 1); };
  if (wanted == 0 || wanted == current()) return current();
  if (wanted > rfc::kParitySpace) {
    Say("parity " + std::to_string(wanted) + " refused: no such parity");
    return current();
  }
  const TVaParity Old = FPort.Parity();
  Apply(
      std::string("parity ") + Names[wanted - 1], [&] { FPort.SetParity(TVaParity(wanted - 1)); },
      [&] { FPort.SetParity(Old); });
  return current();
}

BYTE SharedPort::Stopsize(BYTE wanted) {
  const auto current = [this] {
    return FPort.Stopbits() == sb1 ? rfc::kStop1 : FPort.Stopbits() == sb2 ? rfc::kStop2 : rfc::kStop15;
  };
  if (wanted == 0 || wanted == current()) return current();
  if (wanted > rfc::kStop15) {
    Say("stop size " + std::to_string(wanted) + " refused: no such number of stop bits");
    return current();
  }
  const TVaStopbits Old = FPort.Stopbits();
  Apply(
      std::string(wanted == rfc::kStop15 ? "1.5" : wanted == rfc::kStop2 ? "2" : "1") + " stop bits",
      [&] { FPort.SetStopbits(kStopOfSize[wanted]); }, [&] { FPort.SetStopbits(Old); });
  return current();
}

BYTE SharedPort::OutFlow(BYTE wanted, bool both) {
  const TVaFlowControl& F = *FPort.FlowControl();
  const bool same = wanted == CurrentOutFlow(F) && (!both || InFlowLike(wanted) == CurrentInFlow(F));
  if (wanted == 0 || same) return CurrentOutFlow(F);
  if (wanted == rfc::kOutFlowDcd) {
    Say("flow control out by DCD refused: the port has no such flow control");
    return CurrentOutFlow(F);
  }
  ApplyFlow(std::string("flow control ") + (both ? "both ways " : "out ") + OutFlowWords(wanted),
            [&](TVaFlowControl& N) {
              EditOutFlow(N, wanted);
              if (both) EditInFlow(N, InFlowLike(wanted));
            });
  return CurrentOutFlow(*FPort.FlowControl());
}

BYTE SharedPort::InFlow(BYTE wanted) {
  if (wanted == 0 || wanted == CurrentInFlow(*FPort.FlowControl())) return CurrentInFlow(*FPort.FlowControl());
  ApplyFlow(std::string("flow control in ") + InFlowWords(wanted), [&](TVaFlowControl& N) { EditInFlow(N, wanted); });
  return CurrentInFlow(*FPort.FlowControl());
}

bool SharedPort::Break(std::optional<bool> on) {
  if (!on || *on == FBreakOn) return FBreakOn;
  if (Apply(
          *on ? "break on" : "break off", [&] { FPort.SetBreakState(*on); }, [] {}))
    FBreakOn = *on;
  return FBreakOn;
}

// DTR and RTS go through the flow control record, which every later change
// of the line settings writes again: a rate change must not bring a line
// back that the client turned off.
bool SharedPort::Line(const std::string& name, bool driven, bool& level, std::optional<bool> on) {
  if (driven) {
    if (on) Say(name + (*on ? " on" : " off") + " refused: the flow control drives it");
    return true;
  }
  if (!on || *on == level) return level;
  level = *on;
  if (!ApplyFlow(name + (*on ? " on" : " off"), [](TVaFlowControl&) {})) level = !*on;
  return level;
}

bool SharedPort::Dtr(std::optional<bool> on) {
  return Line("DTR", FPort.FlowControl()->ControlDtr() == dtrHandshake, FDtrOn, on);
}

bool SharedPort::Rts(std::optional<bool> on) {
  const TVaControlRts Control = FPort.FlowControl()->ControlRts();
  return Line("RTS", Control == rtsHandshake || Control == rtsToggle, FRtsOn, on);
}

void SharedPort::Purge(BYTE what) {
  // What the device has received and nobody has read yet is dropped. What
  // is on its way out cannot be taken back: the component has no purge,
  // and the client's bytes are in its write queue already.
  if (what == rfc::kPurgeReceive || what == rfc::kPurgeBoth) {
    try {
      (void)FPort.ReceiveString();
    } catch (const EVaCommError&) {
    }
  }
}

DWORD SharedPort::ModemStatus() {
  static const DWORD Bits[] = {MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};
  DWORD status = 0;
  try {
    for (int Line = 1; Line <= 4; ++Line)
      if (FPort.ModemLineSet(Line)) status |= Bits[Line - 1];
  } catch (const EVaCommError&) {
  }
  return status;
}

void SharedPort::ClientSignature(const std::string& text) { Say("calls itself '" + PrintableText(text) + "'"); }

// ---------------------------------------------------------------------------
// The command

namespace {

// Waits on the listening socket and the client's, and hands every
// readiness to the main thread, which does the reading and writing. The
// main thread says what to wait for (Watch) after each hand-over and
// whenever that changes.
class TSocketWatcher : public TThread {
 public:
  static constexpr std::size_t kSockets = 2;  // the listener, the client
  using Service = std::function<void(const net::Watch*)>;

  TSocketWatcher(net::Poller& Poller, Service Run) : TThread(true), FPoller(Poller), FService(std::move(Run)) {}
  ~TSocketWatcher() override { Stop(); }

  // What to wait for next (timeoutMs -1: no limit; a hand-over with nothing
  // ready comes when it has passed).
  void Watch(const net::Watch (&Watches)[kSockets], int TimeoutMs) {
    std::lock_guard<std::mutex> g(FLock);
    bool Same = TimeoutMs == FTimeoutMs;
    for (std::size_t i = 0; i < kSockets; ++i)
      Same = Same && Watches[i].socket == FWatches[i].socket && Watches[i].in == FWatches[i].in &&
             Watches[i].out == FWatches[i].out;
    if (Same) return;
    std::copy(Watches, Watches + kSockets, FWatches);
    FTimeoutMs = TimeoutMs;
    FPoller.Wake();
  }

  void Stop() {
    Terminate();
    CancelSynchronize();
    FPoller.Wake();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!Terminated()) {
      net::Watch W[kSockets];
      int TimeoutMs;
      {
        std::lock_guard<std::mutex> g(FLock);
        std::copy(FWatches, FWatches + kSockets, W);
        TimeoutMs = FTimeoutMs;
      }
      bool Woken = false;
      const DWORD Error = FPoller.Wait(W, kSockets, TimeoutMs, &Woken);
      if (Terminated()) break;
      if (Error != 0) {
        // Out of resources and the like: do not spin on a failing wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      bool Ready = !Woken && TimeoutMs >= 0;  // the time passed
      for (const net::Watch& w : W) Ready = Ready || w.ready.in || w.ready.out || w.ready.hangup;
      if (!Ready) continue;  // only woken: look again at what to wait for
      if (!Synchronize([&] { FService(W); })) break;
    }
  }

 private:
  net::Poller& FPoller;
  const Service FService;
  std::mutex FLock;
  net::Watch FWatches[kSockets];
  int FTimeoutMs = -1;
};

// Bytes read from the client in one go, and reads in one hand-over.
constexpr std::size_t kReadChunk = 16384;
constexpr int kReadsPerService = 4;
// A refused connection: how long its close waits for the other side, so
// that the refusal is read rather than cut off by a reset.
constexpr int kRefuseLingerMs = 250;
// The client's connection at the end: time for the last bytes to leave.
constexpr int kCloseLingerMs = 250;
// A listener that failed to take a connection rests this long.
constexpr int kListenerRestMs = 1000;

class Share {
 public:
  Share(TCliPort& Port, const std::string& Name, const LineSettings& Settings, bool Stamps)
      : FPort(Port),
        FName(Name),
        FSettings(Settings),
        FStamps(Stamps),
        FShared(Port, [this](const std::string& Text) { Say(FPeer + ": " + Text); }),
        FBuffer(kReadChunk) {}

  ~Share() {
    FWatcher.reset();
    if (FClient != net::kNoSocket) net::Close(FClient);
    net::Close(FListener);
  }

  // One line on standard error.
  void Say(const std::string& Text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s\n", FStamps ? ("[" + TimeStamp() + "] ").c_str() : "", Text.c_str());
    std::fflush(stderr);
  }

  // Listens on the address; false (said) when it cannot.
  bool Listen(const ListenAddress& Address) {
    if (const DWORD Error = FPoller.Init()) {
      Complain("cannot wait for connections: Error " + std::to_string(Error) + ", " + SysErrorMessage(Error));
      return false;
    }
    const DWORD Error = net::Listen(Address.host, Address.port, &FListener, &FWhere);
    if (Error != 0) {
      const std::string Where =
          (Address.host.find(':') != std::string::npos ? "[" + Address.host + "]" : Address.host) + ":" +
          std::to_string(Address.port);
      Complain("cannot listen on " + Where + " (Error " + std::to_string(Error) + ", " + SysErrorMessage(Error) + ")");
      return false;
    }
    return true;
  }

  void WirePort() {
    FPort.SetOnRxChar([this](TObject*, int) { AfterPortEvent(); });
    FPort.SetOnTxEmpty([this](TObject*) {
      FShared.TxEmpty();
      if (FServer) FServer->Resume();
      AfterPortEvent();
    });
    const auto Modem = [this](DWORD Event) {
      return [this, Event](TObject*) {
        if (FServer) FServer->ModemEvent(FShared.ModemStatus(), Event);
        AfterPortEvent();
      };
    };
    FPort.SetOnCts(Modem(EV_CTS));
    FPort.SetOnDsr(Modem(EV_DSR));
    FPort.SetOnRing(Modem(EV_RING));
    FPort.SetOnRlsd(Modem(EV_RLSD));
    FPort.SetOnError([this](TObject*, int Errors) {
      if (FServer) FServer->LineEvent(DWORD(Errors), false);
      AfterPortEvent();
    });
    FPort.SetOnBreak([this](TObject*) {
      if (FServer) FServer->LineEvent(0, true);
      AfterPortEvent();
    });
  }

  int Run(Console& Con, MainLoop& Loop) {
    Say("Sharing " + PortWords(FName) + " at " + FSettings.Text() + " on " + FWhere + " (rfc2217://" + FWhere +
        "). Anyone who can reach that address can use the device. Stop with Ctrl-C.");
    FWatcher = std::make_unique<TSocketWatcher>(FPoller, [this](const net::Watch* W) { Service(W); });
    UpdateWatches();
    FWatcher->Resume();
    int Result = kExitOk;
    for (;;) {
      const unsigned Woke = Con.Wait(-1, false);
      Loop.RunQueued();
      if ((Woke & Console::kInterrupt) || Con.Interrupted()) {
        Say("Stopped.");
        break;
      }
      std::string Why;
      if (FPort.DeviceGone(&Why)) {
        Complain(FName + " has gone away (" + Why + "): it was unplugged, or the other side hung up.");
        Result = kExitFailed;
        break;
      }
    }
    FWatcher.reset();
    if (FClient != net::kNoSocket) {
      Flush();
      if (FClient != net::kNoSocket) {
        net::Shutdown(FClient, kCloseLingerMs);
        FClient = net::kNoSocket;
        Say(FPeer + " was let go.");
      }
    }
    return Result;
  }

 private:
  // ---- on the main thread ----

  // A readiness from the watcher thread (W: the listener's and the
  // client's, as they were waited for).
  void Service(const net::Watch* W) {
    try {
      if (FListenerResting && RestLeftMs() == 0) FListenerResting = false;
      if (W[0].socket == FListener && (W[0].ready.in || W[0].ready.hangup)) AcceptAll();
      // The client's readiness counts only for the connection it was
      // waited for.
      if (FClient != net::kNoSocket && W[1].socket == FClient) {
        if (W[1].ready.out) Flush();
        if (FClient != net::kNoSocket && (W[1].ready.in || W[1].ready.hangup)) ReadClient(W[1].ready.hangup);
      }
      PumpPort();
    } catch (const std::exception& E) {
      Complain(E.what());
    }
    UpdateWatches();
  }

  void AfterPortEvent() {
    PumpPort();
    UpdateWatches();
  }

  // What the port received goes to the client as far as the socket takes
  // it. Once the socket has taken all that was held for the client, the
  // port is read again: what stayed in its queue would otherwise wait for
  // the device to send more, since nothing is watched for it. A few rounds
  // at a time, so that a device that never pauses does not keep the loop
  // from everything else; then the socket's room brings the next ones.
  void PumpPort() {
    FPortBehind = false;
    for (int i = 0; i < kReadsPerService; ++i) {
      const bool full = PullPort();
      Flush();
      if (!full || FClient == net::kNoSocket || !FServer->Out().empty() || !FServer->WantsPortData()) return;
    }
    FPortBehind = true;
  }

  void AcceptAll() {
    for (;;) {
      net::Socket S = net::kNoSocket;
      std::string Peer;
      if (const DWORD Error = net::Accept(FListener, &S, &Peer)) {
        Say("No connection can be taken now (Error " + std::to_string(Error) + ", " + SysErrorMessage(Error) +
            "); trying again in a second.");
        FListenerResting = true;
        FRestUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kListenerRestMs);
        return;
      }
      if (S == net::kNoSocket) return;
      if (FClient == net::kNoSocket)
        Adopt(S, Peer);
      else
        Refuse(S, Peer);
    }
  }

  void Adopt(net::Socket S, const std::string& Peer) {
    // What arrived while nobody was connected is not this client's.
    PullPort();
    FClient = S;
    FPeer = Peer;
    FHangupSeen = false;
    FServer = std::make_unique<rfc::Server>(FShared, std::string(kProgram) + " share " + FName);
    FServer->Begin();
    Say(FPeer + " connected.");
    Flush();
  }

  void Refuse(net::Socket S, const std::string& Peer) {
    const std::string Text = std::string(kProgram) + ": this port is in use by " + FPeer + "\r\n";
    DWORD Ignored = 0;
    (void)net::Send(S, Text.data(), Text.size(), &Ignored);
    net::Shutdown(S, kRefuseLingerMs);
    Say(Peer + " refused: the port is in use by " + FPeer + ".");
  }

  void Drop(const std::string& How) {
    net::Close(FClient);
    FClient = net::kNoSocket;
    FServer.reset();
    Say(FPeer + " " + How);
    const std::string Back = FShared.Reset(FSettings);
    if (!Back.empty()) Say(Back);
  }

  void ReadClient(bool Hangup) {
    for (int i = 0; i < kReadsPerService && FClient != net::kNoSocket && FServer->WantsInput(); ++i) {
      DWORD Error = 0;
      const long N = net::Recv(FClient, FBuffer.data(), FBuffer.size(), &Error);
      if (N > 0) {
        FServer->Feed(FBuffer.data(), std::size_t(N));
        Flush();
        continue;
      }
      if (N < 0) {
        Drop(Error == net::kErrGracefulDisconnect
                 ? "left."
                 : "was cut off (Error " + std::to_string(Error) + ", " + SysErrorMessage(Error) + ").");
      }
      return;
    }
    // A connection that has ended is reported by every wait until it is
    // read to the end: while the protocol takes no more, it is left out.
    if (Hangup && FClient != net::kNoSocket) FHangupSeen = true;
  }

  void Flush() {
    while (FClient != net::kNoSocket && !FServer->Out().empty()) {
      DWORD Error = 0;
      const long N = net::Send(FClient, FServer->Out().data(), FServer->Out().size(), &Error);
      if (N == 0) return;
      if (N < 0) {
        Drop("was cut off (Error " + std::to_string(Error) + ", " + SysErrorMessage(Error) + ").");
        return;
      }
      FServer->Sent(std::size_t(N));
    }
  }

  // What the port received goes to the client's buffer as far as it takes
  // it; with no client, it is dropped. True when it stopped because the
  // client takes no more now.
  bool PullPort() {
    try {
      for (;;) {
        if (FClient != net::kNoSocket && !FServer->WantsPortData()) return true;
        const std::int32_t Waiting = FPort.BytesWaiting();
        if (Waiting <= 0) return false;
        const std::int32_t Got =
            FPort.ReceiveBytes(FBuffer.data(), std::min<std::int32_t>(Waiting, std::int32_t(FBuffer.size())));
        if (Got <= 0) return false;
        if (FClient != net::kNoSocket) FServer->PortData(FBuffer.data(), std::size_t(Got));
      }
    } catch (const EVaCommError&) {
      // The device has gone: the main loop tells of it.
    }
    return false;
  }

  void UpdateWatches() {
    if (!FWatcher) return;
    net::Watch W[TSocketWatcher::kSockets];
    W[0].socket = FListenerResting ? net::kNoSocket : FListener;
    W[0].in = true;
    if (FClient != net::kNoSocket) {
      W[1].in = FServer->WantsInput();
      W[1].out = !FServer->Out().empty() || FPortBehind;
      if (W[1].in) FHangupSeen = false;
      if (W[1].in || W[1].out || !FHangupSeen) W[1].socket = FClient;
    }
    FWatcher->Watch(W, FListenerResting ? std::max(RestLeftMs(), 1) : -1);
  }

  int RestLeftMs() const {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(FRestUntil - std::chrono::steady_clock::now());
    return Left.count() > 0 ? int(Left.count()) : 0;
  }

  TCliPort& FPort;
  const std::string FName;
  const LineSettings FSettings;
  const bool FStamps;
  SharedPort FShared;
  net::Poller FPoller;
  net::Socket FListener = net::kNoSocket;
  std::string FWhere;
  net::Socket FClient = net::kNoSocket;
  bool FPortBehind = false;  // the port's queue may hold more for the client
  std::string FPeer;  // the client's address
  bool FHangupSeen = false;
  bool FListenerResting = false;
  std::chrono::steady_clock::time_point FRestUntil;
  std::unique_ptr<rfc::Server> FServer;  // while a client is connected
  std::vector<BYTE> FBuffer;
  std::unique_ptr<TSocketWatcher> FWatcher;
};

}  // namespace

int RunShare(const std::vector<std::string>& argv) {
  KnownOptions known{SettingOptions(), {"--time"}};
  known.withValue.insert("--listen");
  const Args args = ParseArgs(argv, known);
  if (args.Has("--help")) {
    std::fputs(HelpText("share").c_str(), stdout);
    return kExitOk;
  }
  if (args.positional.size() != 1) throw UsageError("share needs one PORT (see: share --help)");
  if (!args.HasValue("--listen")) throw UsageError("share needs --listen [ADDR:]PORT (see: share --help)");
  const std::string Name = args.positional[0];
  const LineSettings Settings = ParseSettings(args);
  const ListenAddress Address = ParseListen(args.values.at("--listen"));

  Console Con;
  MainLoop Loop(Con);
  TCliPort Port;
  // Line errors and breaks, the modem lines and what arrives; the write
  // queue's own notice tells when written bytes have gone.
  Port.SetMonitorEvents(TVaCommEvents{ceBreak, ceCts, ceDsr, ceError, ceRing, ceRlsd, ceRxChar});
  Port.SetOptions(TVaCommOptions{coParityCheck});
  TVaBuffers Buffers;
  Buffers.Assign(Port.Buffers());
  Buffers.SetReadSize(65536);
  Buffers.SetWriteSize(SharedPort::kWriteQueue);
  Port.SetBuffers(&Buffers);

  Share S(Port, Name, Settings, args.Has("--time"));
  if (!S.Listen(Address)) return kExitFailed;
  S.WirePort();
  if (!OpenPort(Port, Name, Settings)) return kExitFailed;
  const int Result = S.Run(Con, Loop);
  Port.Close();
  return Result;
}

}  // namespace cli
