#pragma once
// The local HTTP server (Boost.Beast and Asio, see web/http/uHttpService.h): listens on
// one address and port, applies the safety checks of uWebSecurity.h, serves the push
// stream GET /events from the context's TPushStream, and hands every other request to
// HandleWebRequest.
//
// Usage:
//   TWebContext context;  ... fill it ...
//   TWebServer server(context);                 // 127.0.0.1, no credentials
//   server.SetDefaultPort(0);
//   if (!server.SetActive(true)) report(server.LastError());
//   int port = server.FirstBindingPort();
//
// A loopback address is served as plain HTTP. Any other address opens the module to the
// network: it needs credentials (a user and a password hash, or TARVOFX_WEB_PASSWORD)
// and is served as HTTPS only, with the user's certificate or one made and kept in
// Tls.Folder; activation fails without them. On a wildcard address (0.0.0.0) this
// machine's own addresses count as ours in Host. With OwnLoopbackBinding the program's
// own window gets a plain binding of its own on 127.0.0.1 when the main one needs TLS
// or credentials (LocalPort).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "web/http/uHttpLimits.h"
#include "web/http/uLoginThrottle.h"
#include "web/http/uWebTls.h"
#include "web/uIWebServer.h"
#include "web/uWebContext.h"
#include "web/uWebSecurity.h"

namespace tarvo::web {

class THttpService;

struct TWebServerOptions {
  // Listen address (default 127.0.0.1) and extra host names; the port is the server's own.
  TWebSecurityPolicy Policy;
  TWebCredentials Credentials;     // the environment's password is added on activation
  TWebTlsOptions Tls;              // the certificate of a network address
  // Treat a loopback listen address as a network one (TLS and credentials): for tests,
  // which may only use loopback addresses (TARVOFX_LISTEN_AS_LAN=1 in tarvofx-server).
  bool ListenAsLan = false;
  // A plain binding on 127.0.0.1 for the program's own window and script export, made
  // when the main binding needs TLS or credentials.
  bool OwnLoopbackBinding = false;
  TWebLimits Limits;
  // Threads that serve the connections (each its own share of them).
  std::size_t IoThreads = 2;
  TLoginThrottleOptions Throttle;
  TLoginThrottle::TClock Clock;    // the throttle's clock (ms); empty: the steady clock
};

// Thread rules: the IWebServer operations on one thread (the controller's); requests
// are served on the server's I/O and worker threads.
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
  bool GetActive() const override { return FService != nullptr; }
  void ClearBindings() override { FBindings.clear(); }
  int BindingCount() const override { return static_cast<int>(FBindings.size()); }
  int FirstBindingPort() const override { return FBindings.empty() ? 0 : FBindings.front(); }
  int LocalPort() const override { return FBindings.size() > 1 ? FBindings[1] : FirstBindingPort(); }
  std::string LastError() const override { return FLastError; }
  std::string LastErrorText(char language) const override;

  // While active: whether the main binding is HTTPS, and its certificate's SHA-256
  // fingerprint ("AB:CD:...", empty for plain HTTP).
  bool UsesTls() const { return !FFingerprint.empty(); }
  const std::string& CertificateFingerprint() const { return FFingerprint; }
  // Connections held now (tests, figures).
  std::size_t ConnectionCount() const;

 private:
  bool Activate();
  void Deactivate();

  TWebContext& FContext;
  TWebServerOptions FOptions;
  int FDefaultPort = 8080;
  std::vector<int> FBindings;  // the main binding's port, then the window's own
  std::string FLastError;
  // What the last failed activation met, for LastErrorText in either language.
  struct TFailure {
    enum TKind { None, Refused, Bind, Certificate } Kind = None;
    std::string Address;
    int Port = 0;
    int Errno = 0;
    std::string Detail;  // the certificate's trouble, as OpenSSL or the file system said it
  } FLastFailure;
  std::string FFingerprint;
  std::unique_ptr<THttpService> FService;
};

}  // namespace tarvo::web
