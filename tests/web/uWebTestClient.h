/*
 * Sends blocking HTTP requests to a server by running asynchronous Beast operations one at a time
 * on a private I/O context. A request opens a connection if none is held, writes, reads the whole
 * answer and keeps the connection unless the answer ends it. At most one of the plain and the TLS
 * stream exists, and every failure ends up as text in the answer instead of an exception.
 * Certificate details are taken during the handshake, so they are known only after a TLS
 * connection was made.
 */
#pragma once
// The web tests' HTTP client (Boost.Beast): keep-alive requests to a loopback server
// over plain TCP or TLS, with a time-out on every step, and for TLS the fingerprint of
// the certificate the server showed.
//
// Usage:
//   TTestHttpClient c("127.0.0.1", port);            // or (host, port, /*tls=*/true)
//   c.SetBasicAuth("admin", "pw");
//   TTestAnswer a = c.Get("/fresh.xml", {{"X-Tarvo-Request", "1"}});
//   if (a.Ok) use(a.Status, a.Header("Content-Type"), a.Body);
// Thread rules: one thread per client.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/uHTTP.h"

struct TTestAnswer {
  bool Ok = false;  // an answer came
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Error;  // why none came
  // Names match without regard to case. The first match wins and a missing header gives an empty
  // string; repeated headers can be read from Headers.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : Headers)
      if (boost::beast::iequals(n, name)) return v;
    return {};
  }
};

using TTestHeaders = std::vector<std::pair<std::string, std::string>>;

class TTestHttpClient {
 public:
  TTestHttpClient(std::string host, int port, bool tls = false)
      : FHost(std::move(host)), FPort(port), FTls(tls), FSsl(boost::asio::ssl::context::tls_client) {
    FSsl.set_verify_mode(boost::asio::ssl::verify_none);  // the test compares fingerprints itself
  }
  ~TTestHttpClient() { Close(); }

  void SetBasicAuth(const std::string& user, const std::string& password) {
    FAuthorization = tarvo::web::BasicAuthorizationValue(user, password);
  }
  // The time applies to each step, not to the whole request: with the default 5000 ms, a new TLS
  // connection may use 20 s for connect, handshake, write and read.
  void SetTimeout(std::chrono::milliseconds t) { FTimeout = t; }
  // The Host header sent (default host:port).
  void SetHostHeader(std::string host) { FHostHeader = std::move(host); }

  TTestAnswer Get(const std::string& target, const TTestHeaders& headers = {}) {
    return Request("GET", target, "", headers);
  }
  TTestAnswer Post(const std::string& target, const std::string& body, const TTestHeaders& headers = {}) {
    return Request("POST", target, body, headers);
  }

  // A connection the server closed between requests is opened again once.
  TTestAnswer Request(const std::string& method, const std::string& target, const std::string& body,
                      const TTestHeaders& headers) {
    // Noted before the attempt, since a failed one drops the connection. A failure on a fresh
    // connection is final; on a reused one, whatever the failure was, the request is sent once
    // more.
    const bool reused = Connected();
    TTestAnswer a = Once(method, target, body, headers);
    if (!a.Ok && reused) {
      Close();
      a = Once(method, target, body, headers);
    }
    return a;
  }

  // SHA-256 of the certificate the server showed, "AB:CD:..." (TLS, after a request).
  std::string PeerFingerprint() const { return FFingerprint; }
  std::string NegotiatedProtocol() const { return FProtocol; }

  bool Connected() const { return FPlain || FSecure; }
  void Close() {
    boost::system::error_code ec;
    if (FPlain) FPlain->socket().close(ec);
    if (FSecure) boost::beast::get_lowest_layer(*FSecure).socket().close(ec);
    FPlain.reset();
    FSecure.reset();
    // Bytes left over from the old connection must not be parsed as the start of the next answer.
    FBuffer.clear();
  }

 private:
  using TPlain = boost::beast::tcp_stream;
  using TSecure = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // Needs an open connection; with neither stream set it would dereference null.
  boost::beast::tcp_stream& Lowest() { return FPlain ? *FPlain : boost::beast::get_lowest_layer(*FSecure); }

  // Runs the I/O context until the started operation is done or the time is up; then
  // the operation is cancelled and its handler runs here, while what it writes to lives.
  bool Run() {
    // A context that ran out of work stays stopped, and would return at once without this restart.
    FIo.restart();
    // The stream's own deadline is FTimeout, so normally it ends the operation first and the
    // handler reports the error. The extra second makes this the fallback.
    FIo.run_for(FTimeout + std::chrono::seconds(1));
    // True means only that the handler has run; callers must still look at its error code.
    if (FIo.stopped()) return true;
    Close();
    FIo.restart();
    FIo.run();
    return false;
  }

  bool Open(std::string& error) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(FHost, ec), static_cast<unsigned short>(FPort));
    if (ec) {
      error = ec.message();
      return false;
    }
    auto stream = std::make_unique<TPlain>(FIo);
    stream->expires_after(FTimeout);
    stream->async_connect(endpoint, [&ec](const boost::system::error_code& e) { ec = e; });
    if (!Run() || ec) {
      error = "connect: " + ec.message();
      return false;
    }
    stream->socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (!FTls) {
      FPlain = std::move(stream);
      return true;
    }
    // The TLS stream takes over the connected socket; the plain stream must not be used after
    // this.
    auto secure = std::make_unique<TSecure>(std::move(*stream), FSsl);
    SSL_set_tlsext_host_name(secure->native_handle(), FHost.c_str());
    boost::beast::get_lowest_layer(*secure).expires_after(FTimeout);
    secure->async_handshake(boost::asio::ssl::stream_base::client, [&ec](const boost::system::error_code& e) { ec = e; });
    if (!Run() || ec) {
      error = "handshake: " + ec.message();
      return false;
    }
    if (X509* peer = SSL_get_peer_certificate(secure->native_handle())) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      X509_digest(peer, EVP_sha256(), digest, &n);
      static const char* hex = "0123456789ABCDEF";
      FFingerprint.clear();
      for (unsigned int i = 0; i < n; ++i) {
        if (i) FFingerprint += ':';
        // High half of the byte first, then the low half: 0xAB becomes "AB". The 32 bytes of
        // SHA-256 give 95 characters with the colons.
        FFingerprint += hex[digest[i] >> 4];
        FFingerprint += hex[digest[i] & 15];
      }
      // SSL_get_peer_certificate hands over a reference of its own, which must be released.
      X509_free(peer);
    }
    FProtocol = SSL_get_version(secure->native_handle());
    FSecure = std::move(secure);
    return true;
  }

  TTestAnswer Once(const std::string& method, const std::string& target, const std::string& body,
                   const TTestHeaders& headers) {
    namespace http = boost::beast::http;
    TTestAnswer a;
    if (!Connected() && !Open(a.Error)) return a;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, FHostHeader.empty() ? FHost + ":" + std::to_string(FPort) : FHostHeader);
    if (!FAuthorization.empty()) req.set(http::field::authorization, FAuthorization);
    // set replaces, so a caller's header overrides the Host or Authorization set above, and of two
    // with the same name the last one stays.
    for (const auto& [name, value] : headers) req.set(name, value);
    // A POST with an empty body still needs its Content-Length of 0, which prepare_payload adds.
    if (!body.empty() || method == "POST") {
      req.body() = body;
      req.prepare_payload();
    }
    boost::system::error_code ec;
    // A deadline is a fixed point in time, so it is set anew before each operation; otherwise the
    // time since the previous step would count too.
    Lowest().expires_after(FTimeout);
    auto done = [&ec](const boost::system::error_code& e, std::size_t) { ec = e; };
    if (FPlain)
      http::async_write(*FPlain, req, done);
    else
      http::async_write(*FSecure, req, done);
    if (!Run() || ec) {
      a.Error = "write: " + ec.message();
      Close();
      return a;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may state a length but has no body; without this the parser would wait for
    // bytes that never come.
    if (method == "HEAD") parser.skip(true);
    Lowest().expires_after(FTimeout);
    if (FPlain)
      http::async_read(*FPlain, FBuffer, parser, done);
    else
      http::async_read(*FSecure, FBuffer, parser, done);
    if (!Run() || ec) {
      a.Error = "read: " + ec.message();
      Close();
      return a;
    }
    const auto& res = parser.get();
    a.Ok = true;
    a.Status = static_cast<int>(res.result_int());
    for (const auto& f : res) a.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.Body = res.body();
    if (!res.keep_alive()) Close();
    return a;
  }

  std::string FHost;
  int FPort;
  bool FTls;
  boost::asio::ssl::context FSsl;
  // Declared before the streams that refer to it, so that it is destroyed after them.
  boost::asio::io_context FIo;
  std::unique_ptr<TPlain> FPlain;
  std::unique_ptr<TSecure> FSecure;
  boost::beast::flat_buffer FBuffer;
  std::chrono::milliseconds FTimeout{5000};
  std::string FAuthorization;
  std::string FHostHeader;
  std::string FFingerprint;
  std::string FProtocol;
};
