// The hand-over seam on Windows: an auto-reset event that a
// QWinEventNotifier watches (HandOver_posix.cpp is the same on POSIX).
#include "HandOver.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWinEventNotifier>

#include "threads.h"
#include "vcl.h"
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

void Install() {
  platform::SetMainThread();
  const HANDLE Event = WakeEvent();
  if (Event != nullptr && Notifier().isNull()) {
    auto* N = new QWinEventNotifier(Event, QCoreApplication::instance());
    // The event resets itself as the notifier sees it: a hand-over queued
    // from here on wakes us again.
    QObject::connect(N, &QWinEventNotifier::activated, N, [] { platform::CheckSynchronize(0); });
    Notifier() = N;
  }
  if (Event != nullptr) {
    platform::SetSynchronizeWakeup([Event] { ::SetEvent(Event); });
  } else {
    // No event to be had: post the run to the GUI thread instead.
    platform::SetSynchronizeWakeup([] {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] { platform::CheckSynchronize(0); }, Qt::QueuedConnection);
    });
  }
  Application->SetMessageProcessor([] { QCoreApplication::processEvents(); });
}

void Remove() {
  platform::SetSynchronizeWakeup(nullptr);
  Application->SetMessageProcessor(nullptr);
  delete Notifier().data();
}

}  // namespace handover
