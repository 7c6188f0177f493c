// Sending from the window and driving the control lines, watched from the
// far end of a virtual null-modem cable: COM2 is one end (pair9a), the test
// holds the other (pair9b).
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <chrono>

#include "AppTestSupport.h"
#include "Controls.h"
#include "virtual_device.h"

using namespace apptest;
using platform::VirtualDevice;

// Makes std::string storable in a QVariant, which is how Qt Test keeps the values of addColumn and
// hands them back through QFETCH. The tables below need it because expected bytes may hold NUL or
// values above 127.
Q_DECLARE_METATYPE(std::string)

namespace {

// The window's end of the cable: initTestCase maps COM2 to it, and the tests set their device
// faults on it by this name.
const char* const Near = "pair9a";
const char* const FarName = "pair9b";

// The log's result lines of the send buttons.
QStringList ResultLines(const TfrmMain& W) {
  // Keeps the log order but leaves out lines such as "Port open" and "TxEmpty signal detected...".
  // The latter come from port events at their own time, so comparing the whole log after a send
  // would depend on timing.
  QStringList R;
  for (const QString& L : LogLines(W))
    if (L.startsWith("Writing ") || L.startsWith("Error writing")) R << L;
  return R;
}

// A count of zero gives an empty string. For the thousandfold send, the 12 bytes of "Zend tekst"
// with CR LF become 12000.
std::string Repeat(const std::string& S, int Times) {
  std::string R;
  for (int i = 0; i < Times; ++i) R += S;
  return R;
}

}  // namespace

// Every test, and every row of a data table, starts from init: a fresh window with COM2 open and
// the test holding the far end. A test then clicks like a user and compares up to three results:
// the bytes at the far end, the log lines and the messages the window would have shown.
class TestTransmit : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    InitApplication();
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
    // Must come after the loop, which has just mapped COM2 to loop2; the later mapping replaces
    // it.
    MapPort(2, Near);
  }
  void init() {
    W = NewWindow();
    Far = std::make_unique<TFarEnd>(FarName);
    Pick(W->ComboPortNum, "2");
    Click(W->ButtonOpen);
    // Fixes the starting log for all tests. characterCode and the line box test rely on "Port
    // open" being the sole line before they act; if this fails, Qt Test doesn't run the test body.
    QCOMPARE(LogLines(*W), QStringList{"Port open"});
  }
  // Runs after a failed test too. The device state is reached by name and outlives the window, so
  // a stall, a write failure or a limit left by sendFailures would otherwise spoil the rows that
  // follow.
  void cleanup() {
    W.reset();
    Far.reset();
    VirtualDevice Dev = VirtualDevice::Get(Near);
    Dev.StallWrites(false);
    Dev.ClearWriteFailures();
    Dev.LimitWrites(0);
  }

  // ---- the three send buttons ----

  void sendButtons_data() {
    // The linefeed column is the wanted state of the check box. With it on, the buttons send 10,
    // 11 and 12 bytes; with it off, all three send the bare 10-byte text.
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("linefeed");
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<QString>("line");
    QTest::newRow("Zend Tekst, linefeed") << "ButtonTransmit" << true << std::string("Zend tekst")
                                          << "Writing 10 characters";
    QTest::newRow("+#13, linefeed") << "Button5" << true << std::string("Zend tekst\r") << "Writing 11 characters";
    QTest::newRow("+#13#10, linefeed") << "Button6" << true << std::string("Zend tekst\r\n")
                                       << "Writing 12 characters";
    QTest::newRow("Zend Tekst") << "ButtonTransmit" << false << std::string("Zend tekst") << "Writing 10 characters";
    QTest::newRow("+#13") << "Button5" << false << std::string("Zend tekst") << "Writing 10 characters";
    QTest::newRow("+#13#10") << "Button6" << false << std::string("Zend tekst") << "Writing 10 characters";
  }
  void sendButtons() {
    QFETCH(QString, button);
    QFETCH(bool, linefeed);
    QFETCH(std::string, bytes);
    QFETCH(QString, line);
    // A click toggles the box, so it is clicked just when its state differs from the row's; this
    // works whatever state a new window starts with.
    if (W->CheckBoxAddLinefeed->isChecked() != linefeed) Click(W->CheckBoxAddLinefeed);
    Click(W->findChild<QPushButton*>(button));
    // Compared straight after the click, without waiting: the direct write has finished and been
    // logged by the time the click returns.
    QCOMPARE(ResultLines(*W), QStringList{line});
    const std::string Got = Far->Read(bytes.size());
    QCOMPARE(Show(Got), Show(bytes));
    QVERIFY(W->Messages.isEmpty());
  }

  void sendsTakeTheTextOfTheMoment() {
    // Every byte 1..255 but CR and LF goes out as one byte (Latin-1).
    QString Text;
    std::string Bytes;
    // For these values the Unicode code point equals the Latin-1 byte, so one loop builds both
    // sides. Of 255 values two are skipped, leaving 253; Button6 adds CR LF, so the log must say
    // 255 characters.
    for (int C = 1; C < 256; ++C) {
      if (C == '\r' || C == '\n') continue;
      Text += QChar(C);
      Bytes += char(C);
    }
    W->EditTransmit->setText(Text);
    Click(W->Button6);
    QCOMPARE(ResultLines(*W), QStringList{QString("Writing %1 characters").arg(Bytes.size() + 2)});
    QCOMPARE(Show(Far->Read(Bytes.size() + 2)), Show(Bytes + "\r\n"));
  }

  void sendFailures_data() {
    // The fault numbers are local to this test: 0 stalls the device, 1 limits how much a write
    // takes and 2 makes the write fail with an error. They are turned into device settings in
    // sendFailures.
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("line");     // result line, if any
    QTest::addColumn<QString>("message");  // message box, if any
    // A stalled device: the direct write times out after WriteTimeout
    // (1000 ms) with nothing written.
    QTest::newRow("stalled, Zend Tekst") << 0 << "ButtonTransmit" << "Error writing to: Port 2" << "";
    QTest::newRow("stalled, +#13") << 0 << "Button5" << "Error writing to: Port 2" << "";
    // A write that completes short.
    QTest::newRow("short, +#13#10") << 1 << "Button6" << "Error writing to: Port 2" << "";
    // A write the device refuses: the exception ends the command, no line.
    QTest::newRow("refused, +#13#10") << 2 << "Button6" << ""
                                      << "Write error (31), A device attached to the system is not functioning";
  }
  void sendFailures() {
    QFETCH(int, fault);
    QFETCH(QString, button);
    QFETCH(QString, line);
    QFETCH(QString, message);
    VirtualDevice Dev = VirtualDevice::Get(Near);
    if (fault == 0) Dev.StallWrites(true);
    // Button6 sends 12 bytes, so a limit of 4 makes the write complete short. That counts as a
    // failed send and gets the error line, but no message box.
    if (fault == 1) Dev.LimitWrites(4);
    if (fault == 2) Dev.FailWrites(ERROR_GEN_FAILURE);
    // The steady clock is used because a change of the system time must not affect the measured
    // wait.
    const auto Start = std::chrono::steady_clock::now();
    Click(W->findChild<QPushButton*>(button));
    const auto Took = std::chrono::steady_clock::now() - Start;
    // An empty column stands for an empty list, not for a list with one empty string.
    QCOMPARE(ResultLines(*W), line.isEmpty() ? QStringList{} : QStringList{line});
    QCOMPARE(W->Messages, message.isEmpty() ? QStringList{} : QStringList{message});
    if (fault == 0) {
      // The lower bound shows that the write really waited for its timeout; 900 instead of 1000 ms
      // leaves room for timer inaccuracy.
      QVERIFY(Took >= std::chrono::milliseconds(900));
      QCOMPARE(Show(Far->ReadFor(100)), QString());
    }
  }

  // ---- "1000x Zenden" ----

  void thousandTimes_data() {
    // Decides who answers the question: the prepared ConfirmAnswer, or a click on a button of a
    // real message box.
    QTest::addColumn<bool>("realDialog");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("linefeed");
    QTest::addColumn<bool>("open");
    QTest::addColumn<std::string>("bytes");
    QTest::newRow("cancel") << false << false << true << true << std::string();
    QTest::newRow("ok, linefeed") << false << true << true << true << Repeat("Zend tekst\r\n", 1000);
    QTest::newRow("ok, no linefeed") << false << true << false << true << Repeat("Zend tekst", 1000);
    QTest::newRow("ok, port closed") << false << true << true << false << std::string();
    QTest::newRow("dialog: cancel") << true << false << true << true << std::string();
    QTest::newRow("dialog: ok") << true << true << true << true << Repeat("Zend tekst\r\n", 1000);
  }
  void thousandTimes() {
    QFETCH(bool, realDialog);
    QFETCH(bool, ok);
    QFETCH(bool, linefeed);
    QFETCH(bool, open);
    QFETCH(std::string, bytes);
    if (W->CheckBoxAddLinefeed->isChecked() != linefeed) Click(W->CheckBoxAddLinefeed);
    if (!open) Click(W->ButtonClose);
    // Taken after the port may have been closed, so that "Port closed" is already in it and the
    // later comparison shows just what the command added.
    const QStringList LogBefore = LogLines(*W);
    W->ConfirmAnswer = ok ? TfrmMain::mrOk : TfrmMain::mrCancel;
    W->RealDialogs = realDialog;
    QString Shown;
    QList<QMessageBox::StandardButton> Buttons;
    if (realDialog) {
      // Has to be set up before Button1 is clicked, because that click doesn't return until the
      // modal box is closed. The captured locals outlive the click, so the lambda can fill them by
      // reference.
      OnNextModal([&](QWidget* Modal) {
        auto* Box = qobject_cast<QMessageBox*>(Modal);
        QVERIFY(Box != nullptr);
        Shown = Box->text();
        QCOMPARE(Box->icon(), QMessageBox::Question);
        for (QAbstractButton* B : Box->buttons()) Buttons << Box->standardButton(B);
        Box->button(ok ? QMessageBox::Ok : QMessageBox::Cancel)->click();
      });
    }
    Click(W->Button1);
    QCOMPARE(W->Confirmations, QStringList{"This will sent the input a thousand times, continue?"});
    if (realDialog) {
      QCOMPARE(Shown, W->Confirmations.value(0));
      // The order in which a message box lists its buttons depends on the platform's style.
      // Sorting by enum value puts Ok before Cancel everywhere.
      std::sort(Buttons.begin(), Buttons.end());
      QCOMPARE(Buttons, (QList<QMessageBox::StandardButton>{QMessageBox::Ok, QMessageBox::Cancel}));
    }
    const std::string Got = Far->Read(bytes.size(), 10000);
    // Sizes are compared first so that a failure prints two numbers; the contents, up to 12000
    // bytes, go through QVERIFY and are not dumped.
    QCOMPARE(Got.size(), bytes.size());
    QVERIFY(Got == bytes);
    // The command logs nothing itself; with the port open the events of the
    // sends were handled between them.
    QCOMPARE(ResultLines(*W), QStringList{});
    // How many TxEmpty lines a thousand sends produce is not fixed, so one is enough. After a
    // cancel or with the port closed the log must be exactly as before.
    if (ok && open)
      QVERIFY(LogLines(*W).contains("TxEmpty signal detected..."));
    else
      QCOMPARE(LogLines(*W), LogBefore);
    QVERIFY(W->Messages.isEmpty());
  }

  void closingThePortDuringTheThousand() {
    // The loop lets events run after every send, so the port can be closed
    // from within it: the sends after that send nothing, the loop goes on to
    // its end, and nothing is shown.
    W->ConfirmAnswer = TfrmMain::mrOk;
    // The close is queued, not done at once: it must not happen while the question is still open,
    // but when the send loop first lets events run. With W as context object, the call is dropped
    // if the window is gone.
    W->WhileConfirming = [this] {
      QMetaObject::invokeMethod(W.get(), [this] { Click(W->ButtonClose); }, Qt::QueuedConnection);
    };
    Click(W->Button1);
    QVERIFY(!W->VaComm1->Active());
    QCOMPARE(LogLines(*W).filter("Port closed").size(), 1);
    QVERIFY(W->ButtonOpen->isEnabled());
    const std::string Got = Far->Read(12000, 500);
    // Some bytes, but fewer than 12000, prove that the close fell inside the loop and not before
    // or after it.
    QVERIFY2(!Got.empty() && Got.size() < 12000, qPrintable(QString::number(Got.size())));
    // The integer division also checks that no send was cut off: 30 bytes would give 2 repeats, or
    // 24 bytes, and the comparison would fail.
    QVERIFY(Got == Repeat("Zend tekst\r\n", int(Got.size() / 12)));
    QVERIFY(W->Messages.isEmpty());
  }

  // ---- "karakter code Zenden" ----

  void characterCode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::string>("bytes");  // empty: nothing is sent
    QTest::newRow("65") << "65" << std::string("A");
    QTest::newRow("255") << "255" << std::string("\xFF");
    // 256 is 0x100, so its low byte is 0. The string is built by count because std::string("\0")
    // would be empty, which in this table means that nothing is sent.
    QTest::newRow("256 keeps the low byte") << "256" << std::string(1, '\0');
    QTest::newRow("-1") << "-1" << std::string("\xFF");
    // Both hexadecimal spellings are accepted: 4 * 16 + 1 = 65, the letter A.
    QTest::newRow("$41") << "$41" << std::string("A");
    QTest::newRow("0x41") << "0x41" << std::string("A");
    QTest::newRow("leading blank") << " 65" << std::string("A");
    QTest::newRow("abc") << "abc" << std::string();
    QTest::newRow("empty") << "" << std::string();
    QTest::newRow("trailing blank") << "65 " << std::string();
  }
  void characterCode() {
    QFETCH(QString, text);
    QFETCH(std::string, bytes);
    // Select all and delete first, so that the "empty" row really leaves an empty field. Typing by
    // key events takes the same way as a user's input, and the comparison below confirms the field
    // accepted every character.
    QTest::keyClick(W->Edit1, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(W->Edit1, Qt::Key_Delete);
    QTest::keyClicks(W->Edit1, text);
    QCOMPARE(W->Edit1->text(), text);
    Click(W->Button3);
    QCOMPARE(Show(Far->Read(bytes.size(), 2000)), Show(bytes));
    // Nothing logged (but the port's own event of a finished write) or shown.
    QStringList Log = LogLines(*W);
    Log.removeAll("TxEmpty signal detected...");
    QCOMPARE(Log, QStringList{"Port open"});
    // This is what proves the rows that send nothing, since reading zero bytes at the far end
    // succeeds anyway: without a write there is no TxEmpty event.
    QCOMPARE(LogLines(*W).contains("TxEmpty signal detected..."), !bytes.empty());
    QVERIFY(W->Messages.isEmpty());
  }

  void upDownWritesItsOwnPosition() {
    QToolButton* Up = W->UpDown1->UpButton();
    QToolButton* Down = W->UpDown1->DownButton();
    Click(Down);
    QCOMPARE(W->Edit1->text(), QString("0"));  // not below 0
    for (int i = 0; i < 3; ++i) Click(Up);
    QCOMPARE(W->Edit1->text(), QString("3"));
    // Typed text is not read back: the next use goes on from 3.
    W->Edit1->setText("abc");
    Click(Up);
    QCOMPARE(W->Edit1->text(), QString("4"));
    W->UpDown1->setFocus();
    QTest::keyClick(W->UpDown1, Qt::Key_Down);
    QCOMPARE(W->Edit1->text(), QString("3"));
    // Starts one below the upper limit: the first click gives 255 and the second must leave it
    // there.
    W->UpDown1->SetPosition(254);
    Click(Up);
    Click(Up);
    QCOMPARE(W->Edit1->text(), QString("255"));  // not above 255
    Click(W->Button3);
    QCOMPARE(Show(Far->Read(1)), Show("\xFF"));
  }

  // ---- line check boxes ----

  void lineBoxesDriveTheFarEndsModemLines() {
    // With the stored flow control DTR and RTS start off, although their
    // boxes show checked; a box acts only when clicked.
    const struct {
      // A null box means that the lines are looked at without a click. The steps build on each
      // other, so their order matters: the first click on RTS unchecks a box whose line was
      // already off, and it takes the second to raise the line.
      QCheckBox* Box;
      bool Checked;
      bool Cts, Dsr, Rlsd;
    } Steps[] = {
        {nullptr, false, false, false, false},  // after opening
        {W->CheckBoxRTS, false, false, false, false},
        {W->CheckBoxRTS, true, true, false, false},
        {W->CheckBoxDTR, false, true, false, false},
        {W->CheckBoxDTR, true, true, true, true},
        {W->CheckBoxRTS, false, false, true, true},
        {W->CheckBoxDTR, false, false, false, false},
    };
    int Step = 0;
    for (const auto& S : Steps) {
      if (S.Box != nullptr) {
        Click(S.Box);
        QCOMPARE(S.Box->isChecked(), S.Checked);
      }
      // The cable crosses the lines: the window's RTS arrives as CTS, and its DTR as both DSR and
      // RLSD. The step number in the message tells which table row failed.
      QVERIFY2(Far->Line(1) == S.Cts, qPrintable(QString("CTS, step %1").arg(Step)));
      QVERIFY2(Far->Line(2) == S.Dsr, qPrintable(QString("DSR, step %1").arg(Step)));
      QVERIFY2(Far->Line(4) == S.Rlsd, qPrintable(QString("RLSD, step %1").arg(Step)));
      ++Step;
    }
    QCOMPARE(LogLines(*W), QStringList{"Port open"});
  }

  void lineBoxesOfAClosedPortOnlyChangeTheBox() {
    Click(W->ButtonClose);
    VirtualDevice Dev = VirtualDevice::Get(Near);
    // Opening and closing the port may have left control calls in the device's record. Clearing it
    // makes the empty list below speak for these four clicks alone.
    Dev.ResetObservations();
    for (QCheckBox* B : {W->CheckBoxRTS, W->CheckBoxDTR, W->CheckBoxBREAK, W->CheckBoxXON}) {
      const bool Was = B->isChecked();
      Click(B);
      QCOMPARE(B->isChecked(), !Was);
    }
    QVERIFY(Dev.Escapes().empty());
    QVERIFY(W->Messages.isEmpty());
  }

  void breakBoxHoldsTheLineInBreak() {
    VirtualDevice Dev = VirtualDevice::Get(Near);
    // Checked first, so that the break seen after the click can be put down to the click.
    QVERIFY(!Dev.OutputLines().breakOn);
    Click(W->CheckBoxBREAK);
    QVERIFY(Dev.OutputLines().breakOn);
    TVaCommStatus Status;
    Far->Comm().QueryStatus(Status);
    QVERIFY(Status.Errors & CE_BREAK);  // the far end saw a break
    Click(W->CheckBoxBREAK);
    QVERIFY(!Dev.OutputLines().breakOn);
    // The line works again.
    Click(W->ButtonTransmit);
    QCOMPARE(Show(Far->Read(10)), Show("Zend tekst"));
  }

  void xonBoxHoldsTransmission_data() {
    QTest::addColumn<bool>("direct");
    QTest::newRow("direct write") << true;
    QTest::newRow("write thread") << false;
  }
  void xonBoxHoldsTransmission() {
    QFETCH(bool, direct);
    // The write mode is changed with the port closed, then the port is reopened. The check that
    // the thread runs keeps this row from quietly testing the direct write a second time.
    if (!direct) {
      Click(W->ButtonClose);
      Click(W->CheckBox1);
      Click(W->ButtonOpen);
      QVERIFY(W->VaComm1->WriteThreadRunning());
    }
    Click(W->CheckBoxXON);  // as if XOFF had been received
    QVERIFY(!W->CheckBoxXON->isChecked());
    Click(W->ButtonTransmit);
    // Held: a direct write gives up after its wait, a queued one waits.
    QCOMPARE(ResultLines(*W),
             QStringList{direct ? QString("Error writing to: Port 2") : QString("Writing 10 characters")});
    QCOMPARE(Show(Far->ReadFor(300)), QString());
    Click(W->CheckBoxXON);
    // The direct write was given up, so its text has to be sent again. The queued text is still
    // waiting and goes out by itself once the box is checked.
    if (direct) Click(W->ButtonTransmit);
    QCOMPARE(Show(Far->Read(10)), Show("Zend tekst"));
  }

  void handshakeRefusesLineUpdates_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("dtr");
    QTest::addColumn<int>("rts");
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("message");
    const QString Dtr = "DTR line updates not allowed when flowcontrol is set to Handshake.";
    const QString Rts = "RTS line updates not allowed when flowcontrol is set to Handshake or Toggle.";
    // The enum values travel as int to fit the int columns and are cast back in the test. A box is
    // refused for its own line's mode alone, as the last two rows show, and the refusal comes on a
    // closed port too.
    QTest::newRow("DTR, handshake, open") << "CheckBoxDTR" << int(dtrHandshake) << int(rtsDisabled) << true << Dtr;
    QTest::newRow("DTR, handshake, closed") << "CheckBoxDTR" << int(dtrHandshake) << int(rtsDisabled) << false << Dtr;
    QTest::newRow("RTS, handshake") << "CheckBoxRTS" << int(dtrDisabled) << int(rtsHandshake) << true << Rts;
    QTest::newRow("RTS, toggle") << "CheckBoxRTS" << int(dtrDisabled) << int(rtsToggle) << true << Rts;
    QTest::newRow("DTR under RTS handshake") << "CheckBoxDTR" << int(dtrDisabled) << int(rtsHandshake) << true << "";
    QTest::newRow("RTS under DTR handshake") << "CheckBoxRTS" << int(dtrHandshake) << int(rtsDisabled) << true << "";
  }
  void handshakeRefusesLineUpdates() {
    QFETCH(QString, box);
    QFETCH(int, dtr);
    QFETCH(int, rts);
    QFETCH(bool, open);
    QFETCH(QString, message);
    if (!open) Click(W->ButtonClose);
    W->VaComm1->FlowControl()->SetControlDtr(TVaControlDtr(dtr));
    W->VaComm1->FlowControl()->SetControlRts(TVaControlRts(rts));
    // Comes after the flow control is set, so that control calls made by that change are not
    // counted as the click's.
    VirtualDevice::Get(Near).ResetObservations();
    auto* B = W->findChild<QCheckBox*>(box);
    const bool Was = B->isChecked();
    Click(B);
    QCOMPARE(B->isChecked(), !Was);  // the box keeps its new state
    QCOMPARE(W->Messages, message.isEmpty() ? QStringList{} : QStringList{message});
    const std::size_t Escapes = VirtualDevice::Get(Near).Escapes().size();
    // One control call is expected when the click is allowed and the port is open, as for DTR
    // under RTS handshake. A refused click must reach the device with none.
    QCOMPARE(Escapes, std::size_t(!message.isEmpty() || !open ? 0 : 1));
  }

 private:
  // Both are made anew by init for each row; cleanup lets the window go before the far end.
  std::unique_ptr<TTestForm> W;
  std::unique_ptr<TFarEnd> Far;
};

// Creates the application object that the widgets need, then runs the private slots in the order
// they are declared.
QTEST_MAIN(TestTransmit)
#include "test_app_transmit.moc"
