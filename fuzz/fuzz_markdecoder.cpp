// The tty backend's decoder of the marked input stream (PARMRK).
//
// The input is cut into reads of fuzzer-chosen sizes. Checked:
//  - feeding the reads one by one gives the same events, and ends in the
//    same idle / half-read state, as feeding the whole stream at once;
//  - Feed only appends: what the output vector held before stays;
//  - the events follow the marking rules, checked against a decoder written
//    here from the rules alone: 0xFF 0xFF is a data 0xFF, 0xFF 0x00 0x00 a
//    break, 0xFF 0x00 X the bad byte X, 0xFF followed by anything else a data
//    0xFF with that byte read afresh; any other byte is data; a marker cut
//    off by the end of the stream gives nothing yet and leaves the decoder
//    not idle.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tty_termios.h"

using platform::MarkDecoder;
using platform::MarkEvent;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_markdecoder: %s\n", what);
  std::abort();
}

struct Expected {
  std::vector<MarkEvent> events;
  bool idle = true;
};

Expected Reference(const std::vector<std::uint8_t>& s) {
  Expected r;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] != 0xFF) {
      r.events.push_back({MarkEvent::kData, s[i]});
      i += 1;
    } else if (i + 1 == n) {
      r.idle = false;
      break;
    } else if (s[i + 1] == 0xFF) {
      r.events.push_back({MarkEvent::kData, 0xFF});
      i += 2;
    } else if (s[i + 1] == 0x00) {
      if (i + 2 == n) {
        r.idle = false;
        break;
      }
      if (s[i + 2] == 0x00)
        r.events.push_back({MarkEvent::kBreak, 0});
      else
        r.events.push_back({MarkEvent::kBadByte, s[i + 2]});
      i += 3;
    } else {
      r.events.push_back({MarkEvent::kData, 0xFF});
      i += 1;  // the byte after the 0xFF starts afresh
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);

  // Read sizes come from the end of the input, the bytes from the front.
  std::vector<std::vector<std::uint8_t>> reads;
  std::vector<std::uint8_t> stream;
  while (fdp.remaining_bytes() > 0) {
    const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(0, 24);
    std::vector<std::uint8_t> chunk = fdp.ConsumeBytes<std::uint8_t>(len);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    reads.push_back(std::move(chunk));
  }

  const MarkEvent sentinel{MarkEvent::kBadByte, 0x5A};
  std::vector<MarkEvent> pieced{sentinel};
  MarkDecoder piecewise;
  std::size_t fed = 0;
  for (const auto& chunk : reads) {
    const std::size_t before = pieced.size();
    piecewise.Feed(chunk.data(), chunk.size(), &pieced);
    if (pieced.size() < before || pieced.front() != sentinel) Fail("Feed dropped what the output held");
    // Check the state after every read, against the stream so far.
    fed += chunk.size();
    const Expected sofar = Reference(std::vector<std::uint8_t>(stream.begin(), stream.begin() + long(fed)));
    if (piecewise.Idle() != sofar.idle) Fail("Idle() wrong after a read");
    if (pieced.size() - 1 != sofar.events.size()) Fail("event count wrong after a read");
  }
  pieced.erase(pieced.begin());

  std::vector<MarkEvent> whole;
  MarkDecoder once;
  once.Feed(stream.data(), stream.size(), &whole);

  if (pieced != whole) Fail("reads fed one by one decode differently from the whole stream");
  if (piecewise.Idle() != once.Idle()) Fail("reads fed one by one end in another state than the whole stream");

  const Expected want = Reference(stream);
  if (whole != want.events) Fail("events differ from the marking rules");
  if (once.Idle() != want.idle) Fail("Idle() differs from the marking rules");
  return 0;
}
