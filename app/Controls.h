// Small widgets that give Qt the behaviour of the window's classic controls:
// a panel that aligns some of its children to its edges, an up/down arrow
// pair that writes its position into an edit, a combo box that takes the
// wheel only with the focus, and a status panel that tells a screen reader
// which line it shows.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <utility>
#include <vector>

class QLineEdit;
class QToolButton;

enum class TAlign { alTop, alBottom, alLeft, alRight, alClient };

// A borderless frame. Children placed with setGeometry stay where they are;
// children given an alignment follow the panel's size the classic way: first
// the top ones, then bottom, left and right, and the client one takes what
// is left, all inside an inner margin of BorderWidth pixels.
class TPanel : public QFrame {
  Q_OBJECT

 public:
  explicit TPanel(QWidget* Parent, int BorderWidth = 0);

  int BorderWidth() const { return FBorderWidth; }
  // Child keeps its height (top, bottom), its width (left, right) or takes
  // the rest (client).
  void Align(QWidget* Child, TAlign Align);
  void Realign();

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  int FBorderWidth;
  std::vector<std::pair<QWidget*, TAlign>> FAligned;
};

// Two stacked arrow buttons with a position of their own between Min and
// Max. Each use moves the position by one step and writes it into the
// associated edit; what the user types into the edit is not read back.
class TUpDown : public QWidget {
  Q_OBJECT

 public:
  explicit TUpDown(QWidget* Parent);

  void SetAssociate(QLineEdit* Edit) { FAssociate = Edit; }
  QLineEdit* Associate() const { return FAssociate; }
  void SetRange(int Min, int Max);
  int Min() const { return FMin; }
  int Max() const { return FMax; }
  int Position() const { return FPosition; }
  void SetPosition(int Value);

  QToolButton* UpButton() const { return FUp; }
  QToolButton* DownButton() const { return FDown; }

  // One click on an arrow.
  void StepBy(int Steps);

 signals:
  void PositionChanged(int Position);

 protected:
  void resizeEvent(QResizeEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;

 private:
  QToolButton* FUp;
  QToolButton* FDown;
  QLineEdit* FAssociate = nullptr;
  int FMin = 0;
  int FMax = 100;
  int FPosition = 0;
};

// A drop-down list as the window has them: its rows are ItemHeight pixels
// high, and the wheel changes the selection only while the box has the focus
// (a wheel turned over it while the focus is elsewhere does nothing). Clicks
// and Tab give it the focus, the wheel does not.
class TComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TComboBox(QWidget* Parent);

  int ItemHeight() const { return FItemHeight; }
  void SetItemHeight(int Value) { FItemHeight = Value; }

 protected:
  void wheelEvent(QWheelEvent* Event) override;

 private:
  int FItemHeight = 15;
};

// One panel of the status bar. It shows the name of its line while the line
// is on and nothing while it is off; a screen reader hears "CTS: aan" or
// "CTS: uit". A panel without a line is named "Leeg statusvak".
class TStatusPanel : public QLabel {
  Q_OBJECT

 public:
  TStatusPanel(QWidget* Parent, const QString& Line);

  const QString& Line() const { return FLine; }
  // The name that accessibility tools read.
  QString AccessibleText() const;

 private:
  QString FLine;
};

// Makes the label's text fit between its left edge and Right - Gap (the
// control beside it) when the font here is wider than the one the window was
// laid out with: the font is narrowed, then its characters set closer; its
// height stays.
void FitLabel(QLabel* Label, int Right, int Gap);
