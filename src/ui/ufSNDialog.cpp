/*
 * Runs a modal form with two number fields side by side and hands both numbers back to the caller.
 * The constructor builds, names and lays out the widgets and registers the form with the language
 * object. ExecuteSerialNumberDialog then fills the fields, blocks in exec() until a button ends
 * it, and copies the fields out only after OK.
 */
#include "ui/ufSNDialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/uIntEdit.h"
#include "ui/uLanguage.h"

namespace {

// Gives both fields the same setup, so they share the upper bound of 65535, the largest unsigned
// 16-bit value. The parent owns the edit.
TIntEdit* NumberEdit(QWidget* parent, const char* name) {
  auto* e = new TIntEdit(parent);
  e->setObjectName(QLatin1String(name));
  e->SetMaxValue(65535);
  e->SetColored(false);
  e->setMinimumWidth(90);
  return e;
}

}  // namespace

TfSerialNumberDialog::TfSerialNumberDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fSerialNumberDialog"));
  setWindowTitle(QStringLiteral("Sériové číslo zařízení"));
  lSerialNumber = new QLabel(QStringLiteral("Sériové číslo:"), this);
  lSerialNumber->setObjectName(QStringLiteral("lSerialNumber"));
  ieDeviceNumber = NumberEdit(this, "ieDeviceNumber");
  lSlash = new QLabel(QStringLiteral("/  "), this);
  lSlash->setObjectName(QStringLiteral("lSlash"));
  ieSerialNumber = NumberEdit(this, "ieSerialNumber");
  bOK = new QPushButton(QStringLiteral("OK"), this);
  bOK->setObjectName(QStringLiteral("bOK"));
  bOK->setDefault(true);
  bCancel = new QPushButton(QStringLiteral("Zrušit"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* grid = new QGridLayout(this);
  grid->addWidget(lSerialNumber, 0, 0);
  auto* numbers = new QHBoxLayout;
  numbers->addWidget(ieDeviceNumber);
  numbers->addWidget(lSlash);
  numbers->addWidget(ieSerialNumber);
  grid->addLayout(numbers, 0, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  grid->addLayout(buttons, 1, 0, 1, 2);
  // Comes last, when all child widgets exist and carry their object names.
  TLanguage::Instance().RegisterForm(this);
}

bool TfSerialNumberDialog::ExecuteSerialNumberDialog(int& deviceNumber, int& serialNumber) {
  if (deviceNumber >= 0) ieDeviceNumber->SetValue(deviceNumber);
  if (serialNumber >= 0) ieSerialNumber->SetValue(serialNumber);
  ieDeviceNumber->setFocus();
  // Cancel, Escape or closing the window ends here, with the caller's two variables untouched.
  if (exec() != QDialog::Accepted) return false;
  // OK pressed with Enter does not leave the field: confirm what was typed.
  ieDeviceNumber->Validate();
  ieSerialNumber->Validate();
  deviceNumber = ieDeviceNumber->Value();
  serialNumber = ieSerialNumber->Value();
  return true;
}
