#include "comm/transports/uInetSocket.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "foundation/uLog.h"
#include "foundation/uObjectDestroyer.h"
#include "foundation/uThreadName.h"
#include "foundation/uTimeoutCounter.h"

namespace tarvo::comm {

namespace {

constexpr const char* LogCategory = "TInetSocket";

std::uint32_t ElapsedSince(std::uint32_t tick) { return GetTickCount32() - tick; }

}  // namespace

// ---- TInetSocketCore ------------------------------------------------------------

TInetSocketCore::~TInetSocketCore() { CloseSocket(); }

bool TInetSocketCore::CreateSocket() {
  std::lock_guard g(FCreateGuard);
  if (IsValid()) CloseSocket();
  std::lock_guard h(FHandleGuard);
  int s = SocketNewStream();
  FSocket = s;
  FConnected = false;
  ++FGeneration;
  return s != InvalidSocket;
}

bool TInetSocketCore::Shutdown(bool sendOnly) {
  int s = FSocket.load();
  return s != InvalidSocket && SocketShutdown(s, sendOnly);
}

bool TInetSocketCore::CloseSocket() {
  FConnected = false;
  std::lock_guard h(FHandleGuard);
  int s = FSocket.exchange(InvalidSocket);
  return s == InvalidSocket || SocketClose(s);
}

bool TInetSocketCore::Connect(int timeoutMs, bool (*abort)(void*), void* abortContext) {
  int s = FSocket.load();
  if (s == InvalidSocket) {
    SetLastSocketError({TSocketErrorKind::NotConnected, ENOTCONN});
    return false;
  }
  FConnected = false;
  if (SocketConnectTimed(s, RemoteHost, RemotePort, timeoutMs, abort, abortContext) != 0)
    return false;
  bool bound = SocketLocalAddress(s, BoundIP, BoundPort);
  FConnected = bound;
  return bound;
}

bool TInetSocketCore::Send(const std::string& data) {
  int s = FSocket.load();
  if (s == InvalidSocket) {
    SetLastSocketError({TSocketErrorKind::NotConnected, ENOTCONN});
    return false;
  }
  return SocketSendAll(s, data) == static_cast<long>(data.size());
}

bool TInetSocketCore::Receive(std::string& data) {
  int s = FSocket.load();
  data.clear();
  return s != InvalidSocket && SocketReceiveWaiting(s, data) >= 0;
}

bool TInetSocketCore::InputEnded() {
  int s = FSocket.load();
  return s != InvalidSocket && SocketInputEnded(s);
}

bool TInetSocketCore::SetKeepAlive(bool on, int timeMs, int intervalMs) {
  int s = FSocket.load();
  return s != InvalidSocket && SocketSetKeepAlive(s, on, timeMs, intervalMs);
}

// ---- TInetSocketCoreExtended ----------------------------------------------------

bool TInetSocketCoreExtended::PrepareSocket() {
  TWriteGuard c(FLock);
  if (FCore.IsValid()) return false;
  std::lock_guard s(FSocketGuard);
  if (!FCore.CreateSocket()) SetLastError(LastSocketError());
  return true;
}

bool TInetSocketCoreExtended::Connect(int timeoutMs) {
  TWriteGuard c(FLock);
  if (FCore.IsConnected()) return true;
  if (!FCore.IsValid() || FClosingCount.load() > 0) {
    TSocketError e{TSocketErrorKind::NotConnected, ENOTCONN};
    SetLastError(e);
    SetLastSocketError(e);
    return false;
  }
  std::lock_guard s(FSocketGuard);
  // A forced close on another thread ends the attempt within a few milliseconds.
  auto abort = [](void* self) {
    return static_cast<TInetSocketCoreExtended*>(self)->FClosingCount.load() > 0;
  };
  bool ok = FCore.Connect(timeoutMs, abort, this);
  TSocketError error = ok ? TSocketError{} : LastSocketError();
  if (ok) {
    if (!FCore.SetKeepAlive(FKeepAliveOn, FKeepAliveTime, FKeepAliveInterval)) FKeepAliveOn = false;
  } else {
    // A failed attempt leaves no socket behind: the next Connect starts afresh.
    if (error.Kind == TSocketErrorKind::TimedOut) FCore.Shutdown(true);
    FCore.CloseSocket();
  }
  SetLastError(error);
  SetLastSocketError(error);
  return ok;
}

bool TInetSocketCoreExtended::Close(bool force) {
  if (force) {
    if (!FForceCloseAllowed) return false;
    ++FClosingCount;
    {
      // Shut down first: that wakes a send blocked by a peer that stopped reading,
      // which would otherwise keep SendGuard for ever.
      std::lock_guard s(FSocketGuard);
      if (FCore.IsValid()) FCore.Shutdown(false);
    }
    bool ok;
    {
      std::scoped_lock guards(FSendGuard, FReceiveGuard, FSocketGuard);
      ok = FCore.CloseSocket();
    }
    --FClosingCount;
    return ok;
  }
  TWriteGuard c(FLock);
  std::lock_guard s(FSocketGuard);
  return FCore.CloseSocket();
}

bool TInetSocketCoreExtended::Send(const std::string& data) {
  TReadGuard c(FLock);
  std::lock_guard g(FSendGuard);
  if (FCore.Send(data)) return true;
  SetLastError(LastSocketError());
  return false;
}

bool TInetSocketCoreExtended::Receive(std::string& data) {
  TReadGuard c(FLock);
  std::lock_guard g(FReceiveGuard);
  data.clear();
  if (!FCore.IsConnected()) return true;
  return FCore.Receive(data);
}

bool TInetSocketCoreExtended::InputEnded() {
  TReadGuard c(FLock);
  std::lock_guard g(FReceiveGuard);
  return FCore.IsConnected() && FCore.InputEnded();
}

bool TInetSocketCoreExtended::Probe() {
  std::lock_guard g(FSendGuard);
  if (FCore.Send(std::string())) return true;
  SetLastError(LastSocketError());
  return false;
}

bool TInetSocketCoreExtended::SetKeepAlive(bool on, int timeMs, int intervalMs) {
  TWriteGuard c(FLock);
  if (FCore.IsConnected()) {
    std::lock_guard s(FSocketGuard);
    if (!FCore.SetKeepAlive(on, timeMs, intervalMs)) return false;
  }
  FKeepAliveOn = on;
  FKeepAliveTime = timeMs;
  FKeepAliveInterval = intervalMs;
  return true;
}

TSocketError TInetSocketCoreExtended::LastError() const {
  std::lock_guard l(FErrorLock);
  return FLastError;
}

void TInetSocketCoreExtended::SetLastError(const TSocketError& error) {
  std::lock_guard l(FErrorLock);
  FLastError = error;
}

// ---- TInetSocket ----------------------------------------------------------------

TInetSocket::TInetSocket() {
  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll >= 0 && FWake >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;  // generations of sockets start at 1
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &e);
  }
  FLastActivity = GetTickCount32();
  FThread = std::thread([this] { Run(); });
  FThreadId = FThread.get_id();
}

TInetSocket::~TInetSocket() {
  FStop = true;
  Wake();
  {
    TWriteGuard g(FLock);
    if (FThread.joinable()) FThread.join();
  }
  FChannel.Close(true);
  if (FEpoll >= 0) ::close(FEpoll);
  if (FWake >= 0) ::close(FWake);
}

void TInetSocket::Free(std::unique_ptr<TInetSocket> socket) {
  if (!socket) return;
  if (!socket->OnPollThread()) return;  // freed here, joining the poll thread
  socket->FStop = true;  // the running pass calls no further handler
  DestroyLater(std::move(socket));
}

void TInetSocket::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(FWake, &one, sizeof one);
}

bool TInetSocket::Connect(int timeoutMs) {
  TWriteGuard g(FLock);
  {
    TWriteGuard c(FChannel.Lock());
    // A close asked for but not yet carried out (say, the address changed) happens
    // now, so that this connect goes to the current address.
    if (FCloseRequested.exchange(false) && FChannel.Core().IsValid()) FChannel.Close(false);
    if (FChannel.PrepareSocket()) FCloseRequested = false;
    AfterPrepare();
  }
  bool ok = FChannel.Connect(timeoutMs);
  if (ok) FLastActivity = GetTickCount32();
  Wake();  // the poll thread waits for the new socket from now on
  return ok;
}

bool TInetSocket::Close(bool force) {
  bool ok;
  if (force) {
    ok = FChannel.Close(true);
  } else {
    TWriteGuard g(FLock);
    ok = FChannel.Close(false);
  }
  Wake();
  return ok;
}

bool TInetSocket::IsConnected() const {
  return FChannel.Core().IsConnected();
}

bool TInetSocket::Send(const std::string& data) {
  TReadGuard g(FLock);
  if (!FChannel.Send(data)) {
    const TSocketError error = LastSocketError();  // this thread's, from the failed send
    // Every further send would fail too: end the connection now, as a failed probe
    // does, so that the link reports closed and can be connected again.
    if (SocketErrorEndsConnection(error.Kind)) RequestClose();
    return false;
  }
  FLastActivity = GetTickCount32();
  return true;
}

void TInetSocket::SetRemoteHost(const std::string& host) {
  TWriteGuard g(FLock);
  TWriteGuard c(FChannel.Lock());
  if (FChannel.Core().RemoteHost == host) return;
  FChannel.Core().RemoteHost = host;
  PublishAddresses();
  if (FChannel.Core().IsConnected()) RequestClose();
}

void TInetSocket::SetRemotePort(int port) {
  auto p = static_cast<std::uint16_t>(port);
  TWriteGuard g(FLock);
  TWriteGuard c(FChannel.Lock());
  if (FChannel.Core().RemotePort == p) return;
  FChannel.Core().RemotePort = p;
  PublishAddresses();
  if (FChannel.Core().IsConnected()) RequestClose();
}

void TInetSocket::SetLocalIP(const std::string& ip) {
  TWriteGuard g(FLock);
  TWriteGuard c(FChannel.Lock());
  FChannel.Core().LocalIP = ip;
  PublishAddresses();
}

void TInetSocket::SetLocalPort(int port) {
  TWriteGuard g(FLock);
  TWriteGuard c(FChannel.Lock());
  FChannel.Core().LocalPort = static_cast<std::uint16_t>(port);
  PublishAddresses();
}

void TInetSocket::PublishAddresses() {
  const TInetSocketCore& core = FChannel.Core();
  std::lock_guard<std::mutex> a(FAddressLock);
  FAddresses = {core.RemoteHost, core.RemotePort, core.LocalIP, core.LocalPort};
}

TInetSocketAddresses TInetSocket::GetAddresses() const {
  std::lock_guard<std::mutex> a(FAddressLock);
  return FAddresses;
}

std::string TInetSocket::GetRemoteHost() const { return GetAddresses().RemoteHost; }

int TInetSocket::GetRemotePort() const { return GetAddresses().RemotePort; }

std::string TInetSocket::GetLocalIP() const { return GetAddresses().LocalIP; }

int TInetSocket::GetLocalPort() const { return GetAddresses().LocalPort; }

bool TInetSocket::SetKeepAlive(bool on, int timeMs, int intervalMs) {
  TWriteGuard g(FLock);
  bool ok = FChannel.SetKeepAlive(on, timeMs, intervalMs);
  Wake();  // the time of the next probe changed
  return ok;
}

bool TInetSocket::GetKeepAliveOn() const { return FChannel.KeepAliveOn(); }
int TInetSocket::GetKeepAliveTime() const { return FChannel.KeepAliveTime(); }
int TInetSocket::GetKeepAliveInterval() const { return FChannel.KeepAliveInterval(); }

void TInetSocket::RequestClose() {
  FCloseRequested = true;
  Wake();
}

void TInetSocket::ReportError(const std::string& name, std::int32_t code,
                              const std::string& message) {
  LogDebug(LogCategory, name + ": " + message);
  try {
    FErrorSlot.PostArgs(this, name, code, message);
  } catch (const std::exception& e) {
    try {
      FErrorSlot.PostArgs(this, "DoInternalError", -1, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      FErrorSlot.PostArgs(this, "DoInternalError", -1, "unknown failure");
    } catch (...) {
    }
  }
}

std::size_t TInetSocket::Pass() {
  std::size_t received = 0;
  // 1. A close asked for by a setter or a failed probe.
  if (FCloseRequested.exchange(false)) {
    bool closed = false;
    {
      TWriteGuard c(FChannel.Lock());
      if (FChannel.Core().IsValid()) {
        FChannel.Close(false);
        closed = true;
      }
    }
    if (closed) {
      try {
        FCloseSlot.PostArgs(this);
      } catch (const std::exception& e) {
        ReportError("DoInternalClose", -1, e.what());
      }
    }
  }

  // 2. Whatever is waiting, in one chunk. Not once the socket is being freed by a
  // handler of this very thread: its owner may be gone.
  if (FStop) return received;
  received = ReceiveWaiting(false);

  // 3. The idle probe: a zero-byte send fails once the connection has been reset.
  if (!FStop && FChannel.Core().IsConnected() && FChannel.KeepAliveOn() &&
      ElapsedSince(FLastActivity) >= static_cast<std::uint32_t>(FChannel.KeepAliveTime())) {
    TWriteGuard c(FChannel.Lock());
    if (FChannel.Core().IsConnected() && FChannel.KeepAliveOn() &&
        ElapsedSince(FLastActivity) >= static_cast<std::uint32_t>(FChannel.KeepAliveTime())) {
      if (FChannel.Probe())
        FLastActivity = GetTickCount32();
      else
        FCloseRequested = true;
    }
  }
  return received;
}

std::size_t TInetSocket::ReceiveWaiting(bool here) {
  std::lock_guard<std::mutex> r(FReadLock);
  if (here) {
    ++FHereReads;
  } else {
    // The poll thread leaves the bytes to a request that holds it aside or waits here;
    // the check and the read are one step against HoldReceiving.
    std::lock_guard<std::mutex> w(FWatchLock);
    if (FHereCount > 0) {
      ++FHereReads;  // so that finding nothing here does not read as the input's end
      return 0;
    }
  }
  TReadGuard c(FChannel.Lock());
  std::string data;
  if (!FChannel.Receive(data)) {
    TSocketError e = LastSocketError();
    ReportError("DoDataReceive", e.Code, SocketErrorText(e));
    return 0;
  }
  if (data.empty()) return 0;
  const std::size_t received = data.size();
  FLastActivity = GetTickCount32();
  TInetSocketPacket packet{FChannel.Core().RemoteHost, FChannel.Core().RemotePort, std::move(data)};
  try {
    FPacketSlot.PostArgs(this, packet);
  } catch (const std::exception& e) {
    ReportError("DoDataReceive", -1, e.what());
  }
  return received;
}

void TInetSocket::HoldReceiving() {
  // After a read of the poll thread's that is under way: from here on it reads nothing.
  std::lock_guard<std::mutex> r(FReadLock);
  std::lock_guard<std::mutex> w(FWatchLock);
  ++FHereCount;
  Rearm();
}

void TInetSocket::ReleaseReceiving() {
  std::lock_guard<std::mutex> w(FWatchLock);
  if (FHereCount > 0) --FHereCount;
  Rearm();
}

TCIReceiveHereResult TInetSocket::ReceiveHere(std::int32_t timeoutMs, int wakeFd) {
  if (FStop || !FChannel.Core().IsConnected()) return TCIReceiveHereResult::Unavailable;
  const int handle = FChannel.Core().Handle();
  const std::uint64_t generation = FChannel.Core().Generation();
  if (handle == InvalidSocket) return TCIReceiveHereResult::Unavailable;
  HoldReceiving();
  struct TWaitEnd {
    TInetSocket& Self;
    ~TWaitEnd() { Self.ReleaseReceiving(); }  // bytes that came meanwhile wake the poll thread now
  } end{*this};

  pollfd p[2] = {{handle, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
  if (r < 0) return errno == EINTR ? TCIReceiveHereResult::Woken : TCIReceiveHereResult::Unavailable;
  if (r == 0) return TCIReceiveHereResult::TimedOut;
  if (p[0].revents == 0) return TCIReceiveHereResult::Woken;
  if (FStop || FChannel.Core().Generation() != generation) return TCIReceiveHereResult::Unavailable;
  if (ReceiveWaiting(true) > 0) return TCIReceiveHereResult::Received;
  // Readable with nothing to read: another reader took the bytes (its announcement
  // tells the caller), or the input ended or failed. A peer that closed in order is
  // closed at once, as the poll thread does, so the waiting request sees the link go;
  // a failure is left to the idle probe and the next send.
  if (FChannel.InputEnded()) {
    RequestClose();
    return TCIReceiveHereResult::Unavailable;
  }
  if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return TCIReceiveHereResult::Unavailable;
  return TCIReceiveHereResult::Received;
}

void TInetSocket::Watch(int handle, std::uint64_t generation, bool wanted) {
  if (FWatchHandle != handle || FWatchGeneration != generation) {
    FWatchWanted = false;
    Rearm();  // the previous socket leaves the set
    FWatchHandle = handle;
    FWatchGeneration = generation;
  }
  FWatchWanted = wanted;
  Rearm();
}

void TInetSocket::Rearm() {
  // In the set or out of it: a socket in the set with no events asked for would still
  // report a hang-up or an error.
  const bool armed = FEpoll >= 0 && FWatchHandle != InvalidSocket && FWatchWanted && FHereCount == 0;
  if (armed == FWatchArmed) return;
  FChannel.Core().WithHandle([&](int current, std::uint64_t currentGeneration) {
    // A closed socket has left the set by itself, and its number may be another
    // file's by now: only the socket still open under that number is named.
    const bool same = current == FWatchHandle && currentGeneration == FWatchGeneration;
    if (armed) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = FWatchGeneration;
      FWatchArmed = same && ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWatchHandle, &e) == 0;
    } else {
      if (same) ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FWatchHandle, nullptr);
      FWatchArmed = false;
    }
  });
}

int TInetSocket::WaitTimeoutMs() {
  if (FCloseRequested) return 0;
  if (!FChannel.Core().IsConnected() || !FChannel.KeepAliveOn()) return -1;
  auto due = static_cast<std::int64_t>(FChannel.KeepAliveTime()) - ElapsedSince(FLastActivity);
  return due <= 0 ? PollPeriodMs : static_cast<int>(due);
}

void TInetSocket::Run() {
  SetCurrentThreadName("TInetSocket Poll");
  // A socket that polled readable although the pass found nothing to read has reached
  // its end, unless a thread in ReceiveHere read it meanwhile. When the peer closed it
  // in order the close is carried out at once, so the link stops looking connected; a
  // failed one (reset) is left to the idle probe. Either way the socket is left out of
  // the wait from then on, or the thread would spin.
  std::uint64_t inputDone = 0;   // generation of the socket whose input has ended
  std::uint64_t signalled = 0;   // generation that polled readable before this pass
  std::uint64_t hereReads = 0;   // FHereReads before the wait
  while (!FStop) {
    std::size_t received = 0;
    try {
      received = Pass();
      if (signalled != 0 && received == 0 && signalled == FChannel.Core().Generation() &&
          hereReads == FHereReads.load()) {
        inputDone = signalled;
        if (FChannel.InputEnded()) RequestClose();
      }
    } catch (const std::exception& e) {
      ReportError("Execute", -1, e.what());
      RequestClose();
    } catch (...) {
      ReportError("Execute", -1, "unknown failure");
      RequestClose();
    }
    signalled = 0;
    if (FStop) break;

    const std::uint64_t generation = FChannel.Core().Generation();
    const int handle = FChannel.Core().Handle();
    {
      std::lock_guard<std::mutex> w(FWatchLock);
      Watch(handle, generation, handle != InvalidSocket && FChannel.Core().IsConnected() && generation != inputDone);
    }
    hereReads = FHereReads.load();
    epoll_event events[2];
    const int r = FEpoll >= 0 ? ::epoll_wait(FEpoll, events, 2, WaitTimeoutMs()) : -1;
    if (r < 0 && errno != EINTR) {
      ReportError("Execute", errno, std::strerror(errno));
      ::usleep(PollPeriodMs * 1000);
    }
    for (int i = 0; i < r; ++i) {
      if (events[i].data.u64 == 0) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t d = ::read(FWake, &v, sizeof v);
      } else if (events[i].data.u64 == generation) {
        signalled = generation;
      }
    }
  }
}

}  // namespace tarvo::comm
