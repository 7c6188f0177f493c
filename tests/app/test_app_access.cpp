// The windows as a screen reader sees them through Qt's accessibility
// interface: every control has a name, the labels belong to their controls,
// the status panels say which line is on, and the up/down arrows can be
// read and set as a value.
#include <QAccessible>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolButton>

#include "AppTestSupport.h"
#include "Controls.h"
#include "uInfo.h"

using namespace apptest;

namespace {

// Roles that only hold or frame other objects; a screen reader passes over
// them unless the user can do something with them.
bool Container(QAccessible::Role Role) {
  switch (Role) {
    case QAccessible::Client:
    case QAccessible::Border:
    case QAccessible::Pane:
    case QAccessible::Grouping:
    case QAccessible::Separator:
    case QAccessible::Whitespace:
    case QAccessible::Splitter:
      return true;
    default:
      return false;
  }
}

// Roles whose value is what the user picks or types.
bool HoldsAValue(QAccessible::Role Role) {
  switch (Role) {
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::ScrollBar:
      return true;
    default:
      return false;
  }
}

// A name is what the object is called, not what it holds: on this platform
// a combo box reports its current text as its name, so it is named only by
// a label that belongs to it.
bool Named(QAccessibleInterface* I) {
  for (const auto& [Label, Relation] : I->relations(QAccessible::Label)) {
    (void)Relation;
    if (Label != nullptr && !Label->text(QAccessible::Name).trimmed().isEmpty()) return true;
  }
  const QString Name = I->text(QAccessible::Name).trimmed();
  if (Name.isEmpty()) return false;
  return !HoldsAValue(I->role()) || Name != I->text(QAccessible::Value).trimmed();
}

QString Describe(QAccessibleInterface* I) {
  const QObject* O = I->object();
  return QString("%1 '%2' (role 0x%3)")
      .arg(O != nullptr ? QString("%1 %2").arg(O->metaObject()->className(), O->objectName()) : QString("item"),
           I->text(QAccessible::Name))
      .arg(int(I->role()), 0, 16);
}

struct TWalk {
  QStringList Unnamed;     // visible objects that need a name and have none
  QSet<QObject*> Reached;  // every object the walk passed

  void From(QAccessibleInterface* I, int Depth = 0) {
    if (I == nullptr || Depth > 40) return;
    if (I->object() != nullptr) Reached.insert(I->object());
    if (I->state().invisible) return;
    const bool Actable = I->state().focusable ||
                         (I->actionInterface() != nullptr && !I->actionInterface()->actionNames().isEmpty());
    if ((Actable || !Container(I->role())) && !Named(I)) Unnamed << Describe(I);
    for (int i = 0; i < I->childCount(); ++i) From(I->child(i), Depth + 1);
  }
};

}  // namespace

class TestAccess : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InitApplication(); }
  void init() {
    for (int n = 1; n <= 4; ++n) MapPort(n, QString("loop%1").arg(n));
    W = NewWindow();
  }
  void cleanup() { W.reset(); }

  void everyControlHasAName() {
    TWalk Walk;
    Walk.From(QAccessible::queryAccessibleInterface(W.get()));
    // What the menus and the drop-down lists hold shows while they are open.
    for (QAction* A : W->MainMenu1->actions()) {
      QMenu* M = A->menu();
      if (M == nullptr) continue;
      M->popup(W->mapToGlobal(QPoint(10, 10)));
      QVERIFY(QTest::qWaitForWindowExposed(M));
      Walk.From(QAccessible::queryAccessibleInterface(M));
      M->hide();
    }
    for (QComboBox* C : W->findChildren<QComboBox*>()) {
      C->showPopup();
      QVERIFY(QTest::qWaitForWindowExposed(C->view()->window()));
      Walk.From(QAccessible::queryAccessibleInterface(C));
      C->hidePopup();
    }
    // The Info window, shown the way the menu shows it but without waiting.
    frmInfo->show();
    QVERIFY(QTest::qWaitForWindowExposed(frmInfo));
    Walk.From(QAccessible::queryAccessibleInterface(frmInfo));
    frmInfo->hide();
    QVERIFY2(Walk.Unnamed.isEmpty(), qPrintable("\n  " + Walk.Unnamed.join("\n  ")));

    // The walk went everywhere: it reached every control that takes the
    // focus or a click.
    QStringList Missed;
    for (QWidget* C : W->findChildren<QWidget*>())
      if (C->isVisibleTo(W.get()) && (C->focusPolicy() != Qt::NoFocus || qobject_cast<QAbstractButton*>(C)) &&
          !Walk.Reached.contains(C))
        Missed << QString("%1 %2").arg(C->metaObject()->className(), C->objectName());
    QVERIFY2(Missed.isEmpty(), qPrintable(Missed.join(", ")));
  }

  void labelsBelongToTheirControls_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("label");
    QTest::newRow("ComboPortNum") << "ComboPortNum" << "Com:";
    QTest::newRow("ComboBaudrate") << "ComboBaudrate" << "Baudrate:";
    QTest::newRow("ComboDatabits") << "ComboDatabits" << "Databits:";
    QTest::newRow("ComboStopbits") << "ComboStopbits" << "Stopbits:";
    QTest::newRow("ComboParity") << "ComboParity" << "Parity:";
    QTest::newRow("Edit1") << "Edit1" << "karakter code:";
  }
  void labelsBelongToTheirControls() {
    QFETCH(QString, control);
    QFETCH(QString, label);
    auto* C = W->findChild<QWidget*>(control);
    QVERIFY(C != nullptr);
    QAccessibleInterface* I = QAccessible::queryAccessibleInterface(C);
    QStringList Labels;
    for (const auto& [L, Relation] : I->relations(QAccessible::Label)) Labels << L->text(QAccessible::Name);
    QCOMPARE(Labels, QStringList{label});
  }

  void statusPanelsSayWhichLineIsOn() {
    const auto Names = [&] {
      QStringList L;
      for (QLabel* P : W->StatusPanels) L << QAccessible::queryAccessibleInterface(P)->text(QAccessible::Name);
      return L;
    };
    const QString Empty = "Leeg statusvak";
    QCOMPARE(Names(), (QStringList{"CTS: uit", "DSR: uit", "RING: uit", "RLSD: uit", Empty, Empty}));
    // The loop plug brings RTS back as CTS and DTR as DSR, RLSD and RING.
    Click(W->ButtonOpen);
    Click(W->CheckBoxDTR);
    Click(W->CheckBoxDTR);
    QVERIFY(WaitFor([&] { return Names() == QStringList({"CTS: uit", "DSR: aan", "RING: aan", "RLSD: aan", Empty, Empty}); }));
    Click(W->ButtonClose);
    QCOMPARE(Names(), (QStringList{"CTS: uit", "DSR: uit", "RING: uit", "RLSD: uit", Empty, Empty}));
    // What the panels show is unchanged.
    for (QLabel* P : W->StatusPanels) QVERIFY(P->text().isEmpty());
  }

  void upDownIsASpinBoxWithItsPositionAsValue() {
    QAccessibleInterface* I = QAccessible::queryAccessibleInterface(W->UpDown1);
    QCOMPARE(I->role(), QAccessible::SpinBox);
    QAccessibleValueInterface* V = I->valueInterface();
    QVERIFY(V != nullptr);
    QCOMPARE(V->minimumValue().toInt(), 0);
    QCOMPARE(V->maximumValue().toInt(), 255);
    QCOMPARE(V->currentValue().toInt(), 0);
    // The arrows, pressed through their interfaces, step the value and write
    // it into the edit as a click does.
    QAccessibleInterface* Up = QAccessible::queryAccessibleInterface(W->UpDown1->UpButton());
    QAccessibleInterface* Down = QAccessible::queryAccessibleInterface(W->UpDown1->DownButton());
    QCOMPARE(Up->text(QAccessible::Name), QString("Omhoog"));
    QCOMPARE(Down->text(QAccessible::Name), QString("Omlaag"));
    Up->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    Up->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(V->currentValue().toInt(), 2);
    QCOMPARE(W->Edit1->text(), QString("2"));
    Down->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(W->Edit1->text(), QString("1"));
    // Setting the value goes through the same steps, within the range.
    const struct {
      int Set, Value;
    } Rows[] = {{65, 65}, {300, 255}, {-4, 0}};
    for (const auto& R : Rows) {
      V->setCurrentValue(R.Set);
      QCOMPARE(V->currentValue().toInt(), R.Value);
      QCOMPARE(W->Edit1->text(), QString::number(R.Value));
    }
    QVERIFY(LogLines(*W).isEmpty());
  }

 private:
  std::unique_ptr<TTestForm> W;
};

QTEST_MAIN(TestAccess)
#include "test_app_access.moc"
