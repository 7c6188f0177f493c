/*
 * Builds the fixed-size Info window once, at pixel positions, from a picture and four labels that
 * the window owns as their Qt parent and deletes with itself.
 */
#include "uInfo.h"

#include <QApplication>
#include <QFont>
#include <QLabel>

#include "Pictures.h"

// Null until main creates the window, and again after main deletes it.
TfrmInfo* frmInfo = nullptr;

const char* const TfrmInfo::ContactAddress = "info@tavrimo.test";

namespace {

QFont UiFont(int PixelHeight, bool Bold = false) {
  QFont F = QApplication::font();
  // Pixels rather than points, so the text keeps its proportion to the pixel geometry of the
  // labels whatever the screen's DPI.
  F.setPixelSize(PixelHeight);
  F.setBold(Bold);
  return F;
}

QLabel* MakeLabel(QWidget* Parent, const char* Name, const QString& Text, const QRect& Geometry, const QFont& Font) {
  auto* L = new QLabel(Text, Parent);
  L->setObjectName(Name);
  L->setFont(Font);
  L->setGeometry(Geometry);
  return L;
}

}  // namespace

// CustomizeWindowHint turns off the default title bar hints, so the title, system menu and close
// button must each be asked for.
TfrmInfo::TfrmInfo(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName("frmInfo");
  setWindowTitle("Info");
  setWindowIcon(pictures::InfoIcon());
  setFixedSize(287, 99);
  move(284, 157);
  // Closing only hides the window; it is shown again the next time.
  setAttribute(Qt::WA_DeleteOnClose, false);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(6, 35, 99, 54);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setPixmap(pictures::InfoPicture());
  Image1->setAccessibleName("Afbeelding: een stekker met kabel en het woord COM");

  Label1 = MakeLabel(this, "Label1", "Zerkolin", QRect(8, 9, 221, 20), UiFont(16, true));
  Label2 = MakeLabel(this, "Label2", "Versie 1.2", QRect(117, 33, 59, 16), UiFont(13));
  Label3 = MakeLabel(this, "Label3", "Tavrimo", QRect(117, 53, 45, 16), UiFont(13));
  // The QString comes first because two plain C strings cannot be joined with +. This label starts
  // at x 117 in a window 287 wide, so the loop below can widen it from 160 to at most 170.
  Label4 = MakeLabel(this, "Label4", QString("Email: ") + ContactAddress, QRect(117, 73, 160, 16), UiFont(13));
  // A label sizes itself to its text: never cut the address off.
  for (QLabel* L : {Label2, Label3, Label4})
    if (L->sizeHint().width() > L->width()) L->resize(std::min(L->sizeHint().width(), width() - L->x()), L->height());
}
