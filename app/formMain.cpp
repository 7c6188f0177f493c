/*
 * Builds the main window in code and ties its controls to the serial port component VaComm1. User
 * actions pass through Guarded to a handler that drives the component; the component's events come
 * back to handlers that write to the log pane, the receive pane or the status panels. Exceptions
 * from either side reach AppException through the application's hook. The constructor's steps
 * depend on each other: controls first, then the component, then the bindings, and FormCreate
 * after those. The destructor lets go of the component while the controls still exist.
 */
#include "formMain.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSizeGrip>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>

#include <utility>

#include "Controls.h"
#include "EventLines.h"
#include "LineBreaks.h"
#include "Pictures.h"
#include "ReceivePane.h"
#include "TextPane.h"
#include "formPorts.h"
#include "uInfo.h"

// The constructor does not set this pointer, so whoever creates the window does. The destructor
// clears it only when it names the window being destroyed.
TfrmMain* frmMain = nullptr;

namespace {

// The window's fonts: "MS Sans Serif" and "Fixedsys" fall back to the
// platform's proportional and fixed-pitch fonts, at the same character height.
QFont UiFont(int PixelHeight) {
  QFont F = QApplication::font();
  // A pixel size, not a point size: the controls have fixed pixel geometry, and text sized in
  // points would outgrow them on a screen with a high DPI setting.
  F.setPixelSize(PixelHeight);
  return F;
}

QFont FixedFont(int PixelHeight) {
  QFont F = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  F.setPixelSize(PixelHeight);
  return F;
}

// Text is single-byte: one byte per character both ways.
QString FromBytes(const std::string& S) { return QString::fromLatin1(S.data(), qsizetype(S.size())); }
// Latin-1 maps byte 0xE9 to U+00E9 and back, so each of the 256 byte values survives the trip
// through a QString. A typed character above U+00FF, such as the euro sign, has no such byte and
// does not go out as typed.
std::string ToBytes(const QString& S) { return S.toLatin1().toStdString(); }

QPushButton* MakeButton(QWidget* Parent, const char* Name, const QString& Caption, const QRect& Geometry) {
  auto* B = new QPushButton(Caption, Parent);
  B->setObjectName(Name);
  B->setGeometry(Geometry);
  B->setAutoDefault(false);
  return B;
}

QCheckBox* MakeCheckBox(QWidget* Parent, const char* Name, const QString& Caption, const QRect& Geometry,
                        bool Checked) {
  auto* C = new QCheckBox(Caption, Parent);
  C->setObjectName(Name);
  C->setGeometry(Geometry);
  C->setChecked(Checked);
  return C;
}

// A label sizes itself to its text, its top-left corner at Pos.
QLabel* MakeLabel(QWidget* Parent, const char* Name, const QString& Caption, const QPoint& Pos) {
  auto* L = new QLabel(Caption, Parent);
  L->setObjectName(Name);
  L->adjustSize();
  L->move(Pos);
  return L;
}

QComboBox* MakeCombo(QWidget* Parent, const char* Name, const QRect& Geometry, int FontHeight,
                     const QStringList& Items) {
  auto* C = new TComboBox(Parent);
  C->setObjectName(Name);
  C->SetItemHeight(15);
  C->setEditable(false);
  C->setFont(FixedFont(FontHeight));
  C->addItems(Items);
  C->setCurrentIndex(-1);  // no selection until the window makes one
  // Qt shows ten rows unless told otherwise; this opens the longest list, the fifteen baud rates,
  // without scrolling.
  C->setMaxVisibleItems(Items.size());
  C->setGeometry(Geometry);
  return C;
}

// Shared by both panes. The pane class is a template parameter so that the caller gets the pointer
// back in its own type and can call SetBound on it without a cast.
template <class TMemo = QPlainTextEdit>
TMemo* MakeMemo(QWidget* Parent, const char* Name) {
  auto* M = new TMemo(Parent);
  M->setObjectName(Name);
  M->setFont(FixedFont(12));
  M->setReadOnly(true);
  // With undo on, the document would record every appended line for taking back, and that record
  // would grow along with the traffic.
  M->setUndoRedoEnabled(false);
  M->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Breaks between words where it can and inside a word where it must. The horizontal scroll bar
  // is switched off below, so a long run without spaces would otherwise go past the right edge
  // unseen.
  M->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // A bar that came and went would change the width of the text area and make the whole text wrap
  // anew.
  M->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  M->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  M->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  // A click still gives the pane the focus, and from there Tab has to lead on to the next control.
  M->setTabChangesFocus(true);
  M->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  return M;
}

// The most each pane keeps unless VACOMM_RECEIVE_LINES, VACOMM_RECEIVE_CHARS,
// VACOMM_LOG_LINES or VACOMM_LOG_CHARS say otherwise (see TextPane.h). A full
// receive pane takes some 30 MB, and the document behind it now and then
// copies its whole text to a new store; past some 12 MiB of text that pause
// would be felt. A log line costs several hundred bytes, most of it the
// paragraph's records, for some 20 characters; the log keeps fewer lines.
constexpr TTextPane::TBound ReceiveBound{200000, 12 << 20};
// Lines first, then characters. At some 20 characters a line, 5000 lines come to about 100,000
// characters, far below 1 << 20 = 1,048,576, so the line count normally sets the limit and the
// character count matters for unusually long lines.
constexpr TTextPane::TBound LogBound{5000, 1 << 20};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

TfrmMain::TfrmMain(QWidget* Parent) : QMainWindow(Parent) {
  // FComponent stands for the window towards the component: it owns VaComm1 and is the sender that
  // the control handlers receive.
  FComponent.SetName("frmMain");
  setObjectName("frmMain");
  setWindowTitle("Zerkolin ( 'Molvendi')");
  setWindowIcon(pictures::AppIcon());
  setFont(UiFont(11));
  // Has to come first, since the steps after it use the control pointers without testing them.
  CreateControls();
  NameControls();
  CreateComponent();
  // Needs both the controls and VaComm1. It comes before FormCreate, so that the check box change
  // made there already runs its handler.
  BindEvents();
  SetTabOrder();
  FormCreate(&FComponent);
  // The first function turns a number into a device name: with the format "COM%d", 3 gives "COM3".
  // Both functions read the member when they are called, not now, so a later change of DeviceName
  // or DeviceRoots is picked up. The returned function is kept for Poorten1Click, which calls it
  // after the ports dialog is accepted.
  FUpdatePortHint = KeepPortHint(
      ComboPortNum, [this](int Number) { return FromBytes(Format(VaComm1->DeviceName(), {Number})); },
      [this] { return DeviceRoots; });
  // Client area 736 wide; below the menu bar 41 + 406 + 71 for the panels
  // and 19 for the status bar. The frame around it is the window manager's.
  resize(736, MainMenu1->sizeHint().height() + 41 + 406 + 71 + 19);
}

TfrmMain::~TfrmMain() {
  // Done in the destructor's body, while the window's members and child controls are still alive;
  // Qt deletes the children later, in the base class destructor.
  FormDestroy(&FComponent);
  // The hook captured this window's pointer and would otherwise be called on a window that is
  // gone.
  Application->SetOnException(nullptr);
  // As a child of this window the dialog is deleted along with it, so the global must not keep
  // pointing there. A dialog with another parent lives on and keeps its pointer.
  if (frmInfo != nullptr && frmInfo->parent() == this) frmInfo = nullptr;
  if (frmMain == this) frmMain = nullptr;
}

// Makes each panel with its controls at fixed pixel positions, and aligns the panels within the
// client area once all of them exist. Parents own their children in Qt, so nothing made here is
// deleted by hand.
void TfrmMain::CreateControls() {
  auto* Client = new TPanel(this);
  Client->setObjectName("Client");
  setCentralWidget(Client);

  // ---- port buttons ----
  Panel5 = new TPanel(Client);
  Panel5->setObjectName("Panel5");
  Panel5->resize(736, 41);
  ButtonOpen = MakeButton(Panel5, "ButtonOpen", "Poort Open", QRect(4, 8, 105, 25));
  ButtonClose = MakeButton(Panel5, "ButtonClose", "Poort Close", QRect(116, 8, 105, 25));
  ButtonReset = MakeButton(Panel5, "ButtonReset", "Wis Tekst Velden", QRect(228, 8, 105, 25));
  Button4 = MakeButton(Panel5, "Button4", "Reset Poort Parameters", QRect(592, 8, 129, 25));

  // ---- status bar ----
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setFixedHeight(19);
  StatusBar1->setContentsMargins(0, 0, 0, 0);
  // Six panels of 50 side by side from the left edge, placed by hand: the
  // status bar's own layout would put gaps between them.
  const char* const Lines[6] = {"CTS", "DSR", "RING", "RLSD", "", ""};
  // Panel i starts at x = 50 * i, so RLSD, the fourth, covers 150 to 199. The index matters beyond
  // the layout: the Comm1 handlers write to panels 0 to 3 by number. The captions given here stay
  // until such a handler replaces them.
  for (int i = 0; i < 6; ++i) {
    auto* P = new TStatusPanel(StatusBar1, Lines[i]);
    P->setObjectName(QString("StatusPanel%1").arg(i));
    P->setGeometry(50 * i, 2, 50, 17);
    P->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The four modem line names are centred; the two panels after them are set up for left-aligned
    // text.
    P->setAlignment(i < 4 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    StatusPanels[i] = P;
  }
  setStatusBar(StatusBar1);

  // ---- transmit controls ----
  Panel1 = new TPanel(Client);
  Panel1->setObjectName("Panel1");
  Panel1->resize(736, 71);
  EditTransmit = new QLineEdit("Zend tekst", Panel1);
  EditTransmit->setObjectName("EditTransmit");
  EditTransmit->setFont(FixedFont(12));
  EditTransmit->setGeometry(8, 10, 345, 23);
  CheckBoxAddLinefeed = MakeCheckBox(Panel1, "CheckBoxAddLinefeed", "Add linefeed", QRect(12, 44, 97, 17), true);
  ButtonTransmit = MakeButton(Panel1, "ButtonTransmit", "Zend Tekst", QRect(108, 40, 69, 25));
  Button1 = MakeButton(Panel1, "Button1", "1000x Zenden", QRect(368, 8, 83, 25));
  CheckBoxRTS = MakeCheckBox(Panel1, "CheckBoxRTS", "RTS", QRect(600, 18, 61, 17), true);
  CheckBoxDTR = MakeCheckBox(Panel1, "CheckBoxDTR", "DTR", QRect(600, 38, 61, 17), true);
  CheckBoxBREAK = MakeCheckBox(Panel1, "CheckBoxBREAK", "BREAK", QRect(664, 38, 61, 17), false);
  CheckBoxXON = MakeCheckBox(Panel1, "CheckBoxXON", "XON", QRect(664, 18, 61, 17), true);
  Button5 = MakeButton(Panel1, "Button5", "Zend Tekst (+#13)", QRect(192, 40, 113, 25));
  Button6 = MakeButton(Panel1, "Button6", "Tekst (+#13#10)", QRect(320, 40, 129, 25));
  CheckBox1 = MakeCheckBox(Panel1, "CheckBox1", "DirectWrite", QRect(472, 40, 97, 17), false);

  // ---- settings panel ----
  Panel6 = new TPanel(Client, 2);
  Panel6->setObjectName("Panel6");
  Panel6->resize(218, 406);
  Bevel1 = new QFrame(Panel6);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel1->resize(214, 2);
  Panel6->Align(Bevel1, TAlign::alTop);
  Bevel2 = new QFrame(Panel6);
  Bevel2->setObjectName("Bevel2");
  Bevel2->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel2->resize(214, 2);
  Panel6->Align(Bevel2, TAlign::alBottom);
  Label1 = MakeLabel(Panel6, "Label1", "Com:", QPoint(16, 24));
  ComboPortNum = MakeCombo(Panel6, "ComboPortNum", QRect(80, 20, 117, 23), 12, {"1", "2", "3", "4"});
  LabelBaudrate = MakeLabel(Panel6, "LabelBaudrate", "Baudrate:", QPoint(15, 57));
  ComboBaudrate = MakeCombo(Panel6, "ComboBaudrate", QRect(80, 52, 117, 23), 11,
                            {"br110", "br300", "br600", "br1200", "br2400", "br4800", "br9600", "br14400", "br19200",
                             "br38400", "br56000", "br57600", "br115200", "br128000", "br256000"});
  LabelDataBits = MakeLabel(Panel6, "LabelDataBits", "Databits:", QPoint(15, 89));
  ComboDatabits = MakeCombo(Panel6, "ComboDatabits", QRect(80, 84, 117, 23), 11, {"db4", "db5", "db6", "db7", "db8"});
  LabelStopbits = MakeLabel(Panel6, "LabelStopbits", "Stopbits:", QPoint(15, 121));
  ComboStopbits = MakeCombo(Panel6, "ComboStopbits", QRect(80, 116, 117, 23), 11, {"sb10", "sb15", "sb20"});
  LabelParity = MakeLabel(Panel6, "LabelParity", "Parity:", QPoint(15, 155));
  ComboParity = MakeCombo(Panel6, "ComboParity", QRect(80, 150, 117, 23), 11,
                          {"paNone", "paOdd", "paEven", "paMark", "paSpace"});
  Button2 = MakeButton(Panel6, "Button2", "Nieuw: Array naar stream ", QRect(32, 208, 147, 25));
  Button2->setVisible(false);  // never shown
  Label2 = MakeLabel(Panel6, "Label2", "karakter code:", QPoint(40, 299));
  Edit1 = new QLineEdit("0", Panel6);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(120, 296, 33, 21);
  UpDown1 = new TUpDown(Panel6);
  UpDown1->setObjectName("UpDown1");
  UpDown1->setGeometry(153, 296, 16, 21);
  // The values of one byte, which is what Button3Click sends.
  UpDown1->SetRange(0, 255);
  UpDown1->SetPosition(0);
  UpDown1->SetAssociate(Edit1);
  // The labels end before their controls whatever font stands in for the
  // window's.
  FitLabel(Label2, Edit1->x(), 4);
  for (const auto& [Label, Control] : {std::pair{Label1, ComboPortNum}, std::pair{LabelBaudrate, ComboBaudrate},
                                       std::pair{LabelDataBits, ComboDatabits}, std::pair{LabelStopbits, ComboStopbits},
                                       std::pair{LabelParity, ComboParity}})
    FitLabel(Label, Control->x(), 3);
  Button3 = MakeButton(Panel6, "Button3", "karakter code Zenden", QRect(40, 328, 131, 25));

  // ---- log and receive panes ----
  Panel2 = new TPanel(Client);
  Panel2->setObjectName("Panel2");
  Panel2->resize(518, 406);
  // The log pane goes on top and the receive pane below it, with a handle of 3 pixels between them
  // that the user can drag.
  Splitter1 = new QSplitter(Qt::Vertical, Panel2);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(3);
  // Keeps either pane from being dragged down to nothing.
  Splitter1->setChildrenCollapsible(false);
  Splitter1->setOpaqueResize(true);
  Panel4 = new TPanel(Splitter1, 2);
  Panel4->setObjectName("Panel4");
  FLogPane = MakeMemo<TTextPane>(Panel4, "Memo1");
  // The environment is read once, here, so a change to the variables takes effect the next time
  // the window is made.
  FLogPane->SetBound(TTextPane::BoundFromEnvironment("VACOMM_LOG_LINES", "VACOMM_LOG_CHARS", LogBound));
  // Memo1 and FLogPane point to the same widget, so clearing one clears the other. The same holds
  // for Memo2 and FReceivePane.
  Memo1 = FLogPane;
  Panel4->Align(Memo1, TAlign::alClient);
  Panel3 = new TPanel(Splitter1, 2);
  Panel3->setObjectName("Panel3");
  FReceivePane = MakeMemo<TReceivePane>(Panel3, "Memo2");
  FReceivePane->SetBound(
      TTextPane::BoundFromEnvironment("VACOMM_RECEIVE_LINES", "VACOMM_RECEIVE_CHARS", ReceiveBound));
  Memo2 = FReceivePane;
  Panel3->Align(Memo2, TAlign::alClient);
  // Both panels joined the splitter when they were made as its children. Adding them again in this
  // order fixes the log at index 0 and the receive pane at index 1, which the stretch factors, the
  // sizes and the handle named in NameControls rely on.
  Splitter1->addWidget(Panel4);
  Splitter1->addWidget(Panel3);
  Splitter1->setStretchFactor(0, 0);  // the log pane keeps its height
  Splitter1->setStretchFactor(1, 1);  // the receive pane takes the change
  Splitter1->setGeometry(0, 0, 518, 406);
  // 128 + 275 and the handle of 3 make up the full height of 406.
  Splitter1->setSizes({128, 275});
  Panel2->Align(Splitter1, TAlign::alClient);

  // The panels tile the client area: 41 + 406 + 71 in height, and in the middle band 518 + 218 =
  // 736 in width. Panel2 is aligned last because it takes what the others leave.
  Client->Align(Panel5, TAlign::alTop);
  Client->Align(Panel1, TAlign::alBottom);
  Client->Align(Panel6, TAlign::alRight);
  Client->Align(Panel2, TAlign::alClient);

  // ---- menu ----
  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  Info1 = MainMenu1->addMenu("Info");
  Info1->setObjectName("Info1");
  Info2 = Info1->addAction("Info");
  Info2->setObjectName("Info2");
  // In the menu's row, not in the menu: the menu itself stays as it was.
  Poorten1 = new QToolButton(this);
  Poorten1->setObjectName("Poorten1");
  Poorten1->setText("Poorten");
  Poorten1->setAutoRaise(true);
  Poorten1->setAccessibleName("Poorten");
  Poorten1->setAccessibleDescription("Toont de gevonden apparaten en kiest wat COM1 tot COM4 openen");
  PlaceInMenuRow(Poorten1, MainMenu1);
}

// Works from one table, so a new control needs only a row. It must run after CreateControls,
// because the table also reaches into finished controls for their scroll bars, arrow buttons and
// splitter handle.
void TfrmMain::NameControls() {
  // What a screen reader says for each control. Buttons and check boxes are
  // named by their captions; the rest gets a name here, and a description
  // where the name alone does not tell what the control does.
  const struct {
    QWidget* Control;
    const char* Name;
    const char* Description;
  } Names[] = {
      {ButtonReset, nullptr, "Wist het logboek en de ontvangen tekst"},
      {Button4, nullptr, "Laadt de standaardinstellingen van het apparaat in de poort"},
      {EditTransmit, "Te zenden tekst", "De tekst die Zend Tekst, Zend Tekst (+#13), Tekst (+#13#10) en 1000x Zenden versturen"},
      {CheckBoxAddLinefeed, nullptr, "Zend Tekst (+#13) voegt CR toe, Tekst (+#13#10) en 1000x Zenden voegen CR LF toe"},
      {ButtonTransmit, nullptr, "Zendt de tekst zonder toevoeging"},
      {Button1, nullptr, "Zendt de tekst duizend keer, na een bevestiging"},
      {Button5, nullptr, "Zendt de tekst, met CR als Add linefeed aangevinkt is"},
      {Button6, nullptr, "Zendt de tekst, met CR LF als Add linefeed aangevinkt is"},
      {CheckBoxRTS, nullptr, "Zet de RTS-lijn aan of uit"},
      {CheckBoxDTR, nullptr, "Zet de DTR-lijn aan of uit"},
      {CheckBoxBREAK, nullptr, "Houdt de lijn in de break-toestand zolang aangevinkt"},
      {CheckBoxXON, nullptr, "Uitgevinkt stopt het zenden alsof XOFF ontvangen is"},
      {CheckBox1, nullptr, "Aangevinkt: direct zenden; anders via de schrijfthread. Geldt bij het volgende openen"},
      {ComboPortNum, "Com", "Poortnummer: COM1 tot COM4"},
      {ComboBaudrate, "Baudrate", nullptr},
      {ComboDatabits, "Databits", nullptr},
      {ComboStopbits, "Stopbits", nullptr},
      {ComboParity, "Parity", nullptr},
      {Edit1, "karakter code", "Code van het teken voor karakter code Zenden: 0 tot 255, of hexadecimaal na $, x of 0x"},
      {UpDown1, "karakter code omhoog of omlaag", "Zet de karakter code in het veld ernaast, 0 tot 255"},
      {UpDown1->UpButton(), "Omhoog", "Verhoogt de karakter code met 1"},
      {UpDown1->DownButton(), "Omlaag", "Verlaagt de karakter code met 1"},
      {Button3, nullptr, "Zendt het teken met de karakter code"},
      {Memo1, "Logboek", "Poortgebeurtenissen, lijnfouten, instellingen en zendresultaten"},
      {Memo1->verticalScrollBar(), "Logboek schuiven", nullptr},
      {Memo1->horizontalScrollBar(), "Logboek opzij schuiven", nullptr},
      {Memo2, "Ontvangen tekst", "Wat de poort ontvangen heeft"},
      {Memo2->verticalScrollBar(), "Ontvangen tekst schuiven", nullptr},
      {Memo2->horizontalScrollBar(), "Ontvangen tekst opzij schuiven", nullptr},
      {Splitter1->handle(1), "Grens tussen logboek en ontvangen tekst", "Slepen verdeelt de hoogte tussen beide"},
      {StatusBar1, "Statusbalk", "De modemlijnen CTS, DSR, RING en RLSD"},
      {MainMenu1, "Menubalk", nullptr},
      {Info1, "Info", nullptr},
  };
  for (const auto& N : Names) {
    // A null entry leaves the property unset, so that Qt falls back to the caption instead of an
    // empty name.
    if (N.Name != nullptr) N.Control->setAccessibleName(N.Name);
    if (N.Description != nullptr) N.Control->setAccessibleDescription(N.Description);
  }
  // The drop-down list is a widget of its own and does not take over the name of its combo. The
  // name is copied from the combo, so this has to follow the loop that sets it.
  for (QComboBox* C : {ComboPortNum, ComboBaudrate, ComboDatabits, ComboStopbits, ComboParity})
    C->view()->setAccessibleName(C->accessibleName());
  // The status bar makes its size grip itself and offers no pointer to it, so it is looked up by
  // type.
  for (auto* G : StatusBar1->findChildren<QSizeGrip*>()) G->setAccessibleName("Venstergrootte");
  // Each label belongs to the control beside it.
  const std::pair<QLabel*, QWidget*> Buddies[] = {{Label1, ComboPortNum},   {LabelBaudrate, ComboBaudrate},
                                                  {LabelDataBits, ComboDatabits}, {LabelStopbits, ComboStopbits},
                                                  {LabelParity, ComboParity}, {Label2, Edit1}};
  for (const auto& [Label, Control] : Buddies) Label->setBuddy(Control);
}

void TfrmMain::CreateComponent() {
  // The settings stored with the window, set before the component is told
  // that loading is done.
  VaComm1 = new TVaComm(&FComponent);
  VaComm1->SetName("VaComm1");
  // Opens the loading phase that Loaded ends below; the settings in between belong inside that
  // pair.
  VaComm1->BeginLoading();
  VaComm1->SetBaudrate(br9600);
  // Every form of handshake starts switched off: no CTS, DSR or XON/XOFF control, and DTR and RTS
  // not driven by flow control.
  TVaFlowControl* Flow = VaComm1->FlowControl();
  Flow->SetOutCtsFlow(false);
  Flow->SetOutDsrFlow(false);
  Flow->SetControlDtr(dtrDisabled);
  Flow->SetControlRts(rtsDisabled);
  Flow->SetXonXoffOut(false);
  Flow->SetXonXoffIn(false);
  Flow->SetDsrSensitivity(false);
  Flow->SetTxContinueOnXoff(false);
  VaComm1->SetOptions(TVaCommOptions{coNullStrip, coParityCheck});
  VaComm1->SetPortNum(1);
  // A format, not a finished name: port number 1 fills it in as "COM1". The port hint set up in
  // the constructor uses the same format.
  VaComm1->SetDeviceName("COM%d");
  // These thirteen events match the thirteen port event handlers set in BindEvents; OnOpen and
  // OnClose have no entry here. Keep the two lists in step when adding or removing an event.
  VaComm1->SetMonitorEvents(TVaCommEvents{ceBreak, ceCts, ceDsr, ceError, ceRing, ceRlsd, ceRxChar, ceTxEmpty,
                                          ceRxFlag, cePErr, ceRx80Full, ceEvent1, ceEvent2});
  VaComm1->Buffers()->SetReadSize(8096);
  // FormCreate copies this value to the "DirectWrite" check box, so the starting state is decided
  // here and not where the box is made.
  VaComm1->SetDirectWrite(true);
  VaComm1->Loaded();
}

// Runs once for each window. Calling it again would add a second connection to every control, and
// each click would then run its handler twice.
void TfrmMain::BindEvents() {
  // The component's events (all but OnRxBuf). They run on this thread; what
  // they raise the component hands to the application itself.
  VaComm1->SetOnOpen([this](TObject* S) { VaComm1Open(S); });
  VaComm1->SetOnClose([this](TObject* S) { VaComm1Close(S); });
  VaComm1->SetOnCts([this](TObject* S) { Comm1Cts(S); });
  VaComm1->SetOnDsr([this](TObject* S) { Comm1Dsr(S); });
  VaComm1->SetOnRlsd([this](TObject* S) { Comm1Rlsd(S); });
  VaComm1->SetOnRing([this](TObject* S) { Comm1Ring(S); });
  VaComm1->SetOnBreak([this](TObject* S) { Comm1Break(S); });
  VaComm1->SetOnError([this](TObject* S, int Errors) { Comm1Error(S, Errors); });
  VaComm1->SetOnRxChar([this](TObject* S, int Count) { VaComm1RxChar(S, Count); });
  VaComm1->SetOnRxFlag([this](TObject* S) { VaComm1RxFlag(S); });
  VaComm1->SetOnTxEmpty([this](TObject* S) { Comm1TxEmpty(S); });
  VaComm1->SetOnPErr([this](TObject* S) { VaComm1PErr(S); });
  VaComm1->SetOnRx80Full([this](TObject* S) { VaComm1Rx80Full(S); });
  VaComm1->SetOnEvent1([this](TObject* S) { VaComm1Event1(S); });
  VaComm1->SetOnEvent2([this](TObject* S) { VaComm1Event2(S); });

  // The controls. Every handler runs guarded, so that what it raises reaches
  // the application's exception hook.
  TObject* Self = &FComponent;
  // Connects any control's signal to a handler that takes only the sender. The inner function has
  // no parameters, so Qt drops what the signal carries, such as the checked state or the item
  // index, and handlers read the control instead. It copies Self and Handler because it outlives
  // this call, and with this window as context the connection ends when the window does.
  const auto Bind = [this, Self](auto* Sender, auto Signal, void (TfrmMain::*Handler)(TObject*)) {
    connect(Sender, Signal, this, [this, Self, Handler] { Guarded([&] { (this->*Handler)(Self); }); });
  };
  // Holds Bind by reference, which works because the helper is used only before this function
  // returns. The same goes for the two helpers below.
  const auto OnClick = [&Bind](QPushButton* B, void (TfrmMain::*Handler)(TObject*)) {
    Bind(B, &QPushButton::clicked, Handler);
  };
  OnClick(ButtonOpen, &TfrmMain::ButtonOpenClick);
  OnClick(ButtonClose, &TfrmMain::ButtonCloseClick);
  OnClick(ButtonReset, &TfrmMain::ButtonResetClick);
  OnClick(Button4, &TfrmMain::Button4Click);
  OnClick(ButtonTransmit, &TfrmMain::ButtonTransmitClick);
  OnClick(Button1, &TfrmMain::Button1Click);
  OnClick(Button5, &TfrmMain::Button5Click);
  OnClick(Button6, &TfrmMain::Button6Click);
  OnClick(Button3, &TfrmMain::Button3Click);

  // A check box's handler runs whenever its state changes, by a click or by
  // the program (FormCreate checks "DirectWrite"); the stored states were set
  // before this, so loading them ran no handler.
  const auto OnToggle = [&Bind](QCheckBox* C, void (TfrmMain::*Handler)(TObject*)) {
    // The signal is toggled and not clicked, because clicked stays silent when the program changes
    // the box.
    Bind(C, &QCheckBox::toggled, Handler);
  };
  OnToggle(CheckBox1, &TfrmMain::CheckBox1Click);
  OnToggle(CheckBoxRTS, &TfrmMain::CheckBoxRTSClick);
  OnToggle(CheckBoxDTR, &TfrmMain::CheckBoxDTRClick);
  OnToggle(CheckBoxBREAK, &TfrmMain::CheckBoxBREAKClick);
  OnToggle(CheckBoxXON, &TfrmMain::CheckBoxXONClick);

  // A combo's handler runs when the user picks an item, not when the program
  // selects one.
  const auto OnChange = [&Bind](QComboBox* C, void (TfrmMain::*Handler)(TObject*)) {
    Bind(C, &QComboBox::activated, Handler);
  };
  OnChange(ComboPortNum, &TfrmMain::ComboPortNumChange);
  OnChange(ComboBaudrate, &TfrmMain::ComboBaudrateChange);
  OnChange(ComboDatabits, &TfrmMain::ComboDatabitsChange);
  OnChange(ComboStopbits, &TfrmMain::ComboStopbitsChange);
  OnChange(ComboParity, &TfrmMain::ComboParityChange);

  Bind(Info2, &QAction::triggered, &TfrmMain::Info2Click);
  Bind(Poorten1, &QToolButton::clicked, &TfrmMain::Poorten1Click);
}

void TfrmMain::SetTabOrder() {
  // Transmit panel, panes (no tab stops), port buttons, settings panel (its
  // combos from the bottom up).
  QWidget* const Order[] = {EditTransmit, CheckBoxAddLinefeed, ButtonTransmit, Button1,     CheckBoxRTS,
                            CheckBoxDTR,  CheckBoxBREAK,       CheckBoxXON,    Button5,     Button6,
                            CheckBox1,    ButtonOpen,          ButtonClose,    ButtonReset, Button4,
                            ComboParity,  ComboStopbits,       ComboDatabits,  ComboBaudrate, ComboPortNum,
                            Button2,      Edit1,               UpDown1,        Button3};
  // setTabOrder links one pair at a time, so 24 controls take 23 calls, each starting from the
  // control the last one placed. Button2 is in the chain but hidden, and Tab passes over a hidden
  // control.
  for (std::size_t i = 0; i + 1 < std::size(Order); ++i) setTabOrder(Order[i], Order[i + 1]);
}

void TfrmMain::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  // A window gets a show event again after being hidden. Without this flag it would jump back to
  // the centre and lose the user's focus each time.
  if (FPlaced) return;
  FPlaced = true;
  // Centred on the screen the first time, with the first tab stop focused.
  if (QScreen* S = screen()) {
    // The frame, not the client area, is centred, since move places the frame's corner. The
    // available area leaves out task bars and docks. On an area 1920 wide that starts at 0, a
    // frame 736 wide lands at x = 592.
    QRect Frame = frameGeometry();
    Frame.moveCenter(S->availableGeometry().center());
    move(Frame.topLeft());
  }
  EditTransmit->setFocus();
}

// Qt does not support exceptions that escape from a slot into its event loop, so they are caught
// at this border and handed to the application.
void TfrmMain::Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (...) {
    // Only the sender is passed, not the exception, so the call has to stay inside the catch
    // block, where the exception is still the current one.
    Application->HandleException(&FComponent);
  }
}

// The handlers here add to the log only through this function, which keeps the conversion from
// bytes to text in one place.
void TfrmMain::Log(const std::string& Line) { FLogPane->AppendLine(FromBytes(Line)); }

void TfrmMain::AppendReceived(const std::string& Bytes) {
  // Each arrival is added at the end with its own breaks made uniform; the
  // text before it is not touched (see LineBreaks.h for why that equals
  // rewriting the whole text).
  FReceivePane->Append(linebreaks::ArrivalText(Bytes));
}

// ---------------------------------------------------------------------------
// Dialogs

void TfrmMain::ShowMessage(const QString& Msg) {
  QMessageBox Box(QMessageBox::NoIcon, "Zerkolin", Msg, QMessageBox::Ok, this);
  // Left to itself, the box guesses the format and would render text that looks like markup. The
  // dialog below does the same.
  Box.setTextFormat(Qt::PlainText);
  // Blocks the caller but runs an event loop of its own, so the window goes on handling events
  // while the message is up.
  Box.exec();
}

int TfrmMain::MessageDlg(const QString& Msg) {
  QMessageBox Box(QMessageBox::Question, "Confirm", Msg, QMessageBox::Ok | QMessageBox::Cancel, this);
  Box.setTextFormat(Qt::PlainText);
  Box.setDefaultButton(QMessageBox::Ok);
  // Escape and closing the box count as Cancel, so nothing short of a deliberate OK returns mrOk.
  Box.setEscapeButton(QMessageBox::Cancel);
  return Box.exec() == QMessageBox::Ok ? mrOk : mrCancel;
}

// ---------------------------------------------------------------------------
// Start, stop and the application's exception hook

void TfrmMain::FormCreate(TObject*) {
  // No port is open yet, so these start disabled. They are the buttons that SetOpenState enables
  // when the port opens.
  for (QWidget* W : {static_cast<QWidget*>(ButtonClose), static_cast<QWidget*>(ButtonTransmit),
                     static_cast<QWidget*>(Button5), static_cast<QWidget*>(Button3), static_cast<QWidget*>(Button6)})
    W->setEnabled(false);
  // From here on, what Guarded catches ends up in AppException. The hook holds this window's
  // pointer until the destructor removes it.
  Application->SetOnException([this](TObject* Sender, const std::exception& E) { AppException(Sender, E); });
  // The text has to match an item from CreateControls exactly; findText returns -1 for anything
  // else, and the lines below would turn that index into a setting. Selecting by program does not
  // run the combo handlers, so the component is set separately.
  ComboPortNum->setCurrentIndex(ComboPortNum->findText("1"));
  ComboBaudrate->setCurrentIndex(ComboBaudrate->findText("br9600"));
  ComboDatabits->setCurrentIndex(ComboDatabits->findText("db8"));
  ComboParity->setCurrentIndex(ComboParity->findText("paNone"));
  ComboStopbits->setCurrentIndex(ComboStopbits->findText("sb10"));
  // The position in the list stands for the enum value, shifted by one for the baud rate: "br9600"
  // is at index 6 and gives value 7. The other three lists start at value 0, so "db8" at index 4
  // gives 4. Reordering the items in CreateControls would silently select other settings.
  VaComm1->SetBaudrate(TVaBaudrate(ComboBaudrate->currentIndex() + 1));
  VaComm1->SetDatabits(TVaDatabits(ComboDatabits->currentIndex()));
  VaComm1->SetParity(TVaParity(ComboParity->currentIndex()));
  VaComm1->SetStopbits(TVaStopbits(ComboStopbits->currentIndex()));
  // The box was made unchecked and the component has direct writing on, so this toggles the box
  // and runs CheckBox1Click, which writes the same value back.
  CheckBox1->setChecked(VaComm1->DirectWrite());
}

void TfrmMain::FormDestroy(TObject*) {
  // The window is going: the component closes an open port without
  // reporting it.
  FComponent.Destroying();
  // FComponent owns the component, but it is deleted by hand here so that the port is closed at a
  // known moment, before the controls go.
  delete VaComm1;
  VaComm1 = nullptr;
}

void TfrmMain::AppException(TObject*, const std::exception& E) {
  // Only the component's own errors bring up a message box; any other exception ends here without
  // one.
  if (const auto* CommError = dynamic_cast<const EVaCommError*>(&E)) ShowMessage(FromBytes(CommError->Message()));
}

// ---------------------------------------------------------------------------
// Open, close and the port's state

void TfrmMain::ButtonOpenClick(TObject*) {
  // If opening raises, the exception leaves through Guarded and the panels are not refreshed. The
  // buttons are not switched here but in VaComm1Open, when the component reports that the port is
  // open.
  VaComm1->Open();
  RefreshModemPanels();
}

void TfrmMain::ButtonCloseClick(TObject*) {
  VaComm1->Close();
  // Reads the lines again after closing, so that the panels do not keep the last state of the open
  // port.
  RefreshModemPanels();
}

// The four handlers ignore their sender and read the present level of their line, so they can be
// called directly, without an event having occurred.
void TfrmMain::RefreshModemPanels() {
  Comm1Cts(VaComm1);
  Comm1Dsr(VaComm1);
  Comm1Ring(VaComm1);
  Comm1Rlsd(VaComm1);
}

void TfrmMain::VaComm1Open(TObject*) {
  Log(eventlines::PortOpen);
  SetOpenState(true);
}

void TfrmMain::VaComm1Close(TObject*) {
  Log(eventlines::PortClosed);
  SetOpenState(false);
}

// The one place that switches the controls between the two states. Settings can be changed only
// while the port is closed, and the buttons enabled by Open need an open port. The RTS, DTR, BREAK
// and XON boxes are left alone, so they can be used in either state.
void TfrmMain::SetOpenState(bool Open) {
  ButtonOpen->setEnabled(!Open);
  ButtonClose->setEnabled(Open);
  Button4->setEnabled(!Open);
  ButtonTransmit->setEnabled(Open);
  Button5->setEnabled(Open);
  Button3->setEnabled(Open);
  Button6->setEnabled(Open);
  CheckBox1->setEnabled(!Open);
  ComboPortNum->setEnabled(!Open);
  ComboBaudrate->setEnabled(!Open);
  ComboDatabits->setEnabled(!Open);
  ComboParity->setEnabled(!Open);
  ComboStopbits->setEnabled(!Open);
}

// Modem line numbers start at 1 and panels at 0, so line n goes to panel n - 1. A line that is off
// leaves its panel blank.
void TfrmMain::Comm1Cts(TObject*) { StatusPanels[0]->setText(VaComm1->ModemLineSet(1) ? "CTS" : ""); }
void TfrmMain::Comm1Dsr(TObject*) { StatusPanels[1]->setText(VaComm1->ModemLineSet(2) ? "DSR" : ""); }
void TfrmMain::Comm1Ring(TObject*) { StatusPanels[2]->setText(VaComm1->ModemLineSet(3) ? "RING" : ""); }
void TfrmMain::Comm1Rlsd(TObject*) { StatusPanels[3]->setText(VaComm1->ModemLineSet(4) ? "RLSD" : ""); }

void TfrmMain::ButtonResetClick(TObject*) {
  Memo1->clear();
  Memo2->clear();
}

// ---------------------------------------------------------------------------
// Settings

void TfrmMain::ComboPortNumChange(TObject*) {
  try {
    // The items are "1" to "4" in order, so the third one, index 2, gives port 3.
    VaComm1->SetPortNum(ComboPortNum->currentIndex() + 1);
  } catch (...) {
    // Show the port number in force, then report.
    ComboPortNum->setCurrentIndex(VaComm1->PortNum() - 1);
    // Passed on to Guarded, so the user still gets the message. Putting the combo back first does
    // not start this handler again, since it runs only on the user's own choice.
    throw;
  }
}

void TfrmMain::ComboBaudrateChange(TObject*) {
  VaComm1->SetBaudrate(TVaBaudrate(ComboBaudrate->currentIndex() + 1));
  // Logged after the component has taken the value: when the setter raises, no line claims a
  // change. The three handlers below keep the same order.
  Log("Baudrate: " + ToBytes(ComboBaudrate->currentText()));
}

void TfrmMain::ComboDatabitsChange(TObject*) {
  VaComm1->SetDatabits(TVaDatabits(ComboDatabits->currentIndex()));
  Log("Databits: " + ToBytes(ComboDatabits->currentText()));
}

void TfrmMain::ComboStopbitsChange(TObject*) {
  VaComm1->SetStopbits(TVaStopbits(ComboStopbits->currentIndex()));
  Log("StopBits: " + ToBytes(ComboStopbits->currentText()));
}

void TfrmMain::ComboParityChange(TObject*) {
  VaComm1->SetParity(TVaParity(ComboParity->currentIndex()));
  Log("Parity: " + ToBytes(ComboParity->currentText()));
}

void TfrmMain::Button4Click(TObject*) { VaComm1->LoadDefaultSettings(); }

void TfrmMain::CheckBox1Click(TObject*) { VaComm1->SetDirectWrite(CheckBox1->isChecked()); }

void TfrmMain::Info2Click(TObject*) {
  // Made at first use and kept for the next time. As a child of this window it is deleted with it,
  // which is why the destructor clears the pointer.
  if (frmInfo == nullptr) frmInfo = new TfrmInfo(this);
  frmInfo->exec();
}

void TfrmMain::Poorten1Click(TObject*) {
  TfrmPorts Dialog(DeviceRoots, this);
  // The dialog decides what the COM names open, so the hint is worked out anew after it is
  // accepted; cancelling leaves the hint as it was.
  if (Dialog.exec() == QDialog::Accepted) FUpdatePortHint();
}

// ---------------------------------------------------------------------------
// Transmit and line control

void TfrmMain::TransmitText(const std::string& Suffix) {
  // The caller chooses the line ending and the check box decides whether it is added. The logged
  // count includes it: "Zend tekst" has 10 characters and is logged as 12 when CR LF is added.
  std::string Text = ToBytes(EditTransmit->text());
  if (CheckBoxAddLinefeed->isChecked()) Text += Suffix;
  if (VaComm1->SendString(Text))
    Log(Format("Writing %d characters", {std::int32_t(Text.size())}));
  else
    Log("Error writing to: " + Format("Port %d", {VaComm1->PortNum()}));
}

// "Zend Tekst" sends the text alone, whether "Add linefeed" is checked or not.
void TfrmMain::ButtonTransmitClick(TObject*) { TransmitText(std::string()); }
void TfrmMain::Button5Click(TObject*) { TransmitText("\r"); }
void TfrmMain::Button6Click(TObject*) { TransmitText("\r\n"); }

void TfrmMain::Button1Click(TObject*) {
  if (MessageDlg("This will sent the input a thousand times, continue?") != mrOk) return;
  // Text and line ending are read once, before the loop. The user can type while the loop runs,
  // and all thousand sends should still be the same.
  std::string Text = ToBytes(EditTransmit->text());
  if (CheckBoxAddLinefeed->isChecked()) Text += "\r\n";
  for (int i = 0; i < 1000; ++i) {
    VaComm1->SendString(Text);
    // Lets the window repaint and handle input and port events between sends; without it the
    // window would stand still until the loop ended. It also means that other handlers can run in
    // the middle of this one.
    Application->ProcessMessages();
  }
}

void TfrmMain::Button3Click(TObject*) {
  const std::int32_t Code = StrToInt(ToBytes(Edit1->text()));
  // The field can be typed in freely, so the mask keeps the lowest eight bits: 321 is 0x141 and
  // sends 0x41, the letter "A". The string is built with a length of one, so that code 0 goes out
  // as a zero byte and not as an empty string.
  VaComm1->SendString(std::string(1, static_cast<char>(Code & 0xFF)));
}

// This handler and the three below pass on the box's new state, so unchecking is handed to the
// component just as checking is.
void TfrmMain::CheckBoxRTSClick(TObject*) { VaComm1->SetRtsLine(CheckBoxRTS->isChecked()); }
void TfrmMain::CheckBoxDTRClick(TObject*) { VaComm1->SetDtrLine(CheckBoxDTR->isChecked()); }
void TfrmMain::CheckBoxBREAKClick(TObject*) { VaComm1->SetBreakState(CheckBoxBREAK->isChecked()); }
void TfrmMain::CheckBoxXONClick(TObject*) { VaComm1->SetXonState(CheckBoxXON->isChecked()); }

// ---------------------------------------------------------------------------
// Receive and port events

void TfrmMain::VaComm1RxChar(TObject*, int Count) {
  // The text is fetched and shown before the log line is written. The number logged is the event's
  // Count, not the length of the string fetched.
  const std::string Received = VaComm1->ReceiveString();
  AppendReceived(Received);
  Log(eventlines::Reading(Count));
}

void TfrmMain::Comm1TxEmpty(TObject*) { Log(eventlines::TxEmpty); }
void TfrmMain::Comm1Break(TObject*) { Log(eventlines::Break); }
void TfrmMain::VaComm1Rx80Full(TObject*) { Log(eventlines::Rx80Full); }
void TfrmMain::VaComm1Event1(TObject*) { Log(eventlines::Event1); }
void TfrmMain::VaComm1Event2(TObject*) { Log(eventlines::Event2); }
void TfrmMain::VaComm1RxFlag(TObject*) { Log(eventlines::RxFlag); }
void TfrmMain::VaComm1PErr(TObject*) { Log(eventlines::PErr); }

void TfrmMain::Comm1Error(TObject*, int Errors) {
  // Errors is a set of bits and can hold several errors at once. For 0x000C the table gives two
  // lines, first the framing error (0x0008) and then the parity error (0x0004). Bits that the
  // table does not know add no line.
  for (const std::string& Line : eventlines::LineErrorLines(Errors)) Log(Line);
}
