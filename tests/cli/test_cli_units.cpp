// The pieces of zerkolin-cli without a real device: arguments and line
// settings, the text and hex views, the window's line-error words, hex and
// escape input, the main loop learning that its device has gone, and
// share's pieces: the listen address and the port as its server drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli.h"
#include "comm_harness.h"
#include "share.h"
#include "virtual_device.h"

using namespace cli;

namespace {

// Stands in for the command line: the argv holds no program name, so "COM1" comes back as the
// first positional. The known options are those of SettingOptions plus --repeat, which take a
// value, and --hex, which is a flag. An option outside these tables is refused, as --speed is
// below.
Args Parse(std::vector<std::string> argv) {
  KnownOptions known{SettingOptions(), {"--hex"}};
  known.withValue.insert("--repeat");
  return ParseArgs(argv, known);
}

// Runs the action and gives back the text of the UsageError it throws. When nothing is thrown the
// placeholder comes back, which matches no expected message, so a refusal that fails to happen
// shows up as a plain mismatch. Other exception types are not caught here and fail the test by
// themselves.
std::string UsageMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(no UsageError)";
}

}  // namespace

TEST(cli_args, OptionsValuesFlagsAndPositionals) {
  // Covers both ways to give a value, "--baud=19200" in one argument and "--parity even" in two.
  // The "--" ends the options and is itself dropped, so "--not-an-option" after it is kept as a
  // positional instead of being refused as unknown.
  const Args a = Parse({"COM1", "--baud=19200", "--hex", "--parity", "even", "--", "--not-an-option", "-"});
  EXPECT_EQ(a.positional, (std::vector<std::string>{"COM1", "--not-an-option", "-"}));
  EXPECT_EQ(a.values.at("--baud"), "19200");
  EXPECT_EQ(a.values.at("--parity"), "even");
  EXPECT_TRUE(a.Has("--hex"));
  // The short form is stored under its long name, so a caller asks for --help alone.
  EXPECT_TRUE(Parse({"-h"}).Has("--help"));

  EXPECT_EQ(UsageMessage([] { Parse({"COM1", "--baud"}); }), "--baud needs a value");
  EXPECT_EQ(UsageMessage([] { Parse({"--speed", "9600"}); }), "unknown option --speed");
  EXPECT_EQ(UsageMessage([] { Parse({"--hex=1"}); }), "--hex takes no value");
}

TEST(cli_args, GoodSettingsTable) {
  // Each row goes through Parse and then ParseSettings, and what a row leaves out falls back to
  // 9600 8N1, flow none. Values are taken as plain numbers or words and also by their constant
  // names (br115200, paMark, db5, sb20), and the case of the letters does not matter in "SPACE" or
  // "7e1". A rate without a constant of its own, such as 250000, gives brUser.
  struct Case {
    std::vector<std::string> argv;
    std::string text;  // LineSettings::Text
    TVaBaudrate baud;
  } cases[] = {
      {{}, "9600 8N1, flow none", br9600},
      {{"--baud", "110"}, "110 8N1, flow none", br110},
      {{"--baud", "256000", "--data", "7", "--parity", "e", "--stop", "2"}, "256000 7E2, flow none", br256000},
      {{"--baud", "br115200", "--parity", "paMark", "--flow", "rtscts"}, "115200 8M1, flow rtscts", br115200},
      {{"--baud", "250000", "--data", "db5", "--stop", "1.5", "--flow", "xonxoff"}, "250000 5N1.5, flow xonxoff", brUser},
      {{"--parity", "SPACE", "--stop", "sb20", "--flow", "dtrdsr", "--data", "6"}, "9600 6S2, flow dtrdsr", br9600},
      // the short forms and --frame
      {{"-b", "115200", "-d", "7", "-p", "odd", "-s", "2", "-f", "rtscts"}, "115200 7O2, flow rtscts", br115200},
      {{"--frame", "8N1", "-b", "57600"}, "57600 8N1, flow none", br57600},
      {{"--frame", "7e1"}, "9600 7E1, flow none", br9600},
      {{"--frame", "5N1.5", "--flow", "xonxoff"}, "9600 5N1.5, flow xonxoff", br9600},
      {{"--frame=8M2"}, "9600 8M2, flow none", br9600},
      {{"--frame", "6s1"}, "9600 6S1, flow none", br9600},
  };
  for (const Case& c : cases) {
    const LineSettings s = ParseSettings(Parse(c.argv));
    EXPECT_EQ(s.Text(), c.text);
    EXPECT_EQ(s.baud, c.baud) << c.text;
  }
  // brUser alone does not tell the rate, so the number has to be kept beside it in userBaud.
  EXPECT_EQ(ParseSettings(Parse({"--baud", "250000"})).userBaud, 250000);
  // The time a character takes on the line counts the start bit too: 1 start + 7 data + 1 parity +
  // 2 stop = 11. Without parity and with one and a half stop bits it is 1 + 5 + 1.5 = 7.5, which
  // is why the result is not a whole number.
  EXPECT_DOUBLE_EQ(ParseSettings(Parse({"--data", "7", "--parity", "odd", "--stop", "2"})).BitsPerChar(), 11.0);
  EXPECT_DOUBLE_EQ(ParseSettings(Parse({"--data", "5", "--stop", "1.5"})).BitsPerChar(), 7.5);
}

// Each bad value is refused with a message that names the option and what
// would be right.
TEST(cli_args, BadSettingsTable) {
  // An empty value and "-9600" both count as given values: they reach the check of the baud rate
  // or data bits and are named in its message, rather than being reported as a missing value or an
  // unknown option. The short forms are refused under their long names, so "-b 12" speaks of
  // --baud and "-p" of --parity.
  struct Case {
    std::vector<std::string> argv;
    std::string said;
  } cases[] = {
      {{"--baud", "abc"}, "--baud: 'abc' is not a baud rate; use one of 110 300 600"},
      {{"--baud", "0"}, "--baud: '0' is not a baud rate"},
      {{"--baud", "49"}, "--baud: '49' is not a baud rate"},
      {{"--baud", "4000001"}, "--baud: '4000001' is not a baud rate"},
      {{"--baud", "9600x"}, "--baud: '9600x'"},
      {{"--baud", "-9600"}, "--baud: '-9600'"},
      {{"--data", "9"}, "--data: '9' is not a number of data bits; use 4, 5, 6, 7 or 8"},
      {{"--data", "3"}, "--data: '3'"},
      {{"--data", ""}, "--data: ''"},
      {{"--parity", "x"}, "--parity: 'x' is no parity; use none, odd, even, mark or space"},
      {{"--stop", "3"}, "--stop: '3' is no number of stop bits; use 1, 1.5 or 2"},
      {{"--flow", "cts"}, "--flow: 'cts' is no flow control; use none, rtscts, dtrdsr or xonxoff"},
      {{"--frame", "8X1"}, "--frame: '8X1' is no frame; write data bits, parity and stop bits as in 8N1"},
      {{"--frame", "9N1"}, "--frame: '9N1' is no frame"},
      {{"--frame", "8N3"}, "--frame: '8N3' is no frame"},
      {{"--frame", "8N"}, "--frame: '8N' is no frame"},
      {{"--frame", "8N1", "--data", "7"}, "--frame and --data both set the frame; give one of them"},
      {{"--frame", "8N1", "-p", "even"}, "--frame and --parity both set the frame"},
      {{"-b", "12"}, "--baud: '12' is not a baud rate"},
  };
  for (const Case& c : cases) {
    // Parsing happens inside the action as well, so a UsageError from either Parse or
    // ParseSettings is caught and compared.
    const std::string said = UsageMessage([&] { ParseSettings(Parse(c.argv)); });
    // rfind with position 0 can only match at the very start, so this is a "starts with" test. It
    // lets the rows leave out the end of a long message, such as the rest of the list of baud
    // rates.
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
  }
  // Two refusals are kept apart: 0 is a number but lies outside the limits, while "2x" is no
  // number at all, even though it starts with a digit that would be in range.
  EXPECT_EQ(ParseCount("--repeat", "3", 1, 10), 3);
  EXPECT_EQ(UsageMessage([] { ParseCount("--repeat", "0", 1, 10); }), "--repeat: 0 is out of range (1 to 10)");
  EXPECT_EQ(UsageMessage([] { ParseCount("--repeat", "2x", 1, 10); }),
            "--repeat: '2x' is not a whole number from 1 to 10");
}

// Line ends come out as one each, however the arrivals are cut.
TEST(cli_views, TextLineEndsTable) {
  // CR, LF and CR LF each count as one line end. An LF straight after a CR belongs to that CR,
  // even when it comes in the next arrival, so the view has to remember the CR between calls. The
  // other way round, "\n\r" is two ends. In {"x\r", "\r", "\n", "\n"} the first CR ends x, the
  // second gives an empty line, the first LF belongs to that second CR, and the last LF is an end
  // of its own: "x\n\n\n".
  struct Case {
    std::vector<std::string> arrivals;
    std::string shown;
  } cases[] = {
      {{"abc\r\n"}, "abc\n"},
      {{"abc\r", "\ndef"}, "abc\ndef"},
      {{"a\rb\nc\r\nd"}, "a\nb\nc\nd"},
      {{"\n\r"}, "\n\n"},
      {{"\r\r\n"}, "\n\n"},
      {{"x\r", "\r", "\n", "\n"}, "x\n\n\n"},
      {{"", "tab\there"}, "tab\there"},
      {{std::string("nul\0byte", 8)}, std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    // A fresh view for each row, since a CR remembered from the row before would swallow an LF at
    // the start of this one.
    TextView v;
    std::string shown;
    for (const auto& a : c.arrivals) shown += v.Feed(a);
    EXPECT_EQ(shown, c.shown);
  }
  TextView v;
  // The stamp goes at the start of each line, not of each arrival. "tw" is left open under T1, so
  // the "o" that follows finishes that line without a T2, and only the empty line after it is
  // stamped [T2].
  EXPECT_EQ(v.Feed("one\r\ntw", "T1"), "[T1] one\n[T1] tw");
  EXPECT_TRUE(v.MidLine());
  EXPECT_EQ(v.Feed("o\n\n", "T2"), "o\n[T2] \n");
  // EndLine adds a line end only when a line is open: nothing here, just after "\n", but "\n"
  // below, after the unfinished "x".
  EXPECT_EQ(v.EndLine(), "");
  EXPECT_EQ(v.Feed("x", "T3"), "[T3] x");
  EXPECT_EQ(v.EndLine(), "\n");
  EXPECT_FALSE(v.MidLine());
}

TEST(cli_views, HexRowsDoNotDependOnHowBytesArrive) {
  std::string bytes;
  // The values pass 255 and wrap around: the byte at 37 is 259 - 256 = 03, as the last row of the
  // dump shows.
  for (int i = 0; i < 40; ++i) bytes += char(i * 7);
  // Puts a printable letter among bytes that are shown as dots, so that the second row also checks
  // the place of a character in the text column.
  bytes[20] = 'A';
  HexView whole, piecewise;
  std::string a = whole.Feed(bytes), b;
  for (const char c : bytes) b += piecewise.Feed(std::string(1, c));
  EXPECT_EQ(a, b);
  // 40 bytes make two full rows of 16 and leave 8 over. Feed gives out full rows only, so these 8
  // wait for Flush.
  EXPECT_TRUE(whole.Pending());
  a += whole.Flush();
  b += piecewise.Flush();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a,
            "00000000  00 07 0e 15 1c 23 2a 31  38 3f 46 4d 54 5b 62 69  |.....#*18?FMT[bi|\n"
            "00000010  70 77 7e 85 41 93 9a a1  a8 af b6 bd c4 cb d2 d9  |pw~.A...........|\n"
            "00000020  e0 e7 ee f5 fc 03 0a 11                           |........|\n");
  // After a shown part row, the next row starts where it ended.
  EXPECT_EQ(whole.Feed("hi", "12:00:00.000"), "");
  // The offset counts the bytes shown so far, 40 or 0x28, and is not rounded to a multiple of 16.
  // The stamp was given to Feed and is kept until the row comes out, as Flush takes none. The
  // short row is padded so that its text column stays in line with the full rows.
  EXPECT_EQ(whole.Flush(), "[12:00:00.000] 00000028  68 69                                             |hi|\n");
  EXPECT_FALSE(whole.Pending());
  EXPECT_EQ(whole.Flush(), "");
}

TEST(cli_views, LineErrorsInTheWindowsWordsAndOrder) {
  // 0x000A is 0x0008 and 0x0002 together and gives one line for each bit. The order is not that of
  // the bit values: the framing error, 0x0008, comes before the overrun, 0x0002.
  EXPECT_EQ(LineErrorLines(0x000A), (std::vector<std::string>{"The hardware detected a framing error.",
                                                              "A character-buffer overrun has occurred. The next "
                                                              "character is lost."}));
  EXPECT_EQ(LineErrorLines(0x8000), std::vector<std::string>{"The requested mode is not supported."});
  // A bit without a message of its own adds no line, not even an empty one.
  EXPECT_TRUE(LineErrorLines(0x0020).empty());
  // The flags are written here in the order in which their lines are expected. Or-ing them
  // together loses that order, so it has to come from LineErrorLines itself: 0x0010 first, 0x8000
  // fifth and 0x0100 last.
  const std::vector<std::string> all = LineErrorLines(0x0010 | 0x0800 | 0x0008 | 0x0400 | 0x8000 | 0x1000 | 0x0002 |
                                                      0x0200 | 0x0001 | 0x0004 | 0x0100);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front(), "The hardware detected a break condition.");
  EXPECT_EQ(all[4], "The requested mode is not supported.");
  EXPECT_EQ(all.back(), "Transmit buffer overflow.");
}

// Device strings come as devices give them: well-formed UTF-8 passes, any
// other byte becomes the character of its number, so the JSON stays valid.
TEST(cli_views, JsonStrings) {
  // In a malformed sequence each byte is escaped by itself, and a good character after it is kept,
  // like the "(" behind \xc3. In "FT\xe9" "DI" the literal is cut in two because D is a hex digit
  // and would otherwise be read as part of the \x escape.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u0001\""},
      {"Arduino (www.arduino.cc)", "\"Arduino (www.arduino.cc)\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c\""},  // é € 🔌
      {"FT\xe9" "DI", "\"FT\\u00e9DI\""},                        // Latin-1, not UTF-8
      {"\xff\xfe", "\"\\u00ff\\u00fe\""},                      // never in UTF-8
      {"\x80x", "\"\\u0080x\""},                                 // a stray continuation byte
      {"ab\xc3", "\"ab\\u00c3\""},                               // cut short at the end
      {"\xc3(", "\"\\u00c3(\""},                                  // a lead byte without its follower
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                        // an overlong '/'
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},            // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // beyond U+10FFFF
      {"\x7f", "\"\\u007f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(cli_send, HexAndEscapesTable) {
  // Spaces, commas, semicolons, colons and dashes all separate the groups, and a 0x or 0X in front
  // of a group is dropped. A single digit standing alone is a whole byte, so "0 a ff" is 00 0a ff,
  // but a longer group must pair up: "486" is refused rather than split by guesswork.
  struct Case {
    std::string in, out;
  } hex[] = {
      {"48 65 6c", "Hel"},
      {"48656c6c6f", "Hello"},
      {"0x48,0x65;0X6c", "Hel"},
      {"de:ad-be:ef", "\xde\xad\xbe\xef"},
      {"0 a ff", std::string("\x00\x0a\xff", 3)},
  };
  for (const Case& c : hex) EXPECT_EQ(ParseHexBytes(c.in), c.out) << c.in;
  EXPECT_NE(UsageMessage([] { ParseHexBytes("486"); }).find("odd number of digits"), std::string::npos);
  EXPECT_NE(UsageMessage([] { ParseHexBytes("4g"); }).find("'4g' is not hex"), std::string::npos);

  // The backslashes are doubled for C++, so "\\x00" is the four characters a user types. Results
  // that hold a NUL are built with an explicit length, since a string made from a bare literal
  // would end at it.
  const Case escapes[] = {
      {"a\\r\\n", "a\r\n"},
      {"\\x00\\xFF\\e\\t\\\\", std::string("\x00\xff\x1b\t\\", 5)},
      {"no escapes", "no escapes"},
      {"\\0", std::string(1, '\0')},
  };
  for (const Case& c : escapes) EXPECT_EQ(ParseEscapes(c.in), c.out) << c.in;
  EXPECT_NE(UsageMessage([] { ParseEscapes("\\q"); }).find("unknown escape \\q"), std::string::npos);
  // \x takes two digits, so a value below 0x10 needs its leading zero.
  EXPECT_NE(UsageMessage([] { ParseEscapes("\\x4"); }).find("two hex digits"), std::string::npos);
  EXPECT_NE(UsageMessage([] { ParseEscapes("end\\"); }).find("lone backslash"), std::string::npos);
}

// A device that vanishes while none of the port's threads waits on it (here
// the port runs no thread at all) still wakes the main loop, which then
// finds it gone.
TEST(cli_loop, DeviceGoneWakesTheMainLoop) {
  // The loop is not run in this test. The console is waited on directly, so that a wake can be
  // seen as the value Wait returns.
  Console con;
  MainLoop loop(con);
  TCliPort port;
  // An empty set of events and direct writing are chosen before the port opens, so that opening it
  // starts no thread that could notice the loss by itself.
  port.SetMonitorEvents(TVaCommEvents{});
  port.SetDirectWrite(true);
  ASSERT_TRUE(OpenPort(port, "pair71a", LineSettings{}));
  EXPECT_FALSE(port.EventThreadRunning());
  // Uses up the wakes that opening may have left behind. Otherwise one of them could end the wait
  // below and pass for the device's going.
  while (con.Wait(0, false) != Console::kTimeout) {
  }
  std::string why;
  EXPECT_FALSE(port.DeviceGone(&why));

  const auto t0 = std::chrono::steady_clock::now();
  platform::VirtualDevice::Get("pair71a").Vanish();
  EXPECT_EQ(con.Wait(5000, false), unsigned(Console::kWake));
  // The limit lies below the 5000 ms of the wait, so a wake that comes only near the end of it
  // fails as well.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(port.DeviceGone(&why));
  // Only the start is compared, because the rest of the message is the system's own text.
  EXPECT_EQ(why.rfind("Error 1117, ", 0), 0u) << why;
  port.Close();
  // Devices are looked up by name, so the vanished state is undone for whoever asks for "pair71a"
  // next.
  platform::VirtualDevice::Get("pair71a").Restore();
}

// The hand-overs of the port's threads run on the main loop's thread when it
// is woken, with no polling in between.
TEST(cli_loop, HandOversRunWhenTheLoopIsWoken) {
  Console con;
  MainLoop loop(con);
  TCliPort port;
  std::string got;
  // The handler runs inside RunUntil on this thread, so `got` needs no lock. It appends, because
  // "ping" may arrive in more than one piece.
  port.SetOnRxChar([&](TObject*, int) { got += port.ReceiveString(); });
  ASSERT_TRUE(OpenPort(port, "loop71", LineSettings{}));
  ASSERT_TRUE(port.SendString("ping"));
  EXPECT_TRUE(loop.RunUntil([&] { return got == "ping"; }, 5000)) << got;
  // Nothing more comes: the loop waits out its time without anything to do.
  EXPECT_FALSE(loop.RunUntil([&] { return got.size() > 4; }, 100));
  port.Close();
}

// ---- share ----

TEST(cli_share, ListenAddressesTable) {
  struct Case {
    std::string value;
    std::string host;
    int port;  // -1: refused with a message that starts with `said`
    std::string said;
  } cases[] = {
      {"5000", "127.0.0.1", 5000, ""},
      {"0", "127.0.0.1", 0, ""},
      {"0.0.0.0:5000", "0.0.0.0", 5000, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"[::]:2217", "::", 2217, ""},
      {"localhost:0", "localhost", 0, ""},
      {"65536", "", -1, "--listen: 65536 is out of range (0 to 65535)"},
      {"host:", "", -1, "--listen: '' is not a whole number"},
      {"abc", "", -1, "--listen: 'abc' is not a whole number"},
      {"::1:5000", "", -1, "--listen: '::1' is no address; write a name, an IPv4 address or an IPv6 address in brackets"},
      {"[::1]", "", -1, "--listen: '[:' is no address"},
      {"a b:5000", "", -1, "--listen: 'a b' is no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.port < 0) {
      const std::string said = UsageMessage([&] { ParseListen(c.value); });
      EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
      continue;
    }
    const ListenAddress a = ParseListen(c.value);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST(cli_share, ClientTextsAreMadePrintable) {
  EXPECT_EQ(PrintableText("pySerial 3.5"), "pySerial 3.5");
  // The backslash is written as \x5c too, so a client that sends the characters \x0d itself cannot
  // be mistaken for one that sent a CR. With the ESC spelled out, the "[2J" behind it no longer
  // clears a terminal. The length of 11 is given because the text holds a NUL.
  EXPECT_EQ(PrintableText(std::string("a\r\n\x1b[2J\\\xff\0z", 11)), "a\\x0d\\x0a\\x1b[2J\\x5c\\xff\\x00z");
  // Long text is cut after 80 characters, and the dots come on top of those 80.
  EXPECT_EQ(PrintableText(std::string(200, 'x')), std::string(80, 'x') + "...");
}

namespace {

// A server on a built-in loopback plug, as share drives it, without the
// network: what a client would send is fed in, and what the port shows,
// what goes back and what is said are looked at.
struct SharedLoop {
  // The order of the members matters: each is built from ones declared above it, the loop from the
  // console, `shared` from the port and the server from `shared`.
  Console con;
  MainLoop loop{con};
  TCliPort port;
  std::vector<std::string> said;
  // Collects the lines said about changes; a test picks them up with TakeSaid.
  SharedPort shared{port, [this](const std::string& line) { said.push_back(line); }};
  platform::rfc2217::Server server{shared, "test"};
  std::string received;  // what came back through the plug

  explicit SharedLoop(const std::string& name) {
    // `shared` hears of the empty queue before the server resumes, because the server goes on by
    // handing its held data to `shared`.
    port.SetOnTxEmpty([this](TObject*) {
      shared.TxEmpty();
      server.Resume();
    });
    port.SetOnRxChar([this](TObject*, int) { received += port.ReceiveString(); });
    TVaBuffers buffers;
    // The port's present buffer settings are copied first, so that only the two sizes differ when
    // the whole set is put back. This happens before the port opens.
    buffers.Assign(port.Buffers());
    buffers.SetReadSize(65536);
    buffers.SetWriteSize(SharedPort::kWriteQueue);
    port.SetBuffers(&buffers);
    // EXPECT and not ASSERT, as gtest's ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(OpenPort(port, name, LineSettings{}));
    Feed("ff fb 2c");  // the client agrees to the option
    // Throws away what the server sent while the option was agreed, so that the first TakeOut of a
    // test holds only the answer to its own request.
    TakeOut();
  }
  // Closes the port while all members still exist. Its handlers use `shared`, the server and
  // `received`, which are declared after the port and so are destroyed before it.
  ~SharedLoop() { port.Close(); }

  void FeedBytes(const std::vector<BYTE>& b) { server.Feed(b.data(), b.size()); }
  // Reads pairs of hex digits with exactly one character between them, hence the step of 3. The
  // test on i + 1 lets the last pair stand without a space after it. The input is not checked for
  // other spacing.
  void Feed(const std::string& hex) {
    std::vector<BYTE> b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3) b.push_back(BYTE(std::stoul(hex.substr(i, 2), nullptr, 16)));
    FeedBytes(b);
  }
  std::string TakeOut() {
    std::string s;
    // Room for a space, two digits and the closing NUL. The first byte is written without the
    // space, so the text can be compared with the requests and answers as they are written in the
    // tests.
    char cell[4];
    for (const BYTE b : server.Out()) {
      std::snprintf(cell, sizeof cell, s.empty() ? "%02x" : " %02x", unsigned(b));
      s += cell;
    }
    // Tells the server that all its output has been taken, so the next call gives only what is
    // new. It must come after the loop, which still reads Out().
    server.Sent(server.Out().size());
    return s;
  }
  std::vector<std::string> TakeSaid() {
    std::vector<std::string> s;
    s.swap(said);
    return s;
  }
};

}  // namespace

// Each request reaches the component and the plug, what the port took is
// answered, and each change is said in one line (a request that changes
// nothing says nothing).
TEST(cli_share, RequestsChangeTheComponentAndEachChangeIsSaid) {
  // A request is ff fa 2c, a command, its value and ff f0. The answer repeats the command plus
  // 0x64, so 01 comes back as 65, with the value the port has now and not the one asked for. Baud
  // rates are four bytes, high byte first: 00 01 c2 00 is 115200.
  struct Case {
    const char* request;
    std::vector<std::string> said;
    bool (*holds)(TCliPort&);
    const char* answer;
  };
  // The rows build on each other and cannot be reordered. 5 data bits turn the 2 stop bits set
  // just before into 1.5, and 8 data bits turn them back. 05 0c, RTS off, is refused while RTS/CTS
  // flow control drives the line and answered with 0b, on; after 05 01 has ended the flow control
  // the same request succeeds. 05 07 and 05 04 only ask for the state of DTR and of the break, so
  // they are answered with 09 and 05 and nothing is said.
  const Case cases[] = {
      {"ff fa 2c 01 00 01 c2 00 ff f0", {"baud rate 115200"}, [](TCliPort& p) { return p.Baudrate() == br115200; },
       "ff fa 2c 65 00 01 c2 00 ff f0"},
      {"ff fa 2c 01 00 03 d0 90 ff f0", {"baud rate 250000"},
       [](TCliPort& p) { return p.Baudrate() == brUser && p.UserBaudrate() == 250000; }, "ff fa 2c 65 00 03 d0 90 ff f0"},
      {"ff fa 2c 01 00 03 d0 90 ff f0", {}, [](TCliPort& p) { return p.UserBaudrate() == 250000; },
       "ff fa 2c 65 00 03 d0 90 ff f0"},
      {"ff fa 2c 02 07 ff f0", {"7 data bits"}, [](TCliPort& p) { return p.Databits() == db7; }, "ff fa 2c 66 07 ff f0"},
      {"ff fa 2c 03 03 ff f0", {"parity even"}, [](TCliPort& p) { return p.Parity() == paEven; }, "ff fa 2c 67 03 ff f0"},
      {"ff fa 2c 04 02 ff f0", {"2 stop bits"}, [](TCliPort& p) { return p.Stopbits() == sb2; }, "ff fa 2c 68 02 ff f0"},
      {"ff fa 2c 02 05 ff f0", {"5 data bits (with 1.5 stop bits for 2)"},
       [](TCliPort& p) { return p.Databits() == db5 && p.Stopbits() == sb15; }, "ff fa 2c 66 05 ff f0"},
      {"ff fa 2c 02 08 ff f0", {"8 data bits (with 2 stop bits for 1.5)"},
       [](TCliPort& p) { return p.Databits() == db8 && p.Stopbits() == sb2; }, "ff fa 2c 66 08 ff f0"},
      {"ff fa 2c 04 03 ff f0", {"1.5 stop bits refused: Error writing dcb (87), " + SysErrorMessage(ERROR_INVALID_PARAMETER)},
       [](TCliPort& p) { return p.Stopbits() == sb2; }, "ff fa 2c 68 02 ff f0"},
      {"ff fa 2c 02 09 ff f0", {"9 data bits refused: the option has 5 to 8"},
       [](TCliPort& p) { return p.Databits() == db8; }, "ff fa 2c 66 08 ff f0"},
      {"ff fa 2c 05 03 ff f0", {"flow control both ways RTS/CTS"},
       [](TCliPort& p) { return p.FlowControl()->OutCtsFlow() && p.FlowControl()->ControlRts() == rtsHandshake; },
       "ff fa 2c 69 03 ff f0"},
      {"ff fa 2c 05 0c ff f0", {"RTS off refused: the flow control drives it"},
       [](TCliPort& p) { return p.FlowControl()->ControlRts() == rtsHandshake; }, "ff fa 2c 69 0b ff f0"},
      {"ff fa 2c 05 01 ff f0", {"flow control both ways none"},
       [](TCliPort& p) {
         // Ending the handshake leaves RTS switched on. The last test looks at the line itself,
         // which the plug feeds back from RTS, and not only at the setting.
         return !p.FlowControl()->OutCtsFlow() && p.FlowControl()->ControlRts() == rtsEnabled && p.ModemLineSet(1);
       },
       "ff fa 2c 69 01 ff f0"},
      // The plug shows DTR as DSR, RLSD and RING, RTS as CTS.
      {"ff fa 2c 05 09 ff f0", {"DTR off"}, [](TCliPort& p) { return !p.ModemLineSet(2) && !p.ModemLineSet(4); },
       "ff fa 2c 69 09 ff f0"},
      {"ff fa 2c 05 0c ff f0", {"RTS off"}, [](TCliPort& p) { return !p.ModemLineSet(1); }, "ff fa 2c 69 0c ff f0"},
      // A later change of the line settings leaves the lines where they are.
      {"ff fa 2c 01 00 00 25 80 ff f0", {"baud rate 9600"},
       [](TCliPort& p) { return !p.ModemLineSet(1) && !p.ModemLineSet(2); }, "ff fa 2c 65 00 00 25 80 ff f0"},
      {"ff fa 2c 05 07 ff f0", {}, [](TCliPort& p) { return !p.ModemLineSet(2); }, "ff fa 2c 69 09 ff f0"},
      {"ff fa 2c 05 12 ff f0", {"flow control in DTR"},
       [](TCliPort& p) { return p.FlowControl()->ControlDtr() == dtrHandshake; }, "ff fa 2c 69 12 ff f0"},
      {"ff fa 2c 05 0f ff f0", {"flow control in XON/XOFF"},
       [](TCliPort& p) { return p.FlowControl()->XonXoffIn() && p.FlowControl()->ControlDtr() == dtrDisabled; },
       "ff fa 2c 69 0f ff f0"},
      {"ff fa 2c 05 13 ff f0", {"flow control out DSR"}, [](TCliPort& p) { return p.FlowControl()->OutDsrFlow(); },
       "ff fa 2c 69 13 ff f0"},
      {"ff fa 2c 05 11 ff f0", {"flow control out by DCD refused: the port has no such flow control"},
       [](TCliPort& p) { return p.FlowControl()->OutDsrFlow(); }, "ff fa 2c 69 13 ff f0"},
      {"ff fa 2c 05 05 ff f0", {"break on"}, [](TCliPort&) { return true; }, "ff fa 2c 69 05 ff f0"},
      {"ff fa 2c 05 04 ff f0", {}, [](TCliPort&) { return true; }, "ff fa 2c 69 05 ff f0"},
      {"ff fa 2c 00 70 63 0a ff f0", {"calls itself 'pc\\x0a'"}, [](TCliPort&) { return true; }, ""},
  };
  // One port serves the whole table, so a row that fails can make later ones fail too; the trace
  // names the request.
  SharedLoop s("loop73");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    s.Feed(c.request);
    EXPECT_EQ(s.TakeOut(), c.answer);
    EXPECT_EQ(s.TakeSaid(), c.said);
    EXPECT_TRUE(c.holds(s.port));
    // Runs what this row queued for the main thread before the next request is fed.
    s.loop.RunQueued();
  }
  // The next client finds the port as the command line set it.
  EXPECT_EQ(s.shared.Reset(LineSettings{}), "The port is back at 9600 8N1, flow none.");
  EXPECT_EQ(s.port.Baudrate(), br9600);
  EXPECT_EQ(FrameText(s.port.Databits(), s.port.Parity(), s.port.Stopbits()), "8N1");
  // The table left flow control on DSR and XON/XOFF behind, so these two checks show that Reset
  // clears more than the rate and the frame.
  EXPECT_FALSE(s.port.FlowControl()->OutDsrFlow());
  EXPECT_FALSE(s.port.FlowControl()->XonXoffIn());
  // The rows had switched DTR and RTS off; both must be on again for the next client.
  EXPECT_TRUE(s.port.ModemLineSet(1) && s.port.ModemLineSet(2));
  EXPECT_EQ(s.shared.Reset(LineSettings{}), "") << "nothing changed since";
}

// A change the device refuses leaves the port as it was, and the answer
// says so.
TEST(cli_share, ARefusedChangeLeavesThePortAsItWas) {
  SharedLoop s("loop74");
  // Makes just one SetState call fail, so the same request can be sent again below and succeed.
  platform::VirtualDevice::Get("loop74").FailCall(platform::CommPort::Call::SetState, ERROR_GEN_FAILURE, 1);
  s.Feed("ff fa 2c 01 00 00 e1 00 ff f0");  // 57600
  // The refusal is visible in the value: 00 00 25 80 is 9600, the rate still in force, where 00 00
  // e1 00, 57600, was asked for.
  EXPECT_EQ(s.TakeOut(), "ff fa 2c 65 00 00 25 80 ff f0");
  EXPECT_EQ(s.TakeSaid(), std::vector<std::string>{"baud rate 57600 refused: Error writing dcb (31), " +
                                                   SysErrorMessage(ERROR_GEN_FAILURE)});
  EXPECT_EQ(s.port.Baudrate(), br9600);
  s.Feed("ff fa 2c 01 00 00 e1 00 ff f0");
  EXPECT_EQ(s.TakeOut(), "ff fa 2c 65 00 00 e1 00 ff f0");
  EXPECT_EQ(s.port.Baudrate(), br57600);
}

// More than the write queue holds goes through in order: the server holds
// what the port cannot take yet, and goes on when the queue has emptied.
TEST(cli_share, DataPassesInOrderThroughTheWriteQueue) {
  SharedLoop s("loop75");
  std::string data = commtest::RandomBytes(3 * SharedPort::kInFlight, 77);
  // Adds each byte value once, so that 255, which starts a command on the wire, is certain to
  // occur in the data.
  for (int v = 0; v < 256; ++v) data.push_back(char(v));
  std::vector<BYTE> wire;
  platform::rfc2217::AppendData(&wire, reinterpret_cast<const BYTE*>(data.data()), data.size());
  // Puts a command between two stretches of data, so the tail has to keep its place behind both
  // the held data and the rate change.
  platform::rfc2217::AppendBaudrate(&wire, 19200);
  const std::string tail = "after the rate change";
  platform::rfc2217::AppendData(&wire, reinterpret_cast<const BYTE*>(tail.data()), tail.size());
  // While the plug takes nothing, the queue fills and the server holds
  // the rest.
  platform::VirtualDevice::Get("loop75").StallWrites(true);
  std::size_t at = 0;
  // Feeds in pieces until the server wants no more, which is the sign that it is holding input
  // back.
  while (s.server.WantsInput() && at < wire.size()) {
    const std::size_t n = std::min<std::size_t>(4096, wire.size() - at);
    s.server.Feed(wire.data() + at, n);
    at += n;
    s.loop.RunQueued();
  }
  EXPECT_GE(at, std::size_t(SharedPort::kInFlight));
  // The wire is more than three times kInFlight long, so a server that took everything without
  // holding back would go past this limit.
  EXPECT_LT(at, std::size_t(2 * SharedPort::kInFlight)) << "the server did not hold anything back";
  platform::VirtualDevice::Get("loop75").StallWrites(false);
  while (at < wire.size()) {
    // RunUntil is what lets the OnTxEmpty handler run and resume the server. ASSERT ends the test
    // on a timeout, as going on would feed a server that has not asked for input.
    ASSERT_TRUE(s.loop.RunUntil([&] { return s.server.WantsInput(); }, 10000)) << "stuck at " << at;
    const std::size_t n = std::min<std::size_t>(4096, wire.size() - at);
    s.server.Feed(wire.data() + at, n);
    at += n;
  }
  // Waits for the number of bytes and not for the right ones, so that wrong data ends the wait at
  // once and is reported by the comparison below.
  EXPECT_TRUE(s.loop.RunUntil([&] { return s.received.size() >= data.size() + tail.size(); }, 20000))
      << s.received.size();
  // Compared inside EXPECT_TRUE, so that a failure does not print both long binary strings.
  EXPECT_TRUE(s.received == data + tail) << "other bytes came back";
  EXPECT_EQ(s.port.Baudrate(), br19200);
  // The rate change is answered once, with 00 00 4b 00, which is 19200.
  EXPECT_EQ(s.TakeOut(), "ff fa 2c 65 00 00 4b 00 ff f0");
}
