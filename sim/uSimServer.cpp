/*
 * Builds one listener for each requested way to reach the module and starts and stops them as a
 * group. FListeners owns them; the typed pointers beside it serve the accessors and stay null for
 * what was not asked for. Start goes through the list in order and Stop in reverse. The module is
 * declared before the list, so it outlives the listeners that refer to it.
 */
#include "sim/uSimServer.h"

#include "sim/uSimPtyLink.h"
#include "sim/uSimRefusedPort.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"

namespace {

// The setup menu serves its own sockets; this makes it one more listener.
// Thread rules: as ISimListener.
class TSetupMenuListener final : public ISimListener {
 public:
  TSetupMenuListener(std::string host, std::uint16_t port, const TSimEthernetSettings& settings)
      : FHost(std::move(host)), FPort(port), FMenu(settings) {}

  bool Start(std::string& error) override {
    if (FMenu.Start(FHost, FPort)) return true;
    error = "setup: cannot listen on " + FHost + ":" + std::to_string(FPort);
    return false;
  }
  void Stop() override { FMenu.Stop(); }
  // Asks the menu for its port, because FPort may be 0 for a free one.
  std::string Describe() const override { return "setup=" + FHost + ":" + std::to_string(FMenu.Port()); }
  TSimSetupMenu& Menu() { return FMenu; }

 private:
  const std::string FHost;
  const std::uint16_t FPort;
  TSimSetupMenu FMenu;
};

}  // namespace

TSimServer::TSimServer(const TSimModelConfig& config, TSimServerOptions options)
    : FModule(config, options.ModuleOptions) {
  // A refused port takes the place of the real data listener, so FData and FRefused are never both
  // set.
  if (options.Tcp && options.RefuseData) {
    auto refused = std::make_unique<TSimRefusedPort>(options.Host, options.DataPort);
    FRefused = refused.get();
    FListeners.push_back(std::move(refused));
  } else if (options.Tcp) {
    auto tcp = std::make_unique<TSimTcpListener>("tcp", options.Host, options.DataPort, SimSessionFactory(FModule));
    FData = tcp.get();
    FListeners.push_back(std::move(tcp));
  }
  if (options.Pty) {
    auto pty = std::make_unique<TSimPtyLink>(SimSessionFactory(FModule), options.OnPtyReopen);
    FPty = pty.get();
    FListeners.push_back(std::move(pty));
  }
  if (options.Web) {
    TSimWebOptions web = options.WebOptions;
    web.Host = options.Host;
    auto server = std::make_unique<TSimWebServer>(FModule, web);
    FWeb = server.get();
    FListeners.push_back(std::move(server));
  }
  if (options.SetupMenu) {
    auto menu = std::make_unique<TSetupMenuListener>(options.Host, options.SetupPort, options.SetupSettings);
    // Taken before the move below; moving the unique_ptr does not move the menu, so the pointer
    // stays valid.
    FSetupMenu = &menu->Menu();
    FListeners.push_back(std::move(menu));
  }
}

TSimServer::~TSimServer() { Stop(); }

void TSimServer::AddListener(std::unique_ptr<ISimListener> listener) { FListeners.push_back(std::move(listener)); }

bool TSimServer::Start(std::string& error) {
  for (auto& listener : FListeners) {
    if (listener->Start(error)) continue;
    // Stops only the listeners before the failing one. FStarted is not set yet, so a later Stop
    // would not do it.
    for (auto& started : FListeners) {
      if (started == listener) break;
      started->Stop();
    }
    return false;
  }
  // The menu tells the port the web server really got.
  if (FWeb && FSetupMenu) {
    // This is a copy, so it has to be written back; the other settings keep their values.
    TSimEthernetSettings settings = FSetupMenu->GetSettings();
    settings.WebPort = FWeb->Port();
    FSetupMenu->SetSettings(settings);
  }
  FStarted = true;
  return true;
}

void TSimServer::Stop() {
  // Makes the destructor's call harmless after an explicit Stop.
  if (!FStarted) return;
  for (auto it = FListeners.rbegin(); it != FListeners.rend(); ++it) (*it)->Stop();
  FStarted = false;
}

std::uint16_t TSimServer::Port() const { return FData ? FData->Port() : FRefused ? FRefused->Port() : 0; }

std::string TSimServer::PtyPath() const { return FPty ? FPty->SlavePath() : std::string(); }

std::uint16_t TSimServer::SetupPort() const { return FSetupMenu ? static_cast<std::uint16_t>(FSetupMenu->Port()) : 0; }

std::string TSimServer::Describe() const {
  std::string out;
  for (const auto& listener : FListeners) out += (out.empty() ? "" : " ") + listener->Describe();
  return out;
}
