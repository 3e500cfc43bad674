// tarvofx-server: the Tarvo FX web interface without a window. Reads the settings,
// starts the local HTTP server, connects (to the configured module, or with --demo to
// a simulated one in this process), serves until SIGINT/SIGTERM, then saves the
// settings and stops.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/uAppClock.h"
#include "app/uAppScheduler.h"
#include "app/uAppSettings.h"
#include "app/uCiLogModel.h"
#include "app/uDataFolders.h"
#include "app/uHeadlessView.h"
#include "app/uLogStamp.h"
#include "app/uMainController.h"
#include "app/uModbusStart.h"
#include "app/uMqttBridgeRunner.h"
#include "app/uServerCommandLine.h"
#include "app/uSettingsBackupCommand.h"
#include "app/server/uDemoModule.h"
#include "core/uCore_TarvoFX.h"
#include "foundation/uLog.h"
#include "history/uHistory.h"
#include "web/uPushStream.h"
#include "web/uScriptExport.h"
#include "web/uWebSecurity.h"
#include "web/uWebServer.h"
#include "web/uWebServerTexts.h"

using namespace tarvo::app;

namespace {

void ErrLine(const std::string& text) {
  const std::string line = FormatLogStamp(std::chrono::system_clock::now()) + "tarvofx-server: " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The program's own lines in the current language.
const char* Say(char lang, const char* czech, const char* english) { return lang == 'e' ? english : czech; }

// The URL a person opens: the address listened on; for all addresses, the loopback one.
std::string ReadyUrl(const std::string& listen, int port, bool tls) {
  const std::string host = listen.empty() || listen == "0.0.0.0" ? "127.0.0.1" : listen;
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
}

int HashPasswordFromStdin() {
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::cerr << "tarvofx-server: no password on standard input\n";
    return 2;
  }
  const std::string hash = tarvo::web::HashPassword(password);
  if (hash.empty()) {
    std::cerr << "tarvofx-server: the system could not make a password hash\n";
    return 1;
  }
  std::cout << hash << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TServerCommandLine args;
  std::string error;
  if (!ParseServerCommandLine(argc - 1, argv + 1, args, error)) {
    std::cerr << "tarvofx-server: " << error << "\n";
    return 2;
  }
  if (args.Help) {
    std::cout << ServerHelpText();
    return 0;
  }
  if (args.HashPassword) return HashPasswordFromStdin();

  // Library code logs through the hook; warnings and errors go to stderr.
  SetLogSink(StderrLogSink());
  SetLogLevel(args.Trace ? TLogLevel::Info : TLogLevel::Warning);

  // SIGINT and SIGTERM are taken by one thread of ours (below), never by a worker.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) fails the settings save like a full disk instead of
  // killing the program.
  signal(SIGXFSZ, SIG_IGN);

  const TSettingsLocation where = LocateSettingsFile(args.Config);
  TAppSettings fileSettings;
  const TSettingsStart settingsStart = StartSettings(where, fileSettings);
  if (const std::string said = settingsStart.Message(fileSettings.Language); !said.empty()) ErrLine(said);
  TAppSettings settings = fileSettings;
  if (args.Connect) settings.ConnectionString = *args.Connect;
  if (args.Address) settings.Adr = *args.Address;
  if (args.WebPort) settings.WebPort = *args.WebPort;
  if (args.Listen) settings.ListenAddress = *args.Listen;
  if (args.Modbus) settings.Modbus.Listen = *args.Modbus;
  if (args.ModbusReadOnly) settings.Modbus.ReadOnly = true;
  args.Mqtt.ApplyTo(settings.Mqtt);
  if (args.TlsCert) settings.TlsCertificate = *args.TlsCert;
  if (args.TlsKey) settings.TlsKey = *args.TlsKey;
  const char lang = settings.Language;

  // The settings backup: the module of --connect or the settings file, no web server.
  if (args.Backup || args.Restore) {
    // Ctrl-C ends it at once (a restore so stopped keeps the boxes applied before it).
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    TBackupCommand command;
    command.ConnectionString = settings.ConnectionString;
    command.Address = settings.Adr;
    command.Language = lang;
    command.File = args.Backup ? *args.Backup : *args.Restore;
    command.RestoreLink = args.RestoreLink;
    return args.Backup ? RunSettingsBackup(command, std::cout, std::cerr)
                       : RunSettingsRestore(command, std::cout, std::cerr);
  }

  tarvo::web::TWebServerOptions serverOptions;
  serverOptions.Policy.ListenAddress = settings.ListenAddress;
  serverOptions.Policy.HostNames = settings.HostNames;
  serverOptions.Credentials.User = settings.WebUser;
  serverOptions.Credentials.PasswordHash = settings.WebPasswordHash;
  // A made certificate lives beside the settings file.
  serverOptions.Tls = {settings.TlsCertificate, settings.TlsKey,
                       std::filesystem::path(where.WritePath).parent_path().string()};
  const char* asLan = std::getenv("TARVOFX_LISTEN_AS_LAN");
  serverOptions.ListenAsLan = asLan != nullptr && std::string(asLan) == "1";
  // The export fetches the scripts over a plain loopback binding of its own.
  serverOptions.OwnLoopbackBinding = args.ExportScripts.has_value();
  std::string reason;
  const tarvo::web::TWebCredentials credentials = tarvo::web::WithEnvironmentPassword(serverOptions.Credentials);
  if (!tarvo::web::ListenAllowed(settings.ListenAddress, credentials, reason, serverOptions.ListenAsLan)) {
    ErrLine(Say(lang, "nespuštěno: ", "not started: ") +
            tarvo::web::ListenRefusalText(settings.ListenAddress, credentials, lang));
    return 2;
  }

  const std::string webFolder = FindWebFolder();
  if (webFolder.empty())
    ErrLine(Say(lang, "složka Web nenalezena (pracovní složka, vedle programu, share/tarvofx); stránky nebudou",
                "no Web folder found (working directory, beside the program, share/tarvofx); no pages will be served"));

  std::unique_ptr<TSimServer> demo;
  if (args.Demo) {
    demo = StartDemoModule(settings.ConnectionString, error);
    if (!demo) {
      ErrLine(Say(lang, "simulovaný modul nelze spustit: ", "the simulated module could not start: ") + error);
      return 1;
    }
    settings.Adr = DemoModuleAddress();  // the simulated module's
  }

  TSteadyClock clock;
  TAppScheduler scheduler(clock);
  tarvo::core::TTarvoFX core;
  std::unique_ptr<tarvo::modbus::TModbusGateway> modbus;  // goes before the core
  tarvo::web::TPushStream events;
  THeadlessView view(args.Trace);
  std::unique_ptr<TCiLogModel> ciLog;
  if (args.Trace) {
    ciLog = std::make_unique<TCiLogModel>(true);
    ciLog->SetCapturing(true);
  }

  // Before the controller, so the server that serves its documents stops first.
  std::unique_ptr<tarvo::history::THistory> history;
  if (!args.ExportScripts) {
    tarvo::history::THistoryOptions historyOptions;
    historyOptions.Settings = settings.History;
    historyOptions.Path = args.History ? *args.History : settings.History.File;
    // The simulated module's history is no one's: it stays in memory unless a file is named.
    if (args.NoHistory || (args.Demo && !args.History)) historyOptions.Mode = tarvo::history::THistoryOptions::TMode::Memory;
    history = std::make_unique<tarvo::history::THistory>(
        core.Feed(), historyOptions,
        [&core](const tarvo::history::THistoryMessage& m) { ErrLine(m.In(core.DataManager()->Language.load())); },
        [&core] { return core.DataManager()->Language.load(); });
  }

  TMainControllerOptions options;
  options.KeepServerWhileOffline = true;
  if (!webFolder.empty()) options.BackgroundPage = webFolder + "/Background.html";
  TMainController controller(
      core, view,
      [&serverOptions](tarvo::web::TWebContext& context) {
        return std::make_unique<tarvo::web::TWebServer>(context, serverOptions);
      },
      scheduler, options);
  tarvo::web::TWebContext& context = controller.WebContext();
  context.WebFolder = webFolder;
  context.Events = &events;
  events.FollowHealth(core.Feed());
  controller.LoadSettings(settings);
  modbus = StartModbusGateway(core, context, settings.Modbus, lang, ErrLine);

  // The bridge to the user's broker; it says what happens as the window would, in the
  // language of the moment. Its document is in place before the server starts.
  TMqttBridgeRunner mqtt(core, context, args.ExportScripts ? tarvo::mqtt::TMqttSettings() : settings.Mqtt,
                         [&core](const tarvo::mqtt::TMqttText& text, tarvo::mqtt::TMqttSeverity) {
                           ErrLine(text.In(core.DataManager()->Language.load()));
                         });
  // Once the language is set (its message speaks it), before the server starts.
  if (history) {
    history->Start();
    history->RegisterDocuments(context.Documents);
  }

  if (!controller.StartServer()) {
    ErrLine(FormatWebPortError(controller.Texts().lMsgWebPortError, settings.WebPort) + " " +
            controller.Server().LastErrorText(lang));
    return 1;
  }
  const int port = controller.ListeningPort();

  if (args.ExportScripts) {
    if (!tarvo::web::ExportScripts(controller.Server().LocalPort(), *args.ExportScripts, error)) {
      ErrLine(error);
      return 1;
    }
    ErrLine(Say(lang, "skripty zapsány do ", "scripts written to ") + *args.ExportScripts);
    return 0;
  }

  const auto* web = dynamic_cast<const tarvo::web::TWebServer*>(&controller.Server());
  const bool tls = web != nullptr && web->UsesTls();
  std::printf("tarvofx-server ready %s\n", ReadyUrl(settings.ListenAddress, port, tls).c_str());
  if (tls) std::printf("tarvofx-server certificate SHA256 %s\n", web->CertificateFingerprint().c_str());
  std::fflush(stdout);

  if (settings.ConnectionString.empty())
    ErrLine(Say(lang, "žádné spojení v nastavení: spusťte s --connect nebo --demo",
                "no connection in the settings: start with --connect or --demo"));
  else
    controller.StartAutoConnect();

  // The trace: the communication log's lines and the web requests, stamped.
  std::unique_ptr<TAppTimer> traceTimer;
  if (ciLog)
    traceTimer = std::make_unique<TAppTimer>(scheduler, 250, [&] {
      std::string text;
      for (const TCiLogLine& line : ciLog->Drain()) text += FormatLogStamp(line.Time) + line.Text + "\n";
      const TLogTime now = std::chrono::system_clock::now();
      for (const TComLogRequest& request : controller.ComLog().Tick())
        text += FormatLogStamp(now) + request.Method + " " + request.Path + "\n";
      if (!text.empty()) [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    });
  if (traceTimer) traceTimer->SetEnabled(true);

  std::atomic<bool> signalled{false};
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    signalled = true;
    // An attempt under way (a module that never answers) ends now, not at its time-out.
    controller.Shutdown();
    scheduler.Stop();
  });
  scheduler.Run();
  // A stop without a signal still has the waiter in sigwait: wake it with one.
  if (!signalled.load()) pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();

  const TAppSettings save = SettingsToSave(fileSettings, controller.CurrentSettings(), args);
  ErrLine(Say(save.Language, "končím", "stopping"));
  TSettingsSaveError why;
  if (settingsStart.SaveAllowed && !WriteSettingsFile(where.WritePath, save, why)) ErrLine(why.Text(save.Language));
  return 0;
}
