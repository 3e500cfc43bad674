#pragma once
// Helpers of the web tests: a temporary web folder of the test's own, a loopback HTTP
// server standing in for a module's web server, and raw exchanges for requests no
// client would send.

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

#include "sim/uSimHttpServer.h"
#include "tests/support/uTestWait.h"
#include "web/uWebRequest.h"

// A request record as the server hands it to the handler.
inline tarvo::web::TWebRequest Req(const std::string& method, const std::string& path, const std::string& query = "",
                                   const std::string& body = "") {
  tarvo::web::TWebRequest r;
  r.Method = method;
  r.Path = path;
  r.Query = query;
  r.Body = body;
  return r;
}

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

// A web server on a loopback address and a free port that answers with the handlers
// given for method and path ("*" for any path); 404 for the rest. The handlers run on
// the server's connection threads.
class TLoopbackServer {
 public:
  explicit TLoopbackServer(const std::string& host = "127.0.0.1") : Host(host) {}
  ~TLoopbackServer() { Stop(); }

  // Before Start.
  void Get(const std::string& path, TSimHttpHandler handler) { FRoutes.push_back({"GET", path, std::move(handler)}); }
  void Post(const std::string& path, TSimHttpHandler handler) { FRoutes.push_back({"POST", path, std::move(handler)}); }

  // False when the port cannot be bound.
  bool TryStart(int port = 0) {
    std::string error;
    if (!FServer.Start(Host, port, error)) return false;
    Port = FServer.Port();
    return true;
  }
  void Start(int port = 0) { ASSERT_TRUE(TryStart(port)) << Host << ":" << port; }
  void Stop() { FServer.Stop(); }
  std::string Base() const { return "http://" + Host + ":" + std::to_string(Port); }

  std::string Host;
  int Port = 0;

 private:
  struct TRoute {
    std::string Method, Path;
    TSimHttpHandler Handler;
  };
  void Route(const TSimHttpRequest& req, TSimHttpResponse& res) const {
    for (const TRoute& r : FRoutes)
      if (r.Method == req.Method && (r.Path == "*" || r.Path == req.Path)) return r.Handler(req, res);
    res.Status = 404;
  }

  std::vector<TRoute> FRoutes;
  TSimHttpServer FServer{[this](const TSimHttpRequest& req, TSimHttpResponse& res) { Route(req, res); }};
};

// Sends raw bytes to 127.0.0.1:port and returns everything the server sent back until
// it closed the connection (or 3 s passed): for requests no client library would send.
inline std::string RawExchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The status number of a raw reply's first line, 0 without one.
inline int RawStatus(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}
