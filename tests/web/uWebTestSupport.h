#pragma once
// Helpers of the web tests: a temporary web folder of the test's own (uWebTestFolder.h),
// raw requests (uRawHttp.h), and a loopback HTTP server standing in for a module's web
// server that records what it got.

#include <httplib.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/uTestWait.h"
#include "uRawHttp.h"
#include "uWebTestFolder.h"

// An httplib server on a loopback address and a free port, run on its own thread.
class TLoopbackServer {
 public:
  explicit TLoopbackServer(const std::string& host = "127.0.0.1") : Host(host) {}
  ~TLoopbackServer() { Stop(); }

  // Call after adding the routes to Server; false when the port cannot be bound.
  bool TryStart(int port = 0) {
    Port = port > 0 ? (Server.bind_to_port(Host, port) ? port : -1) : Server.bind_to_any_port(Host);
    if (Port <= 0) return false;
    FThread = std::thread([this] { Server.listen_after_bind(); });
    return WaitUntil([this] { return Server.is_running(); });
  }
  void Start(int port = 0) { ASSERT_TRUE(TryStart(port)) << Host << ":" << port; }
  void Stop() {
    if (!FThread.joinable()) return;
    Server.stop();
    FThread.join();
  }
  std::string Base() const { return "http://" + Host + ":" + std::to_string(Port); }

  httplib::Server Server;
  std::string Host;
  int Port = 0;

 private:
  std::thread FThread;
};

