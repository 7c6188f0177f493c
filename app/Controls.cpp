#include "Controls.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>

// ---------------------------------------------------------------------------
// TPanel

TPanel::TPanel(QWidget* Parent, int BorderWidth) : QFrame(Parent), FBorderWidth(BorderWidth) {
  setFrameShape(QFrame::NoFrame);
}

void TPanel::Align(QWidget* Child, TAlign Align) {
  FAligned.emplace_back(Child, Align);
  Realign();
}

void TPanel::resizeEvent(QResizeEvent* Event) {
  QFrame::resizeEvent(Event);
  Realign();
}

void TPanel::Realign() {
  QRect Rest = rect().adjusted(FBorderWidth, FBorderWidth, -FBorderWidth, -FBorderWidth);
  const auto Place = [&](TAlign Which) {
    for (auto& [Child, Align] : FAligned) {
      // A control hidden on purpose takes no room.
      if (Align != Which || (Child->isHidden() && Child->testAttribute(Qt::WA_WState_ExplicitShowHide))) continue;
      switch (Align) {
        case TAlign::alTop: {
          const int H = std::min(Child->height(), std::max(Rest.height(), 0));
          Child->setGeometry(Rest.left(), Rest.top(), Rest.width(), Child->height());
          Rest.setTop(Rest.top() + H);
          break;
        }
        case TAlign::alBottom: {
          const int H = std::min(Child->height(), std::max(Rest.height(), 0));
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
  Place(TAlign::alTop);
  Place(TAlign::alBottom);
  Place(TAlign::alLeft);
  Place(TAlign::alRight);
  Place(TAlign::alClient);
}

// ---------------------------------------------------------------------------
// TUpDown

TUpDown::TUpDown(QWidget* Parent) : QWidget(Parent), FUp(new QToolButton(this)), FDown(new QToolButton(this)) {
  setFocusPolicy(Qt::TabFocus);
  for (QToolButton* B : {FUp, FDown}) {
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
  FMax = std::max(Min, Max);
  FPosition = std::clamp(FPosition, FMin, FMax);
}

void TUpDown::SetPosition(int Value) { FPosition = std::clamp(Value, FMin, FMax); }

void TUpDown::StepBy(int Steps) {
  FPosition = std::clamp(FPosition + Steps, FMin, FMax);
  if (FAssociate != nullptr) FAssociate->setText(QString::number(FPosition));
  emit PositionChanged(FPosition);
}

void TUpDown::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  const int Half = height() / 2;
  FUp->setGeometry(0, 0, width(), Half);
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
  const int Delta = Event->angleDelta().y();
  if (Delta != 0) StepBy(Delta > 0 ? 1 : -1);
  Event->accept();
}
