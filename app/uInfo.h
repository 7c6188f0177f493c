// The Info window: the program's title, version and maker.
#pragma once

#include <QDialog>

class QLabel;

class TfrmInfo : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmInfo(QWidget* Parent = nullptr);

  // The maker's contact address shown after "Email: ".
  static const char* const ContactAddress;

  QLabel* Image1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
};

extern TfrmInfo* frmInfo;
