/*
 * Drives the real main window from a test and watches what comes out of it. InitApplication comes
 * first, then MapPort, then NewWindow, whose result owns the window. Everything runs on the GUI
 * thread: the waits poll a condition while processing events, so timers and queued calls go on
 * running during a test. TFarEnd polls its own port in the same way, which lets one thread serve
 * both ends of a cable.
 */
#include "AppTestSupport.h"
#include "TextPane.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include "HandOver.h"
#include "ReceivePane.h"
#include "uInfo.h"

namespace apptest {

void TTestForm::ShowMessage(const QString& Msg) {
  Messages << Msg;
  if (RealDialogs) TfrmMain::ShowMessage(Msg);
}

int TTestForm::MessageDlg(const QString& Msg) {
  Confirmations << Msg;
  // Runs before ConfirmAnswer is read, so the callback can still change the answer.
  if (WhileConfirming) WhileConfirming();
  if (RealDialogs) return TfrmMain::MessageDlg(Msg);
  return ConfirmAnswer;
}

namespace {

QtMessageHandler gPreviousHandler = nullptr;

// The offscreen platform warns about what it cannot do for a window (size
// hints, raising, grabbing the keyboard); that says nothing about the
// window under test.
void FilterMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Msg) {
  if (Msg.startsWith("This plugin does not support")) return;
  if (gPreviousHandler != nullptr) gPreviousHandler(Type, Context, Msg);
}

}  // namespace

void InitApplication() {
  // Installed only once: a second installation would return FilterMessages itself as the previous
  // handler, and it would then call itself without end.
  if (gPreviousHandler == nullptr) gPreviousHandler = qInstallMessageHandler(FilterMessages);
  handover::Install();
}

void MapPort(int N, const QString& Device) {
  // Set for the whole process and kept until overwritten: MapPort(3, "loop3") sets VACOMM_COM3 to
  // loop3.
  qputenv(QString("VACOMM_COM%1").arg(N).toLatin1().constData(), Device.toLatin1());
}

std::unique_ptr<TTestForm> NewWindow() {
  auto W = std::make_unique<TTestForm>();
  frmMain = W.get();
  // The Info window is made once and shared by later windows, while frmMain moves to each new one.
  if (frmInfo == nullptr) frmInfo = new TfrmInfo();
  W->show();
  if (!QTest::qWaitForWindowExposed(W.get())) qWarning("window not exposed");
  return W;
}

QStringList LogLines(const TfrmMain& W) {
  static_cast<TTextPane*>(W.Memo1)->Flush();  // what a frame later the pane adds by itself
  const QString Text = W.Memo1->document()->toRawText();
  // Splitting an empty text would give one empty line instead of none.
  if (W.Memo1->document()->isEmpty()) return {};
  return Text.split(QChar::ParagraphSeparator);
}

QString PaneText(const TfrmMain& W) { return static_cast<const TReceivePane*>(W.Memo2)->ShownText(); }

bool WaitFor(const std::function<bool()>& Done, int TimeoutMs) {
  QElapsedTimer T;
  T.start();
  // Done is tested before the clock, so it runs at least once even with a timeout of 0.
  while (!Done()) {
    if (T.elapsed() > TimeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qSleep(1);
  }
  return true;
}

void Pump(int Ms) {
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < Ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qSleep(1);
  }
}

void Click(QAbstractButton* Button) { QTest::mouseClick(Button, Qt::LeftButton); }

void Pick(QComboBox* Combo, const QString& Text) {
  const int Index = Combo->findText(Text);
  if (Index < 0) qFatal("no item %s", qPrintable(Text));
  Combo->showPopup();
  QAbstractItemView* View = Combo->view();
  // The list must be on screen before its item's rectangle is taken, or the click could miss.
  if (!QTest::qWaitForWindowExposed(View->window())) qWarning("combo list not shown");
  const QRect R = View->visualRect(Combo->model()->index(Index, 0));
  QTest::mouseClick(View->viewport(), Qt::LeftButton, {}, R.center());
  WaitFor([View] { return !View->isVisible(); }, 2000);
}

void OnNextModal(std::function<void(QWidget*)> Answer) {
  auto* Timer = new QTimer(qApp);
  Timer->setInterval(10);
  QObject::connect(Timer, &QTimer::timeout, Timer, [Timer, Answer = std::move(Answer)] {
    QWidget* Modal = QApplication::activeModalWidget();
    if (Modal == nullptr || !Modal->isVisible()) return;
    // Stopped before Answer runs, since Answer may process events and the timer would fire again.
    // Deletion is deferred because this lambda belongs to the timer's own connection.
    Timer->stop();
    Timer->deleteLater();
    Answer(Modal);
    // A check that failed inside Answer returned early: do not leave the
    // dialog waiting for an answer that never comes.
    if (auto* Dialog = qobject_cast<QDialog*>(Modal); Dialog != nullptr && Dialog->isVisible()) Dialog->reject();
  });
  Timer->start();
}

// All settings are made before Open, so the port starts with them. DTR stays low unless asked for,
// as the other end may see it as a line change.
TFarEnd::TFarEnd(const std::string& Device, bool RaiseDtr) : FComm(new TVaComm(nullptr)) {
  FComm->SetDeviceName(Device);
  FComm->SetMonitorEvents(TVaCommEvents{});
  FComm->SetDirectWrite(true);
  FComm->Buffers()->SetReadSize(65536);
  FComm->Buffers()->SetReadTimeout(200);
  FComm->FlowControl()->SetControlDtr(RaiseDtr ? dtrEnabled : dtrDisabled);
  FComm->Open();
}

TFarEnd::~TFarEnd() { delete FComm; }

std::string TFarEnd::Read(std::size_t Count, int TimeoutMs) {
  std::string Got;
  WaitFor(
      [&] {
        // Each poll also collects, so Got grows until Count is reached; a timeout returns what
        // there is.
        Got += FComm->ReceiveString();
        return Got.size() >= Count;
      },
      TimeoutMs);
  Got += ReadFor(50);
  return Got;
}

std::string TFarEnd::ReadFor(int Ms) {
  std::string Got;
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < Ms) {
    Got += FComm->ReceiveString();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qSleep(1);
  }
  // One last read picks up bytes that came in during the final round of events.
  return Got + FComm->ReceiveString();
}

QString Show(const std::string& Bytes) {
  QString Out;
  // Unsigned, so that bytes from 128 up stay positive: 0xFF shows as \xff and 5 as \x05. A
  // backslash in the data is not doubled.
  for (unsigned char C : Bytes) {
    if (C == '\r')
      Out += "\\r";
    else if (C == '\n')
      Out += "\\n";
    else if (C >= 32 && C < 127)
      Out += QChar(C);
    else
      Out += QString("\\x%1").arg(C, 2, 16, QChar('0'));
  }
  return Out;
}

}  // namespace apptest
