// The web log's queue of request paths and its two texts.
#include "app/uComLogModel.h"

namespace tarvo::app {

void TComLogModel::AddQuery(const std::string& path, const std::string& method) {
  std::lock_guard<std::mutex> guard(FLock);
  // A stalled window must not let the queue grow: only the last lines can be shown.
  if (FQueries.size() >= MaxQueryLines) FQueries.erase(FQueries.begin());
  FQueries.push_back({method, path});
}

void TComLogModel::SetDataIn(const std::string& text) {
  std::lock_guard<std::mutex> guard(FLock);
  FDataIn = text;
}

void TComLogModel::SetDataOut(const std::string& text) {
  std::lock_guard<std::mutex> guard(FLock);
  FDataOut = text;
}

std::vector<TComLogRequest> TComLogModel::Tick() {
  std::vector<TComLogRequest> arrived;
  std::lock_guard<std::mutex> guard(FLock);
  arrived.swap(FQueries);
  for (const TComLogRequest& request : arrived) FQuery.push_back(request.Path);
  while (FQuery.size() > MaxQueryLines) FQuery.pop_front();
  FShownDataIn = FDataIn;
  FShownDataOut = FDataOut;
  return arrived;
}

}  // namespace tarvo::app
