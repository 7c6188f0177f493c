// Start-up: the application, the main window, the hidden Info window, the
// message loop; at the end the windows go, the main window's FormDestroy
// with them.
#include <QApplication>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

#include "DisplayCheck.h"
#include "HandOver.h"
#include "Pictures.h"
#include "formMain.h"
#include "uInfo.h"

int main(int argc, char* argv[]) {
  // Without a display, say so and what to do, rather than let Qt abort.
  const display::TProbe Display = display::Probe(argc, argv);
  if (!Display.Usable) {
    std::fputs(qPrintable(display::NoDisplayMessage(Display.Tried)), stderr);
    return display::NoDisplayExitCode;
  }
  std::unique_ptr<QApplication> App;
  {
    display::TStartGuard Guard;
    App = std::make_unique<QApplication>(argc, argv);
  }
  QApplication::setApplicationName("Zerkolin");
  QGuiApplication::setDesktopFileName("zerkolin");
  QApplication::setWindowIcon(pictures::AppIcon());
  handover::Install();

  frmMain = new TfrmMain();
  frmInfo = new TfrmInfo();
  frmMain->show();
  const int Result = QApplication::exec();

  delete frmInfo;
  frmInfo = nullptr;
  delete frmMain;
  frmMain = nullptr;
  handover::Remove();
  return Result;
}
