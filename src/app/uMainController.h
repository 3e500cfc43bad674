#pragma once
// The main window's connection life cycle without a toolkit: connecting (directly,
// or in proxy mode to an Ethernet module that serves its own pages), starting the
// local HTTP server, watching the link and reconnecting, the delayed reload after a
// settings save, going offline, pushing I/O changes into the page (TarvoFxSet) and to
// the push stream, and the language. The desktop window and the headless program
// drive the same controller; its timers run on an injected scheduler.
//
// Usage:
//   TSteadyClock clock;  TAppScheduler scheduler(clock);
//   TTarvoFX core;  TWebServer server(...);  TMyView view;
//   TMainController controller(core, view, server, scheduler, options);
//   server.SetContext(&controller.WebContext());         // the handler shares it
//   controller.LoadSettings(settings);                    // AutoConnect: connects 500 ms later
//   scheduler.Run();                                      // or RunDue from a toolkit timer
//   settings = controller.CurrentSettings();              // to save at exit
//
// Link states, published as "link" events: offline, connecting, online, proxy, lost.
//
// Reconnection after a loss: the first attempt 4 s after the link was last seen, then
// every 30 s; between attempts a cheap look (a TCP connect to the data port, the
// serial node's or converter's return; at most every 2 s) starts the next attempt as
// soon as the module is reachable. An attempt counts only when the module answers its
// identification request; a module that hangs up on it, or within 10 s of coming
// back, makes the looks wait longer (4, 8, 16, 30 s) instead of flapping the state.
// I/O changes and language changes go to the push stream too (the context's Events).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/uAppScheduler.h"
#include "app/uAppSettings.h"
#include "app/uComLogModel.h"
#include "app/uIMainView.h"
#include "app/uLinkProbe.h"
#include "app/uMainTexts.h"
#include "comm/transports/uPortOpenError.h"
#include "core/uCore_EthernetConfiguration.h"
#include "web/uIWebServer.h"
#include "web/uWebContext.h"

namespace tarvo::core {
class TTarvoFX;
}
class ITarvo;

namespace tarvo::app {

enum class TLinkState { Offline, Connecting, Online, Proxy, Lost };
const char* LinkStateName(TLinkState state);  // "offline", ...

// TryConnect's results.
enum : int { ConnectOk = 0, ConnectLinkFailed = 2, ConnectNoAnswer = 3, ConnectRefused = 4 };

// The page script for an I/O change: "TarvoFxSet(0,3,true,5)".
std::string TarvoFxSetScript(int kind, int index, bool state, int picture);

struct TMainControllerOptions {
  // The background page (a file path with forward slashes), shown while offline.
  std::string BackgroundPage;
  // Headless: the HTTP server stays up while offline or lost (no window shows the
  // background page; the page learns the link state from the push stream).
  bool KeepServerWhileOffline = false;
  // The module's answer time-out set at start.
  int DeviceTimeoutMs = 2000;
  // Reads an Ethernet module's network settings from its setup menu (default: the
  // setup-menu dialogue on port 9999 with a 1000 ms wait).
  std::function<bool(const std::string& host, tarvo::core::TEthernetConfiguration& config)> ReadEthernet;
  // The proxy probe: GET of a URL, true on success (called without the request lock,
  // so it never waits for the browser's forwards). Default: a client of its own with
  // the forwarding client's time-outs.
  std::function<bool(const std::string& url)> ProxyGet;
};

// Thread rules: everything on the controller's thread (the one that runs the
// scheduler; in the desktop program a thread of its own, never the window's), except
// InputChanged/OutputChanged (any thread; they only post), the context's callbacks
// (server threads; they post too), and CancelAttempt, Shutdown, CurrentSettings,
// LinkState and the two panel flags (any thread). Never holds the device manager's
// and the data manager's locks at once.
class TMainController {
 public:
  using TServerFactory = std::function<std::unique_ptr<tarvo::web::IWebServer>(tarvo::web::TWebContext&)>;

  // The server given (it must outlive the controller and serve no context of its own
  // once the controller has gone) ...
  TMainController(tarvo::core::TTarvoFX& core, IMainView& view, tarvo::web::IWebServer& server,
                  TAppScheduler& scheduler, TMainControllerOptions options = {});
  // ... or made by the controller on its own context (the programs: TWebServer).
  TMainController(tarvo::core::TTarvoFX& core, IMainView& view, const TServerFactory& makeServer,
                  TAppScheduler& scheduler, TMainControllerOptions options = {});
  ~TMainController();
  TMainController(const TMainController&) = delete;
  TMainController& operator=(const TMainController&) = delete;

  // What the request handler shares with the controller; filled before the server starts.
  tarvo::web::TWebContext& WebContext() { return FContext; }
  TComLogModel& ComLog() { return FComLog; }

  // Settings: applied at start (address, web port, language, connection string,
  // AutoConnect starts the 500 ms timer); the current values for saving (any thread).
  void LoadSettings(const TAppSettings& settings);
  TAppSettings CurrentSettings() const;

  // Any thread: ends the connection attempt under way at once (the link is closed,
  // a setup-menu read waited for no longer); ConnectDevice then goes offline without
  // a message. The desktop's Cancel.
  void CancelAttempt();
  // Any thread: the program is closing: cancels the attempt, breaks off a proxy probe,
  // and no new attempt starts. The scheduler should be stopped after it.
  void Shutdown();
  // Starts the single automatic connection 500 ms from now (the headless program's start).
  void StartAutoConnect();

  tarvo::web::IWebServer& Server() { return *FServer; }

  // Headless: listens on the default port before any connection (the server stays up
  // while offline). False when it could not; the server's LastError says why.
  bool StartServer();
  // The port listened on, 0 while the server is down.
  int ListeningPort() const { return FBoundPort.load(); }
  // The port the window's pages and the script export use (the server's loopback one).
  int LocalPort() const { return FLocalPort.load(); }
  // The debug panel's "Resource": writes the five scripts as the server serves them
  // into a C++ source file. While the server is down it runs on a free port for the
  // export only. False with the reason.
  bool ExportScripts(const std::string& file, std::string& error);

  // The operations of the window.
  void ConnectDevice(const std::string& connectionString, std::uint8_t address, int webPort);
  int TryConnect(std::uint8_t address);
  // The same for the attempt of the device manager's abort generation `attempt`.
  int TryConnect(std::uint8_t address, std::uint64_t attempt);
  bool StartWeb(int& webPort);
  void DropConnection();
  void GoOffline();
  // The connection dialog was confirmed with these values.
  void ConnectFromDialog(const std::string& connectionString, std::uint8_t address, int webPort, bool autoConnect);
  // The language flags.
  void SetLanguage(char language);
  void ApplyLanguage();
  // A Backspace key went to the browser: watch whether it went back to the background page.
  void BackspacePressed();
  // The request handler asks for a reconnect and reload 15 s from now.
  void WantReload();
  // Replaces the message texts (a language file's captions).
  void SetTexts(const TMainTexts& texts) { FTexts = texts; }
  const TMainTexts& Texts() const { return FTexts; }

  // Device notices (any thread): queued to the controller's thread.
  void InputChanged(ITarvo* device, std::uint16_t index, bool oldValue, bool newValue);
  void OutputChanged(ITarvo* device, std::uint16_t index, bool oldValue, bool newValue);

  // What the window shows, for tests and the shells.
  TLinkState LinkState() const { return FLinkState.load(); }
  bool ProxyMode() const { return FContext.ProxyMode.load(); }
  bool ConnectPanelShown() const { return FConnectShown.load(); }
  bool ReconnectionPanelShown() const { return FReconnectionShown.load(); }
  bool AutoConnectTimerEnabled() const { return FAutoConnectTimer.Enabled(); }
  bool ReconnectionTimerEnabled() const { return FReconnectionTimer.Enabled(); }
  bool WantReloadTimerEnabled() const { return FWantReloadTimer.Enabled(); }
  bool BackgroundCheckTimerEnabled() const { return FBackgroundCheckTimer.Enabled(); }
  const std::string& ConnectionString() const { return FConnectionString; }
  // A look whether the lost module is back is under way (any thread).
  bool LookUnderWay() const { return FProbe.Running(); }
  bool AutoConnect() const { return FAutoConnect; }

  static constexpr std::int64_t AutoConnectMs = 500;
  static constexpr std::int64_t ReconnectionTickMs = 1000;
  static constexpr std::int64_t ReconnectFirstMs = 4000;
  static constexpr std::int64_t ReconnectNextMs = 30000;
  static constexpr std::int64_t ReloadTickMs = 100;
  static constexpr int ReloadTicks = 150;
  static constexpr std::int64_t BackgroundCheckMs = 100;
  static constexpr std::int64_t ProbeEveryMs = 2000;
  static constexpr std::int64_t HangUpWindowMs = 10000;
  // How long after an attempt a look may start the next one, after Hangups hang-ups.
  static std::int64_t BackOffMs(int hangUps);

 private:
  // The part the device's notices and the server's threads reach; it outlives the
  // controller while a notice is in flight.
  struct TPostSink;

  TMainController(tarvo::core::TTarvoFX& core, IMainView& view, TAppScheduler& scheduler,
                  TMainControllerOptions options);
  void AutoConnectTimer();
  void ReconnectionTimer();
  void WantReloadTimer();
  void ReconnectAttempt();
  void MaybeProbe();
  void ProbeDone(bool reachable, TProbeKind kind);
  void BackgroundCheckTimer();
  void IOChanged(bool input, std::uint16_t index, bool state);
  void ShowPanels(bool connect, bool reconnection);
  void SetLinkState(TLinkState state);
  void ArmDeadline(std::int64_t ms);
  bool DeadlineExpired() const;
  bool StartWebAndWatch(int webPort, bool goOfflineOnFailure);
  void SetDefaultPort(int port);
  bool Aborted(std::uint64_t attempt);
  // Runs Work on a helper thread and waits for it, or only until the attempt is
  // aborted (false then; the helper ends on its own and its result is dropped).
  bool RunAbortable(std::uint64_t attempt, const std::function<bool()>& work);
  void JoinHelpers(bool all);
  void ShowWebPortError(int webPort);
  void CheckLanguage();
  void CheckSetupPort();
  std::string LocalStartPage(int port) const;
  std::uint8_t DeviceAddress() const;
  void Post(std::function<void()> task);
  void Init();

  tarvo::core::TTarvoFX& FCore;
  IMainView& FView;
  TAppScheduler& FScheduler;
  TMainControllerOptions FOptions;
  std::shared_ptr<TPostSink> FSink;

  std::unique_ptr<tarvo::web::THTTP> FHTTP;
  tarvo::web::TWebContext FContext;
  std::unique_ptr<tarvo::web::IWebServer> FOwnedServer;  // after the context it serves
  tarvo::web::IWebServer* FServer = nullptr;
  TComLogModel FComLog;
  TMainTexts FTexts;
  // Written on the controller's thread under FSettingsLock, read under it elsewhere.
  mutable std::mutex FSettingsLock;
  TAppSettings FSettings;  // the fields the controller does not own itself
  std::string FConnectionString;
  bool FAutoConnect = false;
  std::atomic<int> FWebPort{DefaultWebPort};  // the server's default port, for CurrentSettings
  int FReloadTicks = 0;
  std::int64_t FReconnectDeadline = 0;
  std::atomic<bool> FConnectShown{false};
  std::atomic<bool> FReconnectionShown{false};
  bool FSetupSilenceReported = false;  // for the connection made last
  std::atomic<TLinkState> FLinkState{TLinkState::Offline};
  std::atomic<bool> FStopping{false};
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> FHelpers;  // setup reads given up
  char FPublishedLanguage = 0;
  std::atomic<int> FBoundPort{0};
  std::atomic<int> FLocalPort{0};
  // Why the last attempt's serial port or converter did not open (controller's thread).
  tarvo::comm::TPortOpenError FLastOpenFailure;

  TAppTimer FAutoConnectTimer;
  TAppTimer FReconnectionTimer;
  TAppTimer FWantReloadTimer;
  TAppTimer FBackgroundCheckTimer;

  // The reconnection watch (controller's thread; clock milliseconds).
  int FFailedAttempts = 0;  // since the link was lost
  int FHangUps = 0;         // attempts in a row whose module hung up
  std::int64_t FOnlineSince = 0;
  std::int64_t FLastAttemptAt = 0;
  std::int64_t FLastProbeAt = 0;
  bool FProbeSawAbsent = false;  // a device look found the node or converter gone
  TLinkProbe FProbe;             // last: its helper ends before anything it posts to
};

}  // namespace tarvo::app
