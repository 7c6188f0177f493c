// Takes the picture of the window for the docs: run it under Xvfb,
//   xvfb-run -s "-screen 0 1024x768x24" build/app/window-shot docs/window.png [info.png]
// It opens COM1 on the loop plug, raises DTR and RTS, sends a few lines
// and saves the screen around the window once they have come back; with a
// second file name also a picture of the Info window.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdio>

#include "HandOver.h"
#include "formMain.h"
#include "uInfo.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window-shot OUT.png\n");
    return 2;
  }
  // Only the built-in devices: never a real port.
  for (int n = 1; n <= 4; ++n)
    qputenv(QByteArray("VACOMM_COM") + QByteArray::number(n), QByteArray("loop") + QByteArray::number(n));
  QApplication App(argc, argv);
  handover::Install();
  frmMain = new TfrmMain();
  frmInfo = new TfrmInfo();
  frmMain->show();
  if (!QTest::qWaitForWindowExposed(frmMain)) return 1;
  TfrmMain& W = *frmMain;
  W.ButtonOpen->click();
  for (QCheckBox* Box : {W.CheckBoxDTR, W.CheckBoxDTR, W.CheckBoxRTS, W.CheckBoxRTS}) Box->click();
  W.Button6->click();
  W.EditTransmit->setText("Hallo wereld");
  W.Button5->click();
  W.ButtonTransmit->click();
  W.Button6->click();
  QTest::qWait(800);
  const QRect Area = W.frameGeometry();
  const QPixmap Shot = W.screen()->grabWindow(0, Area.x(), Area.y(), Area.width(), Area.height());
  const bool Saved = Shot.save(QString::fromLocal8Bit(argv[1]));
  std::printf("%s %dx%d at %d,%d\n", Saved ? "saved" : "could not save", Area.width(), Area.height(), Area.x(),
              Area.y());
  if (argc > 2) {
    frmInfo->show();
    QTest::qWait(300);
    frmInfo->grab().save(QString::fromLocal8Bit(argv[2]));
    frmInfo->hide();
  }
  W.ButtonClose->click();
  delete frmInfo;
  delete frmMain;
  handover::Remove();
  return Saved ? 0 : 1;
}
