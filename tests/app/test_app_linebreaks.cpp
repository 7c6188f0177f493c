// Appending arrivals one by one must give the pane the same text as
// rewriting the pane's whole text with its line breaks made uniform after
// every arrival. Checked on fixed cases and on random bytes split at random
// points, for the pure functions and for the pane itself.
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "AppTestSupport.h"
#include "LineBreaks.h"
#include "ReceivePane.h"

using namespace apptest;

Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// The whole-text rewrite, written out plainly: CR LF to LF, the CRs left to
// LF, then every LF to CR LF.
std::string ReplaceAll(std::string S, const std::string& From, const std::string& To) {
  std::string Out;
  std::size_t Pos = 0;
  for (std::size_t Hit; (Hit = S.find(From, Pos)) != std::string::npos; Pos = Hit + From.size())
    Out += S.substr(Pos, Hit - Pos) + To;
  return Out + S.substr(Pos);
}

std::string WholeTextRewrite(const std::string& Text) {
  return ReplaceAll(ReplaceAll(ReplaceAll(Text, "\r\n", "\n"), "\r", "\n"), "\n", "\r\n");
}

// What a pane holding Text (breaks as CR LF) shows.
QString Shown(const std::string& Text) {
  const std::string Lines = ReplaceAll(Text, "\r\n", "\n");
  QString S = QString::fromLatin1(Lines.data(), qsizetype(Lines.size()));
  S.replace(QChar(0), QChar(0x2400));
  return S;
}

// Random bytes, rich in CR, LF and NUL.
std::string RandomBytes(QRandomGenerator& Rng, int MaxLength) {
  const int N = int(Rng.bounded(MaxLength + 1));
  std::string S(std::size_t(N), ' ');
  for (char& C : S) {
    switch (Rng.bounded(6)) {
      case 0: C = '\r'; break;
      case 1: C = '\n'; break;
      case 2: C = '\0'; break;
      case 3: C = 'x'; break;
      default: C = char(Rng.bounded(256));
    }
  }
  return S;
}

// Bytes cut at random points into arrivals (some of them empty).
std::vector<std::string> Split(QRandomGenerator& Rng, const std::string& S) {
  std::vector<std::string> Parts;
  std::size_t Pos = 0;
  while (Pos < S.size()) {
    const std::size_t N = Rng.bounded(std::uint32_t(S.size() - Pos + 1));
    Parts.push_back(S.substr(Pos, N));
    Pos += N;
  }
  return Parts;
}

// Runs without a break of about one to three pane pieces each (up to two
// characters either side of a multiple), each ended by a break or not, so
// that the pane's pieces fill, overflow and break at every place.
std::string LongLines(QRandomGenerator& Rng) {
  const int Piece = TReceivePane::MaxPieceLength;
  std::string S;
  const int Runs = 1 + int(Rng.bounded(4));
  for (int R = 0; R < Runs; ++R) {
    const int Length = Piece * (1 + int(Rng.bounded(3))) + int(Rng.bounded(5)) - 2;
    for (int i = 0; i < Length; ++i) S += char('a' + Rng.bounded(26));
    switch (Rng.bounded(4)) {
      case 0: S += "\r\n"; break;
      case 1: S += '\r'; break;
      case 2: S += '\n'; break;
      default: break;
    }
  }
  return S;
}

}  // namespace

class TestLineBreaks : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InitApplication(); }

  void fixedCases_data() {
    QTest::addColumn<std::vector<std::string>>("arrivals");
    QTest::addColumn<QString>("pane");
    using V = std::vector<std::string>;
    QTest::newRow("nothing") << V{} << "";
    QTest::newRow("empty arrival") << V{""} << "";
    QTest::newRow("CR LF") << V{"abc\r\n"} << "abc\n";
    QTest::newRow("lone CR") << V{"a\rb"} << "a\nb";
    QTest::newRow("lone LF") << V{"a\nb"} << "a\nb";
    QTest::newRow("LF CR") << V{"a\n\rb"} << "a\n\nb";
    QTest::newRow("CR CR LF") << V{"a\r\r\nb"} << "a\n\nb";
    QTest::newRow("CR | LF") << V{"a\r", "\nb"} << "a\n\nb";
    QTest::newRow("CR | CR | LF") << V{"a\r", "\r", "\n"} << "a\n\n\n";
    QTest::newRow("CR LF | LF") << V{"a\r\n", "\n"} << "a\n\n";
    QTest::newRow("LF | CR LF") << V{"\n", "\r\n"} << "\n\n";
    QTest::newRow("NUL") << V{std::string("x\0y", 3)} << QString("x") + QChar(0x2400) + "y";
    QTest::newRow("Latin-1") << V{"\xE9\xFF"} << QString(QChar(0xE9)) + QChar(0xFF);
  }
  void fixedCases() {
    QFETCH(std::vector<std::string>, arrivals);
    QFETCH(QString, pane);
    QString Appended;
    std::string Whole;
    for (const std::string& A : arrivals) {
      Appended += linebreaks::ArrivalText(A);
      Whole = WholeTextRewrite(Whole + A);
    }
    QCOMPARE(Appended, pane);
    QCOMPARE(Shown(Whole), pane);  // the reference agrees with the table
  }

  void adjustMakesEveryBreakCrLf_data() {
    QTest::addColumn<std::string>("in");
    QTest::addColumn<std::string>("out");
    QTest::newRow("CR LF kept") << std::string("a\r\nb") << std::string("a\r\nb");
    QTest::newRow("CR") << std::string("a\r") << std::string("a\r\n");
    QTest::newRow("LF") << std::string("\na") << std::string("\r\na");
    QTest::newRow("LF CR") << std::string("\n\r") << std::string("\r\n\r\n");
    QTest::newRow("plain") << std::string("abc") << std::string("abc");
  }
  void adjustMakesEveryBreakCrLf() {
    QFETCH(std::string, in);
    QFETCH(std::string, out);
    QCOMPARE(linebreaks::Adjust(in), out);
  }

  void randomArrivalsMatchTheWholeTextRewrite() {
    QRandomGenerator Rng(20240611);
    for (int Round = 0; Round < 3000; ++Round) {
      const std::vector<std::string> Parts = Split(Rng, RandomBytes(Rng, 60));
      QString Appended;
      std::string Whole;
      for (const std::string& P : Parts) {
        Appended += linebreaks::ArrivalText(P);
        Whole = WholeTextRewrite(Whole + P);
        if (Appended != Shown(Whole)) {
          QString Seq;
          for (const std::string& Q : Parts) Seq += "[" + Show(Q) + "]";
          QFAIL(qPrintable("arrivals " + Seq));
        }
      }
    }
  }

  void thePaneMatchesTheWholeTextRewrite_data() {
    QTest::addColumn<bool>("longLines");
    QTest::addColumn<int>("rounds");
    QTest::newRow("short text, rich in breaks") << false << 200;
    QTest::newRow("lines around the length of the pane's pieces") << true << 60;
  }
  void thePaneMatchesTheWholeTextRewrite() {
    // The same through the receive pane itself: what QPlainTextEdit holds
    // after the arrivals were appended, also where a line without a break
    // is held in pieces.
    QFETCH(bool, longLines);
    QFETCH(int, rounds);
    TTestForm W;
    QRandomGenerator Rng(longLines ? 7 : 99);
    for (int Round = 0; Round < rounds; ++Round) {
      W.Memo2->clear();
      std::string Whole;
      for (const std::string& P : Split(Rng, longLines ? LongLines(Rng) : RandomBytes(Rng, 400))) {
        W.AppendReceived(P);
        Whole = WholeTextRewrite(Whole + P);
      }
      QCOMPARE(PaneText(W), Shown(Whole));
      for (QTextBlock B = W.Memo2->document()->begin(); B.isValid(); B = B.next())
        QVERIFY(B.length() - 1 <= TReceivePane::MaxPieceLength);
    }
  }
};

QTEST_MAIN(TestLineBreaks)
#include "test_app_linebreaks.moc"
