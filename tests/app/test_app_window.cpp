// The main window: its start state and layout, opening and closing with the
// controls following the port, the settings panel, the status panels, the
// Info window, the exception hook and the log lines of port events.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <stdexcept>

#include "AppTestSupport.h"
#include "Controls.h"
#include "uInfo.h"
#include "virtual_device.h"

using namespace apptest;
using platform::VirtualDevice;

namespace {

// QWidget::geometry() is relative to the parent widget, so the expected rectangles below are in
// the parent's coordinates: Memo1 is expected at (2, 2) inside its panel, wherever that panel lies
// in the window.
QRect Geometry(const QWidget* W) { return W->geometry(); }

// Whether the font as drawn gives every character the same width.
bool FixedPitch(const QFont& F) {
  // Measures the font that was really resolved instead of trusting the family name or the
  // fixed-pitch flag. Ten narrow letters and ten wide ones have equal total widths when each
  // character gets the same advance; with a proportional font the 'W' run comes out longer.
  const QFontMetrics M(F);
  return M.horizontalAdvance(QString(10, 'i')) == M.horizontalAdvance(QString(10, 'W'));
}

}  // namespace

// Tests one main window through its widgets, its port component VaComm1 and the virtual device
// behind that port. Qt Test calls init() and cleanup() around each test, and around each row of a
// test with a _data slot, so a slot starts with a new window and needs no state from the one
// before it. Slots typically click a control, then compare the port, the log pane and the
// collected messages; where the result arrives through port events they poll with WaitFor.
class TestWindow : public QObject {
  Q_OBJECT

 private slots:
  // Runs once, before the first init(). The application set-up has to come first because widgets
  // cannot be created without it.
  void initTestCase() {
    InitApplication();
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
  }
  void init() {
    // Repeated before each test because some of them point port 1 elsewhere, such as
    // "/nonexistent/port" or "pair5a". Without this the next test would inherit that mapping and
    // fail to open loop1.
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
    W = NewWindow();
  }
  // Also called when a check has failed, so a port left open by an aborted slot does not keep its
  // window into the next test. The reset does nothing if the test has already destroyed the window
  // itself.
  void cleanup() { W.reset(); }

  // ---- start state ----

  void startStateOfButtonsAndBoxes_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("checked");  // -1: no check box
    const struct {
      const char* Name;
      const char* Caption;
      bool Enabled;
      int Checked;
    } Rows[] = {
        {"ButtonOpen", "Poort Open", true, -1},
        {"ButtonClose", "Poort Close", false, -1},
        {"ButtonReset", "Wis Tekst Velden", true, -1},
        {"Button4", "Reset Poort Parameters", true, -1},
        {"ButtonTransmit", "Zend Tekst", false, -1},
        {"Button5", "Zend Tekst (+#13)", false, -1},
        {"Button6", "Tekst (+#13#10)", false, -1},
        {"Button1", "1000x Zenden", true, -1},
        {"Button3", "karakter code Zenden", false, -1},
        {"CheckBoxAddLinefeed", "Add linefeed", true, 1},
        {"CheckBoxRTS", "RTS", true, 1},
        {"CheckBoxDTR", "DTR", true, 1},
        {"CheckBoxBREAK", "BREAK", true, 0},
        {"CheckBoxXON", "XON", true, 1},
        {"CheckBox1", "DirectWrite", true, 1},
    };
    // The const char* values are stored as QString, which matches the column types declared above;
    // QFETCH needs the same types again.
    for (const auto& R : Rows) QTest::newRow(R.Name) << R.Name << R.Caption << R.Enabled << R.Checked;
  }
  void startStateOfButtonsAndBoxes() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(bool, enabled);
    QFETCH(int, checked);
    // QAbstractButton is the common base of push buttons and check boxes, so one lookup by object
    // name serves both kinds of row.
    auto* B = W->findChild<QAbstractButton*>(name);
    // The macro returns from the slot on failure, so the dereferences below are not reached with a
    // null pointer.
    QVERIFY2(B != nullptr, qPrintable(name));
    QCOMPARE(B->text(), caption);
    QCOMPARE(B->isEnabled(), enabled);
    QVERIFY(B->isVisible());
    // Rows with -1 are push buttons, for which a checked state has no meaning. For the others 1
    // stands for checked and 0 for unchecked, as with CheckBoxBREAK.
    if (checked >= 0) QCOMPARE(B->isChecked(), checked == 1);
  }

  void startStateOfTheRest() {
    QCOMPARE(W->windowTitle(), QString("Zerkolin ( 'Molvendi')"));
    QCOMPARE(W->ComboPortNum->currentText(), QString("1"));
    QCOMPARE(W->ComboBaudrate->currentText(), QString("br9600"));
    QCOMPARE(W->ComboDatabits->currentText(), QString("db8"));
    // The combo's item texts are not the names of the port's values: "sb10" here goes with sb1 in
    // the port, just as "sb20" goes with sb2.
    QCOMPARE(W->ComboStopbits->currentText(), QString("sb10"));
    QCOMPARE(W->ComboParity->currentText(), QString("paNone"));
    for (QComboBox* C : {W->ComboPortNum, W->ComboBaudrate, W->ComboDatabits, W->ComboStopbits, W->ComboParity}) {
      QVERIFY(C->isEnabled());
      QVERIFY(!C->isEditable());
    }
    // The fifteen rates have indexes 0 to 14, so the two checks that follow pin both ends of the
    // list. An inserted or dropped rate would show up in the count.
    QCOMPARE(W->ComboBaudrate->count(), 15);
    QCOMPARE(W->ComboBaudrate->itemText(0), QString("br110"));
    QCOMPARE(W->ComboBaudrate->itemText(14), QString("br256000"));
    QCOMPARE(W->EditTransmit->text(), QString("Zend tekst"));
    QCOMPARE(W->Edit1->text(), QString("0"));
    QCOMPARE(W->UpDown1->Position(), 0);
    QVERIFY(W->Button2->isHidden());
    QVERIFY(W->Memo1->document()->isEmpty());
    QVERIFY(W->Memo2->document()->isEmpty());
    for (QLabel* P : W->StatusPanels) QVERIFY(P->text().isEmpty());
    QCOMPARE(W->MainMenu1->actions().size(), 1);
    QCOMPARE(W->Info1->title(), QString("Info"));
    QCOMPARE(W->Info1->actions().size(), 1);
    QCOMPARE(W->Info2->text(), QString("Info"));
    QCOMPARE(W->Label1->text(), QString("Com:"));
    QCOMPARE(W->LabelStopbits->text(), QString("Stopbits:"));
    QCOMPARE(W->Label2->text(), QString("karakter code:"));
  }

  // Checks what the port component holds before anything is clicked. The boxes for RTS and DTR
  // start checked while the flow control here has both lines disabled;
  // statusPanelsShowTheModemLines depends on exactly this difference.
  void startSettingsOfThePort() {
    TVaComm* C = W->VaComm1;
    QVERIFY(!C->Active());
    QCOMPARE(C->Baudrate(), br9600);
    QCOMPARE(C->Databits(), db8);
    QCOMPARE(C->Stopbits(), sb1);
    QCOMPARE(C->Parity(), paNone);
    QCOMPARE(C->PortNum(), 1);
    // A pattern, with the port number filled in for %d. With port 1 it gives the COM1 that appears
    // in the messages of openFailures.
    QCOMPARE(C->DeviceName(), std::string("COM%d"));
    QVERIFY(C->DirectWrite());
    QVERIFY(!C->AutoOpen());
    QCOMPARE(C->Buffers()->ReadSize(), 8096);
    QVERIFY(C->Options() == (TVaCommOptions{coNullStrip, coParityCheck}));
    // 0x1FFF has the thirteen lowest bits set, so clearing a single monitored event in the form is
    // enough to fail this.
    QCOMPARE(C->MonitorEvents().Bits(), std::uint16_t(0x1FFF));
    QCOMPARE(C->FlowControl()->ControlDtr(), dtrDisabled);
    QCOMPARE(C->FlowControl()->ControlRts(), rtsDisabled);
    QVERIFY(!C->FlowControl()->XonXoffOut());
    QVERIFY(!C->FlowControl()->XonXoffIn());
    // Every event but OnRxBuf is bound.
    QVERIFY(C->OnOpen() && C->OnClose() && C->OnCts() && C->OnDsr() && C->OnRlsd() && C->OnRing());
    QVERIFY(C->OnBreak() && C->OnError() && C->OnRxChar() && C->OnRxFlag() && C->OnTxEmpty());
    QVERIFY(C->OnPErr() && C->OnRx80Full() && C->OnEvent1() && C->OnEvent2());
    QVERIFY(!C->OnRxBuf());
    // The loading phase of the form must be over by the time the window is handed to a test.
    QVERIFY(!C->ComponentState().Contains(TComponentStateFlag::csLoading));
  }

  // ---- layout ----

  void layoutOfThePanels() {
    const QWidget* Client = W->centralWidget();
    QCOMPARE(Client->width(), 736);
    // The client area is a stack of three bands: the top panel of 41, the middle band of 406 and
    // the bottom panel of 71, 518 in total. The same sums give the tops used below: 41 for the
    // middle band and 41 + 406 = 447 for the bottom one.
    QCOMPARE(Client->height(), 41 + 406 + 71);
    QCOMPARE(W->StatusBar1->height(), 19);
    QCOMPARE(W->StatusBar1->width(), 736);
    // QRect::bottom() is the last row inside the rectangle, top + height - 1. The added 1
    // therefore means that the status bar starts directly below the client area, with neither gap
    // nor overlap.
    QCOMPARE(W->StatusBar1->geometry().top(), Client->geometry().bottom() + 1);
    QCOMPARE(W->StatusBar1->geometry().bottom(), W->height() - 1);
    QCOMPARE(Geometry(W->Panel5), QRect(0, 0, 736, 41));
    QCOMPARE(Geometry(W->Panel2), QRect(0, 41, 518, 406));
    // The settings panel takes the right of the middle band: 518 + 218 = 736, the full client
    // width.
    QCOMPARE(Geometry(W->Panel6), QRect(518, 41, 218, 406));
    QCOMPARE(Geometry(W->Panel1), QRect(0, 447, 736, 71));
    // The left side of the middle band is split in two: 128 for the log pane, 3 for the splitter
    // handle and 275 for the received text, which makes 406. Panel3 therefore starts at 128 + 3 =
    // 131.
    QCOMPARE(Geometry(W->Panel4), QRect(0, 0, 518, 128));
    QCOMPARE(W->Splitter1->handleWidth(), 3);  // the gap between the panes
    QCOMPARE(Geometry(W->Panel3), QRect(0, 131, 518, 275));
    QCOMPARE(Geometry(W->Memo1), QRect(2, 2, 514, 124));
    QCOMPARE(Geometry(W->Memo2), QRect(2, 2, 514, 271));
    QCOMPARE(Geometry(W->Bevel1), QRect(2, 2, 214, 2));
    // The lower line sits 2 above the panel's bottom edge: 406 - 2 - 2 = 402.
    QCOMPARE(Geometry(W->Bevel2), QRect(2, 402, 214, 2));
    // Six panels of 50, left to right; 0 to 3 centred, 4 and 5 left-aligned.
    for (int i = 0; i < 6; ++i) {
      QCOMPARE(W->StatusPanels[i]->width(), 50);
      // A label's alignment also carries vertical bits, so they are masked off before the
      // horizontal part is compared.
      QCOMPARE(W->StatusPanels[i]->alignment() & Qt::AlignHorizontal_Mask,
               i < 4 ? Qt::AlignHCenter : Qt::AlignLeft);
      if (i > 0) QVERIFY(W->StatusPanels[i]->x() >= W->StatusPanels[i - 1]->geometry().right());
    }
  }

  void positionsOfTheControls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    const struct {
      const char* Name;
      QRect R;
    } Rows[] = {
        {"ButtonOpen", {4, 8, 105, 25}},        {"ButtonClose", {116, 8, 105, 25}},
        {"ButtonReset", {228, 8, 105, 25}},     {"Button4", {592, 8, 129, 25}},
        {"EditTransmit", {8, 10, 345, 23}},     {"CheckBoxAddLinefeed", {12, 44, 97, 17}},
        {"ButtonTransmit", {108, 40, 69, 25}},  {"Button1", {368, 8, 83, 25}},
        {"CheckBoxRTS", {600, 18, 61, 17}},     {"CheckBoxDTR", {600, 38, 61, 17}},
        {"CheckBoxBREAK", {664, 38, 61, 17}},   {"CheckBoxXON", {664, 18, 61, 17}},
        {"Button5", {192, 40, 113, 25}},        {"Button6", {320, 40, 129, 25}},
        {"CheckBox1", {472, 40, 97, 17}},       {"ComboPortNum", {80, 20, 117, 23}},
        {"ComboBaudrate", {80, 52, 117, 23}},   {"ComboDatabits", {80, 84, 117, 23}},
        {"ComboStopbits", {80, 116, 117, 23}},  {"ComboParity", {80, 150, 117, 23}},
        {"Button2", {32, 208, 147, 25}},        {"Edit1", {120, 296, 33, 21}},
        {"UpDown1", {153, 296, 16, 21}},        {"Button3", {40, 328, 131, 25}},
    };
    // These rows give a full rectangle, and the test compares position and size. The label rows
    // that follow carry -1 for width and height, which cannot occur in a real widget's geometry
    // and so can serve as a marker.
    for (const auto& R : Rows) QTest::newRow(R.Name) << R.Name << R.R;
    // Labels size themselves to their text; their corner is fixed.
    QTest::newRow("Label1") << "Label1" << QRect(16, 24, -1, -1);
    QTest::newRow("LabelBaudrate") << "LabelBaudrate" << QRect(15, 57, -1, -1);
    QTest::newRow("LabelDataBits") << "LabelDataBits" << QRect(15, 89, -1, -1);
    QTest::newRow("LabelStopbits") << "LabelStopbits" << QRect(15, 121, -1, -1);
    QTest::newRow("LabelParity") << "LabelParity" << QRect(15, 155, -1, -1);
    QTest::newRow("Label2") << "Label2" << QRect(40, 299, -1, -1);
  }
  void positionsOfTheControls() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    auto* C = W->findChild<QWidget*>(name);
    QVERIFY2(C != nullptr, qPrintable(name));
    // A negative width marks a row where just the corner counts, since a label's size depends on
    // the font of the machine.
    if (geometry.width() < 0)
      QCOMPARE(C->pos(), geometry.topLeft());
    else
      QCOMPARE(C->geometry(), geometry);
  }

  void fontsAndPanes() {
    for (QPlainTextEdit* M : {W->Memo1, W->Memo2}) {
      QVERIFY(M->isReadOnly());
      QCOMPARE(M->lineWrapMode(), QPlainTextEdit::WidgetWidth);
      QCOMPARE(M->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
      QCOMPARE(M->maximumBlockCount(), 0);  // no limit on what it holds
      // The panes can take the focus in other ways but are no tab stops, which is why tabOrder
      // does not list them.
      QVERIFY(!(M->focusPolicy() & Qt::TabFocus));
      QVERIFY(FixedPitch(M->font()));
      // pixelSize() returns -1 for a font set in points, so this also checks that the size was
      // given in pixels, which keeps the fixed layout independent of the screen's resolution.
      QCOMPARE(M->font().pixelSize(), 12);
    }
    QVERIFY(FixedPitch(W->EditTransmit->font()));
    QVERIFY(FixedPitch(W->ComboBaudrate->font()));
    QVERIFY(!FixedPitch(W->ButtonOpen->font()));
    QCOMPARE(W->EditTransmit->font().pixelSize(), 12);
    QCOMPARE(W->ComboPortNum->font().pixelSize(), 12);
    for (QComboBox* C : {W->ComboBaudrate, W->ComboDatabits, W->ComboStopbits, W->ComboParity})
      QCOMPARE(C->font().pixelSize(), 11);
    QCOMPARE(W->ButtonOpen->font().pixelSize(), 11);
  }

  // Grows the window by 100 by 50 and follows where the extra space goes. Panel2 takes all of it
  // (518 + 100 = 618, 406 + 50 = 456); the settings panel keeps its width of 218 and moves right,
  // and the bottom panel keeps its height of 71 and moves down to 447 + 50 = 497.
  void onlyThePanesTakeAResize() {
    W->resize(W->width() + 100, W->height() + 50);
    // The layout may be applied in later events, so this first comparison retries while the event
    // loop runs. Once the client width is 836 the remaining geometry is compared directly.
    QTRY_COMPARE(W->centralWidget()->width(), 836);
    QCOMPARE(Geometry(W->Panel5), QRect(0, 0, 836, 41));
    QCOMPARE(Geometry(W->Panel2), QRect(0, 41, 618, 456));
    QCOMPARE(Geometry(W->Panel6), QRect(618, 41, 218, 456));
    QCOMPARE(Geometry(W->Panel1), QRect(0, 497, 836, 71));
    QCOMPARE(W->StatusBar1->height(), 19);
    QCOMPARE(W->Panel4->height(), 128);  // the log pane keeps its height
    // Within the left side the growth goes to the lower pane alone: 275 + 50 = 325, with its top
    // still at 131.
    QCOMPARE(Geometry(W->Panel3), QRect(0, 131, 618, 325));
    QCOMPARE(Geometry(W->Bevel2), QRect(2, 452, 214, 2));
    QCOMPARE(W->ComboPortNum->pos(), QPoint(80, 20));
  }

  void tabOrder() {
    // The tab stops in order: transmit panel, port buttons, settings panel
    // with its combos from the bottom up.
    const QList<QWidget*> Expected = {
        W->EditTransmit, W->CheckBoxAddLinefeed, W->ButtonTransmit, W->Button1,      W->CheckBoxRTS,
        W->CheckBoxDTR,  W->CheckBoxBREAK,       W->CheckBoxXON,    W->Button5,      W->Button6,
        W->CheckBox1,    W->ButtonOpen,          W->ButtonClose,    W->ButtonReset,  W->Button4,
        W->ComboParity,  W->ComboStopbits,       W->ComboDatabits,  W->ComboBaudrate, W->ComboPortNum,
        W->Edit1,        W->UpDown1,             W->Button3};
    QList<QWidget*> Chain;
    QWidget* X = W->EditTransmit;
    // The focus chain is a ring through the window's widgets, including those that Tab does not
    // stop at, such as labels and panels. The walk starts at EditTransmit, keeps the widgets named
    // in Expected in the order they are met, and ends when it is back at the start. Disabled
    // widgets are in the ring too, so this part does not depend on the port's state.
    do {
      if (Expected.contains(X)) Chain << X;
      X = X->nextInFocusChain();
    } while (X != W->EditTransmit && Chain.size() < 100);
    QCOMPARE(Chain, Expected);
    // And as the keyboard goes: the first tab stop has the focus, and Tab
    // skips what is disabled (the send buttons of a closed port).
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(W->EditTransmit));
    QTest::keyClick(W->EditTransmit, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(W->CheckBoxAddLinefeed));
    // ButtonTransmit comes next in the chain but is disabled while the port is closed, so the
    // focus is expected to land on Button1.
    QTest::keyClick(W->CheckBoxAddLinefeed, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(W->Button1));
  }

  // ---- open and close ----

  void openAndCloseFollowTheEnablingTable() {
    struct State {
      bool Open;
      QList<bool> Enabled;
    };
    // The order here is tied to the Want array in Check, which is matched by index. A control
    // added to one must be added to the other at the same place.
    QWidget* const Controls[] = {W->ButtonOpen, W->ButtonClose,  W->Button4,       W->ButtonTransmit,
                                 W->Button5,    W->Button6,      W->Button3,       W->CheckBox1,
                                 W->ComboPortNum, W->ComboBaudrate, W->ComboDatabits, W->ComboParity,
                                 W->ComboStopbits};
    // These stay enabled whether the port is open or closed, so Check tests them the same way in
    // both states.
    QWidget* const AlwaysOn[] = {W->ButtonReset, W->Button1,      W->EditTransmit, W->CheckBoxAddLinefeed,
                                 W->CheckBoxRTS, W->CheckBoxDTR,  W->CheckBoxBREAK, W->CheckBoxXON,
                                 W->Edit1,       W->UpDown1};
    // The check macros return from the lambda, not from the slot. A failure inside is still
    // recorded, but the slot carries on with its next step.
    const auto Check = [&](bool Open) {
      const bool Closed = !Open;
      // With the port open, positions 1 and 3 to 6 are true: ButtonClose, the three text send
      // buttons and Button3. Position 0 (ButtonOpen), position 2 (Button4) and positions 7 to 12
      // (DirectWrite and the five combos) are true when it is closed.
      const bool Want[] = {Closed, Open, Closed, Open, Open, Open, Open, Closed, Closed, Closed, Closed, Closed, Closed};
      for (std::size_t i = 0; i < std::size(Controls); ++i)
        QVERIFY2(Controls[i]->isEnabled() == Want[i], qPrintable(Controls[i]->objectName()));
      for (QWidget* C : AlwaysOn) QVERIFY2(C->isEnabled(), qPrintable(C->objectName()));
      QVERIFY(W->Info2->isEnabled());
    };
    Click(W->ButtonOpen);
    QVERIFY(W->VaComm1->Active());
    QVERIFY(VirtualDevice::Get("loop1").IsOpen());
    QCOMPARE(LogLines(*W), QStringList{"Port open"});
    Check(true);
    Click(W->ButtonClose);
    QVERIFY(!W->VaComm1->Active());
    QVERIFY(!VirtualDevice::Get("loop1").IsOpen());
    QCOMPARE(LogLines(*W), (QStringList{"Port open", "Port closed"}));
    Check(false);
    // Neither the opening nor the closing may have raised a message.
    QVERIFY(W->Messages.isEmpty());
  }

  void openFailures_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("message");
    // The message names the port as COM1, not the path it is mapped to.
    QTest::newRow("missing") << "/nonexistent/port" << false << "Specified device not found (COM1).";
    QTest::newRow("busy") << "loop1" << true << "Can't open specified device COM1 (Error 5, Access is denied)";
  }
  void openFailures() {
    QFETCH(QString, device);
    QFETCH(bool, busy);
    QFETCH(QString, message);
    // The window already exists at this point, so the test relies on the mapping being looked up
    // when the port is opened, not when the form is created.
    MapPort(1, device);
    std::unique_ptr<TFarEnd> Holder;
    // Occupies the device for the rest of the slot, so that the window's own attempt to open it is
    // refused. The pointer stays empty in the other row.
    if (busy) Holder = std::make_unique<TFarEnd>(device.toStdString());
    // A text that a closed port would not show by itself. If a failed opening touched the panels,
    // this marker would be gone at the end.
    W->StatusPanels[1]->setText("DSR");
    Click(W->ButtonOpen);
    QCOMPARE(W->Messages, QStringList{message});
    QVERIFY(LogLines(*W).isEmpty());
    QVERIFY(W->ButtonOpen->isEnabled());
    QVERIFY(!W->ButtonClose->isEnabled());
    QCOMPARE(W->StatusPanels[1]->text(), QString("DSR"));  // left as it was
  }

  // The log pane is destroyed together with the window, so its text cannot be read afterwards. The
  // test records the whole text at each change instead, and searches those copies once the window
  // is gone.
  void closingTheWindowWithThePortOpenLogsNothing() {
    Click(W->ButtonOpen);
    QVERIFY(W->VaComm1->Active());
    // Declared outside the connection because the lambda holds a reference to it and may still be
    // called while the window is being destroyed.
    QStringList Seen;
    QObject::connect(W->Memo1, &QPlainTextEdit::textChanged, W->Memo1,
                     [&Seen, M = W->Memo1] { Seen << M->toPlainText(); });
    // Closing and destroying are separate steps, and either one could close the port. The
    // recording covers both.
    W->close();
    W.reset();
    QVERIFY(!VirtualDevice::Get("loop1").IsOpen());
    for (const QString& Text : Seen) QVERIFY2(!Text.contains("Port closed"), qPrintable(Text));
  }

  // ---- settings panel ----

  void combosSetThePortAndLog_data() {
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("property");  // the ordinal the port holds afterwards
    QTest::addColumn<QString>("line");  // empty: nothing logged
    QTest::newRow("sb15") << "ComboStopbits" << "sb15" << int(sb15) << "StopBits: sb15";
    QTest::newRow("sb20") << "ComboStopbits" << "sb20" << int(sb2) << "StopBits: sb20";
    QTest::newRow("br110") << "ComboBaudrate" << "br110" << int(br110) << "Baudrate: br110";
    QTest::newRow("br115200") << "ComboBaudrate" << "br115200" << int(br115200) << "Baudrate: br115200";
    QTest::newRow("br256000") << "ComboBaudrate" << "br256000" << int(br256000) << "Baudrate: br256000";
    QTest::newRow("db5") << "ComboDatabits" << "db5" << int(db5) << "Databits: db5";
    QTest::newRow("paEven") << "ComboParity" << "paEven" << int(paEven) << "Parity: paEven";
    QTest::newRow("paSpace") << "ComboParity" << "paSpace" << int(paSpace) << "Parity: paSpace";
    // A change of port number is expected to reach the port without leaving a line in the log,
    // unlike the other four combos.
    QTest::newRow("port 3") << "ComboPortNum" << "3" << 3 << "";
  }
  void combosSetThePortAndLog() {
    QFETCH(QString, combo);
    QFETCH(QString, item);
    QFETCH(int, property);
    QFETCH(QString, line);
    auto* C = W->findChild<QComboBox*>(combo);
    Pick(C, item);
    QCOMPARE(C->currentText(), item);
    const TVaComm* P = W->VaComm1;
    // Each combo is read back from its own property of the port, converted to an int so that one
    // column can serve five types. The last branch is the port number.
    const int Held = combo == "ComboStopbits"  ? int(P->Stopbits())
                     : combo == "ComboBaudrate" ? int(P->Baudrate())
                     : combo == "ComboDatabits" ? int(P->Databits())
                     : combo == "ComboParity"   ? int(P->Parity())
                                                : int(P->PortNum());
    QCOMPARE(Held, property);
    // The whole log is compared, so a second line for a single pick would fail too.
    QCOMPARE(LogLines(*W), line.isEmpty() ? QStringList{} : QStringList{line});
  }

  void pickedPortIsOpened() {
    Pick(W->ComboPortNum, "3");
    Click(W->ButtonOpen);
    QVERIFY(VirtualDevice::Get("loop3").IsOpen());
    QVERIFY(!VirtualDevice::Get("loop1").IsOpen());
    Click(W->ButtonClose);
  }

  void portNumberRefusedWhileOpenIsPutBack() {
    Click(W->ButtonOpen);
    // The combo is disabled while the port is open; its handler still guards
    // against the refusal: the combo goes back to the port in force.
    W->ComboPortNum->setCurrentIndex(2);
    // Qt emits activated() when the user picks an item, not when setCurrentIndex() is called, so
    // the test has to emit it to run the handler. Index 2 is the item "3".
    emit W->ComboPortNum->activated(2);
    QCOMPARE(W->Messages, QStringList{"Can't perform this operation while port is open"});
    QCOMPARE(W->ComboPortNum->currentText(), QString("1"));
    QCOMPARE(W->VaComm1->PortNum(), 1);
    // The refused change adds no line; the log still holds just the one from opening.
    QCOMPARE(LogLines(*W), QStringList{"Port open"});
    Click(W->ButtonClose);
  }

  void resetParametersLoadsTheDeviceDefaults() {
    // Both picks differ from the device's defaults, so the reset has something to undo.
    Pick(W->ComboBaudrate, "br110");
    Pick(W->ComboParity, "paOdd");
    Click(W->Button4);
    QVERIFY(W->Messages.isEmpty());
    // The device's defaults (9600 8N1, DTR and RTS on) are in the port; the
    // combos still show what was picked, and nothing more is logged.
    QCOMPARE(W->VaComm1->Baudrate(), br9600);
    QCOMPARE(W->VaComm1->Parity(), paNone);
    // This is the check that tells the two sources apart. 9600 and no parity are also the form's
    // stored settings, but there DTR is disabled, so dtrEnabled can only have come from the
    // device.
    QCOMPARE(W->VaComm1->FlowControl()->ControlDtr(), dtrEnabled);
    QCOMPARE(W->ComboBaudrate->currentText(), QString("br110"));
    QCOMPARE(W->ComboParity->currentText(), QString("paOdd"));
    QCOMPARE(LogLines(*W), (QStringList{"Baudrate: br110", "Parity: paOdd"}));
  }

  void resetParametersOfAMissingDevice() {
    MapPort(1, "/nonexistent/port");
    Click(W->Button4);
    QCOMPARE(W->Messages, QStringList{"Error reading default port parameters."});
    QVERIFY(LogLines(*W).isEmpty());
  }

  // Runs with the port closed and open, because clearing must neither need an open port nor close
  // one.
  void clearingEmptiesBothPanesOnly_data() {
    QTest::addColumn<bool>("open");
    QTest::newRow("port closed") << false;
    QTest::newRow("port open") << true;
  }
  void clearingEmptiesBothPanesOnly() {
    QFETCH(bool, open);
    W->Log("a line");
    W->AppendReceived("received\r\n");
    W->StatusPanels[0]->setText("CTS");
    if (open) Click(W->ButtonOpen);
    // Written after the optional opening, since opening refreshes the panels itself and could
    // replace a text set earlier.
    W->StatusPanels[2]->setText("RING");
    Click(W->ButtonReset);
    QVERIFY(W->Memo1->document()->isEmpty());
    QVERIFY(W->Memo2->document()->isEmpty());
    QCOMPARE(W->StatusPanels[2]->text(), QString("RING"));
    QCOMPARE(W->VaComm1->Active(), open);
    if (open) Click(W->ButtonClose);
  }

  void directWriteBoxSetsTheWritePath() {
    // Done before opening, because the box is disabled while the port is open.
    Click(W->CheckBox1);
    QVERIFY(!W->CheckBox1->isChecked());
    QVERIFY(!W->VaComm1->DirectWrite());
    Click(W->ButtonOpen);
    // With direct writing off, sending goes through a queue that a separate thread empties, so
    // that thread must be running as soon as the port is open.
    QVERIFY(W->VaComm1->WriteThreadRunning());
    QVERIFY(!W->CheckBox1->isEnabled());
    Click(W->ButtonTransmit);
    QCOMPARE(LogLines(*W).value(1), QString("Writing 10 characters"));
    // The queue drains through the loop plug and comes back.
    QVERIFY(WaitFor([&] { return PaneText(*W) == "Zend tekst"; }));
    QVERIFY(WaitFor([&] { return LogLines(*W).contains("TxEmpty signal detected..."); }));
    Click(W->ButtonClose);
    // Closing the port has enabled the box again, so this second click reaches it and turns direct
    // writing back on.
    Click(W->CheckBox1);
    QVERIFY(W->VaComm1->DirectWrite());
  }

  // ---- status panels ----

  void statusPanelsShowTheModemLines() {
    // The loop plug brings RTS back as CTS and DTR as DSR, RLSD and RING.
    Click(W->ButtonOpen);
    // Takes the texts of all six panels as one list, so that each step checks the panels that must
    // stay empty along with those that must change.
    const auto Panels = [&] {
      QStringList L;
      for (int i = 0; i < 6; ++i) L << W->StatusPanels[i]->text();
      return L;
    };
    QCOMPARE(Panels(), (QStringList{"", "", "", "", "", ""}));  // stored flow control: DTR and RTS off
    // The box starts checked although the line is off, so one click cannot raise DTR. The first
    // click brings box and line into agreement, the second one switches the line on.
    Click(W->CheckBoxDTR);  // unchecked: DTR stays off
    Click(W->CheckBoxDTR);  // checked: DTR on
    // One output line drives three inputs here: DTR comes back as DSR, RING and RLSD. The change
    // arrives as a port event, so the test polls for it.
    QVERIFY(WaitFor([&] { return Panels() == QStringList({"", "DSR", "RING", "RLSD", "", ""}); }));
    Click(W->CheckBoxRTS);
    Click(W->CheckBoxRTS);
    QVERIFY(WaitFor([&] { return Panels() == QStringList({"CTS", "DSR", "RING", "RLSD", "", ""}); }));
    Click(W->CheckBoxDTR);  // DTR off again
    // Dropping DTR takes its three panels with it and leaves CTS, which hangs on RTS alone.
    QVERIFY(WaitFor([&] { return Panels() == QStringList({"CTS", "", "", "", "", ""}); }));
    // Closing empties them all, at once.
    Click(W->ButtonClose);
    // Compared without waiting: the panels must be cleared by the close itself, since a closed
    // port delivers no further events that could do it.
    QCOMPARE(Panels(), (QStringList{"", "", "", "", "", ""}));
  }

  void openingShowsTheLinesAsTheyAre() {
    // The far end of a cable raises DTR: right after opening, before any
    // port event has been handled, the panels show DSR and RLSD.
    MapPort(1, "pair5a");
    // Must exist before the port is opened, so that its DTR is already up at that moment and no
    // later change of line announces it. CTS stays empty because RTS has not been raised at the
    // far end.
    TFarEnd Far("pair5b", true);
    Click(W->ButtonOpen);
    // These comparisons do not poll on purpose. Waiting would let a port event fill the panels and
    // hide a missing refresh at opening.
    QCOMPARE(LogLines(*W), QStringList{"Port open"});
    QCOMPARE(W->StatusPanels[0]->text(), QString(""));
    QCOMPARE(W->StatusPanels[1]->text(), QString("DSR"));
    QCOMPARE(W->StatusPanels[2]->text(), QString(""));
    QCOMPARE(W->StatusPanels[3]->text(), QString("RLSD"));
    Click(W->ButtonClose);
    for (QLabel* P : W->StatusPanels) QVERIFY(P->text().isEmpty());
  }

  // ---- Info window ----

  void infoWindowIsModalAndComesBack() {
    // A QPointer turns null when its object is destroyed, which lets the checks after the window
    // has closed tell hiding from deletion.
    QPointer<TfrmInfo> Info = frmInfo;
    QVERIFY(Info);
    QVERIFY(!Info->isVisible());
    Click(W->ButtonOpen);
    int Shown = 0;
    bool LogGrewWhileOpen = false;
    // The second round shows the same form again, which would not work if closing it had destroyed
    // it.
    for (int Round = 0; Round < 2; ++Round) {
      // Registered before the menu action is triggered, because trigger() does not return until
      // the modal window has been closed. The code in the callback runs while that window is up.
      OnNextModal([&](QWidget* Modal) {
        ++Shown;
        QCOMPARE(Modal, static_cast<QWidget*>(Info.data()));
        QCOMPARE(Modal->windowTitle(), QString("Info"));
        QCOMPARE(Modal->size(), QSize(287, 99));
        QCOMPARE(Modal->pos(), QPoint(284, 157));
        QCOMPARE(Info->Label1->text(), QString("Zerkolin"));
        QVERIFY(Info->Label1->font().bold());
        QCOMPARE(Info->Label2->text(), QString("Versie 1.2"));
        QCOMPARE(Info->Label3->text(), QString("Tavrimo"));
        QCOMPARE(Info->Label4->text(), QString("Email: info@tavrimo.test"));
        QVERIFY(Info->Label4->width() >= Info->Label4->sizeHint().width());
        QCOMPARE(Info->Image1->geometry(), QRect(6, 35, 99, 54));
        QCOMPARE(Info->Image1->pixmap().size(), QSize(96, 49));
        QVERIFY(!Info->windowIcon().isNull());
        // Port events are handled while the Info window is up.
        VirtualDevice::Get("loop1").InjectRx("hi");
        // "hi" is two bytes, hence the text of the line. The main window's log has to grow from
        // inside the modal loop, before the Info window is closed.
        LogGrewWhileOpen = WaitFor([&] { return LogLines(*W).contains("Reading 2 bytes"); });
        // Ends the modal loop and lets trigger() return.
        Modal->close();
      });
      W->Info2->trigger();
      QVERIFY(Info);  // hidden, not destroyed
      QVERIFY(!Info->isVisible());
      QVERIFY(LogGrewWhileOpen);
      // Removes the line from this round, so that the second round has to find a newly logged one.
      W->Memo1->clear();
    }
    // Confirms that the callback ran in both rounds; without this, checks inside a callback that
    // was never called would go unnoticed.
    QCOMPARE(Shown, 2);
    Click(W->ButtonClose);
  }

  // ---- exception hook ----

  void exceptionHookShowsOnlyCommErrors_data() {
    // The row holds a number and not the exception, because the exception has to be thrown in the
    // test itself and still be current when the hook is called.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("EVaCommError") << 0 << QStringList{"Write error (5), Access is denied"};
    QTest::newRow("EConvertError") << 1 << QStringList{};
    QTest::newRow("Exception") << 2 << QStringList{};
    QTest::newRow("std::runtime_error") << 3 << QStringList{};
    QTest::newRow("not an exception") << 4 << QStringList{};
  }
  void exceptionHookShowsOnlyCommErrors() {
    QFETCH(int, kind);
    QFETCH(QStringList, shown);
    try {
      switch (kind) {
        case 0:
          throw EVaCommError("Write error (5), Access is denied");
        case 1:
          throw EConvertError("'abc' is not a valid integer value");
        case 2:
          throw Exception("something else");
        case 3:
          throw std::runtime_error("something else");
        default:
          // An int has no exception base class, so this takes the hook's path for things it cannot
          // get a message from.
          throw 42;
      }
    } catch (...) {
      // Called from inside the catch block, where the thrown object is still the current
      // exception. The call passes no exception, so the hook can find out what was thrown only
      // while this block is active.
      Application->HandleException(nullptr);
    }
    QCOMPARE(W->Messages, shown);
    QVERIFY(LogLines(*W).isEmpty());
  }

  void exceptionHookUsesAMessageBox() {
    // Switches from collecting texts in W->Messages, as the other tests use it, to showing a real
    // dialog.
    W->RealDialogs = true;
    QString Text;
    QList<QMessageBox::StandardButton> Buttons;
    // Has to be set up before the throw, since the dialog blocks HandleException until someone
    // answers it.
    OnNextModal([&](QWidget* Modal) {
      auto* Box = qobject_cast<QMessageBox*>(Modal);
      QVERIFY(Box != nullptr);
      Text = Box->text();
      for (QAbstractButton* B : Box->buttons()) Buttons << Box->standardButton(B);
      // Answers the dialog; without the click the call to HandleException below would not return.
      Box->button(QMessageBox::Ok)->click();
    });
    try {
      throw EVaCommError("Error calling comm function (1), Incorrect function");
    } catch (...) {
      Application->HandleException(nullptr);
    }
    QCOMPARE(Text, QString("Error calling comm function (1), Incorrect function"));
    QCOMPARE(Buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
  }

  // ---- log lines of port events and line errors ----

  void errorDecoder_data() {
    QTest::addColumn<int>("errors");
    QTest::addColumn<QStringList>("lines");
    const QStringList All = {
        "The hardware detected a break condition.",
        "Windows 95 only: A parallel device is not selected.",
        "The hardware detected a framing error.",
        "An I/O error occurred during communications with the device.",
        "The requested mode is not supported.",
        "Windows 95 only: A parallel device signaled that it is out of paper.",
        "A character-buffer overrun has occurred. The next character is lost.",
        "Windows 95 only: A time-out occurred on a parallel device.",
        "An input buffer overflow has occurred.",
        "The hardware detected a parity error.",
        "Transmit buffer overflow.",
    };
    // Matched to All by index: Bits[0] = 0x0010 goes with the break line, Bits[2] = 0x0008 with
    // the framing error. The order is that of the expected output and not of the bit values, so
    // the two lists must be changed together.
    const int Bits[] = {0x0010, 0x0800, 0x0008, 0x0400, 0x8000, 0x1000, 0x0002, 0x0200, 0x0001, 0x0004, 0x0100};
    // 0x000A is 0x0008 + 0x0002, found at indexes 2 and 6, so the framing error is expected before
    // the overrun although its bit is the higher one.
    QTest::newRow("0x000A frame+overrun") << 0x000A << QStringList{All[2], All[6]};
    QTest::newRow("0x8000 mode") << 0x8000 << QStringList{All[4]};
    QTest::newRow("0x0020 outside the table") << 0x0020 << QStringList{};
    QTest::newRow("none") << 0 << QStringList{};
    // Combines the eleven bits to 0x9F1F.
    int Every = 0;
    for (int B : Bits) Every |= B;
    QTest::newRow("all eleven, in table order") << Every << All;
    // Adds two low bits that are not in the table and one above the 16-bit range. They must
    // neither produce a line nor disturb the eleven known ones.
    QTest::newRow("all eleven and others") << (Every | 0x0020 | 0x0040 | 0x10000) << All;
    // One row for each bit alone, so that a wrong pairing is reported by name. The number is
    // padded to four hex digits, as in "bit 0x0010".
    for (int i = 0; i < 11; ++i)
      QTest::newRow(qPrintable(QString("bit 0x%1").arg(Bits[i], 4, 16, QChar('0')))) << Bits[i] << QStringList{All[i]};
  }
  void errorDecoder() {
    QFETCH(int, errors);
    QFETCH(QStringList, lines);
    // Calls the handler directly with the port closed, so the decoding is tested without any
    // device or event timing.
    W->Comm1Error(W->VaComm1, errors);
    QCOMPARE(LogLines(*W), lines);
  }

  void portEventsAreLogged_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("printer error") << 0 << QStringList{"Printer error detected."};
    QTest::newRow("event 1") << 1 << QStringList{"Provider specific event 1."};
    QTest::newRow("event 2") << 2 << QStringList{"Provider specific event 2."};
    QTest::newRow("80% full") << 3 << QStringList{"Receiver buffer is 80% full."};
    QTest::newRow("flag character") << 4 << QStringList{"RxFlag character received."};
    // The test injects these three as a single mask, which has no order of its own. The order of
    // the lines therefore shows the order in which the port calls its handlers.
    QTest::newRow("several at once, in dispatch order")
        << 5 << QStringList{"RxFlag character received.", "Printer error detected.", "Provider specific event 2."};
    // A break wakes the port with EV_BREAK alone (no EV_ERR), so only its
    // event line is logged.
    QTest::newRow("break") << 6 << QStringList{"Break signal detected..."};
    // CE_FRAME | CE_OVERRUN is 0x000A, the first value of errorDecoder_data, so the same two lines
    // are expected, this time by way of the device.
    QTest::newRow("line errors") << 7
                                 << QStringList{"The hardware detected a framing error.",
                                                "A character-buffer overrun has occurred. The next character is lost."};
  }
  void portEventsAreLogged() {
    QFETCH(int, action);
    QFETCH(QStringList, lines);
    Click(W->ButtonOpen);
    // Drops the "Port open" line, so that the log can be compared with the expected lines as a
    // whole.
    W->Memo1->clear();
    VirtualDevice Dev = VirtualDevice::Get("loop1");
    switch (action) {
      case 0: Dev.InjectEvents(EV_PERR); break;
      case 1: Dev.InjectEvents(EV_EVENT1); break;
      case 2: Dev.InjectEvents(EV_EVENT2); break;
      case 3: Dev.InjectEvents(EV_RX80FULL); break;
      case 4: Dev.InjectEvents(EV_RXFLAG); break;
      case 5: Dev.InjectEvents(EV_EVENT2 | EV_PERR | EV_RXFLAG); break;
      case 6: Dev.InjectBreak(); break;
      default: Dev.InjectLineError(CE_FRAME | CE_OVERRUN); break;
    }
    // Waits for at least the expected number of lines, since the events arrive some time after the
    // injection. Using >= rather than == ends the wait even if too many lines come in.
    QVERIFY(WaitFor([&] { return LogLines(*W).size() >= lines.size(); }));
    // Keeps events running a little longer, so that a surplus line has time to arrive and fail the
    // exact comparison below.
    Pump(50);
    QCOMPARE(LogLines(*W), lines);
    Click(W->ButtonClose);
  }

  // The counterpart of directWriteBoxSetsTheWritePath: the DirectWrite box keeps its checked start
  // state, so the text is sent without the queue, and the event must be reported here too. The log
  // also holds other lines, so the test looks for this one instead of comparing the whole.
  void txEmptyAfterADirectWrite() {
    Click(W->ButtonOpen);
    Click(W->ButtonTransmit);
    QVERIFY(WaitFor([&] { return LogLines(*W).contains("TxEmpty signal detected..."); }));
    Click(W->ButtonClose);
  }

 private:
  // Holds the window from init() to cleanup() and is empty in between. Destroying it destroys the
  // child widgets too, so raw pointers taken from it must not outlive the slot.
  std::unique_ptr<TTestForm> W;
};

// Supplies main(): it creates the application object and runs the private slots in the order they
// are declared. The .moc include after it is needed because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_MAIN(TestWindow)
#include "test_app_window.moc"
