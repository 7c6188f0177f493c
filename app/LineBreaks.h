// Line breaks of received text.
//
// The receive pane shows the received bytes with every line break made
// uniform: a CR LF pair, a CR on its own and an LF on its own each count as
// one break. Applying that to the pane's whole text after every arrival
// would cost in proportion to the pane; applying it to each arrival alone
// gives the same text, because a text whose breaks are already uniform
// never ends in a lone CR: a CR at the end of one arrival has become CR LF,
// so an LF at the start of the next arrival is an LF on its own and makes a
// second break (an empty line), exactly as the whole-text rewrite does.
//
// The command-line tool differs here on purpose: its TextView (app/cli/
// cli.h) ends one line for a CR and an LF split across two arrivals, where
// the window shows two line ends. The window keeps the text it has always
// shown; the tool, whose output is read as a stream of lines, joins the pair.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace linebreaks {

// Every CR LF, lone CR and lone LF of Bytes becomes CR LF.
inline std::string Adjust(std::string_view Bytes) {
  std::string Out;
  Out.reserve(Bytes.size() + Bytes.size() / 16);
  for (std::size_t i = 0; i < Bytes.size(); ++i) {
    const char C = Bytes[i];
    if (C == '\r') {
      if (i + 1 < Bytes.size() && Bytes[i + 1] == '\n') ++i;
      Out += "\r\n";
    } else if (C == '\n') {
      Out += "\r\n";
    } else {
      Out += C;
    }
  }
  return Out;
}

// The pane's text for bytes whose breaks are uniform (CR LF): one character
// per byte (Latin-1), each CR LF one '\n', and NUL shown as U+2400 so that it
// neither cuts the text nor vanishes. A CR or LF outside a pair is taken as
// a break as well, so any input gives a well-formed pane text.
inline QString ToPaneText(std::string_view Adjusted) {
  QString Out;
  Out.reserve(qsizetype(Adjusted.size()));
  for (std::size_t i = 0; i < Adjusted.size(); ++i) {
    const unsigned char C = static_cast<unsigned char>(Adjusted[i]);
    if (C == '\r') {
      if (i + 1 < Adjusted.size() && Adjusted[i + 1] == '\n') ++i;
      Out += QChar('\n');
    } else if (C == '\n') {
      Out += QChar('\n');
    } else if (C == 0) {
      Out += QChar(0x2400);
    } else {
      Out += QChar(C);
    }
  }
  return Out;
}

// What the pane gains when Bytes arrive: ToPaneText(Adjust(Bytes)), in one
// pass over the bytes (a flood brings tens of MiB a second through here).
inline QString ArrivalText(std::string_view Bytes) {
  const std::size_t N = Bytes.size();
  QString Out(qsizetype(N), Qt::Uninitialized);
  QChar* const Begin = Out.data();
  QChar* D = Begin;
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned char C = static_cast<unsigned char>(Bytes[i]);
    if (C > '\r') {
      *D++ = QChar(C);
    } else if (C == '\r') {
      if (i + 1 < N && Bytes[i + 1] == '\n') ++i;
      *D++ = QChar('\n');
    } else if (C == 0) {
      *D++ = QChar(0x2400);
    } else {
      *D++ = QChar(C);  // LF is a break as it stands
    }
  }
  Out.truncate(D - Begin);
  return Out;
}

}  // namespace linebreaks
