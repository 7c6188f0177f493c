// monitor: what arrives on a port, as text or hex, with the port's events
// and line errors as the window words them; what is typed goes to the port.
// Commands during the session come behind Ctrl-T; with --reconnect a device
// that goes away is waited for and opened again; --log and --log-raw keep
// what arrives in files.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EventLines.h"
#include "cli.h"
#include "device_watch.h"
#include "serial_device.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kEscapeKey = 0x1D;   // Ctrl-]
constexpr char kCommandKey = 0x14;  // Ctrl-T
// A hex row that is not full is shown once the line has been quiet this long.
constexpr int kQuietRowMs = 200;
// What is logged reaches the file at least this often.
constexpr int kLogFlushMs = 1000;
// An event that comes again within this time is counted, not shown again.
constexpr int kRepeatWindowMs = 1000;
// A device that went away is looked for this often besides what the system
// tells (a network port: the first pause, doubling up to the last).
constexpr int kRetryMs = 2000;
constexpr int kNetworkFirstMs = 1000;
constexpr int kNetworkLastMs = 30000;
constexpr int kBreakMs = 250;
// The most written to a terminal at once.
constexpr std::size_t kTerminalPiece = 128;

const TVaCommEvents kAllEvents{ceBreak, ceCts,  ceDsr,    ceError,    ceRing,   ceRlsd,  ceRxChar,
                               ceTxEmpty, ceRxFlag, cePErr, ceRx80Full, ceEvent1, ceEvent2};

const char* const kCommandHelp =
    "Ctrl-T then: d DTR, r RTS, b break, l lines, s settings, B baud rate, h hex, t time stamps, "
    "e local echo, c clear, ? this help, q quit; Ctrl-T Ctrl-T sends a Ctrl-T";

int Ms(Clock::duration d) { return int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The line-end translations of --map: on what arrives (i...) before it is
// shown and logged, on what is typed (o...) before it is sent.
struct Maps {
  bool inCrCrLf = false, inLfCrLf = false, inDelBs = false;
  bool outCrCrLf = false, outLfCrLf = false, outDelBs = false;

  static std::string Apply(const std::string& bytes, bool crCrLf, bool lfCrLf, bool delBs) {
    if (!crCrLf && !lfCrLf && !delBs) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    for (const char c : bytes) {
      if (c == '\r' && crCrLf)
        out += "\r\n";
      else if (c == '\n' && lfCrLf)
        out += "\r\n";
      else if (c == 0x7F && delBs)
        out += '\b';
      else
        out += c;
    }
    return out;
  }
  std::string In(const std::string& bytes) const { return Apply(bytes, inCrCrLf, inLfCrLf, inDelBs); }
  std::string Out(const std::string& bytes) const { return Apply(bytes, outCrCrLf, outLfCrLf, outDelBs); }
};

Maps ParseMaps(const std::string& list) {
  Maps m;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool* flag = name == "icrcrlf"   ? &m.inCrCrLf
                 : name == "ilfcrlf" ? &m.inLfCrLf
                 : name == "idelbs"  ? &m.inDelBs
                 : name == "ocrcrlf" ? &m.outCrCrLf
                 : name == "olfcrlf" ? &m.outLfCrLf
                 : name == "odelbs"  ? &m.outDelBs
                                     : nullptr;
    if (flag == nullptr)
      throw UsageError("--map: '" + name +
                       "' is no translation; use icrcrlf, ilfcrlf, idelbs, ocrcrlf, olfcrlf or odelbs, "
                       "separated by commas");
    *flag = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return m;
}

// A file that what arrives is appended to. A write that fails ends the
// session: nothing is lost without a word.
class LogFile {
 public:
  ~LogFile() {
    if (FFile != nullptr) std::fclose(FFile);
  }
  bool Open(const std::string& Path, std::string* Why) {
    FPath = Path;
    FFile = std::fopen(Path.c_str(), "ab");
    if (FFile == nullptr) {
      *Why = "cannot write to the log " + Path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool IsOpen() const { return FFile != nullptr; }
  void Write(const std::string& Text) {
    if (FFile == nullptr || Text.empty() || !FFailure.empty()) return;
    if (std::fwrite(Text.data(), 1, Text.size(), FFile) != Text.size()) Fail();
    FAtLineStart = Text.back() == '\n';
    if (!FDirty) FDirtySince = Clock::now();
    FDirty = true;
  }
  // An event line goes on a line of its own.
  void Line(const std::string& Text) {
    if (!FAtLineStart) Write("\n");
    Write(Text + "\n");
  }
  // Ms until the next flush is due; -1 when nothing waits.
  int FlushDue() const { return FDirty ? std::max(0, kLogFlushMs - Ms(Clock::now() - FDirtySince)) : -1; }
  void Flush() {
    if (FFile == nullptr || !FDirty) return;
    if (std::fflush(FFile) != 0) Fail();
    FDirty = false;
  }
  const std::string& Failure() const { return FFailure; }

 private:
  void Fail() {
    if (FFailure.empty()) FFailure = "writing the log " + FPath + " failed: " + std::strerror(errno);
  }
  std::FILE* FFile = nullptr;
  std::string FPath;
  std::string FFailure;
  bool FAtLineStart = true;
  bool FDirty = false;
  Clock::time_point FDirtySince;
};

// What the session shows: data on standard output (and in the log as
// shown), events on standard error on lines of their own.
class Monitor {
 public:
  Monitor(bool Hex, bool Stamps, bool Verbose, LogFile& Shown)
      : FHex(Hex), FStamps(Stamps), FVerbose(Verbose), FOutTerminal(Console::OutputIsTerminal()), FShown(Shown) {
    // Out flushes after each piece it writes: a buffer of our own (as long
    // lived as the stream) keeps the C library from writing a terminal's
    // output line by line or a file's in pieces of its block size.
    static std::array<char, 1 << 16> Buffer;
    std::setvbuf(stdout, Buffer.data(), _IOFBF, Buffer.size());
  }

  // A line of the port's events. The same line again within a second is
  // counted, and the count shown when the second is over.
  void Event(const std::string& Line) {
    const Clock::time_point Now = Clock::now();
    if (Line == FLastEvent && Now - FLastShown < std::chrono::milliseconds(kRepeatWindowMs)) {
      ++FRepeats;
      return;
    }
    EndRepeats();
    FLastEvent = Line;
    FLastShown = Now;
    Say(Line);
  }
  // A line of the session itself (what a command did, the device's coming
  // and going): always shown, with the time when asked for.
  void Note(const std::string& Line, bool Stamp = false) {
    EndRepeats();
    FLastEvent.clear();
    Say(Line, Stamp);
  }
  // Ms until a count of repeats is due; -1 when none is.
  int RepeatsDue() const {
    return FRepeats > 0 ? std::max(0, kRepeatWindowMs - Ms(Clock::now() - FLastShown)) : -1;
  }
  void EndRepeats() {
    if (FRepeats == 0) return;
    const std::string Count = std::to_string(FRepeats);
    FRepeats = 0;
    Say(FLastEvent + " (repeated " + Count + (Count == "1" ? " time" : " times") + " in the last second)");
    FLastShown = Clock::now();
  }

  void Data(const std::string& Bytes) {
    const std::string Stamp = FStamps ? TimeStamp() : std::string();
    const std::string Shown = FHex ? FHexView.Feed(Bytes, Stamp) : FTextView.Feed(Bytes, Stamp);
    const std::size_t End = FHeld.empty() ? std::string::npos : Shown.find('\n');
    if (End == std::string::npos) {
      Show(Shown);
      return;
    }
    // The line that was open when the held lines came ends here: they go
    // right after it, and the data goes on below them.
    Show(Shown.substr(0, End + 1));
    ReleaseHeld();
    Show(Shown.substr(End + 1));
  }

  // The end: an unfinished hex row is shown; a text line left open ends on a
  // terminal (in a file the bytes stay exactly as they came).
  void Finish() {
    if (FHex)
      Show(FHexView.Flush());
    else if (FOutTerminal)
      Out(FTextView.EndLine());
    ReleaseHeld();
  }

  // Ms until held lines are due; -1 when none wait.
  int HeldDue() const {
    return FHeld.empty() ? -1 : std::max(0, kQuietRowMs - Ms(Clock::now() - FHeldSince));
  }
  // The open line stayed open: it ends here and the held lines follow.
  void FlushHeld() {
    Out(FTextView.EndLine());
    ReleaseHeld();
  }

  bool RowPending() const { return FHex && FHexView.Pending(); }
  void FlushRow() { Show(FHexView.Flush()); }
  bool OutputFailed() const { return FOutputFailed; }
  bool Verbose() const { return FVerbose; }
  bool Hex() const { return FHex; }
  void SetHex(bool On) {
    if (On == FHex) return;
    Finish();
    FHex = On;
  }
  bool Stamps() const { return FStamps; }
  void SetStamps(bool On) { FStamps = On; }
  void Clear() {
    if (FOutTerminal) Out("\x1b[H\x1b[2J");
  }
  // Raw text on standard output (the local echo).
  void Echo(const std::string& Text) { Out(FTextView.Feed(Text)); }

 private:
  void Say(const std::string& Line, bool ForceStamp = false) {
    const std::string Text = (FStamps || ForceStamp ? "[" + TimeStamp() + "] " : std::string()) + Line;
    if (FOutTerminal && !FHex && (FTextView.MidLine() || !FHeld.empty())) {
      // On a terminal a line of text being received is not cut in two: this
      // line waits until that one has ended, or has stayed open for
      // kQuietRowMs (a prompt, a device that paused).
      if (FHeld.empty()) FHeldSince = Clock::now();
      FHeld.push_back(Text);
      return;
    }
    // A hex row ends first, so that both stay readable.
    if (FOutTerminal && FHex) Show(FHexView.Flush());
    Write(Text);
  }
  void Write(const std::string& Text) {
    std::fprintf(stderr, "%s\n", Text.c_str());
    std::fflush(stderr);
    FShown.Line(Text);
  }
  void ReleaseHeld() {
    for (const std::string& Text : FHeld) Write(Text);
    FHeld.clear();
  }
  void Show(const std::string& Text) {
    Out(Text);
    FShown.Write(Text);
  }
  void Out(const std::string& Text) {
    if (Text.empty() || FOutputFailed) return;
    // A terminal gets what arrived in small pieces: measured with xterm, it
    // draws a flood of them at less CPU per byte than a few large writes,
    // and so takes more of it.
    const std::size_t Piece = FOutTerminal ? kTerminalPiece : Text.size();
    for (std::size_t At = 0; At < Text.size() && !FOutputFailed; At += Piece) {
      const std::size_t Size = std::min(Piece, Text.size() - At);
      if (std::fwrite(Text.data() + At, 1, Size, stdout) != Size || std::fflush(stdout) != 0)
        FOutputFailed = true;  // the reader went away (monitor | head)
    }
  }

  bool FHex, FStamps, FVerbose, FOutTerminal;
  LogFile& FShown;
  bool FOutputFailed = false;
  // Event and session lines that wait for the open line to end (terminal).
  std::vector<std::string> FHeld;
  Clock::time_point FHeldSince;
  TextView FTextView;
  HexView FHexView;
  std::string FLastEvent;
  Clock::time_point FLastShown;
  int FRepeats = 0;
};

std::string LinesText(TVaCustomComm& Port) {
  static const char* const Names[] = {"CTS", "DSR", "RING", "RLSD"};
  std::string text = "Lines:";
  for (int Line = 1; Line <= 4; ++Line)
    text += std::string(" ") + Names[Line - 1] + (Port.ModemLineSet(Line) ? "=on" : "=off");
  return text;
}

// The session: the port, what is typed, the commands behind Ctrl-T and the
// waiting for a device that went away.
class Session {
 public:
  Session(const std::string& Name, const LineSettings& Settings, Monitor& View, LogFile& Shown, LogFile& Raw,
          Console& Con, MainLoop& Loop, const Maps& Map, const std::string& Enter, bool Echo, bool Reconnect)
      : FName(Name), FSettings(Settings), FView(View), FShownLog(Shown), FRaw(Raw), FCon(Con), FLoop(Loop), FMap(Map),
        FEnter(Enter), FEcho(Echo), FReconnect(Reconnect), FWatch([&Con] { Con.Wake(); }) {
    const platform::DeviceTarget Target = platform::ResolveDeviceName(Name);
    FNetwork = Target.kind == platform::DeviceTarget::Network;
    if (Target.kind == platform::DeviceTarget::System) FWatchPath = Target.name;
    Bind();
  }

  int Run(bool Raw) {
    const bool Opened = OpenPort(FPort, FName, FSettings);
    if (!Opened && !FReconnect) return kExitFailed;
    FView.Note("Monitoring " + PortWords(FName) + " at " + FSettings.Text() + ". Quit with " +
               (Raw ? "Ctrl-] or Ctrl-C; Ctrl-T ? lists the commands." : "Ctrl-C."));
    if (Opened)
      FView.Event(LinesText(FPort));
    else
      StartWaiting("is not there");
    int Result = kExitOk;
    bool WatchInput = true;
    while (!FQuit) {
      const unsigned Woke = FCon.Wait(NextTimeout(), WatchInput);
      FLoop.RunQueued();
      if (Woke & Console::kInterrupt) break;
      if (FView.RowPending() && Ms(Clock::now() - FLastData) >= kQuietRowMs) FView.FlushRow();
      if (FView.HeldDue() == 0) FView.FlushHeld();
      if (FView.RepeatsDue() == 0) FView.EndRepeats();
      if (FShownLog.FlushDue() == 0) FShownLog.Flush();
      if (FRaw.FlushDue() == 0) FRaw.Flush();
      if (FView.OutputFailed()) break;
      if (!FShownLog.Failure().empty() || !FRaw.Failure().empty()) {
        Complain(!FShownLog.Failure().empty() ? FShownLog.Failure() : FRaw.Failure());
        Result = kExitFailed;
        break;
      }
      if (Woke & Console::kInput) {
        char Buffer[4096];
        const long N = FCon.ReadInput(Buffer, sizeof Buffer);
        if (N == 0)
          WatchInput = false;  // end of input: keep watching the line
        else if (N > 0)
          Typed(std::string(Buffer, std::size_t(N)), Raw);
      }
      if (FWaiting) {
        if (Clock::now() >= FNextTry || (Woke & Console::kWake)) TryReopen();
        continue;
      }
      std::string Why;
      if (FPort.DeviceGone(&Why)) {
        // What arrived before it went is still shown.
        try {
          for (std::string Rest = FPort.ReceiveString(); !Rest.empty(); Rest = FPort.ReceiveString()) Arrived(Rest);
        } catch (const EVaCommError&) {
        }
        FView.Finish();
        if (!FReconnect) {
          Complain(FName + " has gone away (" + Why + "): it was unplugged, or the other side hung up.");
          Result = kExitFailed;
          break;
        }
        StartWaiting("has gone away (" + Why + ")");
      }
    }
    FWatch.Stop();
    FView.EndRepeats();
    FView.Finish();
    FPort.Close();
    FShownLog.Flush();
    FRaw.Flush();
    return Result;
  }


 private:
  void Bind() {
    FPort.SetMonitorEvents(kAllEvents);
    FPort.SetDirectWrite(true);
    // Room for a stream's batches: with the default 4 KiB the driver hands
    // a stream on 4 KiB at a time, each with a wake-up of the main loop.
    FPort.Buffers()->SetReadSize(65536);
    if (FSettings.parity != paNone) FPort.SetOptions(TVaCommOptions{coParityCheck});
    FPort.SetOnOpen([this](TObject*) { FView.Event(eventlines::PortOpen); });
    FPort.SetOnClose([this](TObject*) { FView.Event(eventlines::PortClosed); });
    FPort.SetOnRxChar([this](TObject*, int Count) {
      std::string Bytes;
      try {
        Bytes = FPort.ReceiveString();
      } catch (const EVaCommError&) {
        if (FPort.DeviceGone(nullptr)) return;  // the main loop tells of that
        throw;
      }
      Arrived(Bytes);
      if (FView.Verbose()) FView.Event(eventlines::Reading(Count));
    });
    FPort.SetOnError([this](TObject*, int Errors) {
      for (const std::string& Line : LineErrorLines(Errors)) FView.Event(Line);
    });
    FPort.SetOnBreak([this](TObject*) { FView.Event(eventlines::Break); });
    FPort.SetOnTxEmpty([this](TObject*) {
      if (FView.Verbose()) FView.Event(eventlines::TxEmpty);
    });
    FPort.SetOnRxFlag([this](TObject*) { FView.Event(eventlines::RxFlag); });
    FPort.SetOnRx80Full([this](TObject*) { FView.Event(eventlines::Rx80Full); });
    FPort.SetOnEvent1([this](TObject*) { FView.Event(eventlines::Event1); });
    FPort.SetOnEvent2([this](TObject*) { FView.Event(eventlines::Event2); });
    FPort.SetOnPErr([this](TObject*) { FView.Event(eventlines::PErr); });
    const auto ShowLines = [this](TObject*) { FView.Event(LinesText(FPort)); };
    FPort.SetOnCts(ShowLines);
    FPort.SetOnDsr(ShowLines);
    FPort.SetOnRing(ShowLines);
    FPort.SetOnRlsd(ShowLines);
  }

  void Arrived(const std::string& Bytes) {
    FRaw.Write(Bytes);
    FView.Data(FMap.In(Bytes));
    FLastData = Clock::now();
  }

  // The shortest of the waits that are due: a quiet hex row, lines held
  // for an open line, a count of repeated events, a log to flush, the next look for a device.
  int NextTimeout() const {
    int T = -1;
    const auto Take = [&T](int Ms) {
      if (Ms >= 0 && (T < 0 || Ms < T)) T = Ms;
    };
    if (FView.RowPending()) Take(std::max(0, kQuietRowMs - Ms(Clock::now() - FLastData)));
    Take(FView.RepeatsDue());
    Take(FView.HeldDue());
    Take(FShownLog.FlushDue());
    Take(FRaw.FlushDue());
    if (FWaiting) Take(std::max(0, Ms(FNextTry - Clock::now())));
    return T;
  }

  // ---- the device's going and coming back ----

  void StartWaiting(const std::string& What) {
    FWaiting = true;
    FPause = kNetworkFirstMs;
    const bool Watched = !FWatchPath.empty() && FWatch.Watch(FWatchPath);
    FNextTry = Clock::now() + std::chrono::milliseconds(FNetwork ? FPause : kRetryMs);
    FView.Note(FName + " " + What + "; " +
                   (FNetwork ? "connecting again in " + std::to_string(FPause / 1000) + " s"
                             : std::string("waiting for it to come back") +
                                   (Watched ? "" : " (looking every " + std::to_string(kRetryMs / 1000) + " s)")) +
                   ". Ctrl-C ends.",
               true);
    if (FPort.Active()) FPort.Close();
  }

  void TryReopen() {
    FPort.SetDeviceName(EscapedName());
    FSettings.ApplyTo(FPort);
    std::string Why;
    try {
      FPort.Open();
    } catch (const EVaCommError& E) {
      Why = E.Message();
    }
    if (!FPort.Active()) {
      if (FNetwork) {
        FPause = std::min(FPause * 2, kNetworkLastMs);
        FView.Note(FName + ": " + Why + "; connecting again in " + std::to_string(FPause / 1000) + " s.", true);
        FNextTry = Clock::now() + std::chrono::milliseconds(FPause);
      } else {
        // Not there yet, or made but not yet ours (a node's mode is set a
        // moment later): the change wakes us again.
        if (FPort.OpenError() != ERROR_FILE_NOT_FOUND && Why != FLastOpenFailure)
          FView.Note(FName + " is there but does not open yet: " + Why, true);
        FLastOpenFailure = Why;
        FNextTry = Clock::now() + std::chrono::milliseconds(kRetryMs);
      }
      return;
    }
    FWaiting = false;
    FLastOpenFailure.clear();
    FWatch.Stop();
    FDtr = FRts = true;
    FView.Note(FName + " is back: opened again at " + FSettings.Text() + ".", true);
    FView.Event(LinesText(FPort));
  }

  std::string EscapedName() const {
    std::string out;
    for (const char c : FName) {
      out += c;
      if (c == '%') out += '%';
    }
    return out;
  }

  // ---- what is typed ----

  void Typed(const std::string& Keys, bool Raw) {
    std::string Send;
    for (const char c : Keys) {
      if (FPrompt) {
        PromptKey(c);
        continue;
      }
      if (Raw && FCommand) {
        FCommand = false;
        if (c == kCommandKey)
          Send += c;
        else
          Command(c);
        continue;
      }
      if (Raw && c == kCommandKey) {
        FCommand = true;
        continue;
      }
      if (Raw && c == kEscapeKey) {
        FQuit = true;
        break;
      }
      Send += Raw && c == '\r' ? FEnter : std::string(1, c);
    }
    if (Send.empty()) return;  // (what came before the escape key is still sent)
    Send = FMap.Out(Send);
    if (!FPort.Active()) {
      if (!FDroppedSaid) FView.Note("The port is closed: what is typed is not sent.");
      FDroppedSaid = true;
      return;
    }
    FDroppedSaid = false;
    try {
      if (!FPort.SendString(Send))
        Complain("not every byte typed was written (the device took no more within " +
                 std::to_string(FPort.Buffers()->WriteTimeout()) + " ms)");
      else if (FEcho)
        FView.Echo(Send);
    } catch (const EVaCommError& E) {
      if (!FPort.DeviceGone(nullptr)) Complain(E.Message());
    }
  }

  void Command(char Key) {
    // Each command says what it did in one line.
    const auto Port = [this](const std::function<std::string()>& Act) {
      if (!FPort.Active()) {
        FView.Note("The port is closed.");
        return;
      }
      try {
        FView.Note(Act());
      } catch (const EVaCommError& E) {
        FView.Note(E.Message());
      }
    };
    switch (Key) {
      case 'd':
        Port([this] {
          FPort.SetDtrLine(!FDtr);
          FDtr = !FDtr;
          return std::string("DTR ") + (FDtr ? "on" : "off");
        });
        break;
      case 'r':
        Port([this] {
          FPort.SetRtsLine(!FRts);
          FRts = !FRts;
          return std::string("RTS ") + (FRts ? "on" : "off");
        });
        break;
      case 'b':
        Port([this] {
          FPort.SetBreakState(true);
          FLoop.RunUntil([] { return false; }, kBreakMs);
          FPort.SetBreakState(false);
          return "Break sent (" + std::to_string(kBreakMs) + " ms)";
        });
        break;
      case 'l':
        Port([this] { return LinesText(FPort); });
        break;
      case 's':
        FView.Note("Settings: " + FSettings.Text() + "; DTR " + (FDtr ? "on" : "off") + ", RTS " +
                   (FRts ? "on" : "off") + (FWaiting ? "; the port is closed" : ""));
        break;
      case 'B':
        FPrompt = true;
        FPromptText.clear();
        std::fputs("Baud rate (Enter sets it, Esc leaves it): ", stderr);
        std::fflush(stderr);
        break;
      case 'h':
        FView.SetHex(!FView.Hex());
        FView.Note(std::string("Hex view ") + (FView.Hex() ? "on" : "off"));
        break;
      case 't':
        FView.SetStamps(!FView.Stamps());
        FView.Note(std::string("Time stamps ") + (FView.Stamps() ? "on" : "off"));
        break;
      case 'e':
        FEcho = !FEcho;
        FView.Note(std::string("Local echo ") + (FEcho ? "on" : "off"));
        break;
      case 'c':
        FView.Clear();
        FView.Note("Screen cleared");
        break;
      case '?':
        FView.Note(kCommandHelp);
        break;
      case 'q':
        FView.Note("Quit");
        FQuit = true;
        break;
      default:
        FView.Note("Ctrl-T " + KeyName(Key) + ": no such command (Ctrl-T ? lists them)");
    }
  }

  static std::string KeyName(char Key) {
    const unsigned char k = static_cast<unsigned char>(Key);
    if (k < 0x20) return "Ctrl-" + std::string(1, char('@' + k));
    if (k >= 0x7F) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "0x%02x", k);
      return Hex;
    }
    return std::string(1, Key);
  }

  void PromptKey(char c) {
    if (c == '\r' || c == '\n') {
      std::fputs("\n", stderr);
      FPrompt = false;
      SetBaud(FPromptText);
    } else if (c == 0x1B || c == 0x03) {
      std::fputs("\n", stderr);
      FPrompt = false;
      FView.Note("Baud rate left at " + std::to_string(FSettings.BitsPerSecond()));
    } else if ((c == 0x7F || c == '\b') && !FPromptText.empty()) {
      FPromptText.pop_back();
      std::fputs("\b \b", stderr);
    } else if (c >= '0' && c <= '9' && FPromptText.size() < 8) {
      FPromptText += c;
      std::fputc(c, stderr);
    }
    std::fflush(stderr);
  }

  void SetBaud(const std::string& Text) {
    Args A;
    A.values["--baud"] = Text;
    LineSettings Next;
    try {
      Next = ParseSettings(A);
    } catch (const UsageError& E) {
      FView.Note(E.what());
      return;
    }
    LineSettings Changed = FSettings;
    Changed.baud = Next.baud;
    Changed.userBaud = Next.userBaud;
    try {
      if (FPort.Active()) {
        if (Changed.baud == brUser)
          FPort.SetUserBaudrate(Changed.userBaud);
        else
          FPort.SetBaudrate(Changed.baud);
      }
      FSettings = Changed;
      FView.Note("Baud rate " + std::to_string(FSettings.BitsPerSecond()) + (FPort.Active() ? "" : " (when the port opens again)"));
    } catch (const EVaCommError& E) {
      FView.Note("Baud rate " + Text + " refused: " + E.Message());
      try {
        FSettings.ApplyTo(FPort);  // back to what it was
      } catch (const EVaCommError&) {
      }
    }
  }

  std::string FName;
  LineSettings FSettings;
  Monitor& FView;
  LogFile& FShownLog;
  LogFile& FRaw;
  Console& FCon;
  MainLoop& FLoop;
  Maps FMap;
  std::string FEnter;
  bool FEcho;
  bool FReconnect;
  DeviceWatch FWatch;
  TCliPort FPort;
  bool FNetwork = false;
  std::string FWatchPath;
  bool FWaiting = false;
  Clock::time_point FNextTry;
  int FPause = kNetworkFirstMs;
  std::string FLastOpenFailure;
  Clock::time_point FLastData;
  bool FQuit = false;
  bool FCommand = false;
  bool FPrompt = false;
  std::string FPromptText;
  bool FDtr = true, FRts = true;
  bool FDroppedSaid = false;
};

}  // namespace

int RunMonitor(const std::vector<std::string>& argv) {
  KnownOptions known{SettingOptions(), {"--hex", "--time", "--verbose", "--reconnect", "--echo"}};
  for (const char* o : {"--enter", "--log", "--log-raw", "--map"}) known.withValue.insert(o);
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
  const Maps Map = args.HasValue("--map") ? ParseMaps(args.values.at("--map")) : Maps{};

  // The logs are opened first: one that cannot be written ends the tool
  // before the port is touched.
  LogFile Shown, Raw;
  std::string Why;
  if ((args.HasValue("--log") && !Shown.Open(args.values.at("--log"), &Why)) ||
      (args.HasValue("--log-raw") && !Raw.Open(args.values.at("--log-raw"), &Why))) {
    Complain(Why);
    return kExitFailed;
  }

  Console Con;
  MainLoop Loop(Con);
  Monitor View(args.Has("--hex"), args.Has("--time"), args.Has("--verbose"), Shown);
  Session S(Name, Settings, View, Shown, Raw, Con, Loop, Map, Enter, args.Has("--echo"), args.Has("--reconnect"));
  const bool RawInput = Con.MakeInputRaw();
  int Result = S.Run(RawInput);
  Con.RestoreInput();
  for (LogFile* Log : {&Shown, &Raw}) {
    Log->Flush();
    if (!Log->Failure().empty() && Result == kExitOk) {
      Complain(Log->Failure());
      Result = kExitFailed;
    }
  }
  return Result;
}

}  // namespace cli
