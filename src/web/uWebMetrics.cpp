/*
 * Renders the program's figures as text: RenderMetrics in the Prometheus exposition format for
 * /metrics, RenderLinkView as one JSON object for /link.json. Both start from a copy of the link
 * quality figures, so the numbers of one answer belong together, and neither takes the context's
 * request lock. A TMetricsWriter collects the metrics text from top to bottom: link figures,
 * response counts, push subscribers, then whatever other units have registered. The registry's own
 * mutex guards those registrations, since units may come and go while a request is being answered.
 */
#include "web/uWebMetrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/uCore_TarvoFX.h"
#include "web/uPushStream.h"
#include "web/uWebContext.h"

namespace tarvo::web {

namespace {

// The special values are spelled out because to_chars would write "nan" and "inf". For the rest it
// gives the shortest text that reads back as the same double, whatever the locale: 0.25 stays
// "0.25". That form always fits the 64 bytes, hence no check of the result's error code.
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Label values stand between double quotes, so a quote, a backslash or a line feed would end the
// value or the line early. RenderLinkView uses this too, as JSON accepts the same three escapes.
std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Help text runs unquoted to the end of its line, so double quotes stay as they are here.
std::string EscapeHelp(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

double Seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

void LinkFigures(TMetricsWriter& w, tarvo::core::TTarvoFX& core) {
  using tarvo::core::TLinkFailure;
  const tarvo::core::TLinkQualityFigures f = core.TarvoManager()->Quality().Figures();
  const std::string state = core.Feed().LastLink().Link;

  w.Family("tarvofx_link_state", "The link state: 1 for the current one", "gauge");
  // One sample for each state, not just the current one, so a state that was left drops to 0
  // instead of vanishing. A state outside this list gives six zeros.
  for (const char* s : {"offline", "connecting", "online", "no-answer", "proxy", "lost"})
    w.Sample("tarvofx_link_state", state == s ? 1 : 0, {{"state", s}});
  w.Family("tarvofx_module_answering", "1 while the module answers the program's requests", "gauge");
  w.Sample("tarvofx_module_answering", f.Answering ? 1 : 0);
  // Before the first answer the family is left out; a 0 would read as an answer in 1970.
  if (f.LastAnswerMs > 0) {
    w.Family("tarvofx_module_last_answer_timestamp_seconds", "When the module last answered a request", "gauge");
    w.Sample("tarvofx_module_last_answer_timestamp_seconds", Seconds(f.LastAnswerMs));
  }
  w.Family("tarvofx_link_requests_total", "Requests sent to the module that waited for a reply", "counter");
  w.Sample("tarvofx_link_requests_total", static_cast<double>(f.Requests));
  w.Family("tarvofx_link_failures_total", "Requests that failed, by kind", "counter");
  for (TLinkFailure kind : {TLinkFailure::TimeOut, TLinkFailure::Checksum, TLinkFailure::Refused, TLinkFailure::HangUp})
    w.Sample("tarvofx_link_failures_total", static_cast<double>(f.Failures[static_cast<std::size_t>(kind)]),
             {{"kind", tarvo::core::LinkFailureName(kind)}});
  w.Family("tarvofx_link_round_trip_seconds", "Time from a request to the module's answer", "histogram");
  // Histogram buckets are cumulative, while RoundTripBuckets counts each interval by itself: 3, 2
  // and 1 come out as 3, 5 and 6. The array needs one element more than RoundTripBoundsMs, for
  // times above the last bound; the loop leaves it out and it is added for "+Inf".
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < tarvo::core::RoundTripBoundsMs.size(); ++i) {
    cumulative += f.RoundTripBuckets[i];
    w.Sample("tarvofx_link_round_trip_seconds_bucket", static_cast<double>(cumulative),
             {{"le", Number(tarvo::core::RoundTripBoundsMs[i] / 1000.0)}});
  }
  cumulative += f.RoundTripBuckets.back();
  w.Sample("tarvofx_link_round_trip_seconds_bucket", static_cast<double>(cumulative), {{"le", "+Inf"}});
  w.Sample("tarvofx_link_round_trip_seconds_sum", f.RoundTripSumSeconds);
  // The same total as the "+Inf" bucket, because the format requires the two to be equal.
  w.Sample("tarvofx_link_round_trip_seconds_count", static_cast<double>(cumulative));
  w.Family("tarvofx_poll_cycles_total", "Poll cycles run while a link was open", "counter");
  w.Sample("tarvofx_poll_cycles_total", static_cast<double>(f.PollCycles));
  w.Family("tarvofx_link_openings_total", "Times a link to the module was opened", "counter");
  w.Sample("tarvofx_link_openings_total", static_cast<double>(f.LinkOpenings));
  w.Family("tarvofx_link_reconnections_total", "Link openings after the first", "counter");
  w.Sample("tarvofx_link_reconnections_total", static_cast<double>(f.Reconnections));
  if (f.HasLastError) {
    w.Family("tarvofx_link_last_error_timestamp_seconds", "When the last request failed, labelled with how", "gauge");
    char inst[8];
    std::snprintf(inst, sizeof inst, "%02X", f.LastErrorInst);
    w.Sample("tarvofx_link_last_error_timestamp_seconds", Seconds(f.LastErrorMs),
             {{"kind", tarvo::core::LinkFailureName(f.LastErrorKind)}, {"instruction", inst}});
  }
  std::shared_ptr<const tarvo::core::TModulePicture> picture = core.Feed().Picture();
  if (picture->Info.Valid) {
    char firmware[16];
    std::snprintf(firmware, sizeof firmware, "%.2f", picture->Info.Version);
    w.Family("tarvofx_module_info", "The module identified on the link", "gauge");
    // The value is a constant 1; the information is in the labels.
    w.Sample("tarvofx_module_info", 1,
             {{"module", picture->ModuleId()}, {"device", picture->Info.Device}, {"firmware", firmware}});
  }
}

}  // namespace

std::vector<std::pair<int, std::uint64_t>> THttpResponseCounter::Counts() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  // Index i stands for status i + 100, so 404 is counted at 304. Each counter is loaded once, so
  // the value tested is the value reported; statuses not sent yet are omitted.
  for (std::size_t i = 0; i < FCounts.size(); ++i)
    if (std::uint64_t n = FCounts[i].load(std::memory_order_relaxed)) out.emplace_back(static_cast<int>(i) + 100, n);
  return out;
}

// Keeps the length and puts "_" for each character not allowed, including a digit in first place:
// "2nd.rate" becomes "_nd_rate". Different names can therefore end up equal, as "a.b" and "a-b"
// do.
std::string TMetricsWriter::CleanName(const std::string& name) {
  std::string out = name.empty() ? std::string("_") : name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) out[i] = '_';
  }
  return out;
}

// Call this once before the samples of the family. The type is written unchanged, so it must be a
// word the format knows.
void TMetricsWriter::Family(const std::string& name, const std::string& help, const std::string& type) {
  const std::string n = CleanName(name);
  FText += "# HELP " + n + " " + EscapeHelp(help) + "\n";
  FText += "# TYPE " + n + " " + type + "\n";
}

void TMetricsWriter::Sample(const std::string& name, double value, const TLabels& labels) {
  FText += CleanName(name);
  if (!labels.empty()) {
    FText += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) FText += ',';
      std::string label = CleanName(labels[i].first);
      for (char& c : label)
        if (c == ':') c = '_';  // label names have no colons
      FText += label + "=\"" + EscapeLabel(labels[i].second) + "\"";
    }
    FText += '}';
  }
  FText += ' ';
  FText += Number(value);
  FText += '\n';
}

// The id is the handle for Remove. It is drawn under the lock, so two threads registering at once
// get different ones.
int TMetricsRegistry::Add(TWrite write) {
  std::lock_guard<std::mutex> g(FLock);
  const int id = FNextId++;
  FWriters.emplace(id, std::move(write));
  return id;
}

// The value function is kept and called anew for each rendering, on the thread that renders. It
// must not be empty: WriteAll's test sees only the lambda around it.
int TMetricsRegistry::AddGauge(const std::string& name, const std::string& help, std::function<double()> value) {
  return Add([name, help, value = std::move(value)](TMetricsWriter& w) {
    w.Family(name, help, "gauge");
    w.Sample(name, value());
  });
}

// Waits for a WriteAll under way, so once this returns the writer is no longer running and what it
// refers to may be destroyed. An unknown id does nothing.
void TMetricsRegistry::Remove(int id) {
  std::lock_guard<std::mutex> g(FLock);
  FWriters.erase(id);
}

// Writers run with the lock held: one that called Add or Remove on this registry would lock the
// mutex twice, and a slow one holds up registrations.
void TMetricsRegistry::WriteAll(TMetricsWriter& writer) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& [id, write] : FWriters)
    if (write) write(writer);
}

std::string RenderMetrics(const TWebContext& context) {
  TMetricsWriter w;
  if (context.Core != nullptr) LinkFigures(w, *context.Core);
  w.Family("tarvofx_http_requests_total", "HTTP requests answered, by status", "counter");
  for (const auto& [status, count] : context.Responses.Counts())
    w.Sample("tarvofx_http_requests_total", static_cast<double>(count), {{"code", std::to_string(status)}});
  w.Family("tarvofx_push_subscribers", "Browsers subscribed to the push stream /events", "gauge");
  w.Sample("tarvofx_push_subscribers", context.Events != nullptr ? static_cast<double>(context.Events->SubscriberCount()) : 0);
  context.Metrics.WriteAll(w);
  return w.Text();
}

std::string RenderLinkView(const TWebContext& context) {
  if (context.Core == nullptr) return "{}";
  using tarvo::core::TLinkFailure;
  const tarvo::core::TLinkQualityFigures f = context.Core->TarvoManager()->Quality().Figures();
  const tarvo::core::TModuleEvent link = context.Core->Feed().LastLink();
  // A negative figure becomes null; others are rounded to two decimals: 12.3456 gives 1235 / 100,
  // written as 12.35.
  auto ms = [](double v) { return v < 0 ? std::string("null") : Number(std::round(v * 100) / 100); };
  std::string j = "{\"state\":\"" + EscapeLabel(link.Link) + "\",\"since\":";
  // The start time is given just for "no-answer"; in other states "since" is null.
  j += link.Link == "no-answer" ? "\"" + tarvo::core::IsoTimeMs(link.SinceMs) + "\"" : std::string("null");
  j += ",\"requests\":" + std::to_string(f.Requests) + ",\"failures\":{";
  bool first = true;
  for (TLinkFailure kind : {TLinkFailure::TimeOut, TLinkFailure::Checksum, TLinkFailure::Refused, TLinkFailure::HangUp}) {
    if (!first) j += ',';
    first = false;
    j += "\"" + std::string(tarvo::core::LinkFailureName(kind)) + "\":" + std::to_string(f.Failures[static_cast<std::size_t>(kind)]);
  }
  j += "},\"roundTripMedianMs\":" + ms(f.RecentMedianMs) + ",\"roundTripP95Ms\":" + ms(f.RecentP95Ms);
  j += ",\"failuresPerMinute\":" + std::to_string(f.FailuresLastMinute);
  j += ",\"reconnectionsToday\":" + std::to_string(f.ReconnectionsToday) + ",\"lastError\":";
  if (f.HasLastError) {
    char inst[8];
    std::snprintf(inst, sizeof inst, "%02X", f.LastErrorInst);
    j += "{\"kind\":\"" + std::string(tarvo::core::LinkFailureName(f.LastErrorKind)) + "\",\"instruction\":\"" + inst +
         "\",\"time\":\"" + tarvo::core::IsoTimeMs(f.LastErrorMs) + "\"}";
  } else {
    j += "null";
  }
  return j + "}";
}

}  // namespace tarvo::web
