/*
 * One thread accepts connections and gives each a client record with its own thread, which loops
 * over receive, feed and send. Replies and the bytes a connection sends through its handler leave
 * by the same per-client write lock, so two messages are not mixed. A client thread that ends only
 * marks itself done; Reap joins it and closes its descriptor, on a later accept or in Stop. Stop
 * ends the accept thread before it touches the clients, so none can be added while the list is
 * emptied.
 */
#include "sim/uSimTcpListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

struct TSimTcpListener::TClient {
  int Fd = -1;
  std::thread Thread;
  std::mutex WriteLock;
  std::atomic<bool> Done{false};
  std::unique_ptr<ISimConnection> Connection;

  // Holds the lock for the whole text, because send may take only part of it: if 4000 of 10000
  // bytes go first, the next call starts at offset 4000. MSG_NOSIGNAL makes a closed peer an error
  // return instead of a SIGPIPE. On failure the rest is dropped and the caller is not told.
  void Send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(WriteLock);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(Fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the peer is gone or stuck past the send time-out
      sent += static_cast<std::size_t>(n);
    }
  }
};

TSimTcpListener::TSimTcpListener(std::string label, std::string address, std::uint16_t port,
                                 TSimConnectionFactory factory, std::size_t maxClients)
    : FLabel(std::move(label)),
      FAddress(std::move(address)),
      FPort(port),
      FFactory(std::move(factory)),
      FMaxClients(maxClients) {}

TSimTcpListener::~TSimTcpListener() { Stop(); }

bool TSimTcpListener::Start(std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FPort.load());
  if (inet_pton(AF_INET, FAddress.c_str(), &addr.sin_addr) != 1) {
    error = FLabel + ": '" + FAddress + "' is not an IPv4 address";
    return false;
  }
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) {
    error = FLabel + ": socket: " + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FListenFd, 8) != 0) {
    error = FLabel + ": cannot listen on " + FAddress + ":" + std::to_string(FPort.load()) + ": " +
            std::strerror(errno);
    ::close(FListenFd);
    // Marks the descriptor as gone, so that a later Stop does not close a number the system may
    // have given to something else.
    FListenFd = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system chose the port, so the real one is read back for Port and Describe. A
  // later Start on this object then asks for that same port.
  FPort = ntohs(addr.sin_port);
  if (::pipe2(FWake, O_CLOEXEC) != 0) {
    error = FLabel + ": pipe: " + std::strerror(errno);
    ::close(FListenFd);
    FListenFd = -1;
    return false;
  }
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void TSimTcpListener::Stop() {
  if (FAcceptThread.joinable()) {
    const char c = 'x';
    // The byte is never read: AcceptLoop leaves on any event on the pipe.
    while (::write(FWake[1], &c, 1) < 0 && errno == EINTR) {
    }
    FAcceptThread.join();
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Shutdown wakes a thread blocked in recv but keeps the descriptor number taken. Closing here
    // could let the number be reused while the thread still holds it.
    for (auto& client : FClients) ::shutdown(client->Fd, SHUT_RDWR);
  }
  Reap(true);
  for (int* fd : {&FListenFd, &FWake[0], &FWake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string TSimTcpListener::Describe() const { return FLabel + "=" + FAddress + ":" + std::to_string(FPort.load()); }

std::size_t TSimTcpListener::ClientCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::size_t n = 0;
  // Clients that have ended stay in the list until the next Reap, so the list size alone would
  // count too many.
  for (const auto& client : FClients)
    if (!client->Done) ++n;
  return n;
}

void TSimTcpListener::AcceptLoop() {
  // Linux allows 15 characters in a thread name and refuses longer ones, hence the cut.
  pthread_setname_np(pthread_self(), ("sim-" + FLabel).substr(0, 15).c_str());
  for (;;) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors the listen socket stays readable: back off instead of spinning.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
      continue;
    }
    // Frees the places of ended clients before the limit is checked: with a limit of 8, a full
    // list and two done, the new client becomes the seventh.
    Reap(false);
    std::lock_guard<std::mutex> lock(FLock);
    if (FClients.size() >= FMaxClients) {
      ::close(fd);  // a module has only so many data connections
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval sendTimeout{2, 0};  // a peer that stops reading must not stall the module
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    auto client = std::make_unique<TClient>();
    client->Fd = fd;
    client->Connection = FFactory();
    TClient* raw = client.get();
    // The handlers and the thread keep the raw pointer; it stays valid because the list holds the
    // record by unique_ptr until Reap has joined the thread. The handlers are set before the
    // thread can feed any input.
    raw->Connection->SetHandlers([raw](const std::string& bytes) { raw->Send(bytes); },
                                 // Reading ends; what the current request produced still goes out.
                                 [raw] { ::shutdown(raw->Fd, SHUT_RD); });
    raw->Thread = std::thread([raw] { ClientLoop(raw); });
    FClients.push_back(std::move(client));
  }
}

void TSimTcpListener::ClientLoop(TClient* client) {
  pthread_setname_np(pthread_self(), "sim-tcp-client");
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(client->Fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string reply = client->Connection->Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!reply.empty()) client->Send(reply);
  }
  // The connection goes first, so nothing writes to the socket any more; the peer
  // then sees the end of the stream. The descriptor itself is closed by Reap.
  client->Connection.reset();
  ::shutdown(client->Fd, SHUT_RDWR);
  // Must stay last: Reap joins a done client while it holds the list lock, so the thread may have
  // nothing left to do but return.
  client->Done = true;
}

// With all set, this also waits for clients that are still running, so their sockets must be shut
// down first, as Stop does.
void TSimTcpListener::Reap(bool all) {
  std::lock_guard<std::mutex> lock(FLock);
  for (auto it = FClients.begin(); it != FClients.end();) {
    TClient& client = **it;
    if (!all && !client.Done) {
      ++it;
      continue;
    }
    if (client.Thread.joinable()) client.Thread.join();
    ::close(client.Fd);
    it = FClients.erase(it);
  }
}
