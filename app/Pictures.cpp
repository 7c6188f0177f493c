/*
 * Paints the program's icons and a small picture of a plug with QPainter, so no image files are
 * needed. AppIconImage works in fractions of the size asked for and returns a QImage, which can be
 * made without a GUI application; AppIcon wraps several of those in pixmaps, which do need one.
 * InfoIcon and InfoPicture are laid out in fixed pixels for a single size. In each picture the
 * order of drawing matters, because later shapes cover earlier ones.
 */
#include "Pictures.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace pictures {

namespace {

// The D-shaped shell of a nine-pin connector inside Box, wider at the top.
QPainterPath ShellPath(const QRectF& Box) {
  // Slant is how far each side has moved in at the bottom, R the size of the rounded corners. The
  // 64 by 40 box of a 100 pixel icon gives 7.68 and 7.2.
  const qreal Slant = Box.width() * 0.12;
  const qreal R = Box.height() * 0.18;
  QPainterPath P;
  P.moveTo(Box.left() + R, Box.top());
  P.lineTo(Box.right() - R, Box.top());
  // Each corner bends towards a control point on the box's edge. This one ends 0.2 R in from the
  // right, about where the slanting side is at that depth: 1.44 in the 64 by 40 box, against 7.68
  // * 7.2 / 40 = 1.38.
  P.quadTo(Box.right(), Box.top(), Box.right() - R * 0.2, Box.top() + R);
  P.lineTo(Box.right() - Slant, Box.bottom() - R);
  P.quadTo(Box.right() - Slant - R * 0.2, Box.bottom(), Box.right() - Slant - R, Box.bottom());
  P.lineTo(Box.left() + Slant + R, Box.bottom());
  P.quadTo(Box.left() + Slant + R * 0.2, Box.bottom(), Box.left() + Slant, Box.bottom() - R);
  P.lineTo(Box.left() + R * 0.2, Box.top() + R);
  P.quadTo(Box.left(), Box.top(), Box.left() + R, Box.top());
  P.closeSubpath();
  return P;
}

// Five pins in the top row and four below.
void DrawPins(QPainter& G, const QRectF& Box, const QColor& Pin) {
  G.setPen(Qt::NoPen);
  G.setBrush(Pin);
  // The lower limit keeps the pins visible in small icons: at size 16 the box is 10.24 wide and 9%
  // of that would be only 0.92.
  const qreal D = std::max<qreal>(1.5, Box.width() * 0.09);
  const qreal Y1 = Box.top() + Box.height() * 0.33;
  const qreal Y2 = Box.top() + Box.height() * 0.70;
  for (int i = 0; i < 5; ++i) {
    const qreal X = Box.left() + Box.width() * (0.2 + 0.15 * i);
    G.drawEllipse(QPointF(X, Y1), D / 2, D / 2);
  }
  for (int i = 0; i < 4; ++i) {
    // The upper pins sit at 0.2, 0.35 and so on to 0.8 of the width; starting half a step later,
    // at 0.275, puts the lower ones midway between them.
    const qreal X = Box.left() + Box.width() * (0.275 + 0.15 * i);
    G.drawEllipse(QPointF(X, Y2), D / 2, D / 2);
  }
}

}  // namespace

QImage AppIconImage(int Size) {
  QImage Pm(Size, Size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it must be cleared before anything is drawn.
  Pm.fill(Qt::transparent);
  QPainter G(&Pm);
  G.setRenderHint(QPainter::Antialiasing);
  const qreal S = Size;
  // Mounting plate with its two screws.
  const QRectF Plate(S * 0.02, S * 0.22, S * 0.96, S * 0.56);
  QLinearGradient Metal(Plate.topLeft(), Plate.bottomLeft());
  Metal.setColorAt(0, QColor(220, 224, 230));
  Metal.setColorAt(1, QColor(140, 146, 156));
  // The outline grows with the icon but never gets thinner than a pixel: 1.5 at size 48, and 1 at
  // size 16, where S / 32 would be 0.5.
  G.setPen(QPen(QColor(70, 74, 82), std::max<qreal>(1, S / 32)));
  G.setBrush(Metal);
  G.drawRoundedRect(Plate, S * 0.06, S * 0.06);
  G.setBrush(QColor(90, 94, 102));
  G.setPen(Qt::NoPen);
  G.drawEllipse(QPointF(S * 0.1, S * 0.5), S * 0.045, S * 0.045);
  G.drawEllipse(QPointF(S * 0.9, S * 0.5), S * 0.045, S * 0.045);
  // Shell and pins.
  const QRectF Shell(S * 0.18, S * 0.3, S * 0.64, S * 0.4);
  G.setPen(QPen(QColor(40, 44, 52), std::max<qreal>(1, S / 32)));
  G.setBrush(QColor(36, 70, 120));
  G.drawPath(ShellPath(Shell));
  DrawPins(G, Shell, QColor(250, 210, 80));
  return Pm;
}

QIcon AppIcon() {
  QIcon Icon;
  // Each size is drawn afresh, not scaled from one picture, so the minimum widths in AppIconImage
  // take effect at the small sizes.
  for (int Size : {16, 24, 32, 48}) Icon.addPixmap(QPixmap::fromImage(AppIconImage(Size)));
  return Icon;
}

QIcon InfoIcon() {
  // Drawn without smoothing in the sixteen classic colours.
  const QColor Teal(0, 128, 128), Navy(0, 0, 128), Silver(192, 192, 192), Gray(128, 128, 128), Yellow(255, 255, 0),
      White(255, 255, 255), Black(0, 0, 0);
  QImage Img(32, 32, QImage::Format_ARGB32);
  Img.fill(Qt::transparent);
  {
    // The painter lives in a block of its own so that it has finished with Img before the
    // conversion below.
    QPainter G(&Img);
    G.setPen(Black);
    G.setBrush(Teal);
    // An outlined rectangle covers one pixel more than its width and height, here 1 to 30 each
    // way. The white lines run just inside its top and left edges and make it look raised.
    G.drawRect(1, 1, 29, 29);
    G.setPen(White);
    G.drawLine(2, 2, 29, 2);
    G.drawLine(2, 2, 2, 29);
    G.setPen(Navy);
    G.setBrush(Silver);
    G.drawRect(4, 10, 23, 12);
    G.setPen(Gray);
    G.setBrush(Gray);
    G.drawEllipse(5, 14, 3, 3);
    G.drawEllipse(23, 14, 3, 3);
    G.setPen(Black);
    G.setBrush(Navy);
    const QPoint Shell[] = {QPoint(9, 12), QPoint(22, 12), QPoint(20, 20), QPoint(11, 20)};
    G.drawPolygon(Shell, 4);
    G.setPen(Yellow);
    // The upper pins fall on x 11, 13, 15, 17 and 19, the lower ones on 12, 14, 16 and 18, in the
    // gaps between.
    for (int i = 0; i < 5; ++i) G.drawPoint(11 + 2 * i, 14);
    for (int i = 0; i < 4; ++i) G.drawPoint(12 + 2 * i, 17);
  }
  // Keep it a sixteen-colour picture.
  const QImage Indexed = Img.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
  return QIcon(QPixmap::fromImage(Indexed.convertToFormat(QImage::Format_ARGB32)));
}

QPixmap InfoPicture() {
  QPixmap Pm(96, 49);
  QPainter G(&Pm);
  G.setRenderHint(QPainter::Antialiasing);
  QLinearGradient Sky(0, 0, 0, 49);
  Sky.setColorAt(0, QColor(24, 60, 120));
  Sky.setColorAt(1, QColor(70, 140, 200));
  // Covers the whole pixmap, whose pixels are undefined until then.
  G.fillRect(Pm.rect(), Sky);
  // The cable, curling in from the left.
  QPainterPath Cable;
  // Starts left of the picture so that the cable's round end is out of sight; its other end, at x
  // 40, disappears under the hood, which begins at 38.
  Cable.moveTo(-2, 40);
  Cable.cubicTo(14, 46, 20, 20, 40, 26);
  G.setPen(QPen(QColor(30, 30, 36), 5, Qt::SolidLine, Qt::RoundCap));
  G.setBrush(Qt::NoBrush);
  G.drawPath(Cable);
  // The same path again, thinner and lighter, leaves a bright streak along the middle of the dark
  // cable.
  G.setPen(QPen(QColor(120, 120, 130), 1.5, Qt::SolidLine, Qt::RoundCap));
  G.drawPath(Cable);
  // The plug: hood, plate and shell.
  G.setPen(QPen(QColor(20, 20, 24), 1));
  QLinearGradient Hood(0, 16, 0, 36);
  Hood.setColorAt(0, QColor(90, 90, 96));
  Hood.setColorAt(1, QColor(40, 40, 44));
  G.setBrush(Hood);
  G.drawRoundedRect(QRectF(38, 17, 16, 18), 3, 3);
  QLinearGradient Metal(0, 12, 0, 40);
  Metal.setColorAt(0, QColor(235, 238, 242));
  Metal.setColorAt(1, QColor(150, 156, 166));
  G.setBrush(Metal);
  // Drawn after the hood, whose right edge at 54 it overlaps by a pixel, so no gap shows between
  // them.
  G.drawRoundedRect(QRectF(53, 11, 6, 30), 1.5, 1.5);
  const QRectF Shell(58, 16, 10, 20);
  G.setBrush(QColor(200, 204, 210));
  G.drawRect(Shell);
  // Pin tips.
  G.setPen(Qt::NoPen);
  G.setBrush(QColor(250, 210, 80));
  // The tips start at x 68, where the shell ends, and step down by 3.5 from 18.5 to 32.5, within
  // the shell's 16 to 36.
  for (int i = 0; i < 5; ++i) G.drawRect(QRectF(68, 18.5 + 3.5 * i, 3, 1.4));
  // The word.
  QFont F;
  F.setBold(true);
  // A size in pixels keeps the word in proportion to the fixed picture whatever the screen's
  // resolution; its box ends exactly at the lower right corner, (96, 49).
  F.setPixelSize(14);
  G.setFont(F);
  G.setPen(QColor(255, 255, 255));
  G.drawText(QRectF(60, 33, 36, 16), Qt::AlignRight | Qt::AlignVCenter, "COM");
  return Pm;
}

}  // namespace pictures
