// zerkolin-cli: the serial port component from the command line. Shared
// pieces of its commands: exit statuses, argument parsing, line settings,
// the views of received bytes, and the port with the tool's own main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "EventLines.h"
#include "VaComm.h"
#include "console.h"

namespace cli {

constexpr const char* kProgram = "zerkolin-cli";

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the port failed, a check failed, not every byte was written
constexpr int kExitUsage = 2;   // bad arguments: nothing was opened

// A mistake in the command line; its text says what to write instead.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- arguments ----

// The options a command knows: those that take a value and plain flags.
struct KnownOptions {
  std::set<std::string> withValue;
  std::set<std::string> flags;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // the last value of each option
  std::set<std::string> flags;
  bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
  bool HasValue(const std::string& option) const { return values.count(option) != 0; }
};

// "--name value", "--name=value" and flags; "--" ends the options. An
// unknown option or a missing value raises UsageError.
Args ParseArgs(const std::vector<std::string>& argv, const KnownOptions& known);

// A whole number in [min, max], or UsageError naming the option.
long ParseCount(const std::string& option, const std::string& value, long min, long max);

// ---- line settings ----

enum class Flow { None, RtsCts, DtrDsr, XonXoff };

struct LineSettings {
  TVaBaudrate baud = br9600;
  std::int32_t userBaud = 0;  // with brUser: a rate outside the component's list
  TVaDatabits data = db8;
  TVaParity parity = paNone;
  TVaStopbits stop = sb1;
  Flow flow = Flow::None;

  std::int32_t BitsPerSecond() const;
  // Bits on the line per character: start, data, parity, stop.
  double BitsPerChar() const;
  // "9600 8N1, flow none"
  std::string Text() const;
  // Sets all of it on a (closed or open) port.
  void ApplyTo(TVaCustomComm& Comm) const;
};

// The options that set line settings.
const std::set<std::string>& SettingOptions();
// Takes the setting options out of args into settings; UsageError for a bad
// value (before anything is opened).
LineSettings ParseSettings(const Args& args);
// Frame names such as "8N1", "7E1", "8O2", "5N1.5".
std::string FrameText(TVaDatabits Data, TVaParity Parity, TVaStopbits Stop);

// Bytes written as hex ("48 65 6c", "48656c", "0x48,0x65"), and text with
// backslash escapes (\r \n \t \0 \e \\ \xHH); UsageError when malformed.
std::string ParseHexBytes(const std::string& text);
std::string ParseEscapes(const std::string& text);

// ---- views of received bytes ----

// "12:34:56.789", the local time now.
std::string TimeStamp();

// Received bytes as text: CR LF, a lone CR and a lone LF each become one
// line end, also when a CR LF pair is split between two arrivals. With a
// time stamp, every line starts with it. The window differs on purpose in
// that one case: its receive pane (app/LineBreaks.h) shows a CR and an LF
// split across two arrivals as two line ends, as it always has; the tool's
// output is read as a stream of lines, so the pair ends one.
class TextView {
 public:
  std::string Feed(const std::string& bytes, const std::string& stamp = std::string());
  // Whether the last line is still open (it has characters but no end yet).
  bool MidLine() const { return !atLineStart_; }
  // Ends the open line (when an event line must be shown on its own).
  std::string EndLine();

 private:
  bool atLineStart_ = true;
  bool lastWasCr_ = false;
};

// Received bytes as hex rows of 16 with their offset and the printable
// characters, as hexdump -C shows them. A row is shown when it is full; an
// unfinished one when Flush is called (the monitor does so when the line has
// been quiet for a moment), and the next row then starts where it ended.
class HexView {
 public:
  std::string Feed(const std::string& bytes, const std::string& stamp = std::string());
  std::string Flush();
  bool Pending() const { return !row_.empty(); }

 private:
  std::string Row() const;
  std::uint64_t offset_ = 0;  // of the first byte of row_
  std::string row_;
  std::string rowStamp_;
};

// The window's log lines of the line-error bits (CE_...), in the order in
// which the window tests them (EventLines.h, shared with the window).
using eventlines::LineErrorLines;

// A JSON string literal.
std::string JsonString(const std::string& text);

// ---- the port and the main loop ----

// The component with what the tool adds: the OS error of a failed open, and
// a check whether the device is still there.
class TCliPort : public TVaComm {
 public:
  explicit TCliPort(TComponent* Owner = nullptr) : TVaComm(Owner) {}
  std::string ClassName() const override { return "TCliPort"; }
  DWORD OpenError() const { return FOpenError; }
  // True when the device no longer answers (unplugged, hung up), with the
  // system's words for it in *why.
  bool DeviceGone(std::string* why);

 protected:
  void OpenHandle() override;

 private:
  DWORD FOpenError = 0;
};

// The tool's main thread: the hand-overs of the port's threads run here,
// woken through the console, never by polling.
class MainLoop {
 public:
  explicit MainLoop(Console& console);
  ~MainLoop();
  Console& Con() { return console_; }
  // Runs the hand-overs until done() holds, the time is up or Ctrl-C; the
  // result is done()'s last answer. timeoutMs -1: no limit.
  bool RunUntil(const std::function<bool()>& done, int timeoutMs);
  // Runs what is queued now.
  void RunQueued();

 private:
  Console& console_;
};

// Opens the port name (a path, COMn, a virtual device) with the settings.
// On failure: the component's message and what the tool can add (which
// device the name opened, why access was denied) on standard error, and
// false.
bool OpenPort(TCliPort& Port, const std::string& Name, const LineSettings& Settings);

// "COM1 (/dev/ttyUSB0, FTDI FT232R USB UART, serial A10K2XYZ)", or the
// name with what is known of it.
std::string PortWords(const std::string& Name);

// Prints "zerkolin-cli: " and the text on standard error.
void Complain(const std::string& Text);

// ---- the commands ----

int RunList(const std::vector<std::string>& argv);
int RunMonitor(const std::vector<std::string>& argv);
int RunSend(const std::vector<std::string>& argv);
int RunSelftest(const std::vector<std::string>& argv);
int RunShare(const std::vector<std::string>& argv);

// The help text of a command ("" for the tool's own).
std::string HelpText(const std::string& command);

}  // namespace cli
