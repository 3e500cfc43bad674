#pragma once
// A small HTTP/1.1 server on Boost.Beast for the simulator's module web server and for
// tests that need a web server standing in for someone else's: one handler function
// for every request, a thread per connection (so a handler may block), keep-alive with
// an idle time-out, and hard limits on what a client may send.
//
// Usage:
//   TSimHttpServer server([](const TSimHttpRequest& req, TSimHttpResponse& res) {
//     res.ContentType = "text/plain";
//     res.Body = "hello " + req.Path;
//   });
//   std::string error;
//   if (!server.Start("127.0.0.1", 0, error)) ...;   // port 0: a free one
//   int port = server.Port();
//   server.Stop();                                     // closes every connection
//
// Request line and headers over 16 KiB are answered 431, a body over BodyLimit 413.
//
// Thread rules: Start and Stop from one controlling thread; the handler runs on the
// connection threads, several at once; Port from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using TSimHttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TSimHttpRequest {
  std::string Method;  // "GET", "POST", ...
  std::string Target;  // as sent: path and query
  std::string Path;    // the target up to "?"
  std::string Query;   // after "?", empty without one
  TSimHttpHeaders Headers;
  std::string Body;
  // The first value of a header (names compare without case), empty without one.
  std::string Header(std::string_view name) const;
};

struct TSimHttpResponse {
  int Status = 200;
  std::string ContentType;  // sent when not empty
  std::string Body;
  TSimHttpHeaders Headers;  // further headers
};

using TSimHttpHandler = std::function<void(const TSimHttpRequest&, TSimHttpResponse&)>;

struct TSimHttpLimits {
  std::size_t BodyLimit = 64 * 1024;
  int IdleTimeoutMs = 5000;  // a keep-alive connection without a request is closed
  int IoTimeoutMs = 10000;   // to receive a whole request, and to send an answer
  std::size_t MaxConnections = 64;
};

class TSimHttpServer {
 public:
  explicit TSimHttpServer(TSimHttpHandler handler, TSimHttpLimits limits = {});
  ~TSimHttpServer();
  TSimHttpServer(const TSimHttpServer&) = delete;
  TSimHttpServer& operator=(const TSimHttpServer&) = delete;

  // Listens on host (an IPv4 or IPv6 address) and port; false with a reason when the
  // address cannot be bound. The listening socket is ready when this returns.
  bool Start(const std::string& host, int port, std::string& error);
  void Stop();
  bool Running() const { return FPort.load() != 0; }
  int Port() const { return FPort.load(); }

 private:
  struct TListener;
  struct TConnection;
  void AcceptLoop();
  void Serve(TConnection* connection);
  void ReapFinished();

  const TSimHttpHandler FHandler;
  const TSimHttpLimits FLimits;
  std::unique_ptr<TListener> FListener;
  std::thread FAcceptThread;
  std::atomic<int> FPort{0};
  std::atomic<bool> FStopping{false};
  std::mutex FMutex;  // guards FConnections
  std::list<std::shared_ptr<TConnection>> FConnections;
};
