#pragma once
// The history's documents for the web server (TWebContext::Documents):
//   /history.json, /history.csv   the series of one module over a range, N points each
//   /events.json, /events.csv     the I/O changes, link and command events of a range
// Each provider answers from the store and the newest picture it is given, never from
// the module. A bad parameter is a 400 with the reason as text.
//
// Usage:
//   auto source = std::make_shared<THistorySource>();  source->Readers = readers; ...
//   RegisterHistoryDocuments(context.Documents, source);
//
// Thread rules: the providers run on server threads at the same time; the source's
// functions must be thread-safe; each request reads through a connection of its own.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/uCore_ModuleFeed.h"
#include "core/uCore_ModulePicture.h"
#include "history/query/uHistoryJson.h"
#include "history/store/uHistoryReaders.h"
#include "web/uWebContext.h"

namespace tarvo::history {

struct THistorySource {
  std::shared_ptr<THistoryReaders> Readers;  // null: nothing to read
  std::function<THistoryStatus(char language)> Status;
  std::function<std::string()> CurrentModule;  // the module identity being recorded
  std::function<char()> Language;              // 'c' or 'e': the CSV separators
  std::function<std::shared_ptr<const tarvo::core::TModulePicture>()> Picture;  // for the limits
  std::function<std::int64_t()> Clock;         // wall clock in ms; the system's when empty
};

void RegisterHistoryDocuments(std::map<std::string, tarvo::web::TWebContext::TDocumentProvider>& documents,
                              std::shared_ptr<const THistorySource> source);

// The temperature limits of a picture's configuration: each thermostat output's
// switching limits and the thermometer's alarm limits when they are watched.
std::vector<TTemperatureLimit> TemperatureLimits(const tarvo::core::TModulePicture& picture);

}  // namespace tarvo::history
