// tarvofx: the Tarvo FX desktop program. One window shows the web interface of the
// program's own HTTP server in an embedded browser and runs the connection life
// cycle; --demo connects it to a simulated module in this process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/server/uDemoModule.h"
#include "app/uAppSettings.h"
#include "app/uDataFolders.h"
#include "app/uModbusStart.h"
#include "app/uMqttBridgeRunner.h"
#include "core/uCore_TarvoFX.h"
#include "foundation/uLog.h"
#include "history/uHistory.h"
#include "sim/uSimControl.h"
#include "ui/desktop/uWebEngineBrowser.h"
#include "ui/ufCILog.h"
#include "ui/ufConnectionDialog.h"
#include "ui/ufLog.h"
#include "ui/ufMain.h"
#include "ui/ufSNDialog.h"

namespace {

const char* const HelpText =
    "Usage: tarvofx [OPTIONS]\n"
    "Tarvo FX: monitor and drive a Tarvo digital I/O module in a window.\n"
    "\n"
    "  --config PATH  settings file (default $XDG_CONFIG_HOME/tarvofx/config.xml, else\n"
    "                 ~/.config/tarvofx/config.xml; ./config.xml is read while neither exists)\n"
    "  --demo         connect at start to a simulated module inside the program; lines on\n"
    "                 standard input are commands for it (\"input 3 1\", \"outputs\", \"help\")\n"
    "  --help         print this text and exit\n"
    "\n"
    "Qt's own options (for example -platform) are accepted as well.\n";

struct TCommandLine {
  std::optional<std::string> Config;
  bool Demo = false;
  bool Help = false;
};

// Our options are the ones with two dashes; the rest is left to Qt.
bool ParseCommandLine(int argc, char** argv, TCommandLine& out, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out.Help = true;
    } else if (arg == "--demo") {
      out.Demo = true;
    } else if (arg == "--config" || arg.rfind("--config=", 0) == 0) {
      std::string value;
      if (arg == "--config") {
        if (i + 1 >= argc) {
          error = "--config needs the path of the settings file";
          return false;
        }
        value = argv[++i];
      } else {
        value = arg.substr(9);
      }
      if (value.empty()) {
        error = "--config needs the path of the settings file";
        return false;
      }
      out.Config = value;
    } else if (arg.rfind("--", 0) == 0) {
      error = "unknown option " + arg + " (see tarvofx --help)";
      return false;
    }
  }
  return true;
}

// The installed icon when the desktop has it; a drawn one for development runs.
QIcon ProgramIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1F, 0x5F, 0xAE));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(26);
  p.setFont(font);
  p.drawText(pixmap.rect(), Qt::AlignCenter, "FX");
  p.end();
  return QIcon::fromTheme("tarvofx", QIcon(pixmap));
}

void ErrLine(const std::string& text) { std::fprintf(stderr, "tarvofx: %s\n", text.c_str()); }

// SIGINT and SIGTERM close the window as a person would, so the settings are saved.
int SignalPipe[2] = {-1, -1};
void OnStopSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  TCommandLine args;
  std::string error;
  if (!ParseCommandLine(argc, argv, args, error)) {
    ErrLine(error);
    return 2;
  }
  if (args.Help) {
    std::fputs(HelpText, stdout);
    return 0;
  }

  bool platformGiven = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  for (int i = 1; i < argc; ++i) platformGiven = platformGiven || std::strcmp(argv[i], "-platform") == 0;
  if (!platformGiven && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    ErrLine("no display to open the window on (DISPLAY and WAYLAND_DISPLAY are empty); on a machine without a "
            "window system use tarvofx-server");
    return 1;
  }

  // Qt WebEngine will not start as root with the browser's sandbox on.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    ErrLine("running as root: the embedded browser's sandbox is turned off (run as a normal user to keep it)");
  }
  SetLogSink(StderrLogSink());
  SetLogLevel(TLogLevel::Warning);
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) fails the settings save like a full disk.
  ::signal(SIGXFSZ, SIG_IGN);

  TWebEngineBrowser::PrepareProcess();
  QApplication app(argc, argv);
  QApplication::setApplicationName("tarvofx");
  QApplication::setDesktopFileName("tarvofx");
  QApplication::setWindowIcon(ProgramIcon());

  const std::string webFolder = tarvo::app::FindWebFolder();
  if (webFolder.empty())
    ErrLine("no Web folder found (working directory, beside the program, share/tarvofx): the window stays empty");

  TfMainOptions options;
  options.WebFolder = webFolder;
  options.Settings = tarvo::app::LocateSettingsFile(args.Config);

  std::unique_ptr<TSimServer> demo;
  std::unique_ptr<TSimControl> demoControl;
  if (args.Demo) {
    std::string connectionString;
    demo = tarvo::app::StartDemoModule(connectionString, error);
    if (!demo) {
      ErrLine("the simulated module could not start: " + error);
      return 1;
    }
    demoControl = std::make_unique<TSimControl>(demo->Module());
    options.AutoConnect = true;
    options.OverrideSettings = [connectionString](tarvo::app::TAppSettings& s) {
      s.ConnectionString = connectionString;
      s.Adr = tarvo::app::DemoModuleAddress();
    };
    // The simulated module is not the person's module: the file keeps theirs.
    options.BeforeSave = [](tarvo::app::TAppSettings& s, const tarvo::app::TAppSettings& file) {
      s.ConnectionString = file.ConnectionString;
      s.Adr = file.Adr;
    };
  }

  // The start-up order: the main window, the web log, the dialogs, the CI log; then
  // the settings.
  TfMain main(new TWebEngineBrowser, options);
  TfComLog comLog(main.Controller().ComLog());
  TfSerialNumberDialog serialNumberDialog;
  TfConnectionDialog connectionDialog(&main, &serialNumberDialog);
  TfCiLog ciLog;
  main.SetWindows(&connectionDialog, &comLog, &ciLog);

  // The MQTT bridge from the same settings as tarvofx-server. What the person must fix
  // (settings, credentials, certificates) the window shows in the current language;
  // everything goes to standard error too. Started before the web server.
  tarvo::app::TAppSettings fileSettings;
  tarvo::app::ReadSettingsFile(options.Settings.ReadPath, fileSettings);
  tarvo::app::TMqttBridgeRunner mqtt(
      main.Core(), main.Controller().WebContext(), fileSettings.Mqtt,
      [&main](const tarvo::mqtt::TMqttText& text, tarvo::mqtt::TMqttSeverity severity) {
        ErrLine(text.English);
        if (severity != tarvo::mqtt::TMqttSeverity::Error) return;
        QMetaObject::invokeMethod(
            &main, [&main, text] { main.ShowMessage(text.In(main.Core().DataManager()->Language.load())); },
            Qt::QueuedConnection);
      });
  // The history, before the server starts. It stops before the window's core goes; the
  // documents keep what they read alive while the window's server stops.
  tarvo::history::THistoryOptions historyOptions;
  historyOptions.Settings = fileSettings.History;
  historyOptions.Path = fileSettings.History.File;
  // The simulated module's history is no one's: it stays in memory.
  if (args.Demo) historyOptions.Mode = tarvo::history::THistoryOptions::TMode::Memory;
  tarvo::core::TTarvoFX& core = main.Core();
  // The settings' language already, so that a message at start speaks it.
  core.DataManager()->Language = fileSettings.Language == 'e' ? 'e' : 'c';
  tarvo::history::THistory history(
      core.Feed(), historyOptions,
      [&core](const tarvo::history::THistoryMessage& m) { ErrLine(m.In(core.DataManager()->Language.load())); },
      [&core] { return core.DataManager()->Language.load(); });
  history.Start();
  history.RegisterDocuments(main.Controller().WebContext().Documents);
  main.LoadSettings();
  // The Modbus gateway of the settings file; the server starts once a module is connected.
  const tarvo::app::TAppSettings settings = main.Controller().CurrentSettings();
  std::unique_ptr<tarvo::modbus::TModbusGateway> modbus = tarvo::app::StartModbusGateway(
      main.Core(), main.Controller().WebContext(), settings.Modbus, settings.Language, ErrLine);

  if (args.Demo) {
    QObject::connect(&main, &TfMain::ModulePageLoaded, [&sinceStart] {
      ErrLine("demo: first module page loaded " + std::to_string(sinceStart.elapsed()) + " ms after start");
    });
  }

  // The demo module's commands on standard input; replies on standard output.
  std::unique_ptr<QSocketNotifier> demoInput;
  std::string demoLine;
  if (demoControl) {
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    demoInput = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(demoInput.get(), &QSocketNotifier::activated, [&] {
      char buffer[512];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) demoInput->setEnabled(false);
        return;
      }
      demoLine.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = demoLine.find('\n')) != std::string::npos) {
        const std::string line = demoLine.substr(0, end);
        demoLine.erase(0, end + 1);
        const TSimControlResult result = demoControl->Execute(line);
        std::fputs(result.Text.c_str(), stdout);
        std::fflush(stdout);
      }
    });
  }

  std::unique_ptr<QSocketNotifier> stopNotifier;
  if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopNotifier = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, [&] {
      char c;
      while (::read(SignalPipe[0], &c, 1) > 0) {
      }
      // A message box or dialog that is up goes first, so the close is not held up.
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
      main.close();
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }

  main.show();
  return app.exec();
}
