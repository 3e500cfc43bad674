// The main window as a person meets it, offscreen, with a stand-in browser: the
// panels per connection state against the simulated module, messages from the hidden
// labels in the current language, the flags, the debug panel, the Backspace check,
// page scripts for I/O changes, and config.xml written when the window closes.
// Screenshots of each state go to build/desktop-screens/.
#include "ui/ufMain.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <QRegularExpression>

#include <atomic>
#include <memory>

#include "app/uAppSettings.h"
#include "protocol/uKorvel97.h"
#include "core/uCore_DataManager.h"
#include "core/uCore_TarvoFX.h"
#include "sim/uSimServer.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/ui/uFakeBrowser.h"
#include "tests/ui/uUiTestSupport.h"
#include "ui/ufCILog.h"
#include "ui/uComboBoxKorvelAddress.h"
#include "ui/ufConnectionDialog.h"
#include "ui/ufLog.h"

using namespace tarvo::app;

namespace {

void Screenshot(QWidget* w, const char* name) {
  QDir().mkpath(TARVO_DESKTOP_SCREENS_DIR);
  // offscreen-*.png in the suite; xcb-*.png when run on a virtual display by hand.
  w->grab().save(QString(TARVO_DESKTOP_SCREENS_DIR) + "/" + QGuiApplication::platformName() + "-" + name + ".png");
}

// The window with its fellow windows, on a settings file of its own.
struct TWindow {
  explicit TWindow(const QString& config) {
    TfMainOptions options;
    options.WebFolder = TARVO_SOURCE_DIR "/Web";
    options.Settings = {config.toStdString(), config.toStdString()};
    Browser = new TFakeBrowser;
    Main = std::make_unique<TfMain>(Browser, options);
    ComLog = std::make_unique<TfComLog>(Main->Controller().ComLog());
    Dialog = std::make_unique<TfConnectionDialog>(Main.get());
    CiLog = std::make_unique<TfCiLog>(nullptr, std::make_unique<TCiLogModel>(false));
    Main->SetWindows(Dialog.get(), ComLog.get(), CiLog.get());
    Main->resize(900, 600);
  }
  ~TWindow() {
    CiLog.reset();
    Dialog.reset();
    ComLog.reset();
    Main.reset();
  }
  bool Online() const {
    return Main->Controller().LinkState() == TLinkState::Online && Browser->Location().endsWith("/index.html");
  }
  TFakeBrowser* Browser;
  std::unique_ptr<TfMain> Main;
  std::unique_ptr<TfComLog> ComLog;
  std::unique_ptr<TfConnectionDialog> Dialog;
  std::unique_ptr<TfCiLog> CiLog;
};

void WriteConfig(const QString& path, const std::string& connectionString, bool autoConnect, char language = 'c') {
  TAppSettings s;
  s.ConnectionString = connectionString;
  s.Adr = TSimModelConfig().Address;
  s.WebPort = 0;  // a free port
  s.AutoConnect = autoConnect;
  s.Language = language;
  std::string error;
  QVERIFY2(WriteSettingsFile(path.toStdString(), s, error), error.c_str());
}

std::string SimConnection(TSimServer& sim) {
  return "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(sim.Port()) + ";ConnectionTimeout=2000";
}

// Runs f on the window's controller thread and waits for it, the event loop running.
template <class F>
void OnController(TfMain& main, F f) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  main.Post([&f, done](TMainController& c) {
    f(c);
    *done = true;
  });
  QVERIFY(WaitFor([&] { return done->load(); }, 20000));
}

// Nothing listens there, and nothing on its setup port either.
const std::string Refused = "provider=TCP_CLIENT;host=127.0.0.213;port=1;ConnectionTimeout=2000";

}  // namespace

class TMainWindowTest : public QObject {
  Q_OBJECT
  QTemporaryDir Dir;
  QString Config() const { return Dir.filePath("config.xml"); }

 private slots:
  void StartsOfflineWithTheConnectPanel() {
    TWindow w(Dir.filePath("none.xml"));
    w.Main->LoadSettings();
    w.Main->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.Main.get()));
    QVERIFY(WaitFor([&] { return w.Main->windowTitle() == "Tarvo FX ver. " + TfMain::FileVersion(); }));
    QVERIFY(QRegularExpression(R"(^\d+\.\d+\.\d+\.\d+$)").match(TfMain::FileVersion()).hasMatch());
    QCOMPARE(w.Browser->Navigations.value(0), QString(TARVO_SOURCE_DIR "/Web/Background.html"));
    QVERIFY(w.Main->pnlConnect->isVisible());
    QVERIFY(!w.Main->pnlReconnection->isVisible());
    QVERIFY(!w.Main->pDebug->isVisible());
    QVERIFY(!w.Main->pMessages->isVisible());
    QCOMPARE(w.Main->lblConnect->text(), QString::fromUtf8("Připojit Tarvo"));
    // Centred in the window, the flags and the settings icon at the top right.
    const QRect panel = w.Main->pnlConnect->geometry();
    QVERIFY(std::abs(panel.center().x() - w.Main->width() / 2) <= 1);
    QVERIFY(std::abs(panel.center().y() - w.Main->height() / 2) <= 1);
    const QPoint icon = w.Main->pnlSettings->mapTo(w.Main.get(), QPoint(0, 0));
    QVERIFY(icon.x() > w.Main->width() - 60 && icon.y() < 10);
    QVERIFY(w.Main->pEnglish->mapTo(w.Main.get(), QPoint(0, 0)).x() < icon.x());
    // The hover colour while the mouse is over the caption.
    QCOMPARE(w.Main->shpConnect->Fill(), TfMain::ConnectFill);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(w.Main->lblConnect, &enter);
    QCOMPARE(w.Main->shpConnect->Fill(), TfMain::ConnectHoverFill);
    Screenshot(w.Main.get(), "offline-hover");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w.Main->lblConnect, &leave);
    QCOMPARE(w.Main->shpConnect->Fill(), TfMain::ConnectFill);
    Screenshot(w.Main.get(), "offline");
    // Without a settings file the dialog offers address 49, the settings' default.
    int offered = -1;
    auto shown = WhenModal([&](QWidget* dialog) {
      if (auto* d = qobject_cast<TfConnectionDialog*>(dialog)) offered = d->cbDevID->currentIndex();
      dialog->close();
    });
    QTest::mouseClick(w.Main->lblConnect, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return *shown; }));
    QCOMPARE(offered, 49);
  }

  void MessagesSpeakTheLabelsLanguage() {
    WriteConfig(Config(), Refused, true);
    TWindow w(Config());
    QString text;
    auto answered = AnswerMessageBox(&text);
    w.Main->LoadSettings();
    w.Main->show();
    QVERIFY(WaitFor([&] { return *answered; }, 15000));
    // The label's text, and under it why: the module refused and its setup port is silent.
    QCOMPARE(text.section('\n', 0, 0), w.Main->lMsgConnectionError->text());
    QCOMPARE(text.section('\n', 0, 0), QString::fromUtf8("Nepodařilo se otevřít spojení!"));
    QVERIFY(text.section('\n', 1).contains(QString::fromUtf8("nastavovacím portu 9999")));
    QVERIFY(WaitFor([] { return QApplication::overrideCursor() == nullptr; }, 2000));  // busy cursor back
    QVERIFY(w.Main->pnlConnect->isVisible());

    // English: the language file's captions, and the messages with them.
    QTest::mouseClick(w.Main->iEnglish, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return w.Main->lblConnect->text() == QString("Connect Tarvo"); }));
    QCOMPARE(w.Main->Core().DataManager()->Language.load(), 'e');
    QCOMPARE(w.Main->mniConnect->text(), QString("Connect"));
    QCOMPARE(w.Browser->Refreshes, 0);  // the background page needs no refresh
    QCOMPARE(w.Main->windowTitle(), "Tarvo FX ver. " + TfMain::FileVersion());
    // The connect overlay opens the dialog; OK connects with its values.
    auto dialogDone = WhenModal([](QWidget* dialog) {
      if (auto* d = qobject_cast<TfConnectionDialog*>(dialog)) d->bOK->click();
    });
    text.clear();
    answered = AnswerMessageBox(&text, w.Dialog.get());
    QTest::mouseClick(w.Main->lblConnect, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return *dialogDone; }));
    QVERIFY(WaitFor([&] { return *answered; }, 15000));
    QCOMPARE(text.section('\n', 0, 0), w.Main->lMsgConnectionError->text());
    QCOMPARE(text.section('\n', 0, 0), QString("Could not open the connection!"));
    QVERIFY(text.section('\n', 1).contains("setup port 9999"));
    QVERIFY(QApplication::overrideCursor() == nullptr);

    // A module that opens but stays silent.
    TSimServer silent;
    std::string error;
    QVERIFY2(silent.Start(error), error.c_str());
    TSimFaults faults;
    faults.Silent.Remaining = SimFaultAlways;
    silent.Module().SetFaults(faults);
    text.clear();
    answered = AnswerMessageBox(&text);
    w.Main->Post([&](TMainController& c) { c.ConnectDevice(SimConnection(silent), TSimModelConfig().Address, 0); });
    QVERIFY(WaitFor([&] { return *answered; }, 15000));
    QCOMPARE(text, w.Main->lMsgTarvoError->text());
    QVERIFY(text.contains("Tarvo"));
  }

  void FlagsAndDebugPanel() {
    TWindow w(Dir.filePath("none.xml"));
    w.Main->LoadSettings();
    w.Main->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.Main.get()));
    QCOMPARE(w.Main->Core().DataManager()->Language.load(), 'c');
    QTest::mouseClick(w.Main->iEnglish, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return w.Main->lblConnect->text() == QString("Connect Tarvo"); }));
    QCOMPARE(w.Main->Core().DataManager()->Language.load(), 'e');
    QTest::mouseClick(w.Main->iCzech, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return w.Main->lblConnect->text() == QString::fromUtf8("Připojit Tarvo"); }));
    QCOMPARE(w.Main->Core().DataManager()->Language.load(), 'c');

    // A plain click opens the menu; Ctrl + double click toggles the debug panel.
    QTest::mouseClick(w.Main->imgSettings, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return w.Main->pmSettings->isVisible(); }, 2000));
    QCOMPARE(w.Main->pmSettings->actions().size(), 4);  // with a separator before Ukončit
    w.Main->pmSettings->close();
    QTest::mouseDClick(w.Main->imgSettings, Qt::LeftButton);
    QVERIFY(!w.Main->pDebug->isVisible());
    w.Main->pmSettings->close();
    QTest::mouseDClick(w.Main->imgSettings, Qt::LeftButton, Qt::ControlModifier);
    QVERIFY(w.Main->pDebug->isVisible());
    for (const char* caption : {"Web Log", "CI Log", "Disconnect", "Resource", "Language", "External JS"})
      QVERIFY2(w.Main->pDebug->findChildren<QPushButton*>().end() !=
                   std::find_if(w.Main->pDebug->findChildren<QPushButton*>().begin(),
                                w.Main->pDebug->findChildren<QPushButton*>().end(),
                                [&](QPushButton* b) { return b->text() == caption && b->isVisible(); }),
               caption);
    Screenshot(w.Main.get(), "debug-panel");
    QTest::mouseClick(w.Main->sbExternalJS, Qt::LeftButton);
    QVERIFY(w.Main->Controller().WebContext().ExternalJS.load());
    QTest::mouseClick(w.Main->sbExternalJS, Qt::LeftButton);
    QVERIFY(!w.Main->Controller().WebContext().ExternalJS.load());
    QTest::mouseClick(w.Main->bWebLog, Qt::LeftButton);
    QVERIFY(w.ComLog->isVisible());
    QTest::mouseClick(w.Main->bCILog, Qt::LeftButton);
    QVERIFY(w.CiLog->isVisible());
    QTest::mouseDClick(w.Main->imgSettings, Qt::LeftButton, Qt::ControlModifier);
    QVERIFY(!w.Main->pDebug->isVisible());
    // Closing the main window closes the log windows too.
    w.Main->close();
    QVERIFY(!w.ComLog->isVisible());
    QVERIFY(!w.CiLog->isVisible());
  }

  // "Resource" while offline: the scripts are exported from a server started on a
  // free port for it, which stops again afterwards.
  void ResourceExportsTheScriptsWhileOffline() {
    TWindow w(Dir.filePath("none.xml"));
    w.Main->LoadSettings();
    w.Main->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.Main.get()));
    w.Main->ToggleDebug();
    QTemporaryDir work;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    QTest::mouseClick(w.Main->bResource, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return QFile::exists(work.filePath("ResourceJS.cpp")) || QApplication::activeModalWidget(); },
                    15000));
    QDir::setCurrent(before);
    QVERIFY(QApplication::activeModalWidget() == nullptr);  // no message: the export worked
    QFile out(work.filePath("ResourceJS.cpp"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QVERIFY(out.readAll().contains("main.js"));
    bool active = true;
    int port = 0;
    OnController(*w.Main, [&](TMainController& c) {
      active = c.Server().GetActive();
      port = c.Server().GetDefaultPort();
    });
    QVERIFY(!active);
    QCOMPARE(port, 8080);
  }

  // While an attempt runs the connect overlay says so and offers Cancel; Cancel goes
  // offline without a message, and the overlay is the ordinary one again.
  void ConnectingOffersCancel() {
    tarvo::comm::test::TStalledListener stalled("127.0.0.214");
    TWindow w(Dir.filePath("none.xml"));
    w.Main->LoadSettings();
    w.Main->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.Main.get()));
    const std::string never = "provider=TCP_CLIENT;host=127.0.0.214;port=" + std::to_string(stalled.Port()) +
                              ";ConnectionTimeout=5000";
    w.Main->Post([&](TMainController& c) { c.ConnectFromDialog(never, 49, 0, false); });
    QVERIFY(WaitFor([&] { return w.Main->bCancelConnect->isVisible(); }));
    QVERIFY(w.Main->lblConnecting->isVisible());
    QVERIFY(!w.Main->lblConnect->isVisible());
    QCOMPARE(w.Main->Controller().LinkState(), TLinkState::Connecting);
    Screenshot(w.Main.get(), "connecting");
    QTest::mouseClick(w.Main->bCancelConnect, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return w.Main->Controller().LinkState() == TLinkState::Offline && !w.Main->Connecting(); }, 2000));
    QVERIFY(w.Main->lblConnect->isVisible());
    QVERIFY(!w.Main->bCancelConnect->isVisible());
    QVERIFY(w.Main->pnlConnect->isVisible());
    QVERIFY(!w.Main->Core().TarvoManager()->IsConnected());
    QTest::qWait(200);
    QVERIFY(QApplication::activeModalWidget() == nullptr);  // cancelled: nothing to report
    QVERIFY(WaitFor([] { return QApplication::overrideCursor() == nullptr; }, 2000));
  }

  void OnlineLostAndBackWithTheModule() {
    TSimModelConfig usb;
    usb.Connection = "USB";  // an Ethernet module's configuration read wants its setup menu too
    TSimServer sim(usb);
    std::string error;
    QVERIFY2(sim.Start(error), error.c_str());
    WriteConfig(Config(), SimConnection(sim), true);
    TWindow w(Config());
    w.Main->LoadSettings();
    w.Main->show();
    QVERIFY(WaitFor([&] { return w.Online(); }, 15000));
    QVERIFY(w.Browser->Location().startsWith("http://localhost:"));
    QVERIFY(!w.Main->pnlConnect->isVisible());
    QVERIFY(!w.Main->pnlReconnection->isVisible());
    Screenshot(w.Main.get(), "online");

    // An input change of the module reaches the page as TarvoFxSet.
    auto& data = *w.Main->Core().DataManager();
    QVERIFY(WaitFor([&] {
      TReadGuard<tarvo::core::TDataManager> guard(data);
      return data.Configuration.Valid;
    }, 15000));
    // The first reading reports every input unchanged; the change must come after it.
    QVERIFY(WaitFor([&] { return data.Fresh->InputErrorCount() == 0; }, 15000));
    QVERIFY(sim.Module().SetInput(3, true));
    QVERIFY(WaitFor([&] { return w.Browser->Scripts.filter(QRegularExpression(R"(^TarvoFxSet\(0,2,true,\d+\)$)")).size() == 1; },
                    10000));

    // The flags refresh the module page.
    QTest::mouseClick(w.Main->iEnglish, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return w.Browser->Refreshes == 1; }));

    // Backspace alone changes nothing; the browser back on the background page goes offline.
    QTest::keyClick(w.Browser, Qt::Key_Backspace);
    QTest::qWait(400);
    QVERIFY(w.Online());
    w.Browser->GoBackTo("file://" TARVO_SOURCE_DIR "/Web/Background.html");
    QVERIFY(WaitFor([&] { return w.Main->pnlConnect->isVisible(); }, 5000));
    QVERIFY(WaitFor([&] { return w.Main->Controller().LinkState() == TLinkState::Offline; }));
    bool active = true;
    OnController(*w.Main, [&](TMainController& c) { active = c.Server().GetActive(); });
    QVERIFY(!active);

    // Connected again; then the module goes away: the reconnection panel.
    w.Main->Post([&](TMainController& c) { c.ConnectDevice(SimConnection(sim), TSimModelConfig().Address, 0); });
    QVERIFY(WaitFor([&] { return w.Online(); }, 15000));
    sim.Stop();
    QVERIFY(WaitFor([&] { return w.Main->pnlReconnection->isVisible(); }, 20000));
    QVERIFY(w.Browser->Location().toLower().contains("background.html"));
    QVERIFY(!w.Main->pnlConnect->isVisible());
    Screenshot(w.Main.get(), "reconnection");

    // Closing writes config.xml with the language chosen.
    QFile::remove(Config());
    w.Main->close();
    TAppSettings saved;
    QVERIFY(ReadSettingsFile(Config().toStdString(), saved));
    QCOMPARE(saved.Language, 'e');
    QCOMPARE(saved.ConnectionString, SimConnection(sim));
    QVERIFY(saved.AutoConnect);
  }

  void LogWindowsScreenshots() {
    TComLogModel model;
    TfComLog comLog(model);
    model.AddQuery("/fresh.xml");
    model.AddQuery("/set.xml?type=1&o=2&v=1");
    model.SetDataIn("type=1&o=2&v=1");
    model.SetDataOut("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><result r=\"0\"/>");
    comLog.show();
    QVERIFY(WaitFor([&] { return !comLog.mDataOut->toPlainText().isEmpty(); }, 5000));
    Screenshot(&comLog, "web-log");
    TfCiLog ciLog(nullptr, std::make_unique<TCiLogModel>(false));
    ciLog.ShowFor("");
    ciLog.Model().CaptureFrom("l", BuildPacket97(0x31, 1, 0xF3), CiLogSent);
    ciLog.Model().CaptureFrom("l", BuildPacket97(0x31, 1, 0x00, "TARVO 3.30"), CiLogReceived);
    ciLog.Model().CaptureFrom("l", BuildPacket97(0x31, 2, 0x30), CiLogSent);
    ciLog.Model().CaptureFrom("l", BuildPacket97(0x31, 2, 0x02), CiLogReceived);
    ciLog.Model().CaptureFrom("l", "xx", CiLogReceived);
    ciLog.Model().CaptureFrom("l", BuildPacket97(0x31, 3, 0x31), CiLogSent);
    QVERIFY(WaitFor([&] { return ciLog.reLog->document()->blockCount() >= 6; }, 5000));
    Screenshot(&ciLog, "ci-log");
  }
};

QTEST_MAIN(TMainWindowTest)
#include "ufMain_test.moc"
