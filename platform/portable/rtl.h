// The few run-time library pieces the serial component leans on: an
// exception base class, Format, integer <-> text conversion and the text of
// system error codes. They live in the global namespace so that the component
// reads the same as it would in Delphi.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  ~Exception() override;
  const std::string& Message() const noexcept;
  const char* what() const noexcept override;

 private:
  std::string FMessage;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// One argument of Format.
//
// Integers of any C++ integer type are kept as a 64-bit value together with
// two flags: whether the source type was unsigned and whether it was wider
// than 32 bits. The second flag decides how %u and %x show a negative value:
// a negative 32-bit value shows as its unsigned 32-bit value (-1 ->
// 4294967295 / FFFFFFFF), a negative 64-bit value as its unsigned 64-bit
// value. A plain char is a one-character string; signed char and unsigned
// char are integers. bool is refused at compile time rather than guessed at.
class TVarRec {
 public:
  enum class Kind { Integer, String, Float, Pointer };

  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TVarRec(T value)
      : FKind(Kind::Integer),
        FInt(static_cast<std::int64_t>(value)),
        FUnsigned(std::is_unsigned_v<T>),
        FWide(sizeof(T) > 4) {}

  template <std::floating_point T>
  TVarRec(T value)
      : FKind(Kind::Float), FFloat(static_cast<double>(value)) {}

  TVarRec(char value);
  TVarRec(const char* value);  // a null pointer is an empty string
  TVarRec(std::string value);
  TVarRec(std::string_view value);
  TVarRec(const void* value);
  TVarRec(std::nullptr_t);  // a nil pointer
  TVarRec(bool) = delete;

  Kind VType() const noexcept { return FKind; }
  std::int64_t AsInt64() const noexcept { return FInt; }
  bool IsUnsigned() const noexcept { return FUnsigned; }
  bool IsWide() const noexcept { return FWide; }
  double AsDouble() const noexcept { return FFloat; }
  const std::string& AsString() const noexcept { return FString; }
  const void* AsPointer() const noexcept { return FPointer; }

 private:
  Kind FKind;
  std::int64_t FInt = 0;
  bool FUnsigned = false;
  bool FWide = false;
  double FFloat = 0.0;
  std::string FString;
  const void* FPointer = nullptr;
};

// Delphi-style Format: %[index:][-][width][.precision]type with the types
// d u x s f g e n p (case-insensitive) and %% for a percent sign. Raises
// EConvertError for a malformed directive, an argument of the wrong kind or a
// missing argument. See rtl.cpp for the details.
std::string Format(const std::string& fmt, std::initializer_list<TVarRec> args);

// Text that Format gives back exactly as it is: every '%' doubled. For a
// name (a device path) that goes into a format. It lives beside Format, below
// the component, so that the component's messages and the programs that set
// a device name use the one rule.
std::string EscapePercent(const std::string& text);

std::string IntToStr(std::int64_t value);

// Decimal, or hexadecimal after '$', 'x', 'X', '0x' or '0X'; optional leading
// blanks and sign; nothing after the digits. Raises EConvertError
// "'<s>' is not a valid integer value" when the text is not a 32-bit integer.
std::int32_t StrToInt(const std::string& s);
bool TryStrToInt(const std::string& s, std::int32_t& value);

// The system's text for a Win32 error code, with its full stop and the
// "\r\n" that FormatMessage leaves at the end; empty for codes without one.
// On Windows it comes from the system's message table (in the user's
// language), elsewhere, and for codes the table lacks, from
// BuiltInMessageText.
std::string SystemMessageText(std::uint32_t code);

// Our own texts for the codes this library produces, worded as Windows (in
// English) words them, ending the same way; empty for other codes.
std::string BuiltInMessageText(std::uint32_t code);

// SystemMessageText without the trailing control characters, blanks and full
// stops: "Access is denied.\r\n" -> "Access is denied".
std::string SysErrorMessage(std::uint32_t code);
