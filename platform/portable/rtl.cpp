#include "rtl.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

// ---------------------------------------------------------------------------
// Exception

Exception::Exception(std::string message) : FMessage(std::move(message)) {}

Exception::~Exception() = default;

const std::string& Exception::Message() const noexcept { return FMessage; }

const char* Exception::what() const noexcept { return FMessage.c_str(); }

// ---------------------------------------------------------------------------
// TVarRec

TVarRec::TVarRec(char value) : FKind(Kind::String), FString(1, value) {}

TVarRec::TVarRec(const char* value) : FKind(Kind::String), FString(value ? value : "") {}

TVarRec::TVarRec(std::string value) : FKind(Kind::String), FString(std::move(value)) {}

TVarRec::TVarRec(std::string_view value) : FKind(Kind::String), FString(value) {}

TVarRec::TVarRec(const void* value) : FKind(Kind::Pointer), FPointer(value) {}

TVarRec::TVarRec(std::nullptr_t) : FKind(Kind::Pointer), FPointer(nullptr) {}

// ---------------------------------------------------------------------------
// Format

namespace {

// Index, width and precision are capped at a million. A directive asking for
// more is rejected as malformed (EConvertError) instead of being honoured, so
// a format string typed by a user cannot make us allocate gigabytes.
constexpr std::int64_t kMaxField = 1000000;

// The result as a whole is capped too; many capped fields in one format would
// otherwise still add up. Exceeding it raises the same conversion error.
constexpr std::size_t kMaxResult = std::size_t{64} << 20;

// Floating-point precision is clamped to what an 80-bit extended can carry;
// beyond that the digits say nothing about the value.
constexpr int kMaxFloatDigits = 18;

[[noreturn]] void RaiseInvalid(const std::string& fmt) {
  throw EConvertError("Format '" + fmt + "' invalid or incompatible with argument");
}

[[noreturn]] void RaiseNoArgument(const std::string& fmt) {
  throw EConvertError("No argument for format '" + fmt + "'");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UnsignedDigits(std::uint64_t value, unsigned base) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[64];
  char* p = buf + sizeof buf;
  do {
    *--p = kDigits[value % base];
    value /= base;
  } while (value != 0);
  return std::string(p, buf + sizeof buf);
}

// A non-negative decimal number: value = d0.d1d2... * 10^Exponent. Digits has
// no leading zeros (except for zero itself, which is "0" with exponent 0) and
// no trailing zeros.
struct Decimal {
  std::string Digits;
  int Exponent = 0;
  bool IsZero() const { return Digits == "0"; }
};

void StripTrailingZeros(Decimal& d) {
  while (d.Digits.size() > 1 && d.Digits.back() == '0') d.Digits.pop_back();
  if (d.Digits == "0") d.Exponent = 0;
}

// The exact decimal expansion of a finite, non-negative double. Every double
// has a terminating expansion of at most 767 significant digits, so asking
// to_chars for 800 gives all of them; to_chars also keeps us independent of
// the C locale's decimal point.
Decimal ExactDecimal(double magnitude) {
  Decimal d;
  if (magnitude == 0.0) {
    d.Digits.assign(1, '0');
    return d;
  }
  char buf[1024];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 800);
  if (res.ec != std::errc()) {  // cannot happen with this buffer; be safe anyway
    d.Digits.assign(1, '0');
    return d;
  }
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (IsDigit(*p)) d.Digits += *p;
    ++p;
  }
  if (p < end) ++p;  // 'e'
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  int exponent = 0;
  for (; p < end && IsDigit(*p); ++p) exponent = exponent * 10 + (*p - '0');
  d.Exponent = negative ? -exponent : exponent;
  StripTrailingZeros(d);
  return d;
}

// Rounds to `count` (>= 1) significant digits, halves away from zero.
void RoundSignificant(Decimal& d, std::size_t count) {
  if (d.Digits.size() <= count) return;
  const bool up = d.Digits[count] >= '5';
  d.Digits.resize(count);
  if (up) {
    std::size_t i = count;
    while (i > 0 && d.Digits[i - 1] == '9') {
      d.Digits[i - 1] = '0';
      --i;
    }
    if (i == 0) {
      d.Digits.assign(1, '1');
      ++d.Exponent;
    } else {
      ++d.Digits[i - 1];
    }
  }
  StripTrailingZeros(d);
}

// Rounds to `decimals` digits after the decimal point, halves away from zero.
void RoundDecimals(Decimal& d, int decimals) {
  if (d.IsZero()) return;
  const long keep = static_cast<long>(d.Exponent) + 1 + decimals;
  if (keep >= static_cast<long>(d.Digits.size())) return;
  if (keep <= 0) {
    if (keep == 0 && d.Digits[0] >= '5') {
      d.Digits.assign(1, '1');
      d.Exponent = -decimals;
    } else {
      d.Digits.assign(1, '0');
      d.Exponent = 0;
    }
    return;
  }
  RoundSignificant(d, static_cast<std::size_t>(keep));
}

char DigitAt(const Decimal& d, long index) {
  return (index >= 0 && index < static_cast<long>(d.Digits.size())) ? d.Digits[static_cast<std::size_t>(index)] : '0';
}

std::string ExponentText(int exponent, bool forceSign, int minDigits) {
  std::string s = UnsignedDigits(static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), 10);
  if (static_cast<int>(s.size()) < minDigits) s.insert(0, static_cast<std::size_t>(minDigits) - s.size(), '0');
  if (exponent < 0) {
    s.insert(0, 1, '-');
  } else if (forceSign) {
    s.insert(0, 1, '+');
  }
  return "E" + s;
}

std::string FixedText(const Decimal& d, int decimals, bool thousands) {
  std::string intPart;
  if (d.IsZero() || d.Exponent < 0) {
    intPart = "0";
  } else {
    for (long i = 0; i <= d.Exponent; ++i) intPart += DigitAt(d, i);
  }
  if (thousands) {
    for (long pos = static_cast<long>(intPart.size()) - 3; pos > 0; pos -= 3) {
      intPart.insert(static_cast<std::size_t>(pos), 1, ',');
    }
  }
  if (decimals > 0) {
    intPart += '.';
    for (int i = 1; i <= decimals; ++i) intPart += DigitAt(d, static_cast<long>(d.Exponent) + i);
  }
  return intPart;
}

// f: fixed, `prec` decimals (default 2).
// n: as f with ',' between groups of thousands.
// e: d.ddd...E+ddd with `prec` significant digits (default 15), exponent sign
//    always shown and at least three exponent digits.
// g: the shorter general form with `prec` significant digits (default 15):
//    trailing zeros dropped, fixed notation when the integer part fits in the
//    precision and the magnitude is at least 0.00001, otherwise d.dddE[-]x.
// Rounding is half away from zero on the exact binary value. A result that
// rounds to zero carries no minus sign. NaN and infinities read NAN, INF, -INF.
std::string FloatText(char type, double value, std::int64_t prec) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  Decimal d = ExactDecimal(magnitude);
  std::string body;
  switch (type) {
    case 'F':
    case 'N': {
      const int decimals = prec < 0 ? 2 : static_cast<int>(std::min<std::int64_t>(prec, kMaxFloatDigits));
      RoundDecimals(d, decimals);
      body = FixedText(d, decimals, type == 'N');
      break;
    }
    case 'E': {
      const int digits = prec < 0 ? 15 : static_cast<int>(std::clamp<std::int64_t>(prec, 1, kMaxFloatDigits));
      RoundSignificant(d, static_cast<std::size_t>(digits));
      body += d.Digits[0];
      if (digits > 1) {
        body += '.';
        for (int i = 1; i < digits; ++i) body += DigitAt(d, i);
      }
      body += ExponentText(d.Exponent, true, 3);
      break;
    }
    default: {  // 'G'
      const int digits = prec < 0 ? 15 : static_cast<int>(std::clamp<std::int64_t>(prec, 1, kMaxFloatDigits));
      RoundSignificant(d, static_cast<std::size_t>(digits));
      const bool scientific = !d.IsZero() && (d.Exponent + 1 > digits || magnitude < 0.00001);
      if (scientific) {
        body += d.Digits[0];
        if (d.Digits.size() > 1) body += "." + d.Digits.substr(1);
        body += ExponentText(d.Exponent, false, 0);
      } else if (d.Exponent >= 0) {
        for (long i = 0; i <= d.Exponent; ++i) body += DigitAt(d, i);
        if (static_cast<long>(d.Digits.size()) > d.Exponent + 1) {
          body += "." + d.Digits.substr(static_cast<std::size_t>(d.Exponent) + 1);
        }
      } else {
        body = "0." + std::string(static_cast<std::size_t>(-d.Exponent - 1), '0') + d.Digits;
      }
      break;
    }
  }
  if (negative && !d.IsZero()) body.insert(0, 1, '-');
  return body;
}

// d: signed decimal; u: unsigned decimal; x: upper-case hex. For u and x a
// negative value shows as its two's complement in the width of its source
// type (32 or 64 bits). The precision is a minimum digit count, zero-padded
// after the sign.
std::string IntegerText(char type, const TVarRec& arg, std::int64_t prec) {
  const std::int64_t v = arg.AsInt64();
  bool negative = false;
  std::uint64_t magnitude;
  if (arg.IsUnsigned()) {
    magnitude = static_cast<std::uint64_t>(v);
  } else if (type == 'D') {
    negative = v < 0;
    magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  } else if (v < 0 && !arg.IsWide()) {
    magnitude = static_cast<std::uint32_t>(v);
  } else {
    magnitude = static_cast<std::uint64_t>(v);
  }
  std::string digits = UnsignedDigits(magnitude, type == 'X' ? 16 : 10);
  if (prec > static_cast<std::int64_t>(digits.size())) {
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
  }
  if (negative) digits.insert(0, 1, '-');
  return digits;
}

class Formatter {
 public:
  Formatter(const std::string& fmt, std::initializer_list<TVarRec> args)
      : FFmt(fmt), FArgs(args.begin()), FArgCount(args.size()) {}

  std::string Run() {
    const std::size_t n = FFmt.size();
    std::string out;
    out.reserve(n);
    while (FPos < n) {
      const std::size_t pct = FFmt.find('%', FPos);
      if (pct == std::string::npos) {
        out.append(FFmt, FPos, std::string::npos);
        break;
      }
      out.append(FFmt, FPos, pct - FPos);
      FPos = pct + 1;
      if (FPos < n && FFmt[FPos] == '%') {
        out += '%';
        ++FPos;
        continue;
      }
      Append(out, Directive());
    }
    return out;
  }

 private:
  struct Number {
    bool Present = false;
    std::int64_t Value = 0;
  };

  const TVarRec& TakeArg() {
    if (FNext >= FArgCount) RaiseNoArgument(FFmt);
    return FArgs[FNext++];
  }

  // Decimal digits or '*' (the next argument, which must be an integer).
  Number ReadNumber() {
    Number num;
    const std::size_t n = FFmt.size();
    if (FPos < n && FFmt[FPos] == '*') {
      ++FPos;
      const TVarRec& arg = TakeArg();
      if (arg.VType() != TVarRec::Kind::Integer) RaiseInvalid(FFmt);
      const std::int64_t v = arg.AsInt64();
      if ((arg.IsUnsigned() && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(kMaxField)) ||
          (!arg.IsUnsigned() && (v > kMaxField || v < -kMaxField))) {
        RaiseInvalid(FFmt);
      }
      num.Present = true;
      num.Value = v;
    } else if (FPos < n && IsDigit(FFmt[FPos])) {
      num.Present = true;
      while (FPos < n && IsDigit(FFmt[FPos])) {
        num.Value = num.Value * 10 + (FFmt[FPos] - '0');
        if (num.Value > kMaxField) RaiseInvalid(FFmt);
        ++FPos;
      }
    }
    return num;
  }

  // Parses one directive (FPos is just past the '%') and returns its text.
  std::string Directive() {
    const std::size_t n = FFmt.size();
    bool left = false;
    Number width = ReadNumber();
    if (width.Present && FPos < n && FFmt[FPos] == ':') {
      ++FPos;
      if (width.Value < 0) RaiseInvalid(FFmt);
      FNext = static_cast<std::size_t>(width.Value);
      width = Number();
    }
    if (!width.Present) {
      if (FPos < n && FFmt[FPos] == '-') {
        left = true;
        ++FPos;
      }
      width = ReadNumber();
    }
    Number prec;
    if (FPos < n && FFmt[FPos] == '.') {
      ++FPos;
      prec = ReadNumber();
      prec.Present = true;  // "%.d" means precision 0
    }
    if (FPos >= n) RaiseInvalid(FFmt);
    const char type = UpCase(FFmt[FPos++]);
    if (std::string_view("DUXSFGENP").find(type) == std::string_view::npos) RaiseInvalid(FFmt);

    // A negative '*' width left-justifies; a negative '*' precision is no precision.
    if (width.Value < 0) {
      left = true;
      width.Value = -width.Value;
    }
    const std::int64_t precision = (prec.Present && prec.Value >= 0) ? prec.Value : -1;

    const TVarRec& arg = TakeArg();
    std::string text;
    switch (type) {
      case 'D':
      case 'U':
      case 'X':
        if (arg.VType() != TVarRec::Kind::Integer) RaiseInvalid(FFmt);
        text = IntegerText(type, arg, precision);
        break;
      case 'S':
        if (arg.VType() != TVarRec::Kind::String) RaiseInvalid(FFmt);
        text = arg.AsString();
        if (precision >= 0 && static_cast<std::size_t>(precision) < text.size()) {
          text.resize(static_cast<std::size_t>(precision));
        }
        break;
      case 'P': {
        if (arg.VType() != TVarRec::Kind::Pointer) RaiseInvalid(FFmt);
        text = UnsignedDigits(reinterpret_cast<std::uintptr_t>(arg.AsPointer()), 16);
        text.insert(0, 16 - std::min<std::size_t>(text.size(), 16), '0');
        break;
      }
      default:  // F G E N
        if (arg.VType() != TVarRec::Kind::Float) RaiseInvalid(FFmt);
        text = FloatText(type, arg.AsDouble(), precision);
        break;
    }
    if (width.Value > static_cast<std::int64_t>(text.size())) {
      const std::size_t pad = static_cast<std::size_t>(width.Value) - text.size();
      if (left) {
        text.append(pad, ' ');
      } else {
        text.insert(0, pad, ' ');
      }
    }
    return text;
  }

  void Append(std::string& out, const std::string& text) const {
    if (text.size() > kMaxResult - out.size()) RaiseInvalid(FFmt);
    out += text;
  }

  const std::string& FFmt;
  const TVarRec* FArgs;
  std::size_t FArgCount;
  std::size_t FNext = 0;
  std::size_t FPos = 0;
};

}  // namespace

std::string Format(const std::string& fmt, std::initializer_list<TVarRec> args) {
  return Formatter(fmt, args).Run();
}

// ---------------------------------------------------------------------------
// Integer conversion

std::string EscapePercent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string IntToStr(std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseInt(const std::string& s, std::int32_t& value) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= n) return false;  // no digits

  if (hex) {
    // Up to eight significant hex digits; the value wraps to 32 bits signed
    // ($FFFFFFFF is -1) and a sign applies afterwards.
    std::uint32_t v = 0;
    int significant = 0;
    for (; i < n; ++i) {
      const int digit = HexValue(s[i]);
      if (digit < 0) return false;
      if (significant == 0 && digit == 0) continue;  // leading zero
      if (++significant > 8) return false;
      v = (v << 4) | static_cast<std::uint32_t>(digit);
    }
    if (negative) v = 0u - v;
    value = static_cast<std::int32_t>(v);
    return true;
  }

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;  // |INT32_MIN|
  std::uint64_t v = 0;
  for (; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > kLimit) return false;
  }
  if (negative) {
    value = static_cast<std::int32_t>(-static_cast<std::int64_t>(v));
  } else {
    if (v >= kLimit) return false;
    value = static_cast<std::int32_t>(v);
  }
  return true;
}

}  // namespace

std::int32_t StrToInt(const std::string& s) {
  std::int32_t value = 0;
  if (!ParseInt(s, value)) throw EConvertError("'" + s + "' is not a valid integer value");
  return value;
}

bool TryStrToInt(const std::string& s, std::int32_t& value) {
  std::int32_t parsed = 0;
  if (!ParseInt(s, parsed)) return false;
  value = parsed;
  return true;
}
