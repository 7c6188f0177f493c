/*
 * Places children along a panel's edges, steps a position through arrow buttons, keys, wheel and
 * screen readers, and shrinks label text to fit. The accessible classes at the top hold no state:
 * they ask their widget each time, and a factory that the TUpDown and TStatusPanel constructors
 * install creates them. A step from whatever source runs through StepBy, which updates the edit,
 * the screen reader and the signal together, while SetRange and SetPosition change the number
 * silently. TPanel works its layout out afresh from the children's present sizes on each Realign.
 */
#include "Controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>

namespace {

// What a screen reader gets for the up/down pair: a spin box with its
// position as the value, which it can also set.
class TUpDownAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit TUpDownAccessible(TUpDown* UpDown) : QAccessibleWidget(UpDown, QAccessible::SpinBox) {}

  // Qt takes the result as an untyped pointer, so the cast to the value interface must come first:
  // that base lies at another address than the QAccessibleWidget part.
  void* interface_cast(QAccessible::InterfaceType Type) override {
    if (Type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(Type);
  }
  QVariant currentValue() const override { return UpDown()->Position(); }
  // As if the arrows had been used: the edit gets the new position.
  void setCurrentValue(const QVariant& Value) override { UpDown()->StepBy(Value.toInt() - UpDown()->Position()); }
  QVariant maximumValue() const override { return UpDown()->Max(); }
  QVariant minimumValue() const override { return UpDown()->Min(); }
  QVariant minimumStepSize() const override { return 1; }

 private:
  // The cast holds because AccessibleFactory makes this object only for a widget that passed
  // qobject_cast to TUpDown.
  TUpDown* UpDown() const { return static_cast<TUpDown*>(widget()); }
};

class TStatusPanelAccessible : public QAccessibleWidget {
 public:
  explicit TStatusPanelAccessible(TStatusPanel* Panel) : QAccessibleWidget(Panel, QAccessible::StaticText) {}

  // A name set with setAccessibleName wins; the panel's own text only fills in for a missing one.
  QString text(QAccessible::Text Which) const override {
    if (Which == QAccessible::Name && widget()->accessibleName().isEmpty())
      return static_cast<const TStatusPanel*>(widget())->AccessibleText();
    return QAccessibleWidget::text(Which);
  }
};

// Qt asks once for each class name up the object's inheritance chain, so a subclass is served when
// its base's name comes by. A null result lets Qt go on looking.
QAccessibleInterface* AccessibleFactory(const QString& ClassName, QObject* Object) {
  if (ClassName == QLatin1String("TUpDown"))
    if (auto* U = qobject_cast<TUpDown*>(Object)) return new TUpDownAccessible(U);
  if (ClassName == QLatin1String("TStatusPanel"))
    if (auto* P = qobject_cast<TStatusPanel*>(Object)) return new TStatusPanelAccessible(P);
  return nullptr;
}

void InstallAccessibleFactory() {
  // The static's initialiser runs once, so the first widget registers the factory and later ones
  // find it done.
  static const bool Installed = [] {
    QAccessible::installFactory(&AccessibleFactory);
    return true;
  }();
  (void)Installed;
}

// Rows of the drop-down list at the combo's item height, or as high as a
// line of its font where that is taller: no item is clipped, whatever font
// stands in for the window's.
class TItemHeightDelegate : public QStyledItemDelegate {
 public:
  // The combo is also the delegate's parent and deletes it, so FCombo stays valid as long as the
  // delegate lives.
  explicit TItemHeightDelegate(TComboBox* Combo) : QStyledItemDelegate(Combo), FCombo(Combo) {}

  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QSize Size = QStyledItemDelegate::sizeHint(Option, Index);
    // With an item height of 15 and a font 18 pixels high the row becomes 18; with a 12 pixel font
    // it stays 15. The width is left as the base class found it.
    Size.setHeight(std::max(FCombo->ItemHeight(), Option.fontMetrics.height()));
    return Size;
  }

 private:
  TComboBox* FCombo;
};

}  // namespace

// ---------------------------------------------------------------------------
// TPanel

TPanel::TPanel(QWidget* Parent, int BorderWidth) : QFrame(Parent), FBorderWidth(BorderWidth) {
  setFrameShape(QFrame::NoFrame);
}

// Children of the same alignment stack in the order of these calls: the first alTop child is the
// topmost, the first alBottom child the lowest.
void TPanel::Align(QWidget* Child, TAlign Align) {
  FAligned.emplace_back(Child, Align);
  Realign();
}

void TPanel::resizeEvent(QResizeEvent* Event) {
  QFrame::resizeEvent(Event);
  Realign();
}

void TPanel::Realign() {
  // Rest is the area still free, and each placed edge child cuts its strip off. In a 200 by 100
  // panel with border 2 it starts as 196 by 96 at (2, 2); a top child 20 high then moves its top
  // to 22.
  QRect Rest = rect().adjusted(FBorderWidth, FBorderWidth, -FBorderWidth, -FBorderWidth);
  const auto Place = [&](TAlign Which) {
    // A child that was merely not shown yet also counts as hidden, hence the second test: without
    // it, a layout made before the window appears would skip such children.
    for (auto& [Child, Align] : FAligned) {
      // A control hidden on purpose takes no room.
      if (Align != Which || (Child->isHidden() && Child->testAttribute(Qt::WA_WState_ExplicitShowHide))) continue;
      switch (Align) {
        case TAlign::alTop: {
          // The child keeps its full height, but Rest loses no more than it has: a child of 30 in
          // a Rest of 10 leaves 0, not -20.
          const int H = std::min(Child->height(), std::max(Rest.height(), 0));
          Child->setGeometry(Rest.left(), Rest.top(), Rest.width(), Child->height());
          Rest.setTop(Rest.top() + H);
          break;
        }
        case TAlign::alBottom: {
          const int H = std::min(Child->height(), std::max(Rest.height(), 0));
          // QRect's bottom() is the last row inside, hence the + 1: with bottom 97 a child 10 high
          // starts at 88 and covers rows 88 to 97.
          Child->setGeometry(Rest.left(), Rest.bottom() + 1 - Child->height(), Rest.width(), Child->height());
          Rest.setBottom(Rest.bottom() - H);
          break;
        }
        case TAlign::alLeft: {
          const int W = std::min(Child->width(), std::max(Rest.width(), 0));
          Child->setGeometry(Rest.left(), Rest.top(), Child->width(), Rest.height());
          Rest.setLeft(Rest.left() + W);
          break;
        }
        case TAlign::alRight: {
          const int W = std::min(Child->width(), std::max(Rest.width(), 0));
          Child->setGeometry(Rest.right() + 1 - Child->width(), Rest.top(), Child->width(), Rest.height());
          Rest.setRight(Rest.right() - W);
          break;
        }
        case TAlign::alClient:
          Child->setGeometry(Rest.left(), Rest.top(), std::max(Rest.width(), 0), std::max(Rest.height(), 0));
          break;
      }
    }
  };
  // The order settles the corners: top and bottom children span the full width, left and right
  // ones fit between them. The client must come last, as it takes what the others left.
  Place(TAlign::alTop);
  Place(TAlign::alBottom);
  Place(TAlign::alLeft);
  Place(TAlign::alRight);
  Place(TAlign::alClient);
}

// ---------------------------------------------------------------------------
// TUpDown

TUpDown::TUpDown(QWidget* Parent) : QWidget(Parent), FUp(new QToolButton(this)), FDown(new QToolButton(this)) {
  InstallAccessibleFactory();
  setFocusPolicy(Qt::TabFocus);
  for (QToolButton* B : {FUp, FDown}) {
    // The buttons refuse the focus so that key presses reach this widget's keyPressEvent. Holding
    // a button down repeats its clicked signal, and so StepBy.
    B->setFocusPolicy(Qt::NoFocus);
    B->setAutoRepeat(true);
    B->setIconSize(QSize(7, 5));
  }
  FUp->setArrowType(Qt::UpArrow);
  FDown->setArrowType(Qt::DownArrow);
  FUp->setObjectName("Up");
  FDown->setObjectName("Down");
  connect(FUp, &QToolButton::clicked, this, [this] { StepBy(1); });
  connect(FDown, &QToolButton::clicked, this, [this] { StepBy(-1); });
}

void TUpDown::SetRange(int Min, int Max) {
  FMin = Min;
  // Keeps Min <= Max, which std::clamp requires: SetRange(5, 3) gives the range 5 to 5.
  FMax = std::max(Min, Max);
  FPosition = std::clamp(FPosition, FMin, FMax);
}

void TUpDown::SetPosition(int Value) { FPosition = std::clamp(Value, FMin, FMax); }

// At a limit the position stays but the rest still happens: at 100 of 100, StepBy(1) writes "100"
// over whatever was typed and emits the signal again.
void TUpDown::StepBy(int Steps) {
  FPosition = std::clamp(FPosition + Steps, FMin, FMax);
  if (FAssociate != nullptr) FAssociate->setText(QString::number(FPosition));
  QAccessibleValueChangeEvent Changed(this, FPosition);
  QAccessible::updateAccessibility(&Changed);
  emit PositionChanged(FPosition);
}

void TUpDown::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  const int Half = height() / 2;
  FUp->setGeometry(0, 0, width(), Half);
  // The lower button takes the odd pixel: a height of 21 splits into 10 and 11.
  FDown->setGeometry(0, Half, width(), height() - Half);
}

void TUpDown::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    case Qt::Key_Up:
      StepBy(1);
      break;
    case Qt::Key_Down:
      StepBy(-1);
      break;
    default:
      QWidget::keyPressEvent(Event);
  }
}

void TUpDown::wheelEvent(QWheelEvent* Event) {
  // Only the direction counts, so a large turn is one step as well. A purely sideways turn steps
  // nothing, yet is accepted and goes no further.
  const int Delta = Event->angleDelta().y();
  if (Delta != 0) StepBy(Delta > 0 ? 1 : -1);
  Event->accept();
}

// ---------------------------------------------------------------------------
// TComboBox

TComboBox::TComboBox(QWidget* Parent) : QComboBox(Parent) {
  // StrongFocus leaves out the wheel. With QComboBox's usual policy the wheel itself would give
  // the focus, and the test in wheelEvent would let it through.
  setFocusPolicy(Qt::StrongFocus);
  setItemDelegate(new TItemHeightDelegate(this));
}

void TComboBox::wheelEvent(QWheelEvent* Event) {
  if (!hasFocus()) {
    Event->ignore();  // for the parent, which has no use for it
    return;
  }
  QComboBox::wheelEvent(Event);
}

// ---------------------------------------------------------------------------
// TStatusPanel

TStatusPanel::TStatusPanel(QWidget* Parent, const QString& Line) : QLabel(Parent), FLine(Line) {
  InstallAccessibleFactory();
}

QString TStatusPanel::AccessibleText() const {
  if (FLine.isEmpty()) return "Leeg statusvak";
  return FLine + (text().isEmpty() ? ": uit" : ": aan");
}

// ---------------------------------------------------------------------------

void FitLabel(QLabel* Label, int Right, int Gap) {
  // With Right 200, Gap 4 and the label at x 10, Room is 186. Each round sets the font on the
  // label, since sizeHint measures with that; a label that fits from the start keeps its font.
  const int Room = Right - Gap - Label->x();
  QFont Font = Label->font();
  for (int Stretch = 99; Label->sizeHint().width() > Room && Stretch >= 75; --Stretch) {
    Font.setStretch(Stretch);
    Label->setFont(Font);
  }
  // A font still too wide then: closer characters.
  for (int Spacing = 100; Label->sizeHint().width() > Room && Spacing >= 60; Spacing -= 5) {
    Font.setLetterSpacing(QFont::PercentageSpacing, Spacing);
    Label->setFont(Font);
  }
  Label->adjustSize();
}
