// The HTTP engine's listening side: binding, accepting (with a pause instead of a spin
// when the process runs out of descriptors), the TLS context, start and stop.
#include "web/http/uHttpService.h"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>

#include "foundation/uLog.h"
#include "web/http/uHttpEngine.h"
#include "web/uPushStream.h"

namespace tarvo::web {

namespace {

constexpr const char* kLog = "Web";
// A ninth distinct value pushes out the oldest of the eight.
constexpr std::size_t kVerifiedKept = 8;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps one accept pending per listener: each completion starts the next one. The handlers hold
// plain references, so the engine and the listener must outlive the I/O threads. Each socket gets
// a strand of its own, which its session then runs on.
void Accept(THttpService::TImpl& engine, THttpService::TImpl::TListener& listener) {
  listener.Acceptor.async_accept(net::make_strand(engine.ForNextConnection()), [&engine, &listener](const boost::system::error_code& ec,
                                                                                  tcp::socket socket) {
    // Returning without a new accept is what ends the chain once Stop has closed the acceptor.
    if (engine.Stopping || !listener.Acceptor.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or memory): try again shortly rather than at once, forever.
      LogWarning(kLog, "accepting a connection failed: " + ec.message());
      listener.Retry.expires_after(std::chrono::milliseconds(100));
      listener.Retry.async_wait([&engine, &listener](const boost::system::error_code& wait) {
        // Stop cancels this timer, which arrives here as an error and ends the chain too.
        if (!wait) Accept(engine, listener);
      });
      return;
    }
    ServeConnection(engine, listener.Binding, std::move(socket));
    Accept(engine, listener);
  });
}

}  // namespace

bool TVerifiedAuthorizations::Contains(const std::string& value) const {
  std::lock_guard<std::mutex> l(FMutex);
  return std::find(FValues.begin(), FValues.end(), value) != FValues.end();
}

// Two connections can verify the same header at the same time; the duplicate check keeps it from
// taking two places.
void TVerifiedAuthorizations::Add(const std::string& value) {
  std::lock_guard<std::mutex> l(FMutex);
  if (std::find(FValues.begin(), FValues.end(), value) != FValues.end()) return;
  // Goes by order of insertion, since Contains moves nothing. A value dropped here just goes
  // through the password check again.
  if (FValues.size() >= kVerifiedKept) FValues.erase(FValues.begin());
  FValues.push_back(value);
}

// Registry and Throttle read the member Options, because the parameter has been moved from by
// then; Options must stay declared before them.
THttpService::TImpl::TImpl(TWebContext& context, THttpServiceOptions options)
    : Context(context),
      Options(std::move(options)),
      Registry(Options.Limits.ConnectionsPerAddress, Options.Limits.Connections),
      Throttle(Options.Clock ? Options.Clock : TLoginThrottle::TClock(SteadyMs), Options.Throttle) {
  // Zero threads asked for still gives one context. The hint of 1 holds because Start runs each
  // context on a single thread.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, Options.IoThreads); ++i)
    Io.push_back(std::make_unique<net::io_context>(1));
}

// Stays on the steady clock even when Options.Clock is set; that one drives the login throttle
// alone.
std::int64_t THttpService::TImpl::NowMs() const { return SteadyMs(); }

THttpService::THttpService(TWebContext& context, THttpServiceOptions options)
    : FImpl(std::make_unique<TImpl>(context, std::move(options))) {}

THttpService::~THttpService() { Stop(); }

bool THttpService::Bind(THttpBinding binding, std::string& error, int& errorNumber) {
  TImpl& e = *FImpl;
  error.clear();
  errorNumber = 0;
  boost::system::error_code ec;
  // The first TLS binding builds the context and later ones share it. It is stored only after
  // certificate and key have loaded, so a failed Bind leaves nothing half set up.
  if (binding.Tls && !e.Ssl) {
    auto ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                     net::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ssl->native_handle(), TLS1_2_VERSION);
    // An idle TLS connection gives its record buffers back.
    SSL_CTX_set_mode(ssl->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    ssl->use_certificate_chain(net::buffer(e.Options.CertificatePem), ec);
    if (!ec) ssl->use_private_key(net::buffer(e.Options.KeyPem), net::ssl::context::pem, ec);
    if (ec) {
      error = "The certificate could not be used: " + ec.message();
      return false;
    }
    e.Ssl = std::move(ssl);
  }

  net::ip::address address;
  if (binding.Address.empty() || binding.Address == "0.0.0.0") {
    address = net::ip::address_v4::any();
  } else {
    address = net::ip::make_address(binding.Address, ec);
    // Not a literal address, so it is looked up as a host name, which blocks the caller; the first
    // result is the one bound.
    if (ec) {
      tcp::resolver resolver(e.Accepting());
      auto results = resolver.resolve(binding.Address, "", ec);
      if (ec || results.empty()) {
        errorNumber = EADDRNOTAVAIL;
        error = "no address known for " + binding.Address;
        return false;
      }
      address = results.begin()->endpoint().address();
    }
  }
  auto listener = std::make_unique<TImpl::TListener>(e.Accepting(), nullptr);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(binding.Port));
  tcp::acceptor& acceptor = listener->Acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Address reuse alone: a restart must bind again while old connections linger, but
  // no second server may share the port (no SO_REUSEPORT).
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // A program started from here would otherwise inherit the socket and could hold the port after
  // Stop.
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Each step runs only if those before it succeeded, so ec keeps the first failure. Returning
  // then destroys the listener, which closes its socket.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    errorNumber = ec.category() == boost::system::system_category() ? ec.value() : 0;
    error = ec.message();
    return false;
  }
  // Read back from the socket because a requested port 0 lets the system choose; the policy needs
  // the real number before the binding becomes const and is shared with the sessions.
  listener->Port = acceptor.local_endpoint().port();
  binding.Policy.Port = listener->Port;
  binding.Policy.Tls = binding.Tls;
  listener->Binding = std::make_shared<const THttpBinding>(std::move(binding));
  e.Listeners.push_back(std::move(listener));
  return true;
}

// Counts successful Binds in order; a failed one takes no index.
int THttpService::Port(std::size_t n) const {
  return n < FImpl->Listeners.size() ? FImpl->Listeners[n]->Port : 0;
}

void THttpService::Start() {
  TImpl& e = *FImpl;
  if (!e.IoThreads.empty()) return;
  for (auto& listener : e.Listeners) {
    LogInfo(kLog, std::string("listening on ") + (listener->Binding->Tls ? "https://" : "http://") +
                      (listener->Binding->Address.empty() ? "0.0.0.0" : listener->Binding->Address) + ":" +
                      std::to_string(listener->Port));
    Accept(e, *listener);
  }
  for (auto& io : e.Io) {
    // Without the guard, run() would return as soon as its context had nothing pending.
    e.IoWork.push_back(net::make_work_guard(*io));
    e.IoThreads.emplace_back([&io = *io] { io.run(); });
  }
}

// The order matters: handlers and password checks post their results to the connections' strands,
// so their pools are joined while the I/O threads still run, and the contexts stop last.
void THttpService::Stop() {
  TImpl& e = *FImpl;
  if (e.Stopping.exchange(true)) return;
  // An acceptor may not be used from two threads at once, so it is closed on its own executor.
  for (auto& listener : e.Listeners)
    net::post(listener->Acceptor.get_executor(), [l = listener.get()] {
      boost::system::error_code ec;
      l->Acceptor.close(ec);
      l->Retry.cancel();
    });
  // Each call only posts a close to the connection's strand, so none of them waits here.
  for (auto& close : e.Registry.All()) close();
  if (e.Context.Events != nullptr) e.Context.Events->CloseAll();
  // Running handlers finish (one may wait for the module); queued ones are skipped.
  e.Locked.join();
  e.Provided.join();
  e.Verifier.join();
  e.IoWork.clear();
  // Makes run() return even with operations still pending.
  for (auto& io : e.Io) io->stop();
  for (auto& t : e.IoThreads)
    if (t.joinable()) t.join();
  // No subscriber can come now: the last ones are told, so nothing posts to the
  // connections any more while they are taken down with the I/O context.
  if (e.Context.Events != nullptr) e.Context.Events->CloseAll();
}

std::size_t THttpService::ConnectionCount() const { return FImpl->Registry.Count(); }

}  // namespace tarvo::web
