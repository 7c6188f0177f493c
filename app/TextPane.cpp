#include "TextPane.h"

#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <limits>
#include <vector>

namespace {

constexpr QChar LineSeparator(QChar::LineSeparator);
constexpr QChar ParagraphSeparator(QChar::ParagraphSeparator);

qint64 SizeFromEnvironment(const char* Name, qint64 Default, qint64 Least) {
  QByteArray Value = qgetenv(Name).trimmed().toUpper();
  if (Value.isEmpty()) return Default;
  qint64 Scale = 1;
  if (Value.endsWith('K')) Scale = qint64(1) << 10;
  if (Value.endsWith('M')) Scale = qint64(1) << 20;
  if (Scale != 1) Value.chop(1);
  bool Ok = false;
  const qint64 N = Value.toLongLong(&Ok);
  if (!Ok || N <= 0 || N > std::numeric_limits<int>::max() / Scale) {
    qWarning("%s=%s is not a number of lines or characters; using %lld", Name, qgetenv(Name).constData(),
             static_cast<long long>(Default));
    return Default;
  }
  return std::max(N * Scale, Least);
}

int SeparatorsIn(const QString& Text) { return int(Text.count(LineSeparator)); }

}  // namespace

namespace {

// A pane's document copies what it holds to a new store now and then, and a
// full receive pane holds some 24 MB. The C library hands a block that big
// back to the system when it is freed, and the next copy then faults every
// page of a new one in again: under a flood that was a fifth of the
// window's time. Kept in the heap, the blocks are used again; the memory
// stays taken instead (some 60 MB more at a full pane, flat).
void KeepLargeBlocks() {
#ifdef __GLIBC__
  static const bool Done = [] {
    mallopt(M_MMAP_THRESHOLD, 128 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
  }();
  (void)Done;
#endif
}

}  // namespace

TTextPane::TTextPane(QWidget* Parent, bool Packs)
    : QPlainTextEdit(Parent), FFrame(new QTimer(this)), FPacks(Packs), FSign(new QLabel(this)) {
  KeepLargeBlocks();
  FFrame->setSingleShot(true);
  FFrame->setInterval(FrameMs);
  connect(FFrame, &QTimer::timeout, this, [this] { Flush(); });
  // Text taken out stays nowhere: no undo.
  setUndoRedoEnabled(false);
  FSign->hide();
  FSign->setAutoFillBackground(true);
  FSign->setForegroundRole(QPalette::ToolTipText);
  FSign->setBackgroundRole(QPalette::ToolTipBase);
  FSign->setContentsMargins(4, 1, 4, 1);
  // Emptied ("Wis Tekst Velden"): nothing is dropped any more, and what
  // waited to be added came before and goes too.
  connect(document(), &QTextDocument::contentsChanged, this, [this] {
    if (!document()->isEmpty()) return;
    DropPending();
    if (FBreaks != 0 || FPieceBreaks != 0 || FDroppedChars != 0 || FFresh != 0) Reset();
  });
}

TTextPane::TBound TTextPane::BoundFromEnvironment(const char* LinesVariable, const char* CharsVariable,
                                                  TBound Default) {
  return {SizeFromEnvironment(LinesVariable, Default.Lines, MinBound.Lines),
          SizeFromEnvironment(CharsVariable, Default.Chars, MinBound.Chars)};
}

void TTextPane::SetBound(TBound Bound) {
  FBound = {std::max(Bound.Lines, MinBound.Lines), std::max(Bound.Chars, MinBound.Chars)};
}

// Small enough that dropping whole paragraphs keeps close to the bound.
int TTextPane::PackChars() const { return int(std::clamp<qint64>(FBound.Chars / 16, 64, MaxPackLength)); }
int TTextPane::PackLines() const { return int(std::clamp<qint64>(FBound.Lines / 16, 1, 256)); }

qint64 TTextPane::LinesHeld() const {
  Settle();
  return document()->isEmpty() ? 0 : FBreaks + 1;
}

qint64 TTextPane::CharsHeld() const {
  Settle();
  return document()->characterCount() - 1 - FPieceBreaks;
}

void TTextPane::AppendLine(const QString& Line) {
  FPendingLines.append(Line);
  StartFrame();
}

void TTextPane::StartFrame() {
  if (!FFrame->isActive()) FFrame->start();
}

void TTextPane::Flush() {
  FFrame->stop();
  FlushPending();
}

void TTextPane::DropPending() {
  FFrame->stop();
  FPendingLines.clear();
  DropPendingText();
}

void TTextPane::FlushPending() {
  if (FPendingLines.isEmpty()) return;
  const QStringList Lines = std::move(FPendingLines);
  FPendingLines.clear();
  QScrollBar* Bar = verticalScrollBar();
  const bool Following = Bar->value() >= Bar->maximum();
  const bool First = document()->isEmpty();
  // All of them in one edit, as appendPlainText would add them one by one.
  QTextCursor Cursor(document());
  Cursor.setPosition(document()->characterCount() - 1);
  Cursor.beginEditBlock();
  if (!First) Cursor.insertBlock();
  Cursor.insertText(Lines.join(QChar('\n')));
  Cursor.endEditBlock();
  Added(qint64(Lines.size()) - (First ? 1 : 0));
  if (Following) Bar->setValue(Bar->maximum());
}

void TTextPane::Reset() {
  FBreaks = 0;
  FPieceBreaks = 0;
  FFresh = 0;
  FDroppedLines = 0;
  FDroppedChars = 0;
  FFirstLineCut = false;
  if (!FSign->isHidden()) {
    FSign->hide();
    setViewportMargins(0, 0, 0, 0);
  }
}

// ---------------------------------------------------------------------------
// Keeping the bound

void TTextPane::Added(qint64 Breaks, int Pieces) {
  FBreaks += Breaks;
  FPieceBreaks += Pieces;
  const bool Over = LinesHeld() > FBound.Lines || CharsHeld() > FBound.Chars;
  if (!Over && !RefreshDue()) return;
  const TView View = SaveView();
  QTextCursor Cursor(document());
  Cursor.beginEditBlock();
  const int Removed = Over ? Trim(Cursor) : 0;
  if (RefreshDue()) Refresh(Cursor);
  // Ending the edit lays out the paragraph at the cursor: the last one, which
  // is laid out anyway.
  Cursor.setPosition(document()->characterCount() - 1);
  Cursor.endEditBlock();
  RestoreView(View, Removed);
  if (Removed > 0) ShowDropped();
}

int TTextPane::Trim(QTextCursor& Cursor) {
  QTextDocument* Doc = document();
  // Drop down to the bound less a sixteenth of it.
  const qint64 NeedLines = LinesHeld() > FBound.Lines ? LinesHeld() - (FBound.Lines - FBound.Lines / 16) : 0;
  const qint64 NeedChars = CharsHeld() > FBound.Chars ? CharsHeld() - (FBound.Chars - FBound.Chars / 16) : 0;

  // Whole lines: cut only after a paragraph that ends a line, never into the
  // last line. The breaks between the pieces of a long line are not text.
  const QTextBlock Last = Doc->lastBlock();
  qint64 Lines = 0, CutLines = 0;
  int Pieces = 0, Cut = 0, CutPieces = 0;
  QTextBlock B = Doc->firstBlock();
  for (; B.isValid() && B != Last; B = B.next()) {
    const bool EndsLine = B.userState() != ContinuesInNextBlock;
    Lines += SeparatorsIn(B.text()) + (EndsLine ? 1 : 0);
    if (!EndsLine) {
      ++Pieces;
      continue;
    }
    Cut = B.next().position();
    CutLines = Lines;
    CutPieces = Pieces;
    if (CutLines >= NeedLines && Cut - CutPieces >= NeedChars) break;
  }
  // A line without breaks that alone is longer than the bound (it is the
  // last one, still growing): its oldest pieces go.
  bool CutsLine = false;
  for (B = Doc->findBlock(Cut); Cut - CutPieces < NeedChars && B.isValid() && B != Last; B = B.next()) {
    Cut = B.next().position();
    ++CutPieces;
    CutsLine = true;
  }
  if (Cut == 0) return 0;
  Cursor.setPosition(0);
  Cursor.setPosition(Cut, QTextCursor::KeepAnchor);
  Cursor.removeSelectedText();

  FBreaks -= CutLines;
  FPieceBreaks -= CutPieces;
  // The first line, if it had lost its beginning before, was counted then.
  FDroppedLines += CutLines - (FFirstLineCut && CutLines > 0 ? 1 : 0);
  if (CutLines > 0) FFirstLineCut = false;
  if (CutsLine && !FFirstLineCut) {
    ++FDroppedLines;
    FFirstLineCut = true;
  }
  FDroppedChars += Cut - CutPieces;
  FFresh = std::max(0, FFresh - Cut);
  return Cut;
}

bool TTextPane::RefreshDue() const {
  QTextDocument* Doc = document();
  const qint64 LooseChars = Doc->characterCount() - 1 - FFresh;
  const qint64 LooseBlocks = Doc->blockCount() - Doc->findBlock(FFresh).blockNumber();
  // At least a sixteenth of what is held, and not too little at a time.
  const qint64 EveryChars = std::max(std::clamp<qint64>(FBound.Chars / 16, 1, 65536), CharsHeld() / 16);
  const qint64 EveryBlocks = std::max(std::clamp<qint64>(FBound.Lines / 16, 1, 1024), LinesHeld() / 16);
  return LooseBlocks > 1 && (LooseChars >= EveryChars || LooseBlocks >= EveryBlocks);
}

void TTextPane::Refresh(QTextCursor& Cursor) {
  QTextDocument* Doc = document();
  const QTextBlock Last = Doc->lastBlock();
  const int From = FFresh, To = Last.position();
  if (To <= From) return;

  // The plan, made before anything changes. A paragraph's records go when
  // the break before it is taken out, and new ones come when it is put
  // back, the text untouched; which paragraph of the two keeps the old
  // records is the document's business, so states and row counts are set
  // again afterwards. Runs of whole lines, each its own paragraph, are
  // joined instead: their text goes in afresh, a line separator between
  // lines, which also lets it lie in one piece in the document's store.
  struct TParagraph {
    int State;
    int Rows;
  };
  struct TEdit {
    int From, To;  // a run of lines to join; or To == From: the break before the paragraph at From
    QString Text;
  };
  std::vector<TParagraph> Paragraphs;  // from From on, as they will be
  std::vector<TEdit> Edits;
  TEdit Run{0, 0, {}};
  int GroupChars = 0, GroupLines = 0, GroupRows = 0;
  const auto CloseGroup = [&] {
    if (GroupLines == 0) return;
    Run.Text += ParagraphSeparator;
    Paragraphs.push_back({-1, GroupRows});
    GroupChars = GroupLines = GroupRows = 0;
  };
  const auto CloseRun = [&](int At) {
    CloseGroup();
    if (Run.Text.isEmpty()) return;
    Run.To = At;
    Edits.push_back(std::move(Run));
    Run = TEdit{0, 0, {}};
  };
  for (QTextBlock B = Doc->findBlock(From); B.isValid() && B != Last; B = B.next()) {
    const QString Line = B.text();
    // A whole line of its own; pieces of a longer line stay as they are.
    const bool Joins = FPacks && B.userState() != ContinuesInNextBlock &&
                       B.previous().userState() != ContinuesInNextBlock && SeparatorsIn(Line) == 0;
    if (!Joins) {
      CloseRun(B.position());
      if (B.position() > 0) Edits.push_back({B.position(), B.position(), {}});
      Paragraphs.push_back({B.userState(), B.lineCount()});
      continue;
    }
    if (Run.Text.isEmpty() && GroupLines == 0) Run.From = B.position();
    if (GroupLines > 0 && (GroupChars + 1 + Line.size() > PackChars() || GroupLines >= PackLines())) CloseGroup();
    if (GroupLines > 0) Run.Text += LineSeparator;
    Run.Text += Line;
    GroupChars += (GroupLines > 0 ? 1 : 0) + int(Line.size());
    ++GroupLines;
    GroupRows += B.lineCount();
  }
  CloseRun(To);
  Paragraphs.push_back({Last.userState(), Last.lineCount()});
  const QTextBlock Before = Doc->findBlock(From).previous();
  const TParagraph BeforeParagraph{Before.userState(), Before.lineCount()};

  // Every edit keeps the length of the text, so the positions hold.
  for (const TEdit& E : Edits) {
    // A run goes with the break before it, so that its first line gets
    // new records as well.
    const int Start = E.From > 0 ? E.From - 1 : 0;
    Cursor.setPosition(Start);
    Cursor.setPosition(E.To == E.From ? E.From : E.To, QTextCursor::KeepAnchor);
    Cursor.insertText(E.From > 0 ? ParagraphSeparator + E.Text : E.Text);
  }
  QTextBlock B = Doc->findBlock(From);
  for (const TParagraph& P : Paragraphs) {
    B.setUserState(P.State);
    B.setLineCount(std::max(1, P.Rows));
    B = B.next();
  }
  if (Before.isValid()) {
    Doc->findBlock(From).previous().setUserState(BeforeParagraph.State);
    Doc->findBlock(From).previous().setLineCount(std::max(1, BeforeParagraph.Rows));
  }
  FFresh = To;
}

// ---------------------------------------------------------------------------
// The view

TTextPane::TView TTextPane::SaveView() {
  const QScrollBar* Bar = verticalScrollBar();
  const QTextCursor C = textCursor();
  const bool AtEnd = Bar->value() >= Bar->maximum();
  int Top = 0;
  if (!AtEnd) {
    // The scroll bar counts rows; the top row is where the view begins.
    QTextDocument* Doc = document();
    const QTextBlock B = Doc->findBlockByLineNumber(Bar->value());
    Doc->documentLayout()->blockBoundingRect(B);  // lays it out
    const QTextLine Row = B.layout()->lineAt(Bar->value() - B.firstLineNumber());
    Top = B.position() + (Row.isValid() ? Row.textStart() : 0);
  }
  return {AtEnd, Top, C.anchor(), C.position()};
}

void TTextPane::RestoreView(const TView& View, int Removed) {
  QTextDocument* Doc = document();
  const int End = Doc->characterCount() - 1;
  const auto Moved = [&](int Pos) { return std::clamp(Pos - Removed, 0, End); };
  // A renewal moves the selection; put it back (a trim moves it itself).
  const QTextCursor Now = textCursor();
  if (Now.anchor() != Moved(View.Anchor) || Now.position() != Moved(View.Position)) {
    QTextCursor C(Doc);
    C.setPosition(Moved(View.Anchor));
    C.setPosition(Moved(View.Position), QTextCursor::KeepAnchor);
    setTextCursor(C);
  }
  QScrollBar* Bar = verticalScrollBar();
  if (View.AtEnd) {
    Bar->setValue(Bar->maximum());
  } else {
    // The row that was on top stays on top (if it is still there).
    const int Top = Moved(View.Top);
    const QTextBlock B = Doc->findBlock(Top);
    Doc->documentLayout()->blockBoundingRect(B);  // lays it out
    const QTextLine Row = B.layout()->lineForTextPosition(Top - B.position());
    Bar->setValue(B.firstLineNumber() + (Row.isValid() ? Row.lineNumber() : 0));
  }
  // The paragraphs before the view may be others now: place the view by its
  // row number even where that did not change.
  QPlainTextEdit::scrollContentsBy(0, 0);
}

// ---------------------------------------------------------------------------
// The sign of dropped text

void TTextPane::ShowDropped() {
  FSign->setText(QString("Oudere tekst weggelaten: %1 %2, %3 tekens")
                     .arg(FDroppedLines)
                     .arg(FDroppedLines == 1 ? "regel" : "regels")
                     .arg(FDroppedChars));
  FSign->setToolTip(
      QString("Dit tekstveld bewaart de nieuwste %1 regels of %2 tekens.").arg(FBound.Lines).arg(FBound.Chars));
  if (FSign->isHidden()) {
    FSign->show();
    setViewportMargins(0, FSign->sizeHint().height(), 0, 0);
  }
  PlaceSign();
}

void TTextPane::PlaceSign() {
  if (FSign->isHidden()) return;
  const QRect View = viewport()->geometry();
  FSign->setGeometry(View.left(), contentsRect().top(), View.width(), View.top() - contentsRect().top());
}

void TTextPane::resizeEvent(QResizeEvent* Event) {
  QPlainTextEdit::resizeEvent(Event);
  PlaceSign();
}
