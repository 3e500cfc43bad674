#pragma once
// Helpers of the web tests: a request record, a temporary web folder of the test's own
// (uWebTestFolder.h), raw requests for what no client would send (uRawHttp.h), and a
// loopback HTTP server standing in for a module's web server.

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
#include "uRawHttp.h"
#include "uWebTestFolder.h"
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

