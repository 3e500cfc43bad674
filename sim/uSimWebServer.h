#pragma once
// The simulated Ethernet module's own small web server (the module's "Internal WEB
// port", served when its setup-menu Mode is not 0): a start page, /settings.html, its
// own /fresh.xml and /is.xml, /iss.xml heartbeat with its own language letter, and
// /save.xml answering status="2" when box 1 (the Ethernet settings) was posted.
// Optional Basic credentials. For proxy-mode tests and for trying proxy mode by hand.
//
// Thread rules: Start and Stop from one controlling thread; the accessors from any
// thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/uSimHttpServer.h"
#include "sim/uSimListener.h"

class TSimModule;

struct TSimWebOptions {
  std::string Host = "127.0.0.1";
  int Port = 80;              // 0: a free one
  char Language = 'e';        // the heartbeat's lang letter
  std::string User;           // with a user, every request needs Basic credentials
  std::string Password;
};

class TSimWebServer final : public ISimListener {
 public:
  TSimWebServer(TSimModule& module, TSimWebOptions options);
  ~TSimWebServer() override;

  bool Start(std::string& error) override;
  void Stop() override;
  std::string Describe() const override;  // "web=ADDR:PORT"

  int Port() const { return FServer.Port(); }
  // "GET /fresh.xml" and so on, in order of arrival (with the query).
  std::vector<std::string> Requests() const;
  // The Authorization header of the last request (empty without one).
  std::string LastAuthorization() const;

  // The documents, without sockets.
  static std::string Heartbeat(char language, const std::string& device);
  static std::string SaveReply(const std::string& body);

 private:
  void Handle(const TSimHttpRequest& request, TSimHttpResponse& response);

  TSimModule& FModule;
  const TSimWebOptions FOptions;
  const std::string FExpectedAuthorization;  // empty: no credentials asked for
  TSimHttpServer FServer;
  mutable std::mutex FMutex;
  std::vector<std::string> FRequests;
  std::string FLastAuthorization;
};
