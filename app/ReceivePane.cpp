#include "ReceivePane.h"

#include <QApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

void TReceivePane::Append(const QString& Text) {
  if (Text.isEmpty()) return;
  FPending += Text;
  StartFrame();
}

void TReceivePane::FlushPending() {
  TTextPane::FlushPending();
  if (FPending.isEmpty()) return;
  const QString Text = std::move(FPending);
  FPending.clear();
  QScrollBar* Bar = verticalScrollBar();
  const bool Following = Bar->value() >= Bar->maximum();
  AppendNow(Text);
  if (Following) Bar->setValue(Bar->maximum());
}

void TReceivePane::AppendNow(const QString& Text) {
  const qint64 Breaks = Text.count(QChar('\n'));
  // At the end (set, not moved there: moving lays out the paragraph it
  // starts from).
  QTextCursor Cursor(document());
  Cursor.setPosition(document()->characterCount() - 1);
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
    // Whole lines that begin and end within this arrival are joined into
    // paragraphs of their own, as a renewal would join them later: a flood
    // of short lines would cost a paragraph a line until then. The line
    // that was open ends in its paragraph, and the last line begins one.
    // The last lines stay paragraphs of their own: the view at the end
    // lays out the paragraphs it shows after every arrival, and a joined
    // paragraph is laid out whole.
    QString Joined = Text;
    const qsizetype FirstBreak = Text.indexOf(QChar('\n')), LastBreak = Text.lastIndexOf(QChar('\n'));
    bool Joins = false;
    int GroupChars = 0, GroupLines = 0;
    qint64 Line = 0;
    const qint64 JoinedLines = Breaks - UnjoinedTail;
    for (qsizetype Start = FirstBreak + 1; FirstBreak >= 0 && Start <= LastBreak && ++Line < JoinedLines;) {
      const qsizetype Break = Text.indexOf(QChar('\n'), Start);
      const int Length = int(Break - Start);
      if (GroupLines > 0 && GroupChars + 1 + Length <= PackChars() && GroupLines < PackLines()) {
        Joined[Start - 1] = QChar(QChar::LineSeparator);
        GroupChars += 1 + Length;
        ++GroupLines;
        Joins = true;
      } else {
        GroupChars = Length;
        GroupLines = 1;
      }
      Start = Break + 1;
    }
    if (!Joins) {
      Cursor.insertText(Text);
    } else {
      // A joined paragraph counts a row a line until it is laid out.
      Cursor.beginEditBlock();
      const int From = Cursor.position();
      Cursor.insertText(Joined);
      for (QTextBlock B = document()->findBlock(From); B.isValid(); B = B.next()) {
        const int Lines = int(B.text().count(QChar::LineSeparator)) + 1;
        if (Lines > 1) B.setLineCount(Lines);
      }
      Cursor.endEditBlock();
    }
    Added(Breaks);
    return;
  }

  Cursor.beginEditBlock();
  int Pieces = 0;
  qsizetype Pos = 0;
  while (Pos < Text.size()) {
    const qsizetype Break = Text.indexOf(QChar('\n'), Pos);
    const qsizetype LineEnd = Break < 0 ? Text.size() : Break;
    while (Pos < LineEnd) {
      if (Tail >= MaxPieceLength) {
        Cursor.block().setUserState(ContinuesInNextBlock);
        Cursor.insertBlock();
        ++Pieces;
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
  Added(Breaks, Pieces);
}

QString TReceivePane::TextBetween(int From, int To) const {
  QString Out;
  for (QTextBlock B = document()->findBlock(From); B.isValid() && B.position() <= To; B = B.next()) {
    const int Start = std::max(From, B.position());
    const int End = std::min(To, B.position() + B.length() - 1);
    if (End > Start) Out += B.text().mid(Start - B.position(), End - Start).replace(QChar::LineSeparator, QChar('\n'));
    // The paragraph's end lies inside the range: a line break, unless the
    // paragraph is a piece of a longer line.
    if (B.position() + B.length() - 1 < To && B.userState() != ContinuesInNextBlock) Out += QChar('\n');
  }
  return Out;
}

QString TReceivePane::ShownText() const {
  Settle();
  return TextBetween(0, document()->characterCount() - 1);
}

QMimeData* TReceivePane::createMimeDataFromSelection() const {
  Settle();
  const QTextCursor C = textCursor();
  if (!C.hasSelection()) return QPlainTextEdit::createMimeDataFromSelection();
  auto* Data = new QMimeData;
  Data->setText(TextBetween(C.selectionStart(), C.selectionEnd()));
  return Data;
}

void TReceivePane::mouseDoubleClickEvent(QMouseEvent* Event) {
  TTextPane::mouseDoubleClickEvent(Event);
  FDoubleClick.start();
  FDoubleClickAt = Event->position().toPoint();
}

void TReceivePane::mousePressEvent(QMouseEvent* Event) {
  const bool Triple =
      Event->button() == Qt::LeftButton && FDoubleClick.isValid() &&
      FDoubleClick.elapsed() < QApplication::doubleClickInterval() &&
      (Event->position().toPoint() - FDoubleClickAt).manhattanLength() < QApplication::startDragDistance();
  TTextPane::mousePressEvent(Event);
  if (!Triple) return;
  FDoubleClick.invalidate();
  // A triple click selects the paragraph with its break; where old lines
  // were joined into one paragraph, select the line under the mouse alone,
  // with its break, as it was selected before the lines were joined.
  const int At = cursorForPosition(Event->position().toPoint()).position();
  const QTextBlock B = document()->findBlock(At);
  const QString Text = B.text();
  if (!Text.contains(QChar::LineSeparator)) return;
  const int Offset = At - B.position();
  const int Start = Offset == 0 ? 0 : int(Text.lastIndexOf(QChar::LineSeparator, Offset - 1)) + 1;
  const int Break = int(Text.indexOf(QChar::LineSeparator, Offset));
  int End = B.position() + (Break < 0 ? int(Text.size()) : Break) + 1;
  End = std::min(End, document()->characterCount() - 1);
  QTextCursor C(document());
  C.setPosition(B.position() + Start);
  C.setPosition(End, QTextCursor::KeepAnchor);
  setTextCursor(C);
}
