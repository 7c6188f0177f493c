// The window under an endless stream. A peer process on the other end of a
// pseudo-terminal writes text lines (58 characters and CR LF) to COM1 as fast
// as the window takes them, for BENCH_FLOOD_S seconds (600). Measured:
//   - the window's intake rate, and its CPU time per MiB taken (the peer is
//     a process of its own: its CPU is not counted);
//   - resident memory (VmRSS) every 10 s; at the end, the growth since the
//     port was opened per character the two panes hold;
//   - once a second, a click on "Zend Tekst": the time from the click
//     reaching the window's event queue until its handler has run;
//   - at the end, a click on "Wis Tekst Velden" with the panes full.
// The panes keep their default bounds unless VACOMM_RECEIVE_LINES,
// VACOMM_RECEIVE_CHARS, VACOMM_LOG_LINES or VACOMM_LOG_CHARS say otherwise.
//
// With BENCH_FLOOD_TABLE=1 the results come as rows of the benchmark table.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointingDevice>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "HandOver.h"
#include "TextPane.h"

namespace {

using Clock = std::chrono::steady_clock;

double MiB(double Bytes) { return Bytes / (1024.0 * 1024.0); }

double SecondsSince(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }

// VmRSS or VmHWM of this process in bytes.
double Resident(const char* Field = "VmRSS:") {
  std::ifstream In("/proc/self/status");
  std::string Key;
  while (In >> Key) {
    if (Key == Field) {
      double Kib = 0;
      In >> Kib;
      return Kib * 1024.0;
    }
    In.ignore(1 << 12, '\n');
  }
  return 0;
}

std::string Fmt(const char* Format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* Format, ...) {
  char Buffer[2048];
  va_list Args;
  va_start(Args, Format);
  std::vsnprintf(Buffer, sizeof Buffer, Format, Args);
  va_end(Args);
  return Buffer;
}

// The first three fields of /proc/loadavg: this machine is shared.
std::string LoadAverage() {
  std::ifstream In("/proc/loadavg");
  std::string A, B, C;
  In >> A >> B >> C;
  return A + " " + B + " " + C;
}

double CpuSeconds() {
  rusage U{};
  ::getrusage(RUSAGE_SELF, &U);
  return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) + double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

// The peer: waits for a byte on Control, then writes lines to Master until
// Control has something more to say or is closed, throwing away what the
// window sends. Reports the number of bytes written on Result.
[[noreturn]] void Peer(int Master, int Control, int Result) {
  std::string Block;
  const std::string Words = "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 64; ++i) Block += Words.substr(std::size_t(i % 24), 58) + "\r\n";
  char Go = 0;
  if (::read(Control, &Go, 1) != 1) ::_exit(1);
  ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
  std::uint64_t Total = 0;
  std::size_t Off = 0;
  char Sink[4096];
  for (;;) {
    pollfd Fds[2] = {{Master, POLLIN | POLLOUT, 0}, {Control, POLLIN, 0}};
    if (::poll(Fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (Fds[1].revents != 0) break;
    if (Fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    if (Fds[0].revents & POLLIN) (void)!::read(Master, Sink, sizeof Sink);
    if (Fds[0].revents & POLLOUT) {
      const ssize_t N = ::write(Master, Block.data() + Off, Block.size() - Off);
      if (N > 0) {
        Total += std::uint64_t(N);
        Off = (Off + std::size_t(N)) % Block.size();
      }
    }
  }
  (void)!::write(Result, &Total, sizeof Total);
  ::_exit(0);
}

struct TSample {
  double Second;
  double Rss;
};

// Posts a mouse click to a button from outside the GUI thread, as input
// arrives while the GUI thread is busy, and notes when it was posted.
class TClicker {
 public:
  explicit TClicker(QPushButton* Button) : FButton(Button), FDevice(QPointingDevice::primaryPointingDevice()) {
    QObject::connect(Button, &QPushButton::clicked, Button, [this] {
      const Clock::rep Posted = FPostedAt.exchange(-1);
      if (Posted >= 0) FLatencyMs.push_back(double((Clock::now().time_since_epoch().count() - Posted)) / 1e6);
    });
  }
  // Clicks now, unless the last click is still waiting to be answered.
  void Click() {
    Clock::rep Idle = -1;
    if (!FPostedAt.compare_exchange_strong(Idle, Clock::now().time_since_epoch().count())) return;
    const QPointF At(FButton->width() / 2.0, FButton->height() / 2.0);
    QCoreApplication::postEvent(FButton, new QMouseEvent(QEvent::MouseButtonPress, At, At, Qt::LeftButton,
                                                         Qt::LeftButton, Qt::NoModifier, FDevice));
    QCoreApplication::postEvent(FButton, new QMouseEvent(QEvent::MouseButtonRelease, At, At, Qt::LeftButton,
                                                         Qt::NoButton, Qt::NoModifier, FDevice));
  }
  bool Pending() const { return FPostedAt.load() >= 0; }
  // Read on the GUI thread only.
  const std::vector<double>& LatencyMs() const { return FLatencyMs; }

 private:
  QPushButton* FButton;
  const QPointingDevice* FDevice;
  std::atomic<Clock::rep> FPostedAt{-1};
  std::vector<double> FLatencyMs;
};

double Percentile(std::vector<double> V, double P) {
  if (V.empty()) return -1;
  std::sort(V.begin(), V.end());
  return V[std::min(V.size() - 1, std::size_t(P * double(V.size())))];
}

struct TPane {
  qint64 Characters;
  qint64 Lines;
};

TPane Held(const QPlainTextEdit* Pane) {
  const auto* P = static_cast<const TTextPane*>(Pane);
  return {P->CharsHeld(), P->LinesHeld()};
}

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  bool Ok = false;
  const int Seconds = qEnvironmentVariableIntValue("BENCH_FLOOD_S", &Ok);
  const int Duration = Ok && Seconds > 0 ? Seconds : 600;
  const bool Table = qEnvironmentVariableIntValue("BENCH_FLOOD_TABLE") == 1;

  // The pty pair and the peer, made before any thread exists. This process
  // keeps the far end open too, so that the peer never sees a hang-up.
  int Master = -1, Slave = -1;
  char SlaveName[256] = {};
  if (::openpty(&Master, &Slave, SlaveName, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 2;
  }
  termios Raw{};
  ::tcgetattr(Master, &Raw);
  ::cfmakeraw(&Raw);
  ::tcsetattr(Master, TCSANOW, &Raw);
  int Control[2], Result[2];
  if (::pipe2(Control, O_CLOEXEC) != 0 || ::pipe2(Result, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 2;
  }
  const pid_t Child = ::fork();
  if (Child < 0) {
    std::perror("fork");
    return 2;
  }
  if (Child == 0) {
    ::close(Slave);
    ::close(Control[1]);
    ::close(Result[0]);
    Peer(Master, Control[0], Result[1]);
  }
  ::close(Master);
  ::close(Control[0]);
  ::close(Result[1]);

  // Only the pty and the built-in devices: never a real port.
  qputenv("VACOMM_COM1", SlaveName);
  for (int n = 2; n <= 4; ++n)
    qputenv(QByteArray("VACOMM_COM") + QByteArray::number(n), QByteArray("loop") + QByteArray::number(n));
  QApplication App(argc, argv);
  apptest::InitApplication();
  int Status = 0;
  {
    apptest::TTestForm W;
    W.show();
    W.ButtonOpen->click();
    apptest::Pump(200);
    if (!W.VaComm1->Active()) {
      std::fprintf(stderr, "bench-flood: could not open %s as COM1\n", SlaveName);
      return 2;
    }
    const double RssOpen = Resident();

    TClicker Sends(W.ButtonTransmit), Clear(W.ButtonReset);
    std::vector<TSample> Samples;
    std::mutex M;
    std::condition_variable Cv;
    bool Stop = false;
    const Clock::time_point Start = Clock::now();
    const double Cpu0 = CpuSeconds();
    (void)!::write(Control[1], "g", 1);
    // Clicks once a second and notes the resident memory.
    std::thread Ticker([&] {
      std::unique_lock<std::mutex> Lock(M);
      for (int Tick = 1; !Cv.wait_until(Lock, Start + std::chrono::seconds(Tick), [&] { return Stop; }); ++Tick) {
        Sends.Click();
        Samples.push_back({SecondsSince(Start), Resident()});
      }
    });

    QEventLoop Loop;
    QTimer::singleShot(Duration * 1000, &Loop, &QEventLoop::quit);
    Loop.exec();
    {
      std::lock_guard<std::mutex> Lock(M);
      Stop = true;
    }
    Cv.notify_all();
    Ticker.join();

    // The panes are full: what they hold, and what that costs.
    const double RssFull = Resident(), Peak = Resident("VmHWM:");
    const struct mallinfo2 Heap = ::mallinfo2();
    const TPane Log = Held(W.Memo1), Rx = Held(W.Memo2);
    const QString LastLine = W.Memo2->document()->lastBlock().previous().text().section(QChar::LineSeparator, -1);

    // "Wis Tekst Velden" while the stream goes on.
    Clear.Click();
    apptest::WaitFor([&] { return !Clear.Pending(); }, 60000);
    apptest::Pump(1000);
    const double RssCleared = Resident();

    // Stop the peer; what it wrote is what the window took (the pty holds a
    // few KiB at most).
    ::close(Control[1]);
    std::uint64_t Written = 0;
    if (::read(Result[0], &Written, sizeof Written) != sizeof Written) Status = 2;
    const double Wall = SecondsSince(Start), Cpu = CpuSeconds() - Cpu0;
    ::waitpid(Child, nullptr, 0);
    apptest::Pump(300);
    W.ButtonClose->click();

    const double Taken = MiB(double(Written));
    const double PerChar = (RssFull - RssOpen) / double(Log.Characters + Rx.Characters);
    const std::vector<double>& Lat = Sends.LatencyMs();
    const double ClearMs = Clear.LatencyMs().empty() ? -1 : Clear.LatencyMs().front();
    std::string Trail;
    for (const TSample& S : Samples)
      if (int(S.Second + 0.5) % 60 == 0 || &S == &Samples.back() || qEnvironmentVariableIsSet("BENCH_FLOOD_TRACE"))
        Trail += std::to_string(int(S.Second + 0.5)) + " s " + std::to_string(int(MiB(S.Rss) + 0.5)) + ", ";
    if (!Trail.empty()) Trail.resize(Trail.size() - 2);
    // The second half of the run, when the panes are full: a bounded window
    // levels off. The text's store grows and shrinks again as the document
    // copies it, so the median says more than one moment.
    std::vector<double> Late;
    for (const TSample& S : Samples)
      if (S.Second >= Duration / 2.0) Late.push_back(S.Rss);
    const double LateMedian = Late.empty() ? RssFull : Percentile(Late, 0.5);
    const double LateMin = Late.empty() ? RssFull : Percentile(Late, 0.0);
    const double LateMax = Late.empty() ? RssFull : Percentile(Late, 1.0);
    const double PerCharMedian = (LateMedian - RssOpen) / double(Log.Characters + Rx.Characters);

    const std::string Load = LoadAverage();
    const char* Name = "window, a pty peer writes lines of 58 characters + CR LF as fast as they are taken";
    if (Table) {
      const auto Row = [&](const char* Variant, const std::string& Result, const std::string& Notes) {
        std::printf("| 4 | %s, %d s | %s | %s | | | %s |\n", Name, Duration, Variant, Result.c_str(), Notes.c_str());
      };
      Row("intake", Fmt("%.2f MiB/s", Taken / Wall), Fmt("%.0f MiB in %.0f s; load %s", Taken, Wall, Load.c_str()));
      Row("CPU per MiB taken", Fmt("%.0f ms", 1000.0 * Cpu / Taken), Fmt("%.0f %% of a core", 100.0 * Cpu / Wall));
      Row("resident memory at the end", Fmt("%.0f MiB", MiB(RssFull)),
          Fmt("%.0f MiB with the port open; second half: median %.0f, %.0f to %.0f MiB; peak %.0f MiB; MiB at %s%s",
              MiB(RssOpen), MiB(LateMedian), MiB(LateMin), MiB(LateMax), MiB(Peak), Trail.c_str(),
              MiB(LateMax) < 400 ? "" : " (NOT below 400 MiB)"));
      Row("memory per character held", Fmt("%.2f B", PerCharMedian),
          Fmt("growth since open (median of the second half) / characters held; %.2f B at the end; receive pane "
              "%lld characters in %lld lines, log pane %lld in %lld%s",
              PerChar, static_cast<long long>(Rx.Characters), static_cast<long long>(Rx.Lines),
              static_cast<long long>(Log.Characters), static_cast<long long>(Log.Lines),
              PerCharMedian <= 3.0 ? "" : " (over 3)"));
      Row("click on \"Zend Tekst\" answered", Fmt("median %.1f ms, max %.1f ms", Percentile(Lat, 0.5), Percentile(Lat, 1.0)),
          Fmt("%zu clicks, one a second; p99 %.1f ms%s", Lat.size(), Percentile(Lat, 0.99),
              Percentile(Lat, 1.0) <= 500 ? "" : " (over 0.5 s)"));
      Row("click on \"Wis Tekst Velden\", panes full", Fmt("%.1f ms", ClearMs),
          Fmt("%.0f MiB a second later%s", MiB(RssCleared), ClearMs >= 0 && ClearMs <= 500 ? "" : " (over 0.5 s)"));
    } else {
      std::printf("flood of %d s from %s, load %s\n", Duration, SlaveName, Load.c_str());
      std::printf("  intake         %.1f MiB in %.1f s: %.2f MiB/s\n", Taken, Wall, Taken / Wall);
      std::printf("  CPU            %.1f s: %.0f %% of a core, %.0f ms per MiB\n", Cpu, 100.0 * Cpu / Wall,
                  1000.0 * Cpu / Taken);
      std::printf("  resident       %.1f MiB open, %.1f MiB at the end, peak %.1f MiB\n", MiB(RssOpen), MiB(RssFull),
                  MiB(Peak));
      std::printf("                 second half: median %.1f MiB, %.1f to %.1f MiB\n", MiB(LateMedian), MiB(LateMin),
                  MiB(LateMax));
      std::printf("                 MiB at: %s\n", Trail.c_str());
      std::printf("  held           receive pane %lld characters in %lld lines, log pane %lld in %lld lines\n",
                  static_cast<long long>(Rx.Characters), static_cast<long long>(Rx.Lines),
                  static_cast<long long>(Log.Characters), static_cast<long long>(Log.Lines));
      std::printf("  per character  %.2f B of growth since open (second half's median), %.2f B at the end\n",
                  PerCharMedian, PerChar);
      std::printf("  heap           %.1f MiB in use (%.1f MiB of it in mapped blocks), %.1f MiB free in the heap\n",
                  MiB(double(Heap.uordblks + Heap.hblkhd)), MiB(double(Heap.hblkhd)), MiB(double(Heap.fordblks)));
      std::printf("  newest line    %s\n", qPrintable(LastLine));
      std::printf("  clicks         %zu: median %.1f ms, p99 %.1f ms, max %.1f ms\n", Lat.size(), Percentile(Lat, 0.5),
                  Percentile(Lat, 0.99), Percentile(Lat, 1.0));
      std::printf("  clear          %.1f ms with the panes full; %.1f MiB a second later\n", ClearMs, MiB(RssCleared));
    }
    if (!W.Messages.isEmpty()) {
      std::fprintf(stderr, "bench-flood: messages: %s\n", qPrintable(W.Messages.join(" | ")));
      Status = 1;
    }
  }
  ::close(Slave);
  handover::Remove();
  return Status;
}
