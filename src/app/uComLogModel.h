#pragma once
// What the web log window ("Web Log") shows, without the window: the recent request
// paths (at most 35 lines), the last XML command and the last XML answer, fed by the
// request handler; the headless trace prints each request with its method.
//
// Usage: the handler calls AddQuery/SetDataIn/SetDataOut; every 50 ms the window (or
// the headless trace) calls Tick and draws Query, DataIn and DataOut.
//
// Thread rules: AddQuery, SetDataIn, SetDataOut from any thread (server threads); Tick
// and the views on the window's thread. They meet under one lock.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::app {

// One request as the handler saw it.
struct TComLogRequest {
  std::string Method;  // "GET", "POST"
  std::string Path;
};

// Thread rules: see the file comment.
class TComLogModel {
 public:
  static constexpr std::size_t MaxQueryLines = 35;

  void AddQuery(const std::string& path, const std::string& method = "GET");
  void SetDataIn(const std::string& text);
  void SetDataOut(const std::string& text);

  // The timer's step: moves the queued paths into the query view (the oldest lines go
  // beyond 35) and takes the two texts; returns the requests that arrived since the last step.
  std::vector<TComLogRequest> Tick();

  const std::deque<std::string>& Query() const { return FQuery; }
  const std::string& DataIn() const { return FShownDataIn; }
  const std::string& DataOut() const { return FShownDataOut; }

 private:
  std::mutex FLock;
  std::vector<TComLogRequest> FQueries;
  std::string FDataIn;
  std::string FDataOut;
  // The window's side.
  std::deque<std::string> FQuery;
  std::string FShownDataIn;
  std::string FShownDataOut;
};

}  // namespace tarvo::app
