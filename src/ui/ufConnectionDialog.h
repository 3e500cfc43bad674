#pragma once
// The connection dialog: how the program reaches the module (serial port, FTDI USB
// converter or Ethernet), the module's Korvel address, the local web port and the
// automatic connection at start; all turned into a connection string and read back
// from one. It also assigns a Korvel address to a module found by its product and
// serial numbers, through a short-lived link and protocol stack of its own.
//
// Usage (main window):
//   TfConnectionDialog dialog(mainWindow);
//   int adr = 49, web = 8080; bool autoConnect = false; std::string cs = "...";
//   if (dialog.ExecuteDialog(adr, web, autoConnect, cs)) connect(cs, adr, web);
//   dialog.AddComPort(3, true);           // settings file: COM 3 listed as present
//   dialog.IsComPortPresent(3);           // settings file: write COM 3 back?
//
// Controls carry the names the language files use (objectName).
// Thread rules: the GUI thread only; the address assignment's link work runs on a
// helper thread while the window stays responsive.

#include <QDialog>

#include <string>
#include <vector>

#include "comm/transports/uFTDIDeviceList.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TComboBoxKorvelAddress;
class TComPortScanner;
class TComPortStringList;
class TIntEdit;
class TfSerialNumberDialog;

class TfConnectionDialog : public QDialog {
  Q_OBJECT
 public:
  // SerialNumberDialog: the dialog that asks for the numbers (one is made when none).
  explicit TfConnectionDialog(QWidget* parent = nullptr, TfSerialNumberDialog* serialNumberDialog = nullptr);
  ~TfConnectionDialog() override;

  // Shows the dialog modally; on OK writes the four values back and returns true.
  bool ExecuteDialog(int& address, int& webPort, bool& autoConnect, std::string& connectionString);
  void LoadValues(int address, int webPort, bool autoConnect, const std::string& connectionString);
  void StoreValues(int& address, int& webPort, bool& autoConnect, std::string& connectionString);

  // True when the scanner found the port present (free or busy). A port the scanner
  // has not probed (no scan since start) counts as present while the list shows it,
  // so ports read from the settings survive a run without a scan.
  bool IsComPortPresent(int port) const;
  // Lists the port as present, or removes it when not present.
  void AddComPort(int port, bool present);

  bool ExpertMode() const;
  void SetExpertMode(bool on);

  TComPortScanner* ComPortScanner() const { return FComPortScanner; }
  TComPortStringList* ComPortList() const { return FComPortList; }
  TfSerialNumberDialog* SerialNumberDialog() const { return FSerialNumberDialog; }

  // Controls (names as in the language files).
  QFrame *pnlCOM, *pnlUSB, *pnlTCP, *pnlDevice, *pLanguage, *pnlDPIWidth, *pnlDPIHeight;
  QRadioButton *rbCOM, *rbUSB, *rbTCP;
  QLabel *lCOM, *lCOMBaudrate, *lDeviceName, *lSerialNumber, *lUSBBaudRate, *lIP, *lPort, *Label27, *lWebPort;
  QComboBox *cbCOM, *cbCOMBaudrate, *cbDeviceName, *cbUSBBaudRate;
  TComboBoxKorvelAddress* cbDevID;
  QPushButton *bCOMRefresh, *bUSBRefresh, *bSetIDOverSN, *sbExpertMode, *bOK, *bCancel;
  QLineEdit *eSerialNumber, *eIP;
  TIntEdit *iePort, *ieWebPort;
  QCheckBox* chbAutoConnect;
  QLabel *lMsgConnectionError, *lMsgTarvoSetAddressOK, *lMsgTarvoSetAddressError, *lMsgComPortNoPermission;
  QLabel *lMsgUniversalAddress, *lMsgSpecialAddress;  // the address list's notes of 254 and 255

 public slots:
  void rbCOMClick();
  void sbExpertModeClick();
  void bCOMRefreshClick();
  void bUSBRefreshClick();
  void cbDeviceNameChange();
  void bSetIDOverSNClick();

 private:
  void Build();
  void UpdateGroups(QObject* sender);
  void FormatComPort(int port, int state, QString& text) const;
  void ShowMessage(const QString& text, bool error);
  // One label column for all panels, wide enough for the current language.
  void AlignLabels();

 protected:
  void showEvent(QShowEvent* event) override;

 private:

  TComPortStringList* FComPortList = nullptr;
  TComPortScanner* FComPortScanner = nullptr;
  TfSerialNumberDialog* FSerialNumberDialog = nullptr;
  std::vector<tarvo::comm::TFTDIDeviceListItem> FUsbList;
};
