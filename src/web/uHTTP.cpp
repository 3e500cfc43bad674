// The proxy client on cpp-httplib: one connection per request, a duplicate of its
// socket kept so that Abort can break a blocking connect, send or receive from another
// thread, and the status read before the body so that only 200 and 302 bodies are read.
#include "web/uHTTP.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace tarvo::web {

namespace {

constexpr const char* kAgent = "InetURL:/1.0";

// A whole decimal integer that fits 32 bits.
bool ParsePort(std::string_view text, std::int32_t& port) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return ec == std::errc() && ptr == end;
}

// Milliseconds to the library's seconds and microseconds; only values above 0 count.
template <class Setter>
void ApplyTimeout(int ms, Setter set) {
  if (ms > 0) set(static_cast<time_t>(ms / 1000), static_cast<time_t>((ms % 1000) * 1000));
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

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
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
    std::lock_guard<std::mutex> l(FSocketLock);
    // On a connected socket this ends a blocking read or write; on one still
    // connecting it ends the connect; on one not yet connecting it marks it shut,
    // so its first send fails.
    if (FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR);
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

void THTTP::CloseConnection() {
  std::lock_guard<std::mutex> l(FSocketLock);
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

bool THTTP::Request(const char* method, const std::string& body, std::string& reply) {
  reply.clear();
  FLastStatusCode = -1;
  TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended> settings(FLock);
  std::lock_guard<std::mutex> guard(FRequestGuard);
  if (AbortPending() || FURL.Host.empty()) return false;

  httplib::ClientImpl client(FURL.Host, FURL.Port > 0 ? FURL.Port : 80);
  client.set_keep_alive(false);
  client.set_follow_location(false);
  client.set_tcp_nodelay(true);
  ApplyTimeout(FTimeoutConnection, [&](time_t s, time_t us) { client.set_connection_timeout(s, us); });
  ApplyTimeout(FTimeoutSend, [&](time_t s, time_t us) { client.set_write_timeout(s, us); });
  ApplyTimeout(FTimeoutReceive, [&](time_t s, time_t us) { client.set_read_timeout(s, us); });
  client.set_socket_options([this](socket_t sock) {
    std::lock_guard<std::mutex> l(FSocketLock);
    if (FSocket >= 0) ::close(FSocket);
    FSocket = ::dup(sock);
    if (AbortPending()) ::shutdown(sock, SHUT_RDWR);
  });

  httplib::Request request;
  request.method = method;
  request.path = "/" + FURL.Path;
  if (!FURL.Params.empty()) request.path += "?" + FURL.Params;
  request.headers.emplace("User-Agent", kAgent);
  request.headers.emplace("Cache-Control", "no-cache");
  request.headers.emplace("Pragma", "no-cache");
  if (FAuthorization) request.headers.emplace("Authorization", BasicAuthorizationValue(FUsername, FPassword));
  request.body = body;
  bool bodyWanted = false;
  request.response_handler = [&](const httplib::Response& response) {
    FLastStatusCode = response.status;
    bodyWanted = response.status == 200 || response.status == 302;
    return bodyWanted && !AbortPending();
  };
  request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
    if (AbortPending()) return false;
    reply.append(data, length);
    return true;
  };

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool sent = client.send(request, response, error);
  CloseConnection();
  if (!sent || !bodyWanted || AbortPending() || reply.empty()) {
    reply.clear();
    return false;
  }
  return true;
}

}  // namespace tarvo::web
