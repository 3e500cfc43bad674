// The proxy client on Boost.Beast: one connection per request on an I/O context of the
// request's own, run on the calling thread, so each step has its own deadline and Abort
// can close the connection from another thread by posting to that context. The status
// is read before the body, so only 200 and 302 bodies are read.
#include "web/uHTTP.h"

#include "foundation/uBase64.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <chrono>
#include <vector>

namespace tarvo::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kAgent = "InetURL:/1.0";
// Where a time-out is left at -1 or 0: our own value, so no step waits for ever.
constexpr int kOwnTimeoutMs = 60000;
// Hard limits on what a server may send.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

// A whole decimal integer that fits 32 bits.
bool ParsePort(std::string_view text, std::int32_t& port) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return ec == std::errc() && ptr == end;
}

std::chrono::milliseconds Timeout(int ms) { return std::chrono::milliseconds(ms > 0 ? ms : kOwnTimeoutMs); }

// Runs the operations started on io until they are done; false on an error.
bool Finish(asio::io_context& io, const beast::error_code& ec) {
  io.restart();
  io.run();
  return !ec;
}

}  // namespace

bool ParseURL(std::string_view text, TURLRecord& url) {
  url = TURLRecord{};
  std::size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) {
    url.Protocol = std::string(text.substr(0, scheme));
    text.remove_prefix(scheme + 3);
  }
  std::size_t slash = text.find('/');
  std::string_view host = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  bool ok = true;
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!ParsePort(host.substr(colon + 1), url.Port)) {
      url.Port = 0;
      ok = false;
    }
    host = host.substr(0, colon);
  }
  url.Host = std::string(host);
  std::size_t question = path.find('?');
  if (question != std::string_view::npos) {
    url.Path = std::string(path.substr(0, question));
    url.Params = std::string(path.substr(question + 1));
  } else {
    url.Path = std::string(path);
  }
  return ok;
}

std::string ComposeURL(const TURLRecord& url) {
  std::string text = url.Protocol + "://" + url.Host;
  if (url.Port > 0) text += ":" + std::to_string(url.Port);
  text += "/" + url.Path;
  if (!url.Params.empty()) text += "?" + url.Params;
  return text;
}

std::string BasicAuthorizationValue(const std::string& user, const std::string& password) {
  return "Basic " + Base64Encode(user + ":" + password);
}

THTTP::THTTP() = default;

THTTP::~THTTP() {
  // A request still running on another thread would use a dead object; wait for it.
  std::lock_guard<std::mutex> guard(FRequestGuard);
}

bool THTTP::SetURL(const std::string& text) {
  TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended> g(FLock);
  return ParseURL(text, FURL);
}

std::string THTTP::GetURL() const {
  TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended> g(FLock);
  return ComposeURL(FURL);
}

TURLRecord THTTP::GetURLRecord() const {
  TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended> g(FLock);
  return FURL;
}

void THTTP::SetAuthorization(bool on) { Store(FAuthorization, on); }
bool THTTP::GetAuthorization() const { return Load(FAuthorization); }
void THTTP::SetUsername(const std::string& user) { Store(FUsername, user); }
std::string THTTP::GetUsername() const { return Load(FUsername); }
void THTTP::SetPassword(const std::string& password) { Store(FPassword, password); }
std::string THTTP::GetPassword() const { return Load(FPassword); }
void THTTP::SetTimeoutConnection(int ms) { Store(FTimeoutConnection, ms); }
int THTTP::GetTimeoutConnection() const { return Load(FTimeoutConnection); }
void THTTP::SetTimeoutSend(int ms) { Store(FTimeoutSend, ms); }
int THTTP::GetTimeoutSend() const { return Load(FTimeoutSend); }
void THTTP::SetTimeoutReceive(int ms) { Store(FTimeoutReceive, ms); }
int THTTP::GetTimeoutReceive() const { return Load(FTimeoutReceive); }

bool THTTP::Get(std::string& reply) { return Request("GET", std::string(), reply); }

bool THTTP::Post(std::string& reply, const std::string& body) { return Request("POST", body, reply); }

void THTTP::Abort(bool closeHandles, bool wait) {
  ++FAbortCount;
  if (closeHandles) {
    std::lock_guard<std::mutex> l(FCancelLock);
    // Ends a connect, send or receive under way at once; a request not yet that far
    // sees the abort count before it starts one.
    if (FCancel) FCancel();
  }
  if (wait) {
    std::lock_guard<std::mutex> guard(FRequestGuard);
  }
}

void THTTP::EndAbort() {
  {
    std::lock_guard<std::mutex> guard(FRequestGuard);
  }
  --FAbortCount;
}

bool THTTP::Request(const char* method, const std::string& body, std::string& reply) {
  reply.clear();
  FLastStatusCode = -1;
  TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended> settings(FLock);
  std::lock_guard<std::mutex> guard(FRequestGuard);
  if (AbortPending() || FURL.Host.empty()) return false;

  asio::io_context io;
  beast::tcp_stream stream(io);
  {
    std::lock_guard<std::mutex> l(FCancelLock);
    if (AbortPending()) return false;
    FCancel = [&io, &stream] {
      asio::post(io, [&stream] {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
      });
    };
  }
  struct TCancelOff {
    THTTP& Http;
    ~TCancelOff() {
      std::lock_guard<std::mutex> l(Http.FCancelLock);
      Http.FCancel = nullptr;
    }
  } cancelOff{*this};

  const std::uint16_t port = static_cast<std::uint16_t>(FURL.Port > 0 && FURL.Port <= 65535 ? FURL.Port : 80);
  beast::error_code ec;
  // A numeric address (the module's) is used as it is; a name is looked up first.
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address address = asio::ip::make_address(FURL.Host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(io);
    for (const auto& entry : resolver.resolve(FURL.Host, std::to_string(port), ec)) endpoints.push_back(entry.endpoint());
    if (ec || endpoints.empty() || AbortPending()) return false;
  }

  stream.expires_after(Timeout(FTimeoutConnection));
  stream.async_connect(endpoints, [&ec](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
  if (!Finish(io, ec) || AbortPending()) return false;
  stream.socket().set_option(tcp::no_delay(true), ec);

  http::request<http::string_body> request;
  request.method_string(method);
  request.target("/" + FURL.Path + (FURL.Params.empty() ? std::string() : "?" + FURL.Params));
  request.version(11);
  request.set(http::field::host, FURL.Port > 0 ? FURL.Host + ":" + std::to_string(FURL.Port) : FURL.Host);
  request.set(http::field::user_agent, kAgent);
  request.set(http::field::cache_control, "no-cache");
  request.set(http::field::pragma, "no-cache");
  request.set(http::field::connection, "close");
  if (FAuthorization) request.set(http::field::authorization, BasicAuthorizationValue(FUsername, FPassword));
  request.body() = body;
  request.prepare_payload();

  stream.expires_after(Timeout(FTimeoutSend));
  http::async_write(stream, request, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
  if (!Finish(io, ec) || AbortPending()) return false;

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  stream.expires_after(Timeout(FTimeoutReceive));
  http::async_read_header(stream, buffer, parser, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
  if (!Finish(io, ec) || AbortPending()) return false;
  const int status = static_cast<int>(parser.get().result_int());
  FLastStatusCode = status;
  if (status != 200 && status != 302) return false;
  // The receive time-out is for each piece of the answer, not for the whole of it.
  while (!parser.is_done()) {
    stream.expires_after(Timeout(FTimeoutReceive));
    http::async_read_some(stream, buffer, parser, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
    if (!Finish(io, ec) || AbortPending()) return false;
  }
  reply = std::move(parser.get().body());
  return !reply.empty();
}

}  // namespace tarvo::web
