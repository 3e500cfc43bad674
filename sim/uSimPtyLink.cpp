/*
 * Runs a connection over the master side of a pseudo-terminal. Start opens the terminal with its
 * connection and launches Loop, which feeds bytes read from the master to the connection and
 * writes the replies back. Output that the connection sends on its own reaches Write through the
 * handler set in OpenTerminal. While Loop runs, other threads do not close the terminal: they set
 * FStop or FDropRequested and call Wake, which ends the untimed poll so that Loop can act.
 */
#include "sim/uSimPtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int WriteTimeoutMs = 1000;  // nobody reads the terminal: drop the bytes

}  // namespace

TSimPtyLink::TSimPtyLink(TSimConnectionFactory factory, std::function<void(const std::string&)> onReopen)
    : FFactory(std::move(factory)), FOnReopen(std::move(onReopen)) {}

TSimPtyLink::~TSimPtyLink() { Stop(); }

bool TSimPtyLink::OpenTerminal(std::string& error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    error = std::string("pty: posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    error = std::string("pty: ") + std::strerror(errno);
    ::close(master);
    return false;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    error = std::string("pty: open ") + name + ": " + std::strerror(errno);
    ::close(master);
    return false;
  }
  // Binary-clean until the client sets its own line settings.
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    FMaster = master;
    FSlave = slave;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FPath = name;
  }
  FConnection = FFactory();
  FConnection->SetHandlers([this](const std::string& bytes) { Write(bytes); },
                           [this] {
                             // The flag is set before the wake-up, so Loop finds it when poll
                             // returns. The terminal is not closed here, because this may run
                             // inside Feed or on another thread.
                             FDropRequested = true;
                             Wake();
                           });
  return true;
}

void TSimPtyLink::CloseTerminal() {
  // Done before FWriteLock is taken: a connection that waits for its last output while being
  // destroyed would deadlock if Write could not get the lock.
  FConnection.reset();  // no more output for this terminal
  std::lock_guard<std::mutex> lock(FWriteLock);
  for (int* fd : {&FMaster, &FSlave}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool TSimPtyLink::Start(std::string& error) {
  if (::pipe2(FWake, O_CLOEXEC) != 0) {
    error = std::string("pty: pipe: ") + std::strerror(errno);
    return false;
  }
  if (!OpenTerminal(error)) return false;
  FStop = false;
  FThread = std::thread([this] { Loop(); });
  return true;
}

void TSimPtyLink::Stop() {
  if (FThread.joinable()) {
    FStop = true;
    Wake();
    // The thread must be gone before the descriptors it polls are closed.
    FThread.join();
  }
  CloseTerminal();
  for (int* fd : {&FWake[0], &FWake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string TSimPtyLink::Describe() const { return "pty=" + SlavePath(); }

std::string TSimPtyLink::SlavePath() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FPath;
}

void TSimPtyLink::Wake() {
  const char c = 'x';
  while (::write(FWake[1], &c, 1) < 0 && errno == EINTR) {
  }
}

void TSimPtyLink::Write(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(FWriteLock);
  std::size_t done = 0;
  while (done < bytes.size() && FMaster >= 0) {
    const ssize_t n = ::write(FMaster, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The master is non-blocking, so a full buffer ends up here. A retry continues from done;
      // when the wait runs out, the rest of bytes is dropped.
      pollfd p{FMaster, POLLOUT, 0};
      if (::poll(&p, 1, WriteTimeoutMs) > 0) continue;
    }
    return;
  }
}

void TSimPtyLink::Loop() {
  pthread_setname_np(pthread_self(), "sim-pty");
  char buffer[4096];
  while (!FStop) {
    pollfd fds[2] = {{FMaster, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char drain[64];
      while (::read(FWake[0], drain, sizeof drain) < 0 && errno == EINTR) {
      }
    }
    // Stop wins over a pending drop, so no new terminal is opened on the way out.
    if (FStop) break;
    if (FDropRequested.exchange(false)) {
      // Hang-up: the client sees the terminal vanish, as with an unplugged adapter.
      CloseTerminal();
      std::string error;
      if (!OpenTerminal(error)) break;
      if (FOnReopen) FOnReopen(SlavePath());
      // fds was filled for the old terminal, so it must be built again.
      continue;
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
      if (n > 0) {
        const std::string reply = FConnection->Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        // A drop asked for during Feed waits for the next round, so this reply is still written
        // first.
        if (!reply.empty()) Write(reply);
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Cannot happen while the slave is held open; do not spin if it does.
      ::poll(nullptr, 0, 50);
    }
  }
}
