// The program's pictures, drawn at run time: the application icon, the Info
// window's icon and the picture shown in the Info window.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace pictures {

// A nine-pin D connector, at 16, 24, 32 and 48 pixels.
QIcon AppIcon();
// The same picture at any size, drawn without a display (the icon theme's
// files are made from it at build time).
QImage AppIconImage(int Size);
// 32 x 32 in the sixteen classic colours: the connector on a teal tile.
QIcon InfoIcon();
// 96 x 49: a plug and its cable with the word "COM".
QPixmap InfoPicture();

}  // namespace pictures
