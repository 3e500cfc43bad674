// The window never waits for the module: the main window with its embedded browser on
// a virtual display, a heartbeat timer on the window's thread that records its own
// lateness, while the window connects to an address that never answers the handshake
// and to a module that stays silent; Cancel during such an attempt, and closing the
// window during one. The longest stall and the times go to standard output and to
// build/desktop-screens/desktop-figures.txt.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include "app/uAppSettings.h"
#include "core/uCore_TarvoFX.h"
#include "sim/uSimServer.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/ui/uUiTestSupport.h"
#include "ui/desktop/uWebEngineBrowser.h"
#include "ui/ufCILog.h"
#include "ui/ufConnectionDialog.h"
#include "ui/ufLog.h"
#include "ui/ufMain.h"
#include "ui/ufSNDialog.h"

using namespace tarvo::app;

namespace {

// A 10 ms timer on the window's thread; its lateness is how long the thread was busy.
class THeartbeat {
 public:
  THeartbeat() {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(IntervalMs);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const qint64 now = FClock.elapsed();
      FLongest = std::max(FLongest, now - FLast - IntervalMs);
      FLast = now;
    });
    FClock.start();
    FTimer.start();
  }
  void Reset() {
    FLast = FClock.elapsed();
    FLongest = 0;
  }
  qint64 LongestMs() const { return FLongest; }

  static constexpr int IntervalMs = 10;

 private:
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = 0;
  qint64 FLongest = 0;
};

void Figure(const QString& line) {
  QDir().mkpath(TARVO_DESKTOP_SCREENS_DIR);
  QFile f(QString(TARVO_DESKTOP_SCREENS_DIR) + "/desktop-figures.txt");
  if (f.open(QIODevice::Append | QIODevice::Text)) f.write((line + "\n").toUtf8());
  qInfo("%s", qPrintable(line));
}

// The program's windows in their start-up order, on a settings file of their own.
struct TWindows {
  explicit TWindows(const QString& config) {
    TfMainOptions options;
    options.WebFolder = TARVO_SOURCE_DIR "/Web";
    options.Settings = {config.toStdString(), config.toStdString()};
    Main = std::make_unique<TfMain>(new TWebEngineBrowser, options);
    ComLog = std::make_unique<TfComLog>(Main->Controller().ComLog());
    SerialNumber = std::make_unique<TfSerialNumberDialog>();
    Dialog = std::make_unique<TfConnectionDialog>(Main.get(), SerialNumber.get());
    CiLog = std::make_unique<TfCiLog>(nullptr, std::make_unique<TCiLogModel>(false));
    Main->SetWindows(Dialog.get(), ComLog.get(), CiLog.get());
    Main->LoadSettings();
    Main->show();
  }
  ~TWindows() {
    CiLog.reset();
    Dialog.reset();
    SerialNumber.reset();
    ComLog.reset();
    Main.reset();
  }
  void Connect(const std::string& connectionString) {
    Main->Post([connectionString](TMainController& c) { c.ConnectFromDialog(connectionString, 49, 0, false); });
  }
  std::unique_ptr<TfMain> Main;
  std::unique_ptr<TfComLog> ComLog;
  std::unique_ptr<TfSerialNumberDialog> SerialNumber;
  std::unique_ptr<TfConnectionDialog> Dialog;
  std::unique_ptr<TfCiLog> CiLog;
};

// An address whose handshake never completes (the accept queue of its listener is full).
std::string NeverAnswers(const tarvo::comm::test::TStalledListener& stalled, const char* host) {
  return std::string("provider=TCP_CLIENT;host=") + host + ";port=" + std::to_string(stalled.Port()) +
         ";ConnectionTimeout=5000";
}

}  // namespace

class TWindowStallTest : public QObject {
  Q_OBJECT
  QTemporaryDir FDir;
  QString Config() const { return FDir.filePath("config.xml"); }
  // The window shown, an attempt started that waits (Cancel offered), well into its wait.
  void StartWaitingAttempt(TWindows& w, const std::string& connectionString) {
    QVERIFY(QTest::qWaitForWindowExposed(w.Main.get()));
    w.Connect(connectionString);
    QVERIFY(WaitFor([&] { return w.Main->bCancelConnect->isVisible(); }));
    QTest::qWait(300);
  }

 private slots:
  void initTestCase() {
    TAppSettings s;
    s.WebPort = 0;
    s.Language = 'e';
    std::string error;
    QVERIFY2(WriteSettingsFile(Config().toStdString(), s, error), error.c_str());
  }

  // The whole attempt, from the dialog's OK to its message, with the window's thread free.
  void ConnectingNeverStallsTheWindow() {
    tarvo::comm::test::TStalledListener stalled("127.0.0.215");
    TSimServerOptions options;
    options.Host = "127.0.0.216";
    TSimServer silent(TSimModelConfig{}, options);
    std::string error;
    QVERIFY2(silent.Start(error), error.c_str());
    silent.Module().ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
    const std::string silentModule =
        "provider=TCP_CLIENT;host=127.0.0.216;port=" + std::to_string(silent.Port()) + ";ConnectionTimeout=5000";

    TWindows w(Config());
    QVERIFY(QTest::qWaitForWindowExposed(w.Main.get()));
    THeartbeat heartbeat;
    QTest::qWait(500);  // the browser's start is not what is measured
    struct TRow {
      const char* Name;
      std::string ConnectionString;
      const char* Message;  // the message the attempt ends with
    };
    const TRow rows[] = {
        {"an address that never answers", NeverAnswers(stalled, "127.0.0.215"), "Could not open the connection!"},
        {"a silent module", silentModule, "Could not establish communication with the Tarvo module!"},
    };
    for (const TRow& row : rows) {
      QString text;
      auto answered = AnswerMessageBox(&text);
      QElapsedTimer attempt;
      attempt.start();
      heartbeat.Reset();
      w.Connect(row.ConnectionString);
      QVERIFY2(WaitFor([&] { return *answered; }, 30000), row.Name);
      const qint64 longest = heartbeat.LongestMs();
      Figure(QString("window stall while connecting to %1: longest %2 ms over the %3 ms attempt")
                 .arg(row.Name)
                 .arg(longest)
                 .arg(attempt.elapsed()));
      QCOMPARE(text.section('\n', 0, 0), QString(row.Message));
      // The target is 50 ms; a loaded machine gets room, a window that waits for the
      // module (seconds) none.
      QVERIFY2(longest <= 500, qPrintable(QString("%1: %2 ms").arg(row.Name).arg(longest)));
    }
  }

  // Cancel ends the attempt at once: the link closed, the window offline.
  void CancelEndsTheAttempt() {
    tarvo::comm::test::TStalledListener stalled("127.0.0.217");
    TWindows w(Config());
    StartWaitingAttempt(w, NeverAnswers(stalled, "127.0.0.217"));
    if (QTest::currentTestFailed()) return;
    QElapsedTimer cancel;
    cancel.start();
    QTest::mouseClick(w.Main->bCancelConnect, Qt::LeftButton);
    QVERIFY(WaitFor(
        [&] {
          return w.Main->Controller().LinkState() == TLinkState::Offline && !w.Main->Core().TarvoManager()->IsConnected() &&
                 !w.Main->Connecting();
        },
        5000));
    const qint64 ms = cancel.elapsed();
    Figure(QString("Cancel to offline: %1 ms").arg(ms));
    QVERIFY2(ms <= 500, qPrintable(QString("%1 ms").arg(ms)));  // target 200 ms
    QVERIFY(w.Main->lblConnect->isVisible());
    QTest::qWait(200);
    QVERIFY(QApplication::activeModalWidget() == nullptr);  // cancelled: nothing to report
  }

  // Closing the window while an attempt waits: it closes at once and saves.
  void ClosingDuringAnAttempt() {
    tarvo::comm::test::TStalledListener stalled("127.0.0.218");
    TWindows w(Config());
    StartWaitingAttempt(w, NeverAnswers(stalled, "127.0.0.218"));
    if (QTest::currentTestFailed()) return;
    QFile::remove(Config());
    QElapsedTimer close;
    close.start();
    w.Main->close();
    const qint64 ms = close.elapsed();
    Figure(QString("closing the window during an attempt: %1 ms").arg(ms));
    QVERIFY2(ms <= 1000, qPrintable(QString("%1 ms").arg(ms)));
    TAppSettings saved;
    QVERIFY(ReadSettingsFile(Config().toStdString(), saved));
    QCOMPARE(saved.ConnectionString, NeverAnswers(stalled, "127.0.0.218"));
    QCOMPARE(saved.Language, 'e');
  }
};

int main(int argc, char** argv) {
  // As the program itself starts Qt WebEngine.
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  TWebEngineBrowser::PrepareProcess();
  QApplication app(argc, argv);
  TWindowStallTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "uWindowStall_test.moc"
