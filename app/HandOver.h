// Connects the component's hand-over to the GUI thread with Qt's event loop.
//
// The component's threads queue their work for the main thread and then call
// a wake-up. Ours writes to an eventfd; a socket notifier on the GUI thread
// sees it and runs the queue. The threads thus never touch a Qt object, and
// nothing polls. Application->ProcessMessages() runs the queue and then Qt's
// own event processing.
#pragma once

namespace handover {

// Call on the GUI thread once a QApplication exists.
void Install();
// Undo Install before the QApplication goes away.
void Remove();

}  // namespace handover
