// How the window's controls behave and sit beyond their positions: the
// wheel and the combo boxes, the rows of their drop-down lists, the status
// panels side by side, labels that end before the control beside them.
#include <algorithm>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>
#include <QWheelEvent>

#include "AppTestSupport.h"

using namespace apptest;

namespace {

// One notch of the wheel over the middle of W; negative turns towards the
// user (the next item of a list).
void Wheel(QWidget* W, int Notches) {
  const QPointF Pos(W->width() / 2.0, W->height() / 2.0);
  QWheelEvent E(Pos, W->mapToGlobal(Pos), QPoint(), QPoint(0, 120 * Notches), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(W, &E);
}

}  // namespace

class TestControls : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InitApplication(); }
  void init() {
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
    W = NewWindow();
  }
  void cleanup() { W.reset(); }

  void wheelTurnsAComboOnlyWithTheFocus_data() {
    QTest::addColumn<QString>("combo");
    QTest::addColumn<int>("notch");  // -1 towards the user, +1 away
    QTest::addColumn<QString>("next");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("ComboPortNum") << "ComboPortNum" << -1 << "2" << QStringList{};
    QTest::newRow("ComboBaudrate") << "ComboBaudrate" << -1 << "br14400" << QStringList{"Baudrate: br14400"};
    QTest::newRow("ComboDatabits") << "ComboDatabits" << 1 << "db7" << QStringList{"Databits: db7"};
    QTest::newRow("ComboStopbits") << "ComboStopbits" << -1 << "sb15" << QStringList{"StopBits: sb15"};
    QTest::newRow("ComboParity") << "ComboParity" << -1 << "paOdd" << QStringList{"Parity: paOdd"};
  }
  void wheelTurnsAComboOnlyWithTheFocus() {
    QFETCH(QString, combo);
    QFETCH(int, notch);
    QFETCH(QString, next);
    QFETCH(QStringList, log);
    auto* C = W->findChild<QComboBox*>(combo);
    QVERIFY(C != nullptr);
    const QString Before = C->currentText();
    const int PortNum = W->VaComm1->PortNum();
    const TVaParity Parity = W->VaComm1->Parity();
    const TVaDatabits Databits = W->VaComm1->Databits();
    // Only hovering, the focus in the transmit edit: two notches change
    // nothing, log nothing and leave the focus where it was.
    W->EditTransmit->setFocus();
    QTRY_VERIFY(W->EditTransmit->hasFocus());
    Wheel(C, notch);
    Wheel(C, notch);
    QCOMPARE(C->currentText(), Before);
    QCOMPARE(W->VaComm1->PortNum(), PortNum);
    QCOMPARE(W->VaComm1->Parity(), Parity);
    QCOMPARE(W->VaComm1->Databits(), Databits);
    QVERIFY(LogLines(*W).isEmpty());
    QVERIFY(W->EditTransmit->hasFocus());
    // A real wheel gives no focus to it either (Qt gives the focus only to
    // a control that asks for it by the wheel).
    QVERIFY((C->focusPolicy() & Qt::WheelFocus) != Qt::WheelFocus);
    QVERIFY(C->focusPolicy() & Qt::TabFocus);
    QVERIFY(C->focusPolicy() & Qt::ClickFocus);
    // With the focus, one notch picks the next item as the user's pick does.
    C->setFocus();
    QTRY_VERIFY(C->hasFocus());
    Wheel(C, notch);
    QCOMPARE(C->currentText(), next);
    QCOMPARE(LogLines(*W), log);
    if (combo == "ComboPortNum") QCOMPARE(W->VaComm1->PortNum(), 2);
  }

  // The rows keep the stored height of 15 where a line of the font fits it
  // and grow to the line where it does not, so that no item is clipped:
  // with the font the window picks on this machine, and with fonts the test
  // sets, one that fits and one that does not on any machine.
  void dropDownRowsAreTheItemHeight_data() {
    QTest::addColumn<int>("pixels");  // 0: the window's own font
    QTest::newRow("the window's font") << 0;
    QTest::newRow("a small font") << 8;
    QTest::newRow("a large font") << 24;
  }
  void dropDownRowsAreTheItemHeight() {
    QFETCH(int, pixels);
    for (QComboBox* C : {W->ComboPortNum, W->ComboBaudrate, W->ComboDatabits, W->ComboStopbits, W->ComboParity}) {
      if (pixels != 0) {
        QFont F = C->font();
        F.setPixelSize(pixels);
        C->setFont(F);
        C->view()->setFont(F);
      }
      C->showPopup();
      QVERIFY(QTest::qWaitForWindowExposed(C->view()->window()));
      const int Line = QFontMetrics(C->view()->font()).height();
      const int Row = std::max(15, Line);
      if (pixels == 8) QCOMPARE(Row, 15);  // a font this small fits the stored height anywhere
      if (pixels == 24) QVERIFY(Row > 15);
      int Top = -1;
      for (int i = 0; i < C->count(); ++i) {
        const QRect R = C->view()->visualRect(C->model()->index(i, 0));
        QCOMPARE(R.height(), Row);
        QVERIFY(R.height() >= Line);  // the text is not clipped
        if (Top >= 0) QCOMPARE(R.top(), Top + Row);  // row under row
        Top = R.top();
      }
      C->hidePopup();
    }
    // A pick lands on the row under the pointer.
    Pick(W->ComboBaudrate, "br256000");
    QCOMPARE(W->VaComm1->Baudrate(), br256000);
    QCOMPARE(LogLines(*W), QStringList{"Baudrate: br256000"});
  }

  void statusPanelsSitSideBySide() {
    const QRect First = W->StatusPanels[0]->geometry();
    QCOMPARE(First.left(), 0);
    QVERIFY(First.height() >= 15);
    QVERIFY(First.bottom() < W->StatusBar1->height());
    for (int i = 0; i < 6; ++i) {
      const QRect R = W->StatusPanels[i]->geometry();
      QVERIFY(W->StatusPanels[i]->isVisible());
      QCOMPARE(R.width(), 50);
      QCOMPARE(R.top(), First.top());
      QCOMPARE(R.height(), First.height());
      if (i > 0) QCOMPARE(R.left(), W->StatusPanels[i - 1]->geometry().right() + 1);
    }
    // And they stay so when the window grows.
    W->resize(W->width() + 120, W->height());
    QTRY_COMPARE(W->StatusBar1->width(), 856);
    QCOMPARE(W->StatusPanels[5]->geometry(), QRect(250, First.top(), 50, First.height()));
  }

  // With the font the window picks on this machine, and with a wider one the
  // test sets (each character two pixels wider).
  void labelsEndBeforeTheirControls_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("wide");
    for (const bool Wide : {false, true}) {
      const char* Font = Wide ? ", a wider font" : "";
      QTest::addRow("Com:%s", Font) << "Label1" << "ComboPortNum" << Wide;
      QTest::addRow("Baudrate:%s", Font) << "LabelBaudrate" << "ComboBaudrate" << Wide;
      QTest::addRow("Databits:%s", Font) << "LabelDataBits" << "ComboDatabits" << Wide;
      QTest::addRow("Stopbits:%s", Font) << "LabelStopbits" << "ComboStopbits" << Wide;
      QTest::addRow("Parity:%s", Font) << "LabelParity" << "ComboParity" << Wide;
      QTest::addRow("karakter code:%s", Font) << "Label2" << "Edit1" << Wide;
    }
  }
  void labelsEndBeforeTheirControls() {
    QFETCH(QString, label);
    QFETCH(QString, control);
    QFETCH(bool, wide);
    const QFont Before = QApplication::font();
    if (wide) {
      QFont F = Before;
      F.setLetterSpacing(QFont::AbsoluteSpacing, 2);
      QApplication::setFont(F);
      W = NewWindow();
      QApplication::setFont(Before);
    }
    auto* L = W->findChild<QLabel*>(label);
    auto* C = W->findChild<QWidget*>(control);
    QVERIFY(L != nullptr && C != nullptr);
    // The whole text is shown, as drawn with the font in use here, and ends
    // a few pixels before the control; the character height is the window's.
    const QFontMetrics M(L->font());
    const int TextRight = L->x() + M.horizontalAdvance(L->text());
    QVERIFY(L->width() >= M.horizontalAdvance(L->text()));
    QVERIFY(L->width() >= L->sizeHint().width());
    QVERIFY2(C->x() - (L->x() + L->width()) >= 3,
             qPrintable(QString("label ends at %1, %2 starts at %3").arg(L->x() + L->width()).arg(control).arg(C->x())));
    QVERIFY(TextRight < C->x());
    QCOMPARE(L->font().pixelSize(), 11);
  }

 private:
  std::unique_ptr<TTestForm> W;
};

QTEST_MAIN(TestControls)
#include "test_app_controls.moc"
