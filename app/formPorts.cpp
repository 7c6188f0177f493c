/*
 * Runs a dialog that lists the serial devices found and lets COM numbers be mapped to device
 * paths, and adds two helpers: one keeps a combo's hint current, the other fits a button into a
 * menu bar's row. The dialog's constructor stores the starting texts, then a refresh fills the
 * table, the combos and a cache of devices and access texts. Typing in a combo resolves the text
 * against that cache and shows the outcome beside it. Changed entries reach the platform layer
 * only through OK. The helpers work as event filters parented to the widgets they serve, so Qt
 * deletes them along with those widgets.
 */
#include "formPorts.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>

#include "serial_device.h"

namespace {

// Paths travel as bytes in the local encoding on the platform side and as QString in the widgets.
// This and Bytes are the two directions, and both must use the same encoding or a path typed or
// picked would not match the device's own.
QString Text(const std::string& S) { return QString::fromLocal8Bit(S.data(), qsizetype(S.size())); }
std::string Bytes(const QString& S) { return S.toLocal8Bit().toStdString(); }

// Whether the system gives any trouble opening it, in words; empty when none.
QString AccessText(const std::string& Path, const platform::DiscoveryRoots& Roots) {
  const platform::AccessDiagnosis D = platform::CheckAccess(Path, Roots);
  return D.kind == platform::AccessDiagnosis::Fine ? QString("ok") : Text(D.text);
}

}  // namespace

// Builds the widgets first, then FStart, then calls Refresh. That order matters: Refresh writes
// into the table, combos and labels, and takes FStart as the text of combos that are still empty.
TfrmPorts::TfrmPorts(const platform::DiscoveryRoots& Roots, QWidget* Parent) : QDialog(Parent), FRoots(Roots) {
  setObjectName("frmPorts");
  setWindowTitle("Poorten");
  setModal(true);

  auto* Layout = new QVBoxLayout(this);
  auto* Found = new QLabel("Gevonden apparaten:", this);
  Found->setObjectName("LabelDevices");
  Layout->addWidget(Found);
  Devices = new QTableWidget(0, 5, this);
  Devices->setObjectName("Devices");
  Devices->setHorizontalHeaderLabels({"Apparaat", "Beschrijving", "Stuurprogramma", "Vaste naam", "Toegang"});
  Devices->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Devices->setSelectionBehavior(QAbstractItemView::SelectRows);
  Devices->verticalHeader()->setVisible(false);
  Devices->horizontalHeader()->setStretchLastSection(true);
  Layout->addWidget(Devices, 1);

  auto* Grid = new QGridLayout;
  for (int i = 0; i < PortCount; ++i) {
    const int N = i + 1;
    auto* Label = new QLabel(QString("COM%1:").arg(N), this);
    ComboCom[i] = new QComboBox(this);
    ComboCom[i]->setObjectName(QString("ComboCom%1").arg(N));
    ComboCom[i]->setEditable(true);
    ComboCom[i]->setInsertPolicy(QComboBox::NoInsert);
    ComboCom[i]->setMinimumContentsLength(28);
    Label->setBuddy(ComboCom[i]);
    LabelCom[i] = new QLabel(this);
    LabelCom[i]->setObjectName(QString("LabelCom%1").arg(N));
    LabelCom[i]->setTextFormat(Qt::PlainText);
    LabelCom[i]->setWordWrap(true);
    Grid->addWidget(Label, i, 0);
    Grid->addWidget(ComboCom[i], i, 1);
    Grid->addWidget(LabelCom[i], i, 2);
    // The index is captured by value because the lambda outlives the loop. The signal covers both
    // typing and picking from the list, since either changes the edit text.
    connect(ComboCom[i], &QComboBox::editTextChanged, this, [this, i] { ShowTarget(i); });
  }
  Grid->setColumnStretch(2, 1);
  Layout->addLayout(Grid);
  auto* Note = new QLabel("Geldt vanaf de volgende keer openen, alleen zolang het programma loopt; er wordt niets bewaard.",
                          this);
  Note->setObjectName("LabelNote");
  Note->setWordWrap(true);
  Layout->addWidget(Note);

  auto* Buttons = new QHBoxLayout;
  ButtonRefresh = new QPushButton("Vernieuwen", this);
  ButtonRefresh->setObjectName("ButtonRefresh");
  ButtonOk = new QPushButton("OK", this);
  ButtonOk->setObjectName("ButtonOk");
  ButtonOk->setDefault(true);
  ButtonCancel = new QPushButton("Annuleren", this);
  ButtonCancel->setObjectName("ButtonCancel");
  Buttons->addWidget(ButtonRefresh);
  Buttons->addStretch(1);
  Buttons->addWidget(ButtonOk);
  Buttons->addWidget(ButtonCancel);
  Layout->addLayout(Buttons);
  connect(ButtonRefresh, &QPushButton::clicked, this, [this] { Refresh(); });
  // Apply runs before the dialog closes with an accepted result; Cancel goes straight to reject,
  // so the mappings stay as they were.
  connect(ButtonOk, &QPushButton::clicked, this, [this] {
    Apply();
    accept();
  });
  connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);

  // Start values: this run's mapping, else the environment's.
  for (int i = 0; i < PortCount; ++i) {
    const int N = i + 1;
    std::string Start = platform::ComMapping(N);
    if (Start.empty()) {
      const char* Env = std::getenv(("VACOMM_COM" + std::to_string(N)).c_str());
      if (Env != nullptr) Start = Env;
    }
    FStart[i] = Text(Start);
  }
  Refresh();
  resize(760, 420);
}

// Rescans the devices and rebuilds everything that depends on them, keeping what the user has
// entered. FEverything and FAccess must be renewed before the ShowTarget calls at the end, which
// read both.
void TfrmPorts::Refresh() {
  FEverything = platform::DiscoverSerialDevices(FRoots, true);
  FAccess.clear();
  std::vector<platform::SerialDeviceInfo> Rows;
  for (const auto& D : FEverything) {
    FAccess[D.path] = AccessText(D.path, FRoots);
    // Devices marked noUart are left out of the table and the choices, but stay in FEverything and
    // FAccess, so a typed path to one can still be described.
    if (!D.noUart) Rows.push_back(D);
  }
  for (const auto& V : platform::VirtualSerialDevices()) Rows.push_back(V);
  Devices->setRowCount(int(Rows.size()));
  for (int r = 0; r < int(Rows.size()); ++r) {
    const auto& D = Rows[std::size_t(r)];
    const bool Virtual = D.bus == "virtual";
    // The order of the cells must follow the column headers set in the constructor. Virtual
    // devices have no entry in FAccess, hence the fixed "ok".
    const QString Cells[] = {Text(D.path), Text(platform::DeviceDescription(D)), Text(D.driver),
                             D.byId.empty() ? QString() : Text(D.byId.front()),
                             Virtual ? QString("ok") : FAccess[D.path]};
    for (int c = 0; c < 5; ++c) {
      // The table owns its items and deletes the old one when a cell is set again, so repeated
      // refreshes do not pile them up.
      auto* Item = new QTableWidgetItem(Cells[c]);
      Item->setToolTip(Cells[c]);
      Devices->setItem(r, c, Item);
    }
  }
  Devices->resizeColumnsToContents();

  // The choices of each combo: the devices found and the virtual devices;
  // any other path can be typed.
  for (int i = 0; i < PortCount; ++i) {
    // A count of zero occurs only on the first pass, because each pass adds at least the blank
    // item. Later passes keep the current text, even a path that is not in the list.
    const QString Current = ComboCom[i]->count() == 0 ? FStart[i] : ComboCom[i]->currentText();
    // Clearing and refilling changes the edit text along the way. With signals blocked, ShowTarget
    // does not run on those passing values; it is called once by hand after the final text is
    // back.
    ComboCom[i]->blockSignals(true);
    ComboCom[i]->clear();
    ComboCom[i]->addItem(QString());
    for (const auto& D : Rows) {
      ComboCom[i]->addItem(Text(D.path));
      ComboCom[i]->setItemData(ComboCom[i]->count() - 1, Text(platform::DeviceDescription(D)), Qt::ToolTipRole);
    }
    ComboCom[i]->setEditText(Current);
    ComboCom[i]->blockSignals(false);
    ShowTarget(i);
  }
}

// Resolves an entry in order: the trimmed text, then the environment variable, then the standard
// name. With nothing entered and VACOMM_COM3 unset or empty, N = 3 gives /dev/ttyS2.
QString TfrmPorts::TargetOf(int N, const QString& Entry) const {
  if (!Entry.trimmed().isEmpty()) return Entry.trimmed();
  const char* Env = std::getenv(("VACOMM_COM" + std::to_string(N)).c_str());
  if (Env != nullptr && *Env != '\0') return Text(Env);
  return N >= 1 ? QString("/dev/ttyS%1").arg(N - 1) : QString();
}

void TfrmPorts::ShowTarget(int Index) {
  const int N = Index + 1;
  const std::string Target = Bytes(TargetOf(N, ComboCom[Index]->currentText()));
  const platform::PortTarget T = platform::DescribePortName(Target, FEverything, FRoots);
  QString Shown = Text(platform::PortTargetText(T));
  if (ComboCom[Index]->currentText().trimmed().isEmpty()) Shown = "standaard: " + Shown;
  // For the devices found, what the table says of their access (read once
  // per refresh, not at every key typed).
  if (T.known && !T.isVirtual) {
    // A path missing from FAccess yields an empty string, and then no second line is added.
    const QString Access = FAccess[T.device.path];
    if (!Access.isEmpty() && Access != "ok") Shown += "\n" + Access;
  }
  LabelCom[Index]->setText(Shown);
}

void TfrmPorts::Apply() {
  for (int i = 0; i < PortCount; ++i) {
    const QString Entry = ComboCom[i]->currentText().trimmed();
    // FStart may have come from the environment. If VACOMM_COM1 supplied /dev/ttyUSB0 and the text
    // is unchanged, no mapping is set for COM1. Clearing that text does differ, and passes an
    // empty string.
    if (Entry == FStart[i].trimmed()) continue;  // untouched: whatever holds now stays
    platform::SetComMapping(i + 1, Bytes(Entry));
  }
}

// Scans the devices anew at each call, so the hint reflects what is plugged in at that moment.
QString PortHint(const QString& Device, const platform::DiscoveryRoots& Roots) {
  const auto Everything = platform::DiscoverSerialDevices(Roots, true);
  const platform::PortTarget T = platform::DescribePortName(Bytes(Device), Everything, Roots);
  return Device + ": " + Text(platform::PortTargetText(T));
}

namespace {

class TPortHint : public QObject {
 public:
  TPortHint(QComboBox* Combo, std::function<QString(int)> DeviceOf, std::function<platform::DiscoveryRoots()> Roots)
      : QObject(Combo), FCombo(Combo), FDeviceOf(std::move(DeviceOf)), FRoots(std::move(Roots)) {}

  void Update() {
    // Without a selection the hint is emptied. Otherwise the combo's text is read as the port
    // number and turned into a device path by the caller's function; the roots are also asked for
    // afresh each time.
    const QString Hint = FCombo->currentIndex() < 0
                             ? QString()
                             : PortHint(FDeviceOf(FCombo->currentText().toInt()), FRoots());
    FCombo->setToolTip(Hint);
    FCombo->setAccessibleDescription(Hint);
  }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    // The filter sees the event before the combo does, so the tooltip about to appear, or the
    // description read on focus, is already the new one. Returning false lets the combo handle the
    // event as usual.
    if (Watched == FCombo && (Event->type() == QEvent::ToolTip || Event->type() == QEvent::FocusIn)) Update();
    return false;
  }

 private:
  QComboBox* FCombo;
  std::function<QString(int)> FDeviceOf;
  std::function<platform::DiscoveryRoots()> FRoots;
};

}  // namespace

std::function<void()> KeepPortHint(QComboBox* Combo, std::function<QString(int Number)> DeviceOf,
                                   std::function<platform::DiscoveryRoots()> Roots) {
  auto* Hint = new TPortHint(Combo, std::move(DeviceOf), std::move(Roots));
  Combo->installEventFilter(Hint);
  QObject::connect(Combo, &QComboBox::currentIndexChanged, Hint, [Hint] { Hint->Update(); });
  Hint->Update();
  // The hint belongs to the combo: it goes with it.
  QPointer<TPortHint> Alive(Hint);
  // The returned function may outlive the combo; the guarded pointer then makes calling it do
  // nothing.
  return [Alive] {
    if (!Alive.isNull()) Alive->Update();
  };
}

namespace {

// The room a menu bar keeps in its corner: the bar lays out what a corner
// widget's size hint asks for.
class TRoom : public QWidget {
 public:
  TRoom(QWidget* Parent, QSize Size) : QWidget(Parent), FSize(Size) { setFixedSize(Size); }
  QSize sizeHint() const override { return FSize; }

 private:
  QSize FSize;
};

// The room a menu bar keeps in its left corner, and the button shown there.
class TMenuRowPlace : public QObject {
 public:
  TMenuRowPlace(QToolButton* Button, QMenuBar* Bar, QWidget* Room)
      : QObject(Room), FButton(Button), FBar(Bar), FRoom(Room) {}

  // Lays the button over the reserved room: x and width come from the room, y and height from the
  // bar. A room at (0, 10), 70 wide, in a bar at y 0 and 22 high gives the button (0, 0, 70, 22).
  // The button's parent must be an ancestor of the bar, as mapTo requires.
  void Follow() {
    if (FButton.isNull()) return;
    QWidget* Window = FButton->parentWidget();
    const QPoint Corner = FRoom->mapTo(Window, QPoint(0, 0));
    const QPoint Top = FBar->mapTo(Window, QPoint(0, 0));
    FButton->setGeometry(QRect(Corner.x(), Top.y(), FRoom->width(), FBar->height()));
    FButton->setVisible(FBar->isVisible());
    // Keeps the button above sibling widgets, such as the bar, that would otherwise cover it.
    FButton->raise();
  }

 protected:
  bool eventFilter(QObject*, QEvent* Event) override {
    switch (Event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
        Follow();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QPointer<QToolButton> FButton;
  QMenuBar* FBar;
  QWidget* FRoom;
};

}  // namespace

// The button keeps its own parent; only the room goes into the bar. Its width is measured once
// here, so the button's text should be set before the call. Both room and bar are watched, since
// either can move or resize without the other.
void PlaceInMenuRow(QToolButton* Button, QMenuBar* Bar) {
  // A room as wide as the button and no higher than the bar needs anyway.
  auto* Room = new TRoom(Bar, QSize(Button->sizeHint().width(), 1));
  Room->setObjectName(Button->objectName() + "Room");
  Bar->setCornerWidget(Room, Qt::TopLeftCorner);
  auto* Place = new TMenuRowPlace(Button, Bar, Room);
  Room->installEventFilter(Place);
  Bar->installEventFilter(Place);
  Place->Follow();
}
