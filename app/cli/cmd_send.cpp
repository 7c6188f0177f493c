// send: text, hex bytes or a file to a port, any number of times; the exit
// status says whether every byte was written.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli.h"

namespace cli {

namespace {

// Gives 0 to 15 for a digit of either case and -1 for anything else, so callers test for a
// negative result before they calculate with it. The cast keeps tolower defined for bytes above
// 0x7F where char is signed.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// "48 65 6c", "48656c", "0x48,0x65", "de:ad:be:ef": tokens apart by blanks,
// commas, colons or dashes; each token one or two digits for one byte, or
// an even number of digits for several.
std::string ParseHexBytes(const std::string& text) {
  std::string bytes;
  std::string token;
  // Closes the token gathered so far. Neighbouring separators, as in "48, 65", leave an empty
  // token, which adds nothing.
  const auto take = [&]() {
    std::string t = token;
    token.clear();
    if (t.empty()) return;
    // The prefix goes only when something follows it: "0x4865" becomes "4865", while a bare "0x"
    // stays whole and fails the digit check on its 'x'.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    for (const char c : t)
      if (HexDigit(c) < 0) throw UsageError("--hex: '" + t + "' is not hex");
    if (t.size() > 2 && t.size() % 2 != 0)
      throw UsageError("--hex: '" + t + "' has an odd number of digits; write one or two digits per byte");
    // A single digit is a whole byte: "a" gives 0x0A, and "48" gives 4 * 16 + 8 = 72.
    if (t.size() <= 2) {
      int v = 0;
      for (const char c : t) v = v * 16 + HexDigit(c);
      bytes += char(v);
      return;
    }
    // The length is even here, so t[i + 1] exists: "48656c" gives the three bytes 0x48, 0x65 and
    // 0x6c.
    for (std::size_t i = 0; i < t.size(); i += 2) bytes += char(HexDigit(t[i]) * 16 + HexDigit(t[i + 1]));
  };
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':' || c == '-' || c == ';')
      take();
    else
      token += c;
  }
  // The last token has no separator after it to close it.
  take();
  return bytes;
}

// Backslash escapes: \r \n \t \0 \e \\ and \xHH.
std::string ParseEscapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) throw UsageError("a lone backslash ends the text; write \\\\ for a backslash");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      // Takes the one digit only: "\012" is a zero byte followed by the characters 1 and 2.
      case '0': out += '\0'; break;
      case 'e': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // The length test comes first, so neither digit is looked up past the end of the text.
        if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0)
          throw UsageError("\\x needs two hex digits");
        out += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
        // Skips both digits; the loop's own ++i then leaves the second one behind.
        i += 2;
        break;
      }
      default:
        throw UsageError(std::string("unknown escape \\") + text[i] + "; known are \\r \\n \\t \\0 \\e \\\\ \\xHH");
    }
  }
  return out;
}

// Checks the arguments and reads the whole input into memory before the port is opened, so a usage
// error never touches the device. Once the port is open, a failed write or an interrupt is
// gathered in Failure, which ends the loop and still passes through the close and the report.
int RunSend(const std::vector<std::string>& argv) {
  KnownOptions known{SettingOptions(), {"--escapes", "--quiet"}};
  for (const char* o : {"--hex", "--file", "--repeat", "--eol"}) known.withValue.insert(o);
  const Args args = ParseArgs(argv, known);
  if (args.Has("--help")) {
    std::fputs(HelpText("send").c_str(), stdout);
    return kExitOk;
  }
  if (args.positional.empty()) throw UsageError("send needs a PORT (see: send --help)");
  const std::string Name = args.positional[0];
  const LineSettings Settings = ParseSettings(args);

  // What to send: the text, --hex or --file, exactly one of them.
  const bool HasText = args.positional.size() > 1;
  const int Sources = int(HasText) + int(args.HasValue("--hex")) + int(args.HasValue("--file"));
  if (Sources != 1) throw UsageError("send needs exactly one of: TEXT, --hex BYTES, --file FILE");
  std::string Data;
  if (HasText) {
    // Words that arrive as separate arguments are joined by one blank each.
    for (std::size_t i = 1; i < args.positional.size(); ++i) Data += (i > 1 ? " " : "") + args.positional[i];
    if (args.Has("--escapes")) Data = ParseEscapes(Data);
  } else if (args.HasValue("--hex")) {
    Data = ParseHexBytes(args.values.at("--hex"));
  } else {
    const std::string File = args.values.at("--file");
    if (File == "-") {
      std::ostringstream s;
      s << std::cin.rdbuf();
      Data = s.str();
    } else {
      std::ifstream in(File, std::ios::binary);
      if (!in) throw UsageError("--file: cannot read '" + File + "'");
      Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // The line end becomes part of Data, so every repetition carries it, whichever source the data
  // came from.
  if (args.HasValue("--eol")) {
    const std::string v = args.values.at("--eol");
    if (v == "cr")
      Data += "\r";
    else if (v == "lf")
      Data += "\n";
    else if (v == "crlf")
      Data += "\r\n";
    else if (v != "none")
      throw UsageError("--eol: '" + v + "' is no line end; use none, cr, lf or crlf");
  }
  const long Repeat = args.HasValue("--repeat") ? ParseCount("--repeat", args.values.at("--repeat"), 1, 1000000) : 1;
  // The loop below also relies on this: it takes a remainder by Data.size().
  if (Data.empty()) throw UsageError("nothing to send (the data is empty)");
  const std::uint64_t Total = std::uint64_t(Data.size()) * std::uint64_t(Repeat);

  // Pieces of about half a second of the line each, so that a write's time
  // limit (a few times a piece's time) stays short at any rate.
  const double CharsPerSecond = Settings.BitsPerSecond() / Settings.BitsPerChar();
  // At 960 characters a second a piece is 480 bytes, or 500 ms. At 11 a second the lower bound
  // makes it 16 bytes, about 1454 ms.
  const std::size_t Piece = std::size_t(std::clamp(CharsPerSecond / 2, 16.0, 16384.0));
  const int PieceMs = int(1000.0 * double(Piece) / CharsPerSecond);

  Console Con;
  MainLoop Loop(Con);
  TCliPort Port;
  Port.SetMonitorEvents(TVaCommEvents{ceTxEmpty});
  Port.SetDirectWrite(true);
  TVaBuffers Buffers;
  Buffers.Assign(Port.Buffers());
  // For a 500 ms piece this is 2000 + 3 * 500 = 3500 ms.
  Buffers.SetWriteTimeout(2000 + 3 * PieceMs);
  Port.SetBuffers(&Buffers);
  int TxEmpty = 0;
  Port.SetOnTxEmpty([&](TObject*) { ++TxEmpty; });
  if (!OpenPort(Port, Name, Settings)) return kExitFailed;

  std::uint64_t Written = 0;
  std::string Failure;
  int TxEmptyBeforeLast = 0;
  std::string Chunk;
  std::size_t Pos = 0;  // in Data
  while (Written < Total && Failure.empty()) {
    // The next piece of the repeated data.
    Chunk.clear();
    // Pos carries over between pieces, so a piece may start and end inside a copy: with 3 bytes of
    // data and a piece of 16, five copies and one byte go in, and the next piece starts at Pos 1.
    while (Chunk.size() < Piece && Written + Chunk.size() < Total) {
      const std::size_t n = std::min(Data.size() - Pos, Piece - Chunk.size());
      Chunk.append(Data, Pos, n);
      Pos = (Pos + n) % Data.size();
    }
    if (Written + Chunk.size() > Total) Chunk.resize(std::size_t(Total - Written));
    // Noted before the write, so that a notice counted as soon as the piece is out still ends the
    // final wait.
    TxEmptyBeforeLast = TxEmpty;
    try {
      const std::int32_t Took = Port.SendBytes(Chunk.data(), std::int32_t(Chunk.size()));
      if (Took == std::int32_t(Chunk.size()))
        Written += Chunk.size();
      else
        Failure = "the device took no more within " + std::to_string(Port.Buffers()->WriteTimeout()) +
                  " ms (flow control holding the line, or nobody reading)";
    } catch (const EVaCommError& E) {
      Failure = E.Message();
      std::string Why;
      if (Port.DeviceGone(&Why)) Failure += "; " + Name + " has gone away";
    }
    Loop.RunQueued();
    // An interrupt after the last byte was written is no failure, since nothing is left to send.
    if (Con.Interrupted() && Written < Total && Failure.empty()) Failure = "interrupted";
  }
  // Let the last bytes leave the device before it is closed.
  if (Failure.empty()) {
    // Only what may still be queued is waited for, not the whole transfer: at 960 characters a
    // second, with pieces of 480 and a large Total, that is 4576 bytes, and the limit becomes 1000
    // + 4766 = 5766 ms.
    const double Queued = double(std::min<std::uint64_t>(Total, 4096 + Piece));
    const int DrainMs = int(std::min(60000.0, 1000.0 + 1000.0 * Queued / CharsPerSecond));
    Loop.RunUntil([&] { return TxEmpty > TxEmptyBeforeLast; }, DrainMs);
  }
  Port.Close();

  const std::string Where = PortWords(Name);
  if (!Failure.empty()) {
    Complain("wrote " + std::to_string(Written) + " of " + std::to_string(Total) + " bytes to " + Where + ": " +
             Failure);
    return kExitFailed;
  }
  if (!args.Has("--quiet"))
    std::fprintf(stderr, "Wrote %llu bytes to %s.\n", static_cast<unsigned long long>(Written), Where.c_str());
  return kExitOk;
}

}  // namespace cli
