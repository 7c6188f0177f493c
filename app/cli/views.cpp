// How received bytes and the device list are shown.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "cli.h"

namespace cli {

std::string TimeStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const long ms = long(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  // Only the main thread asks, so the shared result of localtime is safe.
  const std::tm* local = std::localtime(&seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local ? local->tm_hour : 0, local ? local->tm_min : 0,
                local ? local->tm_sec : 0, ms);
  return text;
}

std::string TextView::Feed(const std::string& bytes, const std::string& stamp) {
  std::string out;
  out.reserve(bytes.size() + 16);
  const std::string prefix = stamp.empty() ? std::string() : "[" + stamp + "] ";
  for (const char c : bytes) {
    // The LF of a CR LF pair, also when the CR came with the arrival before.
    if (lastWasCr_ && c == '\n') {
      lastWasCr_ = false;
      continue;
    }
    lastWasCr_ = c == '\r';
    if (atLineStart_) out += prefix;
    if (c == '\r' || c == '\n') {
      out += '\n';
      atLineStart_ = true;
    } else {
      out += c;
      atLineStart_ = false;
    }
  }
  return out;
}

std::string TextView::EndLine() {
  if (atLineStart_) return {};
  atLineStart_ = true;
  return "\n";
}

std::string HexView::Feed(const std::string& bytes, const std::string& stamp) {
  std::string out;
  for (const char c : bytes) {
    if (row_.empty()) rowStamp_ = stamp;
    row_ += c;
    if (row_.size() == 16) out += Flush();
  }
  return out;
}

std::string HexView::Flush() {
  if (row_.empty()) return {};
  const std::string text = Row();
  offset_ += row_.size();
  row_.clear();
  return text;
}

std::string HexView::Row() const {
  std::string line;
  if (!rowStamp_.empty()) line += "[" + rowStamp_ + "] ";
  char cell[24];
  std::snprintf(cell, sizeof cell, "%08llx  ", static_cast<unsigned long long>(offset_));
  line += cell;
  std::string ascii;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i < row_.size()) {
      const unsigned char b = static_cast<unsigned char>(row_[i]);
      std::snprintf(cell, sizeof cell, "%02x ", b);
      line += cell;
      ascii += b >= 0x20 && b < 0x7f ? char(b) : '.';
    } else {
      line += "   ";
    }
    if (i == 7) line += ' ';
  }
  return line + " |" + ascii + "|\n";
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0
// (a stray byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // the bounds of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string JsonString(const std::string& text) {
  // A device's strings come as the device gives them: a byte that is not
  // part of well-formed UTF-8 is written as the character of that number
  // (U+00XX), so that the output is always valid JSON and keeps the byte.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const unsigned char b = static_cast<unsigned char>(c);
    const std::size_t n = Utf8Length(text, i);
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b >= 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", b);
          out += esc;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace cli
