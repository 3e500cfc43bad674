#pragma once
// The HTTP engine under TWebServer: listening sockets, the connections on a few I/O
// threads (Boost.Asio), the request handler on two threads of its own (one for what
// takes the window's request lock, in order, one for the built-in scripts), password
// checks on a thread of their own, TLS on the bindings that ask for it. A connection that is
// idle, slow or listening to the push stream costs a socket and a small buffer, never
// a thread; no handler runs on an I/O thread.
//
// Usage:
//   THttpService service(context, options);
//   if (!service.Bind(binding, error, errorNumber)) ...;   // each binding, before Start
//   int port = service.Port(0);
//   service.Start();
//   service.Stop();                                        // or destroy it
//
// Thread rules: Bind, Start, Stop and the destructor on one thread (the owner's);
// Port and ConnectionCount from any thread once bound.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/http/uHttpLimits.h"
#include "web/http/uLoginThrottle.h"
#include "web/uWebContext.h"
#include "web/uWebSecurity.h"

namespace tarvo::web {

struct THttpBinding {
  std::string Address;            // an address or a host name; "" or 0.0.0.0: all IPv4 addresses
  int Port = 0;                   // 0: a free one
  bool Tls = false;               // HTTPS only; a plain request is sent to the https:// address
  bool CheckCredentials = false;  // ask for the service's credentials here
  TWebSecurityPolicy Policy;      // Host and origin rules; its Port and Tls are filled in
};

struct THttpServiceOptions {
  TWebLimits Limits;
  std::size_t IoThreads = 2;          // each serves its own share of the connections
  TWebCredentials Credentials;
  std::string CertificatePem;        // for the TLS bindings: certificate and chain
  std::string KeyPem;
  TLoginThrottleOptions Throttle;
  TLoginThrottle::TClock Clock;      // milliseconds for the throttle; empty: the steady clock
};

class THttpService {
 public:
  THttpService(TWebContext& context, THttpServiceOptions options);
  ~THttpService();
  THttpService(const THttpService&) = delete;
  THttpService& operator=(const THttpService&) = delete;

  // Opens a listening socket; false with a person-readable error and the errno value.
  bool Bind(THttpBinding binding, std::string& error, int& errorNumber);
  // The port of the n-th binding (0 when there is none).
  int Port(std::size_t n) const;
  void Start();
  // Closes every connection, ends the push streams, waits for running handlers.
  void Stop();

  std::size_t ConnectionCount() const;

  struct TImpl;

 private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace tarvo::web
