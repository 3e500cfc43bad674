// The Modbus TCP gateway's connections, answers and write thread.
#include "modbus/uModbusGateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/uCore_TarvoFX.h"
#include "foundation/uLog.h"
#include "foundation/uThreadName.h"

namespace tarvo::modbus {

namespace {

constexpr const char* LogName = "Modbus";

std::string PeerName(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Small answers go out at once; a peer that vanished without a word is noticed by the
// keep-alive probes (30 s of silence, then three probes 10 s apart).
void TuneSocket(int fd) {
  const int on = 1, idle = 30, interval = 10, probes = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Loop threads: a few, so clients polling in step are answered side by side.
std::size_t LoopCount() {
  // hardware_concurrency may return 0 when the number is unknown; the clamp then still gives one
  // loop. 6 threads give 3 loops, 16 give 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

// The cast cuts off fractions, so one millisecond is added: 1.5 ms left becomes 2. Without it poll
// would wake just before the deadline and spin with zero timeouts until it passed. A deadline 5 ms
// ago gives 0. The cap merely makes a loop wake early and compute again.
int MsUntil(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

}  // namespace

TModbusCommand ModbusCommandPath(tarvo::core::TTarvoFX& core) {
  return [&core](const TXMLCommandParams& params) {
    std::string reply;
    tarvo::core::TCommandOutcome outcome = tarvo::core::TCommandOutcome::Done;
    core.ExecuteCommand(params, reply, "modbus", &outcome);
    return outcome;
  };
}

TModbusGateway::TModbusGateway(tarvo::core::TModuleFeed& feed, TModbusCommand command, TModbusGatewayOptions options)
    : FFeed(feed), FCommand(std::move(command)), FOptions(std::move(options)) {}

TModbusGateway::~TModbusGateway() { Stop(); }

bool TModbusGateway::Start(std::string& error) {
  in_addr address{};
  if (::inet_pton(AF_INET, FOptions.Host.c_str(), &address) != 1) {
    error = "\"" + FOptions.Host + "\" is not a numeric IPv4 address";
    return false;
  }
  if (FOptions.Port < 0 || FOptions.Port > 65535) {
    error = "port " + std::to_string(FOptions.Port) + " is outside 0..65535";
    return false;
  }
  // Each loop gets its own libmodbus context, mapping and wake descriptor, so the loops build
  // answers side by side without a lock.
  for (std::size_t i = 0; i < LoopCount(); ++i) {
    auto loop = std::make_unique<TLoop>();
    loop->Index = i;
    loop->Context = modbus_new_tcp(FOptions.Host.c_str(), FOptions.Port);
    loop->Mapping = NewModbusMapping();
    loop->Wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const bool ready = loop->Context != nullptr && loop->Mapping != nullptr && loop->Wake >= 0;
    // The loop joins FLoops before ready is looked at, so that Stop also releases one that was set
    // up halfway.
    FLoops.push_back(std::move(loop));
    if (!ready) {
      error = std::string("cannot set up the gateway: ") + std::strerror(errno);
      Stop();
      return false;
    }
  }
  FListen = modbus_tcp_listen(FLoops.front()->Context, 16);
  if (FListen < 0) {
    // errno is kept at once, because building the message may change it.
    const int e = errno;
    error = "cannot listen on " + FOptions.Host + ":" + std::to_string(FOptions.Port) + ": " + std::strerror(e);
    if (e == EACCES && FOptions.Port < 1024) error += " (ports below 1024 need privileges; choose one such as 1502)";
    if (e == EADDRINUSE) error += " (another program uses the port)";
    Stop();
    return false;
  }
  // libmodbus keeps the listening socket as its own; it sends our answers on the
  // client's socket, set before each answer.
  modbus_set_socket(FLoops.front()->Context, -1);
  ::fcntl(FListen, F_SETFL, ::fcntl(FListen, F_GETFL) | O_NONBLOCK);
  ::fcntl(FListen, F_SETFD, FD_CLOEXEC);
  // With port 0 the system chooses the port, so the one really bound is read back for Port() and
  // Endpoint().
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&bound), &size);
  FPort = ntohs(bound.sin_port);
  // Stop leaves the flag set, so it is cleared before any thread starts; otherwise the threads
  // would end at once.
  FStopping = false;
  // The threads start when FLoops is complete: Accept and WriteLoop go through it without a lock,
  // and it stays unchanged until Stop has joined them.
  for (auto& loop : FLoops) loop->Thread = std::thread([this, l = loop.get()] { Loop(*l); });
  FWriteThread = std::thread([this] { WriteLoop(); });
  return true;
}

// Ends the threads first and releases what they use afterwards. A second call finds no loops, no
// joinable thread and no listening socket, so the destructor may follow an explicit Stop or a
// failed Start.
void TModbusGateway::Stop() {
  FStopping = true;
  {
    // Taking the mutex after setting the flag also closes a gap: the write thread tests the flag
    // under this mutex, so it either sees it set or is already waiting when notify_all comes.
    std::lock_guard<std::mutex> g(FJobMutex);
    FJobs.clear();
  }
  FJobReady.notify_all();
  for (auto& loop : FLoops) Wake(*loop);
  for (auto& loop : FLoops)
    if (loop->Thread.joinable()) loop->Thread.join();
  // The write thread may still wake a loop after its last command, so the wake descriptors are
  // closed after this join.
  if (FWriteThread.joinable()) FWriteThread.join();
  for (auto& loop : FLoops) {
    for (auto* clients : {&loop->Clients, &loop->Inbox})
      for (auto& c : *clients)
        if (c->Fd >= 0) ::close(c->Fd);
    if (loop->Wake >= 0) ::close(loop->Wake);
    if (loop->Mapping != nullptr) modbus_mapping_free(loop->Mapping);
    if (loop->Context != nullptr) {
      modbus_set_socket(loop->Context, -1);  // the sockets are ours, closed here
      modbus_free(loop->Context);
    }
  }
  FLoops.clear();
  FClientCount = 0;
  if (FListen >= 0) ::close(FListen);
  FListen = -1;
}

std::string TModbusGateway::Endpoint() const { return FOptions.Host + ":" + std::to_string(FPort.load()); }

TModbusGatewayStats TModbusGateway::Stats() const {
  return {FConnections.load(), FRequests.load(), FExceptions.load(), FClosed.load(), FTurned.load()};
}

std::function<std::string()> TModbusGateway::MapDocument() const {
  // The function shares ownership of FHeld and copies the read-only flag instead of capturing
  // this, which lets it outlive the gateway; the feed is held by reference.
  return [held = FHeld, &feed = FFeed, readOnly = FOptions.ReadOnly] {
    return ModbusMapCsv(held->Update(feed.Picture()).get(), readOnly);
  };
}

bool TModbusGateway::Online() const { return FFeed.LastLink().Link == "online"; }

// Takes the picture once, so that one request is checked and answered from the same state. Now may
// be invalid while Module still holds the last valid picture.
TModbusView TModbusGateway::View() {
  TModbusView v;
  v.Now = FFeed.Picture();
  v.Online = Online();
  v.Module = FHeld->Update(v.Now);
  return v;
}

void TModbusGateway::Wake(const TLoop& loop) {
  if (loop.Wake < 0) return;
  const std::uint64_t one = 1;
  // An eventfd adds up its writes, so several wakes before the loop reads become one. The result
  // can be ignored: a full counter refuses the write, but then the descriptor is readable anyway.
  [[maybe_unused]] const ssize_t n = ::write(loop.Wake, &one, sizeof one);
}

// One round polls, takes finished writes and new clients, accepts, reads, applies the time limits
// and last removes closed clients. Clients are erased at the end alone, so indexes and references
// stay good during the round.
void TModbusGateway::Loop(TLoop& loop) {
  SetCurrentThreadName("Modbus Gateway");
  const bool accepts = loop.Index == 0;
  std::vector<pollfd> fds;
  while (!FStopping) {
    fds.clear();
    fds.push_back({loop.Wake, POLLIN, 0});
    // poll ignores a negative descriptor, so the other loops keep the same layout: client i is at
    // fds[i + 2] in each loop.
    fds.push_back({accepts ? FListen : -1, POLLIN, 0});
    // A busy client is polled with no events, so its next request stays in the socket, yet poll
    // still reports a broken connection. An ended one would otherwise be readable without pause
    // and keep the loop spinning.
    for (const auto& c : loop.Clients)
      fds.push_back({c->Fd, static_cast<short>(c->Busy || c->Ended ? 0 : POLLIN), 0});
    const int ready = ::poll(fds.data(), fds.size(), NextTimeoutMs(loop, TClock::now()));
    if (ready < 0 && errno != EINTR) {
      LogError(LogName, std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (FStopping) break;
    if (ready > 0) {
      // Clients adopted or accepted just now are not in fds yet.
      const std::size_t polled = fds.size() - 2;
      if (fds[0].revents != 0) {
        Finished(loop);
        Adopt(loop);
      }
      if (fds[1].revents != 0) Accept();
      for (std::size_t i = 0; i < polled; ++i) {
        TClient& c = *loop.Clients[i];
        // Input goes before hang-up: a peer that sent a request and then left still has bytes to
        // read, and recv reports the end or the error itself.
        if (fds[i + 2].revents & POLLIN) Receive(loop, c);
        else if (fds[i + 2].revents & (POLLHUP | POLLERR | POLLNVAL)) Close(c, "the connection failed");
      }
    }
    Expire(loop, TClock::now());
    // Closed clients keep their place in both counts until this sweep, so a new connection can
    // take it from the next round on.
    const std::size_t before = loop.Clients.size();
    std::erase_if(loop.Clients, [](const std::unique_ptr<TClient>& c) { return c->Fd < 0; });
    const std::size_t gone = before - loop.Clients.size();
    loop.Count -= gone;
    FClientCount -= gone;
  }
}

// Runs on the first loop's thread and empties the queue of waiting connections; the listening
// socket is non-blocking, so EAGAIN ends the loop.
void TModbusGateway::Accept() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(FListen, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) LogWarning(LogName, std::string("accept: ") + std::strerror(errno));
      return;
    }
    // The place is taken first and given back when there was none. With MaxClients 32 and 32 open,
    // fetch_add returns 32 and the connection is turned away; with 31 open it is kept.
    if (FClientCount.fetch_add(1) >= static_cast<std::size_t>(FOptions.MaxClients)) {
      --FClientCount;
      ::close(fd);
      ++FTurned;
      LogWarning(LogName, "connection from " + PeerName(peer) + " closed: already " +
                              std::to_string(FOptions.MaxClients) + " connections");
      continue;
    }
    TuneSocket(fd);
    auto c = std::make_unique<TClient>();
    c->Fd = fd;
    c->Id = FNextClient++;
    c->Peer = PeerName(peer);
    c->Activity = TClock::now();
    ++FConnections;
    // To the loop with the fewest clients; this one keeps its own at once.
    TLoop* to = FLoops.front().get();
    // The strict comparison lets the earlier loop win a tie: counts 2, 1, 1 choose the second
    // loop.
    for (auto& loop : FLoops)
      if (loop->Count < to->Count) to = loop.get();
    // Counted before the hand-over, so the next connection accepted in this same call already sees
    // it.
    ++to->Count;
    if (to == FLoops.front().get()) {
      to->Clients.push_back(std::move(c));
      continue;
    }
    {
      std::lock_guard<std::mutex> g(FJobMutex);
      to->Inbox.push_back(std::move(c));
    }
    Wake(*to);
  }
}

void TModbusGateway::Adopt(TLoop& loop) {
  std::lock_guard<std::mutex> g(FJobMutex);
  for (auto& c : loop.Inbox) loop.Clients.push_back(std::move(c));
  loop.Inbox.clear();
}

// Reads once per call; bytes that did not fit stay in the socket, and poll reports them again in
// the next round.
void TModbusGateway::Receive(TLoop& loop, TClient& c) {
  const std::size_t room = sizeof c.Buffer - c.Length;
  const ssize_t n = ::recv(c.Fd, c.Buffer + c.Length, room, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(c, "the connection failed");
    return;
  }
  if (n == 0) {
    // The peer is done sending: answer what came, then close.
    c.Ended = true;
  } else {
    // The clock starts with a request's first byte and later bytes do not move it, so a peer
    // sending one byte at a time still runs into FrameTimeoutMs.
    if (c.Length == 0) c.PartialSince = TClock::now();
    c.Length += static_cast<std::size_t>(n);
  }
  Serve(loop, c);
}

// Answers the complete requests in Buffer in the order they came. A write sets Busy and stops the
// loop; Finished calls Serve again once that write is answered, so answers on one connection keep
// their order.
void TModbusGateway::Serve(TLoop& loop, TClient& c) {
  while (c.Fd >= 0 && !c.Busy) {
    std::size_t length = 0;
    const TFrameResult found = FindModbusFrame({c.Buffer, c.Length}, length);
    if (found == TFrameResult::Garbage) {
      Close(c, "it sent something that is not Modbus TCP");
      return;
    }
    if (found == TFrameResult::More) break;
    // A write takes a copy of its frame; the bytes after the frame wait here.
    Handle(loop, c, {c.Buffer, length});
    // Handle may have closed the client because its answer could not be sent.
    if (c.Fd < 0) return;
    // The ranges may overlap, hence memmove. With 20 bytes held and a frame of 12, the last 8 move
    // to the front.
    std::memmove(c.Buffer, c.Buffer + length, c.Length - length);
    c.Length -= length;
    // What remains counts as begun now, so the time spent on the earlier request is not charged to
    // it.
    c.PartialSince = TClock::now();
  }
  // The peer's own end is no fault, so it is neither logged nor counted; an unfinished rest in
  // Buffer is dropped.
  if (c.Fd >= 0 && c.Ended && !c.Busy) Close(c, nullptr);
}

// Either answers the frame at once or queues it as a write job. The order of the checks decides
// which exception a client sees when several apply: unit id, decoding, then address, value and
// link.
void TModbusGateway::Handle(TLoop& loop, TClient& c, std::span<const std::uint8_t> frame) {
  ++FRequests;
  const TModbusRequest r = DecodeModbusRequest(frame);
  const TModbusView v = View();
  if (FOptions.UnitIsModuleAddress && v.Module && r.Unit != v.Module->Configuration->Address)
    return Answer(loop, c, frame, ExGatewayPathUnavailable);
  if (r.Exception != ExNone) return Answer(loop, c, frame, r.Exception);
  if (!r.IsWrite()) {
    // The mapping is larger than most modules' tables, so libmodbus alone would answer addresses
    // beyond the module's outputs with zeros.
    const TModbusException e = CheckModbusRead(r, v.Module.get());
    if (e != ExNone) return Answer(loop, c, frame, e);
    // Pictures are compared by pointer. Mapped holds on to the ones it was filled from, so a new
    // picture cannot turn up at the same address and pass for the old one.
    if (!loop.MappingValid || v.Now != loop.Mapped.Now || v.Module != loop.Mapped.Module ||
        v.Online != loop.Mapped.Online) {
      FillModbusMapping(*loop.Mapping, v);
      loop.Mapped = v;
      loop.MappingValid = true;
    }
    return Answer(loop, c, frame, ExNone);
  }
  if (FOptions.ReadOnly) return Answer(loop, c, frame, ExIllegalFunction);
  TModbusWritePlan plan = PlanModbusWrite(r, v.Module.get());
  if (plan.Exception != ExNone) return Answer(loop, c, frame, plan.Exception);
  // Checked after the plan, so a wrong address or value is reported as such even while the link is
  // down.
  if (!v.Online || !v.Now->Valid) return Answer(loop, c, frame, ExGatewayTargetFailed);
  c.Busy = true;
  {
    std::lock_guard<std::mutex> g(FJobMutex);
    // The job names its client by Id and shares Gone, because the client may be closed and erased
    // while the write thread still has the job.
    FJobs.push_back({loop.Index, c.Id, std::vector<std::uint8_t>(frame.begin(), frame.end()), std::move(plan.Commands), c.Gone});
  }
  FJobReady.notify_one();
}

void TModbusGateway::Answer(TLoop& loop, TClient& c, std::span<const std::uint8_t> frame, TModbusException exception) {
  // The context borrows the client's socket for this one answer; it is set back to -1 below so
  // that libmodbus keeps no hold on it.
  modbus_set_socket(loop.Context, c.Fd);
  int sent;
  if (exception != ExNone) {
    ++FExceptions;
    sent = modbus_reply_exception(loop.Context, frame.data(), exception);
  } else {
    sent = modbus_reply(loop.Context, frame.data(), static_cast<int>(frame.size()), loop.Mapping);
  }
  modbus_set_socket(loop.Context, -1);
  c.Activity = TClock::now();
  // An answer that does not fit the socket at once: the peer is not reading them.
  if (sent < 0) Close(c, "it does not take its answers");
}

void TModbusGateway::Finished(TLoop& loop) {
  std::uint64_t count = 0;
  // The wake counter is reset before Done and Inbox are emptied. Whatever is added after that
  // raises a new wake, so nothing is left lying.
  [[maybe_unused]] const ssize_t n = ::read(loop.Wake, &count, sizeof count);
  std::deque<TWriteJob> done;
  {
    std::lock_guard<std::mutex> g(FJobMutex);
    // Swapping keeps the lock short; the answers are sent without it.
    done.swap(loop.Done);
  }
  for (TWriteJob& job : done) {
    // The client may have gone while its write was under way; Ids count upward, so a newer
    // connection is not mistaken for it.
    auto it = std::find_if(loop.Clients.begin(), loop.Clients.end(),
                           [&](const std::unique_ptr<TClient>& c) { return c->Id == job.Client; });
    if (it == loop.Clients.end() || (*it)->Fd < 0) continue;
    TClient& c = **it;
    c.Busy = false;
    Answer(loop, c, job.Frame, job.Result);
    // A write's answer is the request's echo, which libmodbus also stores in the mapping;
    // reads show only what the module confirmed, so the mapping is filled anew.
    loop.MappingValid = false;
    if (c.Fd >= 0) {
      if (c.Length > 0) c.PartialSince = TClock::now();
      // Requests already in Buffer would not make poll report anything, so they are served from
      // here. This also closes a client whose peer ended meanwhile, even with Buffer empty.
      Serve(loop, c);
    }
  }
}

// Takes the jobs of all loops in the order they were queued, so commands from different
// connections do not overlap.
void TModbusGateway::WriteLoop() {
  SetCurrentThreadName("Modbus Writes");
  for (;;) {
    TWriteJob job;
    {
      std::unique_lock<std::mutex> l(FJobMutex);
      FJobReady.wait(l, [this] { return FStopping.load() || !FJobs.empty(); });
      // Stopping wins over waiting jobs; a command already running is finished first, and so is
      // the rest of its job.
      if (FStopping) return;
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    if (job.Gone->load()) continue;  // nobody waits for it any more
    // The commands run in order up to the first failure, and nothing is undone. If the second of
    // three is refused, the first output stays switched, the third command is not sent and the
    // client gets one exception for the whole request.
    for (const TXMLCommandParams& params : job.Commands) {
      // Starting from NotSent, a command that throws is answered with 0B, and the thread lives on.
      tarvo::core::TCommandOutcome outcome = tarvo::core::TCommandOutcome::NotSent;
      try {
        outcome = FCommand(params);
      } catch (const std::exception& e) {
        LogError(LogName, std::string("command failed: ") + e.what());
      }
      if (outcome != tarvo::core::TCommandOutcome::Done) {
        // The module refused it (04), or it never reached the module or its answer was
        // lost (0B: the gateway's target did not respond).
        const bool answered =
            outcome == tarvo::core::TCommandOutcome::Refused || outcome == tarvo::core::TCommandOutcome::Invalid;
        job.Result = answered && Online() ? ExServerFailure : ExGatewayTargetFailed;
        break;
      }
    }
    // The loop is looked up before the job is moved away; the wake follows the push so that the
    // loop finds the job.
    TLoop& loop = *FLoops[job.Loop];
    {
      std::lock_guard<std::mutex> g(FJobMutex);
      loop.Done.push_back(std::move(job));
    }
    Wake(loop);
  }
}

// Does nothing on a client already closed, so callers need not check. The object stays in Clients
// until Loop sweeps it, and Gone makes the write thread skip a job it has not begun.
void TModbusGateway::Close(TClient& c, const char* why) {
  if (c.Fd < 0) return;
  ::close(c.Fd);
  c.Fd = -1;
  c.Gone->store(true);
  if (why != nullptr) {
    ++FClosed;
    LogInfo(LogName, "connection from " + c.Peer + " closed: " + why);
  }
}

// The time until the nearest deadline, or -1 to wait without limit. Busy clients have none, as the
// finished write wakes the loop. A request begun 500 ms ago under a limit of 2000 ms gives 1501.
int TModbusGateway::NextTimeoutMs(const TLoop& loop, TClock::time_point now) const {
  int timeout = -1;
  auto consider = [&](TClock::time_point due) {
    const int ms = MsUntil(now, due);
    if (timeout < 0 || ms < timeout) timeout = ms;
  };
  for (const auto& c : loop.Clients) {
    if (c->Busy) continue;
    if (c->Length > 0) consider(c->PartialSince + std::chrono::milliseconds(FOptions.FrameTimeoutMs));
    else if (FOptions.IdleTimeoutMs > 0) consider(c->Activity + std::chrono::milliseconds(FOptions.IdleTimeoutMs));
  }
  return timeout;
}

// Applies the same two limits as NextTimeoutMs, and the two must agree: a deadline counted there
// but not acted on here would make poll return at once again and again. A busy client is spared,
// since its write may take longer than either limit.
void TModbusGateway::Expire(TLoop& loop, TClock::time_point now) {
  for (auto& c : loop.Clients) {
    if (c->Fd < 0 || c->Busy) continue;
    if (c->Length > 0 && now - c->PartialSince >= std::chrono::milliseconds(FOptions.FrameTimeoutMs))
      Close(*c, "it left a request unfinished");
    else if (c->Length == 0 && FOptions.IdleTimeoutMs > 0 &&
             now - c->Activity >= std::chrono::milliseconds(FOptions.IdleTimeoutMs))
      Close(*c, "no request for a long time");
  }
}

}  // namespace tarvo::modbus
