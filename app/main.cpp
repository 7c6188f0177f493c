// Start-up: the application, the main window, the hidden Info window, the
// message loop; at the end the windows go, the main window's FormDestroy
// with them.
#include <QApplication>

#include "HandOver.h"
#include "Pictures.h"
#include "formMain.h"
#include "uInfo.h"

int main(int argc, char* argv[]) {
  QApplication App(argc, argv);
  QApplication::setApplicationName("Zerkolin");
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
