// A read-only text pane that keeps the newest text within a bound: the log
// pane, and the base of the receive pane.
//
// Text is only ever added at the end. When the pane holds more lines or more
// characters than its bound, the oldest lines go, whole lines only, a
// sixteenth of the bound at a time so that the cost of dropping is spread
// over much new text. A strip above the text then says how much has gone
// since the pane was last empty. Below the bound nothing is dropped and the
// strip is not there.
//
// Memory. Besides its text (two bytes a character) a QTextDocument keeps
// records for every paragraph, and for every paragraph that has been laid out
// (shown, or passed while following the newest text) its layout with a
// record for each row on screen. With a paragraph per short line that comes
// to several times the text. So from time to time the pane renews what lies
// behind its last paragraph: each paragraph gets new records, without a
// layout, by taking out the break before it and putting it back; in a pane
// that packs (the receive pane) runs of whole lines that are paragraphs of
// their own are joined into paragraphs of up to MaxPackLength characters, a
// line separator (U+2028) between lines, their text inserted afresh. Every
// character keeps its position and every paragraph its count of rows, so the
// view, the scroll bar and a selection stay as they were. A renewal covers
// at least a sixteenth of what the pane holds, so that its cost too is
// spread over much new text.
//
// The document also keeps the text it no longer holds until it copies what
// it holds to a new store, which it does when its store is nine tenths full;
// that copy is a pause in proportion to the pane's text, one reason for the
// bound to stay moderate.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

class QLabel;
class QTimer;
class QTextCursor;

class TTextPane : public QPlainTextEdit {
 public:
  // The most a pane keeps: lines, and characters (a line break counts one).
  struct TBound {
    qint64 Lines;
    qint64 Chars;
  };
  // The least a bound may be set to.
  static constexpr TBound MinBound{16, 16384};
  // The longest paragraph of joined lines.
  static constexpr int MaxPackLength = 4096;

  explicit TTextPane(QWidget* Parent, bool Packs = false);

  // A bound from two environment variables, each a number of lines or
  // characters with an optional K or M (times 1024 or 1048576); Default for
  // a variable that is not set or not a number.
  static TBound BoundFromEnvironment(const char* LinesVariable, const char* CharsVariable, TBound Default);
  TBound Bound() const { return FBound; }
  void SetBound(TBound Bound);

  // Text is added at most once a frame: what comes faster than a screen
  // shows it is added together, so that the pane lays out and paints what
  // it shows once per frame, not once per line or arrival. Anything that
  // asks what the pane holds gets it all.
  static constexpr int FrameMs = 16;

  // Adds a line at the end, as appendPlainText does, within a frame. A
  // reader at the end keeps seeing the newest text; one who scrolled back
  // stays where he is.
  void AppendLine(const QString& Line);
  // Adds what waits now.
  void Flush();
  // Forgets what waits (the pane is being emptied).
  void DropPending();

  // Lines and characters held now (text that waits to be added included).
  qint64 LinesHeld() const;
  qint64 CharsHeld() const;
  // Lines and characters dropped since the pane was last empty; a line of
  // which only the beginning went counts as one.
  qint64 DroppedLines() const {
    Settle();
    return FDroppedLines;
  }
  qint64 DroppedChars() const {
    Settle();
    return FDroppedChars;
  }
  // The strip that shows what was dropped; hidden while nothing was.
  QLabel* DroppedSign() const { return FSign; }

 protected:
  // Adds what waits; a pane with text of its own waiting adds that too.
  virtual void FlushPending();
  virtual void DropPendingText() {}
  // Something waits now: it is added when the frame is over.
  void StartFrame();
  void Settle() const { const_cast<TTextPane*>(this)->Flush(); }

  // userState of a paragraph that is a piece of a longer line: the line goes
  // on in the next paragraph.
  static constexpr int ContinuesInNextBlock = 1;

  // The most characters and lines joined into one paragraph.
  int PackChars() const;
  int PackLines() const;

  // To be called after text with Breaks line breaks was added at the end,
  // and Pieces new paragraphs that continue a long line: keeps the bound, and
  // renews old paragraphs when that is due.
  void Added(qint64 Breaks, int Pieces = 0);

  void resizeEvent(QResizeEvent* Event) override;

 private:
  // What the reader sees: whether he follows the end, where the top row on
  // screen begins, and his selection.
  struct TView {
    bool AtEnd;
    int Top;
    int Anchor;
    int Position;
  };
  TView SaveView();
  // Puts the view back after Removed characters went from the front.
  void RestoreView(const TView& View, int Removed);

  // Drops the oldest lines down to the bound less its slack; returns the
  // number of characters removed.
  int Trim(QTextCursor& Cursor);
  bool RefreshDue() const;
  // Renews the paragraphs between FFresh and the last one.
  void Refresh(QTextCursor& Cursor);

  void Reset();
  void ShowDropped();
  void PlaceSign();

  QStringList FPendingLines;
  QTimer* FFrame;
  bool FPacks;
  TBound FBound{1000000, 64 << 20};
  qint64 FBreaks = 0;        // line breaks held
  qint64 FPieceBreaks = 0;   // paragraph breaks between the pieces of long lines
  int FFresh = 0;            // where the paragraphs not yet renewed begin
  qint64 FDroppedLines = 0;
  qint64 FDroppedChars = 0;
  bool FFirstLineCut = false;  // the first line held lost its beginning
  QLabel* FSign;
};
