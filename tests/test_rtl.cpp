// Format, StrToInt/IntToStr and the system error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rtl.h"

using namespace std::string_literals;

namespace {

// bool has no obvious Format meaning, so it must not silently become an integer.
static_assert(!std::is_constructible_v<TVarRec, bool>);
// Both char and int* convert implicitly to bool, so whatever keeps bool out of TVarRec must not
// take these two with it. They need constructors of their own, since character and pointer
// arguments are passed to Format throughout the tests below.
static_assert(std::is_constructible_v<TVarRec, char>);
static_assert(std::is_constructible_v<TVarRec, int*>);

// Quotes the complete format text, not just the directive that failed. Joining std::string objects
// keeps embedded NULs, which the rows with "a\0%d" depend on.
std::string Invalid(const std::string& fmt) { return "Format '" + fmt + "' invalid or incompatible with argument"; }
std::string NoArgument(const std::string& fmt) { return "No argument for format '" + fmt + "'"; }

// Runs Format and reports the outcome as text: the result, or "raised: <message>"
// for EConvertError. Any other exception escapes and fails the test.
std::string Outcome(const std::string& fmt, std::initializer_list<TVarRec> args) {
  // The list refers to temporaries made in the caller's braces. They live until the end of the
  // full expression containing the call, so they outlast this use.
  try {
    return Format(fmt, args);
  } catch (const EConvertError& e) {
    return "raised: " + e.Message();
  }
}

// Got is computed while the table is being built. An exception from a direct Format call therefore
// ends the test before any row is compared, which is why rows that expect an error go through
// Outcome.
struct FormatCase {
  const char* Label;
  std::string Got;
  std::string Expected;
};

// Uses EXPECT, so one bad row does not hide those after it. The failing source line is the same
// for every row, and the label is what tells them apart.
void CheckTable(const std::vector<FormatCase>& table) {
  for (const FormatCase& c : table) EXPECT_EQ(c.Got, c.Expected) << c.Label;
}

// Text and numbers are told apart by C++ type: std::int8_t and std::uint8_t format as numbers,
// although they are character types, while plain char is text. The address of local changes from
// run to run, so only its length is checked: 16 hex digits, the same as for nullptr.
TEST(Format, AcceptsEveryArgumentType) {
  int local = 0;
  // A null char* counts as empty text, giving "[]", whereas the bare nullptr further down is a
  // pointer argument for %p.
  const char* nullText = nullptr;
  char mutableText[] = "mut";
  CheckTable({
      {"unsigned", Format("%d", {5u}), "5"},
      {"int", Format("%d", {5}), "5"},
      {"int64", Format("%d", {std::int64_t{5}}), "5"},
      {"uint32", Format("%d", {std::uint32_t{5}}), "5"},
      {"int8 is a number", Format("%d", {std::int8_t{-5}}), "-5"},
      {"uint8 is a number", Format("%d", {std::uint8_t{200}}), "200"},
      {"short", Format("%d", {short{-7}}), "-7"},
      {"long long", Format("%d", {-7LL}), "-7"},
      {"char is a string", Format("%s", {'c'}), "c"},
      {"std::string", Format("%s", {std::string("x")}), "x"},
      {"literal", Format("%s", {"x"}), "x"},
      {"string_view", Format("%s", {std::string_view("view")}), "view"},
      {"char*", Format("%s", {mutableText}), "mut"},
      {"null char*", Format("[%s]", {nullText}), "[]"},
      {"float", Format("%f", {0.5f}), "0.50"},
      {"long double", Format("%f", {0.25L}), "0.25"},
      {"nullptr", Format("%p", {nullptr}), "0000000000000000"},
      {"pointer", Format("%p", {static_cast<const void*>(&local)}).size() == 16 ? "16"s : "wrong", "16"},
      {"mixed list", Format("%d %s %s %.1f", {1, "two", 'c', 4.0}), "1 two c 4.0"},
  });
}

// Precision is the minimum number of digits and does not count the sign; width then pads the
// finished text with spaces. For "%5.3d" and -7 the digits become 007, the sign makes -007, and
// one space brings it to five characters. Neither ever cuts a number short. The int64 minimum
// needs care because its magnitude, 9223372036854775808, does not fit in a signed 64-bit integer.
TEST(Format, Integers) {
  // %u and %x depend on the argument's type as well as its value. -1 as int or int8 wraps at 32
  // bits to 4294967295, but as int64 it wraps at 64 bits to 18446744073709551615. %d must also
  // know about signedness, or the uint64 maximum would print as -1. Hex digits come out in upper
  // case for both %x and %X.
  CheckTable({
      {"d", Format("%d", {42}), "42"},
      {"d negative", Format("%d", {-42}), "-42"},
      {"d upper-case letter", Format("%D", {42}), "42"},
      {"d int64 min", Format("%d", {std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808"},
      {"d uint64 max", Format("%d", {std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615"},
      {"d precision pads digits", Format("%.3d", {7}), "007"},
      {"d precision keeps sign first", Format("%.3d", {-5}), "-005"},
      {"d precision shorter than value", Format("%.2d", {12345}), "12345"},
      {"d precision zero", Format("%.0d", {0}), "0"},
      {"d width", Format("%5d", {42}), "   42"},
      {"d width too small", Format("%1d", {-42}), "-42"},
      {"d left", Format("%-5d|", {42}), "42   |"},
      {"d width and precision", Format("%5.3d", {-7}), " -007"},
      {"u", Format("%u", {42}), "42"},
      {"u negative 32-bit", Format("%u", {-1}), "4294967295"},
      {"u negative int8", Format("%u", {std::int8_t{-1}}), "4294967295"},
      {"u negative 64-bit", Format("%u", {std::int64_t{-1}}), "18446744073709551615"},
      {"u precision", Format("%.4u", {42u}), "0042"},
      {"x", Format("%x", {255}), "FF"},
      {"x lower-case letter", Format("%x", {0xabcdu}), "ABCD"},
      {"X", Format("%X", {0xabcdu}), "ABCD"},
      {"x negative 32-bit", Format("%x", {-1}), "FFFFFFFF"},
      {"x int32 min", Format("%x", {std::numeric_limits<std::int32_t>::min()}), "80000000"},
      {"x negative 64-bit", Format("%x", {std::int64_t{-2}}), "FFFFFFFFFFFFFFFE"},
      {"x precision", Format("%.4x", {255}), "00FF"},
      {"x width", Format("%4x|%-4x|", {10, 11}), "   A|B   |"},
      {"x zero", Format("%x", {0}), "0"},
  });
}

// For strings, precision is a maximum and is applied before the width: "%4.2s" cuts "abcdef" to
// "ab" and then pads it to "  ab". NULs and bytes above 0x7F pass through unchanged, both in the
// format and in the arguments.
TEST(Format, StringsAndBytes) {
  // The explicit length keeps all three bytes; the constructor taking only a pointer would stop at
  // the NUL. The s suffix on the literals below does the same job.
  const std::string withNul("a\0b", 3);
  CheckTable({
      {"s", Format("%s", {"abc"}), "abc"},
      {"S", Format("%S", {"abc"}), "abc"},
      {"s precision truncates", Format("%.2s", {"abc"}), "ab"},
      {"s precision zero", Format("[%.0s]", {"abc"}), "[]"},
      {"s precision longer than text", Format("%.9s", {"abc"}), "abc"},
      {"s width", Format("%5s", {"ab"}), "   ab"},
      {"s left", Format("%-5s|", {"ab"}), "ab   |"},
      {"s width after truncation", Format("%4.2s|", {"abcdef"}), "  ab|"},
      {"s empty", Format("[%s]", {""}), "[]"},
      {"NUL in argument", Format("<%s>", {withNul}), "<a\0b>"s},
      {"NUL in format text", Format("x\0%s\0y"s, {"z"}), "x\0z\0y"s},
      {"high bytes", Format("\x80%s\xff", {"\xfe\x01"}), "\x80\xfe\x01\xff"},
      {"percent", Format("%%", {}), "%"},
      {"percent among text", Format("100%% of %d", {3}), "100% of 3"},
      {"no directives", Format("plain text", {}), "plain text"},
      {"empty format", Format("", {}), ""},
      {"pointer", Format("%p", {reinterpret_cast<const void*>(std::uintptr_t{0x1234ABCD})}), "000000001234ABCD"},
      {"pointer width", Format("%18p", {nullptr}), "  0000000000000000"},
  });
}

// Rounding looks at the exact binary value and sends true halves away from zero. 0.125 is exact,
// so two decimals give 0.13, while 1.005 is stored slightly below its decimal form and gives 1.00.
// The sign is decided after rounding, so -0.04 to one decimal is 0.0. Grouping for %n also follows
// rounding: 999999.5 becomes 1,000,000, with a second comma.
TEST(Format, Floats) {
  // Infinities and NaN print as bare words, whichever float directive is used.
  const double inf = std::numeric_limits<double>::infinity();
  // For %e and %g, precision counts significant digits, not decimals: "%.3e" turns -0.00123 into
  // -1.23E-003, and one digit turns 2.5 into 3E+000. %g goes scientific when the integer part has
  // more digits than the precision, so 1234 is 1.23E3 at three digits but 1234 at four. The
  // exponent has at least three digits and a sign in %e, but no padding or plus sign in %g. Both
  // default to 15 digits.
  CheckTable({
      {"f default precision", Format("%f", {3.14159}), "3.14"},
      {"f precision", Format("%.3f", {3.14159}), "3.142"},
      {"f precision zero", Format("%.0f", {3.7}), "4"},
      {"f negative", Format("%f", {-1.5}), "-1.50"},
      {"f half rounds away from zero", Format("%.2f", {0.125}), "0.13"},
      {"f negative half", Format("%.0f", {-2.5}), "-3"},
      {"f rounds the exact binary value", Format("%.2f", {1.005}), "1.00"},
      {"f carry into new digit", Format("%.2f", {9.999}), "10.00"},
      {"f rounds to zero without sign", Format("%.1f", {-0.04}), "0.0"},
      {"f zero", Format("%f", {0.0}), "0.00"},
      {"f small", Format("%.3f", {0.0005}), "0.001"},
      {"f large", Format("%.1f", {123456789012.0}), "123456789012.0"},
      {"f precision clamped to 18", Format("%.25f", {0.1}), "0.100000000000000006"},
      {"f width", Format("%8.2f", {3.14159}), "    3.14"},
      {"f left", Format("%-8.1f|", {-2.0}), "-2.0    |"},
      {"F", Format("%F", {1.0}), "1.00"},
      {"n thousands", Format("%n", {1234567.891}), "1,234,567.89"},
      {"n negative", Format("%n", {-1234.5}), "-1,234.50"},
      {"n small", Format("%n", {999.0}), "999.00"},
      {"n carry adds a group", Format("%.0n", {999999.5}), "1,000,000"},
      {"g", Format("%g", {0.1}), "0.1"},
      {"g integer", Format("%g", {123456.0}), "123456"},
      {"g third", Format("%g", {1.0 / 3.0}), "0.333333333333333"},
      {"g zero", Format("%g", {0.0}), "0"},
      {"g negative", Format("%g", {-2.5}), "-2.5"},
      {"g large goes scientific", Format("%g", {1e20}), "1E20"},
      {"g tiny goes scientific", Format("%g", {1.5e-6}), "1.5E-6"},
      {"g smallest fixed", Format("%g", {0.0001}), "0.0001"},
      {"g precision", Format("%.3g", {1234.0}), "1.23E3"},
      {"g precision fits", Format("%.4g", {1234.0}), "1234"},
      {"e", Format("%e", {1000.0}), "1.00000000000000E+003"},
      {"e precision", Format("%.3e", {-0.00123}), "-1.23E-003"},
      {"e zero", Format("%.2e", {0.0}), "0.0E+000"},
      {"e one digit", Format("%.1e", {2.5}), "3E+000"},
      {"E big exponent", Format("%.2E", {1.5e300}), "1.5E+300"},
      {"nan", Format("%f", {std::nan("")}), "NAN"},
      {"inf", Format("%g", {inf}), "INF"},
      {"-inf", Format("%e", {-inf}), "-INF"},
  });
}

// An explicit index also moves the position for later directives: "%1:s %s" over a, b, c gives "b
// c", and "%0:s%0:s%s" gives "aab". Indexes count from zero.
TEST(Format, IndexAndStar) {
  // A star takes the next argument before the value is fetched. In "%*:s" with 2, "a", "b" the
  // star reads 2, which then selects argument 2, "b". A width of -4 means left-justified in 4
  // columns, and a negative precision means none was given. The last row shows that a width of
  // exactly 1000000 is still accepted; the error table rejects 1000001.
  CheckTable({
      {"index", Format("%1:s %0:s", {"a", "b"}), "b a"},
      {"index then continue", Format("%1:s %s", {"a", "b", "c"}), "b c"},
      {"index repeats", Format("%0:s%0:s%s", {"a", "b"}), "aab"},
      {"index with width", Format("%1:-3d|", {1, 2}), "2  |"},
      {"star width", Format("%*d", {5, 42}), "   42"},
      {"star width left", Format("%-*d|", {4, 7}), "7   |"},
      {"negative star width left-justifies", Format("%*d|", {-4, 7}), "7   |"},
      {"star precision", Format("%.*d", {3, 7}), "007"},
      {"negative star precision is none", Format("%.*s", {-1, "abc"}), "abc"},
      {"star width and precision", Format("%*.*f", {7, 1, 2.25}), "    2.3"},
      {"star index", Format("%*:s", {2, "a", "b"}), "b"},
      {"unused arguments", Format("abc", {1, "x"}), "abc"},
      {"trailing arguments", Format("%d", {1, 2, 3}), "1"},
      {"width at the cap", std::to_string(Format("%1000000d", {1}).size()), "1000000"},
  });
}

// Argument kinds are matched strictly: %d refuses 1.5 and %f refuses 5, with no conversion either
// way. A missing argument has a different message from a wrong one. In "%1:s%s" with two
// arguments, the first directive uses argument 1, so the second looks for argument 2 and finds
// none.
TEST(Format, Errors) {
  // Fmt only labels the row, and some rows add a note to it, so it is not always the text passed
  // to Format.
  struct ErrorCase {
    std::string Fmt;
    std::string Got;
    std::string Expected;
  };
  // The star row with the uint64 maximum needs a range check before any narrowing. Cut down to a
  // signed integer it would be -1, which is a valid left-justified width.
  const std::vector<ErrorCase> table = {
      {"%d", Outcome("%d", {"x"}), Invalid("%d")},
      {"%d", Outcome("%d", {1.5}), Invalid("%d")},
      {"%d", Outcome("%d", {nullptr}), Invalid("%d")},
      {"%u", Outcome("%u", {'c'}), Invalid("%u")},
      {"%x", Outcome("%x", {"1"}), Invalid("%x")},
      {"%s", Outcome("%s", {5}), Invalid("%s")},
      {"%s", Outcome("%s", {1.0}), Invalid("%s")},
      {"%f", Outcome("%f", {"x"}), Invalid("%f")},
      {"%f", Outcome("%f", {5}), Invalid("%f")},
      {"%p", Outcome("%p", {5}), Invalid("%p")},
      {"%d", Outcome("%d", {}), NoArgument("%d")},
      {"%s %s", Outcome("%s %s", {"a"}), NoArgument("%s %s")},
      {"%2:d", Outcome("%2:d", {1, 2}), NoArgument("%2:d")},
      {"%1:s%s", Outcome("%1:s%s", {"a", "b"}), NoArgument("%1:s%s")},
      {"%q", Outcome("%q", {1}), Invalid("%q")},
      {"%5%", Outcome("%5%", {1}), Invalid("%5%")},
      {"abc%", Outcome("abc%", {1}), Invalid("abc%")},
      {"%*d string width", Outcome("%*d", {"x", 1}), Invalid("%*d")},
      {"%*d", Outcome("%*d", {5}), NoArgument("%*d")},
      {"%1000001d", Outcome("%1000001d", {1}), Invalid("%1000001d")},
      {"%.1000001d", Outcome("%.1000001d", {1}), Invalid("%.1000001d")},
      {"%*d star over cap", Outcome("%*d", {1000001, 1}), Invalid("%*d")},
      {"%*d star below -cap", Outcome("%*d", {-1000001, 1}), Invalid("%*d")},
      {"%*d huge unsigned star", Outcome("%*d", {std::numeric_limits<std::uint64_t>::max(), 1}), Invalid("%*d")},
      {"%*:d negative index", Outcome("%*:d", {-1, 1}), Invalid("%*:d")},
      {"NUL in message", Outcome("a\0%d"s, {"x"}), Invalid("a\0%d"s)},
  };
  // The prefix is added here, so a format that succeeds cannot match by returning text equal to
  // the message.
  for (const ErrorCase& c : table) EXPECT_EQ(c.Got, "raised: " + c.Expected) << c.Fmt;
}

TEST(Format, ErrorsAreEConvertErrorAndException) {
  // Catching the base class shows that callers who handle only Exception also receive conversion
  // errors.
  try {
    Format("%d", {"x"});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The pointer form of dynamic_cast yields null on a mismatch, so a plain Exception would fail
    // here instead of passing as an error of the right kind.
    EXPECT_NE(dynamic_cast<const EConvertError*>(&e), nullptr);
    EXPECT_STREQ(e.what(), Invalid("%d").c_str());
    EXPECT_EQ(e.Message(), Invalid("%d"));
  }
}

// Formats a user could type into the test tool: each has a definite outcome
// and none may crash, overflow or read past the end.
TEST(Format, HostileFormats) {
  // Far more digits than any integer type holds. The parser must notice the excess while it
  // accumulates, because a wrapped value could land inside the allowed range.
  const std::string nines(5000, '9');
  // The order of steps shows in which message appears. "%*" with no arguments reports a missing
  // argument, because the star is resolved before the absent type letter is noticed. "%.*" with
  // one argument satisfies its star and then fails as invalid. If a later directive fails, the
  // text already produced is dropped: "%s%s%s" with one argument yields only the error. The \xff
  // row matters where char is signed, since the type letter is then negative.
  const std::vector<FormatCase> table = {
      {"lone percent", Outcome("%", {1}), "raised: " + Invalid("%")},
      {"huge width", Outcome("%999999999d", {1}), "raised: " + Invalid("%999999999d")},
      {"thousands of digits", Outcome("%" + nines + "d", {1}), "raised: " + Invalid("%" + nines + "d")},
      {"huge index", Outcome("%" + nines + ":d", {1}), "raised: " + Invalid("%" + nines + ":d")},
      {"star with a string", Outcome("%*d", {"x", 1}), "raised: " + Invalid("%*d")},
      {"more directives than arguments", Outcome("%s%s%s", {"a"}), "raised: " + NoArgument("%s%s%s")},
      {"dangling minus", Outcome("%-", {1}), "raised: " + Invalid("%-")},
      {"dangling index", Outcome("%1:", {1, 2}), "raised: " + Invalid("%1:")},
      {"dangling dot", Outcome("%.", {1}), "raised: " + Invalid("%.")},
      {"dangling star", Outcome("%.*", {1}), "raised: " + Invalid("%.*")},
      {"star without argument", Outcome("%*", {}), "raised: " + NoArgument("%*")},
      {"empty index", Outcome("%:d", {1}), "raised: " + Invalid("%:d")},
      {"NUL as type", Outcome("%\0d"s, {1}), "raised: " + Invalid("%\0d"s)},
      {"high byte as type", Outcome("%\xff", {1}), "raised: " + Invalid("%\xff")},
      {"NUL before directive", Outcome("a\0%d"s, {1}), "a\0" "1"s},
      {"minus after width", Outcome("%5-d", {1}), "raised: " + Invalid("%5-d")},
      {"dot without digits", Outcome("%.d", {0}), "0"},
  };
  CheckTable(table);
}

TEST(Format, ResultSizeIsCapped) {
  // Each directive is within the width cap, but together they would make a
  // result of 70 MB.
  std::string fmt;
  // The 0: index makes all 70 directives reuse the single argument. Without it the second
  // directive would raise the missing-argument error, and the size cap would not be reached.
  for (int i = 0; i < 70; ++i) fmt += "%0:1000000d";
  EXPECT_EQ(Outcome(fmt, {1}), "raised: " + Invalid(fmt));
}

// Random formats from a fixed seed: Format must either succeed or raise
// EConvertError with one of its two messages, and text without '%' comes back
// unchanged.
TEST(Format, RandomFormatsNeverMisbehave) {
  // A lone % appears three times among the 32 pieces to make directives more frequent.
  // Neighbouring pieces can join, so 12 followed by 999 reads as the number 12999, and 1000001 is
  // just above the width cap.
  static const char* const kPieces[] = {
      "%", "%", "%", "%%", "d", "u", "x", "s", "f", "g", "e", "n", "p", "D", "S", "X", "*", ":",
      "-", ".", "0", "1", "2", "7", "12", "999", "99999", "1000001", "a", " ", "\xff", "q",
  };
  // The standard fixes the output of mt19937 but not the algorithm of uniform_int_distribution, so
  // different standard libraries may build different formats from this seed. Checks in the loop
  // must hold for any format, not for particular ones.
  std::mt19937 rng(20240611u);
  // The upper bound is inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pieceDist(0, std::size(kPieces) - 1);
  // Zero pieces is possible and gives the empty format.
  std::uniform_int_distribution<int> lengthDist(0, 12);
  std::uniform_int_distribution<int> argSetDist(0, 4);
  const int local = 0;
  int succeeded = 0;
  int raised = 0;
  for (int iter = 0; iter < 5000; ++iter) {
    std::string fmt;
    const int pieces = lengthDist(rng);
    for (int i = 0; i < pieces; ++i) {
      fmt += kPieces[pieceDist(rng)];
      // Roughly one piece in fifty is followed by a NUL. It is appended as a char, because
      // appending it as a C string would add nothing.
      if (rng() % 50 == 0) fmt += '\0';
    }
    try {
      std::string result;
      // The sets range from no arguments to mixed types. The last one, eight integers of 2, gives
      // stars usable widths, precisions and indexes, so that longer directives can get past their
      // star arguments.
      switch (argSetDist(rng)) {
        case 0: result = Format(fmt, {}); break;
        case 1: result = Format(fmt, {3, "abc"}); break;
        case 2: result = Format(fmt, {-1, 2.5, "xyz", &local, 7u}); break;
        case 3: result = Format(fmt, {1.25, 'c', std::int64_t{-9}, nullptr}); break;
        default: result = Format(fmt, {2, 2, 2, 2, 2, 2, 2, 2}); break;
      }
      if (fmt.find('%') == std::string::npos) {
        EXPECT_EQ(result, fmt);
      }
      ++succeeded;
    } catch (const EConvertError& e) {
      // Both messages are rebuilt from the full format and compared as std::string, so a message
      // cut off at a NUL would be caught.
      if (e.Message() != Invalid(fmt) && e.Message() != NoArgument(fmt)) {
        ADD_FAILURE() << "unexpected message: " << e.Message();
      }
      ++raised;
    }
    // Anything else thrown escapes and fails the test.
  }
  // The generator must exercise both outcomes, or the loop proves little.
  EXPECT_GT(succeeded, 500);
  // Every pass that reaches this point raised exactly one counter, so the two add up to 5000 and
  // each must exceed a tenth of the runs. Changing the pieces or argument sets can shift this
  // balance.
  EXPECT_GT(raised, 500);
}

// The parameter is 64-bit. The minimum is included because negating it overflows, so a conversion
// cannot simply print a minus sign and the negated value.
TEST(IntToStr, Values) {
  const struct {
    std::int64_t Value;
    const char* Expected;
  } table[] = {
      {0, "0"},
      {-1, "-1"},
      {65, "65"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : table) EXPECT_EQ(IntToStr(c.Value), c.Expected) << c.Value;
}

// Hex input may fill all 32 bits and is then read as two's complement: $FFFFFFFF is -1. A minus
// sign is applied after that, so -$FFFFFFFF is 1. Decimal input is held to the signed range
// instead. Blanks and tabs may come before the number, and a sign must come before the hex prefix.
TEST(StrToInt, AcceptsDelphiSyntax) {
  const struct {
    const char* Text;
    std::int32_t Expected;
  } table[] = {
      {"65", 65},
      {"255", 255},
      {"256", 256},
      {"0", 0},
      {"007", 7},
      {"-1", -1},
      {"-0", 0},
      {"$41", 65},
      {"$ff", 255},
      {"0x41", 65},
      {"0X41", 65},
      {"x41", 65},
      {"X41", 65},
      {"  7", 7},
      {"\t 7", 7},
      {"+7", 7},
      {"-$41", -65},
      {"+0x10", 16},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", std::numeric_limits<std::int32_t>::min()},
      {"$FFFFFFFF", -1},
      {"$000000041", 65},  // leading zeros are not significant digits
      {"-$FFFFFFFF", 1},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.Text);
    // The exception is caught per row, so an unexpected rejection is reported with its text and
    // the remaining rows still run.
    try {
      EXPECT_EQ(StrToInt(c.Text), c.Expected);
    } catch (const EConvertError& e) {
      ADD_FAILURE() << e.Message();
    }
    // No row expects 12345, so a TryStrToInt that returns true without storing a result is
    // noticed.
    std::int32_t value = 12345;
    EXPECT_TRUE(TryStrToInt(c.Text, value));
    EXPECT_EQ(value, c.Expected);
  }
}

// These are the limits of the accepted syntax: trailing blanks, a second sign or prefix, a sign
// after the prefix, and a prefix or sign without digits all fail. $100000000 has nine significant
// hex digits, one more than 32 bits can hold. The twenty nines exceed even 64 bits, so overflow
// has to be detected while digits are still being read.
TEST(StrToInt, RejectsWithMessage) {
  // The strings are std::string so that the entry with a NUL keeps its tail. That literal is split
  // in two because "\05" would be read as a single octal escape.
  const std::string table[] = {
      "abc", "", "65 ", " ", "2147483648", "-2147483649", "$", "0x", "x", "-", "+", "$100000000",
      "1e3", "--1", "+-1", "$-41", "0x0x1", "$G", "12a", "99999999999999999999", "6\0" "5"s, "\xff",
  };
  for (const std::string& text : table) {
    SCOPED_TRACE(text);
    try {
      const std::int32_t v = StrToInt(text);
      ADD_FAILURE() << "accepted as " << v;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + text + "' is not a valid integer value");
    }
    // Only the return value is checked after a failure; the test makes no promise about what value
    // then holds.
    std::int32_t value = 0;
    EXPECT_FALSE(TryStrToInt(text, value));
  }
}

TEST(StrToInt, RoundTripsIntToStr) {
  // Each value widens to 64 bits for IntToStr and must come back within 32, including both ends of
  // the range.
  for (std::int32_t v : {std::numeric_limits<std::int32_t>::min(), -65536, -1, 0, 1, 99999, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(StrToInt(IntToStr(v)), v);
  }
}

TEST(SysErrorMessage, WindowsWording) {
  // The texts are stored without their ending; the loop adds the full stop and line break that the
  // raw messages carry.
  const struct {
    std::uint32_t Code;
    const char* Text;
  } table[] = {
      {0, "The operation completed successfully"},
      {1, "Incorrect function"},
      {2, "The system cannot find the file specified"},
      {3, "The system cannot find the path specified"},
      {4, "The system cannot open the file"},
      {5, "Access is denied"},
      {6, "The handle is invalid"},
      {8, "Not enough memory resources are available to process this command"},
      {13, "The data is invalid"},
      {21, "The device is not ready"},
      {22, "The device does not recognize the command"},
      {31, "A device attached to the system is not functioning"},
      {32, "The process cannot access the file because it is being used by another process"},
      {50, "The request is not supported"},
      {87, "The parameter is incorrect"},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request"},
      {996, "Overlapped I/O event is not in a signaled state"},
      {997, "Overlapped I/O operation is in progress"},
      {1117, "The request could not be performed because of an I/O device error"},
      {1167, "The device is not connected"},
      {1460, "This operation returned because the timeout period expired"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(BuiltInMessageText(c.Code), std::string(c.Text) + ".\r\n");
    // The system has a text for each of them (on Windows its own, in the
    // user's language), and SysErrorMessage gives it without its ending.
    const std::string text = SystemMessageText(c.Code);
    // ASSERT is needed because for a text shorter than two characters size() - 2 would wrap around
    // and substr would throw. A failure here ends the whole test, not just this row.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const std::string bare = SysErrorMessage(c.Code);
    EXPECT_FALSE(bare.empty());
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test
    // that does not search the rest of the text.
    EXPECT_EQ(text.rfind(bare, 0), 0u) << text;
    EXPECT_NE(bare.back(), '.');
#ifndef _WIN32
    EXPECT_EQ(text, BuiltInMessageText(c.Code));  // no other table here
#endif
  }
}

TEST(SysErrorMessage, UnknownCodesAreEmpty) {
  // Code 7 is checked against the built-in table alone, because Windows has a message of its own
  // for it. The other two codes are looked up through all three functions.
  for (std::uint32_t code : {7u, 12345u, 0xFFFFFFFFu}) {
    EXPECT_EQ(BuiltInMessageText(code), "") << code;
  }
  for (std::uint32_t code : {12345u, 0xFFFFFFFFu}) {  // unknown to Windows too
    EXPECT_EQ(SystemMessageText(code), "") << code;
    EXPECT_EQ(SysErrorMessage(code), "") << code;
  }
}

}  // namespace
