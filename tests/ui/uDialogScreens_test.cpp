// The dialogs in both languages as a person sees them: every text fits its control,
// and pictures of each state are written to the build folder (ui-screens/) to look at.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/support/uTestComPorts.h"
#include "tests/ui/uUiTestSupport.h"
#include "ui/uComPortScanner.h"
#include "ui/uComboBoxKorvelAddress.h"
#include "ui/uLanguage.h"
#include "ui/ufConnectionDialog.h"
#include "ui/ufSNDialog.h"

namespace {

// Texts cut off by their control, as "name: text".
QStringList Clipped(QWidget* window) {
  // Only named labels and buttons that would show when the window is shown count. A label 80 wide
  // whose text needs 95 is reported as "name (80 < 95)". The line gives widths even when it was
  // the height that fell short.
  QStringList out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->objectName().isEmpty()) continue;
    if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w)) continue;
    if (w->width() < w->sizeHint().width() || w->height() < w->minimumSizeHint().height())
      out << QStringLiteral("%1 (%2 < %3)").arg(w->objectName()).arg(w->width()).arg(w->sizeHint().width());
  }
  return out;
}

// A failed QVERIFY returns from Save alone: the test is marked failed, but the caller goes on with
// its next step.
void Save(QWidget* w, const QString& name) {
  QDir().mkpath(QStringLiteral(TARVO_SCREENS_DIR));
  QVERIFY(w->grab().save(QStringLiteral(TARVO_SCREENS_DIR "/") + name + QStringLiteral(".png")));
}

}  // namespace

class TDialogScreensTest : public QObject {
  Q_OBJECT
 private slots:
  void BothLanguagesFitAndArePictured() {
    TTestComPorts dev;
    dev.AddFree(1, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    dev.AddBusy(3);
    QVERIFY(dev.Ok());
    TfSerialNumberDialog sn;
    // The dialog is given the address of sn, so sn is declared first and destroyed last.
    TfConnectionDialog dialog(nullptr, &sn);
    dialog.LoadValues(65, 8080, true, "provider=SERIAL_PORT;comport=1;baudrate=115200");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(dialog.bCOMRefresh, Qt::LeftButton);
    // Refreshing fills the list over time: wait for one line per port added above and until the
    // second line has lost its "...", or the pictures would show a half-finished scan.
    QVERIFY(WaitFor([&] { return dialog.ComPortScanner()->AllProbed() && dialog.cbCOM->count() == 2 &&
                            !dialog.cbCOM->itemText(1).contains(QStringLiteral("...")); }));
    QTest::qWait(50);
    for (QChar letter : {QLatin1Char('c'), QLatin1Char('e')}) {
      const QString file = FindLanguageFile(letter);
      QVERIFY(!file.isEmpty());
      TLanguage::Instance().LoadFromFile(file);
      for (bool expert : {false, true}) {
        dialog.SetExpertMode(expert);
        // Another language or mode changes the room the controls need, so the window is resized
        // before measuring.
        dialog.adjustSize();
        QTest::qWait(20);
        const QStringList clipped = Clipped(&dialog);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(", ")));
        Save(&dialog, QStringLiteral("connection_%1%2").arg(letter).arg(expert ? "_expert" : ""));
      }
      // The loop above ends with expert mode on, and nothing here turns it off before this
      // picture.
      dialog.LoadValues(65, 8080, false, "provider=TCP_CLIENT;host=192.168.1.50;port=10001");
      Save(&dialog, QStringLiteral("connection_%1_ethernet").arg(letter));
      // The universal address: its note after the value in the closed list.
      dialog.cbDevID->setCurrentIndex(254);
      QVERIFY2(Clipped(&dialog).isEmpty(), qPrintable(Clipped(&dialog).join(", ")));
      Save(&dialog, QStringLiteral("connection_%1_address_254").arg(letter));
      // Puts the serial port back, so the next language starts from the same values.
      dialog.LoadValues(65, 8080, true, "provider=SERIAL_PORT;comport=1;baudrate=115200");

      sn.show();
      QVERIFY(QTest::qWaitForWindowExposed(&sn));
      QVERIFY2(Clipped(&sn).isEmpty(), qPrintable(Clipped(&sn).join(", ")));
      Save(&sn, QStringLiteral("serialnumber_%1").arg(letter));
      sn.hide();
    }
    // The open lists: COM ports with who they are, addresses in three parts.
    dialog.cbCOM->showPopup();
    QTest::qWait(50);
    // An open list is a window of its own, so that window is grabbed and not the dialog.
    Save(dialog.cbCOM->view()->window(), QStringLiteral("list_com"));
    dialog.cbCOM->hidePopup();
    // The list opens scrolled to its current line, so the picture shows the lines around 250 and
    // not the top.
    dialog.cbDevID->setCurrentIndex(250);
    dialog.cbDevID->showPopup();
    QTest::qWait(50);
    Save(dialog.cbDevID->view()->window(), QStringLiteral("list_address"));
    dialog.cbDevID->hidePopup();
  }
};

QTEST_MAIN(TDialogScreensTest)
#include "uDialogScreens_test.moc"
