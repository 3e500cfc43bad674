// The socket side of the local web server: cpp-httplib configured for a small
// local UI (a pool sized for the push stream plus documents, no Nagle delay, bounded
// bodies and headers, chosen time-outs), checks first, then the request handler.
#include "web/uWebServer.h"

#include "web/uWebServerTexts.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "foundation/uLog.h"
#include "web/uPushStream.h"
#include "web/uWebHandler.h"

namespace tarvo::web {

namespace {

constexpr const char* kLog = "Web";

// Authorization values that matched, so that a hash is checked once per browser and
// not on every request (a yescrypt check takes tens of milliseconds).
class TVerifiedAuthorizations {
 public:
  bool Contains(const std::string& value) {
    std::lock_guard<std::mutex> l(FMutex);
    return std::find(FValues.begin(), FValues.end(), value) != FValues.end();
  }
  void Add(const std::string& value) {
    std::lock_guard<std::mutex> l(FMutex);
    if (std::find(FValues.begin(), FValues.end(), value) != FValues.end()) return;
    if (FValues.size() >= 8) FValues.erase(FValues.begin());
    FValues.push_back(value);
  }

 private:
  std::mutex FMutex;
  std::vector<std::string> FValues;
};

std::size_t HeaderBytes(const httplib::Headers& headers) {
  std::size_t n = 0;
  for (const auto& [name, value] : headers) n += name.size() + value.size();
  return n;
}


// On a wildcard address the server is reached under this machine's own addresses;
// they are ours as Host (a rebinding attack needs a name of the attacker's).
bool IsWildcard(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    if (text[0] != '\0') out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

TWebRequest ToWebRequest(const httplib::Request& req, bool ourCredentials) {
  TWebRequest r;
  r.Method = req.method;
  std::size_t question = req.target.find('?');
  r.Path = req.target.substr(0, question);
  if (question != std::string::npos) r.Query = req.target.substr(question + 1);
  r.Body = req.body;
  // With credentials of our own, the browser's are ours and go no further.
  if (!ourCredentials && req.has_header("Authorization"))
    r.HasBasicAuth = ParseBasicAuthorization(req.get_header_value("Authorization"), r.Username, r.Password);
  return r;
}

void WriteResponse(const TWebResponse& from, httplib::Response& res) {
  res.status = from.Status;
  for (const auto& [name, value] : from.Headers) res.set_header(name, value);
  if (from.Status == 401) res.set_header("WWW-Authenticate", "Basic realm=\"" + from.Realm + "\"");
  if (!from.ContentType.empty()) res.set_content(from.Body, from.ContentType);
}

}  // namespace

TWebServer::TWebServer(TWebContext& context, TWebServerOptions options)
    : FContext(context), FOptions(std::move(options)) {}

TWebServer::~TWebServer() { Deactivate(); }

void TWebServer::SetOptions(TWebServerOptions options) { FOptions = std::move(options); }

std::string TWebServer::LastErrorText(char language) const {
  if (FLastError.empty()) return {};
  return FLastFailure.Refused ? ListenRefusedText(FLastFailure.Address, language)
                              : BindErrorText(FLastFailure.Address, FLastFailure.Port, FLastFailure.Errno, language);
}

bool TWebServer::SetActive(bool active) {
  if (!active) {
    Deactivate();
    return true;
  }
  if (FServer) return true;
  return Activate();
}

bool TWebServer::Activate() {
  FLastError.clear();
  FLastFailure = {};
  TWebCredentials credentials = WithEnvironmentPassword(FOptions.Credentials);
  const std::string& address = FOptions.Policy.ListenAddress;
  if (!ListenAllowed(address, credentials, FLastError)) {
    FLastFailure = {true, address, 0, 0};
    return false;
  }

  auto server = std::make_unique<httplib::Server>();
  auto policy = std::make_shared<TWebSecurityPolicy>(FOptions.Policy);
  if (IsWildcard(address))
    for (std::string& own : InterfaceAddresses()) policy->HostNames.push_back(std::move(own));
  Install(*server, policy, credentials);

  int port = FBindings.empty() ? FDefaultPort : FBindings.front();
  errno = 0;
  int bound = port > 0 ? (server->bind_to_port(address, port) ? port : -1) : server->bind_to_any_port(address);
  int error = errno;
  if (bound <= 0) {
    FLastFailure = {false, address, port, error};
    FLastError = BindErrorText(address, port, error, 'e');
    LogWarning(kLog, FLastError);
    return false;
  }
  policy->Port = bound;  // before the first request can read it
  FBindings = {bound};
  httplib::Server* raw = server.get();
  FServer = std::move(server);
  FListener = std::thread([raw] { raw->listen_after_bind(); });
  // stop() is a no-op until the listener runs; wait for it, so Deactivate always works.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!raw->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LogInfo(kLog, "listening on " + address + ":" + std::to_string(bound));
  return true;
}

void TWebServer::Deactivate() {
  if (!FServer) return;
  if (FStopping) FStopping->store(true);
  if (FContext.Events != nullptr) FContext.Events->CloseAll();
  FServer->stop();
  if (FListener.joinable()) FListener.join();
  FServer.reset();
  FStopping.reset();
}

void TWebServer::Install(httplib::Server& server, std::shared_ptr<const TWebSecurityPolicy> policy,
                         const TWebCredentials& credentials) {
  std::size_t threads = FOptions.StreamWorkers + FOptions.DocumentWorkers;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which would let a second server share
  // our port and take our connections; address reuse alone is what a restart needs.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(policy->PayloadLimit);
  server.set_keep_alive_timeout(FOptions.KeepAliveTimeoutSec);
  server.set_keep_alive_max_count(FOptions.KeepAliveMaxCount);
  server.set_read_timeout(FOptions.ReadTimeoutSec, 0);
  server.set_write_timeout(FOptions.WriteTimeoutSec, 0);

  auto verified = std::make_shared<TVerifiedAuthorizations>();
  server.set_pre_routing_handler([policy, credentials, verified](const httplib::Request& req,
                                                                 httplib::Response& res) {
    TRequestFacts facts;
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    std::string site = req.get_header_value("Sec-Fetch-Site");
    std::string authorization = req.get_header_value("Authorization");
    std::string rawPath = req.target.substr(0, req.target.find('?'));
    facts.Host = host;
    facts.Origin = origin;
    facts.SecFetchSite = site;
    facts.Authorization = authorization;
    facts.RawPath = rawPath;
    facts.HeaderBytes = HeaderBytes(req.headers);
    facts.ContentLength = req.get_header_value<std::uint64_t>("Content-Length");
    bool checkCredentials = credentials.IsSet() && !authorization.empty();
    facts.AuthorizationVerified = checkCredentials && verified->Contains(authorization);
    TSecurityVerdict verdict = CheckRequest(facts, *policy, credentials);
    if (verdict.Status == 0) {
      if (checkCredentials && !facts.AuthorizationVerified) verified->Add(authorization);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    LogDebug(kLog, "refused " + std::to_string(verdict.Status) + " " + req.method + " " + rawPath + ": " +
                       verdict.Reason);
    res.status = verdict.Status;
    if (verdict.AskCredentials) res.set_header("WWW-Authenticate", "Basic realm=\"Tarvo FX\"");
    res.set_content(verdict.Reason + "\n", "text/plain; charset=utf-8");
    if (verdict.Status == 413 || verdict.Status == 431) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });

  FStopping = std::make_shared<std::atomic<bool>>(false);
  auto stopping = FStopping;
  TPushStream* events = FContext.Events;
  server.Get("/events", [events, stopping](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<TPushSubscriber> subscriber;
    if (events != nullptr && !stopping->load()) subscriber = events->Subscribe();
    if (!subscriber) {
      res.status = events == nullptr ? 404 : 503;
      res.set_content(events == nullptr ? "No event stream\n" : "Too many event subscribers; try again later\n",
                      "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [subscriber, stopping](std::size_t, httplib::DataSink& sink) {
          std::string chunk;
          // Short waits, so a stopping server or a client gone is noticed soon. A
          // closed stream ends by closing the connection (EventSource reconnects), not
          // with the final chunk: the library writes that from a static whose lazy
          // set-up ThreadSanitizer cannot see through the uninstrumented library.
          if (stopping->load() || !subscriber->NextFor(chunk, std::chrono::milliseconds(500))) return false;
          if (!sink.is_writable()) return false;
          if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
          return true;
        });
  });

  TWebContext& context = FContext;
  // Every response, refusals and the push stream included, counted for /metrics.
  server.set_logger([&context](const httplib::Request&, const httplib::Response& res) { context.Responses.Count(res.status); });
  bool ourCredentials = credentials.IsSet();
  auto handle = [&context, ourCredentials](const httplib::Request& req, httplib::Response& res) {
    WriteResponse(HandleWebRequest(context, ToWebRequest(req, ourCredentials)), res);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
}

}  // namespace tarvo::web
