// Helpers for the window's tests: a window whose dialogs can be answered
// and recorded, a far end of a virtual cable, and small waits.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

#include "VaComm.h"
#include "formMain.h"

class QAbstractButton;
class QComboBox;

namespace apptest {

// The main window with its message boxes and confirmation recorded instead
// of shown (unless RealDialogs is set).
class TTestForm : public TfrmMain {
 public:
  QStringList Messages;       // texts of the message boxes
  QStringList Confirmations;  // texts of the confirmation dialogs
  int ConfirmAnswer = mrCancel;
  std::function<void()> WhileConfirming;  // runs while the confirmation is up
  bool RealDialogs = false;

 protected:
  void ShowMessage(const QString& Msg) override;
  int MessageDlg(const QString& Msg) override;
};

// Installs the hand-over to this (GUI) thread; call once per test binary.
void InitApplication();

// Maps COMn to a device (e.g. "loop3", "pair9a", "/dev/pts/4").
void MapPort(int N, const QString& Device);

// A window made the way start-up makes it, shown and ready for input.
std::unique_ptr<TTestForm> NewWindow();

// The log pane's lines (none for an empty pane).
QStringList LogLines(const TfrmMain& W);
// The receive pane's text exactly as held, line breaks as '\n'.
QString PaneText(const TfrmMain& W);

// Processes events until Done() holds or TimeoutMs has passed.
bool WaitFor(const std::function<bool()>& Done, int TimeoutMs = 5000);
// Processes events for about Ms milliseconds.
void Pump(int Ms);

// A user's click, and a user's pick from a combo's drop-down list.
void Click(QAbstractButton* Button);
void Pick(QComboBox* Combo, const QString& Text);

// Runs Answer on the next modal dialog shown (found by a timer), e.g. to
// check a message box and press one of its buttons.
void OnNextModal(std::function<void(QWidget*)> Answer);

// The other end of a virtual cable, opened with a port component of its
// own (no threads: it is read by polling).
class TFarEnd {
 public:
  explicit TFarEnd(const std::string& Device, bool RaiseDtr = false);
  ~TFarEnd();
  TVaComm& Comm() { return *FComm; }
  // Reads what has arrived until at least Count bytes are in or TimeoutMs
  // has passed, and then what else comes within 50 ms (so that a byte too
  // many shows), processing events meanwhile.
  std::string Read(std::size_t Count, int TimeoutMs = 5000);
  // Whatever arrived within Ms milliseconds.
  std::string ReadFor(int Ms);
  bool Line(int Line) { return FComm->ModemLineSet(Line); }

 private:
  TVaComm* FComm;
};

// Bytes as a readable C-like string, for messages of failed comparisons.
QString Show(const std::string& Bytes);

}  // namespace apptest
