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
// I/O changes and language changes go to the push stream too (the context's Events).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/uAppScheduler.h"
#include "app/uAppSettings.h"
#include "app/uComLogModel.h"
#include "app/uIMainView.h"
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
// scheduler), except InputChanged/OutputChanged (any thread; they only post) and the
// context's callbacks (server threads; they post too). Never holds the device
// manager's and the data manager's locks at once.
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
  // AutoConnect starts the 500 ms timer); the current values for saving.
  void LoadSettings(const TAppSettings& settings);
  TAppSettings CurrentSettings() const;
  // Starts the single automatic connection 500 ms from now (the headless program's start).
  void StartAutoConnect();

  tarvo::web::IWebServer& Server() { return *FServer; }

  // Headless: listens on the default port before any connection (the server stays up
  // while offline). False when it could not; the server's LastError says why.
  bool StartServer();
  // The port listened on, 0 while the server is down.
  int ListeningPort() const { return FBoundPort.load(); }

  // The operations of the window.
  void ConnectDevice(const std::string& connectionString, std::uint8_t address, int webPort);
  int TryConnect(std::uint8_t address);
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
  TLinkState LinkState() const { return FLinkState; }
  bool ProxyMode() const { return FContext.ProxyMode.load(); }
  bool ConnectPanelShown() const { return FConnectShown; }
  bool ReconnectionPanelShown() const { return FReconnectionShown; }
  bool AutoConnectTimerEnabled() const { return FAutoConnectTimer.Enabled(); }
  bool ReconnectionTimerEnabled() const { return FReconnectionTimer.Enabled(); }
  bool WantReloadTimerEnabled() const { return FWantReloadTimer.Enabled(); }
  bool BackgroundCheckTimerEnabled() const { return FBackgroundCheckTimer.Enabled(); }
  const std::string& ConnectionString() const { return FConnectionString; }
  bool AutoConnect() const { return FAutoConnect; }

  static constexpr std::int64_t AutoConnectMs = 500;
  static constexpr std::int64_t ReconnectionTickMs = 1000;
  static constexpr std::int64_t ReconnectFirstMs = 4000;
  static constexpr std::int64_t ReconnectNextMs = 30000;
  static constexpr std::int64_t ReloadTickMs = 100;
  static constexpr int ReloadTicks = 150;
  static constexpr std::int64_t BackgroundCheckMs = 100;

 private:
  // The part the device's notices and the server's threads reach; it outlives the
  // controller while a notice is in flight.
  struct TPostSink;

  TMainController(tarvo::core::TTarvoFX& core, IMainView& view, TAppScheduler& scheduler,
                  TMainControllerOptions options);
  void AutoConnectTimer();
  void ReconnectionTimer();
  void WantReloadTimer();
  void BackgroundCheckTimer();
  void IOChanged(bool input, std::uint16_t index, bool state);
  void ShowPanels(bool connect, bool reconnection);
  void SetLinkState(TLinkState state);
  void ArmDeadline(std::int64_t ms);
  bool DeadlineExpired() const;
  bool StartWebAndWatch(int webPort, bool goOfflineOnFailure);
  void ShowWebPortError(int webPort);
  void CheckLanguage();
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
  TAppSettings FSettings;  // the fields the controller does not own itself
  std::string FConnectionString;
  bool FAutoConnect = false;
  int FReloadTicks = 0;
  std::int64_t FReconnectDeadline = 0;
  bool FConnectShown = false;
  bool FReconnectionShown = false;
  TLinkState FLinkState = TLinkState::Offline;
  char FPublishedLanguage = 0;
  std::atomic<int> FBoundPort{0};
  // Why the last attempt's serial port or converter did not open (controller's thread).
  tarvo::comm::TPortOpenError FLastOpenFailure;

  TAppTimer FAutoConnectTimer;
  TAppTimer FReconnectionTimer;
  TAppTimer FWantReloadTimer;
  TAppTimer FBackgroundCheckTimer;
};

}  // namespace tarvo::app
