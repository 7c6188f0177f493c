// The receive pane's cost per arrival as the pane fills: 1 MiB (or
// BENCH_PANE_MIB) received in 1 KiB arrivals on COM1 (the loop plug loop1),
// each timed from the bytes reaching the port until the window has shown
// them and logged "Reading". An arrival must not cost more as the pane
// grows: the last arrivals may cost at most twice the first.
//
//   bench-pane            all three kinds of data
//   bench-pane lines      only one of: random, lines, oneline
//
// With BENCH_PANE_TABLE=1 the results come as rows of the benchmark table.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "HandOver.h"
#include "formMain.h"
#include "virtual_device.h"

namespace {

constexpr int ArrivalSize = 1024;
constexpr int Edge = 32;  // arrivals averaged at each end

int EnvInt(const char* Name, int Fallback) {
  bool Ok = false;
  const int V = qEnvironmentVariableIntValue(Name, &Ok);
  return Ok && V > 0 ? V : Fallback;
}

int ArrivalsFor() { return 1024 * EnvInt("BENCH_PANE_MIB", 1); }

std::string MakeData(const char* Kind, int Arrivals) {
  QRandomGenerator Rng(12345);
  std::string S(std::size_t(ArrivalSize) * std::size_t(Arrivals), 'x');
  if (std::strcmp(Kind, "random") == 0) {
    // Any byte, NUL included (the port strips those), CR and LF as they fall.
    for (char& C : S) C = char(Rng.bounded(256));
  } else if (std::strcmp(Kind, "lines") == 0) {
    // Printable lines of 20 to 100 characters ending in CR LF.
    std::size_t Next = 0;
    for (std::size_t i = 0; i < S.size(); ++i) {
      if (i == Next) {
        S[i] = '\r';
        if (i + 1 < S.size()) S[++i] = '\n';
        Next = i + 1 + 20 + Rng.bounded(81);
      } else {
        S[i] = char(' ' + Rng.bounded(95));
      }
    }
  } else {
    // One endless line: printable text without any line break.
    for (char& C : S) C = char('!' + Rng.bounded(94));
  }
  return S;
}

double Mean(const std::vector<double>& V, std::size_t From, std::size_t Count) {
  double Sum = 0;
  for (std::size_t i = From; i < From + Count; ++i) Sum += V[i];
  return Sum / double(Count);
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

bool Run(const char* Kind) {
  TfrmMain W;
  W.show();
  W.ButtonOpen->click();
  if (!W.VaComm1->Active()) {
    std::printf("%s: could not open COM1\n", Kind);
    return false;
  }
  const int Arrivals = ArrivalsFor();
  const std::string Data = MakeData(Kind, Arrivals);
  platform::VirtualDevice Dev = platform::VirtualDevice::Get("loop1");
  std::vector<double> Cost;
  QElapsedTimer Total;
  Total.start();
  for (int i = 0; i < Arrivals; ++i) {
    const std::string Chunk = Data.substr(std::size_t(i) * ArrivalSize, ArrivalSize);
    const int LinesBefore = W.Memo1->document()->blockCount();
    QElapsedTimer T;
    T.start();
    Dev.InjectRx(Chunk);
    while (W.Memo1->document()->blockCount() == LinesBefore) QCoreApplication::processEvents();
    // Let the window paint what it gained.
    QCoreApplication::processEvents();
    Cost.push_back(double(T.nsecsElapsed()) / 1000.0);
  }
  const double Seconds = double(Total.elapsed()) / 1000.0;
  const std::vector<double> First(Cost.begin(), Cost.begin() + Edge), Last(Cost.end() - Edge, Cost.end());
  const double FirstMedian = Median(First), LastMedian = Median(Last);
  const double Ratio = LastMedian / FirstMedian;
  if (qEnvironmentVariableIntValue("BENCH_PANE_TABLE") == 1) {
    std::printf(
        "| 4 | receive pane, 1 KiB arrivals up to %d MiB | %s | last/first %.2f | | | median of the first %d "
        "arrivals %.1f us, of the last %d %.1f us; %lld characters in %d lines; %.1f s%s |\n",
        Arrivals / 1024, Kind, Ratio, Edge, FirstMedian, Edge, LastMedian,
        static_cast<long long>(W.Memo2->document()->characterCount()), W.Memo2->document()->blockCount(), Seconds,
        Ratio <= 2.0 ? "" : " (grows: TOO SLOW)");
    W.ButtonClose->click();
    return Ratio <= 2.0;
  }
  std::printf("%-8s pane %9lld characters in %6d lines, %.2f s in all\n", Kind,
              static_cast<long long>(W.Memo2->document()->characterCount()), W.Memo2->document()->blockCount(),
              Seconds);
  std::printf("         first arrival %8.1f us, last arrival %8.1f us\n", Cost.front(), Cost.back());
  std::printf("         first %d: median %8.1f us, mean %8.1f us\n", Edge, FirstMedian, Mean(Cost, 0, Edge));
  std::printf("         last  %d: median %8.1f us, mean %8.1f us\n", Edge, LastMedian,
              Mean(Cost, Cost.size() - Edge, Edge));
  std::printf("         last / first (medians): %.2f  %s\n", Ratio, Ratio <= 2.0 ? "ok" : "TOO SLOW");
  W.ButtonClose->click();
  return Ratio <= 2.0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Only the built-in devices: never a real port.
  for (int n = 1; n <= 4; ++n)
    qputenv(QByteArray("VACOMM_COM") + QByteArray::number(n), QByteArray("loop") + QByteArray::number(n));
  QApplication App(argc, argv);
  handover::Install();
  std::vector<const char*> Kinds = {"random", "lines", "oneline"};
  if (argc > 1) Kinds = {argv[1]};
  bool Ok = true;
  for (const char* Kind : Kinds) Ok = Run(Kind) && Ok;
  handover::Remove();
  return Ok ? 0 : 1;
}
