// End to end with a real outside program: socat joins two pseudo-terminals,
// the window opens one of them as COM1, and a Python program with pyserial
// sits on the other. What the window sends must arrive there byte for byte,
// and what the program sends must show in the receive pane.
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

#include "AppTestSupport.h"

using namespace apptest;

namespace {

const char* const Python = "/usr/bin/python3";

// Reads what the window sends, reports it in hex, answers with two lines and
// waits for the test to say it has seen them.
const char* const OtherSide = R"PY(
import sys, serial
port, count = sys.argv[1], int(sys.argv[2])
s = serial.Serial(port, 9600, timeout=10)
print("ready", flush=True)
got = b""
while len(got) < count:
    chunk = s.read(count - len(got))
    if not chunk:
        break
    got += chunk
print("got " + got.hex(), flush=True)
s.write(b"Hallo\r\nwereld\r")
s.flush()
sys.stdin.readline()
s.close()
)PY";

// The helper processes end with the test, however it ends.
void EndWithUs(QProcess& P) {
  P.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

bool CanRun() {
  if (QStandardPaths::findExecutable("socat").isEmpty() || !QFileInfo::exists(Python)) return false;
  return QProcess::execute(Python, {"-c", "import serial"}) == 0;
}

}  // namespace

class TestPty : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    InitApplication();
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
  }

  void outsideProgramOnTheOtherSide() {
#if defined(__SANITIZE_THREAD__)
    QSKIP("ThreadSanitizer cannot start child processes from a program that runs threads");
#endif
    if (!CanRun()) QSKIP("needs socat and python3-serial");
    QTemporaryDir Dir;
    QVERIFY(Dir.isValid());
    const QString WindowSide = Dir.filePath("window"), ProgramSide = Dir.filePath("program");
    QProcess Socat;
    EndWithUs(Socat);
    Socat.start("socat", {"PTY,raw,echo=0,link=" + WindowSide, "PTY,raw,echo=0,link=" + ProgramSide});
    QVERIFY(Socat.waitForStarted());
    QVERIFY(WaitFor([&] { return QFileInfo::exists(WindowSide) && QFileInfo::exists(ProgramSide); }));
    const QString Pts = QFileInfo(WindowSide).symLinkTarget();
    QVERIFY2(Pts.startsWith("/dev/pts/"), qPrintable(Pts));
    MapPort(1, Pts);

    auto W = NewWindow();
    Click(W->ButtonOpen);
    QCOMPARE(W->Messages, QStringList{});
    QCOMPARE(LogLines(*W), QStringList{"Port open"});

    QProcess Program;
    EndWithUs(Program);
    Program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Program.start(Python, {"-u", "-c", OtherSide, ProgramSide, "13"});
    QVERIFY(Program.waitForStarted());
    QVERIFY(WaitFor([&] { return Program.canReadLine(); }, 10000));
    QCOMPARE(Program.readLine().trimmed(), QByteArray("ready"));

    Click(W->Button6);  // "Zend tekst" CR LF
    W->Edit1->setText("255");
    Click(W->Button3);  // the byte 255
    QVERIFY(WaitFor([&] { return Program.canReadLine(); }, 10000));
    QCOMPARE(Program.readLine().trimmed(), QByteArray("got ") + QByteArray("Zend tekst\r\n\xFF").toHex());
    QVERIFY(LogLines(*W).contains("Writing 12 characters"));

    QVERIFY(WaitFor([&] { return PaneText(*W) == "Hallo\nwereld\n"; }, 10000));
    Program.write("done\n");
    QVERIFY(Program.waitForFinished(10000));
    QCOMPARE(Program.exitCode(), 0);

    Click(W->ButtonClose);
    QVERIFY(LogLines(*W).contains("Port closed"));
    W.reset();
    Socat.terminate();
    QVERIFY(Socat.waitForFinished(5000));
    MapPort(1, "loop1");
  }
};

QTEST_MAIN(TestPty)
#include "test_app_pty.moc"
