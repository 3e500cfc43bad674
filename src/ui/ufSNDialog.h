#pragma once
// The small dialog that asks for a module's product number and serial number, for
// assigning a Korvel address by serial number.
// Thread rules: the GUI thread only.

#include <QDialog>

class QLabel;
class QPushButton;
class TIntEdit;

class TfSerialNumberDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TfSerialNumberDialog(QWidget* parent = nullptr);

  // A value below 0 leaves its edit as it was; on OK both values are read back.
  bool ExecuteSerialNumberDialog(int& deviceNumber, int& serialNumber);

  TIntEdit* ieDeviceNumber;
  TIntEdit* ieSerialNumber;
  QLabel* lSerialNumber;
  QLabel* lSlash;
  QPushButton* bOK;
  QPushButton* bCancel;
};
