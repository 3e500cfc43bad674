/*
 * Answers the four history requests of the web server, two for series and two for events, each
 * pair sharing one function with a flag for CSV. A request passes through parameter parsing, then
 * a store connection, then the building of the answer, and last the formatting as JSON or CSV;
 * each stage can end it with a plain text error. What the functions need from the running program
 * comes through callbacks in one shared source object, and most of these may be left empty. The
 * limits for the temperature chart are derived from the module's configuration rather than from
 * the store.
 */
#include "history/query/uHistoryDocuments.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "history/query/uHistoryAnswer.h"
#include "history/query/uHistoryCsv.h"
#include "history/query/uHistoryParams.h"

namespace tarvo::history {

namespace {

using tarvo::web::TWebRequest;
using tarvo::web::TWebResponse;

constexpr const char* JsonType = "application/json; charset=utf-8";
constexpr const char* CsvType = "text/csv; charset=utf-8";

TWebResponse Text(int status, const std::string& text) {
  TWebResponse r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = text + "\n";
  return r;
}

// Data answers forbid caching, since the same address gives other data as the history grows.
TWebResponse Answer(const char* type, std::string body) {
  TWebResponse r;
  r.ContentType = type;
  r.Body = std::move(body);
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// "tarvofx-history-tarvo-0012-0345-20240501-1403.csv"
std::string FileName(const char* what, const std::string& module, std::int64_t fromMs) {
  const std::time_t t = static_cast<std::time_t>(fromMs / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
  // The filter below keeps '-' and '.', so the parts and the extension stay readable whatever the
  // module is called.
  std::string name = std::string("tarvofx-") + what + "-" + (module.empty() ? "none" : module) + "-" + stamp + ".csv";
  // Only what is safe in a header's quoted file name.
  for (char& c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) c = '_';
  return name;
}

// Wraps the source so that each empty callback has a fallback. Source itself must not be null.
// Copies share the same source, so they are cheap to capture.
struct TContext {
  std::shared_ptr<const THistorySource> Source;
  // A connection for this request; null when there is nothing to read.
  std::shared_ptr<THistoryStore> Store() const {
    // The reason for a failed connection is dropped: callers see only null and treat it like a
    // source without readers.
    TStoreError ignored;
    return Source->Readers ? Source->Readers->Acquire(ignored) : nullptr;
  }
  char Language() const { return Source->Language ? Source->Language() : 'c'; }
  THistoryStatus Status() const { return Source->Status ? Source->Status(Language()) : THistoryStatus{}; }
  std::string Module() const { return Source->CurrentModule ? Source->CurrentModule() : std::string(); }
  std::int64_t Now() const { return Source->Clock ? Source->Clock() : tarvo::core::TModuleFeed::NowMs(); }
};

// Parameters are checked before a connection is taken, so a bad request never reaches the store.
TWebResponse HistoryDocument(const TContext& c, const TWebRequest& request, bool csv) {
  THistoryParamLimits limits;
  if (csv) {
    // A CSV export gets 10000 points per series unless the request says otherwise, and may ask for
    // up to 100000.
    limits.Points = 10000;
    limits.MaxPoints = 100000;
  }
  THistoryParams params;
  std::string error;
  if (!ParseHistoryParams(request.Query, c.Now(), limits, params, error)) return Text(400, error);
  const THistoryStatus status = c.Status();
  THistoryAnswer answer;
  // Range and point count are set before the store is tried, so the JSON answer reports them even
  // when there is nothing to read.
  answer.FromMs = params.FromMs;
  answer.ToMs = params.ToMs;
  answer.Points = params.Points;
  const std::shared_ptr<THistoryStore> store = c.Store();
  if (!store) {
    // CSV has no place for a status, so it fails with the message. JSON goes on with an empty
    // series list, and the page reads the reason from its status fields.
    if (csv) return Text(503, status.Message);
  } else {
    TStoreError failure;
    if (!BuildHistoryAnswer(*store, params, c.Module(), answer, failure))
      return Text(500, "the history could not be read: " + failure.Detail);
    // Only a module named in the request can be missing; without one, an answer that has no module
    // is normal.
    if (!params.Module.empty() && !answer.HasModule) return Text(404, "no module \"" + params.Module + "\" in the history");
  }
  if (csv) {
    TWebResponse r = Answer(CsvType, HistoryCsv(answer, c.Language()));
    r.Headers.emplace_back("Content-Disposition",
                           "attachment; filename=\"" + FileName("history", answer.Module.Ident, params.FromMs) + "\"");
    return r;
  }
  std::vector<TTemperatureLimit> temperatureLimits;
  const auto picture = c.Source->Picture ? c.Source->Picture() : nullptr;
  // The picture shows the current module, while the request may name another; comparing the
  // identities keeps one module's limits off another's chart.
  if (picture && picture->Valid && answer.HasModule && picture->ModuleId() == answer.Module.Ident)
    temperatureLimits = TemperatureLimits(*picture);
  return Answer(JsonType, HistoryJson(answer, status, temperatureLimits));
}

TWebResponse EventsDocument(const TContext& c, const TWebRequest& request, bool csv) {
  THistoryParamLimits limits;
  // Sets the default and the maximum together, so an export without a limit parameter may hold up
  // to a million lines.
  if (csv) limits.Limit = limits.MaxLimit = 1000000;
  THistoryParams params;
  std::string error;
  if (!ParseHistoryParams(request.Query, c.Now(), limits, params, error)) return Text(400, error);
  const THistoryStatus status = c.Status();
  TEventList list;
  list.FromMs = params.FromMs;
  list.ToMs = params.ToMs;
  const std::shared_ptr<THistoryStore> store = c.Store();
  if (!store) {
    if (csv) return Text(503, status.Message);
  } else {
    TStoreError failure;
    if (!BuildEventList(*store, params, c.Module(), !csv, list, failure))
      return Text(500, "the history could not be read: " + failure.Detail);
    if (!params.Module.empty() && !list.HasModule) return Text(404, "no module \"" + params.Module + "\" in the history");
  }
  if (!csv) return Answer(JsonType, EventsJson(list, status));
  TWebResponse r = Answer(CsvType, EventsCsv(list, c.Language()));
  r.Headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + FileName("events", list.Module.Ident, params.FromMs) + "\"");
  // The CSV columns cannot say that lines were cut off, so a header does; the JSON body has its
  // own field for it.
  if (list.Truncated) r.Headers.emplace_back("X-Tarvo-Truncated", "1");
  return r;
}

}  // namespace

// Dereferences Configuration without a check, so the picture must have one; HistoryDocument asks
// for Valid first.
std::vector<TTemperatureLimit> TemperatureLimits(const tarvo::core::TModulePicture& picture) {
  std::vector<TTemperatureLimit> limits;
  const auto& c = *picture.Configuration;
  for (std::size_t i = 0; i < c.Outputs.size(); ++i) {
    const auto& o = c.Outputs[i];
    // A pulse output is no thermostat, whatever its thermostat record holds.
    if (o.PulseMode || !o.Thermostat.Bit7) continue;
    // The limits are stored in tenths and may come in either order: 225 and 200 give low 20 and
    // high 22.5.
    const double a = o.Thermostat.Limit1 / 10.0, b = o.Thermostat.Limit2 / 10.0;
    // Output numbers start at 1, so index 2 becomes output 3.
    limits.push_back({"thermostat", static_cast<int>(i) + 1, o.Name, std::min(a, b), std::max(a, b)});
  }
  if (!c.Thermometers.empty() && c.Thermometers[0].Enabled != 0) {
    const auto& t = c.Thermometers[0];
    // Output 0 marks a limit that belongs to no output; the JSON then leaves out output and name.
    limits.push_back({"alarm", 0, "", t.Low / 10.0, t.High / 10.0});
  }
  return limits;
}

void RegisterHistoryDocuments(std::map<std::string, tarvo::web::TWebContext::TDocumentProvider>& documents,
                              std::shared_ptr<const THistorySource> source) {
  // Each provider captures its own copy of the context, which keeps the source alive as long as
  // the provider exists. An entry already registered under the same path is replaced.
  const TContext c{std::move(source)};
  documents["/history.json"] = [c](const TWebRequest& r) { return HistoryDocument(c, r, false); };
  documents["/history.csv"] = [c](const TWebRequest& r) { return HistoryDocument(c, r, true); };
  documents["/events.json"] = [c](const TWebRequest& r) { return EventsDocument(c, r, false); };
  documents["/events.csv"] = [c](const TWebRequest& r) { return EventsDocument(c, r, true); };
}

}  // namespace tarvo::history
