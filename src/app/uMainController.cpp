// The main window's connection life cycle.
#include "app/uMainController.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/uModuleCredentials.h"
#include "comm/transports/uInetSocketFunctions.h"
#include "comm/transports/uPortOpenFailure.h"
#include "comm/uCI_ConnectionString.h"
#include "core/uCore_TarvoFX.h"
#include "web/uHTTP.h"
#include "web/uWebHandler.h"
#include "web/uPushStream.h"
#include "web/uScriptExport.h"
#include "web/uWebSettingsBackup.h"

namespace tarvo::app {

using tarvo::core::TEthernetConfiguration;

// These names go out to the push stream and the core's feed, so changing one changes what
// listeners there receive. The last return covers a value outside the enumeration.
const char* LinkStateName(TLinkState state) {
  switch (state) {
    case TLinkState::Offline: return "offline";
    case TLinkState::Connecting: return "connecting";
    case TLinkState::Online: return "online";
    case TLinkState::Proxy: return "proxy";
    case TLinkState::Lost: return "lost";
  }
  return "offline";
}

// Builds the call as text: kind 0, index 3, state true and picture 7 give TarvoFxSet(0,3,true,7).
std::string TarvoFxSetScript(int kind, int index, bool state, int picture) {
  return "TarvoFxSet(" + std::to_string(kind) + "," + std::to_string(index) + "," + (state ? "true" : "false") + "," +
         std::to_string(picture) + ")";
}

namespace {

// Both texts are taken by value because they are lowered in place.
bool ContainsNoCase(std::string text, std::string part) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(text);
  lower(part);
  return text.find(part) != std::string::npos;
}

// The busy cursor for one scope, restored on every path.
class TBusy {
 public:
  explicit TBusy(IMainView& view) : FView(view) { FView.SetBusy(true); }
  ~TBusy() { FView.SetBusy(false); }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  IMainView& FView;
};

}  // namespace

// Device notices and server threads post through this; the controller cuts it off
// before it goes, so a late notice posts nothing.
struct TMainController::TPostSink {
  // Held while a task is handed to the scheduler, so the controller's destructor waits for a Post
  // under way before it clears the pointer.
  std::mutex Lock;
  TAppScheduler* Scheduler = nullptr;
  // A token for the controller's life. Queued tasks hold it weakly and do nothing once the
  // destructor has released it.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);

  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(Lock);
    if (Scheduler == nullptr) return;
    std::weak_ptr<bool> alive = Alive;
    Scheduler->Post([alive, task = std::move(task)] {
      if (alive.lock()) task();
    });
  }
};

// The part both public constructors share. Init is not called here because it needs FServer, which
// they set afterwards; the four timers are only created, not started.
TMainController::TMainController(tarvo::core::TTarvoFX& core, IMainView& view, TAppScheduler& scheduler,
                                 TMainControllerOptions options)
    : FCore(core),
      FView(view),
      FScheduler(scheduler),
      FOptions(std::move(options)),
      FSink(std::make_shared<TPostSink>()),
      FHTTP(std::make_unique<tarvo::web::THTTP>()),
      FTexts(BuiltInMainTexts('c')),
      FAutoConnectTimer(scheduler, AutoConnectMs, [this] { AutoConnectTimer(); }),
      FReconnectionTimer(scheduler, ReconnectionTickMs, [this] { ReconnectionTimer(); }),
      FWantReloadTimer(scheduler, ReloadTickMs, [this] { WantReloadTimer(); }),
      FBackgroundCheckTimer(scheduler, BackgroundCheckMs, [this] { BackgroundCheckTimer(); }) {}

TMainController::TMainController(tarvo::core::TTarvoFX& core, IMainView& view, tarvo::web::IWebServer& server,
                                 TAppScheduler& scheduler, TMainControllerOptions options)
    : TMainController(core, view, scheduler, std::move(options)) {
  FServer = &server;
  Init();
}

TMainController::TMainController(tarvo::core::TTarvoFX& core, IMainView& view, const TServerFactory& makeServer,
                                 TAppScheduler& scheduler, TMainControllerOptions options)
    : TMainController(core, view, scheduler, std::move(options)) {
  // The factory receives FContext before Init has filled it in, so the core, the client and the
  // callbacks are not there yet while it runs.
  FOwnedServer = makeServer(FContext);
  FServer = FOwnedServer.get();
  Init();
}

void TMainController::Init() {
  // Until this line the sink drops whatever is posted.
  FSink->Scheduler = &FScheduler;
  // A reader given in the options is kept. The default one also gets the MAC address, which is not
  // used here.
  if (!FOptions.ReadEthernet)
    FOptions.ReadEthernet = [](const std::string& host, TEthernetConfiguration& config) {
      std::string mac;
      return tarvo::core::ReadEthernetConfiguration(host, config, mac);
    };

  auto timeouts = [](tarvo::web::THTTP& http) {
    http.SetTimeoutConnection(5000);
    http.SetTimeoutSend(1000);
    http.SetTimeoutReceive(1000);
  };
  timeouts(*FHTTP);
  if (!FOptions.ProxyGet)
    // A client of its own, so the probe never waits for the browser's forwards.
    FOptions.ProxyGet = [timeouts](const std::string& url) {
      tarvo::web::THTTP probe;
      timeouts(probe);
      std::string reply;
      return probe.SetURL(url) && probe.Get(reply);
    };

  auto& tarvo = *FCore.TarvoManager()->Tarvo;
  tarvo.SetTimeout(FOptions.DeviceTimeoutMs);
  // The server callbacks below each hold the sink themselves, so it outlives the controller for as
  // long as one of them does.
  std::shared_ptr<TPostSink> sink = FSink;
  // The callbacks are registered under this, the key with which the destructor removes them.
  tarvo.InputChangedEventer().AddCallback(this, [this](ITarvo* d, std::uint16_t i, bool o, bool n) {
    InputChanged(d, i, o, n);
  });
  tarvo.OutputChangedEventer().AddCallback(this, [this](ITarvo* d, std::uint16_t i, bool o, bool n) {
    OutputChanged(d, i, o, n);
  });

  FContext.Core = &FCore;
  FContext.HTTP = FHTTP.get();
  FContext.Caption = "Tarvo FX";
  // Server threads post through the sink, so a request finishing late reaches nothing freed.
  FContext.OnWantReload = [sink, this] { sink->Post([this] { WantReload(); }); };
  FContext.OnNavigate = [sink, this](const std::string& url) { sink->Post([this, url] { FView.Navigate(url); }); };
  // Answers with the local port, not the one in FBoundPort. It is loaded atomically because the
  // controller's thread writes it while a server thread may ask.
  FContext.FirstBindingPort = [this] { return FLocalPort.load(); };
  FContext.OnRequest = [this](const std::string& method, const std::string& path) { FComLog.AddQuery(path, method); };
  FContext.OnDataIn = [this](const std::string& text) { FComLog.SetDataIn(text); };
  FContext.OnDataOut = [this](const std::string& text) { FComLog.SetDataOut(text); };
  tarvo::web::AddSettingsBackupDocuments(FContext);

  if (!FOptions.BackgroundPage.empty()) FView.Navigate(FOptions.BackgroundPage);
  ShowPanels(true, false);
}

TMainController::~TMainController() {
  {
    // Clearing the scheduler stops new posts, and releasing the token disarms those already
    // queued. Doing both under the lock leaves no gap between them for a late notice.
    std::lock_guard<std::mutex> guard(FSink->Lock);
    FSink->Scheduler = nullptr;
    FSink->Alive.reset();
  }
  auto& tarvo = *FCore.TarvoManager()->Tarvo;
  tarvo.InputChangedEventer().RemoveCallback(this);
  tarvo.OutputChangedEventer().RemoveCallback(this);
  // The link goes first, as GoOffline does: stopping the server waits for its
  // requests, and a command waiting on a silent module ends only when the link closes.
  DropConnection();
  tarvo::web::LeaveProxyMode(FContext);
  // The destructor also runs when makeServer throws, because the delegated constructor has
  // completed by then; there is no server to stop in that case.
  if (FServer != nullptr) FServer->SetActive(false);
  FBoundPort = 0;
  // Waits for each helper an aborted attempt left behind, since destroying a joinable thread would
  // end the program.
  JoinHelpers(true);
}

void TMainController::Post(std::function<void()> task) { FSink->Post(std::move(task)); }

std::uint8_t TMainController::DeviceAddress() const { return FCore.TarvoManager()->Tarvo->GetAddress(); }

// ---- settings ---------------------------------------------------------------------

void TMainController::LoadSettings(const TAppSettings& settings) {
  {
    // The lock covers only the copies. It is released before the core and the view are called.
    std::lock_guard<std::mutex> guard(FSettingsLock);
    FSettings = settings;
    FConnectionString = settings.ConnectionString;
    FAutoConnect = settings.AutoConnect;
  }
  FCore.TarvoManager()->Tarvo->SetAddress(static_cast<std::uint8_t>(settings.Adr));
  SetDefaultPort(settings.WebPort);
  // Any letter other than e counts as c.
  FCore.DataManager()->Language = settings.Language == 'e' ? 'e' : 'c';
  ApplyLanguage();
  TModuleCredentials module;
  std::string why;
  // A failed read is reported but does not stop the loading: the fields are still stored below as
  // the read left them.
  if (!ReadModuleCredentials(settings, FCore.DataManager()->Language.load(), module, why)) FView.ShowMessage(why);
  {
    // The three fields change under one write lock, so a reader holding the lock never pairs a new
    // user with an old password.
    TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended> guard(FContext.Lock);
    FContext.ModuleCredentialsSet = module.Set;
    FContext.ModuleUser = module.User;
    FContext.ModulePassword = module.Password;
  }
  // Comes last, so the first attempt finds the address, port, language and credentials in place.
  if (FAutoConnect) StartAutoConnect();
}

// Starts from the settings last loaded, so fields the controller does not manage pass through
// unchanged, then lays the live values over them.
TAppSettings TMainController::CurrentSettings() const {
  TAppSettings s;
  {
    std::lock_guard<std::mutex> guard(FSettingsLock);
    s = FSettings;
    s.ConnectionString = FConnectionString;
    s.AutoConnect = FAutoConnect;
  }
  s.Adr = FCore.TarvoManager()->Tarvo->GetAddress();
  s.WebPort = FWebPort.load();
  s.Language = FCore.DataManager()->Language.load();
  return s;
}

// Keeps FWebPort, the port CurrentSettings reports, in step with the server's default. Code that
// wants to change the server's port only for a while must call the server directly, as
// ExportScripts does.
void TMainController::SetDefaultPort(int port) {
  FServer->SetDefaultPort(port);
  FWebPort = port;
}

void TMainController::CancelAttempt() { FCore.TarvoManager()->AbortConnect(); }

void TMainController::Shutdown() {
  // The flag goes up before the abort. In the other order an attempt could start in between, take
  // the new generation, find the flag still down and run on uncancelled.
  FStopping = true;
  CancelAttempt();
  // A proxy probe waiting for a module's web server gives up at once; the program
  // ends, so the client is never used again.
  FHTTP->Abort(true, false);
}

// An attempt notes the generation number when it starts and counts as aborted once the manager's
// number differs. There is no flag to reset, and an earlier cancel does not touch a later attempt.
bool TMainController::Aborted(std::uint64_t attempt) {
  return FCore.TarvoManager()->AbortGeneration() != attempt;
}

// Runs work on a helper thread and waits until it ends or the attempt is aborted. After an abort
// the helper runs on, so work must own whatever it touches; references to the caller's locals
// would dangle.
bool TMainController::RunAbortable(std::uint64_t attempt, const std::function<bool()>& work) {
  // Clears away helpers of earlier aborted attempts that have ended since, without waiting for the
  // others.
  JoinHelpers(false);
  struct TState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Result = false;
  };
  // Shared with the helper, because this call may return while the helper still has its result to
  // store.
  auto state = std::make_shared<TState>();
  // Kept apart from the state so that JoinHelpers can ask for it without a lock.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread helper([state, finished, work] {
    const bool result = work();
    std::lock_guard<std::mutex> guard(state->Lock);
    state->Result = result;
    state->Finished = true;
    *finished = true;
    state->Done.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->Lock);
  // An abort does not wake this wait: it is looked for every 20 ms.
  while (!state->Finished && !Aborted(attempt)) state->Done.wait_for(lock, std::chrono::milliseconds(20));
  const bool finishedInTime = state->Finished;
  // An abort wins over a result that arrived at the same moment, so a cancelled attempt never sees
  // true.
  const bool result = finishedInTime && state->Result && !Aborted(attempt);
  lock.unlock();
  // A finished helper is joined at once. One still working is parked with its flag until
  // JoinHelpers finds it ended or the destructor waits for it.
  if (finishedInTime) helper.join();
  else FHelpers.emplace_back(std::move(helper), finished);
  return result;
}

// With all false only helpers whose flag is up are joined, which takes next to no time; with all
// true the call lasts as long as the slowest helper.
void TMainController::JoinHelpers(bool all) {
  for (auto it = FHelpers.begin(); it != FHelpers.end();) {
    if (all || it->second->load()) {
      it->first.join();
      it = FHelpers.erase(it);
    } else {
      ++it;
    }
  }
}

// Starts the web server without a module. A server already active keeps its bindings, and a failed
// start leaves the noted ports as they were.
bool TMainController::StartServer() {
  if (!FServer->GetActive()) {
    FServer->ClearBindings();
    if (!FServer->SetActive(true)) return false;
  }
  FBoundPort = FServer->FirstBindingPort();
  FLocalPort = FServer->LocalPort();
  return true;
}

void TMainController::StartAutoConnect() { FAutoConnectTimer.SetEnabled(true); }

bool TMainController::ExportScripts(const std::string& file, std::string& error) {
  // The server's own loopback binding, when it keeps one for the program's tools.
  if (FServer->GetActive()) return tarvo::web::ExportScripts(FServer->LocalPort(), file, error);
  const int port = FServer->GetDefaultPort();
  // Port 0 asks the system for any free port, so the short-lived server does not compete for the
  // configured one. It is set on the server directly, so FWebPort does not change.
  FServer->SetDefaultPort(0);
  FServer->ClearBindings();
  const bool started = FServer->SetActive(true);
  SetDefaultPort(port);  // the person's port stays the one saved
  if (!started) {
    error = FServer->LastError();
    return false;
  }
  const bool ok = tarvo::web::ExportScripts(FServer->LocalPort(), file, error);
  FServer->SetActive(false);
  return ok;
}

// ---- connecting ---------------------------------------------------------------------

int TMainController::TryConnect(std::uint8_t address) {
  // Takes the generation at the call, so only an abort that comes later ends this attempt.
  return TryConnect(address, FCore.TarvoManager()->AbortGeneration());
}

// One attempt in two steps: open the link, then have the module identify itself. The result tells
// a refused TCP connection, another failure to open, and a link that opened but stayed silent
// apart, because ConnectDevice treats each differently.
int TMainController::TryConnect(std::uint8_t address, std::uint64_t attempt) {
  auto& manager = *FCore.TarvoManager();
  // Held to the end, so the address, the link and the identification belong to one attempt even
  // with other threads using the manager.
  TWriteGuard<tarvo::core::TTarvoManager> guard(manager);
  manager.Tarvo->SetAddress(address);
  // The refusal must be this attempt's, not a leftover of an earlier one.
  tarvo::comm::SetLastSocketError({});
  FLastOpenFailure = {};
  if (!manager.Connect(attempt)) {
    // A serial port or converter that would not open says why, and what to do.
    tarvo::comm::LinkOpenFailure(manager.GetCommunicationInterface().get(), FLastOpenFailure);
    // A refusal counts only for a TCP link; a serial port or converter that fails to open is
    // always a plain link failure.
    const bool tcp = ContainsNoCase(manager.GetConnectionString(), "TCP_CLIENT");
    return tcp && tarvo::comm::LastSocketError().Kind == tarvo::comm::TSocketErrorKind::ConnectionRefused
               ? ConnectRefused
               : ConnectLinkFailed;
  }
  if (auto link = manager.GetCommunicationInterface())
    // Link errors are not the person's business: the messages below say what matters.
    link->SetOnError(tarvo::comm::TCIErrorEvent::Callback(
        this, [](tarvo::comm::ICommunicationInterface*, const std::string&, const tarvo::comm::TStringList&,
                 std::int32_t) {}));
  if (manager.Tarvo->ReadInfo()) return ConnectOk;
  // An open link without an answer is closed again, so IsConnected does not report a silent module
  // as connected.
  manager.Disconnect();
  return ConnectNoAnswer;
}

// The last step of a successful connection: start the web server, then the reconnection watch. If
// the server will not start, the connection is given up as well. The flag chooses between the full
// GoOffline, with panels and background page, and merely dropping the link.
bool TMainController::StartWebAndWatch(int webPort, bool goOfflineOnFailure) {
  int port = webPort;
  if (StartWeb(port)) {
    FReconnectionTimer.SetEnabled(true);
    // The first attempt after a drop comes 4 s after the link was last seen, and it
    // was seen just now.
    ArmDeadline(ReconnectFirstMs);
    // The start of the hang-up window: a loss within HangUpWindowMs of this moment counts as a
    // hang-up.
    FOnlineSince = FScheduler.Clock().NowMs();
    FFailedAttempts = 0;
    SetLinkState(ProxyMode() ? TLinkState::Proxy : TLinkState::Online);
    return true;
  }
  if (goOfflineOnFailure) {
    GoOffline();
  } else {
    DropConnection();
    FReconnectionTimer.SetEnabled(false);  // offline watches nothing
  }
  ShowWebPortError(webPort);
  return false;
}

void TMainController::ShowWebPortError(int webPort) {
  std::string text = FormatWebPortError(FTexts.lMsgWebPortError, webPort);
  const std::string why = FServer->LastErrorText(FCore.DataManager()->Language.load());
  if (!why.empty()) text += "\n" + why;
  // After a mere DropConnection the state is still Connecting, and this brings it to Offline. A
  // link that is up keeps its state, as the message is then only about the port.
  if (FLinkState != TLinkState::Online && FLinkState != TLinkState::Proxy) SetLinkState(TLinkState::Offline);
  FView.ShowMessage(text);
}

// Tries the data port first. If a TCP module refuses it, the module's setup menu is read: mode 0
// leads to a second try at the data port, another mode to proxy mode against the module's own web
// port. Every other outcome ends offline with a message, a cancelled attempt without one. The
// abort is checked after each step that can take long.
void TMainController::ConnectDevice(const std::string& connectionString, std::uint8_t address, int webPort) {
  // Read before the stop flag: a Shutdown in between is then seen by one or the other.
  const std::uint64_t attempt = FCore.TarvoManager()->AbortGeneration();
  if (FStopping) return;
  // The window shows that it connects, and offers Cancel, until this returns.
  struct TConnecting {
    IMainView& View;
    // A scope object, so that the end is shown on each of the many returns.
    explicit TConnecting(IMainView& view) : View(view) { View.ShowConnecting(true); }
    ~TConnecting() { View.ShowConnecting(false); }
  } connecting(FView);
  // A cancelled attempt ends offline, without a message.
  auto cancelled = [&] {
    if (!Aborted(attempt)) return false;
    GoOffline();
    return true;
  };
  SetLinkState(TLinkState::Connecting);
  tarvo::web::LeaveProxyMode(FContext);
  // A new connection may report a silent setup port once again.
  FSetupSilenceReported = false;
  FCore.TarvoManager()->SetConnectionString(connectionString);
  int r = TryConnect(address, attempt);
  if (cancelled()) return;
  if (r == ConnectOk) {
    StartWebAndWatch(webPort, true);
    // A cancel that arrived while the web server was starting still takes the new connection
    // offline.
    cancelled();
    return;
  }
  const std::string host = tarvo::comm::GetConnectionValue(connectionString, "host");
  bool setupSilent = false;
  if (r == ConnectRefused) {
    // An Ethernet module that refuses its data port may serve its own pages.
    TEthernetConfiguration config;
    // Assumed silent until the menu has been read; a link without a host has no menu to ask.
    setupSilent = !host.empty();
    // Off the attempt's thread, so that Cancel need not wait for the menu's pauses.
    auto read = [&] {
      // The helper may still write here after a cancel, so the result is shared and copied into
      // config only on success. The reader function is copied for the same reason.
      auto out = std::make_shared<TEthernetConfiguration>();
      const auto readEthernet = FOptions.ReadEthernet;
      const bool ok = RunAbortable(attempt, [readEthernet, host, out] { return readEthernet(host, *out); });
      if (ok) config = *out;
      return ok;
    };
    // The menu gets two tries. The second is skipped after an abort, which would otherwise look
    // like a failed read.
    const bool menuRead = !host.empty() && (read() || (!Aborted(attempt) && read()));
    if (cancelled()) return;
    if (menuRead) {
      setupSilent = false;
      if (config.Mode == 0) {
        // The new result replaces the refusal, so the message at the end describes this second
        // try.
        r = TryConnect(address, attempt);
        if (cancelled()) return;
        if (r == ConnectOk) {
          StartWebAndWatch(webPort, false);
          cancelled();
          return;
        }
      } else {
        {
          // Host and port are set together under the lock and before ProxyMode goes on, so a
          // request that sees the mode also finds its target.
          TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended> guard(FContext.Lock);
          FContext.ProxyPort = static_cast<std::uint32_t>(config.WebPort);
          FContext.ProxyHost = host;
        }
        FContext.ProxyMode = true;
        // Failures left from an earlier proxy session would make the watch take this one for lost
        // at its first tick.
        FContext.ProxyFailures = 0;
        StartWebAndWatch(webPort, false);
        cancelled();
        return;
      }
    }
  }
  // Offline, whatever the window was before: no reconnection attempts follow.
  GoOffline();
  // The link opened but the module did not identify itself, so the advice on ports and the setup
  // menu below does not apply.
  if (r == ConnectNoAnswer) {
    FView.ShowMessage(FTexts.lMsgTarvoError);
    return;
  }
  std::string text = FTexts.lMsgConnectionError;
  const char language = FCore.DataManager()->Language.load();
  // The reason a port would not open comes first. The hint about the setup port is added only when
  // there is no such reason and the menu could not be read.
  if (FLastOpenFailure.Cause != tarvo::comm::TPortOpenCause::None) text += "\n" + FLastOpenFailure.Text(language);
  else if (setupSilent) text += "\n" + SetupPortSilentText(host, true, language);
  FView.ShowMessage(text);
}

void TMainController::CheckSetupPort() {
  // The module answers on its data port, but the poll thread cannot read it without
  // the setup menu: it would never come online, so the person learns why, once.
  if (FSetupSilenceReported || !FCore.DataManager()->SetupPortSilent.load()) return;
  // Set before the message, and cleared only by the next ConnectDevice, so later ticks of the
  // watch stay quiet.
  FSetupSilenceReported = true;
  const std::string host = tarvo::comm::GetConnectionValue(FCore.TarvoManager()->GetConnectionString(), "host");
  FView.ShowMessage(FTexts.lMsgConnectionError + "\n" +
                    SetupPortSilentText(host, false, FCore.DataManager()->Language.load()));
}

std::string TMainController::LocalStartPage(int port) const {
  return "http://localhost:" + std::to_string(port) + "/index.html" + (ProxyMode() ? "?r=2" : "");
}

// Takes the wanted port in webPort, 0 for any, and hands back the port the server really listens
// on. Callers that need the old number afterwards pass a copy.
bool TMainController::StartWeb(int& webPort) {
  auto& data = *FCore.DataManager();
  {
    // The poll thread reads identification and configuration again.
    TWriteGuard<tarvo::core::TDataManager> guard(data);
    data.Info.Valid = false;
  }
  SetDefaultPort(webPort);
  try {
    // Headless: a server already listening where asked keeps its push-stream clients.
    const bool keep = FOptions.KeepServerWhileOffline && FServer->GetActive() &&
                      (webPort == 0 || webPort == FServer->FirstBindingPort());
    // A running server is stopped only for an explicit port. Asked for 0, it goes on with the port
    // it has.
    if (!keep) {
      if (FServer->GetActive() && webPort > 0) {
        // Stopping the server waits for its requests, so forwards still waiting for the module are
        // ended first.
        tarvo::web::EndForwards(FContext);
        FServer->SetActive(false);
      }
      if (!FServer->GetActive()) {
        FServer->ClearBindings();
        if (!FServer->SetActive(true)) {
          FBoundPort = 0;
          return false;
        }
      }
    }
    webPort = FServer->FirstBindingPort();
    FBoundPort = webPort;
    FLocalPort = FServer->LocalPort();
    FContext.SettingsPageSeen = false;
    // The view opens the local port, which can differ from the one handed back in webPort.
    FView.Navigate(LocalStartPage(FLocalPort));
    ShowPanels(false, false);
  } catch (const std::exception&) {
    // With the server stopped, the return below reports the exception as a failed start.
    FServer->SetActive(false);
    FBoundPort = 0;
  }
  return FServer->GetActive();
}

// Ends both ways of reaching a module, the proxy and the direct link. Server, panels and link
// state are left to the caller.
void TMainController::DropConnection() {
  tarvo::web::LeaveProxyMode(FContext);
  FCore.TarvoManager()->Disconnect();
}

// The full way to offline. The link goes before the server, because a request waiting on the
// module would hold up the stop.
void TMainController::GoOffline() {
  DropConnection();
  // With this option the server goes on listening, so open browser pages keep their push stream
  // and learn of the state set below.
  if (!FOptions.KeepServerWhileOffline) {
    FServer->SetActive(false);
    FBoundPort = 0;
  }
  if (!FOptions.BackgroundPage.empty()) FView.Navigate(FOptions.BackgroundPage);
  ShowPanels(true, false);
  FReconnectionTimer.SetEnabled(false);
  SetLinkState(TLinkState::Offline);
  // Hang-ups belong to the connection just given up; the next one starts without back-off.
  FHangUps = 0;
}

void TMainController::ConnectFromDialog(const std::string& connectionString, std::uint8_t address, int webPort,
                                        bool autoConnect) {
  TBusy busy(FView);
  {
    // Stored before the attempt, so a later reload uses the new values even if this attempt fails.
    std::lock_guard<std::mutex> guard(FSettingsLock);
    FAutoConnect = autoConnect;
    FConnectionString = connectionString;
  }
  ConnectDevice(FConnectionString, address, webPort);
  FBackgroundCheckTimer.SetEnabled(false);
}

// ---- timers ---------------------------------------------------------------------------

void TMainController::AutoConnectTimer() {
  // Switched off first, so the timer makes a single attempt.
  FAutoConnectTimer.SetEnabled(false);
  TBusy busy(FView);
  ConnectDevice(FConnectionString, DeviceAddress(), FServer->GetDefaultPort());
}

void TMainController::ArmDeadline(std::int64_t ms) { FReconnectDeadline = FScheduler.Clock().NowMs() + ms; }

bool TMainController::DeadlineExpired() const { return FScheduler.Clock().NowMs() >= FReconnectDeadline; }

// The pause after an attempt before looks begin again, doubling with each hang-up. With
// ReconnectFirstMs at 4 s, one hang-up gives 4 s, two give 8 s and three 16 s; from four on it is
// ReconnectNextMs, which also keeps the shift small.
std::int64_t TMainController::BackOffMs(int hangUps) {
  if (hangUps <= 0) return 0;
  if (hangUps >= 4) return ReconnectNextMs;
  return ReconnectFirstMs << (hangUps - 1);
}

// The watch, run on every tick while a connection is wanted. A direct link is judged by the
// manager's state, a proxied module by its count of failed forwards. A loss sets Lost; after that
// attempts follow the deadline, and for a direct link cheap looks fill the time between them.
void TMainController::ReconnectionTimer() {
  // A pending reload will drop and rebuild the connection itself, so the watch keeps out of its
  // way.
  if (FWantReloadTimer.Enabled()) return;
  CheckLanguage();
  const std::int64_t now = FScheduler.Clock().NowMs();
  if (!ProxyMode()) {
    if (FCore.TarvoManager()->IsConnected()) {
      // Pushed ahead on every good tick, so the deadline counts from the last time the link was
      // seen.
      ArmDeadline(ReconnectFirstMs);
      CheckSetupPort();
      // Up past the window: whatever hung up before, the module holds now.
      if (FHangUps > 0 && now - FOnlineSince >= HangUpWindowMs) FHangUps = 0;
      return;
    }
    // True only on the first tick after a loss, because the state becomes Lost just below; one
    // loss is thus counted once.
    if (FLinkState == TLinkState::Online) {
      // Just lost: right after coming back it counts as a hang-up.
      FFailedAttempts = 0;
      FProbeSawAbsent = false;
      if (now - FOnlineSince < HangUpWindowMs) ++FHangUps;
    }
    SetLinkState(TLinkState::Lost);
    if (DeadlineExpired()) ReconnectAttempt();
    else MaybeProbe();
    return;
  }
  // A single failed forward is not a loss; it takes two. Once the reconnection panel is up the
  // count no longer matters, and only a successful StartWeb, which hides the panel, leads back
  // here.
  if (FContext.ProxyFailures.load() < 2 && !FReconnectionShown) {
    ArmDeadline(ReconnectFirstMs);
    return;
  }
  SetLinkState(TLinkState::Lost);
  // The server's present port is asked for again, so the address in the browser stays valid; 0
  // when nothing is bound.
  const int port = FServer->BindingCount() > 0 ? FServer->FirstBindingPort() : 0;
  if (!DeadlineExpired() || FStopping) return;
  // Only this thread writes the host and port: no lock, which a forward may hold.
  const std::string url = "http://" + FContext.ProxyHost + ":" + std::to_string(FContext.ProxyPort) + "/fresh.xml";
  bool ok = FOptions.ProxyGet && FOptions.ProxyGet(url);
  if (ok) {
    // A copy, because StartWeb writes the bound port back.
    int p = port;
    ok = StartWeb(p);
  }
  if (ok) {
    FContext.ProxyFailures = 0;
    SetLinkState(TLinkState::Proxy);
  } else {
    if (!FOptions.BackgroundPage.empty()) FView.Navigate(FOptions.BackgroundPage);
    ShowPanels(FConnectShown, true);
  }
  // Counted from the end of the attempt, so a slow one is not followed at once by the next.
  ArmDeadline(ReconnectNextMs);
}

// One try to get a direct link back, called when the deadline expires or when a look brings good
// news. It shows no message: a failure only puts up the reconnection panel and arms the next
// deadline.
void TMainController::ReconnectAttempt() {
  auto& manager = *FCore.TarvoManager();
  // Read before the stop flag, in the same order as in ConnectDevice and for the same reason.
  const std::uint64_t attempt = manager.AbortGeneration();
  if (FStopping) return;
  const int port = FServer->BindingCount() > 0 ? FServer->FirstBindingPort() : 0;
  FLastAttemptAt = FScheduler.Clock().NowMs();
  // The stored connection string, no address change; the module must answer its
  // identification request, so one that accepts and hangs up is not "online".
  bool opened = false, answered = false;
  {
    // The manager's lock ends with this block, so StartWeb, which locks the data manager, runs
    // without it.
    TWriteGuard<tarvo::core::TTarvoManager> guard(manager);
    opened = manager.Connect(attempt);
    answered = opened && manager.Tarvo->ReadInfo();
    if (opened && !answered) manager.Disconnect();
  }
  bool ok = answered;
  if (ok) {
    int p = port;
    ok = StartWeb(p);
  }
  if (ok) {
    SetLinkState(TLinkState::Online);
    FOnlineSince = FScheduler.Clock().NowMs();
    FFailedAttempts = 0;
  } else {
    // A web server that would not start counts as a failed attempt too, although the module
    // answered.
    ++FFailedAttempts;
    // Only a link that opened without an answer is a hang-up and lengthens the back-off; one that
    // would not open does not.
    if (opened && !answered) ++FHangUps;
    if (!FOptions.BackgroundPage.empty()) FView.Navigate(FOptions.BackgroundPage);
    ShowPanels(FConnectShown, true);
  }
  ArmDeadline(ReconnectNextMs);
}

void TMainController::MaybeProbe() {
  // The first attempt keeps its 4 s; the looks fill the time between attempts.
  if (FFailedAttempts == 0 || FStopping || FProbe.Running()) return;
  const std::int64_t now = FScheduler.Clock().NowMs();
  // Two limits apply: ProbeEveryMs since the last look, and the back-off since the last attempt
  // began. Without hang-ups the back-off is 0 and only the first counts.
  if (now - FLastProbeAt < ProbeEveryMs || now - FLastAttemptAt < BackOffMs(FHangUps)) return;
  // Worked out on this thread, so the helper needs nothing from the manager.
  const TProbeTarget target = ProbeTargetOf(FCore.TarvoManager()->GetConnectionString());
  if (target.Kind == TProbeKind::None) return;
  FLastProbeAt = now;
  std::shared_ptr<TPostSink> sink = FSink;
  // The answer arrives on the helper thread and is posted back, so ProbeDone runs on the
  // controller's thread.
  FProbe.Start(target, [sink, this, kind = target.Kind](bool reachable) {
    sink->Post([this, reachable, kind] { ProbeDone(reachable, kind); });
  });
}

void TMainController::ProbeDone(bool reachable, TProbeKind kind) {
  bool back = reachable;
  if (kind == TProbeKind::Device || kind == TProbeKind::Converter) {
    // A serial node or converter that is always there says nothing about the module:
    // the news is its return.
    if (!reachable) FProbeSawAbsent = true;
    // Present, present changes nothing; absent, then present starts an attempt. For TCP every yes
    // counts, because there the module itself has accepted.
    back = reachable && FProbeSawAbsent;
    if (back) FProbeSawAbsent = false;
  }
  // The answer may be old by the time it is handled: the person may have gone offline, a reload
  // may be pending or the link may be back. Each of these drops it.
  if (!back || ProxyMode() || FWantReloadTimer.Enabled() || !FReconnectionTimer.Enabled()) return;
  if (FLinkState != TLinkState::Lost || FCore.TarvoManager()->IsConnected()) return;
  ReconnectAttempt();
}

void TMainController::WantReload() { FWantReloadTimer.SetEnabled(true); }

void TMainController::WantReloadTimer() {
  // The reload waits until the tick numbered ReloadTicks; the count then returns to 0 for the next
  // request.
  if (++FReloadTicks < ReloadTicks) return;
  FReloadTicks = 0;
  // Must be off before connecting, because the reconnection watch and ProbeDone do nothing while
  // this timer is enabled.
  FWantReloadTimer.SetEnabled(false);
  TBusy busy(FView);
  // Dropped before the server stops, so that no request still waiting on the module holds up the
  // stop.
  DropConnection();
  if (!FOptions.KeepServerWhileOffline) {
    FServer->SetActive(false);
    FBoundPort = 0;
  }
  ConnectDevice(FConnectionString, DeviceAddress(), FServer->GetDefaultPort());
}

// The key only starts a periodic check of the browser's location; the controller learns from that
// where the browser went.
void TMainController::BackspacePressed() { FBackgroundCheckTimer.SetEnabled(true); }

void TMainController::BackgroundCheckTimer() {
  // With either panel up, the background page is where the view is expected to be, so its location
  // says nothing new.
  if (FConnectShown || FReconnectionShown) return;
  if (ContainsNoCase(FView.Location(), "background.html")) {
    FBackgroundCheckTimer.SetEnabled(false);
    GoOffline();
  }
}

// ---- language ---------------------------------------------------------------------------

void TMainController::ApplyLanguage() {
  const char lang = FCore.DataManager()->Language.load();
  FTexts = BuiltInMainTexts(lang);
  FView.ApplyLanguage(lang);
  // Texts and view are refreshed on every call, but listeners hear of the language only when the
  // letter differs from the one last published.
  if (lang != FPublishedLanguage) {
    FPublishedLanguage = lang;
    if (FContext.Events != nullptr) FContext.Events->PublishLang(lang);
    FCore.Feed().PublishLang(lang);
  }
}

void TMainController::SetLanguage(char language) {
  FCore.DataManager()->Language = language == 'e' ? 'e' : 'c';
  ApplyLanguage();
  // The background page is not refreshed; other pages are loaded again to appear in the new
  // language.
  if (!ContainsNoCase(FView.Location(), "background.html")) FView.Refresh();
}

// The language command of a settings save changes the letter behind our back.
void TMainController::CheckLanguage() {
  if (FCore.DataManager()->Language.load() != FPublishedLanguage) ApplyLanguage();
}

// ---- I/O changes ---------------------------------------------------------------------------

void TMainController::InputChanged(ITarvo*, std::uint16_t index, bool oldValue, bool newValue) {
  if (oldValue == newValue) return;
  // Only the index and the new value travel to the controller's thread; the device pointer is not
  // kept for later.
  Post([this, index, newValue] { IOChanged(true, index, newValue); });
}

void TMainController::OutputChanged(ITarvo*, std::uint16_t index, bool oldValue, bool newValue) {
  if (oldValue == newValue) return;
  Post([this, index, newValue] { IOChanged(false, index, newValue); });
}

void TMainController::IOChanged(bool input, std::uint16_t index, bool state) {
  // Stays -1 when the configuration has not been read or the index lies beyond its records.
  int picture = -1;
  {
    auto& data = *FCore.DataManager();
    // The read lock covers only the picture lookup and is released before the view and the
    // listeners are called.
    TReadGuard<tarvo::core::TDataManager> guard(data);
    const auto& config = data.Configuration;
    if (config.Valid) {
      if (input && index < config.Inputs.size())
        picture = state ? config.Inputs[index].OnPicture : config.Inputs[index].OffPicture;
      else if (!input && index < config.Outputs.size())
        picture = state ? config.Outputs[index].OnPicture : config.Outputs[index].OffPicture;
    }
  }
  if (picture < 0) return;  // configuration not read, or no such record
  const int kind = input ? 0 : 1;
  // The same change goes three ways: as script to the view, to the push stream if there is one,
  // and to the core's feed, which also gets its cause.
  FView.RunScript(TarvoFxSetScript(kind, index, state, picture));
  if (FContext.Events != nullptr) FContext.Events->PublishIo(kind, index, state, picture);
  FCore.Feed().PublishIo(kind, index, state, picture, FCore.IoCause(kind, index));
}

// ---- what the window shows --------------------------------------------------------------

void TMainController::ShowPanels(bool connect, bool reconnection) {
  // The view is called only for a panel that changes, so callers may state the wanted picture as
  // often as they like.
  if (connect != FConnectShown) FView.ShowConnectPanel(connect);
  if (reconnection != FReconnectionShown) FView.ShowReconnectionPanel(reconnection);
  FConnectShown = connect;
  FReconnectionShown = reconnection;
}

void TMainController::SetLinkState(TLinkState state) {
  // Repeats publish nothing, which lets the watch set Lost on every tick.
  if (state == FLinkState) return;
  FLinkState = state;
  if (FContext.Events != nullptr) FContext.Events->PublishLink(LinkStateName(state));
  FCore.Feed().PublishLink(LinkStateName(state));
}

}  // namespace tarvo::app
