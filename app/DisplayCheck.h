// Whether the window can get a screen, asked before QApplication is made.
// Without one, Qt ends the program with an abort and the advice to
// reinstall it, which does not help: over SSH, or on a machine without a
// desktop, the user rather needs to know how to give it a display.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace display {

// What was found out about the platforms that Qt would try, in its order.
struct TProbe {
  bool Usable = true;         // one of them can be tried
  QStringList Tried;          // those that cannot, e.g. "platform xcb: DISPLAY is not set"
};

// The platforms Qt would try: the -platform argument, else QT_QPA_PLATFORM,
// else what the session offers (Wayland, X11) and the build's default; each
// one checked for its plugin and, for X11 and Wayland, for a display to
// connect to. Whether a named display really answers shows only when Qt
// connects to it (see TStartGuard).
TProbe Probe(int argc, char** argv);

// What the user reads when there is no display: what was tried and what to
// do instead.
QString NoDisplayMessage(const QStringList& Tried);

// Start-up's exit status when there is no display.
constexpr int NoDisplayExitCode = 1;

// Held while QApplication is made. Qt's messages about its platform are held
// back; when no platform could be opened after all (a display that does not
// answer, say), the program prints NoDisplayMessage with them and ends with
// NoDisplayExitCode instead of Qt's abort. Otherwise they are passed on when
// the guard goes.
class TStartGuard {
 public:
  TStartGuard();
  ~TStartGuard();
  TStartGuard(const TStartGuard&) = delete;
  TStartGuard& operator=(const TStartGuard&) = delete;

 private:
  static void Handler(QtMsgType Type, const QMessageLogContext& Context, const QString& Msg);

  struct THeld {
    QtMsgType Type;
    QByteArray Category;
    QString Msg;
  };
  static inline TStartGuard* FActive = nullptr;
  QtMessageHandler FPrevious = nullptr;
  std::vector<THeld> FHeld;
};

}  // namespace display
