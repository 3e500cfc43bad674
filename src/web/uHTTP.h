#pragma once
// A small synchronous HTTP client: forwards the web UI's requests to an Ethernet
// module's own web server in proxy mode, probes that server, and fetches the built-in
// scripts from our own server for the script export. Built on Boost.Beast.
//
// Usage:
//   THTTP http;                                   // time-outs -1: our own 60 s
//   http.SetTimeoutConnection(5000);
//   http.SetURL("http://10.0.0.5:8080/index.html?r=2");
//   std::string reply;
//   if (!http.Get(reply)) ... http.LastStatusCode() ...   // 404 -> false, empty reply
//   http.Abort(true, false); ... http.EndAbort();         // from another thread
//
// Only 200 and 302 answers count, and only with a non-empty body; every failure gives
// false and an empty reply, nothing is raised.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"

namespace tarvo::web {

struct TURLRecord {
  std::string Protocol;   // text before "://"
  std::string Host;
  std::int32_t Port = 0;  // 0: none given (the HTTP default, 80)
  std::string Path;       // after the first "/" behind the host, without that "/"
  std::string Params;     // after the first "?" behind the path
};

// Parses a URL; false (and Port 0) when the text after the host's ":" is no integer.
bool ParseURL(std::string_view text, TURLRecord& url);
// Protocol://Host[:Port]/Path[?Params]
std::string ComposeURL(const TURLRecord& url);

// "Basic " + Base64(user:password), the value of an Authorization header.
std::string BasicAuthorizationValue(const std::string& user, const std::string& password);

// Thread rules: settings may be set and read from any thread (lock "THTTP"; a setter
// waits for a running request); one request at a time (the request guard); Abort and
// EndAbort from any thread.
class THTTP {
 public:
  THTTP();
  ~THTTP();
  THTTP(const THTTP&) = delete;
  THTTP& operator=(const THTTP&) = delete;

  bool SetURL(const std::string& text);
  std::string GetURL() const;
  TURLRecord GetURLRecord() const;

  void SetAuthorization(bool on);
  bool GetAuthorization() const;
  void SetUsername(const std::string& user);
  std::string GetUsername() const;
  void SetPassword(const std::string& password);
  std::string GetPassword() const;

  // Milliseconds; -1 (the default) or 0 keep our own value of 60 s. The receive
  // time-out is for each piece of the answer. A host name (not an address) is looked
  // up without a time-out before the connection time-out starts.
  void SetTimeoutConnection(int ms);
  int GetTimeoutConnection() const;
  void SetTimeoutSend(int ms);
  int GetTimeoutSend() const;
  void SetTimeoutReceive(int ms);
  int GetTimeoutReceive() const;

  bool Get(std::string& reply);
  bool Post(std::string& reply, const std::string& body);

  // Adds 1 to the abort count (a request stops at its next step while it is not 0);
  // closeHandles breaks a blocking connect, send or receive at once; wait then waits
  // until a running request has ended.
  void Abort(bool closeHandles, bool wait);
  // Waits for a running request to end, then takes 1 from the abort count.
  void EndAbort();

  // The status of the last answer, -1 before any (or when none came).
  int LastStatusCode() const { return FLastStatusCode.load(); }

 private:
  bool Request(const char* method, const std::string& body, std::string& reply);
  bool AbortPending() const { return FAbortCount.load() != 0; }
  // A setting written under the write lock, read under the read lock.
  template <class T>
  void Store(T& field, const T& value) {
    TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended> g(FLock);
    field = value;
  }
  template <class T>
  T Load(const T& field) const {
    TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended> g(FLock);
    return field;
  }

  mutable TMultiReadExclusiveWriteSynchronizerExtended FLock{"THTTP"};
  TURLRecord FURL;
  bool FAuthorization = false;
  std::string FUsername;
  std::string FPassword;
  int FTimeoutConnection = -1;
  int FTimeoutSend = -1;
  int FTimeoutReceive = -1;

  std::atomic<int> FAbortCount{0};
  std::atomic<int> FLastStatusCode{-1};
  std::mutex FRequestGuard;  // held for the whole of a request
  std::mutex FCancelLock;    // guards FCancel between the request and Abort
  std::function<void()> FCancel;  // closes the running request's connection (any thread)
};

}  // namespace tarvo::web
