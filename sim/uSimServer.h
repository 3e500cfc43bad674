#pragma once
// A simulated module with the places it is reached at, in one object: the data port
// (TCP), optionally a pseudo-terminal and the Ethernet setup menu, all on one host
// address. Tests give each server its own 127.0.0.x or a free port and read it back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/uSimListener.h"
#include "sim/uSimModule.h"
#include "sim/uSimSetupMenu.h"
#include "sim/uSimWebServer.h"

class TSimTcpListener;
class TSimPtyLink;
class TSimRefusedPort;

struct TSimServerOptions {
  std::string Host = "127.0.0.1";
  bool Tcp = true;
  std::uint16_t DataPort = 0;  // 0: a free port
  bool RefuseData = false;     // the data port is bound but refuses every connection
  bool Pty = false;
  bool SetupMenu = false;      // the text setup menu on Host:SetupPort
  std::uint16_t SetupPort = 9999;
  TSimEthernetSettings SetupSettings;
  bool Web = false;            // the module's own web server (Host of WebOptions is Host)
  TSimWebOptions WebOptions;   // its port becomes the setup menu's Internal WEB port
  TSimModule::TOptions ModuleOptions;
  std::function<void(const std::string& path)> OnPtyReopen;  // called on the pty's thread
};

// Thread rules: Start, Stop and AddListener from one controlling thread; the accessors
// from any thread once Start has returned.
class TSimServer {
 public:
  explicit TSimServer(const TSimModelConfig& config = {}, TSimServerOptions options = {});
  ~TSimServer();
  TSimServer(const TSimServer&) = delete;
  TSimServer& operator=(const TSimServer&) = delete;

  // Opens every place; on failure nothing stays open and error says why.
  bool Start(std::string& error);
  void Stop();
  // Another place served with the others (before Start), e.g. a control port.
  void AddListener(std::unique_ptr<ISimListener> listener);

  TSimModule& Module() { return FModule; }
  std::uint16_t Port() const;          // the data port (also a refused one); 0 without TCP
  std::string PtyPath() const;         // empty without pseudo-terminal
  TSimSetupMenu* SetupMenu() { return FSetupMenu; }  // none unless asked for
  TSimWebServer* WebServer() { return FWeb; }        // none unless asked for
  std::uint16_t SetupPort() const;
  // The places, e.g. "tcp=127.0.0.1:10001 pty=/dev/pts/3 setup=127.0.0.1:9999".
  std::string Describe() const;

 private:
  TSimModule FModule;
  std::vector<std::unique_ptr<ISimListener>> FListeners;
  TSimTcpListener* FData = nullptr;
  TSimRefusedPort* FRefused = nullptr;
  TSimWebServer* FWeb = nullptr;
  TSimPtyLink* FPty = nullptr;
  TSimSetupMenu* FSetupMenu = nullptr;
  bool FStarted = false;
};
