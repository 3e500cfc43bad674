#pragma once
// The simulator on a pseudo-terminal: the program under test opens the slave path as
// if it were a serial port. Dropping the connection hangs the terminal up; a fresh
// one (with a new path) takes its place.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/uSimConnection.h"
#include "sim/uSimListener.h"

// Thread rules: Start/Stop from the controlling thread; SlavePath and Describe from any
// thread; onReopen is called on the link's thread. Lock order: FLock, then FWriteLock.
class TSimPtyLink final : public ISimListener {
 public:
  explicit TSimPtyLink(TSimConnectionFactory factory, std::function<void(const std::string& path)> onReopen = {});
  ~TSimPtyLink() override;
  TSimPtyLink(const TSimPtyLink&) = delete;
  TSimPtyLink& operator=(const TSimPtyLink&) = delete;

  bool Start(std::string& error) override;
  void Stop() override;
  std::string Describe() const override;  // "pty=/dev/pts/N"

  std::string SlavePath() const;

 private:
  bool OpenTerminal(std::string& error);
  void CloseTerminal();
  void Loop();
  void Write(const std::string& bytes);
  void Wake();

  const TSimConnectionFactory FFactory;
  const std::function<void(const std::string&)> FOnReopen;

  mutable std::mutex FLock;  // guards FPath
  std::string FPath;
  std::mutex FWriteLock;  // guards FMaster against a reopen while writing
  int FMaster = -1;
  int FSlave = -1;  // kept open so the master never sees a hang-up between clients
  int FWake[2] = {-1, -1};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDropRequested{false};
  std::unique_ptr<ISimConnection> FConnection;
  std::thread FThread;
};
