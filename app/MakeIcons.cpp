// Writes the application icon as the icon theme's PNG files, at build time:
//   zerkolin-icons DIR SIZE...   makes DIR/SIZExSIZE/apps/zerkolin.png
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "Pictures.h"

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR SIZE...\n", argv[0]);
    return 2;
  }
  const QString Root = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const int Size = std::atoi(argv[i]);
    if (Size < 8 || Size > 1024) {
      std::fprintf(stderr, "%s: bad size %s\n", argv[0], argv[i]);
      return 2;
    }
    const QString Dir = QString("%1/%2x%2/apps").arg(Root).arg(Size);
    const QString File = Dir + "/zerkolin.png";
    if (!QDir().mkpath(Dir) || !pictures::AppIconImage(Size).save(File, "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(File));
      return 1;
    }
  }
  return 0;
}
