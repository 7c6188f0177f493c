// The receive pane: received text, appended at the end, never edited; a
// text pane with a bound (TextPane.h) that packs old lines.
//
// A text pane lays a paragraph out again whenever it grows, at a cost in
// proportion to the paragraph's length. Received data that never contains a
// line break would make the whole pane one paragraph, and every arrival
// would cost more than the one before. So a line longer than
// MaxPieceLength is held in pieces of that length, each its own paragraph:
// on screen such a line continues on a new row after every piece. The
// pieces are marked, and copying a selection or asking for the text joins
// them again, so that only real line breaks come out. Older whole lines are
// joined into paragraphs, a line separator between them; those come out as
// line breaks too.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QString>

#include "TextPane.h"

class QMimeData;

class TReceivePane : public TTextPane {
 public:
  static constexpr int MaxPieceLength = 4096;
  // The lines at the end of an arrival that are not joined: more than a
  // screen holds.
  static constexpr int UnjoinedTail = 96;

  explicit TReceivePane(QWidget* Parent) : TTextPane(Parent, true) {}

  // Adds text ('\n' for a line break) at the end of the pane, within a
  // frame (see TTextPane).
  void Append(const QString& Text);
  // The pane's text with '\n' for each line break and pieces joined.
  QString ShownText() const;

 protected:
  void FlushPending() override;
  void DropPendingText() override { FPending.clear(); }
  QMimeData* createMimeDataFromSelection() const override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;

 private:
  // The text between two document positions, pieces joined.
  QString TextBetween(int From, int To) const;
  void AppendNow(const QString& Text);

  QString FPending;

  // The last double click, to tell a triple click.
  QElapsedTimer FDoubleClick;
  QPoint FDoubleClickAt;
};
