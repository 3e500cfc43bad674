// The connection dialog's USB page over the kernel driver's converter list (a fake
// sysfs tree): refresh lists the converters, choosing one shows its serial number.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdlib>

#include "tests/ftdi_standin/ftdi_fake_sysfs.h"
#include "ui/ufConnectionDialog.h"

// Puts two converters into a fake sysfs tree, clicks refresh and follows the choice from the
// device list to the serial number field and into the stored connection string. The tree and the
// backend variable must be set before the dialog first uses the converters.
class TConnectionDialogUsbTest : public QObject {
  Q_OBJECT
 private slots:
  void RefreshListsTheConvertersAndTheirSerialNumbers() {
    TFakeFTDISysfs sysfs;
    QVERIFY(sysfs.Ok());
    sysfs.AddPort("ttyUSB0", "FT4XQ2AB", "Tarvo USB RS485", "", 1);
    sysfs.AddPort("ttyUSB1", "A50285BI", "FT232R USB UART", "", 2);
    sysfs.Use();
    ::setenv("TARVO_FTDI_BACKEND", "sysfs", 1);  // chosen once, at the first use below

    TfConnectionDialog dialog;
    dialog.LoadValues(49, 8080, false, "provider=FTD_USB;serial_number=OLD;baudrate=9600");
    QTest::mouseClick(dialog.bUSBRefresh, Qt::LeftButton);
    QCOMPARE(dialog.cbDeviceName->count(), 2);
    QCOMPARE(dialog.cbDeviceName->currentIndex(), 0);
    const QString first = dialog.eSerialNumber->text();
    // Either converter may come first; the test relies on no list order.
    QVERIFY2(first == "FT4XQ2AB" || first == "A50285BI", qPrintable(first));
    dialog.cbDeviceName->setCurrentIndex(1);
    const QString second = dialog.eSerialNumber->text();
    QVERIFY(second != first && (second == "FT4XQ2AB" || second == "A50285BI"));
    // The name in the list must belong to the serial number shown, whichever converter came
    // second.
    QVERIFY(dialog.cbDeviceName->itemText(dialog.cbDeviceName->currentIndex()).contains(
        second == "A50285BI" ? "FT232R" : "Tarvo"));
    int address, web;
    bool autoConnect;
    std::string cs;
    dialog.StoreValues(address, web, autoConnect, cs);
    // The chosen serial number replaces OLD, while the loaded baud rate 9600 stays.
    QCOMPARE(QString::fromStdString(cs), QStringLiteral("provider=FTD_USB;serial_number=%1;baudrate=9600").arg(second));
  }
};

QTEST_MAIN(TConnectionDialogUsbTest)
#include "ufConnectionDialogUsb_test.moc"
