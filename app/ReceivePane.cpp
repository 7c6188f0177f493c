#include "ReceivePane.h"

#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {

// userState of a paragraph that is a piece of a longer line.
constexpr int ContinuesInNextBlock = 1;

}  // namespace

void TReceivePane::Append(const QString& Text) {
  if (Text.isEmpty()) return;
  QTextCursor Cursor(document());
  Cursor.movePosition(QTextCursor::End);
  qsizetype Tail = Cursor.block().length() - 1;  // characters in the last paragraph

  // The usual case: no line gets too long; the text goes in as it is.
  qsizetype Longest = 0, Run = Tail;
  for (const QChar C : Text) {
    if (C == QChar('\n')) {
      Longest = std::max(Longest, Run);
      Run = 0;
    } else {
      ++Run;
    }
  }
  Longest = std::max(Longest, Run);
  if (Longest <= MaxPieceLength) {
    Cursor.insertText(Text);
    return;
  }

  Cursor.beginEditBlock();
  qsizetype Pos = 0;
  while (Pos < Text.size()) {
    const qsizetype Break = Text.indexOf(QChar('\n'), Pos);
    const qsizetype LineEnd = Break < 0 ? Text.size() : Break;
    while (Pos < LineEnd) {
      if (Tail >= MaxPieceLength) {
        Cursor.block().setUserState(ContinuesInNextBlock);
        Cursor.insertBlock();
        Tail = 0;
      }
      const qsizetype Take = std::min(MaxPieceLength - Tail, LineEnd - Pos);
      Cursor.insertText(Text.mid(Pos, Take));
      Pos += Take;
      Tail += Take;
    }
    if (Break >= 0) {
      Cursor.insertBlock();
      Tail = 0;
      Pos = Break + 1;
    }
  }
  Cursor.endEditBlock();
}

QString TReceivePane::TextBetween(int From, int To) const {
  QString Out;
  for (QTextBlock B = document()->findBlock(From); B.isValid() && B.position() <= To; B = B.next()) {
    const int Start = std::max(From, B.position());
    const int End = std::min(To, B.position() + B.length() - 1);
    if (End > Start) Out += B.text().mid(Start - B.position(), End - Start);
    // The paragraph's end lies inside the range: a line break, unless the
    // paragraph is a piece of a longer line.
    if (B.position() + B.length() - 1 < To && B.userState() != ContinuesInNextBlock) Out += QChar('\n');
  }
  return Out;
}

QString TReceivePane::ShownText() const { return TextBetween(0, document()->characterCount() - 1); }

QMimeData* TReceivePane::createMimeDataFromSelection() const {
  const QTextCursor C = textCursor();
  if (!C.hasSelection()) return QPlainTextEdit::createMimeDataFromSelection();
  auto* Data = new QMimeData;
  Data->setText(TextBetween(C.selectionStart(), C.selectionEnd()));
  return Data;
}
