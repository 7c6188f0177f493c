// Format with a hostile format string and a few arguments chosen by the input.
//
// The input's tail picks up to six arguments (integers of several widths
// and signedness, strings, chars, doubles of any bit pattern, pointers,
// nil); the rest is the format. Checked:
//  - Format never crashes and raises nothing but EConvertError;
//  - a format without '%' comes back unchanged, whatever the arguments;
//  - the format with every '%' doubled comes back as the format itself;
//  - "%s" of the format gives the format, "%d" of an integer gives IntToStr.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtl.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& fmt) {
  std::fprintf(stderr, "fuzz_format: %s\nformat (%zu bytes):", what, fmt.size());
  for (unsigned char c : fmt) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

TVarRec PickArgument(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 11)) {
    case 0: return fdp.ConsumeIntegral<std::int32_t>();
    case 1: return fdp.ConsumeIntegral<std::uint32_t>();
    case 2: return fdp.ConsumeIntegral<std::int64_t>();
    case 3: return fdp.ConsumeIntegral<std::uint64_t>();
    case 4: return fdp.ConsumeIntegral<std::int8_t>();
    case 5: return fdp.ConsumeIntegral<std::uint16_t>();
    case 6: return fdp.ConsumeRandomLengthString(16);
    case 7: return fdp.ConsumeIntegral<char>();
    case 8: {  // any bit pattern: NaNs, infinities, subnormals included
      const std::uint64_t bits = fdp.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 9: return fdp.ConsumeFloatingPoint<double>();
    case 10: return reinterpret_cast<const void*>(fdp.ConsumeIntegral<std::uintptr_t>());
    default: return nullptr;
  }
}

// Runs Format with the first `count` arguments; false when it raised
// EConvertError. Any other exception escapes and ends the run as a crash.
bool Run(const std::string& fmt, const std::vector<TVarRec>& a, std::string& out) {
  try {
    switch (a.size()) {
      case 0: out = Format(fmt, {}); break;
      case 1: out = Format(fmt, {a[0]}); break;
      case 2: out = Format(fmt, {a[0], a[1]}); break;
      case 3: out = Format(fmt, {a[0], a[1], a[2]}); break;
      case 4: out = Format(fmt, {a[0], a[1], a[2], a[3]}); break;
      case 5: out = Format(fmt, {a[0], a[1], a[2], a[3], a[4]}); break;
      default: out = Format(fmt, {a[0], a[1], a[2], a[3], a[4], a[5]}); break;
    }
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  // Argument choices are taken from the tail, the format from the front.
  const std::size_t count = fdp.ConsumeIntegralInRange<std::size_t>(0, 6);
  std::vector<TVarRec> args;
  args.reserve(count);
  const std::string fmt = fdp.ConsumeRandomLengthString(1024);
  for (std::size_t i = 0; i < count; ++i) args.push_back(PickArgument(fdp));

  std::string out;
  const bool ok = Run(fmt, args, out);
  if (fmt.find('%') == std::string::npos) {
    if (!ok) Fail("a format without '%' raised", fmt);
    if (out != fmt) Fail("a format without '%' did not come back unchanged", fmt);
  }

  std::string doubled;
  for (char c : fmt) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  if (!Run(doubled, args, out)) Fail("a format whose '%' are all doubled raised", fmt);
  if (out != fmt) Fail("doubled '%' did not come back as single '%'", fmt);

  if (!Run("%s", {fmt}, out) || out != fmt) Fail("%s of a string is not the string", fmt);

  for (const TVarRec& a : args) {
    if (a.VType() != TVarRec::Kind::Integer || a.IsUnsigned()) continue;
    if (!Run("%d", {a}, out) || out != IntToStr(a.AsInt64())) Fail("%d of a signed integer is not IntToStr", fmt);
  }
  return 0;
}
