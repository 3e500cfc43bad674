#pragma once
// Helpers of the web tests: a temporary web folder of the test's own, and a loopback
// HTTP server standing in for a module's web server that records what it got.

#include <httplib.h>
#include <gtest/gtest.h>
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

// A fresh folder under /tmp, removed with everything in it at the end.
class TTempWebFolder {
 public:
  TTempWebFolder() {
    char path[] = "/tmp/tarvo-web-XXXXXX";
    Path = ::mkdtemp(path);
    Root = Path + "/Web";
    std::filesystem::create_directory(Root);
  }
  ~TTempWebFolder() { std::filesystem::remove_all(Path); }
  TTempWebFolder(const TTempWebFolder&) = delete;
  TTempWebFolder& operator=(const TTempWebFolder&) = delete;

  // Writes a file below the web folder (or below the outer folder when outside).
  void Write(const std::string& relative, const std::string& content, bool outside = false) {
    std::filesystem::path p = std::filesystem::path(outside ? Path : Root) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void Link(const std::string& relative, const std::string& target) {
    std::filesystem::create_symlink(target, std::filesystem::path(Root) / relative);
  }

  std::string Path;  // the outer folder
  std::string Root;  // the web folder inside it
};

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
