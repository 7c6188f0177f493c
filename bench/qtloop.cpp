// Echo latency the way the window runs the component: the main thread sits
// in a Qt event loop and is woken by the hand-over (app/HandOver), and it
// never pumps the hand-overs itself. A 1-byte send goes out from the loop;
// OnRxChar reads the echo, takes the time and posts the next send to the
// loop. Default events and DirectWrite=true, as in vabench's latency row.
//
// Usage: vabench-qtloop TRIPS  (BENCH_TIMEOUT_S caps the run, 60 s)
// Prints what vabench's children print: "n sleeps cpuUs" (per trip, for the
// whole process) and then n samples in microseconds.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "HandOver.h"
#include "VaComm.h"
#include "bench_peers.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::size_t trips = argc >= 2 ? std::size_t(std::max(1L, std::atol(argv[1]))) : 1000;
  const char* timeout = std::getenv("BENCH_TIMEOUT_S");
  const int timeoutMs = 1000 * ((timeout != nullptr && std::atoi(timeout) > 0) ? std::atoi(timeout) : 60);
  handover::Install();

  using bench::Clock;
  bench::Pty pty;
  std::vector<double> us;
  us.reserve(trips);
  bool ok = true;
  {
    TVaComm comm(nullptr);
    comm.SetDeviceName(pty.slave);
    comm.SetDirectWrite(true);
    bench::Echo echo(pty.master);

    std::size_t got = 0, want = 0;
    bool waiting = false;
    Clock::time_point sentAt;
    std::function<void()> sendNext = [&] {
      if (us.size() >= trips) {
        app.quit();
        return;
      }
      const char c = char(us.size());
      want = got + 1;
      waiting = true;
      sentAt = Clock::now();
      if (comm.SendBytes(&c, 1) != 1) {
        ok = false;
        app.quit();
      }
    };
    comm.SetOnRxChar([&](TObject*, int) {
      got += comm.ReceiveString().size();
      if (!waiting || got < want) return;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
      waiting = false;
      QMetaObject::invokeMethod(&app, sendNext, Qt::QueuedConnection);
    });
    comm.Open();
    QTimer::singleShot(timeoutMs, &app, [&] { app.quit(); });
    QMetaObject::invokeMethod(&app, sendNext, Qt::QueuedConnection);
    const bench::Usage u0 = bench::Usage::Now();
    app.exec();
    const bench::Usage u1 = bench::Usage::Now();
    comm.Close();
    const double n = double(us.size());
    std::printf("%zu %.4f %.4f\n", us.size(), n > 0 ? double(u1.sleeps - u0.sleeps) / n : -1.0,
                n > 0 ? (u1.cpuS - u0.cpuS) * 1e6 / n : -1.0);
    for (double v : us) std::printf("%.3f\n", v);
  }
  handover::Remove();
  return ok ? 0 : 1;
}
