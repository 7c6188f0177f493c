// The network backend (rfc2217://host:port): first the telnet and COM port
// control pieces as pure functions (the client's and the server's side),
// then the whole port against a scripted
// server on 127.0.0.1 (tests/support/rfc2217_peer.h) through the Win32
// calls and through the component: negotiation, the line settings sent,
// bytes both ways, answers that differ or never come, modem lines and line
// states turned into events in the component's order, and every way a
// connection can fail to come up or go away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "comm_test_helpers.h"
#include "net.h"
#include "rfc2217_peer.h"
#include "rfc2217_protocol.h"
#include "rfc2217_server.h"
#include "rtl.h"
#include "serial_device.h"
#include "test_sockets.h"
#include "win32.h"

namespace {

namespace rfc = platform::rfc2217;
using rfc2217test::ScriptedServer;
using Bytes = std::vector<BYTE>;
using platform::kRfc2217AnswerMs;
using platform::kRfc2217ConnectMs;
using platform::kRfc2217NegotiateMs;

Bytes Hex(const std::string& text) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(BYTE(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string ToHex(const BYTE* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", unsigned(p[i]));
    s += b;
  }
  return s;
}
std::string ToHex(const Bytes& v) { return ToHex(v.data(), v.size()); }

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Where Wine behaves differently from Windows, the case says so by name
// (WineDifference) and expects Wine's behaviour under Wine, Windows' own
// elsewhere: a Wine that is fixed fails the case, and shows.
bool UnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Decoder

// What the decoder reported, data runs merged (how the stream is cut may
// split them differently).
struct Recorder : rfc::Decoder::Handler {
  std::vector<std::string> events;
  void Data(const BYTE* p, std::size_t n) override {
    EXPECT_GT(n, 0u) << "an empty data run";
    if (events.empty() || events.back().rfind("D ", 0) != 0)
      events.push_back("D " + ToHex(p, n));
    else
      events.back() += " " + ToHex(p, n);
  }
  void Negotiation(BYTE verb, BYTE option) override {
    events.push_back("N " + std::to_string(verb) + " " + std::to_string(option));
  }
  void Subnegotiation(const BYTE* p, std::size_t n) override { events.push_back("S " + ToHex(p, n)); }
};

TEST(Rfc2217Decoder, EveryCutOfTheStreamDecodesAlike) {
  struct Case {
    const char* what;
    const char* stream;
    std::vector<std::string> want;
    bool idleAtEnd;
  };
  const Case cases[] = {
      {"plain data", "41 42 43", {"D 41 42 43"}, true},
      {"IAC IAC is one data 0xff", "41 ff ff 42 ff ff", {"D 41 ff 42 ff"}, true},
      {"negotiation", "ff fb 2c ff fe 01", {"N 251 44", "N 254 1"}, true},
      {"answer to SET-BAUDRATE", "ff fa 2c 65 00 00 25 80 ff f0", {"S 2c 65 00 00 25 80"}, true},
      {"0xff doubled inside a subnegotiation", "ff fa 2c 65 00 00 ff ff 00 ff f0", {"S 2c 65 00 00 ff 00"}, true},
      {"NOP, GA, BRK, DM and a stray SE are dropped", "41 ff f1 42 ff f9 ff f3 ff f2 ff f0 43", {"D 41 42 43"}, true},
      {"data, notification, data", "31 ff fa 2c 6b f0 ff f0 32", {"D 31", "S 2c 6b f0", "D 32"}, true},
      {"a subnegotiation broken off by another command", "ff fa 2c 6a 08 ff fb 01 41",
       {"S 2c 6a 08", "N 251 1", "D 41"}, true},
      {"an empty subnegotiation", "ff fa ff f0", {"S "}, true},
      {"IAC at the end", "41 ff", {"D 41"}, false},
      {"verb at the end", "ff fd", {}, false},
      {"inside a subnegotiation at the end", "ff fa 2c 6b", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes stream = Hex(c.stream);
    std::vector<std::string> want = c.want;
    if (!want.empty() && want.back() == "S ") want.back() = "S ";
    // The whole stream, then one byte at a time, then every cut in two.
    std::vector<std::vector<std::size_t>> cuts = {{}};
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < stream.size(); ++i) each.push_back(i);
    cuts.push_back(each);
    for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back({i});
    for (const auto& cut : cuts) {
      rfc::Decoder d;
      Recorder r;
      std::size_t from = 0;
      for (std::size_t at : cut) {
        d.Feed(stream.data() + from, at - from, r);
        from = at;
      }
      d.Feed(stream.data() + from, stream.size() - from, r);
      EXPECT_EQ(r.events, want) << "cut into " << cut.size() + 1 << " pieces";
      EXPECT_EQ(d.Idle(), c.idleAtEnd);
    }
  }
}

TEST(Rfc2217Decoder, OverlongSubnegotiationIsCutAndTheStreamGoesOn) {
  Bytes s = Hex("ff fa 2c 00");
  s.insert(s.end(), 2000, 'x');
  const Bytes tail = Hex("ff f0 41");
  s.insert(s.end(), tail.begin(), tail.end());
  rfc::Decoder d;
  Recorder r;
  d.Feed(s.data(), s.size(), r);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].size(), std::string("S ").size() + rfc::kMaxSubnegotiation * 3 - 1);
  EXPECT_EQ(r.events[1], "D 41");
}

TEST(Rfc2217Encoding, DataRoundTripsThroughTheDecoderWithEveryByteValue) {
  const std::string random = commtest::RandomBytes(65536, 13);
  Bytes data(random.begin(), random.end());
  for (int v = 0; v < 256; ++v) data.push_back(BYTE(v));  // surely every value
  Bytes wire;
  rfc::AppendData(&wire, data.data(), data.size());
  EXPECT_EQ(wire.size(), data.size() + std::size_t(std::count(data.begin(), data.end(), BYTE(0xFF))));
  rfc::Decoder d;
  Bytes back;
  struct Collect : rfc::Decoder::Handler {
    Bytes* out;
    void Data(const BYTE* p, std::size_t n) override { out->insert(out->end(), p, p + n); }
    void Negotiation(BYTE, BYTE) override { ADD_FAILURE() << "negotiation in data"; }
    void Subnegotiation(const BYTE*, std::size_t) override { ADD_FAILURE() << "subnegotiation in data"; }
  } collect;
  collect.out = &back;
  // In pieces of 1000: cuts fall between the two bytes of a doubled IAC too.
  for (std::size_t i = 0; i < wire.size(); i += 1000) d.Feed(wire.data() + i, std::min<std::size_t>(1000, wire.size() - i), collect);
  EXPECT_TRUE(back == data);
}

TEST(Rfc2217Encoding, CommandsOnTheWire) {
  struct Case {
    const char* what;
    Bytes (*make)();
    const char* want;
  };
  const Case cases[] = {
      {"SET-BAUDRATE 9600", [] { Bytes b; rfc::AppendBaudrate(&b, 9600); return b; }, "ff fa 2c 01 00 00 25 80 ff f0"},
      {"SET-BAUDRATE 65280 (an 0xff in the value)", [] { Bytes b; rfc::AppendBaudrate(&b, 65280); return b; },
       "ff fa 2c 01 00 00 ff ff 00 ff f0"},
      {"SET-CONTROL DTR ON", [] { Bytes b; rfc::AppendCommand(&b, rfc::kSetControl, rfc::kDtrOn); return b; },
       "ff fa 2c 05 08 ff f0"},
      {"SET-LINESTATE-MASK", [] { Bytes b; rfc::AppendCommand(&b, rfc::kSetLinestateMask, rfc::kLinestateMask); return b; },
       "ff fa 2c 0a 1e ff f0"},
      {"a value of 0xff", [] { Bytes b; rfc::AppendCommand(&b, rfc::kSetModemstateMask, 0xFF); return b; },
       "ff fa 2c 0b ff ff ff f0"},
      {"negotiation", [] { Bytes b; rfc::AppendNegotiation(&b, rfc::telnet::kWill, rfc::telnet::kComPort); return b; },
       "ff fb 2c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToHex(c.make()), c.want);
  }
}

// ---------------------------------------------------------------------------
// Negotiation

// One negotiation received, and the reply it calls for.
struct NegotiationStep {
  BYTE verb, option;
  const char* reply;
};

TEST(Rfc2217Negotiator, RepliesOnlyWhereTheStateChanges) {
  using namespace rfc::telnet;
  using Step = NegotiationStep;
  struct Case {
    const char* what;
    bool begin;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // The opening of ser2net 4, as it arrives after the client's offers:
      // only the offer of remote echo needs an answer.
      {"ser2net's opening",
       true,
       {{kWill, kSga, ""}, {kDo, kSga, ""}, {kWill, kEcho, "ff fe 01"}, {kDont, kEcho, ""}, {kDo, kBinary, ""},
        {kWill, kBinary, ""}, {kDo, kComPort, ""}}},
      {"agreement repeated", true, {{kDo, kComPort, ""}, {kDo, kComPort, ""}, {kWill, kBinary, ""}, {kWill, kBinary, ""}}},
      {"refusals of what was offered", true, {{kDont, kComPort, ""}, {kWont, kSga, ""}, {kDont, kComPort, ""}}},
      {"unknown options", true, {{kDo, 24, "ff fc 18"}, {kWill, 31, "ff fe 1f"}, {kDo, kEcho, "ff fc 01"}}},
      {"the server asks first", false,
       {{kDo, kBinary, "ff fb 00"}, {kDo, kBinary, ""}, {kWill, kSga, "ff fd 03"}, {kWill, kSga, ""}}},
      {"switched off after agreement", false,
       {{kWill, kBinary, "ff fd 00"}, {kWont, kBinary, "ff fe 00"}, {kWont, kBinary, ""},
        {kDo, kSga, "ff fb 03"}, {kDont, kSga, "ff fc 03"}, {kDont, kSga, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rfc::Negotiator n;
    Bytes out;
    if (c.begin) {
      n.Begin(&out);
      EXPECT_EQ(ToHex(out), "ff fb 00 ff fb 03 ff fb 2c ff fd 00 ff fd 03");
    }
    for (const Step& s : c.steps) {
      out.clear();
      n.Received(s.verb, s.option, &out);
      EXPECT_EQ(ToHex(out), s.reply) << "after " << int(s.verb) << " " << int(s.option);
    }
  }
}

TEST(Rfc2217Negotiator, ComPortAgreedOrRefused) {
  using namespace rfc::telnet;
  rfc::Negotiator agreed, refused, pending;
  Bytes out;
  agreed.Begin(&out);
  refused.Begin(&out);
  pending.Begin(&out);
  agreed.Received(kDo, kComPort, &out);
  refused.Received(kDont, kComPort, &out);
  pending.Received(kWill, kBinary, &out);
  EXPECT_TRUE(agreed.LocalOn(kComPort));
  EXPECT_FALSE(agreed.ComPortRefused());
  EXPECT_FALSE(refused.LocalOn(kComPort));
  EXPECT_TRUE(refused.ComPortRefused());
  EXPECT_FALSE(pending.LocalOn(kComPort));
  EXPECT_FALSE(pending.ComPortRefused());
  EXPECT_TRUE(pending.RemoteOn(kBinary));
  EXPECT_FALSE(pending.RemoteOn(kSga));
}

// ---------------------------------------------------------------------------
// Mapping

TEST(Rfc2217Mapping, DcbToLineSettings) {
  struct Case {
    const char* what;
    void (*edit)(DCB&);
    DWORD error;
    rfc::LineSettings want;
  };
  auto S = [](DWORD baud, BYTE size, BYTE parity, BYTE stop, BYTE out, BYTE in, bool setDtr, bool dtr, bool setRts,
              bool rts) {
    rfc::LineSettings s;
    s.baudrate = baud;
    s.datasize = size;
    s.parity = parity;
    s.stopsize = stop;
    s.outFlow = out;
    s.inFlow = in;
    s.setDtr = setDtr;
    s.dtrOn = dtr;
    s.setRts = setRts;
    s.rtsOn = rts;
    return s;
  };
  const Case cases[] = {
      {"default 9600 8N1, DTR and RTS on", [](DCB&) {}, 0, S(9600, 8, 1, 1, 1, 14, true, true, true, true)},
      {"57600 7E2", [](DCB& d) { d.BaudRate = 57600; d.ByteSize = 7; d.Parity = EVENPARITY; d.StopBits = TWOSTOPBITS; },
       0, S(57600, 7, 3, 2, 1, 14, true, true, true, true)},
      {"odd, mark, space; 1.5 stop bits", [](DCB& d) { d.Parity = MARKPARITY; d.ByteSize = 5; d.StopBits = ONE5STOPBITS; },
       0, S(9600, 5, 4, 3, 1, 14, true, true, true, true)},
      {"space parity, lines off",
       [](DCB& d) { d.Parity = SPACEPARITY; d.fDtrControl = DTR_CONTROL_DISABLE; d.fRtsControl = RTS_CONTROL_DISABLE; },
       0, S(9600, 8, 5, 1, 1, 14, true, false, true, false)},
      {"odd parity", [](DCB& d) { d.Parity = ODDPARITY; }, 0, S(9600, 8, 2, 1, 1, 14, true, true, true, true)},
      {"CTS/RTS handshake", [](DCB& d) { d.fOutxCtsFlow = 1; d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, 0,
       S(9600, 8, 1, 1, 3, 16, true, true, false, false)},
      {"DSR out, DTR in", [](DCB& d) { d.fOutxDsrFlow = 1; d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, 0,
       S(9600, 8, 1, 1, 19, 18, false, true, true, true)},
      {"XON/XOFF both ways", [](DCB& d) { d.fOutX = 1; d.fInX = 1; }, 0, S(9600, 8, 1, 1, 2, 15, true, true, true, true)},
      {"hardware flow control wins over XON/XOFF", [](DCB& d) { d.fOutX = 1; d.fOutxCtsFlow = 1; d.fInX = 1; d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
       0, S(9600, 8, 1, 1, 3, 16, true, true, false, false)},
      {"RTS toggle cannot be done by a server", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, ERROR_NOT_SUPPORTED, {}},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }, ERROR_INVALID_PARAMETER, {}},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }, ERROR_INVALID_PARAMETER, {}},
      {"parity 5", [](DCB& d) { d.Parity = 5; }, ERROR_INVALID_PARAMETER, {}},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }, ERROR_INVALID_PARAMETER, {}},
      {"rate 0", [](DCB& d) { d.BaudRate = 0; }, ERROR_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DCB dcb = platform::CommPort::DefaultDcb();
    c.edit(dcb);
    rfc::LineSettings got;
    ASSERT_EQ(rfc::SettingsFromDcb(dcb, &got), c.error);
    if (c.error != 0) continue;
    const rfc::LineSettings& w = c.want;
    EXPECT_EQ(got.baudrate, w.baudrate);
    EXPECT_EQ(got.datasize, w.datasize);
    EXPECT_EQ(got.parity, w.parity);
    EXPECT_EQ(got.stopsize, w.stopsize);
    EXPECT_EQ(got.outFlow, w.outFlow);
    EXPECT_EQ(got.inFlow, w.inFlow);
    EXPECT_EQ(got.setDtr, w.setDtr);
    if (w.setDtr) {
      EXPECT_EQ(got.dtrOn, w.dtrOn);
    }
    EXPECT_EQ(got.setRts, w.setRts);
    if (w.setRts) {
      EXPECT_EQ(got.rtsOn, w.rtsOn);
    }
  }
}

TEST(Rfc2217Mapping, LineStateToErrorsAndBreaks) {
  struct Case {
    BYTE state;
    DWORD errors;
    bool brk;
  };
  const Case cases[] = {
      {0x00, 0, false},
      {0x01, 0, false},  // data ready
      {0x60, 0, false},  // transmitter empty
      {0x80, 0, false},  // time-out
      {0x02, CE_OVERRUN, false},
      {0x04, CE_RXPARITY, false},
      {0x08, CE_FRAME, false},
      {0x10, 0, true},
      {0x1E, CE_OVERRUN | CE_RXPARITY | CE_FRAME, true},
      {0xFF, CE_OVERRUN | CE_RXPARITY | CE_FRAME, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(commtest::Hex(c.state));
    const rfc::LineReport r = rfc::LineReportFromState(c.state);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.breakDetected, c.brk);
  }
}

TEST(Rfc2217Mapping, ModemStateToStatusAndEvents) {
  struct Case {
    const char* what;
    DWORD before;
    BYTE state;
    DWORD status;
    DWORD events;
  };
  const Case cases[] = {
      {"nothing changes", 0, 0x00, 0, 0},
      {"all four come on", 0, 0xF0, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, EV_CTS | EV_DSR | EV_RING | EV_RLSD},
      {"CTS on, with its delta", 0, 0x11, MS_CTS_ON, EV_CTS},
      {"DSR goes off", MS_DSR_ON | MS_CTS_ON, 0x12, MS_CTS_ON, EV_DSR},
      {"carrier on", 0, 0x80, MS_RLSD_ON, EV_RLSD},
      {"CTS went off and on between notifications", MS_CTS_ON, 0x11, MS_CTS_ON, EV_CTS},
      {"DSR, carrier deltas alone", MS_DSR_ON | MS_RLSD_ON, 0xAA, MS_DSR_ON | MS_RLSD_ON, EV_DSR | EV_RLSD},
      {"ring ended", MS_RING_ON, 0x04, 0, EV_RING},
      {"a whole ring between notifications", 0, 0x04, 0, EV_RING},
      {"same lines again", MS_CTS_ON | MS_RLSD_ON, 0x90, MS_CTS_ON | MS_RLSD_ON, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rfc::ModemStatusFromState(c.state), c.status);
    EXPECT_EQ(rfc::ModemEventsFromState(c.before, c.state), c.events);
  }
}

// ---------------------------------------------------------------------------
// Names

TEST(Rfc2217Names, ParseAndResolve) {
  struct Case {
    const char* name;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:2217", true, "127.0.0.1", 2217},
      {"RFC2217://localhost:1", true, "localhost", 1},
      {"rfc2217://serial-rack_3.lab:65535", true, "serial-rack_3.lab", 65535},
      {"rfc2217://[::1]:4000", true, "::1", 4000},
      {"rfc2217://127.0.0.1", false, "", 0},
      {"rfc2217://127.0.0.1:", false, "", 0},
      {"rfc2217://127.0.0.1:0", false, "", 0},
      {"rfc2217://127.0.0.1:65536", false, "", 0},
      {"rfc2217://127.0.0.1:22x", false, "", 0},
      {"rfc2217://:2217", false, "", 0},
      {"rfc2217://a b:2217", false, "", 0},
      {"rfc2217://host:2217/path", false, "", 0},
      {"rfc2217://[::1]4000", false, "", 0},
      {"rfc2217://[]:4000", false, "", 0},
      {"telnet://127.0.0.1:23", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host;
    std::uint16_t port = 0;
    ASSERT_EQ(rfc::ParseName(c.name, &host, &port), c.ok);
    EXPECT_EQ(platform::Rfc2217NameValid(c.name), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }

  // Any name with the scheme is a network port, also a malformed one (its
  // open then fails with a clear error); COMn reaches it through VACOMM_COMn.
  auto env = [](const char* var) -> const char* {
    if (std::string(var) == "VACOMM_COM5") return "rfc2217://127.0.0.1:4005";
    if (std::string(var) == "VACOMM_COM6") return "RFC2217://[::1]:6";
    return nullptr;
  };
  // A name that is none of ours: kernel32's to open on Windows, nothing
  // on POSIX.
#ifdef _WIN32
  const platform::DeviceTarget::Kind kOther = platform::DeviceTarget::System;
#else
  const platform::DeviceTarget::Kind kOther = platform::DeviceTarget::NotFound;
#endif
  struct Resolve {
    const char* name;
    platform::DeviceTarget::Kind kind;
    const char* target;
  };
  const Resolve resolves[] = {
      {"rfc2217://127.0.0.1:2217", platform::DeviceTarget::Network, "rfc2217://127.0.0.1:2217"},
      {"Rfc2217://127.0.0.1", platform::DeviceTarget::Network, "Rfc2217://127.0.0.1"},
      {"\\\\.\\rfc2217://h:1", platform::DeviceTarget::Network, "rfc2217://h:1"},
      {"COM5", platform::DeviceTarget::Network, "rfc2217://127.0.0.1:4005"},
      {"com6", platform::DeviceTarget::Network, "RFC2217://[::1]:6"},
      {"rfc2217", kOther, kOther == platform::DeviceTarget::System ? "rfc2217" : ""},  // no scheme: not a network port
  };
  for (const Resolve& r : resolves) {
    SCOPED_TRACE(r.name);
    const platform::DeviceTarget t = platform::ResolveDeviceName(r.name, env);
    EXPECT_EQ(t.kind, r.kind);
    EXPECT_EQ(t.name, r.target);
  }
}

// The component's default settings of a network port come without asking
// the server; a malformed name has none.
TEST(Rfc2217Names, DefaultConfigWithoutConnecting) {
  int port = 0;
  const testsock::Socket listener = testsock::ListenLoopback(1, &port);
  ASSERT_NE(listener, testsock::kNone);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
  COMMCONFIG config{};
  DWORD size = sizeof config;
  ASSERT_TRUE(GetDefaultCommConfigA(url.c_str(), &config, &size)) << GetLastError();
  EXPECT_EQ(config.dcb.BaudRate, 9600u);
  EXPECT_EQ(config.dcb.ByteSize, 8);
  testsock::PollItem p{listener, true};
  EXPECT_EQ(testsock::Poll(&p, 1, 100), 0) << "the server was contacted";
  testsock::Close(listener);
  size = sizeof config;
  SetLastError(0);
  EXPECT_FALSE(GetDefaultCommConfigA("rfc2217://127.0.0.1", &config, &size));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Every network error the backend can report reads as text in a message.
TEST(Rfc2217Names, EveryNetworkErrorHasItsText) {
  namespace net = platform::net;
  const DWORD codes[] = {net::kErrGracefulDisconnect, net::kErrAccess,           net::kErrTooManySockets,
                         net::kErrAddressNotAvailable, net::kErrNetworkDown,     net::kErrNetworkUnreachable,
                         net::kErrConnectionAborted,  net::kErrConnectionReset,  net::kErrNoBuffers,
                         net::kErrTimedOut,           net::kErrConnectionRefused, net::kErrHostUnreachable,
                         net::kErrHostNotFound,       net::kErrTryAgain,         net::kErrAddressInUse,
                         net::kErrInvalidArgument,    ERROR_INVALID_NAME,
                         ERROR_NOT_SUPPORTED,         ERROR_GEN_FAILURE};
  for (DWORD code : codes) EXPECT_FALSE(SysErrorMessage(code).empty()) << code;
}

// ---------------------------------------------------------------------------
// The port against the scripted server

std::vector<std::string> CommandLog(const ScriptedServer& server) {
  std::vector<std::string> out;
  for (const ScriptedServer::Command& c : server.Commands()) out.push_back(std::to_string(c.code) + ":" + ToHex(c.value));
  return out;
}

HANDLE OpenUrl(const std::string& url) {
  return CreateFileA(url.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
}

class Rfc2217Port : public commtest::LeakCheckedTest {};

int UnusedPort() {
  int port = 0;
  testsock::Close(testsock::ListenLoopback(1, &port));
  return port;
}

TEST_F(Rfc2217Port, OpenNegotiatesAndSendsOnlyWhatChanges) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  const auto t0 = std::chrono::steady_clock::now();
  HANDLE h = OpenUrl(server.Url());
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_LT(MsSince(t0), 1000.0) << "an answering server must not cost a time-out";

  // The client's offers, each once: nothing of it loops.
  std::vector<std::string> negotiations = server.Negotiations();
  std::sort(negotiations.begin(), negotiations.end());
  EXPECT_EQ(negotiations, (std::vector<std::string>{"DO 0", "DO 3", "WILL 0", "WILL 3", "WILL 44"}));
  // The line-state mask, then the default line: 9600 8N1, no flow control,
  // DTR and RTS on. The modem-state mask stays at its default (all). Open
  // waited for the line format's answers; the control requests behind them
  // may still be on their way.
  ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return CommandLog(server).size() >= 9; }, 2000));
  EXPECT_EQ(CommandLog(server), (std::vector<std::string>{"10:1e", "1:00 00 25 80", "2:08", "3:01", "4:01", "5:01",
                                                          "5:0e", "5:08", "5:0b"}));

  struct Step {
    const char* what;
    void (*edit)(DCB&);
    std::vector<std::string> sent;
  };
  const Step steps[] = {
      {"the same DCB again sends nothing", [](DCB&) {}, {}},
      {"57600 7E2", [](DCB& d) { d.BaudRate = 57600; d.ByteSize = 7; d.Parity = EVENPARITY; d.StopBits = TWOSTOPBITS; },
       {"1:00 00 e1 00", "2:07", "3:03", "4:02"}},
      {"hardware handshake", [](DCB& d) { d.fOutxCtsFlow = 1; d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, {"5:03", "5:10"}},
      {"DTR off", [](DCB& d) { d.fDtrControl = DTR_CONTROL_DISABLE; }, {"5:09"}},
      {"a rate with 0xff in it", [](DCB& d) { d.BaudRate = 65280; }, {"1:00 00 ff 00"}},
  };
  DCB dcb = platform::CommPort::DefaultDcb();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    server.ClearRecords();
    s.edit(dcb);
    ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    // Line-format answers were awaited; control requests are on their way.
    ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return CommandLog(server).size() >= s.sent.size(); }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CommandLog(server), s.sent);
    DCB now{};
    ASSERT_TRUE(GetCommState(h, &now));
    EXPECT_EQ(now.BaudRate, dcb.BaudRate);
  }

  // Escape functions: the control requests in order, none waited for.
  server.ClearRecords();
  for (DWORD f : {SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK}) ASSERT_TRUE(EscapeCommFunction(h, f)) << f;
  ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return CommandLog(server).size() >= 6; }, 2000));
  EXPECT_EQ(CommandLog(server), (std::vector<std::string>{"5:08", "5:09", "5:0b", "5:0c", "5:05", "5:06"}));
  // RTS toggle is refused, and nothing is sent for it.
  DCB toggle = dcb;
  toggle.fRtsControl = RTS_CONTROL_TOGGLE;
  EXPECT_FALSE(SetCommState(h, &toggle));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(ScriptedServer::WaitUntil([&] { return server.ClientClosed(); }, 2000)) << "close did not end the connection";
}

// One user at a time, as with a local port: a second open of the same
// server port in this process is refused before it could make the server
// drop the first; once closed, the name opens again.
TEST_F(Rfc2217Port, SecondOpenIsRefused) {
  ScriptedServer server;
  HANDLE first = OpenUrl(server.Url());
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  std::string other = server.Url();
  other.replace(0, 7, "RFC2217");
  SetLastError(0);
  EXPECT_EQ(OpenUrl(other), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(CloseHandle(first));
  HANDLE again = OpenUrl(server.Url());
  ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(CloseHandle(again));
  // A failed open leaves the name free too.
  const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(UnusedPort());
  EXPECT_EQ(OpenUrl(refused), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), platform::net::kErrConnectionRefused);
  EXPECT_EQ(OpenUrl(refused), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), platform::net::kErrConnectionRefused);
}

TEST_F(Rfc2217Port, BytesBothWaysExactWithEveryValue) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  commtest::RawPort port(server.Url(), 65536);
  ASSERT_TRUE(port.ok());
  std::string out = commtest::RandomBytes(65536 - 256, 21);
  for (int v = 0; v < 256; ++v) out.push_back(char(v));
  EXPECT_EQ(port.Write(out), out.size());
  ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return server.DataCount() >= out.size(); }, 5000)) << server.DataCount();
  EXPECT_TRUE(server.Data() == out) << "the server got other bytes";

  const std::string in = commtest::RandomBytes(65536, 22) + out.substr(out.size() - 256);
  std::thread sender([&] { server.SendData(in); });
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < in.size() && std::chrono::steady_clock::now() < end) {
    const std::string piece = port.ReadAll();
    if (piece.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    got += piece;
  }
  sender.join();
  EXPECT_EQ(got.size(), in.size());
  EXPECT_TRUE(got == in) << "received bytes differ";
}

// Bytes are read from the socket straight into the input queue where it
// has room in one piece, and decoded from a buffer of their own otherwise:
// whatever the queue's size, wherever its ring wraps, and wherever a telnet
// command or a doubled 0xFF falls in a read, what arrives is exact.
TEST_F(Rfc2217Port, ReceivedBytesExactForEveryQueueAndEveryCommandInBetween) {
  for (const DWORD queue : {DWORD(65536), DWORD(5000), DWORD(1024)}) {
    SCOPED_TRACE("input queue " + std::to_string(queue));
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    commtest::RawPort port(server.Url(), queue);
    ASSERT_TRUE(port.ok());
    std::mt19937 rng(queue);
    std::string data, wire;
    for (int piece = 0; piece < 300; ++piece) {
      const std::string bytes = commtest::RandomBytes(1 + rng() % 3000, unsigned(piece));
      data += bytes;
      wire += ScriptedServer::Escaped(bytes);
      switch (rng() % 3) {
        case 0: wire += "\xff\xf1"; break;  // IAC NOP: dropped
        case 1: wire += ScriptedServer::Notification(rfc::kNotifyModemstate, BYTE(rng())); break;
        default: break;
      }
    }
    std::thread sender([&] { server.SendRaw(wire); });
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < end) {
      // Reads of every size move the ring's start to every place.
      const std::string part = port.Read(1 + rng() % queue);
      if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      got += part;
    }
    sender.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "received bytes differ at " << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
  }
}

// Answers to the line format are checked where they come and waited for
// only as long as it is reasonable.
TEST_F(Rfc2217Port, AnswersThatDifferOrNeverCome) {
  {
    SCOPED_TRACE("the server sets another rate");
    ScriptedServer server;
    server.AnswerWith(rfc::kSetBaudrate, {0, 0, 0x4B, 0});  // 19200
    HANDLE h = OpenUrl(server.Url());
    ASSERT_EQ(h, INVALID_HANDLE_VALUE) << "the default 9600 was answered with 19200";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  {
    SCOPED_TRACE("the server answers the data size otherwise");
    ScriptedServer server;
    HANDLE h = OpenUrl(server.Url());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    server.AnswerWith(rfc::kSetDatasize, {8});
    DCB dcb = platform::CommPort::DefaultDcb();
    dcb.ByteSize = 7;
    dcb.BaudRate = 4800;
    SetLastError(0);
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DCB now{};
    ASSERT_TRUE(GetCommState(h, &now));
    EXPECT_EQ(now.BaudRate, 9600u) << "a refused DCB is not taken";
    EXPECT_EQ(now.ByteSize, 8);
    // After a refusal the whole line is sent again.
    server.ClearRecords();
    server.AnswerWith(rfc::kSetDatasize, {7});
    EXPECT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    EXPECT_EQ(CommandLog(server).size() >= 4 ? CommandLog(server)[0] : std::string(), "1:00 00 12 c0");
    CloseHandle(h);
  }
  {
    SCOPED_TRACE("the server never answers the rate");
    ScriptedServer server;
    server.Silence(rfc::kSetBaudrate);
    const auto t0 = std::chrono::steady_clock::now();
    HANDLE h = OpenUrl(server.Url());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const double openMs = MsSince(t0);
    EXPECT_GE(openMs, kRfc2217AnswerMs - 50.0);
    EXPECT_LT(openMs, kRfc2217AnswerMs + 1000.0);
    // Not waited for again: a new rate returns at once.
    DCB dcb = platform::CommPort::DefaultDcb();
    dcb.BaudRate = 115200;
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    EXPECT_LT(MsSince(t1), kRfc2217AnswerMs - 50.0) << "waited for an answer again";
    CloseHandle(h);
  }
  {
    SCOPED_TRACE("DTR and RTS never answered (ser2net on a device without modem lines)");
    ScriptedServer server;
    server.Silence(rfc::kSetControl);
    const auto t0 = std::chrono::steady_clock::now();
    HANDLE h = OpenUrl(server.Url());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(EscapeCommFunction(h, CLRDTR));
    EXPECT_TRUE(EscapeCommFunction(h, SETRTS));
    EXPECT_LT(MsSince(t0), kRfc2217AnswerMs - 50.0) << "control requests must not wait for answers";
    CloseHandle(h);
  }
}

// What holds transmission on a network port: the server asking to suspend
// it, XOFF set by hand, a break. Bytes written meanwhile wait (counted in
// cbOutQue) and go out when the hold ends.
TEST_F(Rfc2217Port, TransmissionHeldAndReleased) {
  struct Case {
    const char* what;
    std::function<void(HANDLE, ScriptedServer&)> hold, release;
    bool xoffHold;  // COMSTAT shows it
  };
  const Case cases[] = {
      {"FLOWCONTROL-SUSPEND from the server",
       // IAC SB COM-PORT-OPTION FLOWCONTROL-SUSPEND IAC SE, and RESUME: no value.
       [](HANDLE, ScriptedServer& s) { ASSERT_TRUE(s.SendRaw(std::string("\xff\xfa\x2c\x6c\xff\xf0", 6))); },
       [](HANDLE, ScriptedServer& s) { ASSERT_TRUE(s.SendRaw(std::string("\xff\xfa\x2c\x6d\xff\xf0", 6))); }, true},
      {"SETXOFF", [](HANDLE h, ScriptedServer&) { ASSERT_TRUE(EscapeCommFunction(h, SETXOFF)); },
       [](HANDLE h, ScriptedServer&) { ASSERT_TRUE(EscapeCommFunction(h, SETXON)); }, true},
      {"a break", [](HANDLE h, ScriptedServer&) { ASSERT_TRUE(EscapeCommFunction(h, SETBREAK)); },
       [](HANDLE h, ScriptedServer&) { ASSERT_TRUE(EscapeCommFunction(h, CLRBREAK)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    commtest::RawPort port(server.Url());
    ASSERT_TRUE(port.ok());
    HANDLE h = port.handle();
    c.hold(h, server);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the suspension travels
    // A write that waits: started, not finished.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    const std::string held = "held back";
    DWORD done = 0;
    ASSERT_FALSE(WriteFile(h, held.data(), DWORD(held.size()), &done, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.DataCount(), 0u) << "bytes went out during the hold";
    COMSTAT st{};
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(st.cbOutQue, held.size());
    EXPECT_EQ(bool(st.fXoffHold), c.xoffHold);
    c.release(h, server);
    ASSERT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, FALSE));
    EXPECT_EQ(done, held.size());
    ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return server.DataCount() >= held.size(); }, 2000));
    EXPECT_EQ(server.Data(), held);
    CloseHandle(ev);
  }
}

// A server that falls behind fills the socket and then the port's buffer
// ahead of it: a write waits. Once the server reads again, the waiting write
// and the ones after it go out, exact, each in the order written.
TEST_F(Rfc2217Port, WritesWaitingForASlowServerGoOutOnceItReads) {
  ScriptedServer server;
  // Before the port: a write still waiting when the test fails reads the
  // block until the port's close ends it.
  std::string block;
  OVERLAPPED ov{};
  commtest::RawPort port(server.Url());
  ASSERT_TRUE(port.ok());
  HANDLE h = port.handle();
  server.HoldReading(true);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ov.hEvent = ev;
  std::string sent;
  std::string waiting;
  // Blocks of 64 KiB (with 0xFF, doubled on the wire) until one waits; the
  // socket's buffers take a few MiB at most.
  for (int i = 0; i < 512 && waiting.empty(); ++i) {
    block = commtest::RandomBytes(65536, 100 + i);
    DWORD done = 0;
    if (!WriteFile(h, block.data(), DWORD(block.size()), &done, &ov)) {
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      if (WaitForSingleObject(ev, 300) != WAIT_OBJECT_0) {
        waiting = block;
        break;
      }
      ASSERT_TRUE(GetOverlappedResult(h, &ov, &done, FALSE));
    }
    ASSERT_EQ(done, block.size());
    sent += block;
  }
  ASSERT_FALSE(waiting.empty()) << "no write waited for the held server after " << sent.size() << " bytes";
  server.HoldReading(false);
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0) << "the write still waits while the server reads";
  DWORD done = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, FALSE));
  EXPECT_EQ(done, waiting.size());
  sent += waiting;
  const std::string last = "and the last one";
  EXPECT_EQ(port.Write(last), last.size());
  sent += last;
  ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return server.DataCount() >= sent.size(); }, 20000))
      << server.DataCount() << " of " << sent.size();
  EXPECT_TRUE(server.Data() == sent) << "the server got other bytes";
  CloseHandle(ev);
}

// NOTIFY-MODEMSTATE and NOTIFY-LINESTATE as the Win32 calls show them.
TEST_F(Rfc2217Port, NotificationsBecomeEventsStatusAndLineErrors) {
  ScriptedServer server;
  HANDLE h = OpenUrl(server.Url());
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  const DWORD all = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK | EV_RXCHAR;
  ASSERT_TRUE(SetCommMask(h, all));
  struct Step {
    const char* what;
    std::string wire;
    DWORD events;
    DWORD status;
    DWORD errors;
  };
  const Step steps[] = {
      {"CTS, DSR, carrier and ring on", ScriptedServer::Notification(rfc::kNotifyModemstate, 0xFB),
       EV_CTS | EV_DSR | EV_RLSD | EV_RING, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON, 0},
      {"ring ended", ScriptedServer::Notification(rfc::kNotifyModemstate, 0xB4), EV_RING,
       MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, 0},
      {"CTS dropped and back between two notifications", ScriptedServer::Notification(rfc::kNotifyModemstate, 0xB1),
       EV_CTS, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, 0},
      {"framing error", ScriptedServer::Notification(rfc::kNotifyLinestate, 0x08), EV_ERR,
       MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, CE_FRAME},
      {"break", ScriptedServer::Notification(rfc::kNotifyLinestate, 0x10), EV_BREAK, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON,
       CE_BREAK},
      {"overrun and parity, transmitter empty", ScriptedServer::Notification(rfc::kNotifyLinestate, 0x66), EV_ERR,
       MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, CE_OVERRUN | CE_RXPARITY},
      {"data ready alone", ScriptedServer::Notification(rfc::kNotifyLinestate, 0x01), 0,
       MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, 0},
      {"all lines off", ScriptedServer::Notification(rfc::kNotifyModemstate, 0x0B), EV_CTS | EV_DSR | EV_RLSD, 0, 0},
  };
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD mask = 0;
    const BOOL now = WaitCommEvent(h, &mask, &ov);
    ASSERT_TRUE(now || GetLastError() == ERROR_IO_PENDING);
    // A byte after the notification: every step ends in a wake-up, also
    // the one that should raise nothing of its own.
    ASSERT_TRUE(server.SendRaw(s.wire + "z"));
    ASSERT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    DWORD ignored = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &ignored, FALSE));
    DWORD seen = mask;
    // EV_RXCHAR of the byte may come in a wake-up of its own.
    if ((seen & EV_RXCHAR) == 0) {
      ov = OVERLAPPED{};
      ov.hEvent = ev;
      ResetEvent(ev);
      if (!WaitCommEvent(h, &mask, &ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
      }
      seen |= mask;
    }
    EXPECT_EQ(commtest::Hex(seen & ~EV_RXCHAR), commtest::Hex(s.events));
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(commtest::Hex(status), commtest::Hex(s.status));
    DWORD errors = 0;
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(commtest::Hex(errors), commtest::Hex(s.errors));
    // The byte behind the notification arrived and is the only one.
    BYTE b = 0;
    DWORD got = 0;
    OVERLAPPED rov{};
    rov.hEvent = ev;
    ASSERT_TRUE(ReadFile(h, &b, 1, &got, &rov));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(b, 'z');
    ResetEvent(ev);
  }
  CloseHandle(ev);
  CloseHandle(h);
}

// ---------------------------------------------------------------------------
// The component on the scripted server

class Rfc2217Comm : public commtest::LeakCheckedTest {};

class LogDisplay : public TVaDisplay {
 public:
  explicit LogDisplay(std::vector<std::string>* log) : TVaDisplay(nullptr), log_(log) {}
  void CommEvent(TVaCustomComm*) override { log_->push_back("wake"); }

 private:
  std::vector<std::string>* log_;
};

// One wake-up with a line error, a break and all four modem lines: OnError
// with the CE_ flags first, then CTS, DSR, RING, RLSD, BREAK, as the
// component dispatches them; COMn reaches the server through VACOMM_COMn.
TEST_F(Rfc2217Comm, ModemLinesAndLineStateInTheComponentsOrder) {
  ScriptedServer server;
  vatest::ScopedEnv env("VACOMM_COM9", server.Url());
  std::vector<std::string> log;
  LogDisplay display(&log);
  {
    TVaComm comm(nullptr);
    comm.SetPortNum(9);
    comm.SetMonitorEvents(commtest::kAllEvents);
    comm.SetDirectWrite(true);
    comm.SetDisplay(&display);
    auto note = [&log](const char* name) { return [&log, name](TObject*) { log.push_back(name); }; };
    comm.SetOnCts(note("cts"));
    comm.SetOnDsr(note("dsr"));
    comm.SetOnRing(note("ring"));
    comm.SetOnRlsd(note("rlsd"));
    comm.SetOnBreak(note("break"));
    comm.SetOnError([&log](TObject*, int errors) { log.push_back("error " + commtest::Hex(DWORD(errors))); });
    comm.Open();
    ASSERT_EQ(server.Connections(), 1);

    commtest::HandOverCounter handOvers;
    // First wake-up: CTS comes on. The main thread does not pump yet, so the
    // event thread waits in its hand-over while the rest arrives.
    ASSERT_TRUE(server.Notify(rfc::kNotifyModemstate, 0x11));
    ASSERT_TRUE(handOvers.WaitFor(1, 2000));
    ASSERT_TRUE(server.SendRaw(ScriptedServer::Notification(rfc::kNotifyLinestate, 0x1A) +
                               ScriptedServer::Notification(rfc::kNotifyModemstate, 0xFE)));
    // Taken in (the line state came first) while the event thread still
    // waits for the main thread.
    ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return comm.ModemLineSet(4); }, 2000));
    ASSERT_TRUE(commtest::PumpUntil([&] { return log.size() >= 8; }, 2000));
    commtest::PumpFor(50);
    EXPECT_EQ(log, (std::vector<std::string>{"wake", "cts", "wake", "error 0x1a", "dsr", "ring", "rlsd", "break"}));
    EXPECT_TRUE(comm.ModemLineSet(1));
    EXPECT_TRUE(comm.ModemLineSet(2));
    EXPECT_TRUE(comm.ModemLineSet(3));
    EXPECT_TRUE(comm.ModemLineSet(4));

    // The ring ends: RING again, and the line reads off.
    log.clear();
    ASSERT_TRUE(server.Notify(rfc::kNotifyModemstate, 0xB4));
    ASSERT_TRUE(commtest::PumpUntil([&] { return log.size() >= 2; }, 2000));
    commtest::PumpFor(50);
    EXPECT_EQ(log, (std::vector<std::string>{"wake", "ring"}));
    EXPECT_FALSE(comm.ModemLineSet(3));
    comm.Close();
  }
}

// An open network port with both of the component's threads running and
// nothing arriving costs no CPU.
TEST_F(Rfc2217Comm, IdlePortCostsNoCpu) {
  ScriptedServer server;
  TVaComm comm(nullptr);
  comm.SetDeviceName(server.Url());
  comm.SetMonitorEvents(commtest::kAllEvents);
  comm.SetDirectWrite(false);
  comm.Open();
  ASSERT_TRUE(comm.EventThreadRunning());
  ASSERT_TRUE(comm.WriteThreadRunning());
  commtest::PumpFor(100);
  const double cpu0 = commtest::ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleCpu = commtest::ProcessCpuMs() - cpu0;
  EXPECT_LT(idleCpu, 20.0);
  std::printf("  CPU of an idle open network port over 1 s: %.2f ms\n", idleCpu);
  comm.Close();
}

// Open fails within its time limit with the component's message and the
// network error's text.
TEST_F(Rfc2217Comm, OpenFailuresAreBoundedAndClear) {
  struct Case {
    const char* what;
    std::function<std::string()> setUp;  // gives the name; may keep a server alive in `keep`
    DWORD error;
    double minMs, maxMs;
  };
  std::unique_ptr<ScriptedServer> keep;
  testsock::Socket listener = testsock::kNone, filler = testsock::kNone;
  auto unusedPort = [] {
    int port = 0;
    testsock::Close(testsock::ListenLoopback(1, &port));
    return "rfc2217://127.0.0.1:" + std::to_string(port);
  };
  const Case cases[] = {
      {"nobody listens", unusedPort, platform::net::kErrConnectionRefused, 0, 1000},
      {"the server refuses the COM port option",
       [&] {
         keep = std::make_unique<ScriptedServer>(ScriptedServer::Opening::Refuse);
         return keep->Url();
       },
       ERROR_NOT_SUPPORTED, 0, 1000},
      {"the server accepts and never says a word",
       [&] {
         keep = std::make_unique<ScriptedServer>(ScriptedServer::Opening::Silent);
         return keep->Url();
       },
       platform::net::kErrTimedOut, kRfc2217NegotiateMs - 50.0, kRfc2217NegotiateMs + 1500.0},
      {"a listening socket that never accepts",
       [&] {
         int port = 0;
         listener = testsock::ListenLoopback(4, &port);
         return "rfc2217://127.0.0.1:" + std::to_string(port);
       },
       platform::net::kErrTimedOut, kRfc2217NegotiateMs - 50.0, kRfc2217NegotiateMs + 1500.0},
      {"a listener whose queue is full: the connect itself is not answered",
       [&] {
         int port = 0;
         listener = testsock::ListenLoopback(0, &port);
         // The one connection a backlog of 0 takes fills it.
         filler = testsock::ConnectLoopback(port);
         EXPECT_NE(filler, testsock::kNone);
         return "rfc2217://127.0.0.1:" + std::to_string(port);
       },
       platform::net::kErrTimedOut, kRfc2217ConnectMs - 50.0, kRfc2217ConnectMs + 1500.0},
      {"a name without a port", [] { return std::string("rfc2217://127.0.0.1"); }, ERROR_INVALID_NAME, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.setUp();
    TVaComm comm(nullptr);
    comm.SetDeviceName(name);
    bool opened = false;
    comm.SetOnOpen([&opened](TObject*) { opened = true; });
    const std::string message = "Can't open specified device " + name + " (Error " + std::to_string(c.error) + ", " +
                                SysErrorMessage(c.error) + ")";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(vatest::RaisesCommError([&] { comm.Open(); }, message));
    const double ms = MsSince(t0);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    std::printf("  %s: %.0f ms\n", c.what, ms);
    EXPECT_FALSE(comm.Active());
    EXPECT_FALSE(opened);
    keep.reset();
    testsock::Close(filler);
    testsock::Close(listener);
    filler = listener = testsock::kNone;
  }
}

// The server hangs up with more sent than the input queue holds and the
// application not reading: every byte that arrived is still read, then the
// port fails as a gone device does, without spinning.
TEST_F(Rfc2217Port, HangupKeepsEveryByteThatArrived) {
  struct Case {
    const char* what;
    bool reset;
    DWORD error;
  };
  // Under Wine a reset reads as an orderly end (see
  // WineDifference_AResetReadsAsAnOrderlyEnd below).
  const DWORD resetError = UnderWine() ? platform::net::kErrGracefulDisconnect : platform::net::kErrConnectionReset;
  const Case cases[] = {
      {"orderly close", false, platform::net::kErrGracefulDisconnect},
      {"reset", true, resetError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    commtest::RawPort port(server.Url(), 4096);
    ASSERT_TRUE(port.ok());
    HANDLE h = port.handle();
    const std::string sent = commtest::RandomBytes(48 * 1024, c.reset ? 31 : 32);
    ASSERT_TRUE(server.SendData(sent));
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_ERR));
    // Nothing is read until the server is gone: the socket holds the rest.
    ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return port.InQueue() == 4096; }, 2000)) << port.InQueue();
    ASSERT_TRUE(server.Hangup(c.reset)) << "the reset found bytes in flight";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      COMSTAT st{};
      DWORD errors = 0;
      if (!ClearCommError(h, &errors, &st)) break;
      if (st.cbInQue > 0)
        got += port.Read(st.cbInQue);
      else  // (the connection's end may be taken in before a read of nothing)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes lost or changed";

    // Events of the bytes that arrived are reported once more; then the
    // wait fails too.
    OVERLAPPED ov{};
    DWORD mask = 0;
    if (WaitCommEvent(h, &mask, &ov)) {
      EXPECT_EQ(mask, DWORD(EV_RXCHAR));
    }
    EXPECT_FALSE(WaitCommEvent(h, &mask, &ov));
    EXPECT_EQ(GetLastError(), c.error);
    const double cpu0 = commtest::ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = commtest::ProcessCpuMs() - cpu0;
    EXPECT_LT(cpu, 50.0) << "the port keeps working on a dead connection";
    commtest::ExpectEveryCallFails(h, c.error);
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(h, &status));
    const auto t0 = std::chrono::steady_clock::now();
    port.Close();
    EXPECT_LT(MsSince(t0), 1000.0) << "Close waited on the dead connection";
  }
}

#ifdef _WIN32
// Wine difference: under Wine 8 a connection that the other end resets
// reads as one that it ended in order: recv gives the bytes that arrived,
// then 0, never WSAECONNRESET, although the reset did come (the socket
// takes nothing more to send, as it would after an orderly end). So there
// a network port whose server resets fails with the error of an orderly
// end. Plain Winsock here, to show that it is not the port's doing.
TEST_F(Rfc2217Port, WineDifference_AResetReadsAsAnOrderlyEnd) {
  int port = 0;
  const testsock::Socket listener = testsock::ListenLoopback(1, &port);
  ASSERT_NE(listener, testsock::kNone);
  const testsock::Socket client = testsock::ConnectLoopback(port);
  ASSERT_NE(client, testsock::kNone);
  const testsock::Socket server = testsock::Accept(listener);
  ASSERT_NE(server, testsock::kNone);
  ASSERT_EQ(testsock::Send(server, "0123456789", 10), 10);
  testsock::PollItem p{client, true};
  ASSERT_EQ(testsock::Poll(&p, 1, 2000), 1);
  testsock::ResetOnClose(server);
  testsock::Close(server);
  p = testsock::PollItem{client, true};
  ASSERT_EQ(testsock::Poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.hangup);

  std::string got;
  char buf[64];
  int r = 0, error = 0;
  while ((r = ::recv(SOCKET(client), buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(r));
  if (r < 0) error = ::WSAGetLastError();
  EXPECT_EQ(::send(SOCKET(client), "x", 1, 0), SOCKET_ERROR) << "no reset came";
  if (UnderWine()) {
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(r, 0) << "Wine now reports the reset (" << error
                    << "): update this expectation and the reset case of HangupKeepsEveryByteThatArrived";
  } else {
    // (Windows may drop the bytes that were not yet read along with it.)
    EXPECT_EQ(r, SOCKET_ERROR);
    EXPECT_EQ(error, WSAECONNRESET);
  }
  std::printf("  %s: after a reset, recv gave %zu bytes, then %d (error %d)\n", UnderWine() ? "Wine" : "Windows",
              got.size(), r, error);
  testsock::Close(client);
  testsock::Close(listener);
}
#endif

// Data handed over by a write is sent before the connection closes, and a
// pending wait ends when the server goes while the port waits.
TEST_F(Rfc2217Port, CloseSendsWhatWasWrittenAndAHangupEndsAPendingWait) {
  ScriptedServer server;
  {
    commtest::RawPort port(server.Url());
    ASSERT_TRUE(port.ok());
    const std::string last = commtest::RandomBytes(200000, 41);
    EXPECT_EQ(port.Write(last), last.size());
    port.Close();  // at once: what the write took must still arrive
    ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return server.ClientClosed(); }, 3000));
    EXPECT_EQ(server.DataCount(), last.size());
    EXPECT_TRUE(server.Data() == last);
  }
  {
    commtest::RawPort port(server.Url());
    ASSERT_TRUE(port.ok());
    HANDLE h = port.handle();
    ASSERT_TRUE(SetCommMask(h, EV_CTS));
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD mask = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(h, &mask, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(ScriptedServer::WaitUntil([&] { return server.Connections() == 2; }, 2000));
    server.Hangup(false);
    ASSERT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0) << "the hang-up went unnoticed";
    DWORD ignored = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &ignored, FALSE));
    EXPECT_EQ(GetLastError(), platform::net::kErrGracefulDisconnect);
    EXPECT_EQ(mask, 0u);
    CloseHandle(ev);
  }
}

// ---------------------------------------------------------------------------
// The server's side

// A port that does what it is told and writes down every call.
struct FakePort : rfc::Server::Port {
  std::vector<std::string> calls;  // "data 41 42" (runs merged), "baud 115200", ...
  std::string written;
  std::size_t room = SIZE_MAX;  // bytes Write takes from now on
  bool drained = true;
  DWORD rate = 9600, maxRate = 1000000;
  BYTE size = 8, parity = rfc::kParityNone, stop = rfc::kStop1;
  BYTE out = rfc::kOutFlowNone, in = rfc::kInFlowNone;
  bool brk = false, dtr = true, rts = true;
  DWORD modem = MS_CTS_ON | MS_RLSD_ON;

  void Call(const std::string& c) { calls.push_back(c); }
  static std::string Ask(std::optional<bool> on) { return !on ? " ask" : *on ? " on" : " off"; }

  std::size_t Write(const BYTE* d, std::size_t n) override {
    const std::size_t take = std::min(n, room);
    if (room != SIZE_MAX) room -= take;
    if (take == 0) return 0;
    written.append(reinterpret_cast<const char*>(d), take);
    if (calls.empty() || calls.back().rfind("data ", 0) != 0)
      Call("data " + ToHex(d, take));
    else
      calls.back() += " " + ToHex(d, take);
    return take;
  }
  bool Drained() override { return drained; }
  DWORD Baudrate(DWORD w) override {
    Call("baud " + std::to_string(w));
    if (w != 0 && w <= maxRate) rate = w;
    return rate;
  }
  BYTE Datasize(BYTE w) override {
    Call("size " + std::to_string(w));
    if (w >= 5 && w <= 8) size = w;
    return size;
  }
  BYTE Parity(BYTE w) override {
    Call("parity " + std::to_string(w));
    if (w != 0 && w <= rfc::kParitySpace) parity = w;
    return parity;
  }
  BYTE Stopsize(BYTE w) override {
    Call("stop " + std::to_string(w));
    if (w != 0 && w <= rfc::kStop15) stop = w;
    return stop;
  }
  BYTE OutFlow(BYTE w, bool both) override {
    Call("out " + std::to_string(w) + (both ? " both" : ""));
    if (w != 0 && w != rfc::kOutFlowDcd) out = w;  // no DCD flow control here
    return out;
  }
  BYTE InFlow(BYTE w) override {
    Call("in " + std::to_string(w));
    if (w != 0) in = w;
    return in;
  }
  bool Break(std::optional<bool> on) override {
    Call("break" + Ask(on));
    if (on) brk = *on;
    return brk;
  }
  bool Dtr(std::optional<bool> on) override {
    Call("dtr" + Ask(on));
    if (on) dtr = *on;
    return dtr;
  }
  bool Rts(std::optional<bool> on) override {
    Call("rts" + Ask(on));
    if (on) rts = *on;
    return rts;
  }
  void Purge(BYTE what) override { Call("purge " + std::to_string(what)); }
  DWORD ModemStatus() override { return modem; }
  void ClientSignature(const std::string& text) override { Call("signature " + text); }
};

// A server whose client has agreed to COM-PORT-OPTION; what that produced is
// taken off its output.
struct Served {
  FakePort port;
  rfc::Server server{port, "zerkolin test"};
  Served() {
    const Bytes will = Hex("ff fb 2c");
    server.Feed(will.data(), will.size());
    server.Sent(server.Out().size());
  }
  std::string Feed(const std::string& hex) {
    const Bytes b = Hex(hex);
    server.Feed(b.data(), b.size());
    return TakeOut();
  }
  std::string TakeOut() {
    const std::string out = ToHex(server.Out());
    server.Sent(server.Out().size());
    return out;
  }
};

TEST(Rfc2217Server, NegotiatesAsTheServer) {
  using namespace rfc::telnet;
  using Step = NegotiationStep;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool comPortOn;
  };
  // The client's offer of COM-PORT-OPTION is taken; the lines follow at
  // once: CTS and carrier on (0x90).
  const char* agreed = "ff fd 2c ff fa 2c 6b 90 ff f0";
  const Case cases[] = {
      {"pySerial's opening",
       {{kDo, kEcho, "ff fc 01"}, {kWill, kSga, ""}, {kDo, kSga, ""}, {kDo, kComPort, "ff fc 2c"},
        {kWill, kComPort, agreed}, {kWill, kBinary, ""}, {kDo, kBinary, ""}},
       true},
      {"this tool's client",
       {{kWill, kBinary, ""}, {kWill, kSga, ""}, {kWill, kComPort, agreed}, {kDo, kBinary, ""}, {kDo, kSga, ""}},
       true},
      {"a telnet client without the option",
       {{kWont, kComPort, ""}, {kDo, kBinary, ""}, {kWill, kBinary, ""}, {kDo, 24, "ff fc 18"}, {kWill, 31, "ff fe 1f"}},
       false},
      {"agreed, then switched off",
       {{kWill, kComPort, agreed}, {kWill, kComPort, ""}, {kWont, kComPort, "ff fe 2c"}, {kWont, kComPort, ""}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePort port;
    rfc::Server server(port, "sig");
    server.Begin();
    EXPECT_EQ(ToHex(server.Out()), "ff fb 00 ff fb 03 ff fd 00 ff fd 03");
    server.Sent(server.Out().size());
    for (const Step& s : c.steps) {
      const Bytes in = {kIac, s.verb, s.option};
      server.Feed(in.data(), in.size());
      EXPECT_EQ(ToHex(server.Out()), s.reply) << "after " << int(s.verb) << " " << int(s.option);
      server.Sent(server.Out().size());
    }
    EXPECT_EQ(server.ComPortOn(), c.comPortOn);
    EXPECT_TRUE(port.calls.empty());
  }
}

// The client side of this module and its server side, talking to each
// other: every option both want is agreed, and the talk ends.
TEST(Rfc2217Server, OurClientAndServerAgreeAndFallSilent) {
  using namespace rfc::telnet;
  FakePort port;
  rfc::Server server(port, "sig");
  rfc::Negotiator client;
  struct ClientSide : rfc::Decoder::Handler {
    rfc::Negotiator* n;
    Bytes* out;
    std::vector<std::string> subs;
    void Data(const BYTE*, std::size_t) override { ADD_FAILURE() << "data from the server"; }
    void Negotiation(BYTE verb, BYTE option) override { n->Received(verb, option, out); }
    void Subnegotiation(const BYTE* p, std::size_t n) override { subs.push_back(ToHex(p, n)); }
  };
  Bytes toServer;
  ClientSide side;
  side.n = &client;
  side.out = &toServer;
  rfc::Decoder fromServer;
  client.Begin(&toServer);
  server.Begin();
  int rounds = 0;
  while (!toServer.empty() || !server.Out().empty()) {
    ASSERT_LT(++rounds, 10) << "the negotiation does not end";
    const Bytes c = toServer;
    toServer.clear();
    server.Feed(c.data(), c.size());
    const Bytes s = server.Out();
    server.Sent(s.size());
    fromServer.Feed(s.data(), s.size(), side);
  }
  EXPECT_TRUE(client.LocalOn(kComPort));
  EXPECT_TRUE(server.ComPortOn());
  for (BYTE option : {kBinary, kSga}) {
    EXPECT_TRUE(client.LocalOn(option)) << int(option);
    EXPECT_TRUE(client.RemoteOn(option)) << int(option);
  }
  EXPECT_EQ(side.subs, std::vector<std::string>{"2c 6b 90"});
}

TEST(Rfc2217Server, RequestsCarriedOutAndAnswered) {
  struct Case {
    const char* what;
    const char* request;  // as the client sends it
    std::vector<std::string> calls;
    const char* answer;
  };
  const Case cases[] = {
      {"SET-BAUDRATE 115200", "ff fa 2c 01 00 01 c2 00 ff f0", {"baud 115200"}, "ff fa 2c 65 00 01 c2 00 ff f0"},
      {"SET-BAUDRATE asks", "ff fa 2c 01 00 00 00 00 ff f0", {"baud 0"}, "ff fa 2c 65 00 00 25 80 ff f0"},
      {"SET-BAUDRATE refused: the rate in force", "ff fa 2c 01 00 3d 09 00 ff f0", {"baud 4000000"},
       "ff fa 2c 65 00 00 25 80 ff f0"},
      {"SET-BAUDRATE 65535: 0xff doubled both ways", "ff fa 2c 01 00 00 ff ff ff ff ff f0", {"baud 65535"},
       "ff fa 2c 65 00 00 ff ff ff ff ff f0"},
      {"SET-BAUDRATE cut short", "ff fa 2c 01 00 01 ff f0", {}, ""},
      {"SET-DATASIZE 7", "ff fa 2c 02 07 ff f0", {"size 7"}, "ff fa 2c 66 07 ff f0"},
      {"SET-DATASIZE asks", "ff fa 2c 02 00 ff f0", {"size 0"}, "ff fa 2c 66 08 ff f0"},
      {"SET-DATASIZE without a value", "ff fa 2c 02 ff f0", {}, ""},
      {"SET-PARITY even", "ff fa 2c 03 03 ff f0", {"parity 3"}, "ff fa 2c 67 03 ff f0"},
      {"SET-PARITY 9 refused", "ff fa 2c 03 09 ff f0", {"parity 9"}, "ff fa 2c 67 01 ff f0"},
      {"SET-STOPSIZE 1.5", "ff fa 2c 04 03 ff f0", {"stop 3"}, "ff fa 2c 68 03 ff f0"},
      {"SET-CONTROL asks for the outbound flow control", "ff fa 2c 05 00 ff f0", {"out 0"}, "ff fa 2c 69 01 ff f0"},
      {"SET-CONTROL hardware flow control, both ways", "ff fa 2c 05 03 ff f0", {"out 3 both"}, "ff fa 2c 69 03 ff f0"},
      {"SET-CONTROL XON/XOFF, both ways", "ff fa 2c 05 02 ff f0", {"out 2 both"}, "ff fa 2c 69 02 ff f0"},
      {"SET-CONTROL DSR flow control out", "ff fa 2c 05 13 ff f0", {"out 19"}, "ff fa 2c 69 13 ff f0"},
      {"SET-CONTROL DCD flow control refused", "ff fa 2c 05 11 ff f0", {"out 17"}, "ff fa 2c 69 01 ff f0"},
      {"SET-CONTROL asks for the inbound flow control", "ff fa 2c 05 0d ff f0", {"in 0"}, "ff fa 2c 69 0e ff f0"},
      {"SET-CONTROL hardware flow control in", "ff fa 2c 05 10 ff f0", {"in 16"}, "ff fa 2c 69 10 ff f0"},
      {"SET-CONTROL DTR flow control in", "ff fa 2c 05 12 ff f0", {"in 18"}, "ff fa 2c 69 12 ff f0"},
      {"SET-CONTROL BREAK ON", "ff fa 2c 05 05 ff f0", {"break on"}, "ff fa 2c 69 05 ff f0"},
      {"SET-CONTROL asks for BREAK", "ff fa 2c 05 04 ff f0", {"break ask"}, "ff fa 2c 69 06 ff f0"},
      {"SET-CONTROL DTR OFF", "ff fa 2c 05 09 ff f0", {"dtr off"}, "ff fa 2c 69 09 ff f0"},
      {"SET-CONTROL asks for DTR", "ff fa 2c 05 07 ff f0", {"dtr ask"}, "ff fa 2c 69 08 ff f0"},
      {"SET-CONTROL RTS OFF", "ff fa 2c 05 0c ff f0", {"rts off"}, "ff fa 2c 69 0c ff f0"},
      {"SET-CONTROL asks for RTS", "ff fa 2c 05 0a ff f0", {"rts ask"}, "ff fa 2c 69 0b ff f0"},
      {"SET-CONTROL of no meaning", "ff fa 2c 05 63 ff f0", {}, ""},
      {"SET-LINESTATE-MASK", "ff fa 2c 0a 1e ff f0", {}, "ff fa 2c 6e 1e ff f0"},
      {"SET-MODEMSTATE-MASK 0xff", "ff fa 2c 0b ff ff ff f0", {}, "ff fa 2c 6f ff ff ff f0"},
      {"PURGE-DATA receive", "ff fa 2c 0c 01 ff f0", {"purge 1"}, "ff fa 2c 70 01 ff f0"},
      {"PURGE-DATA both", "ff fa 2c 0c 03 ff f0", {"purge 3"}, "ff fa 2c 70 03 ff f0"},
      {"PURGE-DATA of no meaning", "ff fa 2c 0c 04 ff f0", {}, ""},
      {"SIGNATURE asks for the server's", "ff fa 2c 00 ff f0", {}, "ff fa 2c 64 7a 65 72 6b 6f 6c 69 6e 20 74 65 73 74 ff f0"},
      {"SIGNATURE tells the client's", "ff fa 2c 00 70 63 ff f0", {"signature pc"}, ""},
      {"NOTIFY-MODEMSTATE asks for the lines", "ff fa 2c 07 ff f0", {}, "ff fa 2c 6b 90 ff f0"},
      {"NOTIFY-LINESTATE asks", "ff fa 2c 06 ff f0", {}, "ff fa 2c 6a 00 ff f0"},
      {"an answer's code from the client", "ff fa 2c 65 00 00 25 80 ff f0", {}, ""},
      {"another option's subnegotiation", "ff fa 18 01 ff f0", {}, ""},
      {"a command without its code", "ff fa 2c ff f0", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    s.port.maxRate = 1000000;
    EXPECT_EQ(s.Feed(c.request), c.answer);
    EXPECT_EQ(s.port.calls, c.calls);
    EXPECT_TRUE(s.server.WantsInput());
  }
}

// Data from the client reaches the port exactly, in order with the requests
// between, however the stream is cut; data from the port reaches the client
// escaped, every byte value.
TEST(Rfc2217Server, DataBothWaysExactAcrossEveryCut) {
  const Bytes stream = Hex("41 ff ff 42 ff fa 2c 05 09 ff f0 ff ff 00 ff fd 03 0d 0a");
  const std::vector<std::string> want = {"data 41 ff 42", "dtr off", "data ff 00 0d 0a"};
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 < stream.size(); ++cut2) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " and " + std::to_string(cut2));
      Served s;
      s.server.Feed(stream.data(), cut);
      s.server.Feed(stream.data() + cut, cut2 - cut);
      s.server.Feed(stream.data() + cut2, stream.size() - cut2);
      EXPECT_EQ(s.port.calls, want);
      EXPECT_EQ(s.TakeOut(), "ff fa 2c 69 09 ff f0 ff fb 03");  // the answer, and WILL SGA for DO SGA
    }
  }

  Served s;
  Bytes from;
  for (int v = 0; v < 256; ++v) from.push_back(BYTE(v));
  from.push_back(0xFF);
  s.server.PortData(from.data(), 100);
  s.server.PortData(from.data() + 100, from.size() - 100);
  const Bytes wire = s.server.Out();
  EXPECT_EQ(wire.size(), from.size() + 2);
  rfc::Decoder d;
  Recorder r;
  for (std::size_t i = 0; i < wire.size(); i += 7) d.Feed(wire.data() + i, std::min<std::size_t>(7, wire.size() - i), r);
  EXPECT_EQ(r.events, std::vector<std::string>{"D " + ToHex(from)});
}

// What the port cannot take yet is held with everything behind it, and
// goes on in order when it has room; a break waits until the data before it
// has left the port.
TEST(Rfc2217Server, HeldInOrderUntilThePortHasRoom) {
  Served s;
  s.port.room = 3;
  EXPECT_EQ(s.Feed("31 32 33 34 35 ff fa 2c 01 00 00 4b 00 ff f0 36"), "");
  EXPECT_EQ(s.port.calls, std::vector<std::string>{"data 31 32 33"});
  EXPECT_FALSE(s.server.WantsInput());
  s.server.Resume();  // still no room: nothing moves
  EXPECT_EQ(s.port.calls.size(), 1u);
  s.port.room = SIZE_MAX;
  s.server.Resume();
  EXPECT_EQ(s.port.calls, (std::vector<std::string>{"data 31 32 33 34 35", "baud 19200", "data 36"}));
  EXPECT_EQ(s.TakeOut(), "ff fa 2c 65 00 00 4b 00 ff f0");
  EXPECT_TRUE(s.server.WantsInput());

  s.port.calls.clear();
  s.port.drained = false;
  EXPECT_EQ(s.Feed("37 ff fa 2c 05 05 ff f0 38"), "");
  EXPECT_EQ(s.port.calls, std::vector<std::string>{"data 37"});
  EXPECT_FALSE(s.server.WantsInput());
  s.port.drained = true;
  s.server.Resume();
  EXPECT_EQ(s.port.calls, (std::vector<std::string>{"data 37", "break on", "data 38"}));
  EXPECT_EQ(s.TakeOut(), "ff fa 2c 69 05 ff f0");
  // A break that ends needs nothing to drain.
  s.port.drained = false;
  EXPECT_EQ(s.Feed("ff fa 2c 05 06 ff f0"), "ff fa 2c 69 06 ff f0");
}

TEST(Rfc2217Server, NotificationsFollowTheMasks) {
  // Line state: nothing until the client asks for it.
  Served s;
  s.server.LineEvent(CE_FRAME, true);
  EXPECT_EQ(s.TakeOut(), "");
  s.Feed("ff fa 2c 0a 1e ff f0");
  s.server.LineEvent(CE_FRAME, true);
  EXPECT_EQ(s.TakeOut(), "ff fa 2c 6a 18 ff f0");
  s.server.LineEvent(CE_TXFULL, false);  // nothing the option has
  EXPECT_EQ(s.TakeOut(), "");
  s.Feed("ff fa 2c 0a 10 ff f0");
  s.server.LineEvent(CE_OVERRUN, false);  // masked out
  EXPECT_EQ(s.TakeOut(), "");

  // Modem state: every bit by default, from the lines told when the client
  // agreed (CTS and carrier on).
  struct Step {
    const char* what;
    const char* mask;  // SET-MODEMSTATE-MASK first, or nullptr
    DWORD status, events;
    const char* out;
  };
  const Step steps[] = {
      {"CTS goes off", nullptr, MS_RLSD_ON, EV_CTS, "ff fa 2c 6b 81 ff f0"},
      {"DSR comes on", nullptr, MS_RLSD_ON | MS_DSR_ON, EV_DSR, "ff fa 2c 6b a2 ff f0"},
      {"ring starts", nullptr, MS_RLSD_ON | MS_DSR_ON | MS_RING_ON, EV_RING, "ff fa 2c 6b e0 ff f0"},
      {"ring ends", nullptr, MS_RLSD_ON | MS_DSR_ON, EV_RING, "ff fa 2c 6b a4 ff f0"},
      {"nothing changed", nullptr, MS_RLSD_ON | MS_DSR_ON, 0, ""},
      {"carrier off and on between two looks", nullptr, MS_RLSD_ON | MS_DSR_ON, EV_RLSD, "ff fa 2c 6b a8 ff f0"},
      {"lines only: DSR goes off", "f0", MS_RLSD_ON, EV_DSR, "ff fa 2c 6b 80 ff f0"},
      {"carrier only: CTS changes unseen", "80", MS_RLSD_ON | MS_CTS_ON, EV_CTS, ""},
      {"carrier only: carrier goes", nullptr, MS_CTS_ON, EV_RLSD, "ff fa 2c 6b 00 ff f0"},
      {"nothing asked for", "00", 0, EV_CTS, ""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.mask != nullptr) s.Feed(std::string("ff fa 2c 0b ") + st.mask + " ff f0");
    s.server.ModemEvent(st.status, st.events);
    EXPECT_EQ(s.TakeOut(), st.out);
  }

  // Before the client agreed to the option, nothing is told.
  FakePort port;
  rfc::Server early(port, "sig");
  early.ModemEvent(MS_CTS_ON, EV_CTS);
  early.LineEvent(CE_FRAME, true);
  EXPECT_TRUE(early.Out().empty());
}

TEST(Rfc2217Server, ReadingStopsWhileTheClientIsBehind) {
  Served s;
  EXPECT_TRUE(s.server.WantsPortData());
  s.Feed("ff fa 2c 08 ff f0");  // FLOWCONTROL-SUSPEND
  EXPECT_FALSE(s.server.WantsPortData());
  EXPECT_TRUE(s.server.WantsInput());  // its RESUME must still be read
  s.Feed("ff fa 2c 09 ff f0");
  EXPECT_TRUE(s.server.WantsPortData());

  const Bytes block(4096, 0xFF);  // each byte doubled on the wire
  while (s.server.Out().size() < rfc::Server::kOutLimit) {
    EXPECT_TRUE(s.server.WantsPortData());
    s.server.PortData(block.data(), block.size());
  }
  EXPECT_FALSE(s.server.WantsPortData());
  EXPECT_FALSE(s.server.WantsInput());
  s.server.Sent(s.server.Out().size() / 2);
  EXPECT_TRUE(s.server.WantsPortData());
  EXPECT_TRUE(s.server.WantsInput());
}

TEST(Rfc2217Mapping, ErrorsAndLinesToStatesAndBack) {
  // The server's state from the port's errors, and what the client makes of
  // it again.
  struct LineCase {
    DWORD errors;
    bool brk;
    BYTE state;
    DWORD clientErrors;
  };
  const LineCase lines[] = {
      {0, false, 0x00, 0},
      {CE_OVERRUN, false, 0x02, CE_OVERRUN},
      {CE_RXOVER, false, 0x02, CE_OVERRUN},  // the option has one overrun for both
      {CE_RXPARITY, false, 0x04, CE_RXPARITY},
      {CE_FRAME, false, 0x08, CE_FRAME},
      {0, true, 0x10, 0},
      {CE_BREAK, false, 0x10, 0},
      {CE_TXFULL, false, 0x00, 0},
      {CE_OVERRUN | CE_RXPARITY | CE_FRAME, true, 0x1E, CE_OVERRUN | CE_RXPARITY | CE_FRAME},
  };
  for (const LineCase& c : lines) {
    SCOPED_TRACE(commtest::Hex(c.errors));
    const BYTE state = rfc::LinestateFromReport(c.errors, c.brk);
    EXPECT_EQ(commtest::Hex(state), commtest::Hex(c.state));
    const rfc::LineReport back = rfc::LineReportFromState(state);
    EXPECT_EQ(back.errors, c.clientErrors);
    EXPECT_EQ(back.breakDetected, (state & rfc::kLineBreak) != 0);
  }

  struct ModemCase {
    const char* what;
    DWORD before, now, events;
    BYTE state;
    DWORD clientEvents;
  };
  const ModemCase modems[] = {
      {"no change", MS_CTS_ON, MS_CTS_ON, 0, 0x10, 0},
      {"CTS on", 0, MS_CTS_ON, EV_CTS, 0x11, EV_CTS},
      {"CTS on, its event not yet seen", 0, MS_CTS_ON, 0, 0x11, EV_CTS},
      {"DSR off and on again", MS_DSR_ON, MS_DSR_ON, EV_DSR, 0x22, EV_DSR},
      {"carrier off", MS_RLSD_ON, 0, EV_RLSD, 0x08, EV_RLSD},
      {"ring starts: no trailing edge", 0, MS_RING_ON, EV_RING, 0x40, EV_RING},
      {"ring ends", MS_RING_ON, 0, EV_RING, 0x04, EV_RING},
      {"a whole ring between two looks", 0, 0, EV_RING, 0x04, EV_RING},
      {"all four on", 0, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, EV_CTS | EV_DSR | EV_RING | EV_RLSD, 0xFB,
       EV_CTS | EV_DSR | EV_RING | EV_RLSD},
  };
  for (const ModemCase& c : modems) {
    SCOPED_TRACE(c.what);
    const BYTE state = rfc::ModemstateFromStatus(c.before, c.now, c.events);
    EXPECT_EQ(commtest::Hex(state), commtest::Hex(c.state));
    EXPECT_EQ(rfc::ModemStatusFromState(state), c.now);
    EXPECT_EQ(rfc::ModemEventsFromState(c.before, state), c.clientEvents);
  }
}

}  // namespace
