// The broker connection: libmosquitto driven from our own poll loop (its socket plus an
// eventfd that wakes the loop when something waits), so waking, time-outs and back-off
// are ours and every library call stays on this one thread.
#include "mqtt/uMqttClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/uLog.h"
#include "foundation/uThreadName.h"
#include "mqtt/uMqttMessages.h"

namespace tarvo::mqtt {

namespace {

// Steady clock for deadlines and retry times, because it does not jump when the system time is
// set.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall clock for the times shown in the status; these are not compared with SteadyMs values.
std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The library's initialisation is global to the process, so every client shares this one call.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library's text for an error code, with errno where it stands for one.
std::string ErrorText(int rc) {
  // errno must still be the one the failed call left, so ask for the text before making another
  // system call.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_EAI) return "the broker's name could not be looked up";
  return mosquitto_strerror(rc);
}

}  // namespace

// The return after the switch covers a value outside the enum.
const char* ClientStateName(TMqttClientState state) {
  switch (state) {
    case TMqttClientState::Stopped: return "stopped";
    case TMqttClientState::Connecting: return "connecting";
    case TMqttClientState::Connected: return "connected";
    case TMqttClientState::Waiting: return "waiting";
  }
  return "stopped";
}

// FBackoff reads its limits from FOptions, not from the moved-from parameter; that works because
// FOptions is declared first in the class. The outbox gets Wake as its callback, which does
// nothing until Start has made the eventfd.
TMqttClient::TMqttClient(TMqttClientOptions options, TMessageHandler onMessage, TEventHandler onEvent)
    : FOptions(std::move(options)),
      FOnMessage(std::move(onMessage)),
      FOnEvent(std::move(onEvent)),
      FOutbox(64, [this] { Wake(); }),
      FBackoff(FOptions.FirstRetryMs, FOptions.MaxRetryMs) {}

// Stop joins the network thread, so the last owner must not let go of the client from inside a
// handler.
TMqttClient::~TMqttClient() { Stop(); }

// A second call on a running client changes nothing and returns true. Every failure goes through
// Stop, which releases whatever was already created, so Start may be called again. All library
// settings are made before the thread exists, because will, login and TLS must be in place before
// the first connect.
bool TMqttClient::Start(TMqttText& error) {
  if (FThread.joinable()) return true;
  InitLibrary();
  // Non-blocking, so neither the write in Wake nor the read in Run can hold up its thread.
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // True asks for a clean session: the broker keeps no subscriptions for us, hence AfterConnect.
  // The this pointer comes back as self in the static callbacks.
  FMosq = mosquitto_new(FOptions.ClientId.c_str(), true, this);
  if (FWakeFd < 0 || FMosq == nullptr) {
    error = MsgRefused(BrokerText(), std::strerror(errno));
    Stop();
    return false;
  }
  mosquitto_int_option(FMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // A state change is a few small messages: Nagle would hold the later ones for the
  // broker's delayed acknowledgement (tens of ms).
  mosquitto_int_option(FMosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(FMosq, &TMqttClient::OnConnect);
  mosquitto_disconnect_v5_callback_set(FMosq, &TMqttClient::OnDisconnect);
  mosquitto_message_v5_callback_set(FMosq, &TMqttClient::OnMessage);
  mosquitto_log_callback_set(FMosq, &TMqttClient::OnLog);
  // Quality of service 1 and retained, so a subscriber that comes later still sees the will's
  // payload.
  if (!FOptions.WillTopic.empty())
    mosquitto_will_set_v5(FMosq, FOptions.WillTopic.c_str(), static_cast<int>(FOptions.WillPayload.size()),
                          FOptions.WillPayload.data(), 1, true, nullptr);
  // Without a user name the connection is anonymous, and a configured password is not used.
  if (!FOptions.User.empty())
    mosquitto_username_pw_set(FMosq, FOptions.User.c_str(), FOptions.Password ? FOptions.Password->c_str() : nullptr);
  if (FOptions.Broker.Tls) {
    // The library takes a null pointer as "not given"; an empty string would be treated as a file
    // name.
    auto file = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const int rc = mosquitto_tls_set(FMosq, file(FOptions.CaFile), file(FOptions.CaPath), file(FOptions.CertFile),
                                     file(FOptions.KeyFile), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = MsgTlsFailed(BrokerText(), ErrorText(rc));
      Stop();
      return false;
    }
  }
  // An earlier Stop leaves the flag set, and Run would then end at once.
  FStop = false;
  SetState(TMqttClientState::Connecting);
  FThread = std::thread([this] { Run(); });
  return true;
}

// The order matters: the thread is joined before the library handle and the eventfd go, since Run
// uses both to its end. It also cleans up after a half-finished Start and may be called
// repeatedly.
void TMqttClient::Stop(int flushMs) {
  if (FThread.joinable()) {
    // Written before the atomic FStop, so the network thread that sees the flag also sees this
    // value.
    FFlushMs = flushMs;
    FStop = true;
    Wake();
    FThread.join();
  }
  if (FMosq != nullptr) {
    mosquitto_destroy(FMosq);
    FMosq = nullptr;
  }
  // Taking the descriptor out with exchange means a second Stop finds -1 and closes nothing.
  if (const int fd = FWakeFd.exchange(-1); fd >= 0) ::close(fd);
  SetState(TMqttClientState::Stopped);
}

// Adds 1 to the eventfd's counter, which ends the poll in Run. The write's result is ignored: it
// could only fail on a full counter, and then a wake-up is already pending.
void TMqttClient::Wake() {
  const int fd = FWakeFd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

TMqttClientStatus TMqttClient::Status() const {
  std::lock_guard<std::mutex> g(FStatusMutex);
  return FStatus;
}

// SinceMs moves only when the state really changes, while the next attempt and the protocol are
// refreshed on each call. Takes FStatusMutex, which is not recursive, so callers must not hold it.
void TMqttClient::SetState(TMqttClientState state, std::int64_t nextAttemptMs) {
  std::lock_guard<std::mutex> g(FStatusMutex);
  if (FStatus.State != state) FStatus.SinceMs = WallMs();
  FStatus.State = state;
  FStatus.NextAttemptMs = nextAttemptMs;
  FStatus.Protocol = FProtocol;
}

// Information leaves LastError alone, so the last problem stays visible after a reconnect. The
// lock is released before the handler runs, so the handler may call Status.
void TMqttClient::Say(const TMqttText& text, TMqttSeverity severity) {
  if (severity != TMqttSeverity::Info) {
    std::lock_guard<std::mutex> g(FStatusMutex);
    FStatus.LastError = text;
    FStatus.LastErrorMs = WallMs();
  }
  if (FOnEvent) FOnEvent(text, severity);
}

// ---- the network thread --------------------------------------------------------------

void TMqttClient::Run() {
  SetCurrentThreadName("MQTT client");
  // Makes the first attempt due at once.
  FNextAttempt = SteadyMs();
  while (!FStop) {
    std::int64_t now = SteadyMs();
    // No socket means no attempt under way and no session, so a new attempt starts only when its
    // planned time has come.
    if (mosquitto_socket(FMosq) < 0 && now >= FNextAttempt) Attempt();
    int sock = mosquitto_socket(FMosq);
    // The deadline covers the whole way to the broker's acceptance, not just the TCP connect. The
    // text set here becomes the reason in the failure message: 10000 gives "no answer within 10
    // s", 500 gives "no answer within 500 ms".
    if (sock >= 0 && !FSession && now >= FConnectDeadline) {
      const int ms = FOptions.ConnectTimeoutMs;
      FLastLibraryError = "no answer within " + (ms >= 1000 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
      GiveUpSocket();
    }
    if (FSession) Flush(-1);

    // Wait for the socket, a wake-up, the next attempt or the next keep-alive check.
    pollfd fds[2] = {{FWakeFd, POLLIN, 0}, {-1, 0, 0}};
    int timeout = 0;
    sock = mosquitto_socket(FMosq);
    if (sock >= 0) {
      fds[1].fd = sock;
      fds[1].events = POLLIN | (mosquitto_want_write(FMosq) ? POLLOUT : 0);
      // A quarter of the keep-alive interval: 30 s gives a wake-up at least every 7500 ms, often
      // enough for mosquitto_loop_misc to send its pings. Before the session exists the connect
      // deadline sets the limit instead.
      const std::int64_t until = FSession ? 1000LL * FOptions.KeepAliveS / 4 : FConnectDeadline - now;
      timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(until, 60000)));
      // Flush stops after a batch; with messages left and nothing waiting to be written, poll only
      // looks at the socket and the loop comes straight back.
      if (FSession && FOutbox.Pending() != 0 && !mosquitto_want_write(FMosq)) timeout = 0;
    } else {
      timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(FNextAttempt - now, 60000)));
    }
    const int n = ::poll(fds, sock >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    // Reading sets the counter back to zero, so several wake-ups count as one. Left unread, it
    // would make each later poll return at once.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(FWakeFd, &count, sizeof count);
    }
    // Each library call below may close the socket and run OnDisconnect, so the socket is asked
    // for again before the next one. Writing also follows a read that queued an answer, without
    // waiting for another poll.
    if (sock >= 0 && mosquitto_socket(FMosq) == sock) {
      if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(FMosq, 1);
      if (mosquitto_socket(FMosq) >= 0 && ((fds[1].revents & POLLOUT) || mosquitto_want_write(FMosq)))
        mosquitto_loop_write(FMosq, 1);
      if (mosquitto_socket(FMosq) >= 0) mosquitto_loop_misc(FMosq);
    }
    // Done here and not in OnConnect, so subscribing and publishing start after the library has
    // returned from its callback.
    if (FJustConnected) AfterConnect();
    // The library may close an attempt's socket without a callback (a secure connection
    // that fails in a certain step): that is a failed attempt too, said and waited out,
    // never tried again at once.
    if (FAttemptOpen && !FSession && mosquitto_socket(FMosq) < 0) AttemptEnded();
  }

  // Stopping: what waits goes out first (the bridge put "offline" there), then a clean
  // disconnect, so the broker keeps the will for a crash only.
  if (FSession && mosquitto_socket(FMosq) >= 0) {
    // One deadline covers both the flush and the disconnect, so a broker that has stopped reading
    // cannot hold up Stop for long.
    const std::int64_t deadline = SteadyMs() + FFlushMs;
    Flush(deadline);
    mosquitto_disconnect_v5(FMosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    // The disconnect packet may still be queued; the loop drives the socket until the library
    // closes it or time is up. FStop is set, so OnDisconnect plans no retry.
    while (mosquitto_socket(FMosq) >= 0 && SteadyMs() < deadline) {
      pollfd p{mosquitto_socket(FMosq), static_cast<short>(POLLIN | (mosquitto_want_write(FMosq) ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 50);
      if (mosquitto_want_write(FMosq)) mosquitto_loop_write(FMosq, 1);
      if (mosquitto_socket(FMosq) >= 0) mosquitto_loop_read(FMosq, 1);
    }
  }
  FSession = false;
}

// Starts one connect without waiting for the broker's answer. The result comes later through
// OnConnect, OnDisconnect or AttemptEnded; only an immediate failure is handled here.
void TMqttClient::Attempt() {
  // OnConnect asked for this after a refusal of version 5. FProtocol stays 4 for the following
  // attempts, so the fallback is announced once.
  if (FFallback) {
    FFallback = false;
    FProtocol = 4;
    mosquitto_int_option(FMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    Say(MsgProtocolFallback(BrokerText()), TMqttSeverity::Info);
  }
  // Traces of the previous attempt must go, or OnDisconnect would skip this one's failure or give
  // an old reason for it.
  FRefused = false;
  FLastLibraryError.clear();
  SetState(TMqttClientState::Connecting);
  errno = 0;
  const int rc = mosquitto_connect_async(FMosq, FOptions.Broker.Host.c_str(), FOptions.Broker.Port, FOptions.KeepAliveS);
  FConnectDeadline = SteadyMs() + FOptions.ConnectTimeoutMs;
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(FMosq) >= 0) {
    FAttemptOpen = true;
    return;
  }
  const std::string why = rc == MOSQ_ERR_SUCCESS ? "no connection" : ErrorText(rc);
  if (rc == MOSQ_ERR_TLS)
    Failed(MsgTlsFailed(BrokerText(), FLastLibraryError.empty() ? why : FLastLibraryError), TMqttSeverity::Error);
  else
    Failed(MsgUnreachable(BrokerText(), why), TMqttSeverity::Warning);
}

// A connect that got no answer, or a session to end: the library notices the shut
// socket on its next read and closes it as a lost connection.
void TMqttClient::GiveUpSocket() {
  // The library calls below can run OnDisconnect, so on return the failure may already be reported
  // and the retry planned.
  const int sock = mosquitto_socket(FMosq);
  if (sock < 0) return;
  ::shutdown(sock, SHUT_RDWR);
  mosquitto_loop_read(FMosq, 1);
  if (mosquitto_socket(FMosq) >= 0) mosquitto_loop_write(FMosq, 1);
  if (mosquitto_socket(FMosq) >= 0) {
    // Still open: the library keeps it until told to disconnect.
    mosquitto_disconnect(FMosq);
    mosquitto_loop_write(FMosq, 1);
  }
}

void TMqttClient::AttemptEnded() {
  FAttemptOpen = false;
  const std::string broker = BrokerText();
  const std::string why = FLastLibraryError.empty() ? "the connection was closed" : FLastLibraryError;
  // There is no return code here, so the library's last error line has to tell a TLS problem from
  // a network one.
  if (FLastLibraryError.find("SSL") != std::string::npos || FLastLibraryError.find("certificate") != std::string::npos)
    Failed(MsgTlsFailed(broker, why), TMqttSeverity::Error);
  else
    Failed(MsgUnreachable(broker, why), TMqttSeverity::Warning);
}

// The one place that plans a retry after a failure. With the default options the waits start at
// 1000 ms and grow to at most 30000 ms. The attempt is timed on the steady clock, while the status
// shows the same moment as wall time.
void TMqttClient::Failed(const TMqttText& text, TMqttSeverity severity) {
  FAttemptOpen = false;
  FSession = false;
  const std::int64_t wait = FBackoff.Next();
  FNextAttempt = SteadyMs() + wait;
  SetState(TMqttClientState::Waiting, WallMs() + wait);
  // One message per cause: a broker that stays away is not reported every retry.
  if (!(text == FLastSaid)) {
    FLastSaid = text;
    Say(text, severity);
  } else {
    std::lock_guard<std::mutex> g(FStatusMutex);
    FStatus.LastErrorMs = WallMs();
  }
}

void TMqttClient::AfterConnect() {
  FJustConnected = false;
  if (!FOptions.Subscriptions.empty()) {
    // The pointers lead into FOptions, which is const and outlives the call; the cast only
    // satisfies the library's signature.
    std::vector<char*> filters;
    for (const std::string& s : FOptions.Subscriptions) filters.push_back(const_cast<char*>(s.c_str()));
    mosquitto_subscribe_multiple(FMosq, nullptr, static_cast<int>(filters.size()), filters.data(), 1, 0, nullptr);
  }
  // Puts the retained topics back in the queue, so the broker has current values even if it lost
  // its store.
  FOutbox.RepublishAll();
  Flush(-1);
}

// Hands waiting messages to the library while the socket takes them.
void TMqttClient::Flush(std::int64_t deadlineMs) {
  // A negative deadline means a call from the loop: it never waits and leaves after 200 messages.
  // With a deadline, as when stopping, it waits for the socket in steps of 20 ms.
  int handed = 0;
  TMqttOutMessage m;
  while (FSession && mosquitto_socket(FMosq) >= 0) {
    if (mosquitto_want_write(FMosq)) {
      if (deadlineMs < 0) return;  // the poll loop writes the rest when the socket is ready
      if (SteadyMs() >= deadlineMs) return;
      pollfd p{mosquitto_socket(FMosq), POLLOUT, 0};
      ::poll(&p, 1, 20);
      mosquitto_loop_write(FMosq, 1);
      // Goes back to the loop condition, because the write may have lost the connection and ended
      // the session.
      continue;
    }
    if (deadlineMs < 0 && handed >= 200) return;  // let the loop read in between
    if (!FOutbox.Take(m)) return;
    mosquitto_property* props = nullptr;
    // Message properties exist only in MQTT 5; on 3.1.1 the answer goes out without its
    // correlation data.
    if (m.HasCorrelation && FProtocol == 5)
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.CorrelationData.data(),
                                    static_cast<std::uint16_t>(m.CorrelationData.size()));
    const int rc = mosquitto_publish_v5(FMosq, nullptr, m.Topic.c_str(), static_cast<int>(m.Payload.size()),
                                        m.Payload.data(), 0, m.Retain, props);
    // The property list stays ours after the publish, so it is freed whatever the result.
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
      FOutbox.Return(m);  // it goes with the next connection
      return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      // The library will never take it (too big for the broker, a topic it refuses):
      // trying again would only spin.
      LogWarning("MQTT", "a message to " + m.Topic + " was not sent: " + ErrorText(rc));
      continue;
    }
    ++handed;
    std::lock_guard<std::mutex> g(FStatusMutex);
    ++FStatus.Published;
    FStatus.LastPublishMs = WallMs();
  }
}

// Runs inside a library read on the network thread, with the broker's answer to the connect.
// Acceptance only sets flags for the loop; a refusal is either turned into the 3.1.1 fallback or
// explained and handed to Failed.
void TMqttClient::OnConnect(struct mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* c = static_cast<TMqttClient*>(self);
  c->FAttemptOpen = false;
  if (rc == 0) {
    c->FSession = true;
    c->FJustConnected = true;
    c->FBackoff.Reset();
    // Forgets the last problem, so the same one is told again if it returns after a working
    // session.
    c->FLastSaid = {};
    {
      std::lock_guard<std::mutex> g(c->FStatusMutex);
      ++c->FStatus.Connects;
    }
    c->SetState(TMqttClientState::Connected);
    c->Say(MsgConnected(c->BrokerText()), TMqttSeverity::Info);
    return;
  }
  // Tells the OnDisconnect that follows a refusal that the retry is already planned; otherwise the
  // back-off would advance twice.
  c->FRefused = true;
  const std::string broker = c->BrokerText();
  const bool v5 = c->FProtocol == 5;
  if (v5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
    // A broker of 3.1.1 only: the next attempt speaks its protocol.
    c->FFallback = true;
    c->FNextAttempt = SteadyMs();
    c->FRefused = false;
    return;
  }
  TMqttText text;
  TMqttSeverity severity = TMqttSeverity::Error;  // the person must change something
  // The two protocols number their refusals differently: a bad user name or password is 134 in
  // MQTT 5 and 4 in 3.1.1. So each code is compared only under its own protocol.
  if ((v5 && rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD) || (!v5 && rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD))
    text = MsgRefusedCredentials(broker);
  else if ((v5 && rc == MQTT_RC_NOT_AUTHORIZED) || (!v5 && rc == CONNACK_REFUSED_NOT_AUTHORIZED))
    text = MsgRefusedNotAuthorized(broker);
  else if ((v5 && rc == MQTT_RC_CLIENTID_NOT_VALID) || (!v5 && rc == CONNACK_REFUSED_IDENTIFIER_REJECTED))
    text = MsgRefusedClientId(broker, c->FOptions.ClientId);
  else {
    text = MsgRefused(broker, v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
    severity = TMqttSeverity::Warning;  // the broker is busy or going down: try again
  }
  c->Failed(text, severity);
}

// Runs when the library closes a connection. Four cases end here: stopping, the fallback (retried
// at once, without back-off), a refusal already handled, and a real failure, which goes to Failed.
void TMqttClient::OnDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* c = static_cast<TMqttClient*>(self);
  c->FAttemptOpen = false;
  // Kept before the flag is cleared: it decides between a lost session and a broker that was never
  // reached.
  const bool hadSession = c->FSession;
  c->FSession = false;
  if (c->FStop) return;
  if (c->FFallback) {
    c->FNextAttempt = SteadyMs();
    return;
  }
  if (c->FRefused) return;  // the refusal was said and the retry planned
  const std::string broker = c->BrokerText();
  std::string why = c->FLastLibraryError.empty() ? ErrorText(rc) : c->FLastLibraryError;
  if (hadSession)
    c->Failed(MsgLost(broker, why), TMqttSeverity::Warning);
  else if (rc == MOSQ_ERR_TLS || c->FLastLibraryError.find("SSL") != std::string::npos ||
           c->FLastLibraryError.find("certificate") != std::string::npos)
    c->Failed(MsgTlsFailed(broker, why), TMqttSeverity::Error);
  else
    c->Failed(MsgUnreachable(broker, why), TMqttSeverity::Warning);
}

void TMqttClient::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message,
                            const mosquitto_property* props) {
  auto* c = static_cast<TMqttClient*>(self);
  if (!c->FOnMessage || message == nullptr || message->topic == nullptr) return;
  TMqttIncoming in;
  in.Topic = message->topic;
  in.Retained = message->retain;
  // The payload is bytes with a length, not a terminated string; a missing or empty one leaves
  // Payload empty.
  if (message->payload != nullptr && message->payloadlen > 0)
    in.Payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  char* response = nullptr;
  // The library returns an allocated copy that must be freed here. Without the property, as with
  // 3.1.1, the result is null and ResponseTopic stays empty.
  if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) != nullptr && response) {
    in.ResponseTopic = response;
    std::free(response);
  }
  void* data = nullptr;
  std::uint16_t length = 0;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) != nullptr) {
    // Set even for empty data, so a requester that sent an empty value can be told from one that
    // sent none.
    in.HasCorrelation = true;
    if (data != nullptr) in.CorrelationData.assign(static_cast<const char*>(data), length);
    std::free(data);
  }
  c->FOnMessage(*c, in);
}

// Keeps only error lines; the failure paths use the latest one as their reason because it often
// says more than the return code.
void TMqttClient::OnLog(struct mosquitto*, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* c = static_cast<TMqttClient*>(self);
  c->FLastLibraryError = text;
}

}  // namespace tarvo::mqtt
