#pragma once
// The local HTTP server on cpp-httplib: listens on one address and port, applies the
// safety checks of uWebSecurity.h, serves the push stream GET /events from the
// context's TPushStream, and hands every other request to HandleWebRequest.
//
// Usage:
//   TWebContext context;  ... fill it ...
//   TWebServer server(context);                 // 127.0.0.1, no credentials
//   server.SetDefaultPort(0);
//   if (!server.SetActive(true)) report(server.LastError());
//   int port = server.FirstBindingPort();
//
// Listening on an address other than a loopback one needs credentials (a user and a
// password hash, or TARVOFX_WEB_PASSWORD); activation fails without them. On a
// wildcard address (0.0.0.0, ::) this machine's own addresses count as ours in Host.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/uIWebServer.h"
#include "web/uWebContext.h"
#include "web/uWebSecurity.h"

namespace httplib {
class Server;
}

namespace tarvo::web {

struct TWebServerOptions {
  // Listen address (default 127.0.0.1), extra host names, body and header limits; the
  // port is the server's own.
  TWebSecurityPolicy Policy;
  TWebCredentials Credentials;     // the environment's password is added on activation
  std::size_t StreamWorkers = 16;  // threads kept for /events subscribers
  std::size_t DocumentWorkers = 8; // threads for pages, documents and commands
  int KeepAliveTimeoutSec = 2;     // an idle keep-alive connection is closed after this
  std::size_t KeepAliveMaxCount = 1000;
  int ReadTimeoutSec = 5;
  int WriteTimeoutSec = 5;
};

// Thread rules: the IWebServer operations on one thread (the controller's); requests
// are served on the server's pool threads.
class TWebServer final : public IWebServer {
 public:
  explicit TWebServer(TWebContext& context, TWebServerOptions options = {});
  ~TWebServer() override;
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Takes effect on the next activation.
  void SetOptions(TWebServerOptions options);
  const TWebServerOptions& Options() const { return FOptions; }

  void SetDefaultPort(int port) override { FDefaultPort = port; }
  int GetDefaultPort() const override { return FDefaultPort; }
  bool SetActive(bool active) override;
  bool GetActive() const override { return FServer != nullptr; }
  void ClearBindings() override { FBindings.clear(); }
  int BindingCount() const override { return static_cast<int>(FBindings.size()); }
  int FirstBindingPort() const override { return FBindings.empty() ? 0 : FBindings.front(); }
  std::string LastError() const override { return FLastError; }
  std::string LastErrorText(char language) const override;

 private:
  bool Activate();
  void Deactivate();
  void Install(httplib::Server& server, std::shared_ptr<const TWebSecurityPolicy> policy,
               const TWebCredentials& credentials);

  TWebContext& FContext;
  TWebServerOptions FOptions;
  int FDefaultPort = 8080;
  std::vector<int> FBindings;
  std::string FLastError;
  // What the last failed activation met, for LastErrorText in either language.
  struct TFailure {
    bool Refused = false;  // the listen address needs credentials
    std::string Address;
    int Port = 0;
    int Errno = 0;
  } FLastFailure;
  std::unique_ptr<httplib::Server> FServer;
  std::thread FListener;
  std::shared_ptr<std::atomic<bool>> FStopping;  // ends the running /events streams
};

}  // namespace tarvo::web
