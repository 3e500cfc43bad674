/*
 * Turns a connection string into the state of one modal window and back, and can also send a new
 * address to a module. ExecuteDialog fills the controls through LoadValues, runs the dialog and,
 * after OK, reads them back through StoreValues; the checked radio button decides which provider
 * the string names. Radio clicks and LoadValues meet in UpdateGroups, which sets the three buttons
 * and enables the matching controls. Serial ports reach cbCOM through FComPortList, fed by the
 * scanner and by AddComPort. bSetIDOverSNClick builds its own string with StoreValues and must
 * keep its order: open, ask, send, close.
 */
#include "ui/ufConnectionDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QThread>
#include <QVBoxLayout>

#include <cerrno>

#include "comm/uCI_ConnectionString.h"
#include "comm/uCI_Registry.h"
#include "protocol/uKorvel97.h"
#include "protocol/uKorvelStack.h"
#include "ui/uBackgroundCall.h"
#include "ui/uComPortScanner.h"
#include "ui/uComboBoxKorvelAddress.h"
#include "ui/uIntEdit.h"
#include "ui/uLanguage.h"
#include "ui/ufSNDialog.h"

using tarvo::comm::GetConnectionIntValue;
using tarvo::comm::GetConnectionValue;

namespace {

// The order matters: the delegate below picks its bold rates by row, so a rate inserted before
// 9600 would shift the bold to the wrong items. The texts are also matched against plain decimal
// numbers from the connection string.
const char* const BaudRates[] = {"110", "300", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};

// The baud lists: the two rates modules use, 9600 and 115200 (items 5 and 9), in bold.
class TBaudRateDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    // The base call goes first because it fills the option from the model and could replace a font
    // set before it.
    QStyledItemDelegate::initStyleOption(option, index);
    option->font.setBold(index.row() == 5 || index.row() == 9);
  }
};

// Hands the widget back with its own type, so creating, naming and storing a control fit in one
// expression.
template <class T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(QLatin1String(name));
  return widget;
}

QFrame* Panel(QWidget* parent, const char* name) {
  auto* p = Named(new QFrame(parent), name);
  p->setFrameShape(QFrame::NoFrame);  // no bevels
  return p;
}

QComboBox* BaudList(QWidget* parent, const char* name, const char* selected) {
  auto* c = Named(new QComboBox(parent), name);
  for (const char* b : BaudRates) c->addItem(QLatin1String(b));
  // The combo box is the delegate's parent and deletes it; a view does not take ownership of a
  // delegate by itself.
  c->setItemDelegate(new TBaudRateDelegate(c));
  c->setCurrentIndex(c->findText(QLatin1String(selected)));
  return c;
}

// A text that is not in the list selects row 0. For the baud lists a rate of 14400 would therefore
// show as 110, and StoreValues would write 110.
void SelectTextOrFirst(QComboBox* box, const QString& text) {
  const int i = box->findText(text);
  box->setCurrentIndex(i >= 0 ? i : 0);
}

// Sets Enabled of each control; with Recursive also of everything inside.
void SetControlsEnabled(const QList<QWidget*>& controls, bool enabled, bool recursive) {
  for (QWidget* w : controls) {
    // Null entries are skipped, so a list may hold controls that were not created.
    if (!w) continue;
    w->setEnabled(enabled);
    if (recursive)
      for (QWidget* child : w->findChildren<QWidget*>()) child->setEnabled(enabled);
  }
}

}  // namespace

TfConnectionDialog::TfConnectionDialog(QWidget* parent, TfSerialNumberDialog* serialNumberDialog)
    : QDialog(parent), FSerialNumberDialog(serialNumberDialog) {
  // A dialog made here is a child of this one and goes with it; a dialog passed in stays with its
  // owner and must outlive this object.
  if (!FSerialNumberDialog) FSerialNumberDialog = new TfSerialNumberDialog(this);
  Build();
  FComPortList = new TComPortStringList(cbCOM);
  // The formatter reads FComPortScanner, which is still null here, so no port may be listed before
  // the scanner is created below.
  FComPortList->SetOnFormat([this](int port, int state, QString& text) { FormatComPort(port, state, text); });
  FComPortScanner = new TComPortScanner(this);
  // With the dialog as context object the lambda runs in the GUI thread, even when the signal is
  // emitted from another one.
  connect(FComPortScanner, &TComPortScanner::PortState, this,
          [this](int port, int state) { FComPortList->Update(port, state); });
  // LoadValues and StoreValues use the row number as the address, so the list has to start at
  // address 0 and have no gaps; row 49 must be address 49.
  SetupAddressComboBox(cbDevID, 0, true, true, 49, 255);
  // The notes of 254 and 255 speak the dialog's language (its hidden labels).
  cbDevID->AddressDelegate()->SetNoteSource(
      [this](int value) { return (value == 254 ? lMsgUniversalAddress : lMsgSpecialAddress)->text(); });
  // No toggled signal has been emitted yet, so the handler is called directly to hide the expert
  // controls. UpdateGroups with null then changes no radio button and just enables the controls of
  // the checked one.
  sbExpertModeClick();
  UpdateGroups(nullptr);
  TLanguage::Instance().RegisterForm(this);
}

// Left to its QObject parent, the scanner would be deleted in the base destructor, after the port
// list that its signal updates.
TfConnectionDialog::~TfConnectionDialog() {
  delete FComPortScanner;  // stops and joins the scan threads before the list goes
  FComPortScanner = nullptr;
  delete FComPortList;
}

// Creates the controls with their default texts and object names, lays them out and connects them.
// It must run before the rest of the constructor, which already uses cbCOM, cbDevID and the
// message labels.
void TfConnectionDialog::Build() {
  setObjectName(QStringLiteral("fConnectionDialog"));
  setWindowTitle(QStringLiteral("Nastavení připojení"));

  // Serial port
  pnlCOM = Panel(this, "pnlCOM");
  rbCOM = Named(new QRadioButton(QStringLiteral("Sériový port:"), pnlCOM), "rbCOM");
  lCOM = Named(new QLabel(QStringLiteral("Číslo portu RS232/485:"), pnlCOM), "lCOM");
  cbCOM = Named(new QComboBox(pnlCOM), "cbCOM");
  cbCOM->setMinimumWidth(280);
  // With this policy the width does not follow the longest item, so a long port description cannot
  // widen the dialog when a scan adds it.
  cbCOM->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  bCOMRefresh = Named(new QPushButton(QStringLiteral("Obnovit"), pnlCOM), "bCOMRefresh");
  lCOMBaudrate = Named(new QLabel(QStringLiteral("Komunikační rychlost [Bd]:"), pnlCOM), "lCOMBaudrate");
  cbCOMBaudrate = BaudList(pnlCOM, "cbCOMBaudrate", "9600");

  // FTDI USB converter
  pnlUSB = Panel(this, "pnlUSB");
  rbUSB = Named(new QRadioButton(QStringLiteral("USB:"), pnlUSB), "rbUSB");
  lDeviceName = Named(new QLabel(QStringLiteral("Zařízení:"), pnlUSB), "lDeviceName");
  cbDeviceName = Named(new QComboBox(pnlUSB), "cbDeviceName");
  bUSBRefresh = Named(new QPushButton(QStringLiteral("Obnovit"), pnlUSB), "bUSBRefresh");
  lSerialNumber = Named(new QLabel(QStringLiteral("Sériové číslo:"), pnlUSB), "lSerialNumber");
  eSerialNumber = Named(new QLineEdit(pnlUSB), "eSerialNumber");
  // The number comes from the device chosen in cbDeviceName or from the connection string, not
  // from typing.
  eSerialNumber->setReadOnly(true);
  lUSBBaudRate = Named(new QLabel(QStringLiteral("Komunikační rychlost [Bd]:"), pnlUSB), "lUSBBaudRate");
  cbUSBBaudRate = BaudList(pnlUSB, "cbUSBBaudRate", "115200");

  // Ethernet
  pnlTCP = Panel(this, "pnlTCP");
  rbTCP = Named(new QRadioButton(QStringLiteral("Ethernet:"), pnlTCP), "rbTCP");
  lIP = Named(new QLabel(QStringLiteral("IP adresa:"), pnlTCP), "lIP");
  eIP = Named(new QLineEdit(QStringLiteral("192.168.1.254"), pnlTCP), "eIP");
  lPort = Named(new QLabel(QStringLiteral("Datový port:"), pnlTCP), "lPort");
  iePort = Named(new TIntEdit(pnlTCP), "iePort");
  iePort->SetMaxValue(65535);
  iePort->SetColored(false);
  iePort->SetValue(10001);

  // Address, web port, automatic connection
  pnlDevice = Panel(this, "pnlDevice");
  Label27 = Named(new QLabel(QStringLiteral("Adresa zařízení [Dec]:"), pnlDevice), "Label27");
  cbDevID = Named(new TComboBoxKorvelAddress(pnlDevice), "cbDevID");
  bSetIDOverSN = Named(new QPushButton(QStringLiteral("Přidělit přes S/N"), pnlDevice), "bSetIDOverSN");
  lWebPort = Named(new QLabel(QStringLiteral("Port webu:"), pnlDevice), "lWebPort");
  ieWebPort = Named(new TIntEdit(pnlDevice), "ieWebPort");
  ieWebPort->SetMaxValue(65535);
  ieWebPort->SetColored(false);
  chbAutoConnect = Named(new QCheckBox(QStringLiteral("Automaticky připojovat po spuštění aplikace"), pnlDevice),
                         "chbAutoConnect");

  sbExpertMode = Named(new QPushButton(QStringLiteral("Pro pokročilé"), this), "sbExpertMode");
  sbExpertMode->setCheckable(true);
  bOK = Named(new QPushButton(QStringLiteral("Ok"), this), "bOK");
  bOK->setDefault(true);
  bCancel = Named(new QPushButton(QStringLiteral("Zrušit"), this), "bCancel");

  // Message texts, hidden, so that language files translate them with the controls.
  pLanguage = Panel(this, "pLanguage");
  pLanguage->hide();
  lMsgConnectionError = Named(new QLabel(QStringLiteral("Nepodařilo se otevřít spojení!"), pLanguage),
                              "lMsgConnectionError");
  lMsgTarvoSetAddressOK = Named(
      new QLabel(QStringLiteral("Zařízení %d/%d byla nastavena adresa %d."), pLanguage), "lMsgTarvoSetAddressOK");
  lMsgTarvoSetAddressError =
      Named(new QLabel(QStringLiteral("Zařízení %d/%d se nepodařilo nalézt!"), pLanguage), "lMsgTarvoSetAddressError");
  lMsgComPortNoPermission = Named(new QLabel(QStringLiteral("bez oprávnění (skupina %s)"), pLanguage),
                                  "lMsgComPortNoPermission");
  lMsgUniversalAddress =
      Named(new QLabel(QStringLiteral("(univerzální adresa Korvel)"), pLanguage), "lMsgUniversalAddress");
  lMsgSpecialAddress = Named(new QLabel(QStringLiteral("(speciální adresa Korvel)"), pLanguage), "lMsgSpecialAddress");
  // Design size of the client area.
  pnlDPIWidth = Panel(this, "pnlDPIWidth");
  // These two panels stay out of the layout, so their geometry is still 520 and 420 when the
  // resize at the end reads it.
  pnlDPIWidth->setGeometry(0, 0, 520, 1);
  pnlDPIWidth->hide();
  pnlDPIHeight = Panel(this, "pnlDPIHeight");
  pnlDPIHeight->setGeometry(0, 0, 1, 420);
  pnlDPIHeight->hide();

  // Layout: one grid per panel, labels indented under their radio button.
  auto grid = [](QFrame* panel) {
    auto* g = new QGridLayout(panel);
    g->setContentsMargins(0, 4, 0, 4);
    // Column 0 is the indent, column 1 the labels, whose width AlignLabels sets, column 2 the
    // fields, which take the spare width, and column 3 the buttons. The radio buttons span all
    // four.
    g->setColumnMinimumWidth(0, 18);
    g->setColumnStretch(2, 1);
    return g;
  };
  QGridLayout* g = grid(pnlCOM);
  g->addWidget(rbCOM, 0, 0, 1, 4);
  g->addWidget(lCOM, 1, 1);
  g->addWidget(cbCOM, 1, 2);
  g->addWidget(bCOMRefresh, 1, 3);
  g->addWidget(lCOMBaudrate, 2, 1);
  g->addWidget(cbCOMBaudrate, 2, 2);
  g = grid(pnlUSB);
  g->addWidget(rbUSB, 0, 0, 1, 4);
  g->addWidget(lDeviceName, 1, 1);
  g->addWidget(cbDeviceName, 1, 2);
  g->addWidget(bUSBRefresh, 1, 3);
  g->addWidget(lSerialNumber, 2, 1);
  g->addWidget(eSerialNumber, 2, 2);
  g->addWidget(lUSBBaudRate, 3, 1);
  g->addWidget(cbUSBBaudRate, 3, 2);
  g = grid(pnlTCP);
  g->addWidget(rbTCP, 0, 0, 1, 4);
  g->addWidget(lIP, 1, 1);
  g->addWidget(eIP, 1, 2);
  g->addWidget(lPort, 2, 1);
  g->addWidget(iePort, 2, 2);
  g = grid(pnlDevice);
  g->addWidget(Label27, 0, 1);
  g->addWidget(cbDevID, 0, 2);
  g->addWidget(bSetIDOverSN, 0, 3);
  g->addWidget(lWebPort, 1, 1);
  g->addWidget(ieWebPort, 1, 2);
  g->addWidget(chbAutoConnect, 2, 1, 1, 3);

  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  auto* main = new QVBoxLayout(this);
  main->addWidget(pnlCOM);
  main->addWidget(pnlUSB);
  main->addWidget(pnlTCP);
  main->addWidget(separator);
  main->addWidget(pnlDevice);
  main->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(sbExpertMode);
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  main->addLayout(buttons);

  // The radio buttons sit on different panels: the dialog keeps them exclusive.
  for (QRadioButton* rb : {rbCOM, rbUSB, rbTCP}) {
    // Qt's own exclusivity works among children of one parent. With it off, a click on the checked
    // button unchecks it, and UpdateGroups has to check it again.
    rb->setAutoExclusive(false);
    connect(rb, &QRadioButton::clicked, this, &TfConnectionDialog::rbCOMClick);
  }
  // setChecked emits no clicked signal, so UpdateGroups does not run here; the constructor calls
  // it later.
  rbCOM->setChecked(true);
  connect(sbExpertMode, &QPushButton::toggled, this, &TfConnectionDialog::sbExpertModeClick);
  connect(bCOMRefresh, &QPushButton::clicked, this, &TfConnectionDialog::bCOMRefreshClick);
  connect(bUSBRefresh, &QPushButton::clicked, this, &TfConnectionDialog::bUSBRefreshClick);
  connect(cbDeviceName, &QComboBox::currentIndexChanged, this, &TfConnectionDialog::cbDeviceNameChange);
  connect(bSetIDOverSN, &QPushButton::clicked, this, &TfConnectionDialog::bSetIDOverSNClick);
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  bCOMRefresh->setToolTip(QStringLiteral("Vyhledat sériové porty počítače"));
  bSetIDOverSN->setToolTip(QStringLiteral("Přidělit adresu modulu podle jeho výrobního a sériového čísla"));
  sbExpertMode->setToolTip(QStringLiteral("Zobrazit USB, komunikační rychlost a porty"));
  resize(pnlDPIWidth->width(), pnlDPIHeight->height());
}

bool TfConnectionDialog::ExpertMode() const { return sbExpertMode->isChecked(); }

void TfConnectionDialog::SetExpertMode(bool on) {
  sbExpertMode->setChecked(on);
  // setChecked emits toggled just when the state changes. The direct call covers the unchanged
  // case, and running the handler twice does no harm because it derives everything from the
  // button.
  sbExpertModeClick();
}

void TfConnectionDialog::sbExpertModeClick() {
  const bool on = sbExpertMode->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{pnlUSB, lCOMBaudrate, cbCOMBaudrate, lWebPort, ieWebPort, lPort, iePort})
    w->setVisible(on);
  AlignLabels();
  // Recomputes the layout at once instead of waiting for the next layout event, so sizes are right
  // as soon as the mode has changed.
  if (auto* l = layout()) l->activate();
}

void TfConnectionDialog::AlignLabels() {
  // Hidden labels are measured too, so the fields do not move sideways when expert mode is
  // switched. With size hints of 90, 130 and 160 the label column of every panel becomes 160 wide.
  int width = 0;
  for (QLabel* l : {lCOM, lCOMBaudrate, lDeviceName, lSerialNumber, lUSBBaudRate, lIP, lPort, Label27, lWebPort})
    width = std::max(width, l->sizeHint().width());
  for (QFrame* panel : {pnlCOM, pnlUSB, pnlTCP, pnlDevice})
    if (auto* g = qobject_cast<QGridLayout*>(panel->layout())) g->setColumnMinimumWidth(1, width);
}

void TfConnectionDialog::showEvent(QShowEvent* event) {
  AlignLabels();  // a language file may have changed the texts
  QDialog::showEvent(event);
}

// sender() is the clicked button; if the slot is called directly it is null, and just the enabled
// states are refreshed.
void TfConnectionDialog::rbCOMClick() { UpdateGroups(sender()); }

// With rbUSB as sender, rbUSB is checked, the other two are unchecked, and the USB controls alone
// stay enabled of the three groups. The panels and radio buttons are never disabled, so another
// kind of link can still be chosen.
void TfConnectionDialog::UpdateGroups(QObject* sender) {
  for (QRadioButton* rb : {rbCOM, rbUSB, rbTCP})
    if (sender == rb) {
      rbCOM->setChecked(rb == rbCOM);
      rbUSB->setChecked(rb == rbUSB);
      rbTCP->setChecked(rb == rbTCP);
    }
  SetControlsEnabled({lCOM, lCOMBaudrate, cbCOM, bCOMRefresh, cbCOMBaudrate}, rbCOM->isChecked(), false);
  SetControlsEnabled({lDeviceName, lSerialNumber, lUSBBaudRate, cbDeviceName, eSerialNumber, bUSBRefresh, cbUSBBaudRate},
                     rbUSB->isChecked(), false);
  SetControlsEnabled({lIP, lPort, eIP, iePort}, rbTCP->isChecked(), false);
}

bool TfConnectionDialog::ExecuteDialog(int& address, int& webPort, bool& autoConnect, std::string& connectionString) {
  LoadValues(address, webPort, autoConnect, connectionString);
  // The USB panel is only visible in expert mode.
  if (rbUSB->isChecked() && !ExpertMode()) SetExpertMode(true);
  // On Cancel the function returns before StoreValues, so the caller's four variables keep their
  // values.
  if (exec() != QDialog::Accepted) return false;
  StoreValues(address, webPort, autoConnect, connectionString);
  return true;
}

void TfConnectionDialog::LoadValues(int address, int webPort, bool autoConnect, const std::string& connectionString) {
  // An address outside the list selects no row, and StoreValues then returns -1 unless the user
  // picks one.
  cbDevID->setCurrentIndex(address >= 0 && address < cbDevID->count() ? address : -1);
  ieWebPort->SetValue(webPort);
  chbAutoConnect->setChecked(autoConnect);
  // Upper case makes the comparison independent of how the provider is written: "tcp_client"
  // selects Ethernet.
  const QString provider = QString::fromStdString(GetConnectionValue(connectionString, "provider", "")).toUpper();
  if (provider == QLatin1String("FTD_USB")) {
    rbUSB->setChecked(true);
    // setChecked leaves the buttons on the other panels as they are; this call unchecks them and
    // switches the enabled groups.
    UpdateGroups(rbUSB);
    // Goes straight into the field without looking at the device list, so a stored number is kept
    // even when the converter is not plugged in.
    eSerialNumber->setText(QString::fromStdString(GetConnectionValue(connectionString, "serial_number", "")));
    SelectTextOrFirst(cbUSBBaudRate, QString::number(GetConnectionIntValue(connectionString, "baudrate", 115200)));
  } else if (provider == QLatin1String("TCP_CLIENT")) {
    rbTCP->setChecked(true);
    UpdateGroups(rbTCP);
    eIP->setText(QString::fromStdString(GetConnectionValue(connectionString, "host", "")));
    iePort->SetValue(GetConnectionIntValue(connectionString, "port", 10001));
  } else {  // SERIAL_PORT, and whatever else names no link of ours
    rbCOM->setChecked(true);
    UpdateGroups(rbCOM);
    cbCOM->setCurrentIndex(FComPortList->IndexOfPort(GetConnectionIntValue(connectionString, "comport", 1)));
    SelectTextOrFirst(cbCOMBaudrate, QString::number(GetConnectionIntValue(connectionString, "baudrate", 9600)));
  }
}

// The string holds the keys of the chosen link alone; what the other panels show is dropped. COM 3
// at 9600 gives "provider=SERIAL_PORT;comport=3;baudrate=9600". UpdateGroups keeps one button
// checked, so the last branch means Ethernet.
void TfConnectionDialog::StoreValues(int& address, int& webPort, bool& autoConnect, std::string& connectionString) {
  // A number typed but not confirmed (OK by Enter or a click that took no focus).
  iePort->Validate();
  ieWebPort->Validate();
  address = cbDevID->currentIndex();
  webPort = ieWebPort->Value();
  autoConnect = chbAutoConnect->isChecked();
  QString cs;
  if (rbCOM->isChecked())
    cs = QStringLiteral("provider=SERIAL_PORT;comport=%1;baudrate=%2")
             .arg(FComPortList->PortAt(cbCOM->currentIndex()))
             .arg(cbCOMBaudrate->currentText());
  else if (rbUSB->isChecked())
    cs = QStringLiteral("provider=FTD_USB;serial_number=%1;baudrate=%2")
             .arg(eSerialNumber->text(), cbUSBBaudRate->currentText());
  else
    cs = QStringLiteral("provider=TCP_CLIENT;host=%1;port=%2").arg(eIP->text()).arg(iePort->Value());
  connectionString = cs.toStdString();
}

bool TfConnectionDialog::IsComPortPresent(int port) const {
  switch (FComPortScanner->GetState(port)) {
    case tarvo::app::cpsFree:
    case tarvo::app::cpsBusy: return true;
    case tarvo::app::cpsAbsent: return false;
    default: {
      // The row has to hold this very port before it counts as present.
      const int i = FComPortList->IndexOfPort(port);
      return i >= 0 && FComPortList->PortAt(i) == port;
    }
  }
}

void TfConnectionDialog::AddComPort(int port, bool present) {
  // Ports outside the scan range are ignored. A port in range takes the same path as a scan
  // result, but the scanner's own state does not change, which is why IsComPortPresent also looks
  // at the list.
  if (port < tarvo::app::ComPortScanFirst || port > tarvo::app::ComPortScanLast) return;
  FComPortList->Update(port, present ? tarvo::app::cpsFree : tarvo::app::cpsAbsent);
}

void TfConnectionDialog::FormatComPort(int port, int state, QString& text) const {
  // The hidden label supplies the translated text, and "dialout", the group that owns serial
  // devices on many Linux systems, fills its %s.
  text = ComPortItemText(port, state, FComPortScanner->GetInfo(port),
                         FormatMessage(lMsgComPortNoPermission->text(), {QStringLiteral("dialout")}));
}

void TfConnectionDialog::bCOMRefreshClick() {
  FComPortScanner->Rescan();
  // The first results arrive as queued calls: let them in before choosing.
  QThread::msleep(50);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  if (cbCOM->count() > 0) cbCOM->setCurrentIndex(0);
}

void TfConnectionDialog::bUSBRefreshClick() {
  tarvo::comm::FillFTDIDeviceList(FUsbList);
  // Clearing the list and adding the first item both change the current index, which would call
  // cbDeviceNameChange in the middle of the refill. It is called once by hand at the end instead.
  const QSignalBlocker block(cbDeviceName);
  cbDeviceName->clear();
  // Items are added in the order of FUsbList, because cbDeviceNameChange uses the row as an index
  // into that vector.
  for (const auto& item : FUsbList) cbDeviceName->addItem(QString::fromStdString(item.Text));
  if (cbDeviceName->count() == 0) {
    // Removes the number of a device that is no longer found.
    eSerialNumber->clear();
    return;
  }
  cbDeviceName->setCurrentIndex(0);
  cbDeviceNameChange();
}

void TfConnectionDialog::cbDeviceNameChange() {
  const int i = cbDeviceName->currentIndex();
  eSerialNumber->setText(i < 0 ? QString() : QString::fromStdString(tarvo::comm::GetFTDIListSerialNumber(FUsbList, i)));
}

void TfConnectionDialog::ShowMessage(const QString& text, bool error) {
  QMessageBox box(error ? QMessageBox::Warning : QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
  box.exec();
}

void TfConnectionDialog::bSetIDOverSNClick() {
  int address = 0, webPort = 0;
  bool autoConnect = false;
  std::string connectionString;
  // Takes the values as they stand in the controls into local variables, so the address is
  // assigned over the link chosen now, even before OK.
  StoreValues(address, webPort, autoConnect, connectionString);

  TRef<tarvo::comm::ICommunicationInterface> link;
  bool opened = false;
  // The lambda writes to locals by reference and the result is read right after the call, so the
  // call must not return before the work is done. An exception counts as a link that did not open.
  RunInBackground(this, [&] {
    try {
      opened = tarvo::comm::CreateCommunicationInterface(connectionString, link) && link && link->Open();
    } catch (...) {
      opened = false;
    }
  });
  // The link is closed on every path from here on.
  struct TCloser {
    TRef<tarvo::comm::ICommunicationInterface>& link;
    // Runs on failure to open, on a cancelled number dialog and after the final message.
    // Exceptions are swallowed because one that leaves a destructor ends the program.
    ~TCloser() {
      if (link) {
        try {
          link->Close(true);
        } catch (...) {
        }
      }
    }
  } closer{link};
  if (!opened) {
    ShowMessage(lMsgConnectionError->text(), true);
    return;
  }
  int deviceNumber = -1, serialNumber = 0;
  if (!FSerialNumberDialog->ExecuteSerialNumberDialog(deviceNumber, serialNumber)) return;

  bool done = false;
  RunInBackground(this, [&] {
    TRef<TKorvelStack> stack = MakeRef<TKorvelStack>();
    stack->SetCommunicationInterface(link);
    // The address travels as one byte, 49 as 0x31. The casts keep the low 16 bits of both numbers,
    // so 70000 would be sent as 4464.
    std::string data(1, static_cast<char>(address));
    data += WordToStrBin(static_cast<std::uint16_t>(deviceNumber));
    data += WordToStrBin(static_cast<std::uint16_t>(serialNumber));
    std::string reply;
    try {
      // The request goes to the universal address, and the two numbers in the data tell which
      // module is meant. The size is tested before byte 6 is read: a reply of 6 bytes fails, and
      // one of 7 passes when its last byte is 0 and the packet check succeeds.
      done = stack->Transact(KorvelAdrUniversal, 1, 1000, reply, data, 0xEB) && CheckPacket97(reply) == Korvel97Ok &&
             reply.size() > 6 && reply[6] == 0;
    } catch (...) {
      done = false;
    }
    // Detaches the link after success and failure alike, before the stack is released; the link
    // itself is closed later by closer.
    stack->SetCommunicationInterface(nullptr);
    stack->ReleaseTree();
  });
  // The numbers fill the placeholders in order: device 700, serial 12 and address 49 read "700/12"
  // and then "49".
  if (done)
    // Decimal, as the dialog's address field is.
    ShowMessage(FormatMessage(lMsgTarvoSetAddressOK->text(),
                              {QString::number(deviceNumber), QString::number(serialNumber), QString::number(address)}),
                false);
  else
    ShowMessage(FormatMessage(lMsgTarvoSetAddressError->text(), {QString::number(deviceNumber), QString::number(serialNumber)}),
                true);
}
