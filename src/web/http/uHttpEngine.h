#pragma once
// Internals of the HTTP engine shared by its two halves: the listeners
// (uHttpService.cpp) and the connections (uHttpSession.cpp). Not for use elsewhere.
//
// Thread rules: TImpl's members are safe from any thread (each has its own lock or is
// set before Start); a connection runs on its own strand of the I/O context.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/http/uConnectionRegistry.h"
#include "web/http/uHttpService.h"
#include "web/http/uLoginThrottle.h"

namespace tarvo::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Authorization values that matched, so that a hash is checked once per browser and
// not on every request (a yescrypt check takes tens of milliseconds).
class TVerifiedAuthorizations {
 public:
  bool Contains(const std::string& value) const;
  void Add(const std::string& value);

 private:
  mutable std::mutex FMutex;
  std::vector<std::string> FValues;
};

struct THttpService::TImpl {
  TImpl(TWebContext& context, THttpServiceOptions options);

  std::int64_t NowMs() const;

  TWebContext& Context;
  const THttpServiceOptions Options;
  TConnectionRegistry Registry;
  TLoginThrottle Throttle;
  TVerifiedAuthorizations Verified;
  std::atomic<bool> Stopping{false};
  std::atomic<std::uint64_t> NextId{1};
  std::unique_ptr<net::ssl::context> Ssl;  // with the TLS bindings
  // The request handlers, in three lines (see THandlerLine): what takes the window's
  // request lock on one thread, in order, so the handlers never queue at the lock among
  // themselves; the other units' documents on two more; what is answered from memory
  // on the connection's own I/O thread (it waits for nothing). So a command waiting for
  // the module holds up no script and no document.
  net::thread_pool Locked{1};
  net::thread_pool Provided{2};
  net::thread_pool Verifier{1};  // password checks, one at a time, never on I/O threads
  // One I/O context per I/O thread, the connections dealt out in turn: a connection
  // lives on one thread, so no step of it waits to be handed over. The first one also
  // accepts. Declared after everything a connection uses, so that the pending handlers
  // that hold the connections are destroyed first.
  std::vector<std::unique_ptr<net::io_context>> Io;
  // Keeps a context's thread running while it has no connection yet.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> IoWork;
  std::atomic<std::size_t> NextIo{0};
  net::io_context& Accepting() { return *Io.front(); }
  net::io_context& ForNextConnection() { return *Io[NextIo++ % Io.size()]; }

  struct TListener {
    TListener(net::io_context& io, std::shared_ptr<const THttpBinding> binding)
        : Binding(std::move(binding)), Acceptor(net::make_strand(io)), Retry(Acceptor.get_executor()) {}
    std::shared_ptr<const THttpBinding> Binding;
    tcp::acceptor Acceptor;
    net::steady_timer Retry;  // after running out of file descriptors
    int Port = 0;
  };
  std::vector<std::unique_ptr<TListener>> Listeners;
  std::vector<std::thread> IoThreads;
};

// Takes an accepted connection: counts it against the limits (displacing a waiting
// one, or closing it when all are busy) and serves it.
void ServeConnection(THttpService::TImpl& engine, std::shared_ptr<const THttpBinding> binding, tcp::socket socket);

}  // namespace tarvo::web
