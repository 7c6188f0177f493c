// The hand-over's wake-up on Windows: an auto-reset event that a
// QWinEventNotifier watches (HandOver_posix.cpp is the same on POSIX).
#include <QCoreApplication>
#include <QPointer>
#include <QWinEventNotifier>

#include "HandOver.h"
#include "threads.h"
#include "win32.h"

namespace handover {

namespace {

// Created once and kept for the life of the process, so that a thread that
// picked up the wake-up just before Remove never sets a closed handle.
HANDLE WakeEvent() {
  static const HANDLE Event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return Event;
}

QPointer<QWinEventNotifier>& Notifier() {
  static QPointer<QWinEventNotifier> N;
  return N;
}

}  // namespace

bool InstallSystemWakeup() {
  const HANDLE Event = WakeEvent();
  if (Event == nullptr) return false;
  if (Notifier().isNull()) {
    auto* N = new QWinEventNotifier(Event, QCoreApplication::instance());
    // The event resets itself as the notifier sees it: a hand-over queued
    // from here on wakes us again.
    QObject::connect(N, &QWinEventNotifier::activated, N, [] { platform::CheckSynchronize(0); });
    Notifier() = N;
  }
  platform::SetSynchronizeWakeup([Event] { ::SetEvent(Event); });
  return true;
}

void RemoveSystemWakeup() { delete Notifier().data(); }

}  // namespace handover
