// The tests' HTTP client: the connection lives on an I/O context of the client's own,
// run on the calling thread for each step, so every step has a deadline and Cancel can
// close the connection from another thread by posting to that context.
#include "tests/support/uTestHttpClient.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>

#include "foundation/uBase64.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Bounds the header of an answer, 65536 bytes; a longer one ends the read with an error. The body
// limit is lifted separately in Exchange.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// "AB:CD:..." and "abcd..." alike: the hex digits, upper case.
std::string HexDigits(std::string_view fingerprint) {
  // "ab:0f" becomes "AB0F". Text without hex digits becomes empty, which Connect treats as no pin.
  // The casts matter because the character functions are undefined for negative values.
  std::string out;
  for (char c : fingerprint)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Sha256Fingerprint(X509* certificate) {
  // SHA-256 fills 32 bytes of this, giving 64 digits and 31 colons. A failed digest returns an
  // empty string, which cannot equal a pin.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += hex;
  }
  return text;
}

}  // namespace

std::string TTestHttpResponse::Header(std::string_view name) const {
  // The first match wins. Lengths are compared first because a string_view need not end in a null,
  // and equal lengths make strncasecmp cover the whole name. A missing header and an empty one
  // look alike.
  for (const auto& [n, v] : Headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return {};
}

// Either Plain or Tls is engaged while a connection exists, never both. Io comes first so that it
// is destroyed last, after the streams that use it. Buffer belongs to the connection because a
// read may take in more than the current answer.
struct TTestHttpClient::TConnection {
  asio::io_context Io;
  std::optional<beast::tcp_stream> Plain;
  std::optional<ssl::context> TlsContext;
  std::optional<beast::ssl_stream<beast::tcp_stream>> Tls;
  beast::flat_buffer Buffer;

  bool Open() const { return Plain || Tls; }
  // Needs Open() to hold, since without Tls it dereferences Plain. Deadlines and closing go
  // through this TCP layer for both kinds of stream.
  beast::tcp_stream& Lowest() { return Tls ? beast::get_lowest_layer(*Tls) : *Plain; }
  // On the request's thread (inside a step, or between steps).
  void Close() {
    // Closes the socket but leaves the stream objects in place, so handlers still pending have
    // something to refer to. Open() therefore stays true until Reset.
    if (!Open()) return;
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }
  void Reset() {
    Close();
    Tls.reset();
    TlsContext.reset();
    Plain.reset();
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // answer.
    Buffer.clear();
  }
  // Runs the steps started until they are done; false on an error.
  bool Finish(const beast::error_code& ec) {
    // A context that ran out of work stays stopped, and run() would return at once without the
    // restart. The handlers write ec while run() works, which is why it is taken by reference and
    // read afterwards. An expired deadline also ends the step, as an error in ec.
    Io.restart();
    Io.run();
    return !ec;
  }
};

TTestHttpClient::TTestHttpClient(std::string host, int port, std::optional<TTestTls> tls)
    : FHost(std::move(host)), FPort(port), FTls(std::move(tls)), FConnection(std::make_unique<TConnection>()) {}

TTestHttpClient::~TTestHttpClient() { FConnection->Reset(); }

void TTestHttpClient::SetBasicAuth(const std::string& user, const std::string& password) {
  SetHeader("Authorization", "Basic " + Base64Encode(user + ":" + password));
}

void TTestHttpClient::ClearBasicAuth() {
  std::erase_if(FHeaders, [](const auto& h) { return ::strcasecmp(h.first.c_str(), "Authorization") == 0; });
}

void TTestHttpClient::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [n, v] : FHeaders)
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  FHeaders.emplace_back(name, value);
}

std::string TTestHttpClient::LastError() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FLastError;
}

std::string TTestHttpClient::PeerFingerprint() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FFingerprint;
}

void TTestHttpClient::Cancel() {
  std::lock_guard<std::mutex> l(FMutex);
  // Between requests there is nothing to cancel. Otherwise the flag lets Exchange report
  // "cancelled" instead of the socket error, and the close is posted because the stream may only
  // be touched on the thread running the context.
  if (!FBusy) return;
  FCancelled = true;
  TConnection* c = FConnection.get();
  asio::post(c->Io, [c] { c->Close(); });
}

std::optional<TTestHttpResponse> TTestHttpClient::Get(const std::string& target, const TTestHeaders& headers) {
  return Exchange("GET", target, {}, headers, nullptr);
}

std::optional<TTestHttpResponse> TTestHttpClient::Post(const std::string& target, const std::string& body,
                                                       const std::string& contentType, const TTestHeaders& headers) {
  TTestHeaders all = headers;
  // Put in front because Exchange sets headers in order and a later one replaces an earlier one: a
  // Content-Type in the caller's headers wins over contentType.
  all.emplace(all.begin(), "Content-Type", contentType);
  return Exchange("POST", target, body, all, nullptr);
}

std::optional<TTestHttpResponse> TTestHttpClient::Send(const std::string& method, const std::string& target,
                                                       const std::string& body, const TTestHeaders& headers) {
  return Exchange(method, target, body, headers, nullptr);
}

std::optional<TTestHttpResponse> TTestHttpClient::StreamLines(
    const std::string& target, const std::function<bool(const std::string& line)>& onLine,
    const TTestHeaders& headers) {
  // A non-null pointer switches Exchange to line mode. Pointing at the parameter is enough, as
  // Exchange finishes before this returns.
  return Exchange("GET", target, {}, headers, &onLine);
}

bool TTestHttpClient::Connect() {
  TConnection& c = *FConnection;
  c.Reset();
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no resolver. For a name the parse leaves ec set, and resolve then
  // overwrites it, so the next check sees the resolver's result alone.
  const asio::ip::address address = asio::ip::make_address(FHost, ec);
  if (!ec) {
    endpoints.emplace_back(address, static_cast<std::uint16_t>(FPort));
  } else {
    tcp::resolver resolver(c.Io);
    for (const auto& e : resolver.resolve(FHost, std::to_string(FPort), ec)) endpoints.push_back(e.endpoint());
    if (ec) {
      std::lock_guard<std::mutex> l(FMutex);
      FLastError = "resolve " + FHost + ": " + ec.message();
      return false;
    }
  }
  const auto timeout = std::chrono::milliseconds(FTimeoutMs);
  if (FTls) {
    c.TlsContext.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c.TlsContext->native_handle(), TLS1_2_VERSION);
    if (!FTls->CaFile.empty()) c.TlsContext->load_verify_file(FTls->CaFile, ec);
    if (ec) {
      std::lock_guard<std::mutex> l(FMutex);
      FLastError = "CA file " + FTls->CaFile + ": " + ec.message();
      return false;
    }
    c.Tls.emplace(c.Io, *c.TlsContext);
    // Sent to the server as the wanted name and also matched against its certificate in CA mode.
    // ServerName allows connecting to an address while expecting a certificate made for a name.
    const std::string name = FTls->ServerName.empty() ? FHost : FTls->ServerName;
    SSL_set_tlsext_host_name(c.Tls->native_handle(), name.c_str());
    c.Tls->set_verify_mode(ssl::verify_peer);
    const std::string pinned = HexDigits(FTls->Fingerprint);
    const bool useCa = !FTls->CaFile.empty();
    // Called during the handshake for certificates of the chain, depth 0 being the server's own.
    // Its result replaces OpenSSL's verdict, so true accepts even a certificate that failed
    // preverification. The settings are captured by value because the stream keeps the callback
    // after Connect returns.
    c.Tls->set_verify_callback([this, pinned, useCa, name](bool preverified, ssl::verify_context& vc) {
      X509_STORE_CTX* store = vc.native_handle();
      const int depth = X509_STORE_CTX_get_error_depth(store);
      X509* certificate = X509_STORE_CTX_get_current_cert(store);
      std::string seen;
      if (depth == 0 && certificate != nullptr) {
        // Stored before the verdict, so PeerFingerprint can tell what the server showed even when
        // the handshake is then refused.
        seen = Sha256Fingerprint(certificate);
        std::lock_guard<std::mutex> l(FMutex);
        FFingerprint = seen;
      }
      // A pinned certificate needs no chain: only the server's own counts.
      if (!pinned.empty()) return depth != 0 || HexDigits(seen) == pinned;
      // Demands a chain that verified against the CA file and, at depth 0, a certificate that
      // carries name.
      if (useCa) return ssl::host_name_verification(name)(preverified, vc);
      // With neither a pin nor a CA file the certificate is refused.
      return false;
    });
  } else {
    c.Plain.emplace(c.Io);
  }
  beast::tcp_stream& lowest = c.Lowest();
  lowest.expires_after(timeout);
  lowest.async_connect(endpoints, [&ec](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
  if (c.Finish(ec)) {
    lowest.socket().set_option(tcp::no_delay(true), ec);
    if (c.Tls) {
      // The handshake gets a full timeout of its own instead of what the connect left over.
      lowest.expires_after(timeout);
      c.Tls->async_handshake(ssl::stream_base::client, [&ec](const beast::error_code& e) { ec = e; });
      c.Finish(ec);
    }
  }
  if (ec) {
    std::lock_guard<std::mutex> l(FMutex);
    FLastError = "connect " + FHost + ":" + std::to_string(FPort) + ": " + ec.message();
    c.Reset();
    return false;
  }
  // Counts only connections that are ready for use, after the handshake where there is one.
  ++FConnections;
  return true;
}

void TTestHttpClient::Disconnect() { FConnection->Reset(); }

std::optional<TTestHttpResponse> TTestHttpClient::Exchange(const std::string& method, const std::string& target,
                                                           const std::string& body, const TTestHeaders& headers,
                                                           const std::function<bool(const std::string&)>* onLine) {
  TConnection& c = *FConnection;
  {
    std::lock_guard<std::mutex> l(FMutex);
    FBusy = true;
    FCancelled = false;
    FLastError.clear();
  }
  // A close posted by a Cancel that came as the last request ended.
  c.Io.restart();
  // Runs such a leftover close without waiting. The stream object remains, so the connection still
  // counts as open and the failed write below leads to the retry.
  c.Io.poll();
  auto cancelled = [this] {
    std::lock_guard<std::mutex> l(FMutex);
    return FCancelled;
  };
  auto fail = [this, &c](const std::string& why) -> std::optional<TTestHttpResponse> {
    // After a failure the connection may hold half an answer, so it is never reused.
    c.Reset();
    std::lock_guard<std::mutex> l(FMutex);
    FLastError = why;
    FBusy = false;
    return std::nullopt;
  };

  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, FHost + ":" + std::to_string(FPort));
  request.set(http::field::user_agent, "tarvo-test");
  // set replaces, so the order ranks them: headers of this request beat the client's, and both
  // beat the defaults above. FKeepAlive is applied after them and decides on Connection;
  // prepare_payload comes last because it derives the length from the body.
  for (const auto& [name, value] : FHeaders) request.set(name, value);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.keep_alive(FKeepAlive);
  request.body() = body;
  request.prepare_payload();

  const auto timeout = std::chrono::milliseconds(FTimeoutMs);
  for (int attempt = 0;; ++attempt) {
    const bool fresh = !c.Open();
    // LastError() has released the mutex before fail takes it again; holding it across the call
    // would deadlock.
    if (fresh && !Connect()) return fail(LastError());
    if (cancelled()) return fail("cancelled");
    beast::error_code ec;
    // A parser reads one message only, so each attempt needs a new one.
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may state a length but carries no body; without this the parser would wait
    // for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    auto step = [&](auto& stream) {
      c.Lowest().expires_after(timeout);
      http::async_write(stream, request, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
      if (!c.Finish(ec)) return false;
      c.Lowest().expires_after(timeout);
      http::async_read_header(stream, c.Buffer, parser, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
      return c.Finish(ec);
    };
    const bool answered = c.Tls ? step(*c.Tls) : step(*c.Plain);
    if (!answered) {
      // A kept-alive connection the server had closed: once more on a new one.
      if (!fresh && attempt == 0 && !parser.got_some() && !cancelled()) {
        // The next round finds nothing open and connects afresh, so this branch cannot be taken
        // twice. A request is repeated only if not one byte of an answer had arrived.
        c.Reset();
        continue;
      }
      return fail(cancelled() ? "cancelled" : "no answer: " + ec.message());
    }

    TTestHttpResponse response;
    response.Status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get())
      response.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    bool stopped = false;
    std::string pending;
    auto readBody = [&](auto& stream) {
      while (!parser.is_done()) {
        // Renewed for each read, so a long stream may outlast FTimeoutMs as long as no single
        // pause does.
        c.Lowest().expires_after(timeout);
        http::async_read_some(stream, c.Buffer, parser, [&ec](const beast::error_code& e, std::size_t) { ec = e; });
        if (!c.Finish(ec)) return false;
        if (onLine == nullptr) continue;
        // Text after the last newline waits for more: reads of "a\nb" and "c\r\n" give the lines
        // "a" and "bc". Clearing the parser's body keeps it from being appended again.
        pending += parser.get().body();
        parser.get().body().clear();
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!(*onLine)(line)) {
            stopped = true;
            return true;
          }
        }
      }
      return true;
    };
    const bool complete = c.Tls ? readBody(*c.Tls) : readBody(*c.Plain);
    // A plain answer that breaks off is a failure. In line mode the lines were already delivered,
    // so a broken stream still returns a response.
    if (!complete && onLine == nullptr) return fail(cancelled() ? "cancelled" : "answer cut off: " + ec.message());
    // In line mode this is what the callback did not get: an unfinished last line, or the text
    // behind the line at which it stopped.
    response.Body = onLine != nullptr ? pending + parser.get().body() : std::move(parser.get().body());
    // Reuse needs an answer read to its end and both sides willing; otherwise the rest of this
    // body would be taken for the next answer.
    if (!complete || stopped || !FKeepAlive || !parser.get().keep_alive()) c.Reset();
    std::lock_guard<std::mutex> l(FMutex);
    FBusy = false;
    return response;
  }
}
