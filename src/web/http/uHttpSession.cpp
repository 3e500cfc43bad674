// The connections of the HTTP engine. Each is one object on a strand of its own: it
// reads requests within the limits, applies the safety checks (passwords on the
// verifier thread), hands the request to the worker pool and writes the answer, or
// streams /events. Nothing here waits: every step is an asynchronous operation or a
// deadline on the connection's one timer.
#include "web/http/uHttpEngine.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <type_traits>

#include "foundation/uLog.h"
#include "web/http/uHttpRequestReader.h"
#include "web/uPushStream.h"
#include "web/uWebHandler.h"

namespace tarvo::web {

namespace {

constexpr const char* kLog = "Web";
constexpr const char* kRealm = "Tarvo FX";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kLingerBytes = 1 << 20;  // read and dropped at most after a refusal
constexpr unsigned char kTlsHandshakeByte = 0x16;

using TId = TConnectionRegistry::TId;
using TTlsStream = net::ssl::stream<tcp::socket>;
using TErrorCode = boost::system::error_code;
using TTimePoint = std::chrono::steady_clock::time_point;

class TSessionBase {
 public:
  virtual ~TSessionBase() = default;
  // From any thread: the connection closes on its own strand.
  virtual void Abort() = 0;
};

// The registry's handle on a connection: its current session (a connection on a TLS
// binding starts as a plain session that hands over to a TLS one). The connection
// leaves the registry when the last session lets go of it.
class TSlot {
 public:
  TSlot(THttpService::TImpl& engine, TId id) : Id(id), FEngine(engine) {}
  ~TSlot() { FEngine.Registry.Remove(Id); }
  void Set(std::weak_ptr<TSessionBase> session) {
    std::lock_guard<std::mutex> lock(FMutex);
    FCurrent = std::move(session);
  }
  void Abort() {
    std::shared_ptr<TSessionBase> session;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      session = FCurrent.lock();
    }
    if (session) session->Abort();
  }
  const TId Id;

 private:
  THttpService::TImpl& FEngine;
  std::mutex FMutex;
  std::weak_ptr<TSessionBase> FCurrent;
};

std::string ClientAddress(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

std::string Hex(std::size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string StatusLine(int version, int status) {
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  return std::string(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
         std::string(reason.data(), reason.size()) + "\r\n";
}

// The answer on the wire, in one piece (one write, one TLS record run).
std::string Serialize(const TWebResponse& response, int version, bool keepAlive) {
  std::string out = StatusLine(version, response.Status);
  const bool content = !response.ContentType.empty();
  if (content) out += "Content-Type: " + response.ContentType + "\r\n";
  for (const auto& [name, value] : response.Headers) out += name + ": " + value + "\r\n";
  if (response.Status == 401)
    out += "WWW-Authenticate: Basic realm=\"" + (response.Realm.empty() ? std::string(kRealm) : response.Realm) +
           "\"\r\n";
  out += "Content-Length: " + std::to_string(content ? response.Body.size() : 0) + "\r\n";
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (content) out += response.Body;
  return out;
}

TWebResponse TextAnswer(int status, const std::string& text) {
  TWebResponse r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = text + "\n";
  return r;
}

TWebRequest ToWebRequest(THttpRequest& request, const TWebContext& context, bool ourCredentials) {
  TWebRequest r;
  r.Method = request.Method;
  r.Path = std::string(request.Path());
  r.Query = std::string(request.Query());
  r.Body = std::move(request.Body);
  r.Range = std::string(request.Field("Range"));
  // Forwards queued behind one the program has ended end too (see EndForwards).
  r.ProxyGeneration = context.ProxyGeneration.load();
  // With credentials of our own, the browser's are ours and go no further.
  const std::string_view authorization = request.Field("Authorization");
  if (!ourCredentials && !authorization.empty())
    r.HasBasicAuth = ParseBasicAuthorization(authorization, r.Username, r.Password);
  return r;
}

template <class Stream>
class TSession final : public TSessionBase, public std::enable_shared_from_this<TSession<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TTlsStream>;

 public:
  enum class TMode {
    Serve,
    Sniff,     // a TLS binding's connection before its first byte: TLS or plain?
    Redirect,  // a plain request on a TLS binding: sent to the https:// address
  };

  TSession(THttpService::TImpl& engine, std::shared_ptr<const THttpBinding> binding, std::shared_ptr<TSlot> slot,
           Stream stream, std::string address, TMode mode)
      : FEngine(engine),
        FBinding(std::move(binding)),
        FSlot(std::move(slot)),
        FStream(std::move(stream)),
        FExecutor(FStream.get_executor()),
        FTimer(FExecutor),
        FAddress(std::move(address)),
        FMode(mode) {}

  net::any_io_executor Executor() const { return FExecutor; }

  void Abort() override {
    net::post(FExecutor, [self = this->shared_from_this()] { self->Close(); });
  }

  // On the session's strand. The deadline for the first request's headers (the TLS
  // handshake included) runs from the accept.
  void Start(TTimePoint headerDeadline) {
    FHeaderDeadline = headerDeadline;
    ArmAt(TDeadline::Header, headerDeadline);
    FReader.emplace(FEngine.Options.Limits);
    if constexpr (kTls) {
      FStream.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](const TErrorCode& ec) {
        if (ec || self->FClosed) return self->Close();
        self->WaitForBytes();
      });
    } else {
      WaitForBytes();
    }
  }

  void Close() {
    if (FClosed) return;
    FClosed = true;
    Disarm();
    FTimer.cancel();
    {
      std::lock_guard<std::mutex> lock(FSocketMutex);
      FSocketClosed = true;
      TErrorCode ec;
      Socket().shutdown(tcp::socket::shutdown_both, ec);
      Socket().close(ec);
    }
    if (FSubscriber) {
      FSubscriber->SetNotify(nullptr);
      FSubscriber.reset();  // its place is free at once
    }
  }

 private:
  enum class TDeadline { None, Header, Idle, Answer, Body, Write, Linger, KeepAlive };
  // A plain connection reads its next request while a handler answers the last one
  // (so the handler's thread needs no hand-back once it has sent the answer):
  enum TAnswer : int {
    kNoAnswer = 0,  // nothing being answered
    kHandling,      // a handler is at work
    kAnswered,      // the handler sent the whole answer; the connection carries on
    kParked,        // the next request waits for the answer before it goes on
  };

  tcp::socket& Socket() {
    if constexpr (kTls)
      return FStream.next_layer();
    else
      return FStream;
  }
  std::int64_t Now() const { return FEngine.NowMs(); }
  const TWebLimits& Limits() const { return FEngine.Options.Limits; }

  // ---- the one timer -------------------------------------------------------------

  // The deadline that counts is a field; the timer runs only towards the earliest one
  // and, when it fires early, waits again for what is due then. So a request sets and
  // clears its deadlines without touching the timer, which is started again about once
  // per deadline period rather than several times per request.
  void ArmAt(TDeadline kind, TTimePoint at) {
    FDeadline = kind;
    FDeadlineAt = at;
    if (!FTimerRunning || at < FTimerAt) StartTimer(at);
  }
  void Arm(TDeadline kind, std::chrono::milliseconds after) { ArmAt(kind, std::chrono::steady_clock::now() + after); }
  void Disarm() {
    FDeadline = TDeadline::None;
    FDeadlineAt = TTimePoint::max();
  }
  void StartTimer(TTimePoint at) {
    FTimerRunning = true;
    FTimerAt = at;
    const std::uint64_t generation = ++FTimerGeneration;
    FTimer.expires_at(at);  // a wait still running ends with operation_aborted
    FTimer.async_wait([self = this->shared_from_this(), generation](const TErrorCode& ec) {
      if (generation != self->FTimerGeneration) return;
      self->FTimerRunning = false;
      if (ec || self->FClosed || self->FDeadline == TDeadline::None) return;
      if (std::chrono::steady_clock::now() < self->FDeadlineAt) return self->StartTimer(self->FDeadlineAt);
      self->OnDeadline();
    });
  }
  void OnDeadline() {
    if (FDeadline == TDeadline::KeepAlive) return Pump();
    if (FDeadline == TDeadline::Answer) {
      // Idle from the moment the handler sent the answer; still at work: look again later.
      if (FAnswer.load(std::memory_order_acquire) != kAnswered) return Arm(TDeadline::Answer, Limits().IdleTimeout);
      const TTimePoint idleUntil = TTimePoint(FAnsweredAt.load()) + Limits().IdleTimeout;
      if (std::chrono::steady_clock::now() < idleUntil) return ArmAt(TDeadline::Idle, idleUntil);
    }
    Close();  // a request too slow, an idle connection, a write nobody reads
  }

  // Whether the answer to the request before is out, so this one may go on; false when
  // it is still being made: then this request waits, and the handler resumes it.
  bool PreviousAnswered() {
    int state = FAnswer.load(std::memory_order_acquire);
    if (state == kHandling && FAnswer.compare_exchange_strong(state, kParked, std::memory_order_acq_rel)) return false;
    FAnswer.store(kNoAnswer, std::memory_order_relaxed);
    return true;
  }

  // ---- reading -------------------------------------------------------------------

  // Waits for bytes without holding a buffer, so an idle plain connection costs none.
  // A TLS stream reads through its own buffers (bytes the handshake read ahead are
  // there, not in the socket), so it always reads.
  void WaitForBytes() {
    if (FClosed) return;
    if constexpr (kTls) {
      ReadTls();
    } else {
      Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](const TErrorCode& ec) {
        if (ec || self->FClosed) return self->Close();
        self->ReadPlain();
      });
    }
  }

  void ReadPlain() {
    if (FMode == TMode::Sniff) return Sniff();
    char buffer[kReadChunk];
    TErrorCode ec;
    const std::size_t n = Socket().read_some(net::buffer(buffer), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return WaitForBytes();
    if (ec) return Close();  // the end of the stream included
    OnBytes(std::string_view(buffer, n));
  }

  void ReadTls() {
    if (!FTlsBuffer) FTlsBuffer = std::make_unique<char[]>(kReadChunk);
    FStream.async_read_some(net::buffer(FTlsBuffer.get(), kReadChunk),
                            [self = this->shared_from_this()](const TErrorCode& ec, std::size_t n) {
                              if (ec || self->FClosed) return self->Close();
                              self->OnBytes(std::string_view(self->FTlsBuffer.get(), n));
                            });
  }

  // The first byte of a TLS handshake starts a TLS session on the same socket;
  // anything else is a plain request, answered with the https:// address.
  void Sniff() {
    if constexpr (!kTls) {
      unsigned char first = 0;
      const ssize_t n = ::recv(Socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WaitForBytes();
      if (n <= 0) return Close();
      if (first != kTlsHandshakeByte) {
        FMode = TMode::Redirect;
        return ReadPlain();
      }
      if (!FEngine.Ssl) return Close();
      using TTls = TSession<TTlsStream>;
      auto tls = std::make_shared<TTls>(FEngine, FBinding, FSlot, TTlsStream(std::move(FStream), *FEngine.Ssl),
                                        FAddress, TTls::TMode::Serve);
      FSlot->Set(tls);
      // This session ends here; the socket lives on in the TLS one.
      FClosed = true;
      Disarm();
      FTimer.cancel();
      tls->Start(FHeaderDeadline);
    }
  }

  void OnBytes(std::string_view bytes) {
    const bool started = FReader->Started();
    FReader->Put(bytes);
    if (!started && FReader->Started() && (FDeadline == TDeadline::Idle || FDeadline == TDeadline::Answer)) {
      FHeaderDeadline = std::chrono::steady_clock::now() + Limits().HeaderDeadline;
      ArmAt(TDeadline::Header, FHeaderDeadline);
    }
    Proceed();
  }

  void Proceed() {
    switch (FReader->State()) {
      case THttpRequestReader::TState::Head:
      case THttpRequestReader::TState::Body:
        return WaitForBytes();
      default:
        break;
    }
    // Whatever comes next may write: the answer before must be out first.
    if (!PreviousAnswered()) return;
    switch (FReader->State()) {
      case THttpRequestReader::TState::Head:
      case THttpRequestReader::TState::Body:
        return WaitForBytes();
      case THttpRequestReader::TState::Refused:
        return Answer(TextAnswer(FReader->RefusalStatus(), FReader->RefusalReason()), false);
      case THttpRequestReader::TState::HeadDone:
        return OnHead();
      case THttpRequestReader::TState::Done:
        return OnRequest();
    }
  }

  // ---- the checks ------------------------------------------------------------------

  // A refused request whose body has not come yet ends its connection; one without a
  // body leaves it open, as a browser that is asked for credentials expects.
  bool KeepAfterRefusal() const {
    const THttpRequest& r = FReader->Request();
    return r.KeepAlive && !r.HasBody;
  }

  void Refuse(const TSecurityVerdict& verdict, std::vector<std::pair<std::string, std::string>> headers = {}) {
    TWebResponse r = TextAnswer(verdict.Status, verdict.Reason);
    r.Headers = std::move(headers);
    Answer(std::move(r), KeepAfterRefusal());
  }

  const TWebCredentials& Credentials() const {
    static const TWebCredentials none;
    return FBinding->CheckCredentials ? FEngine.Options.Credentials : none;
  }

  void OnHead() {
    const THttpRequest& request = FReader->Request();
    TSecurityVerdict host = CheckHost(request.Field("Host"), FBinding->Policy);
    if (host.Status != 0) return Refuse(host);
    if (FMode == TMode::Redirect) {
      const std::string location = "https://" + std::string(request.Field("Host")) + request.Target;
      TWebResponse r = TextAnswer(301, "This server speaks HTTPS only: " + location);
      r.Headers.emplace_back("Location", location);
      return Answer(std::move(r), false);
    }
    if (!Credentials().IsSet()) return Checked(std::nullopt);
    const std::string authorization(request.Field("Authorization"));
    if (authorization.empty()) return Checked(false);  // asked for, not a failed login
    if (FEngine.Verified.Contains(authorization)) return Checked(true);
    if (const std::int64_t wait = FEngine.Throttle.WaitFor(FAddress)) {
      const std::string seconds = std::to_string((wait + 999) / 1000);
      TSecurityVerdict v;
      v.Status = 429;
      v.Reason = "Too many failed logins from this address; try again in " + seconds + " s";
      return Refuse(v, {{"Retry-After", seconds}});
    }
    // The hash check takes tens of milliseconds: never on an I/O thread.
    net::post(FEngine.Verifier, [self = this->shared_from_this(), authorization] {
      if (self->FEngine.Stopping) return;
      std::string user;
      std::string password;
      const bool ok = ParseBasicAuthorization(authorization, user, password) &&
                      CredentialsMatch(self->Credentials(), user, password);
      net::post(self->FExecutor, [self, ok, authorization] { self->Verified(ok, authorization); });
    });
  }

  void Verified(bool ok, const std::string& authorization) {
    if (FClosed) return;
    if (ok) {
      FEngine.Verified.Add(authorization);
      FEngine.Throttle.Succeeded(FAddress);
    } else {
      // The address, never what was typed.
      const std::int64_t wait = FEngine.Throttle.Failed(FAddress);
      LogWarning(kLog, "login refused for " + FAddress + ": wrong user name or password" +
                           (wait > 0 ? "; logins from this address wait " + std::to_string((wait + 999) / 1000) + " s"
                                     : ""));
    }
    Checked(ok);
  }

  void Checked(std::optional<bool> matched) {
    const THttpRequest& request = FReader->Request();
    TRequestFacts facts = RequestFacts(request);
    facts.AuthorizationMatched = matched;
    TSecurityVerdict verdict = CheckRequest(facts, FBinding->Policy, Credentials());
    if (verdict.Status != 0) {
      if (LogEnabled(TLogLevel::Debug))
        LogDebug(kLog, "refused " + std::to_string(verdict.Status) + " " + request.Method + " " +
                           std::string(request.Path()) + " from " + FAddress + ": " + verdict.Reason);
      return Refuse(verdict);
    }
    if (!request.HasBody) {
      FReader->AcceptBody();
      return Proceed();
    }
    Arm(TDeadline::Body, Limits().BodyDeadline);
    if (request.ExpectContinue && request.Version == 11) {
      FOut = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(FStream, net::buffer(FOut), [self = this->shared_from_this()](const TErrorCode& ec, std::size_t) {
        if (ec || self->FClosed) return self->Close();
        self->FReader->AcceptBody();
        self->Proceed();
      });
      return;
    }
    FReader->AcceptBody();
    Proceed();
  }

  // ---- answering -------------------------------------------------------------------

  void OnRequest() {
    FEngine.Registry.SetWaiting(FSlot->Id, false, Now());
    Disarm();
    if (FEngine.Stopping) return Close();
    THttpRequest& request = FReader->Request();
    if (request.Path() == "/events" && request.Method == "GET") return StartStream();
    TWebRequest web = ToWebRequest(request, FEngine.Context, FEngine.Options.Credentials.IsSet());
    const int version = request.Version;
    const bool keepAlive = request.KeepAlive;
    // What is answered from memory is answered here, on the connection's thread: it
    // waits for nothing, and a hand-over would cost more than the answer.
    net::thread_pool* lane = Lane(web);
    if constexpr (!kTls) {
      // The answer leaves from the handler's thread at once, and meanwhile the next
      // request is read here; the handler hands back only an answer it could not send
      // whole, or a last one.
      FAnswer.store(kHandling, std::memory_order_relaxed);
      auto answer = [self = this->shared_from_this(), web = std::move(web), version, keepAlive] {
        const bool keep = keepAlive && !self->FEngine.Stopping;
        const TWebResponse response = self->Handle(web);
        self->FEngine.Context.Responses.Count(response.Status);
        std::string out = Serialize(response, version, keep);
        const std::size_t sent = self->SendNow(out);
        if (sent == out.size() && keep) return self->Answered();
        net::post(self->FExecutor,
                  [self, out = std::move(out), sent, keep]() mutable { self->Sent(std::move(out), sent, keep); });
      };
      if (lane == nullptr)
        answer();
      else
        net::post(*lane, std::move(answer));
      if (!keepAlive) return;
      std::string leftover = FReader->Leftover();
      FReader.emplace(Limits());
      Arm(TDeadline::Answer, Limits().IdleTimeout);
      if (leftover.empty()) return WaitForBytes();
      return OnBytes(leftover);
    } else {
      if (lane == nullptr) return Answer(Handle(web), keepAlive);
      net::post(*lane, [self = this->shared_from_this(), web = std::move(web), keepAlive] {
        TWebResponse response = self->Handle(web);
        net::post(self->FExecutor, [self, response = std::move(response), keepAlive] {
          self->Answer(response, keepAlive);
        });
      });
    }
  }

  // The handlers' pool for this request; none for what is answered from memory.
  net::thread_pool* Lane(const TWebRequest& web) {
    switch (HandlerLineOf(FEngine.Context, web)) {
      case THandlerLine::Quick: return nullptr;
      case THandlerLine::Provided: return &FEngine.Provided;
      case THandlerLine::Locked: break;
    }
    return &FEngine.Locked;
  }

  // On a handler thread.
  TWebResponse Handle(const TWebRequest& web) {
    if (FEngine.Stopping) return TextAnswer(503, "The server is stopping");
    try {
      return HandleWebRequest(FEngine.Context, web);
    } catch (...) {
      return TextAnswer(500, "Internal error");
    }
  }

  // On a worker, the whole answer sent: the connection waits for a request again.
  void Answered() {
    FEngine.Registry.SetWaiting(FSlot->Id, true, FEngine.NowMs());
    FAnsweredAt.store(std::chrono::steady_clock::now().time_since_epoch());
    if (FAnswer.exchange(kAnswered, std::memory_order_acq_rel) == kParked)
      net::post(FExecutor, [self = this->shared_from_this()] { self->Proceed(); });
  }

  // From a worker, while the connection's thread leaves the socket alone (it waits for
  // this answer): as much of it as the socket takes without waiting, nearly always all.
  std::size_t SendNow(const std::string& out) {
    std::lock_guard<std::mutex> lock(FSocketMutex);
    if (FSocketClosed) return 0;
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::send(Socket().native_handle(), out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // On the strand: the rest of an answer the handler could not send whole, or its last.
  void Sent(std::string out, std::size_t sent, bool keepAlive) {
    if (FClosed) return;
    auto done = [self = this->shared_from_this(), keepAlive] {
      // A server that stops ends its connections; a last answer lingers.
      if (!keepAlive) return self->FEngine.Stopping ? self->Close() : self->Linger();
      self->FEngine.Registry.SetWaiting(self->FSlot->Id, true, self->Now());
      // The next request (being read meanwhile) has its own deadline again.
      if (self->FReader->Started())
        self->ArmAt(TDeadline::Header, self->FHeaderDeadline);
      else
        self->Arm(TDeadline::Idle, self->Limits().IdleTimeout);
      if (self->FAnswer.exchange(kNoAnswer, std::memory_order_acq_rel) == kParked) self->Proceed();
    };
    if (sent == out.size()) return done();
    FOut = out.substr(sent);
    Arm(TDeadline::Write, Limits().WriteTimeout);
    net::async_write(FStream, net::buffer(FOut), [self = this->shared_from_this(), done](const TErrorCode& ec, std::size_t) {
      if (ec || self->FClosed) return self->Close();
      std::string().swap(self->FOut);
      done();
    });
  }

  void AfterAnswer() {
    std::string().swap(FOut);
    if (FKeepAlive)
      NextRequest();
    else
      Linger();
  }

  void Answer(const TWebResponse& response, bool keepAlive) {
    if (FClosed) return;
    FKeepAlive = keepAlive && !FEngine.Stopping;
    FEngine.Context.Responses.Count(response.Status);  // for /metrics, refusals included
    // A request refused before its head was read answers as HTTP/1.1.
    FOut = Serialize(response, FReader->Request().Version, FKeepAlive);
    Arm(TDeadline::Write, Limits().WriteTimeout);
    net::async_write(FStream, net::buffer(FOut), [self = this->shared_from_this()](const TErrorCode& ec, std::size_t) {
      if (ec || self->FClosed) return self->Close();
      self->AfterAnswer();
    });
  }

  void NextRequest() {
    std::string leftover = FReader->Leftover();
    FReader.emplace(Limits());
    FEngine.Registry.SetWaiting(FSlot->Id, true, Now());
    Arm(TDeadline::Idle, Limits().IdleTimeout);
    if (leftover.empty()) return WaitForBytes();
    OnBytes(leftover);
  }

  // After a last answer: the rest of what the client sends is read and dropped for a
  // moment, so that closing does not reset the connection before the answer is read.
  void Linger() {
    Arm(TDeadline::Linger, Limits().LingerTime);
    if constexpr (kTls) {
      FStream.async_shutdown([self = this->shared_from_this()](const TErrorCode&) { self->Close(); });
    } else {
      TErrorCode ec;
      Socket().shutdown(tcp::socket::shutdown_send, ec);
      FLingered = 0;
      Drain();
    }
  }

  void Drain() {
    Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](const TErrorCode& ec) {
      if (ec || self->FClosed) return self->Close();
      char buffer[kReadChunk];
      TErrorCode readError;
      const std::size_t n = self->Socket().read_some(net::buffer(buffer), readError);
      if (readError == net::error::would_block || readError == net::error::try_again) return self->Drain();
      self->FLingered += n;
      if (readError || self->FLingered > kLingerBytes) return self->Close();
      self->Drain();
    });
  }

  // ---- the push stream ---------------------------------------------------------------

  void StartStream() {
    TPushStream* events = FEngine.Context.Events;
    std::unique_ptr<TPushSubscriber> subscriber = events != nullptr ? events->Subscribe() : nullptr;
    if (!subscriber) {
      const bool keep = FReader->Request().KeepAlive;
      if (events == nullptr) return Answer(TextAnswer(404, "No event stream"), keep);
      return Answer(TextAnswer(503, "Too many event subscribers; try again later"), keep);
    }
    FSubscriber = std::move(subscriber);
    FKeepAlivePeriod = events->Options().KeepAlive;
    FWake = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<TSession> weak = this->weak_from_this();
    FSubscriber->SetNotify([wake = FWake, weak, executor = FExecutor] {
      if (wake->exchange(true)) return;  // a wake-up is on its way already
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->Pump();
      });
    });
    FChunked = FReader->Request().Version == 11;
    FEngine.Context.Responses.Count(200);
    FOut = StatusLine(FChunked ? 11 : 10, 200) +
           "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n" +
           (FChunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n") + "\r\n";
    WriteStream([self = this->shared_from_this()] {
      self->WatchForClose();
      self->Pump();
    });
  }

  template <class Then>
  void WriteStream(Then then) {
    FWriting = true;
    Arm(TDeadline::Write, Limits().WriteTimeout);
    net::async_write(FStream, net::buffer(FOut),
                     [self = this->shared_from_this(), then = std::move(then)](const TErrorCode& ec, std::size_t) {
                       self->FWriting = false;
                       if (ec || self->FClosed) return self->Close();
                       then();
                     });
  }

  void Pump() {
    if (FClosed || FWriting || !FSubscriber) return;
    FWake->store(false);
    std::string chunk;
    const bool open = FSubscriber->NextFor(chunk, std::chrono::milliseconds(0)) && !FEngine.Stopping;
    if (!open) {
      // Ended by the program: the stream's last chunk, then the connection closes and
      // the page's EventSource comes back by itself.
      if (!FChunked) return Close();
      FOut = "0\r\n\r\n";
      return WriteStream([self = this->shared_from_this()] { self->Close(); });
    }
    if (chunk.empty()) return Arm(TDeadline::KeepAlive, FKeepAlivePeriod);
    FOut = FChunked ? Hex(chunk.size()) + "\r\n" + chunk + "\r\n" : std::move(chunk);
    WriteStream([self = this->shared_from_this()] { self->Pump(); });
  }

  // A listener sends nothing; its end of the connection closing is all there is to read.
  void WatchForClose() {
    if constexpr (kTls) {
      if (!FTlsBuffer) FTlsBuffer = std::make_unique<char[]>(kReadChunk);
      FStream.async_read_some(net::buffer(FTlsBuffer.get(), kReadChunk),
                              [self = this->shared_from_this()](const TErrorCode& ec, std::size_t) {
                                if (ec || self->FClosed) return self->Close();
                                self->WatchForClose();
                              });
    } else {
      Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](const TErrorCode& ec) {
        if (ec || self->FClosed) return self->Close();
        char buffer[256];
        TErrorCode readError;
        self->Socket().read_some(net::buffer(buffer), readError);
        if (readError && readError != net::error::would_block && readError != net::error::try_again)
          return self->Close();
        self->WatchForClose();
      });
    }
  }

  THttpService::TImpl& FEngine;
  const std::shared_ptr<const THttpBinding> FBinding;
  const std::shared_ptr<TSlot> FSlot;
  Stream FStream;
  const net::any_io_executor FExecutor;  // the connection's strand
  net::steady_timer FTimer;
  const std::string FAddress;
  TMode FMode;

  TDeadline FDeadline = TDeadline::None;
  TTimePoint FDeadlineAt = TTimePoint::max();
  bool FTimerRunning = false;
  TTimePoint FTimerAt{};
  std::uint64_t FTimerGeneration = 0;
  TTimePoint FHeaderDeadline{};
  bool FClosed = false;
  bool FKeepAlive = false;
  std::mutex FSocketMutex;     // the socket between a worker's direct send and Close
  bool FSocketClosed = false;  // guarded by FSocketMutex
  std::atomic<int> FAnswer{kNoAnswer};                      // TAnswer, shared with the handler
  std::atomic<std::chrono::steady_clock::duration> FAnsweredAt{};  // when the handler sent it
  std::optional<THttpRequestReader> FReader;
  std::unique_ptr<char[]> FTlsBuffer;  // TLS reads only
  std::string FOut;                    // what is being written
  std::size_t FLingered = 0;

  std::unique_ptr<TPushSubscriber> FSubscriber;
  std::shared_ptr<std::atomic<bool>> FWake;
  std::chrono::milliseconds FKeepAlivePeriod{15000};
  bool FWriting = false;
  bool FChunked = true;
};

}  // namespace

void ServeConnection(THttpService::TImpl& engine, std::shared_ptr<const THttpBinding> binding, tcp::socket socket) {
  TErrorCode ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // not into programs we start
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  const std::string address = ClientAddress(peer.address());
  const TId id = engine.NextId++;
  auto slot = std::make_shared<TSlot>(engine, id);
  using TPlain = TSession<tcp::socket>;
  auto session = std::make_shared<TPlain>(engine, binding, slot, std::move(socket), address,
                                          binding->Tls ? TPlain::TMode::Sniff : TPlain::TMode::Serve);
  slot->Set(session);
  std::weak_ptr<TSlot> weakSlot = slot;
  TConnectionRegistry::TAdmission admission = engine.Registry.Admit(id, address, engine.NowMs(), [weakSlot] {
    if (auto s = weakSlot.lock()) s->Abort();
  });
  for (auto& close : admission.Displaced) close();
  if (!admission.Admitted) return;  // every connection of the address is busy: this one closes
  const TTimePoint deadline = std::chrono::steady_clock::now() + engine.Options.Limits.HeaderDeadline;
  net::dispatch(session->Executor(), [session, deadline] { session->Start(deadline); });
}

}  // namespace tarvo::web
