// The "Poorten" dialog: the serial devices found on this machine, and which
// device COM1 to COM4 open during this run. A choice made here is kept in
// the process only (nothing is written to disk); VACOMM_COMn gives the start
// values.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "discovery.h"

class QComboBox;
class QLabel;
class QMenuBar;
class QToolButton;
class QPushButton;
class QTableWidget;

class TfrmPorts : public QDialog {
  Q_OBJECT

 public:
  // Roots says where the system tells of its devices (tests give a tree of
  // their own).
  explicit TfrmPorts(const platform::DiscoveryRoots& Roots, QWidget* Parent = nullptr);

  static constexpr int PortCount = 4;

  QTableWidget* Devices;                // the devices found, one row each
  QComboBox* ComboCom[PortCount];       // COM1..COM4: a device path, a virtual device, or empty
  QLabel* LabelCom[PortCount];          // what each would open
  QPushButton* ButtonRefresh;
  QPushButton* ButtonOk;
  QPushButton* ButtonCancel;

  // Reads the devices again and shows them.
  void Refresh();
  // Makes the mappings of the combos the ones of this run (on OK).
  void Apply();

 private:
  void ShowTarget(int Index);
  // What COMn opens with Text as its entry: the entry itself, or for an empty
  // one what the environment or the default gives.
  QString TargetOf(int N, const QString& Text) const;

  platform::DiscoveryRoots FRoots;
  // The devices as last read, ports without a UART included, and what
  // stands in the way of opening each (by path).
  std::vector<platform::SerialDeviceInfo> FEverything;
  std::map<std::string, QString> FAccess;
  QString FStart[PortCount];
};

// What a port number opens, in words, as the port combo's tool tip and
// accessible description: "COM1: /dev/ttyUSB0, FTDI FT232R USB UART, serial
// A10K2XYZ". Device is the device name of that number ("COM1").
QString PortHint(const QString& Device, const platform::DiscoveryRoots& Roots);

// Keeps Combo's tool tip and accessible description saying what its
// selected number opens: set now, when the selection changes, and again
// each time the tool tip is about to show or the combo takes the focus (a
// device may have come or gone meanwhile). DeviceOf gives the device name
// of a selected number. The result sets them afresh when called (after the
// mappings have changed).
std::function<void()> KeepPortHint(QComboBox* Combo, std::function<QString(int Number)> DeviceOf,
                                   std::function<platform::DiscoveryRoots()> Roots);

// Shows Button in Bar's row, left of its menus, while it stays a control of
// the window (the keyboard and screen readers reach it like the window's
// other controls, which they would not as a part of the menu bar). The bar
// keeps room for it; Button follows the room when the bar is laid out.
void PlaceInMenuRow(QToolButton* Button, QMenuBar* Bar);
