// The connection dialog as a person uses it: connection strings in and out, expert
// mode, and the address assignment by serial number against the simulated module.
#include "ui/ufConnectionDialog.h"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QStyledItemDelegate>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "sim/uSimServer.h"
#include "tests/ui/uUiTestSupport.h"
#include "ui/uComPortScanner.h"
#include "ui/uComboBoxKorvelAddress.h"
#include "ui/uIntEdit.h"
#include "ui/ufSNDialog.h"

namespace {

// Works the connection dialog through its own widgets and checks what it shows, stores and sends.
// Connection strings run through a table: each is loaded, compared with the visible page and
// stored again. The address tests talk to a simulated module over TCP on the local host and look
// at both the message and the module's state. Windows opened by a click run their own event loop,
// so the handler that answers them has to be set up before the click.
struct TStringCase {
  const char* Name;
  std::vector<int> Listed;  // COM ports in the list
  const char* In;
  const char* Page;         // "COM", "USB" or "TCP"
  const char* Shown;        // the page's main field: COM item, serial number or IP
  const char* Baud;         // the page's baud rate or data port
  const char* Out;          // StoreValues right after LoadValues
};

// Out may differ from In, since missing or unlisted values are replaced on the way. Baud rate
// 14400, for example, is not in the list, so the first entry, 110, is selected and then stored.
const TStringCase StringCases[] = {
    {"Ethernet without a port takes 10001", {1}, "provider=TCP_CLIENT;host=10.0.0.5", "TCP", "10.0.0.5", "10001",
     "provider=TCP_CLIENT;host=10.0.0.5;port=10001"},
    {"provider case does not matter", {}, "provider=tcp_client;host=192.168.7.9;port=4001", "TCP", "192.168.7.9", "4001",
     "provider=TCP_CLIENT;host=192.168.7.9;port=4001"},
    {"HID shows the serial page", {1, 3}, "provider=HID", "COM", "COM 1", "9600",
     "provider=SERIAL_PORT;comport=1;baudrate=9600"},
    {"no provider shows the serial page", {1}, "", "COM", "COM 1", "9600", "provider=SERIAL_PORT;comport=1;baudrate=9600"},
    {"COM 7 not listed selects COM 3 below it", {3, 9}, "provider=SERIAL_PORT;comport=7;baudrate=19200", "COM", "COM 3",
     "19200", "provider=SERIAL_PORT;comport=3;baudrate=19200"},
    {"a baud rate not listed selects the first", {2}, "provider=SERIAL_PORT;comport=2;baudrate=14400", "COM", "COM 2", "110",
     "provider=SERIAL_PORT;comport=2;baudrate=110"},
    {"no COM port selected gives comport 0", {5}, "provider=SERIAL_PORT;comport=1;baudrate=9600", "COM", "", "9600",
     "provider=SERIAL_PORT;comport=0;baudrate=9600"},
    {"USB keeps serial number and baud rate", {}, "provider=FTD_USB;serial_number=FT4XQ2;baudrate=9600", "USB", "FT4XQ2",
     "9600", "provider=FTD_USB;serial_number=FT4XQ2;baudrate=9600"},
    {"USB without a baud rate takes 115200", {}, "provider=FTD_USB;serial_number=A1", "USB", "A1", "115200",
     "provider=FTD_USB;serial_number=A1;baudrate=115200"},
};

}  // namespace

class TConnectionDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void ConnectionStringsInAndOut() {
    for (const TStringCase& c : StringCases) {
      TfConnectionDialog dialog;
      // The ports must be in the list before LoadValues, which selects among them: with 3 and 9
      // listed, a wanted COM 7 ends at COM 3.
      for (int p : c.Listed) dialog.AddComPort(p, true);
      dialog.LoadValues(65, 8080, true, c.In);
      const QString page = QString::fromUtf8(c.Page);
      QVERIFY2(dialog.rbCOM->isChecked() == (page == "COM"), c.Name);
      QVERIFY2(dialog.rbUSB->isChecked() == (page == "USB"), c.Name);
      QVERIFY2(dialog.rbTCP->isChecked() == (page == "TCP"), c.Name);
      // The groups of the other pages are disabled.
      QVERIFY2(dialog.cbCOM->isEnabled() == (page == "COM") && dialog.eIP->isEnabled() == (page == "TCP") &&
                   dialog.eSerialNumber->isEnabled() == (page == "USB"),
               c.Name);
      QString shown, baud;
      if (page == "COM") {
        shown = dialog.cbCOM->currentText();
        baud = dialog.cbCOMBaudrate->currentText();
      } else if (page == "USB") {
        shown = dialog.eSerialNumber->text();
        baud = dialog.cbUSBBaudRate->currentText();
      } else {
        shown = dialog.eIP->text();
        baud = dialog.iePort->text();
      }
      // This row removes the selection by hand, so its Shown text is not compared; storing must
      // then give comport=0.
      if (QString::fromUtf8(c.Name).startsWith("no COM port selected")) dialog.cbCOM->setCurrentIndex(-1);
      else QVERIFY2(shown == QString::fromUtf8(c.Shown), qPrintable(QStringLiteral("%1: %2").arg(c.Name, shown)));
      QVERIFY2(baud == QString::fromUtf8(c.Baud), qPrintable(QStringLiteral("%1: %2").arg(c.Name, baud)));
      int address = 0, webPort = 0;
      bool autoConnect = false;
      std::string out;
      dialog.StoreValues(address, webPort, autoConnect, out);
      QVERIFY2(out == c.Out, qPrintable(QStringLiteral("%1: %2").arg(c.Name, QString::fromStdString(out))));
      // Address, web port and auto connect are not part of the string and must come back unchanged
      // for every row.
      QCOMPARE(address, 65);
      QCOMPARE(webPort, 8080);
      QVERIFY(autoConnect);
    }
  }

  // Qt keeps radio buttons exclusive by itself only among children of one parent, so buttons on
  // separate panels need the dialog's help. Expert mode is on because the USB panel is hidden
  // without it.
  void RadioButtonsOnTheirPanelsStayExclusive() {
    TfConnectionDialog dialog;
    dialog.SetExpertMode(true);
    dialog.show();
    // Clicks 6 pixels from the left edge, on the round mark. The default, the middle of the
    // widget, can miss the part of a wide radio button that reacts.
    QTest::mouseClick(dialog.rbTCP, Qt::LeftButton, {}, QPoint(6, dialog.rbTCP->height() / 2));
    QVERIFY(dialog.rbTCP->isChecked() && !dialog.rbCOM->isChecked() && !dialog.rbUSB->isChecked());
    QVERIFY(dialog.eIP->isEnabled() && !dialog.cbCOM->isEnabled() && !dialog.bUSBRefresh->isEnabled());
    QTest::mouseClick(dialog.rbUSB, Qt::LeftButton, {}, QPoint(6, dialog.rbUSB->height() / 2));
    QVERIFY(dialog.rbUSB->isChecked() && !dialog.rbTCP->isChecked() && !dialog.rbCOM->isChecked());
    QVERIFY(dialog.bUSBRefresh->isEnabled() && !dialog.eIP->isEnabled());
    QTest::mouseClick(dialog.rbUSB, Qt::LeftButton, {}, QPoint(6, dialog.rbUSB->height() / 2));  // a second click keeps it checked
    QVERIFY(dialog.rbUSB->isChecked());
  }

  void ExpertModeShowsTheAdvancedFieldsAndUsbTurnsItOn() {
    TfConnectionDialog dialog;
    QVERIFY(!dialog.ExpertMode());
    dialog.show();
    // isVisible is true only inside a shown window, so these checks mean something only after
    // show().
    QVERIFY(!dialog.pnlUSB->isVisible() && !dialog.cbCOMBaudrate->isVisible() && !dialog.ieWebPort->isVisible() &&
            !dialog.iePort->isVisible());
    QTest::mouseClick(dialog.sbExpertMode, Qt::LeftButton);
    QVERIFY(dialog.pnlUSB->isVisible() && dialog.cbCOMBaudrate->isVisible() && dialog.ieWebPort->isVisible() &&
            dialog.iePort->isVisible());
    QTest::mouseClick(dialog.sbExpertMode, Qt::LeftButton);
    QVERIFY(!dialog.pnlUSB->isVisible());
    // ExecuteDialog shows the same dialog again, this time as a modal window, which is what
    // WhenModal looks for.
    dialog.hide();

    int address = 49, webPort = 8080;
    bool autoConnect = false;
    std::string cs = "provider=FTD_USB;serial_number=FT1;baudrate=115200";
    bool expertWhenShown = false;
    // Runs inside ExecuteDialog, while that call waits for the dialog to close, so the captured
    // locals are still alive.
    WhenModal([&](QWidget* w) {
      // The second click above switched expert mode off; loading a USB string has to switch it on
      // again, or the USB page would be out of sight.
      expertWhenShown = dialog.ExpertMode() && dialog.pnlUSB->isVisible();
      auto* d = static_cast<TfConnectionDialog*>(w);
      d->chbAutoConnect->setChecked(true);
      d->bOK->click();
    });
    QVERIFY(dialog.ExecuteDialog(address, webPort, autoConnect, cs));
    QVERIFY(expertWhenShown);
    QVERIFY(autoConnect);
    QCOMPARE(cs, std::string("provider=FTD_USB;serial_number=FT1;baudrate=115200"));

    WhenModal([&](QWidget* w) { static_cast<TfConnectionDialog*>(w)->bCancel->click(); });
    autoConnect = false;
    QVERIFY(!dialog.ExecuteDialog(address, webPort, autoConnect, cs));
    QVERIFY(!autoConnect);  // Cancel writes nothing back
  }

  void BaudListsShowTheCommonRatesInBold() {
    TfConnectionDialog dialog;
    // The yardstick: a plain delegate measures the same items with the same option, so a
    // difference in width can come only from the dialog's own delegate.
    QStyledItemDelegate plain;
    for (QComboBox* box : {dialog.cbCOMBaudrate, dialog.cbUSBBaudRate}) {
      QCOMPARE(box->count(), 10);
      QStyleOptionViewItem option;
      option.initFrom(box->view());
      for (int i = 0; i < box->count(); ++i) {
        // The size an item asks for follows the font it is drawn in.
        const QModelIndex index = box->model()->index(i, 0);
        const int width = box->itemDelegate()->sizeHint(option, index).width();
        const int plainWidth = plain.sizeHint(option, index).width();
        // Bold text is wider. Items 5 and 9 are 9600 and 115200; the others must measure exactly
        // as in the plain delegate.
        if (i == 5 || i == 9) QVERIFY2(width > plainWidth, qPrintable(box->itemText(i)));
        else QVERIFY2(width == plainWidth, qPrintable(box->itemText(i)));
      }
      QCOMPARE(box->itemText(5), QStringLiteral("9600"));
      QCOMPARE(box->itemText(9), QStringLiteral("115200"));
    }
    QCOMPARE(dialog.cbCOMBaudrate->currentText(), QStringLiteral("9600"));
    QCOMPARE(dialog.cbUSBBaudRate->currentText(), QStringLiteral("115200"));
    // One entry for each address from 0 to 255, so the index is the address itself; 49 is selected
    // at the start.
    QCOMPARE(dialog.cbDevID->count(), 256);
    QCOMPARE(dialog.cbDevID->currentIndex(), 49);
  }

  void AddressAssignedBySerialNumberReachesTheModule() {
    TSimServerOptions options;
    options.Host = "127.0.0.1";
    TSimModelConfig model;  // product 12, serial 345
    // Differs from the 49 to be assigned, so the address at the end proves that the module took
    // the change.
    model.Address = 7;
    TSimServer sim(model, options);
    std::string error;
    QVERIFY2(sim.Start(error), error.c_str());
    // From here on the log holds only what the dialog causes.
    sim.Module().ClearRequestLog();

    TfConnectionDialog dialog;
    dialog.LoadValues(49, 8080, false, "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(sim.Port()));
    dialog.show();
    QString message;
    // The connection dialog is passed as the exception, so the handler waits for the window that
    // asks for the numbers.
    auto numbersAsked = WhenModal(
        [&](QWidget* w) {
          auto* sn = qobject_cast<TfSerialNumberDialog*>(w);
          QVERIFY(sn);
          sn->ieDeviceNumber->SetValue(12);
          sn->ieSerialNumber->setText(QStringLiteral("345"));  // typed, not confirmed
          // Set up before OK is clicked, as the message may follow at once. The number window is
          // excepted because it is still the active modal window at this moment and would be
          // closed in place of the message box.
          AnswerMessageBox(&message, sn);
          sn->bOK->click();
        },
        &dialog);
    QTest::mouseClick(dialog.bSetIDOverSN, Qt::LeftButton);
    // Needs no waiting: the click returns only after the number window has been answered. The
    // result message may come later, so that one is awaited.
    QVERIFY(*numbersAsked);
    QVERIFY(WaitFor([&] { return !message.isEmpty(); }));
    QCOMPARE(message, QStringLiteral("Zařízení 12/345 byla nastavena adresa 49."));
    bool sent = false;
    for (const auto& r : sim.Module().RequestLog())
      if (r.Inst == 0xEB) {
        sent = true;
        // The request goes to 0xFE and not to 7, an address the dialog was never given; the module
        // recognises itself by its numbers.
        QCOMPARE(int(r.Adr), 0xFE);
        // 31 is the new address 49, 00 0c the product number 12 and 01 59 the serial number 345
        // (256 + 89), high byte first.
        QCOMPARE(QByteArray::fromStdString(r.Data).toHex(' '), QByteArray("31 00 0c 01 59"));
      }
    QVERIFY(sent);
    QCOMPARE(int(sim.Module().Snapshot().Address), 49);
    QVERIFY(WaitFor([&] { return sim.Module().PeerCount() == 0; }));  // the link was closed
    // The dialog must end up enabled, ready for another attempt.
    QVERIFY(dialog.isEnabled());
  }

  void SilentModuleOrWrongNumbersGiveTheErrorMessage() {
    TSimServerOptions options;
    options.Host = "127.0.0.1";
    TSimServer sim(TSimModelConfig{}, options);
    std::string error;
    QVERIFY2(sim.Start(error), error.c_str());
    // The module receives requests but answers none, so the dialog has to give up by itself and
    // report the module as not found.
    sim.Module().ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });

    TfConnectionDialog dialog;
    dialog.LoadValues(50, 8080, false, "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(sim.Port()));
    dialog.show();
    QString message;
    WhenModal(
        [&](QWidget* w) {
          auto* sn = static_cast<TfSerialNumberDialog*>(w);
          sn->ieDeviceNumber->SetValue(12);
          sn->ieSerialNumber->SetValue(345);
          AnswerMessageBox(&message, sn);
          sn->bOK->click();
        },
        &dialog);
    QTest::mouseClick(dialog.bSetIDOverSN, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return !message.isEmpty(); }));
    QCOMPARE(message, QStringLiteral("Zařízení 12/345 se nepodařilo nalézt!"));
    // Neither the failed attempt nor its message may leave a changed address behind.
    QCOMPARE(int(sim.Module().Snapshot().Address), int(TSimModelConfig{}.Address));

    // A module that answers, but not to these numbers, keeps quiet as well.
    sim.Module().ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = 0; });
    // Without this the wait below would end at once on the text of the first attempt.
    message.clear();
    WhenModal(
        [&](QWidget* w) {
          auto* sn = static_cast<TfSerialNumberDialog*>(w);
          QCOMPARE(sn->ieDeviceNumber->Value(), 12);  // the product number is remembered
          // One off from the module's 345: now silence means a wrong number, not a faulty module,
          // and the user gets the same message.
          sn->ieSerialNumber->SetValue(346);
          AnswerMessageBox(&message, sn);
          sn->bOK->click();
        },
        &dialog);
    QTest::mouseClick(dialog.bSetIDOverSN, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return !message.isEmpty(); }));
    QCOMPARE(message, QStringLiteral("Zařízení 12/346 se nepodařilo nalézt!"));
  }

  void LinkThatCannotOpenGivesTheConnectionError() {
    TSimServerOptions options;
    options.Host = "127.0.0.1";
    auto sim = std::make_unique<TSimServer>(TSimModelConfig{}, options);
    std::string error;
    QVERIFY2(sim->Start(error), error.c_str());
    // Read while the server still runs; a port that was just in use is a valid number with no
    // listener once the server is gone.
    const int port = sim->Port();
    sim.reset();  // nobody listens there now: the connection is refused
    TfConnectionDialog dialog;
    dialog.LoadValues(49, 8080, false, "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(port));
    dialog.show();
    QString message;
    // The first window after the click has to be the error. Had the numbers been asked for first,
    // this handler would close that window and leave the message empty, failing the comparison
    // below.
    auto answered = AnswerMessageBox(&message, &dialog);
    QTest::mouseClick(dialog.bSetIDOverSN, Qt::LeftButton);
    // The flag is set just before the text is stored, in the same timer call, so the message is
    // complete once the wait ends.
    QVERIFY(WaitFor([&] { return *answered; }));
    QCOMPARE(message, QStringLiteral("Nepodařilo se otevřít spojení!"));
    QVERIFY(dialog.isEnabled());
  }

  // An empty result must also clear the loaded OLD1; otherwise the dialog would go on showing a
  // converter that the refresh did not find.
  void UsbRefreshWithoutConvertersClearsTheSerialNumber() {
    TfConnectionDialog dialog;
    dialog.LoadValues(49, 80, false, "provider=FTD_USB;serial_number=OLD1");
    QTest::mouseClick(dialog.bUSBRefresh, Qt::LeftButton);  // no FTDI backend in the tests
    QCOMPARE(dialog.cbDeviceName->count(), 0);
    QCOMPARE(dialog.eSerialNumber->text(), QString());
  }
};

QTEST_MAIN(TConnectionDialogTest)
#include "ufConnectionDialog_test.moc"
