// Starting the program without a display: a message that says what to do
// and exit status 1, never Qt's abort; with a display it starts.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#ifndef ZERKOLIN_PROGRAM
#error "ZERKOLIN_PROGRAM: path of the program under test"
#endif

class TestStart : public QObject {
  Q_OBJECT

 private:
  // The environment of a session without any display, plus Set
  // ("NAME=value" each).
  static QProcessEnvironment Environment(const QStringList& Set) {
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"}) Env.remove(Name);
    for (const QString& S : Set) Env.insert(S.section('=', 0, 0), S.section('=', 1));
    return Env;
  }

 private slots:
  void withoutADisplayItSaysWhatToDo_data() {
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why");
    QTest::newRow("nothing set") << QStringList{} << QStringList{} << "xcb: DISPLAY is not set";
    QTest::newRow("empty DISPLAY") << QStringList{"DISPLAY="} << QStringList{} << "xcb: DISPLAY is not set";
    QTest::newRow("no such platform") << QStringList{"QT_QPA_PLATFORM=nonexistent"} << QStringList{}
                                      << "nonexistent: no such platform plugin";
    QTest::newRow("-platform before QT_QPA_PLATFORM")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList{"-platform", "nonexistent"}
        << "nonexistent: no such platform plugin";
    // A display that is named but does not answer shows only when Qt tries
    // to connect: its own reason comes with the message.
    QTest::newRow("display not answering") << QStringList{"DISPLAY=:987"} << QStringList{}
                                           << "could not connect to display";
  }
  void withoutADisplayItSaysWhatToDo() {
    QFETCH(QStringList, env);
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    QProcess P;
    P.setProcessEnvironment(Environment(env));
    P.start(ZERKOLIN_PROGRAM, args);
    QVERIFY(P.waitForStarted());
    QVERIFY(P.waitForFinished(60000));
    const QString Err = QString::fromLocal8Bit(P.readAllStandardError());
    QCOMPARE(P.exitStatus(), QProcess::NormalExit);  // not killed by a signal: no abort
    QCOMPARE(P.exitCode(), 1);
    QVERIFY2(Err.contains("zerkolin: cannot open a display for the window."), qPrintable(Err));
    QVERIFY2(Err.contains(why), qPrintable(Err));
    for (const char* Advice : {"set DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen zerkolin",
                               "QT_QPA_PLATFORM=vnc zerkolin"})
      QVERIFY2(Err.contains(Advice), qPrintable(Err));
    QVERIFY2(!Err.contains("Reinstalling"), qPrintable(Err));
    QVERIFY(P.readAllStandardOutput().isEmpty());
  }

  void withAPlatformItStarts_data() {
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("QT_QPA_PLATFORM=offscreen") << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList{};
    QTest::newRow("-platform offscreen") << QStringList{"QT_QPA_PLATFORM=nonexistent"}
                                         << QStringList{"-platform", "offscreen"};
    QTest::newRow("a list, the first missing") << QStringList{"QT_QPA_PLATFORM=nonexistent;offscreen"}
                                               << QStringList{};
  }
  void withAPlatformItStarts() {
    QFETCH(QStringList, env);
    QFETCH(QStringList, args);
    QProcess P;
    P.setProcessEnvironment(Environment(env << "VACOMM_COM1=loop"));
    P.start(ZERKOLIN_PROGRAM, args);
    QVERIFY(P.waitForStarted());
    // It keeps running with its window until it is ended.
    const bool Ended = P.waitForFinished(2000);
    const QString Err = QString::fromLocal8Bit(P.readAllStandardError());
    QVERIFY2(!Ended, qPrintable(QString("exit %1: %2").arg(P.exitCode()).arg(Err)));
    QVERIFY2(!Err.contains("cannot open a display"), qPrintable(Err));
    P.kill();
    QVERIFY(P.waitForFinished(10000));
  }
};

QTEST_GUILESS_MAIN(TestStart)
#include "test_app_start.moc"
