// The hand-over seam, the part that is the same on every system.
#include "HandOver.h"

#include <QCoreApplication>

#include "threads.h"
#include "vcl.h"

namespace handover {

void Install() {
  platform::SetMainThread();
  if (!InstallSystemWakeup()) {
    // No wake-up to be had from the system: post the run to the GUI thread
    // instead.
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
  RemoveSystemWakeup();
}

}  // namespace handover
