// Connects the component's hand-over to the GUI thread with Qt's event loop.
//
// The component's threads queue their work for the main thread and then call
// a wake-up. On POSIX ours writes to an eventfd, which a socket notifier on
// the GUI thread sees (HandOver_posix.cpp); on Windows it sets an event,
// which a QWinEventNotifier sees (HandOver_windows.cpp). Either then runs
// the queue. Those two files are the window's one place that talks to the
// system; HandOver.cpp is the rest. The threads thus never touch a Qt
// object, and nothing polls. Application->ProcessMessages() runs the queue
// and then Qt's own event processing.
#pragma once

namespace handover {

// Call on the GUI thread once a QApplication exists.
void Install();
// Undo Install before the QApplication goes away.
void Remove();

// Each system's part: sets up the wake-up that a notifier on the GUI thread
// sees and hands it to the component; false when the system gives none.
bool InstallSystemWakeup();
// Takes the notifier away again (the wake-up object stays: a thread may
// still use it).
void RemoveSystemWakeup();

}  // namespace handover
