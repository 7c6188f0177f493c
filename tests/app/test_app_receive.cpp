// The receive pane: received bytes as they arrive on COM1 (the loop plug
// loop1), their line breaks, their characters, their volume, and the log's
// "Reading" lines.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "AppTestSupport.h"
#include "LineBreaks.h"
#include "ReceivePane.h"
#include "virtual_device.h"

using namespace apptest;
using platform::VirtualDevice;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

const char* const Dev = "loop1";

QStringList ReadingLines(const TfrmMain& W) {
  QStringList R;
  for (const QString& L : LogLines(W))
    if (L.startsWith("Reading ")) R << L;
  return R;
}

}  // namespace

class TestReceive : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    InitApplication();
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
  }
  void init() { W = NewWindow(); }
  void cleanup() { W.reset(); }

  void arrivals_data() {
    QTest::addColumn<std::vector<std::string>>("arrivals");
    QTest::addColumn<bool>("nullStrip");
    QTest::addColumn<QString>("pane");
    using V = std::vector<std::string>;
    QTest::newRow("abc CR LF") << V{"abc\r\n"} << true << "abc\n";
    // The CR has become CR LF with the first arrival, so the LF that starts
    // the next one is a line break of its own: an empty line.
    QTest::newRow("CR | LF") << V{"abc\r", "\ndef"} << true << "abc\n\ndef";
    QTest::newRow("CR LF | LF") << V{"abc\r\n", "\ndef"} << true << "abc\n\ndef";
    QTest::newRow("lone CR, lone LF") << V{"a\rb\nc"} << true << "a\nb\nc";
    QTest::newRow("LF CR is two breaks") << V{"a\n\rb"} << true << "a\n\nb";
    QTest::newRow("CR CR LF") << V{"a\r\r\nb"} << true << "a\n\nb";
    QTest::newRow("text across arrivals") << V{"Hal", "lo ", "wereld"} << true << "Hallo wereld";
    // The port strips NUL bytes with its stored options; without them a NUL
    // shows as a visible sign and cuts nothing.
    QTest::newRow("NUL stripped") << V{std::string("x\0y", 3)} << true << "xy";
    QTest::newRow("NUL shown") << V{std::string("x\0y\0", 4), "z"} << false
                               << QString("x") + QChar(0x2400) + "y" + QChar(0x2400) + "z";
    QTest::newRow("Latin-1") << V{"caf\xE9 \xA0\xFF\x85"} << true
                             << QString("caf") + QChar(0xE9) + " " + QChar(0xA0) + QChar(0xFF) + QChar(0x85);
  }
  void arrivals() {
    QFETCH(std::vector<std::string>, arrivals);
    QFETCH(bool, nullStrip);
    QFETCH(QString, pane);
    if (!nullStrip) W->VaComm1->SetOptions(TVaCommOptions{coParityCheck});
    Click(W->ButtonOpen);
    QStringList Expected;
    for (const std::string& A : arrivals) {
      QCOMPARE(VirtualDevice::Get(Dev).InjectRx(A), DWORD(A.size()));
      Expected << QString("Reading %1 bytes").arg(A.size() - (nullStrip ? std::count(A.begin(), A.end(), '\0') : 0));
      QVERIFY(WaitFor([&] { return ReadingLines(*W).size() == Expected.size(); }));
    }
    QCOMPARE(PaneText(*W), pane);
    QCOMPARE(ReadingLines(*W), Expected);
    QVERIFY(W->Messages.isEmpty());
    Click(W->ButtonClose);
  }

  void everyByteValueShowsAsOneCharacter() {
    W->VaComm1->SetOptions(TVaCommOptions{});
    Click(W->ButtonOpen);
    std::string Bytes;
    QString Expected;
    for (int C = 0; C < 256; ++C) {
      if (C == '\r' || C == '\n') continue;
      Bytes += char(C);
      Expected += C == 0 ? QChar(0x2400) : QChar(C);
    }
    VirtualDevice::Get(Dev).InjectRx(Bytes);
    QVERIFY(WaitFor([&] { return !ReadingLines(*W).isEmpty(); }));
    QCOMPARE(PaneText(*W), Expected);
    QCOMPARE(ReadingLines(*W), QStringList{"Reading 254 bytes"});
    Click(W->ButtonClose);
  }

  void theLogShowsTheEventsCount() {
    // Six bytes wait, the handler is told of three: the pane gets all six,
    // the log says three. The port's own event then finds nothing waiting.
    Click(W->ButtonOpen);
    VirtualDevice::Get(Dev).InjectRx("abcdef");
    W->VaComm1RxChar(W->VaComm1, 3);
    QCOMPARE(PaneText(*W), QString("abcdef"));
    QCOMPARE(ReadingLines(*W), QStringList{"Reading 3 bytes"});
    Pump(200);
    QCOMPARE(ReadingLines(*W), QStringList{"Reading 3 bytes"});
    Click(W->ButtonClose);
  }

  void echoThroughTheLoopPlug() {
    Click(W->ButtonOpen);
    Click(W->Button6);
    QVERIFY(WaitFor([&] { return PaneText(*W) == "Zend tekst\n"; }));
    int Total = 0;
    for (const QString& L : ReadingLines(*W)) Total += L.section(' ', 1, 1).toInt();
    QCOMPARE(Total, 12);
    QVERIFY(LogLines(*W).contains("Writing 12 characters"));
    Click(W->ButtonClose);
  }

  void nothingIsDroppedForWantOfRoom() {
    // Far more than a classic edit control would hold, in 4 KiB arrivals
    // with every kind of line break.
    W->VaComm1->SetOptions(TVaCommOptions{});
    Click(W->ButtonOpen);
    QRandomGenerator Rng(7);
    std::string All;
    const int Arrivals = 64;
    for (int i = 0; i < Arrivals; ++i) {
      std::string Chunk(4096, '\0');
      for (char& C : Chunk) {
        const quint32 R = Rng.bounded(40);
        C = R == 0 ? '\r' : R == 1 ? '\n' : char(Rng.bounded(256));
      }
      All += Chunk;
      QCOMPARE(VirtualDevice::Get(Dev).InjectRx(Chunk), DWORD(Chunk.size()));
      QVERIFY(WaitFor([&] { return ReadingLines(*W).size() == i + 1; }));
    }
    const QString Expected = linebreaks::ToPaneText(linebreaks::Adjust(All));
    QCOMPARE(PaneText(*W).size(), Expected.size());
    QVERIFY(PaneText(*W) == Expected);
    Click(W->ButtonClose);
  }

  void aFailedReadLeavesPaneAndLog() {
    Click(W->ButtonOpen);
    VirtualDevice D = VirtualDevice::Get(Dev);
    D.FailCall(platform::CommPort::Call::Read, ERROR_GEN_FAILURE, 1);
    D.InjectRx("abc");
    QVERIFY(WaitFor([&] { return !W->Messages.isEmpty(); }));
    QCOMPARE(W->Messages, QStringList{"Read error (31), A device attached to the system is not functioning"});
    QCOMPARE(PaneText(*W), QString());
    QCOMPARE(ReadingLines(*W), QStringList{});
    // The bytes still wait and come with the next arrival.
    D.InjectRx("def");
    QVERIFY(WaitFor([&] { return !ReadingLines(*W).isEmpty(); }));
    QCOMPARE(PaneText(*W), QString("abcdef"));
    QCOMPARE(ReadingLines(*W), QStringList{"Reading 6 bytes"});
    Click(W->ButtonClose);
  }

  void aLineWithoutBreaksIsHeldInPiecesButReadsWhole() {
    // Text that never breaks must not make one ever-growing paragraph (each
    // arrival would cost more than the one before); it is held in pieces,
    // and what the pane gives back (its text, a copied selection) is whole.
    const int Piece = TReceivePane::MaxPieceLength;
    QRandomGenerator Rng(11);
    std::string Long;
    for (int i = 0; i < 3 * Piece + 123; ++i) Long += char('!' + Rng.bounded(94));
    // Arrivals that cross piece boundaries anywhere, then a real break and
    // a short line.
    W->AppendReceived("ab");
    for (std::size_t At = 0; At < Long.size(); At += 1000) W->AppendReceived(Long.substr(At, 1000));
    W->AppendReceived("\r\nyz");
    const QString Whole = "ab" + QString::fromLatin1(Long.data(), qsizetype(Long.size())) + "\nyz";
    QCOMPARE(PaneText(*W), Whole);
    QTextDocument* Doc = W->Memo2->document();
    QCOMPARE(Doc->blockCount(), 5);  // 4 pieces of the long line, then "yz"
    for (QTextBlock B = Doc->begin(); B.isValid(); B = B.next()) QVERIFY(B.length() - 1 <= Piece);
    QCOMPARE(Doc->firstBlock().length() - 1, Piece);

    // A copied selection across two piece boundaries and the real break.
    QTextCursor C(Doc);
    C.setPosition(Piece - 5);
    C.setPosition(Doc->characterCount() - 1, QTextCursor::KeepAnchor);
    W->Memo2->setTextCursor(C);
    W->Memo2->copy();
    const QString Copied = QGuiApplication::clipboard()->text();
    QCOMPARE(Copied.size(), Whole.size() - (Piece - 5));
    QVERIFY(Copied == Whole.mid(Piece - 5));

    // One arrival that fills the last line's piece, starts another, breaks
    // the line and begins a new one.
    W->AppendReceived(std::string(5000, 'q') + "\r\nend");
    QCOMPARE(PaneText(*W), Whole + QString(5000, 'q') + "\nend");
    QCOMPARE(Doc->blockCount(), 7);  // "yz" + 4094 q, 906 q, "end"
    QCOMPARE(Doc->lastBlock().previous().length() - 1, 906);
  }

  void thePaneFollowsOnlyAReaderAtItsEnd() {
    QScrollBar* Bar = W->Memo2->verticalScrollBar();
    auto* Pane = static_cast<TReceivePane*>(W->Memo2);
    // Arrivals reach the pane within a frame; waiting for it, the test lets
    // the frame pass at once.
    for (int i = 0; i < 200; ++i) W->AppendReceived("line " + std::to_string(i) + "\r\n");
    QVERIFY(WaitFor([&] { return Bar->maximum() > 0; }, 2000));
    QCOMPARE(Bar->value(), Bar->maximum());
    Bar->setValue(0);
    W->AppendReceived("more\r\nand more\r\n");
    Pane->Flush();
    QCOMPARE(Bar->value(), 0);
    Bar->setValue(Bar->maximum());
    W->AppendReceived("again\r\n");
    QVERIFY(WaitFor([&] { return PaneText(*W).endsWith("again\n"); }, 2000));
    QCOMPARE(Bar->value(), Bar->maximum());
    QVERIFY(PaneText(*W).endsWith("line 199\nmore\nand more\nagain\n"));
    // Many arrivals within one frame come in one addition, and the view
    // follows them all.
    for (int i = 0; i < 50; ++i) W->AppendReceived("burst " + std::to_string(i) + "\r\n");
    QVERIFY(WaitFor([&] { return PaneText(*W).endsWith("burst 49\n"); }, 2000));
    QCOMPARE(Bar->value(), Bar->maximum());
  }

 private:
  std::unique_ptr<TTestForm> W;
};

QTEST_MAIN(TestReceive)
#include "test_app_receive.moc"
