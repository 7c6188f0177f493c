// The command line: options, counts and the line settings.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli.h"

namespace cli {

namespace {

// Turns a command's words into an Args, and the line-setting options among them into a
// LineSettings that can be printed or set on a port. ParseArgs sorts the words by the command's
// KnownOptions without judging the values; ParseSettings and ParseCount check those and throw
// UsageError for a bad one. Setting enums serve as table indexes here, so the tables and the enums
// must keep the same order.
std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so each char is made unsigned first.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string RateList() {
  std::string list;
  for (int b = br110; b <= br256000; ++b) list += (list.empty() ? "" : " ") + std::to_string(VaBaudrateValues[b]);
  return list;
}

constexpr long kMaxUserBaud = 4000000;

}  // namespace

// An option's value is the next word whatever it looks like: in --log -x the value is -x. A lone -
// and an empty word are positional.
Args ParseArgs(const std::vector<std::string>& argv, const KnownOptions& known) {
  Args args;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-' || a == "-") {
      args.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a, value;
    bool hasValue = false;
    // Only the long form is split at the equals sign: --baud=9600 gives 9600 and --baud= an empty
    // value, while -b=9600 stays whole and ends as an unknown option.
    if (const std::size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "-h") name = "--help";
    // The short forms of the line settings: -b 115200 -d 8 -p none -s 1 -f none.
    static const std::map<std::string, std::string> Short = {
        {"-b", "--baud"}, {"-d", "--data"}, {"-p", "--parity"}, {"-s", "--stop"}, {"-f", "--flow"}};
    // A short form counts only where the command knows the long one; elsewhere it reaches the
    // unknown-option error. Both forms share one key, so -b 9600 --baud 19200 leaves 19200.
    if (const auto it = Short.find(name); it != Short.end() && known.withValue.count(it->second) != 0)
      name = it->second;
    if (known.withValue.count(name) != 0) {
      if (!hasValue) {
        if (i + 1 >= argv.size()) throw UsageError(name + " needs a value");
        value = argv[++i];
      }
      args.values[name] = value;
    } else if (known.flags.count(name) != 0 || name == "--help") {
      if (hasValue) throw UsageError(name + " takes no value");
      args.flags.insert(name);
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  return args;
}

// Signs, blanks and an empty value fail the digit test. Leading zeros count towards the length, so
// eleven digits are refused however small the number is.
long ParseCount(const std::string& option, const std::string& value, long min, long max) {
  if (!AllDigits(value) || value.size() > 10)
    throw UsageError(option + ": '" + value + "' is not a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max));
  const long n = std::strtol(value.c_str(), nullptr, 10);
  if (n < min || n > max)
    throw UsageError(option + ": " + value + " is out of range (" + std::to_string(min) + " to " +
                     std::to_string(max) + ")");
  return n;
}

std::int32_t LineSettings::BitsPerSecond() const {
  return baud == brUser ? userBaud : std::int32_t(VaBaudrateValues[baud]);
}

// 8N1 gives 1 + 8 + 0 + 1 = 10, and 5N1.5 gives 1 + 5 + 0 + 1.5 = 7.5, which is why the result is
// a double.
double LineSettings::BitsPerChar() const {
  const double stopBits = stop == sb1 ? 1.0 : stop == sb15 ? 1.5 : 2.0;
  return 1.0 + VaDatabitsValues[data] + (parity == paNone ? 0.0 : 1.0) + stopBits;
}

std::string FrameText(TVaDatabits Data, TVaParity Parity, TVaStopbits Stop) {
  static const char ParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
  static const char* const StopTexts[] = {"1", "1.5", "2"};
  return std::to_string(VaDatabitsValues[Data]) + ParityLetters[Parity] + StopTexts[Stop];
}

std::string LineSettings::Text() const {
  static const char* const FlowTexts[] = {"none", "rtscts", "dtrdsr", "xonxoff"};
  return std::to_string(BitsPerSecond()) + " " + FrameText(data, parity, stop) + ", flow " +
         FlowTexts[int(flow)];
}

// Each flow switch is set either way, not only turned on, so choosing another mode also clears the
// one used before. RTS and DTR are set to enabled when they take no part in a handshake.
void LineSettings::ApplyTo(TVaCustomComm& Comm) const {
  TVaFlowControl* F = Comm.FlowControl();
  F->BeginUpdate();
  F->SetOutCtsFlow(flow == Flow::RtsCts);
  F->SetOutDsrFlow(flow == Flow::DtrDsr);
  F->SetControlRts(flow == Flow::RtsCts ? rtsHandshake : rtsEnabled);
  F->SetControlDtr(flow == Flow::DtrDsr ? dtrHandshake : dtrEnabled);
  F->SetXonXoffOut(flow == Flow::XonXoff);
  F->SetXonXoffIn(flow == Flow::XonXoff);
  F->EndUpdate();
  if (baud == brUser)
    Comm.SetUserBaudrate(userBaud);
  else
    Comm.SetBaudrate(baud);
  Comm.SetDatabits(data);
  Comm.SetParity(parity);
  Comm.SetStopbits(stop);
}

// A command that builds its KnownOptions from this set accepts only what is listed, so an option
// that ParseSettings learns to read has to be added here too.
const std::set<std::string>& SettingOptions() {
  static const std::set<std::string> Options = {"--baud", "--data", "--parity", "--stop", "--flow", "--frame"};
  return Options;
}

// An absent option leaves its LineSettings default, so empty args give 9600 8N1 without flow
// control. The monitor's baud prompt passes --baud alone and takes only the two baud fields from
// the result.
LineSettings ParseSettings(const Args& args) {
  LineSettings s;
  // --frame 8N1: data bits, parity letter, stop bits at once.
  if (args.HasValue("--frame")) {
    for (const char* part : {"--data", "--parity", "--stop"})
      if (args.HasValue(part))
        throw UsageError(std::string("--frame and ") + part + " both set the frame; give one of them");
    const std::string f = Lower(args.values.at("--frame"));
    static const char Letters[] = "noems";
    // strchr also matches the terminating zero, so a zero byte as the second character yields a
    // pointer to the end of Letters; the *letter test below refuses it.
    const char* letter = f.size() >= 3 ? std::strchr(Letters, f[1]) : nullptr;
    const std::string stop = f.size() >= 3 ? f.substr(2) : std::string();
    if (f.size() < 3 || f[0] < '4' || f[0] > '8' || letter == nullptr || *letter == '\0' ||
        (stop != "1" && stop != "1.5" && stop != "2"))
      throw UsageError("--frame: '" + args.values.at("--frame") +
                       "' is no frame; write data bits, parity and stop bits as in 8N1, 7E1, 8O2 or 5N1.5");
    // For 7e1, '7' - '4' is 3, the index of 7 in a list that starts at 4 data bits, and e stands
    // at offset 2 in Letters, the index of even parity.
    s.data = TVaDatabits(f[0] - '4');
    s.parity = TVaParity(letter - Letters);
    s.stop = stop == "1" ? sb1 : stop == "1.5" ? sb15 : sb2;
  }
  if (args.HasValue("--baud")) {
    std::string v = Lower(args.values.at("--baud"));
    if (v.rfind("br", 0) == 0) v = v.substr(2);
    bool listed = false;
    if (AllDigits(v) && v.size() <= 8) {
      const long rate = std::strtol(v.c_str(), nullptr, 10);
      // A listed rate becomes its own enum value. Another rate falls to brUser with the number
      // kept in userBaud, and the limits of 50 and kMaxUserBaud apply only there.
      for (int b = br110; b <= br256000; ++b)
        if (long(VaBaudrateValues[b]) == rate) {
          s.baud = TVaBaudrate(b);
          listed = true;
        }
      if (!listed && rate >= 50 && rate <= kMaxUserBaud) {
        s.baud = brUser;
        s.userBaud = std::int32_t(rate);
        listed = true;
      }
    }
    if (!listed)
      throw UsageError("--baud: '" + args.values.at("--baud") + "' is not a baud rate; use one of " + RateList() +
                       ", or another whole number from 50 to " + std::to_string(kMaxUserBaud));
  }
  if (args.HasValue("--data")) {
    std::string v = Lower(args.values.at("--data"));
    if (v.rfind("db", 0) == 0) v = v.substr(2);
    if (v.size() != 1 || v[0] < '4' || v[0] > '8')
      throw UsageError("--data: '" + args.values.at("--data") + "' is not a number of data bits; use 4, 5, 6, 7 or 8");
    s.data = TVaDatabits(v[0] - '4');
  }
  if (args.HasValue("--parity")) {
    const std::string v = Lower(args.values.at("--parity"));
    static const char* const Names[] = {"none", "odd", "even", "mark", "space"};
    bool found = false;
    // The first letters n, o, e, m and s all differ, so one letter is enough: even, e and paeven
    // each give index 2.
    for (int p = 0; p < 5 && !found; ++p)
      if (v == Names[p] || v == std::string(1, Names[p][0]) || v == std::string("pa") + Names[p]) {
        s.parity = TVaParity(p);
        found = true;
      }
    if (!found)
      throw UsageError("--parity: '" + args.values.at("--parity") + "' is no parity; use none, odd, even, mark or space");
  }
  if (args.HasValue("--stop")) {
    const std::string v = Lower(args.values.at("--stop"));
    if (v == "1" || v == "sb1" || v == "sb10")
      s.stop = sb1;
    else if (v == "1.5" || v == "sb15")
      s.stop = sb15;
    else if (v == "2" || v == "sb2" || v == "sb20")
      s.stop = sb2;
    else
      throw UsageError("--stop: '" + args.values.at("--stop") + "' is no number of stop bits; use 1, 1.5 or 2");
  }
  if (args.HasValue("--flow")) {
    const std::string v = Lower(args.values.at("--flow"));
    if (v == "none" || v == "off")
      s.flow = Flow::None;
    else if (v == "rtscts" || v == "rts/cts" || v == "hardware" || v == "hw")
      s.flow = Flow::RtsCts;
    else if (v == "dtrdsr" || v == "dtr/dsr")
      s.flow = Flow::DtrDsr;
    else if (v == "xonxoff" || v == "xon/xoff" || v == "software" || v == "sw")
      s.flow = Flow::XonXoff;
    else
      throw UsageError("--flow: '" + args.values.at("--flow") +
                       "' is no flow control; use none, rtscts, dtrdsr or xonxoff");
  }
  return s;
}

}  // namespace cli
