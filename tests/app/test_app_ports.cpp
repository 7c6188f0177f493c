// The "Poorten" dialog and the port combo's hint: the devices found (on a
// fake device tree), the start values from the environment, a mapping made
// there being what the next Open uses, Cancel and an emptied entry, what the
// hint says, and that nothing is written to disk: HOME and the XDG
// directories point at an empty directory that must stay empty.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QHelpEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <memory>

#include "../support/fake_device_tree.h"
#include "AppTestSupport.h"
#include "formPorts.h"
#include "serial_device.h"
#include "virtual_device.h"

using namespace apptest;
using platform::VirtualDevice;

namespace {

QString Text(const std::string& S) { return QString::fromStdString(S); }

// The files below Dir (none when nothing was written).
QStringList FilesBelow(const QString& Dir) {
  QStringList Found;
  QDirIterator It(Dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (It.hasNext()) Found << It.next();
  return Found;
}

QString HomeDir;

// The rows of the device table: path -> the other columns.
QMap<QString, QStringList> Rows(const TfrmPorts& D) {
  QMap<QString, QStringList> Rows;
  for (int r = 0; r < D.Devices->rowCount(); ++r) {
    QStringList Cells;
    for (int c = 1; c < D.Devices->columnCount(); ++c) Cells << D.Devices->item(r, c)->text();
    Rows[D.Devices->item(r, 0)->text()] = Cells;
  }
  return Rows;
}

}  // namespace

class TestPorts : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    InitApplication();
    Tree = std::make_unique<vatest::FakeTree>();
    Tree->Ftdi("ttyUSB0", "1-2", "A10K2XYZ");
    Tree->Cdc("ttyACM0");
    Tree->Serial8250("ttyS1", "0");
    Tree->Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0", "dev/ttyUSB0");
  }
  void init() {
    for (int n = 1; n <= 4; ++n) {
      MapPort(n, QString("loop%1").arg(n));
      platform::SetComMapping(n, "");
    }
    W = NewWindow();
    W->DeviceRoots = Tree->Roots();
  }
  void cleanup() {
    W.reset();
    for (int n = 1; n <= 4; ++n) platform::SetComMapping(n, "");
  }
  void cleanupTestCase() {
    Tree.reset();
    QCOMPARE(FilesBelow(HomeDir), QStringList());
  }

  // The menu of the window stays as it is; "Poorten" shows in its row, left
  // of "Info", and stays there when the window changes size.
  void poortenInTheMenuRow() {
    QVERIFY(W->Poorten1 != nullptr);
    QCOMPARE(W->Poorten1->text(), QString("Poorten"));
    QVERIFY(W->Poorten1->isVisible());
    QCOMPARE(W->MainMenu1->actions().size(), 1);
    for (const QSize Size : {W->size(), QSize(900, 700), QSize(600, 500)}) {
      W->resize(Size);
      QVERIFY(WaitFor([&] { return W->size() == Size; }, 2000));
      Pump(50);
      const QRect Bar(W->MainMenu1->mapTo(W.get(), QPoint(0, 0)), W->MainMenu1->size());
      const QRect Info = W->MainMenu1->actionGeometry(W->Info1->menuAction())
                             .translated(W->MainMenu1->mapTo(W.get(), QPoint(0, 0)));
      const QRect Button = W->Poorten1->geometry();
      QVERIFY2(Bar.contains(Button), qPrintable(QString("%1,%2 %3x%4").arg(Button.x()).arg(Button.y())
                                                     .arg(Button.width()).arg(Button.height())));
      QVERIFY2(Button.right() < Info.left(), qPrintable(QString("button %1..%2, Info %3..%4").arg(Button.left()).arg(Button.right()).arg(Info.left()).arg(Info.right())));
      QCOMPARE(Button.height(), Bar.height());
      QCOMPARE(W->childAt(Button.center()), W->Poorten1);
    }
  }

  void dialogShowsTheDevicesAndTheStartValues() {
    MapPort(2, Text(Tree->Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0")));
    bool Answered = false;
    OnNextModal([&](QWidget* Modal) {
      auto* D = qobject_cast<TfrmPorts*>(Modal);
      QVERIFY(D != nullptr);
      QCOMPARE(D->windowTitle(), QString("Poorten"));
      const auto R = Rows(*D);
      QCOMPARE(R.value(Text(Tree->Dev("ttyUSB0"))),
               (QStringList{"FTDI FT232R USB UART, serial A10K2XYZ", "ftdi_sio",
                            Text(Tree->Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0")), "ok"}));
      QCOMPARE(R.value(Text(Tree->Dev("ttyACM0"))).value(1), QString("cdc_acm"));
      QVERIFY(R.contains("loop"));
      QVERIFY(R.contains("pair1a"));
      QVERIFY(!R.contains(Text(Tree->Dev("ttyS1"))));  // no UART behind it
      QCOMPARE(R.size(), 5);
      QCOMPARE(D->ComboCom[0]->currentText(), QString("loop1"));
      QCOMPARE(D->LabelCom[0]->text(), QString("loop1, built-in loopback plug"));
      QCOMPARE(D->LabelCom[1]->text(), Text(Tree->Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0")) +
                                           ", FTDI FT232R USB UART, serial A10K2XYZ");
      // The choices offered: the devices found, then the built-in ones.
      QVERIFY(D->ComboCom[2]->findText(Text(Tree->Dev("ttyUSB0"))) > 0);
      QVERIFY(D->ComboCom[2]->findText("loop") > 0);
      Answered = true;
      Click(D->ButtonCancel);
    });
    Click(W->Poorten1);
    QVERIFY(Answered);
  }

  // OK makes the entries this run's mappings; the next Open uses them, and
  // the port combo's hint says so.
  void aMappingMadeThereIsWhatTheNextOpenUses() {
    OnNextModal([&](QWidget* Modal) {
      auto* D = qobject_cast<TfrmPorts*>(Modal);
      QVERIFY(D != nullptr);
      D->ComboCom[1]->setEditText("loop7");
      QCOMPARE(D->LabelCom[1]->text(), QString("loop7, built-in loopback plug"));
      D->ComboCom[2]->setEditText(Text(Tree->Dev("ttyUSB0")));
      QCOMPARE(D->LabelCom[2]->text(), Text(Tree->Dev("ttyUSB0")) + ", FTDI FT232R USB UART, serial A10K2XYZ");
      Click(D->ButtonOk);
    });
    Click(W->Poorten1);
    QCOMPARE(platform::ComMapping(2), std::string("loop7"));
    QCOMPARE(platform::ComMapping(3), Tree->Dev("ttyUSB0"));
    QCOMPARE(platform::ComMapping(1), std::string());  // left as it was: the environment's stays in force

    Pick(W->ComboPortNum, "3");
    const QString Usb = "COM3: " + Text(Tree->Dev("ttyUSB0")) + ", FTDI FT232R USB UART, serial A10K2XYZ";
    QCOMPARE(W->ComboPortNum->toolTip(), Usb);
    QCOMPARE(W->ComboPortNum->accessibleDescription(), Usb);
    Pick(W->ComboPortNum, "2");
    QCOMPARE(W->ComboPortNum->toolTip(), QString("COM2: loop7, built-in loopback plug"));
    QCOMPARE(W->ComboPortNum->accessibleDescription(), QString("COM2: loop7, built-in loopback plug"));
    QVERIFY(LogLines(*W).isEmpty());  // picking a port logs nothing, as before

    Click(W->ButtonOpen);
    QVERIFY(VirtualDevice::Get("loop7").IsOpen());
    QVERIFY(!VirtualDevice::Get("loop2").IsOpen());
    QCOMPARE(LogLines(*W), QStringList{"Port open"});
    Click(W->Button6);
    QVERIFY(WaitFor([&] { return PaneText(*W) == "Zend tekst\n"; }));
    Click(W->ButtonClose);
    QVERIFY(!VirtualDevice::Get("loop7").IsOpen());
  }

  void cancelAndAnEmptiedEntry() {
    platform::SetComMapping(1, "loop8");
    W.reset();
    W = NewWindow();
    W->DeviceRoots = Tree->Roots();
    QCOMPARE(W->ComboPortNum->toolTip(), QString("COM1: loop8, built-in loopback plug"));
    OnNextModal([&](QWidget* Modal) {
      auto* D = qobject_cast<TfrmPorts*>(Modal);
      QVERIFY(D != nullptr);
      QCOMPARE(D->ComboCom[0]->currentText(), QString("loop8"));
      D->ComboCom[0]->setEditText("loop9");
      Click(D->ButtonCancel);
    });
    Click(W->Poorten1);
    QCOMPARE(platform::ComMapping(1), std::string("loop8"));

    // Emptied, the entry gives way to the environment again.
    OnNextModal([&](QWidget* Modal) {
      auto* D = qobject_cast<TfrmPorts*>(Modal);
      QVERIFY(D != nullptr);
      D->ComboCom[0]->setEditText("");
      QCOMPARE(D->LabelCom[0]->text(), QString("standaard: loop1, built-in loopback plug"));
      Click(D->ButtonOk);
    });
    Click(W->Poorten1);
    QCOMPARE(platform::ComMapping(1), std::string());
    QCOMPARE(W->ComboPortNum->toolTip(), QString("COM1: loop1, built-in loopback plug"));
    Click(W->ButtonOpen);
    QVERIFY(VirtualDevice::Get("loop1").IsOpen());
    Click(W->ButtonClose);
  }

  // The hint is read afresh when it is about to show: an adapter plugged in
  // meanwhile is named.
  void theHintFollowsDevicesThatCome() {
    platform::SetComMapping(4, Tree->Dev("ttyUSB5"));
    Pick(W->ComboPortNum, "4");
    QCOMPARE(W->ComboPortNum->toolTip(), "COM4: " + Text(Tree->Dev("ttyUSB5")) + ", no such device");
    Tree->Ftdi("ttyUSB5", "1-7", "N3W");
    QHelpEvent Help(QEvent::ToolTip, QPoint(5, 5), W->ComboPortNum->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(W->ComboPortNum, &Help);
    QCOMPARE(W->ComboPortNum->toolTip(), "COM4: " + Text(Tree->Dev("ttyUSB5")) + ", FTDI FT232R USB UART, serial N3W");
  }

  // A device another program holds shows as busy, with the program.
  void aBusyDeviceShowsWhoHoldsIt() {
    Tree->File("proc/4242/comm", "minicom\n");
    std::filesystem::create_directories(Tree->root_ / "proc/4242/fd");
    std::filesystem::create_symlink(std::filesystem::canonical(Tree->Dev("ttyACM0")), Tree->root_ / "proc/4242/fd/5");
    bool Answered = false;
    OnNextModal([&](QWidget* Modal) {
      auto* D = qobject_cast<TfrmPorts*>(Modal);
      QVERIFY(D != nullptr);
      QCOMPARE(Rows(*D).value(Text(Tree->Dev("ttyACM0"))).value(3),
               "Busy: " + Text(Tree->Dev("ttyACM0")) + " is in use by process 4242 (minicom). Close it there first.");
      D->ComboCom[3]->setEditText(Text(Tree->Dev("ttyACM0")));
      QVERIFY(D->LabelCom[3]->text().endsWith("\nBusy: " + Text(Tree->Dev("ttyACM0")) +
                                                " is in use by process 4242 (minicom). Close it there first."));
      Answered = true;
      Click(D->ButtonCancel);
    });
    Click(W->Poorten1);
    QVERIFY(Answered);
    std::filesystem::remove_all(Tree->root_ / "proc/4242");
  }

 private:
  std::unique_ptr<TTestForm> W;
  std::unique_ptr<vatest::FakeTree> Tree;
};

int main(int argc, char* argv[]) {
  // Wherever a program keeps settings or caches: an empty directory of our
  // own, checked to be empty at the end.
  QTemporaryDir Home;
  if (!Home.isValid()) return 1;
  HomeDir = Home.path();
  qputenv("HOME", Home.path().toLocal8Bit());
  for (const char* Var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    qputenv(Var, (Home.path() + "/" + QString(Var).toLower()).toLocal8Bit());
  int Result = 0;
  {
    QApplication App(argc, argv);
    TestPorts Test;
    Result = QTest::qExec(&Test, argc, argv);
  }
  // Settings would be written at the latest when the application goes.
  const QStringList Written = FilesBelow(Home.path());
  for (const QString& F : Written) std::fprintf(stderr, "FAIL: written to disk: %s\n", qPrintable(F));
  return Written.isEmpty() ? Result : 1;
}

#include "test_app_ports.moc"
