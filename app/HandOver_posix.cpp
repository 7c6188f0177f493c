// The hand-over's wake-up on POSIX systems: an eventfd that a socket
// notifier watches (HandOver_windows.cpp is the same on Windows).
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include "HandOver.h"
#include "threads.h"

namespace handover {

namespace {

// Opened once and kept for the life of the process, so that a thread that
// picked up the wake-up just before Remove never writes to a closed or
// reused descriptor.
int WakeFd() {
  static const int Fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return Fd;
}

QPointer<QSocketNotifier>& Notifier() {
  static QPointer<QSocketNotifier> N;
  return N;
}

}  // namespace

bool InstallSystemWakeup() {
  const int Fd = WakeFd();
  if (Fd < 0) return false;
  if (Notifier().isNull()) {
    auto* N = new QSocketNotifier(Fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(N, &QSocketNotifier::activated, N, [Fd] {
      // Take the wake-ups first: a hand-over queued from here on wakes us again.
      std::uint64_t Count = 0;
      while (::read(Fd, &Count, sizeof Count) > 0) {
      }
      platform::CheckSynchronize(0);
    });
    Notifier() = N;
  }
  platform::SetSynchronizeWakeup([Fd] {
    const std::uint64_t One = 1;
    (void)!::write(Fd, &One, sizeof One);
  });
  return true;
}

void RemoveSystemWakeup() { delete Notifier().data(); }

}  // namespace handover
