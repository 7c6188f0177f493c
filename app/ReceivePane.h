// The receive pane: received text, appended at the end, never edited.
//
// A text pane lays a paragraph out again whenever it grows, at a cost in
// proportion to the paragraph's length. Received data that never contains a
// line break would make the whole pane one paragraph, and every arrival
// would cost more than the one before. So a line longer than
// MaxPieceLength is held in pieces of that length, each its own paragraph:
// on screen such a line continues on a new row after every piece. The
// pieces are marked, and copying a selection or asking for the text joins
// them again, so that only real line breaks come out.
#pragma once

#include <QPlainTextEdit>
#include <QString>

class QMimeData;

class TReceivePane : public QPlainTextEdit {
 public:
  static constexpr int MaxPieceLength = 4096;

  explicit TReceivePane(QWidget* Parent) : QPlainTextEdit(Parent) {}

  // Adds text ('\n' for a line break) at the end of the pane.
  void Append(const QString& Text);
  // The pane's text with '\n' for each line break and pieces joined.
  QString ShownText() const;

 protected:
  QMimeData* createMimeDataFromSelection() const override;

 private:
  // The text between two document positions, pieces joined.
  QString TextBetween(int From, int To) const;
};
