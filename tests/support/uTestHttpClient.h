#pragma once
// The tests' HTTP client, on Boost.Beast: GET and POST with headers and Basic
// credentials, one kept-alive connection for many requests, a streamed body (the push
// stream's Server-Sent Events) read line by line as it arrives, and HTTPS that checks
// the server against a CA file or pins its certificate by SHA-256 fingerprint.
//
// Usage:
//   TTestHttpClient http("127.0.0.1", port);
//   auto res = http.Get("/fresh.xml");               // std::nullopt: no answer
//   if (res && res->Status == 200) use(res->Body, res->Header("Content-Type"));
//   http.SetBasicAuth("admin", "pw");
//   http.Post("/save.xml", "<root/>", "text/xml", {{"Origin", "http://127.0.0.1:8080"}});
//   http.StreamLines("/events", [&](const std::string& line) { return line != "stop"; });
//   TTestHttpClient tls("127.0.0.1", port, TTestTls{.Fingerprint = "AB:CD:..."});
//
// A request that finds its kept-alive connection closed by the server opens a new one
// and sends again, once.
//
// Thread rules: one request at a time per client (from any thread); Cancel from any
// thread, also while a request or stream runs.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TTestHeaders = std::vector<std::pair<std::string, std::string>>;

struct TTestHttpResponse {
  int Status = 0;
  std::string Body;
  TTestHeaders Headers;
  // The first value of a header (names compare without case), empty without one.
  std::string Header(std::string_view name) const;
};

// HTTPS instead of HTTP. With neither CaFile nor Fingerprint no certificate is
// accepted. TLS 1.2 at least.
struct TTestTls {
  std::string CaFile;       // a PEM file: the chain must lead to it, and the name must match
  std::string Fingerprint;  // SHA-256 of the server's certificate, "AB:CD:..." (colons and case free)
  std::string ServerName;   // sent as SNI and checked against the certificate; default the host
};

class TTestHttpClient {
 public:
  TTestHttpClient(std::string host, int port, std::optional<TTestTls> tls = std::nullopt);
  ~TTestHttpClient();
  TTestHttpClient(const TTestHttpClient&) = delete;
  TTestHttpClient& operator=(const TTestHttpClient&) = delete;

  // For connecting, for sending, and for each piece of the answer (default 10 s).
  void SetTimeoutMs(int ms) { FTimeoutMs = ms; }
  // On (the default): the connection stays open between requests.
  void SetKeepAlive(bool on) { FKeepAlive = on; }
  void SetBasicAuth(const std::string& user, const std::string& password);
  void ClearBasicAuth();
  // Sent with every request (after the Host header; a request's own headers follow).
  void SetHeader(const std::string& name, const std::string& value);

  std::optional<TTestHttpResponse> Get(const std::string& target, const TTestHeaders& headers = {});
  std::optional<TTestHttpResponse> Post(const std::string& target, const std::string& body,
                                        const std::string& contentType, const TTestHeaders& headers = {});
  std::optional<TTestHttpResponse> Send(const std::string& method, const std::string& target,
                                        const std::string& body, const TTestHeaders& headers = {});

  // GETs target and hands each line of the body (without its CR LF) to onLine as it
  // arrives, until onLine returns false, the server ends the body, Cancel, or a
  // time-out between two pieces. The answer's status and headers (Body holds what was
  // not a whole line yet); nullopt without an answer.
  std::optional<TTestHttpResponse> StreamLines(const std::string& target,
                                               const std::function<bool(const std::string& line)>& onLine,
                                               const TTestHeaders& headers = {});

  // Ends the request or stream under way at once (it then gives nullopt, or the
  // stream's answer so far) and closes the connection; the next request opens a new one.
  void Cancel();

  // Why the last request got no answer (empty after an answer).
  std::string LastError() const;
  // Connections opened so far (kept-alive requests open none).
  int Connections() const { return FConnections.load(); }
  // The SHA-256 fingerprint of the certificate the server showed, "AB:CD:...".
  std::string PeerFingerprint() const;

 private:
  struct TConnection;
  std::optional<TTestHttpResponse> Exchange(const std::string& method, const std::string& target,
                                            const std::string& body, const TTestHeaders& headers,
                                            const std::function<bool(const std::string&)>* onLine);
  bool Connect();
  void Disconnect();

  const std::string FHost;
  const int FPort;
  const std::optional<TTestTls> FTls;
  int FTimeoutMs = 10000;
  bool FKeepAlive = true;
  TTestHeaders FHeaders;
  std::unique_ptr<TConnection> FConnection;
  std::atomic<int> FConnections{0};
  mutable std::mutex FMutex;  // guards FBusy, FCancelled, FLastError, FFingerprint
  bool FBusy = false;
  bool FCancelled = false;
  std::string FLastError;
  std::string FFingerprint;
};
