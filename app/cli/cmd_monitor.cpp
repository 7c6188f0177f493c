// monitor: what arrives on a port, as text or hex, with the port's events
// and line errors as the window words them; what is typed goes to the port.
#include <cstdio>
#include <string>

#include "EventLines.h"
#include "cli.h"

namespace cli {

namespace {

constexpr char kEscapeKey = 0x1D;  // Ctrl-]
// A hex row that is not full is shown once the line has been quiet this long.
constexpr int kQuietRowMs = 200;

const TVaCommEvents kAllEvents{ceBreak, ceCts,  ceDsr,    ceError,    ceRing,   ceRlsd,  ceRxChar,
                               ceTxEmpty, ceRxFlag, cePErr, ceRx80Full, ceEvent1, ceEvent2};

class Monitor {
 public:
  Monitor(bool Hex, bool Stamps, bool Verbose)
      : FHex(Hex), FStamps(Stamps), FVerbose(Verbose), FOutTerminal(Console::OutputIsTerminal()) {}

  // A line of the port's events, on standard error, on a line of its own.
  void Event(const std::string& Line) {
    if (FOutTerminal) {
      // The data's open line or row ends first, so that both stay readable.
      Out(FHex ? FHexView.Flush() : FTextView.EndLine());
    }
    std::fprintf(stderr, "%s%s\n", FStamps ? ("[" + TimeStamp() + "] ").c_str() : "", Line.c_str());
    std::fflush(stderr);
  }

  void Data(const std::string& Bytes) {
    const std::string Stamp = FStamps ? TimeStamp() : std::string();
    Out(FHex ? FHexView.Feed(Bytes, Stamp) : FTextView.Feed(Bytes, Stamp));
  }

  // The end: an unfinished hex row is shown; a text line left open ends on a
  // terminal (in a file the bytes stay exactly as they came).
  void Finish() {
    if (FHex)
      Out(FHexView.Flush());
    else if (FOutTerminal)
      Out(FTextView.EndLine());
  }

  bool RowPending() const { return FHex && FHexView.Pending(); }
  void FlushRow() { Out(FHexView.Flush()); }
  bool OutputFailed() const { return FOutputFailed; }
  bool Verbose() const { return FVerbose; }

 private:
  void Out(const std::string& Text) {
    if (Text.empty() || FOutputFailed) return;
    if (std::fwrite(Text.data(), 1, Text.size(), stdout) != Text.size() || std::fflush(stdout) != 0)
      FOutputFailed = true;  // the reader went away (monitor | head)
  }

  bool FHex, FStamps, FVerbose, FOutTerminal;
  bool FOutputFailed = false;
  TextView FTextView;
  HexView FHexView;
};

std::string LinesText(TVaCustomComm& Port) {
  static const char* const Names[] = {"CTS", "DSR", "RING", "RLSD"};
  std::string text = "Lines:";
  for (int Line = 1; Line <= 4; ++Line)
    text += std::string(" ") + Names[Line - 1] + (Port.ModemLineSet(Line) ? "=on" : "=off");
  return text;
}

}  // namespace

int RunMonitor(const std::vector<std::string>& argv) {
  KnownOptions known{SettingOptions(), {"--hex", "--time", "--verbose"}};
  known.withValue.insert("--enter");
  const Args args = ParseArgs(argv, known);
  if (args.Has("--help")) {
    std::fputs(HelpText("monitor").c_str(), stdout);
    return kExitOk;
  }
  if (args.positional.size() != 1) throw UsageError("monitor needs one PORT (see: monitor --help)");
  const std::string Name = args.positional[0];
  const LineSettings Settings = ParseSettings(args);
  std::string Enter = "\r";
  if (args.HasValue("--enter")) {
    const std::string v = args.values.at("--enter");
    if (v == "cr")
      Enter = "\r";
    else if (v == "lf")
      Enter = "\n";
    else if (v == "crlf")
      Enter = "\r\n";
    else
      throw UsageError("--enter: '" + v + "' is no line end; use cr, lf or crlf");
  }

  Console Con;
  MainLoop Loop(Con);
  Monitor View(args.Has("--hex"), args.Has("--time"), args.Has("--verbose"));
  TCliPort Port;
  Port.SetMonitorEvents(kAllEvents);
  Port.SetDirectWrite(true);
  if (Settings.parity != paNone) Port.SetOptions(TVaCommOptions{coParityCheck});

  Port.SetOnOpen([&](TObject*) { View.Event(eventlines::PortOpen); });
  Port.SetOnClose([&](TObject*) { View.Event(eventlines::PortClosed); });
  Port.SetOnRxChar([&](TObject*, int Count) {
    std::string Bytes;
    try {
      Bytes = Port.ReceiveString();
    } catch (const EVaCommError&) {
      if (Port.DeviceGone(nullptr)) return;  // the main loop tells of that
      throw;
    }
    View.Data(Bytes);
    if (View.Verbose()) View.Event(eventlines::Reading(Count));
  });
  Port.SetOnError([&](TObject*, int Errors) {
    for (const std::string& Line : LineErrorLines(Errors)) View.Event(Line);
  });
  Port.SetOnBreak([&](TObject*) { View.Event(eventlines::Break); });
  Port.SetOnTxEmpty([&](TObject*) {
    if (View.Verbose()) View.Event(eventlines::TxEmpty);
  });
  Port.SetOnRxFlag([&](TObject*) { View.Event(eventlines::RxFlag); });
  Port.SetOnRx80Full([&](TObject*) { View.Event(eventlines::Rx80Full); });
  Port.SetOnEvent1([&](TObject*) { View.Event(eventlines::Event1); });
  Port.SetOnEvent2([&](TObject*) { View.Event(eventlines::Event2); });
  Port.SetOnPErr([&](TObject*) { View.Event(eventlines::PErr); });
  const auto ShowLines = [&](TObject*) { View.Event(LinesText(Port)); };
  Port.SetOnCts(ShowLines);
  Port.SetOnDsr(ShowLines);
  Port.SetOnRing(ShowLines);
  Port.SetOnRlsd(ShowLines);

  if (!OpenPort(Port, Name, Settings)) return kExitFailed;
  const bool Raw = Con.MakeInputRaw();
  View.Event("Monitoring " + PortWords(Name) + " at " + Settings.Text() + ". Quit with " +
             (Raw ? "Ctrl-] or Ctrl-C." : "Ctrl-C."));
  View.Event(LinesText(Port));

  int Result = kExitOk;
  bool WatchInput = true;
  bool Quit = false;
  while (!Quit) {
    const unsigned Woke = Con.Wait(View.RowPending() ? kQuietRowMs : -1, WatchInput);
    Loop.RunQueued();
    if (Woke & Console::kInterrupt) break;
    if (Woke == Console::kTimeout && View.RowPending()) View.FlushRow();
    if (View.OutputFailed()) break;
    if (Woke & Console::kInput) {
      char Buffer[4096];
      const long N = Con.ReadInput(Buffer, sizeof Buffer);
      if (N == 0) {
        WatchInput = false;  // end of input: keep watching the line
      } else if (N > 0) {
        std::string Typed(Buffer, std::size_t(N));
        if (Raw) {
          if (const std::size_t Esc = Typed.find(kEscapeKey); Esc != std::string::npos) {
            Typed.resize(Esc);
            Quit = true;
          }
          std::string Mapped;
          for (const char c : Typed) Mapped += c == '\r' ? Enter : std::string(1, c);
          Typed = Mapped;
        }
        try {
          if (!Typed.empty() && !Port.SendString(Typed))
            Complain("not every byte typed was written (the device took no more within " +
                     std::to_string(Port.Buffers()->WriteTimeout()) + " ms)");
        } catch (const EVaCommError& E) {
          if (!Port.DeviceGone(nullptr)) Complain(E.Message());
        }
      }
    }
    std::string Why;
    if (Port.DeviceGone(&Why)) {
      // What arrived before it went is still shown.
      try {
        for (std::string Rest = Port.ReceiveString(); !Rest.empty(); Rest = Port.ReceiveString()) View.Data(Rest);
      } catch (const EVaCommError&) {
      }
      View.Finish();
      Complain(Name + " has gone away (" + Why + "): it was unplugged, or the other side hung up.");
      Result = kExitFailed;
      break;
    }
  }
  Con.RestoreInput();
  View.Finish();
  Port.Close();
  return Result;
}

}  // namespace cli
