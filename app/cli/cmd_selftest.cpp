// selftest: a port or adapter checked with a loopback plug. A block of all
// 256 byte values at every baud rate of the component's list the device
// takes, and in several frame formats; RTS to CTS and DTR to DSR, RLSD and
// RING; a break sent and seen again. Each check is a row of the table as
// soon as it is done; the exit status is 0 only when all passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "serial_device.h"
#include "uart_loopback.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// Printed after the summary in two cases: nothing came back from the first block, or a modem line
// did not follow its output.
const char* const kPlugAdvice =
    "Plug a loopback plug into it: connect TX to RX (DB9: pin 3 to pin 2; DB25: pin 2 to pin 3). "
    "For the line checks the plug must also connect RTS to CTS (DB9: 7 to 8) and DTR to DSR, DCD and RI "
    "(DB9: 4 to 6, 1 and 9).";

// Whole bytes below 10000, so slow rates keep their digits: 960 gives "960 B/s", while 11520 gives
// "11.5 kB/s".
std::string Rate(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
  else if (bytesPerSecond >= 1e4)
    std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
  else
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  return text;
}

std::string Hex(unsigned char b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

// Turns the driver's error bits into words, in the order of the table and not of the bits: 0x000a
// gives "framing error, overrun". A bit that is not in the table adds no word, so the text can be
// empty although Errors is not 0.
std::string ErrorWords(int Errors) {
  static const struct {
    int Bit;
    const char* Word;
  } Words[] = {{0x0008, "framing error"}, {0x0004, "parity error"}, {0x0002, "overrun"},
               {0x0001, "input buffer overflow"}, {0x0010, "break"}};
  std::string text;
  for (const auto& w : Words)
    if (Errors & w.Bit) text += (text.empty() ? "" : ", ") + std::string(w.Word);
  return text;
}

struct Frame {
  TVaDatabits Data;
  TVaParity Parity;
  TVaStopbits Stop;
};

// Runs the checks one at a time on an open port, prints a row for each and counts the results. The
// port's handlers hold this object's address and write to its fields while the loop runs, so it
// must not be copied or moved, and Loop and Port must outlive its use.
class SelfTest {
 public:
  SelfTest(MainLoop& Loop, TCliPort& Port, const LineSettings& Base) : FLoop(Loop), FPort(Port), FBase(Base) {
    FPort.SetOnRxChar([this](TObject*, int) {
      FRx += FPort.ReceiveString();
      // The time is taken once, when byte 256 arrives; extra bytes after it do not move it. The
      // default time_point means "not complete yet", which is why Settle puts it back before each
      // block.
      if (FRx.size() >= 256 && FDoneAt == Clock::time_point()) FDoneAt = Clock::now();
    });
    // Bits are gathered with OR, so an error reported early in a block is still there when the
    // block is judged.
    FPort.SetOnError([this](TObject*, int Errors) { FErrors |= Errors; });
    FPort.SetOnBreak([this](TObject*) { ++FBreaks; });
  }

  void Header() {
    std::printf("%-22s %-6s %-9s %-9s %-11s %-10s %s\n", "CHECK", "RESULT", "BYTES", "TIME", "THROUGHPUT", "LINE",
                "NOTE");
    std::fflush(stdout);
  }

  // A block of all 256 byte values with the line set to Settings.
  void Block(const LineSettings& Settings) {
    const std::string Name = "data " + std::to_string(Settings.BitsPerSecond()) + " " +
                             FrameText(Settings.data, Settings.parity, Settings.stop);
    const double CharsPerSecond = Settings.BitsPerSecond() / Settings.BitsPerChar();
    const std::string Line = Rate(CharsPerSecond);
    // Once the first block has met silence, each later block is skipped at once instead of waiting
    // out its full time limit.
    if (FNothingBack) {
      Row(Name, "skip", "", "", "", Line, "not run: nothing came back at the first rate");
      ++FSkipped;
      return;
    }
    try {
      // A setting the device refuses counts as skipped, not failed. Nothing has been sent yet, so
      // FFirstBlock stays as it was and the next block can still be the one that decides about
      // silence.
      Settings.ApplyTo(FPort);
    } catch (const EVaCommError& E) {
      Row(Name, "skip", "", "", "", Line, "the device does not take it: " + E.Message());
      ++FSkipped;
      return;
    }
    // Must come after the new settings and before the clock starts: it empties FRx, FErrors and
    // FDoneAt, so bytes or errors from the previous block or from the switch are not counted for
    // this one.
    Settle();
    std::string Block(256, '\0');
    for (int i = 0; i < 256; ++i) Block[std::size_t(i)] = char(i);
    // At 9600 bit/s and 10 bits per character, 960 characters a second make 256 bytes last about
    // 267 ms.
    const double BlockMs = 1000.0 * 256.0 / CharsPerSecond;
    // Taken before the write, so the time and the throughput cover the way out and back.
    const Clock::time_point Start = Clock::now();
    std::int32_t Sent = 0;
    try {
      Sent = FPort.SendBytes(Block.data(), 256);
    } catch (const EVaCommError& E) {
      Fail(Name, "", "write failed: " + E.Message(), Line);
      return;
    }
    // The wait ends at 256 bytes or at twice the line time plus a second, in the 9600 example 533
    // + 1000 = 1533 ms. Its result is not needed, since the length of FRx tells which it was.
    FLoop.RunUntil([this] { return FRx.size() >= 256; }, int(2 * BlockMs) + 1000);
    // Bytes beyond the 256th are left out of the comparison; with fewer, substr returns what there
    // is.
    const std::string Got = FRx.substr(0, 256);
    const std::string Bytes = std::to_string(Got.size()) + "/256";
    // Checked before the received data, so a short write is named as the cause and not reported as
    // bytes that were lost on the way back.
    if (Sent != 256) {
      Fail(Name, Bytes, "only " + std::to_string(Sent) + " of 256 bytes were written", Line);
      return;
    }
    if (Got.empty()) {
      // Silence stops the later blocks only when it meets the first block that was written in
      // full. Once a block has been through here, a silent one is an ordinary failure and the rest
      // still run.
      if (FFirstBlock) FNothingBack = true;
      FFirstBlock = false;
      Fail(Name, Bytes, "nothing came back", Line);
      return;
    }
    FFirstBlock = false;
    // Fewer data bits carry only the low bits of each byte.
    const int Mask = (1 << VaDatabitsValues[Settings.data]) - 1;
    // Bytes are compared by position. With 7 data bits Mask is 0x7f, so 0x80 coming back as 0x00
    // is right. A byte lost in the middle shifts all after it: with byte 10 missing, 245 bytes
    // differ, the first "sent 0x0a, got 0x0b". Only a loss at the end shows as bytes that did not
    // come back.
    int Wrong = 0, FirstWrong = -1;
    for (std::size_t i = 0; i < Got.size(); ++i)
      if ((static_cast<unsigned char>(Got[i]) & Mask) != (static_cast<unsigned char>(Block[i]) & Mask)) {
        if (FirstWrong < 0) FirstWrong = int(i);
        ++Wrong;
      }
    // An incomplete block has no finishing time, so its time includes the whole wait up to the
    // limit and its throughput comes out low.
    const double Seconds = std::chrono::duration<double>((FRx.size() >= 256 ? FDoneAt : Clock::now()) - Start).count();
    char Time[24];
    if (Seconds < 1)
      std::snprintf(Time, sizeof Time, "%.1f ms", Seconds * 1000);
    else
      std::snprintf(Time, sizeof Time, "%.2f s", Seconds);
    const std::string Throughput = Seconds > 0 ? Rate(double(Got.size()) / Seconds) : "-";
    std::string Note;
    if (Mask != 0xFF) Note = std::to_string(VaDatabitsValues[Settings.data]) + " bits compared";
    // What the driver reported beside the data (an overrun says the
    // receiver was not read in time), after what went wrong.
    const std::string Errors = ErrorWords(FErrors);
    const std::string Reported = Errors.empty() ? std::string() : "; the driver reported: " + Errors;
    if (!Errors.empty()) Note += (Note.empty() ? "" : "; ") + Errors;
    // The most telling result comes first: wrong bytes, then missing ones, then driver errors. A
    // block whose 256 bytes are all right still fails when FErrors is not 0, even for a bit that
    // ErrorWords has no word for.
    if (Wrong > 0) {
      Fail(Name, Bytes,
           std::to_string(Wrong) + " bytes differ, the first at " + std::to_string(FirstWrong) + ": sent " +
               Hex(static_cast<unsigned char>(Block[std::size_t(FirstWrong)])) + ", got " +
               Hex(static_cast<unsigned char>(Got[std::size_t(FirstWrong)])) + Reported,
           Line, Time, Throughput);
    } else if (Got.size() < 256) {
      Fail(Name, Bytes, std::to_string(256 - Got.size()) + " bytes did not come back" + Reported, Line, Time,
           Throughput);
    } else if (FErrors != 0) {
      Fail(Name, Bytes, Note, Line, Time, Throughput);
    } else {
      Row(Name, "ok", Bytes, Time, Throughput, Line, Note);
      ++FPassed;
    }
  }

  // An output line and the inputs that must follow it.
  void Lines(const std::string& Output, const std::vector<std::pair<int, std::string>>& Inputs) {
    if (Inputs.empty()) return;
    // Any Output other than "RTS" switches DTR.
    const auto Set = [&](bool On) {
      if (Output == "RTS")
        FPort.SetRtsLine(On);
      else
        FPort.SetDtrLine(On);
    };
    // For each input, in how many of the two states it matched the output; 2 is a pass.
    std::vector<int> Follows(Inputs.size(), 0);
    std::string Trouble;
    // Both states are needed: an input stuck on fails at off, and one stuck off fails at on. The
    // output is left on when the loop runs through.
    for (const bool On : {false, true}) {
      try {
        Set(On);
      } catch (const EVaCommError& E) {
        Trouble = "the device cannot set " + Output + ": " + E.Message();
        break;
      }
      try {
        // Waits up to 500 ms for all inputs together, then reads each one by itself, so one dead
        // input does not fail the others. If DSR follows DTR and RING stays off, both match at
        // off, only DSR at on: DSR has 2 and passes, RING has 1 and fails.
        FLoop.RunUntil(
            [&] {
              for (const auto& In : Inputs)
                if (FPort.ModemLineSet(In.first) != On) return false;
              return true;
            },
            500);
        for (std::size_t i = 0; i < Inputs.size(); ++i)
          if (FPort.ModemLineSet(Inputs[i].first) == On) ++Follows[i];
      } catch (const EVaCommError& E) {
        Trouble = "the device cannot tell its modem lines: " + E.Message();
        break;
      }
    }
    for (std::size_t i = 0; i < Inputs.size(); ++i) {
      const std::string Name = Output + " -> " + Inputs[i].second;
      // An exception fails all inputs of this output, also those that had matched in the first
      // state.
      if (!Trouble.empty()) {
        Fail(Name, "", Trouble);
        FLinesFailed = true;
      } else if (Follows[i] == 2) {
        Row(Name, "ok", "", "", "", "", "follows off and on");
        ++FPassed;
      } else {
        Fail(Name, "", Inputs[i].second + " does not follow " + Output);
        FLinesFailed = true;
      }
    }
  }

  // A check that cannot be made here, with the reason.
  void Skip(const std::string& Name, const std::string& Why) {
    Row(Name, "skip", "", "", "", "", Why);
    ++FSkipped;
  }

  // BreakOptional: a break that does not come back is a skip, not a failure
  // (a UART in its own loopback mode need not return breaks).
  void Break(bool BreakOptional = false) {
    FBreaks = 0;
    FErrors = 0;
    // A break may show up through the break handler or as bit 0x0010 of an error report; either is
    // enough. Both are cleared before the break starts, so one noticed while it is still being
    // held counts.
    const auto Seen = [this] { return FBreaks > 0 || (FErrors & 0x0010) != 0; };
    const double CharMs = 1000.0 * FBase.BitsPerChar() / FBase.BitsPerSecond();
    try {
      // A receiver takes a low line for a break only when it lasts longer than a character, so the
      // hold grows at low rates: at 110 bit/s and 10 bits a character takes 91 ms and the hold is
      // 363 ms. At 9600 the minimum of 50 ms applies.
      FPort.SetBreakState(true);
      // Held for some characters' time; the loop runs the hand-overs meanwhile.
      FLoop.RunUntil([] { return false; }, std::max(50, int(4 * CharMs)));
      FPort.SetBreakState(false);
    } catch (const EVaCommError& E) {
      Fail("break", "", "the device cannot send a break: " + E.Message());
      FBreakFailed = true;
      return;
    }
    if (FLoop.RunUntil(Seen, 1000)) {
      Row("break", "ok", "", "", "", "", "sent and detected");
      ++FPassed;
    } else if (BreakOptional) {
      Skip("break", "sent; the UART's loopback mode did not return it (not all UARTs do)");
    } else {
      Fail("break", "", "a break was sent and not detected");
      FBreakFailed = true;
    }
    // Drops characters that the break may have left in the input.
    Settle();
  }

  int Failed() const { return FFailed; }
  int Skipped() const { return FSkipped; }
  int Passed() const { return FPassed; }
  bool NothingBack() const { return FNothingBack; }
  bool LinesFailed() const { return FLinesFailed; }
  bool BreakFailed() const { return FBreakFailed; }

 private:
  // Lets what the change of settings brought in arrive, then drops it.
  void Settle() {
    // The condition is never true, so this just runs the loop for 10 ms. The handlers may fill FRx
    // meanwhile, which is why the fields are cleared last. FBreaks is left alone; Break resets it
    // itself.
    FLoop.RunUntil([] { return false; }, 10);
    try {
      while (!FPort.ReceiveString().empty()) {
      }
    } catch (const EVaCommError&) {
    }
    FRx.clear();
    FErrors = 0;
    FDoneAt = Clock::time_point();
  }

  // The column widths must match those in Header. The flush shows each row at once, also when the
  // output goes to a pipe or a file.
  void Row(const std::string& Name, const std::string& Result, const std::string& Bytes, const std::string& Time,
           const std::string& Throughput, const std::string& Line, const std::string& Note) {
    std::printf("%-22s %-6s %-9s %-9s %-11s %-10s %s\n", Name.c_str(), Result.c_str(), Bytes.c_str(), Time.c_str(),
                Throughput.c_str(), Line.c_str(), Note.c_str());
    std::fflush(stdout);
  }

  // Counts the failure only; callers set FLinesFailed or FBreakFailed themselves, which choose the
  // closing advice.
  void Fail(const std::string& Name, const std::string& Bytes, const std::string& Note, const std::string& Line = "",
            const std::string& Time = "", const std::string& Throughput = "") {
    Row(Name, "FAIL", Bytes, Time, Throughput, Line, Note);
    ++FFailed;
  }

  MainLoop& FLoop;
  TCliPort& FPort;
  // Break works out its hold time from these settings, so they must be the ones in force on the
  // port when it runs.
  LineSettings FBase;
  std::string FRx;
  Clock::time_point FDoneAt{};
  int FErrors = 0;
  int FBreaks = 0;
  int FPassed = 0;
  int FFailed = 0;
  int FSkipped = 0;
  bool FFirstBlock = true;
  bool FNothingBack = false;
  bool FLinesFailed = false;
  bool FBreakFailed = false;
};

}  // namespace

int RunSelftest(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, {{"--baud"}, {"--uart-loopback", "--data-only"}});
  if (args.Has("--help")) {
    std::fputs(HelpText("selftest").c_str(), stdout);
    return kExitOk;
  }
  if (args.positional.size() != 1) throw UsageError("selftest needs one PORT (see: selftest --help)");
  const std::string Name = args.positional[0];
  const LineSettings Base = ParseSettings(args);

  Console Con;
  MainLoop Loop(Con);
  TCliPort Port;
  Port.SetMonitorEvents(TVaCommEvents{ceRxChar, ceBreak, ceError, ceCts, ceDsr, ceRing, ceRlsd});
  Port.SetDirectWrite(true);
  Port.SetOptions(TVaCommOptions{coParityCheck});
  // A block at the lowest rate takes some 25 seconds on the line.
  TVaBuffers Buffers;
  // Starts from the port's present values, so that only the write timeout changes.
  Buffers.Assign(Port.Buffers());
  Buffers.SetWriteTimeout(60000);
  Port.SetBuffers(&Buffers);
  SelfTest Test(Loop, Port, Base);
  // Without a plug: the UART's own loopback mode, on for the test only.
  const bool InsideUart = args.Has("--uart-loopback");
  const bool DataOnly = args.Has("--data-only");
  UartLoopback Loopback;
  if (InsideUart) {
    const platform::DeviceTarget Target = platform::ResolveDeviceName(Name);
    std::string Why;
    if (Target.kind != platform::DeviceTarget::System)
      Why = Name + " is no serial port of the system: it has no UART of its own";
    // Why serves as the result: still empty after Start means that loopback mode is on.
    if (Why.empty()) Loopback.Start(Target.name, &Why);
    if (!Why.empty()) {
      Complain("--uart-loopback: " + Why);
      return kExitUsage;
    }
  }
  if (!OpenPort(Port, Name, Base)) return kExitFailed;

  std::printf("Self-test of %s\n", PortWords(Name).c_str());
  if (InsideUart)
    std::printf("The UART is in its own loopback mode for this test: it tests the UART and its driver, "
                "not the cable or the connector.\n");
  Test.Header();
  // First at the given rate: when nothing comes back there, the other
  // rates are not tried.
  Test.Block(Base);
  for (int b = br110; b <= br256000 && !Con.Interrupted(); ++b) {
    // The given rate was tested first and is not repeated.
    if (TVaBaudrate(b) == Base.baud) continue;
    LineSettings S = Base;
    S.baud = TVaBaudrate(b);
    Test.Block(S);
  }
  // These run at the given rate. 8N1 is not among them.
  const Frame Frames[] = {{db8, paEven, sb1},  {db8, paOdd, sb1},  {db8, paMark, sb1}, {db8, paSpace, sb1},
                          {db8, paNone, sb2},  {db8, paOdd, sb2},  {db7, paEven, sb1}, {db7, paOdd, sb1},
                          {db7, paEven, sb2},  {db6, paNone, sb1}, {db5, paNone, sb1}, {db5, paNone, sb15}};
  for (const Frame& F : Frames) {
    if (Con.Interrupted()) break;
    LineSettings S = Base;
    S.data = F.Data;
    S.parity = F.Parity;
    S.stop = F.Stop;
    Test.Block(S);
  }
  if (!Con.Interrupted()) {
    try {
      // The last frame tried has 5 data bits, so the given settings are put back before the line
      // and break checks.
      Base.ApplyTo(Port);
    } catch (const EVaCommError&) {
    }
    if (DataOnly) {
      // The checks left out still get their rows, so the table and the skipped count include them.
      for (const char* Check : {"RTS -> CTS", "DTR -> DSR", "DTR -> RLSD", "DTR -> RING", "break"})
        Test.Skip(Check, "not asked for (--data-only)");
    } else if (InsideUart) {
      // Inside the UART, RTS drives CTS and DTR drives DSR; DCD and RI
      // follow the chip's OUT2 and OUT1, which no program sets.
      Test.Lines("RTS", {{1, "CTS"}});
      Test.Lines("DTR", {{2, "DSR"}});
      Test.Skip("DTR -> RLSD", "not wired inside the UART (DCD follows its OUT2)");
      Test.Skip("DTR -> RING", "not wired inside the UART (RI follows its OUT1)");
      Test.Break(true);
    } else {
      Test.Lines("RTS", {{1, "CTS"}});
      // The numbers are the inputs as ModemLineSet takes them. One switching of DTR serves all
      // three.
      Test.Lines("DTR", {{2, "DSR"}, {4, "RLSD"}, {3, "RING"}});
      Test.Break();
    }
  }
  Port.Close();
  Loopback.Stop();

  // An interrupted run fails whatever has passed so far, since checks were left out.
  if (Con.Interrupted()) {
    Complain("interrupted: the self-test did not finish");
    return kExitFailed;
  }
  const std::string Skipped =
      Test.Skipped() > 0 ? "; " + std::to_string(Test.Skipped()) + " skipped" : std::string();
  // Skipped checks do not prevent success, but at least one must have passed: a run in which
  // everything was skipped exits as failed.
  if (Test.Failed() == 0 && Test.Passed() > 0) {
    std::printf("All %d checks passed%s.\n", Test.Passed(), Skipped.c_str());
    if (InsideUart) std::printf("Tested inside the UART: the cable and the connector were not part of the test.\n");
    return kExitOk;
  }
  std::printf("%d of %d checks failed%s.\n", Test.Failed(), Test.Failed() + Test.Passed(), Skipped.c_str());
  // The broadest cause comes first: with nothing coming back, failed lines or breaks most likely
  // have the same reason, so only one piece of advice is printed.
  if (Test.NothingBack())
    std::printf("Nothing came back from %s. %s\n", Name.c_str(), kPlugAdvice);
  else if (Test.LinesFailed())
    std::printf("The modem lines did not all follow: %s\n", kPlugAdvice);
  else if (Test.BreakFailed())
    std::printf("The break did not come back: the device or its driver may not pass breaks.\n");
  else
    std::printf("Some blocks came back wrong: check the cable and plug, and whether the device takes these rates.\n");
  return kExitFailed;
}

}  // namespace cli
