// The panes keep the newest text within a bound: more than the bound streamed
// through both panes (with the bound lowered by the environment) leaves the
// newest text whole and exact, the oldest gone in whole lines, a sign that
// text was dropped and the window otherwise as it was. Below the bound the
// panes read, copy and select as a pane with a paragraph per line does,
// although old lines are joined into paragraphs.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "AppTestSupport.h"
#include "LineBreaks.h"
#include "ReceivePane.h"
#include "TextPane.h"
#include "virtual_device.h"

using namespace apptest;
using platform::VirtualDevice;

namespace {

const char* const BoundVariables[] = {"VACOMM_RECEIVE_LINES", "VACOMM_RECEIVE_CHARS", "VACOMM_LOG_LINES",
                                      "VACOMM_LOG_CHARS"};

TTextPane* LogPane(const TfrmMain& W) { return static_cast<TTextPane*>(W.Memo1); }
TReceivePane* ReceivePane(const TfrmMain& W) { return static_cast<TReceivePane*>(W.Memo2); }

// Lines of Width characters (at least 12), numbered so that each is unique,
// ending in CR LF.
std::string Lines(int From, int Count, int Width) {
  std::string S;
  for (int i = From; i < From + Count; ++i) {
    char Number[16];
    std::snprintf(Number, sizeof Number, "line %06d ", i);
    std::string L = Number;
    while (int(L.size()) < Width) L += char('a' + (i + int(L.size())) % 26);
    S += L + "\r\n";
  }
  return S;
}

// Checks that Shown is what a pane holding the newest whole lines of All
// shows: All ends with it, and it begins where a line begins.
void CheckNewestWholeLines(const QString& All, const QString& Shown) {
  QVERIFY2(Shown.size() <= All.size(), "the pane holds more than was sent");
  QVERIFY2(All.endsWith(Shown), "the newest text is not whole and exact");
  const qsizetype Gone = All.size() - Shown.size();
  QVERIFY2(Gone == 0 || All[Gone - 1] == QChar('\n'), qPrintable(QString("cut inside a line at %1").arg(Gone)));
}

QString SignText(const TTextPane& P) {
  return QString("Oudere tekst weggelaten: %1 %2, %3 tekens")
      .arg(P.DroppedLines())
      .arg(P.DroppedLines() == 1 ? "regel" : "regels")
      .arg(P.DroppedChars());
}

// The logical line of the pane's text that holds document position Pos.
QString LineAt(const TReceivePane& P, int Pos) {
  const QTextBlock B = P.document()->findBlock(Pos);
  const QString Text = B.text();
  const int Offset = Pos - B.position();
  const int Start = Offset == 0 ? 0 : int(Text.lastIndexOf(QChar::LineSeparator, Offset - 1)) + 1;
  const int End = int(Text.indexOf(QChar::LineSeparator, Offset));
  return Text.mid(Start, (End < 0 ? Text.size() : End) - Start);
}

}  // namespace

class TestBound : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    InitApplication();
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
  }
  void cleanup() {
    W.reset();
    for (const char* V : BoundVariables) qunsetenv(V);
  }

  void moreThanTheBoundThroughBothPanes_data() {
    QTest::addColumn<int>("lines");  // receive pane's bound in lines
    QTest::addColumn<int>("chars");  // and in characters
    QTest::addColumn<int>("width");  // characters in a received line
    QTest::newRow("the lines bound") << 300 << 1000000 << 40;
    QTest::newRow("the characters bound") << 100000 << 16384 << 200;
  }
  void moreThanTheBoundThroughBothPanes() {
    QFETCH(int, lines);
    QFETCH(int, chars);
    QFETCH(int, width);
    const int LogLinesBound = 40;
    qputenv("VACOMM_RECEIVE_LINES", QByteArray::number(lines));
    qputenv("VACOMM_RECEIVE_CHARS", QByteArray::number(chars));
    qputenv("VACOMM_LOG_LINES", QByteArray::number(LogLinesBound));
    W = NewWindow();
    TReceivePane& Rx = *ReceivePane(*W);
    TTextPane& Log = *LogPane(*W);
    QCOMPARE(Rx.Bound().Lines, lines);
    QCOMPARE(Rx.Bound().Chars, chars);
    QCOMPARE(Log.Bound().Lines, LogLinesBound);
    const QRect RxGeometry = W->Memo2->geometry(), LogGeometry = W->Memo1->geometry();

    // Four times the bound, through the port, in arrivals cut anywhere.
    Click(W->ButtonOpen);
    const int Total = 4 * std::min(lines, chars / (width + 1)) + 17;
    const std::string Stream = Lines(0, Total, width);
    QStringList Sent = {"Port open"};
    QString All;  // what a pane without a bound would show (a CR LF cut in two is two breaks)
    QRandomGenerator Rng(5);
    for (std::size_t At = 0; At < Stream.size();) {
      const std::size_t Size = std::min<std::size_t>(Stream.size() - At, 1 + Rng.bounded(3 * width));
      QCOMPARE(VirtualDevice::Get("loop1").InjectRx(Stream.substr(At, Size)), DWORD(Size));
      All += linebreaks::ArrivalText(Stream.substr(At, Size));
      Sent << QString("Reading %1 bytes").arg(Size);
      QVERIFY(WaitFor([&] { return Log.DroppedLines() + Log.LinesHeld() == Sent.size(); }));
      At += Size;
    }

    // The receive pane: the newest whole lines, within the bound and not far
    // below it, and every character accounted for.
    const QString Shown = PaneText(*W);
    CheckNewestWholeLines(All, Shown);
    QVERIFY(Rx.LinesHeld() <= lines && Rx.CharsHeld() <= chars);
    QVERIFY2(Rx.LinesHeld() >= lines - lines / 8 || Rx.CharsHeld() >= chars - chars / 8,
             qPrintable(QString("only %1 lines, %2 characters").arg(Rx.LinesHeld()).arg(Rx.CharsHeld())));
    QCOMPARE(Rx.CharsHeld(), Shown.size());
    QCOMPARE(Rx.LinesHeld(), Shown.count(QChar('\n')) + 1);
    QCOMPARE(Rx.DroppedChars() + Rx.CharsHeld(), All.size());
    QCOMPARE(Rx.DroppedLines() + Rx.LinesHeld(), All.count(QChar('\n')) + 1);  // and the empty last line
    QVERIFY(Rx.DroppedSign()->isVisible());
    QCOMPARE(Rx.DroppedSign()->text(), SignText(Rx));

    // The log pane: its newest lines, exactly the lines logged.
    const QStringList Logged = LogLines(*W);
    QVERIFY(Logged.size() <= LogLinesBound && Logged.size() >= LogLinesBound - LogLinesBound / 8);
    QCOMPARE(Logged, Sent.mid(Sent.size() - Logged.size()));
    QCOMPARE(Log.LinesHeld(), Logged.size());
    QCOMPARE(Log.DroppedLines(), Sent.size() - Logged.size());
    QVERIFY(Log.DroppedSign()->isVisible());
    QCOMPARE(Log.DroppedSign()->text(), SignText(Log));

    // The sign lies inside the panes, which keep their places.
    QCOMPARE(W->Memo2->geometry(), RxGeometry);
    QCOMPARE(W->Memo1->geometry(), LogGeometry);
    QVERIFY(W->Memo2->rect().contains(Rx.DroppedSign()->geometry()));
    QVERIFY(!Rx.DroppedSign()->geometry().intersects(W->Memo2->viewport()->geometry()));
    QVERIFY(W->Messages.isEmpty());

    // "Wis Tekst Velden": empty, no sign; below the bound again, none comes.
    Click(W->ButtonReset);
    QVERIFY(W->Memo1->document()->isEmpty() && W->Memo2->document()->isEmpty());
    QVERIFY(!Rx.DroppedSign()->isVisible() && !Log.DroppedSign()->isVisible());
    QCOMPARE(Rx.DroppedChars(), 0);
    VirtualDevice::Get("loop1").InjectRx("abc\r\n");
    QVERIFY(WaitFor([&] { return PaneText(*W) == "abc\n"; }));
    QCOMPARE(LogLines(*W), QStringList{"Reading 5 bytes"});
    QVERIFY(!Rx.DroppedSign()->isVisible() && !Log.DroppedSign()->isVisible());
    Click(W->ButtonClose);
  }

  void aLineLongerThanTheBoundLosesItsOldestPieces() {
    qputenv("VACOMM_RECEIVE_CHARS", "16384");
    W = NewWindow();
    TReceivePane& Rx = *ReceivePane(*W);
    QRandomGenerator Rng(3);
    std::string Long;
    for (int i = 0; i < 50000; ++i) Long += char('!' + Rng.bounded(94));
    W->AppendReceived("first\r\n");
    for (std::size_t At = 0; At < Long.size(); At += 1500) W->AppendReceived(Long.substr(At, 1500));
    const QString All = "first\n" + QString::fromLatin1(Long.data(), qsizetype(Long.size()));
    const QString Shown = PaneText(*W);
    QVERIFY(All.endsWith(Shown));
    QVERIFY(Rx.CharsHeld() <= 16384 && Rx.CharsHeld() > 16384 - 16384 / 16 - TReceivePane::MaxPieceLength);
    QCOMPARE(Rx.DroppedChars() + Rx.CharsHeld(), All.size());
    QCOMPARE(Rx.DroppedLines(), 2);  // "first", and the line of which the beginning went
    QCOMPARE(Rx.DroppedSign()->text(), SignText(Rx));
    // Once the line is over and enough lines follow, it goes whole, counted
    // once.
    std::string More;
    for (int i = 0; i < 2000; ++i) More += "after " + std::to_string(i) + "\r\n";
    W->AppendReceived("\r\n" + More);
    const QString Now = PaneText(*W);
    CheckNewestWholeLines(All + "\n" + linebreaks::ArrivalText(More), Now);
    QVERIFY(Now.startsWith("after "));
    QCOMPARE(Rx.LinesHeld(), Now.count(QChar('\n')) + 1);
    QCOMPARE(Rx.CharsHeld(), Now.size());
    QCOMPARE(Rx.DroppedLines() + Rx.LinesHeld(), 2 + 2000 + 1);  // first, the long line, the others, the last
    QCOMPARE(Rx.DroppedChars() + Rx.CharsHeld(), All.size() + 1 + qsizetype(More.size()) - 2000);
  }

  void theViewStaysWhileTextIsDroppedAndJoined() {
    qputenv("VACOMM_RECEIVE_LINES", "2000");
    W = NewWindow();
    TReceivePane& Rx = *ReceivePane(*W);
    QScrollBar* Bar = W->Memo2->verticalScrollBar();
    int Next = 0;
    const auto Send = [&](int Count) {
      for (int i = 0; i < Count; i += 50, Next += 50) W->AppendReceived(Lines(Next, 50, 30));
    };
    Send(2500);
    QVERIFY(Rx.DroppedLines() > 0);
    QCOMPARE(Bar->value(), Bar->maximum());  // followed the newest text
    // A reader who scrolled back keeps his line on top while old lines go,
    // new ones come and the lines in between are joined.
    Bar->setValue(Bar->maximum() / 2);
    const QString Top = LineAt(Rx, W->Memo2->cursorForPosition(QPoint(0, 0)).position());
    QVERIFY(Top.startsWith("line "));
    const qint64 DroppedBefore = Rx.DroppedLines();
    for (int Round = 0; Round < 6; ++Round) {
      Send(100);
      QCOMPARE(LineAt(Rx, W->Memo2->cursorForPosition(QPoint(0, 0)).position()), Top);
    }
    QVERIFY(Rx.DroppedLines() > DroppedBefore);
    QVERIFY(Bar->value() < Bar->maximum());
    // Back at the end, he follows again.
    Bar->setValue(Bar->maximum());
    Send(300);
    QCOMPARE(Bar->value(), Bar->maximum());
    QVERIFY(PaneText(*W).endsWith(linebreaks::ArrivalText(Lines(Next - 50, 50, 30))));
  }

  void joinedLinesReadCopyAndSelectAsLinesOfTheirOwn() {
    // Enough lines that the older ones are joined into paragraphs, well
    // below the bound.
    W = NewWindow();
    TReceivePane& Rx = *ReceivePane(*W);
    std::string Stream;
    for (int i = 0; i < 40; ++i) {
      const std::string Part = Lines(i * 100, 100, 20 + i % 30);
      Stream += Part;
      W->AppendReceived(Part);
    }
    QTextDocument* Doc = W->Memo2->document();
    QVERIFY2(Doc->blockCount() < 4000 / 4, qPrintable(QString("%1 paragraphs").arg(Doc->blockCount())));
    const QString All = linebreaks::ArrivalText(Stream);
    QCOMPARE(PaneText(*W), All);
    QVERIFY(!Rx.DroppedSign()->isVisible());

    // A copied selection from the middle of one paragraph of joined lines to
    // the middle of another.
    QTextBlock First = Doc->firstBlock();
    while (!First.text().contains(QChar::LineSeparator)) First = First.next();
    const QTextBlock Second = First.next().next();
    QTextCursor C(Doc);
    C.setPosition(First.position() + First.length() / 2);
    C.setPosition(Second.position() + Second.length() / 2, QTextCursor::KeepAnchor);
    W->Memo2->setTextCursor(C);
    W->Memo2->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), All.mid(C.selectionStart(), C.selectionEnd() - C.selectionStart()));

    // A triple click selects a line with its break, joined or not.
    struct TCase {
      const char* Name;
      int Position;
    };
    const TCase Cases[] = {{"a line joined to others", First.position() + First.length() / 2},
                           {"the newest line, a paragraph of its own", Doc->lastBlock().previous().position() + 3}};
    for (const TCase& K : Cases) {
      QTextCursor At(Doc);
      At.setPosition(K.Position);
      W->Memo2->setTextCursor(At);
      W->Memo2->ensureCursorVisible();
      const QPoint P = W->Memo2->cursorRect(At).center();
      QTest::mouseDClick(W->Memo2->viewport(), Qt::LeftButton, {}, P);
      QTest::mouseClick(W->Memo2->viewport(), Qt::LeftButton, {}, P);
      W->Memo2->copy();
      QCOMPARE(QGuiApplication::clipboard()->text(), LineAt(Rx, K.Position) + "\n");
    }
  }

  void theBoundFromTheEnvironment_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("lines");
    QTest::addColumn<bool>("warns");
    QTest::newRow("not set") << QByteArray() << qint64(1234) << false;
    QTest::newRow("a number") << QByteArray("20000") << qint64(20000) << false;
    QTest::newRow("K") << QByteArray("20K") << qint64(20480) << false;
    QTest::newRow("m, blanks") << QByteArray(" 3m ") << qint64(3 << 20) << false;
    QTest::newRow("below the least") << QByteArray("5") << TTextPane::MinBound.Lines << false;
    QTest::newRow("zero") << QByteArray("0") << qint64(1234) << true;
    QTest::newRow("negative") << QByteArray("-5") << qint64(1234) << true;
    QTest::newRow("words") << QByteArray("many") << qint64(1234) << true;
    QTest::newRow("too big") << QByteArray("99999999M") << qint64(1234) << true;
  }
  void theBoundFromTheEnvironment() {
    QFETCH(QByteArray, value);
    QFETCH(qint64, lines);
    QFETCH(bool, warns);
    if (!value.isNull()) qputenv("VACOMM_RECEIVE_LINES", value);
    if (warns) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^VACOMM_RECEIVE_LINES=.* using 1234$"));
    const TTextPane::TBound B =
        TTextPane::BoundFromEnvironment("VACOMM_RECEIVE_LINES", "VACOMM_RECEIVE_CHARS", {1234, 99999});
    QCOMPARE(B.Lines, lines);
    QCOMPARE(B.Chars, qint64(99999));
  }

 private:
  std::unique_ptr<TTestForm> W;
};

QTEST_MAIN(TestBound)
#include "test_app_bound.moc"
