// StrToInt / TryStrToInt on arbitrary bytes.
//
// Checked for every input:
//  - neither call crashes, and StrToInt raises nothing but EConvertError;
//  - StrToInt raises exactly when TryStrToInt returns false, both give the
//    same value otherwise, and the error names the text;
//  - the outcome equals that of the parser below, written separately from
//    rtl.cpp: optional blanks (space, tab), optional sign, then decimal
//    digits, or hex digits after '$', 'x', 'X', '0x' or '0X'; nothing after
//    the digits; a decimal value must fit 32 bits signed, a hex value may
//    have up to 8 significant digits and wraps to 32 bits signed (the sign
//    applies after the wrap);
//  - a value read back from IntToStr is the same value.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "rtl.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "fuzz_strtoint: %s\ninput (%zu bytes):", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::int32_t> Reference(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  s.remove_prefix(first);

  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }

  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '$' || s[0] == 'x' || s[0] == 'X')) {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty() || !AllOf(s, base == 16 ? IsHex : IsDec)) return std::nullopt;

  // Only the significant digits count towards the limits.
  const std::size_t nonZero = s.find_first_not_of('0');
  const std::string_view digits = nonZero == std::string_view::npos ? std::string_view("0") : s.substr(nonZero);

  if (base == 16) {
    if (digits.size() > 8) return std::nullopt;
    std::uint64_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    std::uint32_t u = static_cast<std::uint32_t>(v);
    if (negative) u = ~u + 1u;
    return static_cast<std::int32_t>(u);
  }

  if (digits.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::int32_t tryValue = 0x5A5A5A5A;
  const bool tryOk = TryStrToInt(input, tryValue);

  bool raised = false;
  std::int32_t value = 0;
  try {
    value = StrToInt(input);
  } catch (const EConvertError& e) {
    raised = true;
    if (e.Message() != "'" + input + "' is not a valid integer value") Fail("unexpected EConvertError text", input);
  }
  // Anything else StrToInt throws escapes and ends the run as a crash.

  if (raised == tryOk) Fail("StrToInt raises exactly when TryStrToInt fails: they disagree", input);
  if (tryOk && tryValue != value) Fail("TryStrToInt and StrToInt give different values", input);

  const std::optional<std::int32_t> expected = Reference(input);
  if (expected.has_value() != tryOk) Fail(tryOk ? "accepted a text the reference rejects" : "rejected a text the reference accepts", input);
  if (tryOk && *expected != value) Fail("value differs from the reference parser", input);

  if (tryOk) {
    std::int32_t back = 0;
    if (!TryStrToInt(IntToStr(value), back) || back != value) Fail("IntToStr does not read back", input);
  }
  return 0;
}
