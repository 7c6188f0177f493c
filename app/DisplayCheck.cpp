/*
 * Judges from the environment, the arguments and the plugin files which Qt platforms could start,
 * and catches Qt's messages while it really tries. Probe builds the list of platform names and
 * checks each one, collecting a reason for those that fail; on Windows and Apple systems it
 * reports a usable platform without looking. TStartGuard replaces the process-wide message handler
 * and stores platform messages, which end up either in the no-display text just before the program
 * exits or, from the destructor, with the previous handler.
 */
#include "DisplayCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QStaticPlugin>

#include <cstdio>
#include <cstdlib>

namespace display {

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
namespace {

// Qt's full identifier goes on with a version number, so KeysOf compares only the beginning.
constexpr char PlatformIid[] = "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface";

// Missing JSON members read as empty values, so a file that is no plugin, or a plugin of another
// kind, simply gives no keys.
QStringList KeysOf(const QJsonObject& MetaData) {
  QStringList Keys;
  if (!MetaData.value("IID").toString().startsWith(PlatformIid)) return Keys;
  for (const QJsonValue& K : MetaData.value("MetaData").toObject().value("Keys").toArray())
    Keys << K.toString().toLower();
  return Keys;
}

// The platform plugins that Qt can find, by key (lower case). Their
// metadata is read from the files; nothing is loaded.
QStringList PlatformKeys(const QString& PluginPath) {
  QStringList Dirs;
  if (!PluginPath.isEmpty()) Dirs << PluginPath;
  // The explicit plugin path is searched as it stands, while Qt's library paths hold their
  // platform plugins in a subdirectory. A directory that does not exist lists no files.
  for (const QString& P : QCoreApplication::libraryPaths()) Dirs << P + "/platforms";
  QStringList Keys;
  for (const QString& D : Dirs) {
    const QDir Dir(D);
    for (const QFileInfo& F : Dir.entryInfoList(QDir::Files)) {
      if (!QLibrary::isLibrary(F.fileName())) continue;
      Keys << KeysOf(QPluginLoader(F.absoluteFilePath()).metaData());
    }
  }
  for (const QStaticPlugin& P : QPluginLoader::staticPlugins()) Keys << KeysOf(P.metaData());
  Keys.removeDuplicates();
  Keys.sort();
  return Keys;
}

// A variable that is set but empty counts as not set.
bool Set(const char* Name) { return !qEnvironmentVariableIsEmpty(Name); }

// wayland-0 is the socket a Wayland client tries when WAYLAND_DISPLAY does not name one.
bool WaylandSocketThere() {
  const QString Runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !Runtime.isEmpty() && QFileInfo::exists(Runtime + "/wayland-0");
}

}  // namespace
#endif

TProbe Probe(int argc, char** argv) {
  TProbe Result;
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
  // The order in which Qt chooses: the session's Wayland and X11 displays,
  // then the build's default (X11 here); QT_QPA_PLATFORM replaces that list
  // and -platform replaces both. Entries are separated by ';', a plugin's
  // options follow its name after ':'.
  QString Names;
  // In a Wayland session the list becomes "wayland;xcb", otherwise just "xcb".
  const bool Wayland = Set("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland";
  const bool X11 = Set("DISPLAY");
  if (Wayland) Names += "wayland;";
  Names += "xcb";
  if (Set("QT_QPA_PLATFORM")) Names = qEnvironmentVariable("QT_QPA_PLATFORM");
  QString PluginPath = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
  bool DisplayArgument = false;
  for (int i = 1; i < argc; ++i) {
    QByteArray Arg(argv[i]);
    // Qt takes its options with one dash or two, so "--platform" is cut to "-platform" before
    // comparing. When an option is repeated the last one wins, and one without a value after it is
    // ignored.
    if (Arg.startsWith("--")) Arg.remove(0, 1);
    if (Arg == "-platform" && i + 1 < argc)
      Names = QString::fromLocal8Bit(argv[++i]);
    else if (Arg == "-platformpluginpath" && i + 1 < argc)
      PluginPath = QString::fromLocal8Bit(argv[++i]);
    else if (Arg == "-display" && i + 1 < argc)
      DisplayArgument = true;
  }

  const QStringList Keys = PlatformKeys(PluginPath);
  Result.Usable = false;
  for (const QString& Entry : Names.split(';', Qt::SkipEmptyParts)) {
    // "XCB:option" gives "xcb", matching the lower-case keys.
    const QString Name = Entry.section(':', 0, 0).toLower();
    if (Name.isEmpty()) continue;
    // An empty key list means that no plugin could be read, not that none fits, so the plugin test
    // is then left out instead of turning every name down.
    if (!Keys.isEmpty() && !Keys.contains(Name)) {
      Result.Tried << QString("platform %1: no such platform plugin (there are: %2)").arg(Name, Keys.join(", "));
    } else if (Name == "xcb" && !X11 && !DisplayArgument) {
      Result.Tried << QString("platform %1: DISPLAY is not set").arg(Name);
    } else if (Name.startsWith("wayland") && !Set("WAYLAND_DISPLAY") && !WaylandSocketThere()) {
      Result.Tried << QString("platform %1: WAYLAND_DISPLAY is not set and there is no wayland-0 socket").arg(Name);
    } else {
      // Names with no display test of their own, such as offscreen, land here once their plugin is
      // found. The loop goes on, so Tried may hold entries although Usable is true.
      Result.Usable = true;
    }
  }
#else
  (void)argc;
  (void)argv;
#endif
  return Result;
}

QString NoDisplayMessage(const QStringList& Tried) {
  QString Msg = "zerkolin: cannot open a display for the window.\n";
  for (const QString& T : Tried) Msg += "  " + T + "\n";
  Msg +=
      "What to do:\n"
      "  - start it from a desktop session, or set DISPLAY (an X11 display, e.g. DISPLAY=:0,\n"
      "    or log in with \"ssh -X\") or WAYLAND_DISPLAY;\n"
      "  - without a screen: QT_QPA_PLATFORM=offscreen zerkolin\n"
      "  - to see it from elsewhere: QT_QPA_PLATFORM=vnc zerkolin, then connect a VNC viewer\n"
      "    to port 5900 of this machine.\n";
  return Msg;
}

TStartGuard::TStartGuard() {
  // Set before the handler goes in, so that Handler finds the guard from its first message. There
  // is one FActive for the process, so guards must not overlap.
  FActive = this;
  FPrevious = qInstallMessageHandler(&TStartGuard::Handler);
}

TStartGuard::~TStartGuard() {
  // The old handler returns first, so the replay below cannot come back into Handler. A replayed
  // message keeps its type, category and text; its source position was not stored.
  qInstallMessageHandler(FPrevious);
  FActive = nullptr;
  for (const THeld& H : FHeld) {
    const QMessageLogContext Context(nullptr, 0, nullptr, H.Category.constData());
    if (FPrevious != nullptr)
      FPrevious(H.Type, Context, H.Msg);
    else
      std::fprintf(stderr, "%s\n", qPrintable(H.Msg));
  }
}

// Qt accepts only a plain function here, so the guard is reached through FActive. The fatal case
// is tested first because it needs the messages held so far.
void TStartGuard::Handler(QtMsgType Type, const QMessageLogContext& Context, const QString& Msg) {
  TStartGuard* G = FActive;
  const QByteArray Category(Context.category != nullptr ? Context.category : "");
  if (G != nullptr && Type == QtFatalMsg && Msg.contains("platform plugin")) {
    // Qt gives up on its platforms and would abort now.
    QStringList Said;
    for (const THeld& H : G->FHeld) Said << "Qt: " + H.Msg;
    std::fputs(qPrintable(NoDisplayMessage(Said)), stderr);
    std::fflush(stderr);
    // _Exit runs no destructors, so the guard will not replay anything: the held messages must be
    // in the text above, and stderr is flushed by hand.
    std::_Exit(NoDisplayExitCode);
  }
  if (G != nullptr && Category.startsWith("qt.qpa") && Type != QtFatalMsg) {
    // Category and text are copied, as the context is good only during this call. "qt.qpa.xcb" is
    // held, for example, while "qt.core" goes straight on.
    G->FHeld.push_back({Type, Category, Msg});
    return;
  }
  if (G != nullptr && G->FPrevious != nullptr)
    G->FPrevious(Type, Context, Msg);
  else
    std::fprintf(stderr, "%s\n", qPrintable(Msg));
}

}  // namespace display
