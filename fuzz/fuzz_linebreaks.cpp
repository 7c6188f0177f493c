// The receive pane's line-break normaliser (app/LineBreaks.h).
//
// The input is cut into arrivals at fuzzer-chosen points. After every
// arrival the text built from the per-arrival results must equal the
// whole-text rewrite: text = text + arrival, then every CR LF, lone CR and
// lone LF of the whole text becomes CR LF. The same holds for the pane
// text: the QStrings of the arrivals appended one after the other equal the
// pane text of the rewritten whole (CR LF -> '\n', NUL -> U+2400, any other
// byte the Latin-1 character).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LineBreaks.h"

namespace {

[[noreturn]] void Fail(const char* what, std::size_t arrival) {
  std::fprintf(stderr, "fuzz_linebreaks: %s (after arrival %zu)\n", what, arrival);
  std::abort();
}

std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(s, pos, hit - pos).append(to);
  return out.append(s, pos, std::string::npos);
}

// The whole-text rewrite: breaks to LF first, then every LF to CR LF.
std::string Rewrite(const std::string& text) {
  return ReplaceAll(ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n"), "\n", "\r\n");
}

// What the pane shows for a text whose breaks are all CR LF.
QString Shown(const std::string& uniform) {
  QString out;
  for (std::size_t i = 0; i < uniform.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(uniform[i]);
    if (c == '\r' && i + 1 < uniform.size() && uniform[i + 1] == '\n') {
      out += QChar(u'\n');
      ++i;
    } else if (c == 0) {
      out += QChar(char16_t(0x2400));
    } else {
      out += QChar(char16_t(c));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string expected;  // the whole-text rewrite after each arrival
  std::string adjusted;  // the per-arrival results, appended
  QString pane;
  std::size_t arrivals = 0;
  while (fdp.remaining_bytes() > 0) {
    // Arrival lengths come from the end of the input, the bytes from the front.
    const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(0, 32);
    const std::string arrival = fdp.ConsumeBytesAsString(len);
    ++arrivals;

    expected = Rewrite(expected + arrival);
    adjusted += linebreaks::Adjust(arrival);
    if (adjusted != expected) Fail("per-arrival Adjust differs from the whole-text rewrite", arrivals);

    pane += linebreaks::ArrivalText(arrival);
    if (pane != Shown(expected)) Fail("pane text differs from the rewritten whole", arrivals);
  }
  return 0;
}
