// The network ports' telnet decoder and option negotiation.
//
// The input is cut into reads of fuzzer-chosen sizes. Checked:
//  - feeding the reads one by one gives the same events, and ends in the
//    same idle / half-read state, as feeding the whole stream at once;
//  - no data run is empty;
//  - the events follow the rules, checked against a decoder written here
//    from the rules alone: IAC IAC is a data 0xFF; IAC WILL/WONT/DO/DONT X a
//    negotiation; IAC SB ... IAC SE a subnegotiation whose IAC IAC are 0xFF,
//    cut after kMaxSubnegotiation bytes, and broken off by IAC with anything
//    but IAC or SE, which then starts a command; every other IAC command is
//    dropped; a sequence cut off by the end gives nothing yet and leaves
//    the decoder not idle;
//  - the data, escaped again, decodes to the same data;
//  - every negotiation gets at most one reply, about the same option, and
//    the same negotiation right again gets no reply at all unless it is
//    refused again (no two ends can talk each other into a loop);
//  - the line and modem state mappings take any notification.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rfc2217_protocol.h"

namespace rfc = platform::rfc2217;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_rfc2217: %s\n", what);
  std::abort();
}

struct Event {
  char kind;  // 'D' data (merged), 'N' negotiation, 'S' subnegotiation
  Bytes bytes;
  bool operator==(const Event& o) const { return kind == o.kind && bytes == o.bytes; }
};

void AddData(std::vector<Event>* events, const std::uint8_t* p, std::size_t n) {
  if (events->empty() || events->back().kind != 'D') events->push_back({'D', {}});
  events->back().bytes.insert(events->back().bytes.end(), p, p + n);
}

struct Recorder : rfc::Decoder::Handler {
  std::vector<Event> events;
  void Data(const BYTE* p, std::size_t n) override {
    if (n == 0) Fail("empty data run");
    AddData(&events, p, n);
  }
  void Negotiation(BYTE verb, BYTE option) override { events.push_back({'N', {verb, option}}); }
  void Subnegotiation(const BYTE* p, std::size_t n) override { events.push_back({'S', Bytes(p, p + n)}); }
};

struct Expected {
  std::vector<Event> events;
  bool idle = true;
};

Expected Reference(const Bytes& s) {
  constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251;
  Expected r;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] != IAC) {
      AddData(&r.events, &s[i], 1);
      ++i;
      continue;
    }
    if (i + 1 == n) {
      r.idle = false;
      break;
    }
    const std::uint8_t c = s[i + 1];
    if (c == IAC) {
      AddData(&r.events, &c, 1);
      i += 2;
    } else if (c >= WILL) {
      if (i + 2 == n) {
        r.idle = false;
        break;
      }
      r.events.push_back({'N', {c, s[i + 2]}});
      i += 3;
    } else if (c == SB) {
      Bytes body;
      std::size_t j = i + 2;
      bool ended = false;
      while (j < n) {
        if (s[j] != IAC) {
          if (body.size() < rfc::kMaxSubnegotiation) body.push_back(s[j]);
          ++j;
          continue;
        }
        if (j + 1 == n) break;
        if (s[j + 1] == IAC) {
          if (body.size() < rfc::kMaxSubnegotiation) body.push_back(IAC);
          j += 2;
          continue;
        }
        r.events.push_back({'S', body});
        ended = true;
        // IAC SE is used up; IAC and another command starts afresh at j.
        j += s[j + 1] == SE ? 2 : 0;
        break;
      }
      if (!ended) {
        r.idle = false;
        break;
      }
      i = j;
    } else {
      i += 2;  // a command without meaning here
    }
  }
  return r;
}

void CheckNegotiator(const std::vector<Event>& events, bool begin) {
  rfc::Negotiator n;
  Bytes out;
  if (begin) n.Begin(&out);
  for (const Event& e : events) {
    if (e.kind != 'N') continue;
    const std::uint8_t verb = e.bytes[0], option = e.bytes[1];
    out.clear();
    n.Received(verb, option, &out);
    if (out.size() != 0 && out.size() != 3) Fail("a reply that is not one negotiation");
    if (out.size() == 3 && (out[0] != 255 || out[2] != option)) Fail("a reply about another option");
    Bytes again;
    n.Received(verb, option, &again);
    const bool refusal = again.size() == 3 && (again[1] == 252 || again[1] == 254);
    if (!again.empty() && !(refusal && again == out)) Fail("the same negotiation twice got a new reply");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const bool begin = fdp.ConsumeBool();
  std::vector<Bytes> reads;
  Bytes stream;
  while (fdp.remaining_bytes() > 0) {
    const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(0, 64);
    Bytes chunk = fdp.ConsumeBytes<std::uint8_t>(len);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    reads.push_back(std::move(chunk));
  }

  rfc::Decoder piecewise;
  Recorder pieced;
  for (const Bytes& chunk : reads) piecewise.Feed(chunk.data(), chunk.size(), pieced);
  rfc::Decoder once;
  Recorder whole;
  once.Feed(stream.data(), stream.size(), whole);

  if (!(pieced.events == whole.events)) Fail("reads fed one by one decode differently from the whole stream");
  if (piecewise.Idle() != once.Idle()) Fail("reads fed one by one end in another state than the whole stream");

  const Expected want = Reference(stream);
  if (!(whole.events == want.events)) Fail("events differ from the rules");
  if (once.Idle() != want.idle) Fail("Idle() differs from the rules");

  Bytes plain;
  for (const Event& e : whole.events) {
    if (e.kind == 'D') plain.insert(plain.end(), e.bytes.begin(), e.bytes.end());
    if (e.kind == 'S' && e.bytes.size() >= 3) {
      (void)rfc::LineReportFromState(e.bytes[2]);
      (void)rfc::ModemEventsFromState(rfc::ModemStatusFromState(e.bytes[1]), e.bytes[2]);
    }
  }
  Bytes wire;
  rfc::AppendData(&wire, plain.data(), plain.size());
  rfc::Decoder again;
  Recorder back;
  again.Feed(wire.data(), wire.size(), back);
  if (!again.Idle()) Fail("escaped data leaves the decoder inside a command");
  if (!plain.empty() && (back.events.size() != 1 || back.events[0].kind != 'D' || back.events[0].bytes != plain))
    Fail("escaped data does not decode to itself");
  if (plain.empty() && !back.events.empty()) Fail("nothing escaped decodes to something");

  CheckNegotiator(whole.events, begin);
  return 0;
}
