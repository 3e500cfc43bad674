// The small HTTP server on Boost.Beast: an accepting thread, and for each connection a
// thread with an I/O context of its own, on which every read and write has a deadline
// and to which Stop posts the connection's close.
#include "sim/uSimHttpServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <strings.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Fixed, unlike the body limit; a longer header is answered with status 431.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// Runs what was started on io to its end; false on an error.
bool Finish(asio::io_context& io, const beast::error_code& ec) {
  // A context that has run out of work is stopped, and run would return at once without the
  // restart. The handler fills ec while run executes, so ec is meaningful only afterwards.
  io.restart();
  io.run();
  return !ec;
}

// Call it on the thread that runs the stream's context, or while no operation is pending. Errors
// are ignored because the peer may already be gone.
void CloseNow(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

}  // namespace

// Names match without regard to case and the first match wins. The sizes are compared first
// because strncasecmp alone would accept a mere prefix. A missing header and an empty one both
// return an empty string.
std::string TSimHttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return {};
}

struct TSimHttpServer::TListener {
  asio::io_context Io;
  tcp::acceptor Acceptor{Io};
};

// Io is declared before Stream because the stream is built on it and must be destroyed first. Done
// is set as the thread's last step, so joining afterwards hardly waits.
struct TSimHttpServer::TConnection {
  asio::io_context Io;
  beast::tcp_stream Stream{Io};
  std::thread Thread;
  std::atomic<bool> Done{false};
};

TSimHttpServer::TSimHttpServer(TSimHttpHandler handler, TSimHttpLimits limits)
    : FHandler(std::move(handler)), FLimits(limits) {}

TSimHttpServer::~TSimHttpServer() { Stop(); }

bool TSimHttpServer::Start(const std::string& host, int port, std::string& error) {
  // A running server keeps its address; the new host and port are not looked at.
  if (FListener) return true;
  auto listener = std::make_unique<TListener>();
  const std::string where = host + ":" + std::to_string(port);
  beast::error_code ec;
  // Only numeric addresses are accepted, so a name such as "localhost" is refused.
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || port < 0 || port > 65535) {
    error = "cannot listen on " + where + ": not an address and port";
    return false;
  }
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  tcp::acceptor& a = listener->Acceptor;
  a.open(endpoint.protocol(), ec);
  // Allows a restart to bind while old connections on the port are still in TIME_WAIT.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where + ": " + ec.message();
    return false;
  }
  // Read back from the socket, because with port 0 the system picks the number.
  FPort = a.local_endpoint().port();
  FStopping = false;
  // Must be set before the thread starts, since AcceptLoop uses it at once. A failed start never
  // gets here, so it can be tried again.
  FListener = std::move(listener);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

// The order matters: the accepting thread is joined first, so no connection can be added after the
// list is taken. The listener is released last because that thread uses it.
void TSimHttpServer::Stop() {
  if (!FListener) return;
  FStopping = true;
  TListener* listener = FListener.get();
  asio::post(listener->Io, [listener] {
    beast::error_code ignored;
    listener->Acceptor.close(ignored);
  });
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::list<std::shared_ptr<TConnection>> connections;
  {
    std::lock_guard<std::mutex> l(FMutex);
    // Taken out under the lock so that the joins below run without holding it.
    connections.swap(FConnections);
  }
  for (const auto& c : connections) {
    TConnection* raw = c.get();
    // Posted rather than called, because the stream belongs to the connection's thread. A pending
    // read or write there then ends with an error and Serve leaves its loop.
    asio::post(raw->Io, [raw] { CloseNow(raw->Stream); });
  }
  for (const auto& c : connections)
    if (c->Thread.joinable()) c->Thread.join();
  FListener.reset();
  FPort = 0;
}

void TSimHttpServer::ReapFinished() {
  std::lock_guard<std::mutex> l(FMutex);
  for (auto it = FConnections.begin(); it != FConnections.end();) {
    // The thread must be joined before erasing: destroying a joinable std::thread terminates the
    // program.
    if ((*it)->Done.load()) {
      (*it)->Thread.join();
      it = FConnections.erase(it);
    } else {
      ++it;
    }
  }
}

void TSimHttpServer::AcceptLoop() {
  tcp::acceptor& acceptor = FListener->Acceptor;
  asio::io_context& io = FListener->Io;
  while (!FStopping.load()) {
    auto connection = std::make_shared<TConnection>();
    beast::error_code ec;
    acceptor.async_accept(connection->Stream.socket(), [&ec](const beast::error_code& e) { ec = e; });
    // The flag is tested again because a client may have been accepted just as Stop began.
    if (!Finish(io, ec) || FStopping.load()) break;
    // Frees the places of finished connections before the limit is tested. It locks FMutex itself,
    // so it must come before the lock below.
    ReapFinished();
    std::lock_guard<std::mutex> l(FMutex);
    if (FConnections.size() >= FLimits.MaxConnections) {
      // Over the limit the client is hung up on without an HTTP answer.
      CloseNow(connection->Stream);
      continue;
    }
    TConnection* raw = connection.get();
    // The list owns the connection before its thread starts, and lets go only after a join, so the
    // raw pointer stays valid.
    FConnections.push_back(connection);
    raw->Thread = std::thread([this, raw] {
      Serve(raw);
      raw->Done = true;
    });
  }
}

void TSimHttpServer::Serve(TConnection* connection) {
  beast::tcp_stream& stream = connection->Stream;
  asio::io_context& io = connection->Io;
  beast::error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  // Lives outside the loop because a read may already have fetched the start of the next request.
  // The parser serves one message only and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(FLimits.BodyLimit);
    // The idle limit covers both the wait for a request and the arrival of its header; body and
    // answer each get a fresh IoTimeoutMs.
    stream.expires_after(std::chrono::milliseconds(FLimits.IdleTimeoutMs));
    http::async_read_header(stream, buffer, parser, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
    if (Finish(io, ec)) {
      stream.expires_after(std::chrono::milliseconds(FLimits.IoTimeoutMs));
      http::async_read(stream, buffer, parser, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
      Finish(io, ec);
    }
    TSimHttpResponse answer;
    bool keepAlive = false;
    // Limit errors are still answered, but keepAlive stays false: the unread rest of the request
    // must not be parsed as the next one.
    if (ec == http::error::header_limit) {
      answer.Status = 431;
    } else if (ec == http::error::body_limit) {
      answer.Status = 413;
    } else if (ec) {
      break;  // closed, timed out or not HTTP: nothing to answer
    } else {
      const auto& message = parser.get();
      TSimHttpRequest request;
      request.Method = std::string(message.method_string());
      request.Target = std::string(message.target());
      // "/set?a=1" gives path "/set" and query "a=1". Without a question mark substr takes the
      // whole target and the query stays empty.
      const std::size_t question = request.Target.find('?');
      request.Path = request.Target.substr(0, question);
      if (question != std::string::npos) request.Query = request.Target.substr(question + 1);
      for (const auto& field : message)
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.Body = message.body();
      keepAlive = message.keep_alive() && !FStopping.load();
      try {
        FHandler(request, answer);
      } catch (const std::exception& e) {
        // Discards whatever the handler had filled in before it threw.
        answer = TSimHttpResponse{};
        answer.Status = 500;
        answer.ContentType = "text/plain";
        answer.Body = e.what();
      }
    }
    http::response<http::string_body> response;
    response.result(static_cast<unsigned>(answer.Status));
    response.version(11);
    // insert keeps repeated names, such as several Set-Cookie headers, while set below replaces a
    // content type given among them.
    for (const auto& [name, value] : answer.Headers) response.insert(name, value);
    if (!answer.ContentType.empty()) response.set(http::field::content_type, answer.ContentType);
    response.body() = std::move(answer.Body);
    response.keep_alive(keepAlive);
    // Derives the length header from the body, so it must follow the body assignment.
    response.prepare_payload();
    stream.expires_after(std::chrono::milliseconds(FLimits.IoTimeoutMs));
    http::async_write(stream, response, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
    if (!Finish(io, ec) || !keepAlive) break;
  }
  beast::error_code ignored;
  // Ends the sending side first, so the peer sees an end of stream after the last answer.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}
