// The tool's help texts (the man page docs/zerkolin-cli.1 says the same at
// more length).
#include "cli.h"

namespace cli {

namespace {

// Shared by the texts of monitor, send, selftest and share and by the general text, so a change
// here shows in each of them; list takes no PORT and goes without it. The block starts without a
// blank line and ends in a single line feed: the text before it must end in two, and whatever
// follows must bring its own blank line. In the COMn rule the number drops by one, so COM1 without
// a mapping means /dev/ttyS0. The pieces are joined by the compiler, and a comma between two of
// them would not compile.
const char* const kPorts =
    "PORT is a device path (/dev/ttyUSB0, /dev/serial/by-id/...), COMn (mapped by\n"
    "VACOMM_COMn, else /dev/ttyS<n-1>), the built-in loopback plug 'loop', an\n"
    "end of a built-in null-modem cable ('pair1a', 'pair1b'; the other end is\n"
    "only there within the same program), or a port on a serial server over TCP\n"
    "(rfc2217://host:port, telnet with COM port control, such as ser2net).\n";

// Follows kPorts, after an added line feed, in the texts of the commands that take the full line
// settings: monitor, send and share. The rates, ranges and defaults are plain text and are not
// taken from the code that checks the arguments, so both have to be changed together. A --frame
// value packs three options in the order data bits, parity, stop bits: 7E1 says the same as --data
// 7 --parity even --stop 1, and 5N1.5 the same as --data 5 --parity none --stop 1.5.
const char* const kSettings =
    "Line settings (the component's values; default 9600 8N1, no flow control):\n"
    "  --baud RATE     110 300 600 1200 2400 4800 9600 14400 19200 38400 56000\n"
    "                  57600 115200 128000 256000, or another rate from 50 to 4000000\n"
    "  --data BITS     4, 5, 6, 7 or 8\n"
    "  --parity P      none, odd, even, mark or space\n"
    "  --stop BITS     1, 1.5 or 2\n"
    "  --flow F        none, rtscts, dtrdsr or xonxoff\n"
    "  --frame F       data bits, parity and stop bits at once: 8N1, 7E1, 8O2, 5N1.5\n"
    "                  (N none, O odd, E even, M mark, S space)\n"
    "-b, -d, -p, -s and -f are short for --baud, --data, --parity, --stop, --flow.\n"
    "A bad value is refused (exit status 2) before the port is opened.\n";

}  // namespace

// Picks the text by comparing command with each name in turn, exactly and with regard to case, and
// returns at the first match. Nothing is printed here and no failure is reported: an empty,
// unknown or misspelt name, such as "List", gets the general text at the end, so a caller that
// wants to refuse a bad name has to check it first. Each call builds a new string from constants,
// so the result belongs to the caller and no state is shared between calls.
std::string HelpText(const std::string& command) {
  // The one text made of a single literal with nothing appended, which is why it ends in one line
  // feed and not in two. Descriptions start after 18 characters, as in the other option tables; an
  // option too long for that, such as the line with --sysfs, puts its description on the next line
  // at the same column.
  if (command == "list")
    return std::string(
        "Usage: zerkolin-cli list [--json | --names] [--all]\n"
        "\n"
        "Lists the serial devices present, read from sysfs and /dev without opening\n"
        "any of them (opening can raise DTR and reset a board): device path, stable\n"
        "names (/dev/serial/by-id, by-path), bus, kernel driver, and for USB adapters\n"
        "vendor and product id, maker, product and serial number; what stands in the\n"
        "way of opening one (no permission, in use, the system console); the\n"
        "built-in virtual devices; and what COM1 to COM4 open.\n"
        "\n"
        "  --json          the same as JSON\n"
        "  --names         only the names to give as PORT, one a line (for shell\n"
        "                  completion)\n"
        "  --all           also built-in ports without a UART behind them\n"
        "  --sysfs DIR, --dev DIR, --proc DIR\n"
        "                  read another tree instead of /sys, /dev and /proc\n");
  // The conversion to std::string has to close around the literal before the first plus sign. The
  // additions then run from left to right, each with a string on its left; kPorts, "\n" and
  // kSettings are all character pointers or arrays, and adding two of those to each other does not
  // compile. When lining up columns, count an escaped quote as one character: it takes two in the
  // source but one on the screen, so a line with quotes looks longer here than it is shown. The
  // key table after Ctrl-T tells small and capital letters apart: b sends a break, B asks for a
  // baud rate.
  if (command == "monitor")
    return std::string(
               "Usage: zerkolin-cli monitor PORT [settings] [--hex] [--time] [--verbose]\n"
               "                            [--enter cr|lf|crlf] [--echo] [--map LIST]\n"
               "                            [--reconnect] [--log FILE] [--log-raw FILE]\n"
               "\n"
               "Shows what arrives on PORT until Ctrl-C, the escape key Ctrl-] or the device\n"
               "goes away. Text goes to standard output with line ends made uniform (CR LF,\n"
               "CR and LF each end a line); the port's events and line errors go to\n"
               "standard error in the window's words (\"Break signal detected...\", \"The\n"
               "hardware detected a framing error.\", ...), each on a line of its own, and\n"
               "so do the modem lines when they change; an event that comes again within a\n"
               "second is counted and the count shown (\"... (repeated 9812 times in the\n"
               "last second)\"). What is typed is sent to the port as it is typed (the\n"
               "terminal is raw meanwhile); without a terminal, standard input is sent as\n"
               "it comes.\n"
               "\n"
               "  --hex           rows of 16 bytes in hex with their offset and characters;\n"
               "                  a row that is not full shows when the line is quiet\n"
               "  --time          a time stamp on every line, row and event\n"
               "  --verbose       also \"TxEmpty signal detected...\" and \"Reading N bytes\"\n"
               "  --enter E       what the Enter key sends: cr (default), lf or crlf\n"
               "  --echo          show what is typed (local echo)\n"
               "  --map LIST      line-end translations, separated by commas:\n"
               "                    icrcrlf  a CR that arrives is shown and logged as CR LF\n"
               "                    ilfcrlf  an LF that arrives as CR LF\n"
               "                    idelbs   a DEL (0x7f) that arrives as a backspace (0x08)\n"
               "                    ocrcrlf  a CR that is typed is sent as CR LF\n"
               "                    olfcrlf  an LF that is typed as CR LF\n"
               "                    odelbs   a DEL that is typed (the Backspace key of most\n"
               "                             terminals) as a backspace\n"
               "                  (--log-raw keeps the bytes as they came, untranslated)\n"
               "  --reconnect     when the device goes away, say so and wait for it to come\n"
               "                  back at the same path (or stable name such as\n"
               "                  /dev/serial/by-id/...), then open it again with the same\n"
               "                  settings and go on; a network port is connected again\n"
               "                  after a pause that grows from 1 to 30 s. Also when PORT is\n"
               "                  not there at the start. Waiting costs no CPU; Ctrl-C ends it.\n"
               "  --log FILE      append what is shown (data and events, with the time\n"
               "                  stamps when they are on) to FILE, flushed at least every\n"
               "                  second\n"
               "  --log-raw FILE  append the bytes exactly as they arrive to FILE\n"
               "A log that cannot be written ends the tool (exit status 1) at the start and\n"
               "whenever a write fails.\n"
               "\n"
               "Commands during the session (with a terminal): Ctrl-T, then\n"
               "  d  DTR on/off          r  RTS on/off          b  send a BREAK (250 ms)\n"
               "  l  the modem lines     s  the line settings   B  a new baud rate (type it,\n"
               "                                                   then Enter; Esc leaves it)\n"
               "  h  hex view on/off     t  time stamps on/off  e  local echo on/off\n"
               "  c  clear the screen    ?  these keys          q  quit\n"
               "Ctrl-T Ctrl-T sends a Ctrl-T. Each command says what it did in one line on\n"
               "standard error.\n"
               "\n"
               "Exit status: 0 when ended by the user, 1 when the port could not be opened\n"
               "or went away (without --reconnect) or a log could not be written, 2 for bad\n"
               "arguments.\n\n") +
           kPorts + "\n" + kSettings;
  // Backslashes the user is meant to see are doubled. A single one before r or n would put a real
  // carriage return or line feed into the help, and a single one before xHH would not compile,
  // since H is no hex digit. The four in a row come out as two, which is what the user types for
  // one backslash. The first three usage lines are alternative sources of the data, and the fourth
  // holds the options common to them.
  if (command == "send")
    return std::string(
               "Usage: zerkolin-cli send PORT [settings] TEXT... [--escapes]\n"
               "       zerkolin-cli send PORT [settings] --hex BYTES\n"
               "       zerkolin-cli send PORT [settings] --file FILE\n"
               "       ... [--eol none|cr|lf|crlf] [--repeat N] [--quiet]\n"
               "\n"
               "Sends text (the words joined by blanks), bytes written in hex (\"48 65 6c\",\n"
               "\"48656c\", \"0x48,0x65\") or a file (- for standard input), N times, then\n"
               "waits for the device to have sent it and closes the port.\n"
               "\n"
               "  --escapes       take \\r \\n \\t \\0 \\e \\\\ and \\xHH in TEXT\n"
               "  --eol E         add a line end to the data: none (default), cr, lf, crlf\n"
               "  --repeat N      send it N times (1 to 1000000)\n"
               "  --quiet         no report of what was written\n"
               "\n"
               "Exit status: 0 when every byte was written, 1 when not (or the port could\n"
               "not be opened), 2 for bad arguments.\n\n") +
           kPorts + "\n" + kSettings;
  // Only kPorts follows, without the extra line feed, because --baud is the one line setting in
  // this usage and the frame formats are run through by the test itself. Those twelve formats are
  // written out by hand here, so a change to the formats tested has to be repeated in this text.
  // The remark on fewer data bits matters for formats such as 7E1, which carries seven of the
  // eight bits of each value.
  if (command == "selftest")
    return std::string(
               "Usage: zerkolin-cli selftest PORT [--baud RATE] [--uart-loopback] [--data-only]\n"
               "\n"
               "Tests a port or adapter with a loopback plug in it (TX to RX, RTS to CTS,\n"
               "DTR to DSR, DCD and RI): a block of all 256 byte values at every baud rate\n"
               "of the component's list that the device takes, and in the frame formats\n"
               "8E1 8O1 8M1 8S1 8N2 8O2 7E1 7O1 7E2 6N1 5N1 5N1.5 at RATE (default 9600),\n"
               "each compared byte for byte (with fewer data bits, the bits the frame\n"
               "carries); RTS to CTS and DTR to DSR, RLSD and RING, each off and on; and a\n"
               "break sent and detected. Prints a table with the measured throughput of\n"
               "each block. A rate or format the device refuses is skipped.\n"
               "\n"
               "  --uart-loopback  no plug: the UART's own loopback mode (16550-type UARTs,\n"
               "                   TIOCM_LOOP), on for the test and off at its end. It tests\n"
               "                   the UART and its driver, not the cable or the connector;\n"
               "                   RTS to CTS and DTR to DSR only, and a break that does not\n"
               "                   come back is skipped. Refused (exit status 2) on a device\n"
               "                   without that mode, such as a USB adapter.\n"
               "  --data-only      the blocks only, no line or break checks: for devices\n"
               "                   without modem lines, such as a USB CDC device whose far\n"
               "                   end echoes what it gets\n"
               "\n"
               "Exit status: 0 when every check passed, 1 when one failed (with what to\n"
               "plug in when nothing came back), 2 for bad arguments.\n\n") +
           kPorts;
  if (command == "share")
    return std::string(
               "Usage: zerkolin-cli share PORT --listen [ADDR:]PORT [settings] [--time]\n"
               "\n"
               "Serves PORT over TCP as a serial server with telnet's COM port control\n"
               "(RFC 2217) until Ctrl-C or the device goes away. A client (this tool's\n"
               "rfc2217://host:port, pySerial's rfc2217://, telnet) sends and receives the\n"
               "bytes, changes the rate, the frame, the flow control, DTR, RTS and break,\n"
               "and is told the line errors, breaks and modem lines it asks for. One client\n"
               "at a time: one that comes meanwhile is told who has the port and is closed.\n"
               "When a client leaves, the port goes back to the settings given here; what\n"
               "the device sends while no client is connected is dropped. Each client that\n"
               "comes or goes, and each change it makes, is told on standard error.\n"
               "\n"
               "  --listen [ADDR:]PORT\n"
               "                  where to listen: on 127.0.0.1 (this machine only) unless\n"
               "                  ADDR is given, such as 0.0.0.0 (every IPv4 address),\n"
               "                  [::1] or a name; PORT 0 lets the system pick one (the\n"
               "                  first line tells which)\n"
               "  --time          a time stamp on every line\n"
               "\n"
               "Anyone who can reach the listening address can use the device: there is no\n"
               "password. Listen on another address than 127.0.0.1 only where everyone who\n"
               "can reach it may use the device.\n"
               "\n"
               "Exit status: 0 when ended with Ctrl-C, 1 when the port could not be opened,\n"
               "the address could not be listened on or the device went away, 2 for bad\n"
               "arguments.\n\n") +
           kPorts + "\n" + kSettings;
  // Reached when no name above matched, which includes "help" itself and the empty string. The
  // command list is kept by hand: a new command needs a line here and a branch of its own above,
  // or asking for its help shows this text without any hint that something is missing. kSettings
  // is left to the texts of the single commands.
  return std::string(
             "Usage: zerkolin-cli COMMAND [ARGUMENTS]\n"
             "\n"
             "A serial port tester from the command line, on the same port component as\n"
             "the Zerkolin window.\n"
             "\n"
             "Commands:\n"
             "  list            the serial devices present (--json for JSON)\n"
             "  monitor PORT    show what arrives; what is typed goes to the port\n"
             "  send PORT       send text, hex bytes or a file\n"
             "  selftest PORT   test a port with a loopback plug\n"
             "  share PORT      serve a port over TCP to RFC 2217 clients (--listen)\n"
             "  help [COMMAND]  this text, or a command's\n"
             "\n"
             "'zerkolin-cli COMMAND --help' tells more of each command.\n\n") +
         kPorts;
}

}  // namespace cli
