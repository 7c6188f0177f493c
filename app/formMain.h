// The main window: settings, open and close, sends, line control, the
// receive pane and the event log of one serial port.
#pragma once

#include <QMainWindow>
#include <QString>

#include <exception>
#include <functional>
#include <string>

#include "VaComm.h"
#include "discovery.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class TReceivePane;
class TTextPane;
class QPushButton;
class QSplitter;
class QStatusBar;
class QToolButton;
class TPanel;
class TUpDown;

class TfrmMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* Parent = nullptr);
  ~TfrmMain() override;

  // The buttons of a confirmation dialog and its answer.
  enum TModalResult { mrOk = 1, mrCancel = 2 };

  // Port buttons
  TPanel* Panel5;
  QPushButton* ButtonOpen;
  QPushButton* ButtonClose;
  QPushButton* ButtonReset;
  QPushButton* Button4;
  // Transmit controls
  TPanel* Panel1;
  QLineEdit* EditTransmit;
  QCheckBox* CheckBoxAddLinefeed;
  QPushButton* ButtonTransmit;
  QPushButton* Button1;
  QCheckBox* CheckBoxRTS;
  QCheckBox* CheckBoxDTR;
  QCheckBox* CheckBoxBREAK;
  QCheckBox* CheckBoxXON;
  QPushButton* Button5;
  QPushButton* Button6;
  QCheckBox* CheckBox1;
  // Log and receive panes
  TPanel* Panel2;
  QSplitter* Splitter1;
  TPanel* Panel4;
  QPlainTextEdit* Memo1;
  TPanel* Panel3;
  QPlainTextEdit* Memo2;
  // Settings panel
  TPanel* Panel6;
  QFrame* Bevel1;
  QFrame* Bevel2;
  QLabel* Label1;
  QComboBox* ComboPortNum;
  QLabel* LabelBaudrate;
  QComboBox* ComboBaudrate;
  QLabel* LabelDataBits;
  QComboBox* ComboDatabits;
  QLabel* LabelStopbits;
  QComboBox* ComboStopbits;
  QLabel* LabelParity;
  QComboBox* ComboParity;
  QPushButton* Button2;
  QLabel* Label2;
  QLineEdit* Edit1;
  TUpDown* UpDown1;
  QPushButton* Button3;
  // Status bar with its six panels
  QStatusBar* StatusBar1;
  QLabel* StatusPanels[6];
  // Menu
  QMenuBar* MainMenu1;
  QMenu* Info1;
  QAction* Info2;
  // "Poorten" on the menu bar: the dialog that shows the devices found and
  // maps COM1 to COM4 for this run.
  QToolButton* Poorten1;
  // Where the port dialog and the port combo's hint learn of the devices
  // (a test points it at a tree of its own).
  platform::DiscoveryRoots DeviceRoots;
  // The port
  TVaComm* VaComm1;

  // ---- handlers: start, stop, settings ----
  void FormCreate(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void AppException(TObject* Sender, const std::exception& E);
  void ButtonOpenClick(TObject* Sender);
  void ButtonCloseClick(TObject* Sender);
  void VaComm1Open(TObject* Sender);
  void VaComm1Close(TObject* Sender);
  void Comm1Cts(TObject* Sender);
  void Comm1Dsr(TObject* Sender);
  void Comm1Ring(TObject* Sender);
  void Comm1Rlsd(TObject* Sender);
  void ButtonResetClick(TObject* Sender);
  void ComboPortNumChange(TObject* Sender);
  void ComboBaudrateChange(TObject* Sender);
  void ComboDatabitsChange(TObject* Sender);
  void ComboStopbitsChange(TObject* Sender);
  void ComboParityChange(TObject* Sender);
  void Button4Click(TObject* Sender);
  void CheckBox1Click(TObject* Sender);
  void Info2Click(TObject* Sender);
  void Poorten1Click(TObject* Sender);
  // ---- handlers: transmit and line control ----
  void ButtonTransmitClick(TObject* Sender);
  void Button5Click(TObject* Sender);
  void Button6Click(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Button3Click(TObject* Sender);
  void CheckBoxRTSClick(TObject* Sender);
  void CheckBoxDTRClick(TObject* Sender);
  void CheckBoxBREAKClick(TObject* Sender);
  void CheckBoxXONClick(TObject* Sender);
  // ---- handlers: receive and port events ----
  void VaComm1RxChar(TObject* Sender, int Count);
  void Comm1TxEmpty(TObject* Sender);
  void Comm1Break(TObject* Sender);
  void VaComm1Rx80Full(TObject* Sender);
  void VaComm1Event1(TObject* Sender);
  void VaComm1Event2(TObject* Sender);
  void VaComm1RxFlag(TObject* Sender);
  void VaComm1PErr(TObject* Sender);
  void Comm1Error(TObject* Sender, int Errors);

  // Appends a line to the log pane.
  void Log(const std::string& Line);
  // Appends received bytes to the receive pane, line breaks made uniform.
  void AppendReceived(const std::string& Bytes);

  // The window as the Sender of its own handlers and the owner of VaComm1.
  TComponent* Component() { return &FComponent; }

 protected:
  // The platform's dialogs. A test replaces them to answer or to record.
  // A message box with the text and an OK button.
  virtual void ShowMessage(const QString& Msg);
  // A confirmation with OK and Cancel; mrOk or mrCancel.
  virtual int MessageDlg(const QString& Msg);

  void showEvent(QShowEvent* Event) override;

 private:
  void CreateControls();
  // Accessible names and descriptions, and the labels' controls.
  void NameControls();
  void CreateComponent();
  void BindEvents();
  void SetTabOrder();
  // Enables the controls for the open (true) or closed (false) port.
  void SetOpenState(bool Open);
  void RefreshModemPanels();
  // Sends the edit's text, with Suffix when "Add linefeed" is checked, and
  // logs the result.
  void TransmitText(const std::string& Suffix);
  // Runs a handler of a Qt signal; what it raises goes to the application.
  void Guarded(const std::function<void()>& Handler);

  TComponent FComponent{nullptr};
  // Sets the port combo's hint afresh.
  std::function<void()> FUpdatePortHint;
  bool FPlaced = false;
  TTextPane* FLogPane = nullptr;         // Memo1
  TReceivePane* FReceivePane = nullptr;  // Memo2
};

extern TfrmMain* frmMain;
