// tarvofx-server: the Tarvo FX web interface without a window. Reads the settings,
// starts the local HTTP server, connects (to the configured module, or with --demo to
// a simulated one in this process), serves until SIGINT/SIGTERM, then saves the
// settings and stops.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
#include "app/uServerCommandLine.h"
#include "app/server/uDemoModule.h"
#include "core/uCore_TarvoFX.h"
#include "foundation/uLog.h"
#include "web/uPushStream.h"
#include "web/uScriptExport.h"
#include "web/uWebSecurity.h"
#include "web/uWebServer.h"

using namespace tarvo::app;

namespace {

void ErrLine(const std::string& text) {
  const std::string line = FormatLogStamp(std::chrono::system_clock::now()) + "tarvofx-server: " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The program's own lines in the current language.
const char* Say(char lang, const char* czech, const char* english) { return lang == 'e' ? english : czech; }

// The URL a person opens: the address listened on; for all addresses, the loopback one.
std::string ReadyUrl(const std::string& listen, int port) {
  const std::string host = listen.empty() || listen == "0.0.0.0" ? "127.0.0.1" : listen;
  return "http://" + host + ":" + std::to_string(port) + "/";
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

  const TSettingsLocation where = LocateSettingsFile(args.Config);
  TAppSettings fileSettings;
  ReadSettingsFile(where.ReadPath, fileSettings);
  TAppSettings settings = fileSettings;
  if (args.Connect) settings.ConnectionString = *args.Connect;
  if (args.Address) settings.Adr = *args.Address;
  if (args.WebPort) settings.WebPort = *args.WebPort;
  if (args.Listen) settings.ListenAddress = *args.Listen;
  const char lang = settings.Language;

  tarvo::web::TWebServerOptions serverOptions;
  serverOptions.Policy.ListenAddress = settings.ListenAddress;
  serverOptions.Policy.HostNames = settings.HostNames;
  serverOptions.Credentials.User = settings.WebUser;
  serverOptions.Credentials.PasswordHash = settings.WebPasswordHash;
  std::string reason;
  if (!tarvo::web::ListenAllowed(settings.ListenAddress,
                                 tarvo::web::WithEnvironmentPassword(serverOptions.Credentials), reason)) {
    ErrLine(Say(lang, "nespuštěno: ", "not started: ") + reason);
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
  tarvo::web::TPushStream events;
  THeadlessView view(args.Trace);
  std::unique_ptr<TCiLogModel> ciLog;
  if (args.Trace) {
    ciLog = std::make_unique<TCiLogModel>(true);
    ciLog->SetCapturing(true);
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

  if (!controller.StartServer()) {
    ErrLine(FormatWebPortError(controller.Texts().lMsgWebPortError, settings.WebPort) + " " +
            controller.Server().LastError());
    return 1;
  }
  const int port = controller.ListeningPort();

  if (args.ExportScripts) {
    if (!tarvo::web::ExportScripts(port, *args.ExportScripts, error)) {
      ErrLine(error);
      return 1;
    }
    ErrLine(Say(lang, "skripty zapsány do ", "scripts written to ") + *args.ExportScripts);
    return 0;
  }

  std::printf("tarvofx-server ready %s\n", ReadyUrl(settings.ListenAddress, port).c_str());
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
      for (const std::string& path : controller.ComLog().Tick()) text += FormatLogStamp(now) + "GET " + path + "\n";
      if (!text.empty()) [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    });
  if (traceTimer) traceTimer->SetEnabled(true);

  std::atomic<bool> signalled{false};
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    signalled = true;
    scheduler.Stop();
  });
  scheduler.Run();
  // A stop without a signal still has the waiter in sigwait: wake it with one.
  if (!signalled.load()) pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();

  ErrLine(Say(lang, "končím", "stopping"));
  TAppSettings save = controller.CurrentSettings();
  if (args.Demo) {
    // The simulated module's address is not the person's module.
    save.ConnectionString = fileSettings.ConnectionString;
    save.Adr = fileSettings.Adr;
  }
  if (!WriteSettingsFile(where.WritePath, save, error))
    ErrLine(Say(lang, "nastavení neuloženo: ", "settings not saved: ") + error);
  return 0;
}
