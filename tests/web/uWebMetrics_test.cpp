// GET /metrics checked by a strict reader of the Prometheus text format (names, label
// escapes, one TYPE and HELP per family before its samples, families not interleaved,
// no repeated series, histograms cumulative up to +Inf and equal to their count), with
// the figures of a core polling a simulated module; and /link.json.
#include "web/uWebMetrics.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/uCore_TarvoFX.h"
#include "tests/core/CoreSimModule.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestWait.h"
#include "uWebTestSupport.h"
#include "web/uPushStream.h"
#include "web/uWebContext.h"
#include "web/uWebHandler.h"

using namespace tarvo::web;

namespace {

struct TSeries {
  std::string Name;
  // A sorted map, so the order of labels in the text does not matter: the same labels in another
  // order are the same series.
  std::map<std::string, std::string> Labels;
  double Value = 0;
};

// Reads an exposition into `out` and fails the test at every rule it breaks.
void ReadStrictly(const std::string& text, std::vector<TSeries>& out) {
  // EXPECT notes a broken rule and reads on, while ASSERT leaves the function where the line
  // cannot be parsed further. ASSERT needs a void function, which is why the result goes through
  // `out`; after such an exit it holds only the series read so far.
  out.clear();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the last line ends with a line break";
  const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
  std::map<std::string, std::string> types;
  std::set<std::string> helps, finished, series;
  std::string current;  // the family whose samples come now
  // Maps a sample name to its family. A suffix is cut off only if the rest has been declared a
  // histogram: h_bucket belongs to h after "# TYPE h histogram", but without that line it is a
  // family of its own.
  auto familyOf = [&](const std::string& name) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        const std::string base = name.substr(0, name.size() - s.size());
        if (types.count(base) && types[base] == "histogram") return base;
      }
    }
    return name;
  };
  // Changing to another family closes the current one for good. With samples a, b, a, the step to
  // b puts a into `finished`, and the third line is reported as interleaved.
  auto enter = [&](const std::string& family, int line) {
    if (family == current) return;
    EXPECT_FALSE(finished.count(family)) << "family " << family << " interleaved, line " << line;
    if (!current.empty()) finished.insert(current);
    current = family;
  };
  std::istringstream in(text);
  std::string l;
  int line = 0;
  while (std::getline(in, l)) {
    ++line;
    SCOPED_TRACE(l);
    if (l.empty()) continue;
    if (l[0] == '#') {
      std::istringstream words(l.substr(1));
      std::string keyword, name;
      words >> keyword >> name;
      if (keyword != "HELP" && keyword != "TYPE") continue;  // a comment
      EXPECT_TRUE(std::regex_match(name, metricName)) << name;
      enter(name, line);
      if (keyword == "HELP") {
        EXPECT_TRUE(helps.insert(name).second) << "second HELP for " << name;
        // The escapes are checked in the raw text after the name. A backslash must be followed by
        // another backslash or an n; a quote, allowed in label values, is not allowed here.
        const std::string help = l.substr(std::string("# HELP ").size() + name.size());
        for (std::size_t i = 0; i < help.size(); ++i)
          if (help[i] == '\\') {
            EXPECT_TRUE(i + 1 < help.size() && (help[i + 1] == '\\' || help[i + 1] == 'n')) << "escape in help";
            // Skips the second character of the pair, so that in an escaped backslash it is not
            // taken for the start of a new escape.
            ++i;
          }
      } else {
        std::string type, rest;
        words >> type >> rest;
        EXPECT_TRUE(rest.empty());
        EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram" || type == "summary" ||
                    type == "untyped")
            << type;
        EXPECT_FALSE(types.count(name)) << "second TYPE for " << name;
        bool sampled = false;
        // Goes through all series read so far, because a family's type must be known before its
        // first sample.
        for (const TSeries& s : out) sampled = sampled || familyOf(s.Name) == name;
        EXPECT_FALSE(sampled) << "TYPE after samples of " << name;
        types[name] = type;
      }
      continue;
    }
    // name{labels} value
    TSeries s;
    // `at` is the reading position for the rest of the line: past the name, then past each label
    // and the closing brace, and finally on the space before the value.
    std::size_t at = 0;
    while (at < l.size() && l[at] != '{' && l[at] != ' ') ++at;
    s.Name = l.substr(0, at);
    EXPECT_TRUE(std::regex_match(s.Name, metricName)) << s.Name;
    if (at < l.size() && l[at] == '{') {
      ++at;
      while (at < l.size() && l[at] != '}') {
        std::size_t eq = l.find('=', at);
        ASSERT_NE(eq, std::string::npos);
        const std::string label = l.substr(at, eq - at);
        EXPECT_TRUE(std::regex_match(label, labelName)) << label;
        EXPECT_NE(label.rfind("__", 0), 0u) << "reserved label " << label;
        // If the equals sign is the last character, l[eq + 1] is the terminating null of the
        // string, so the check fails without reading past the end.
        ASSERT_EQ(l[eq + 1], '"');
        std::string value;
        std::size_t i = eq + 2;
        // The value is read up to its closing quote, so a brace, comma or equals sign inside it
        // does not end the label.
        for (; i < l.size() && l[i] != '"'; ++i) {
          if (l[i] == '\\') {
            ++i;
            ASSERT_LT(i, l.size());
            EXPECT_TRUE(l[i] == '\\' || l[i] == '"' || l[i] == 'n') << "escape in a label value";
            // Escapes are resolved here, so tests compare label values in their plain form, with a
            // real line break where the text has \n.
            value += l[i] == 'n' ? '\n' : l[i];
          } else {
            value += l[i];
          }
        }
        ASSERT_LT(i, l.size()) << "unterminated label value";
        EXPECT_TRUE(s.Labels.emplace(label, value).second) << "label twice: " << label;
        at = i + 1;
        if (at < l.size() && l[at] == ',') ++at;
      }
      ASSERT_LT(at, l.size());
      ++at;
    }
    ASSERT_LT(at, l.size());
    EXPECT_EQ(l[at], ' ');
    const std::string value = l.substr(at + 1);
    if (value == "+Inf") s.Value = INFINITY;
    else if (value == "-Inf") s.Value = -INFINITY;
    else if (value == "NaN") s.Value = NAN;
    else {
      char* end = nullptr;
      s.Value = std::strtod(value.c_str(), &end);
      // strtod stops at the first character it cannot use, so `end` must be at the end of the
      // text. For "one" it stays at the beginning, and for "1 123" it stops at the space.
      EXPECT_TRUE(!value.empty() && end == value.c_str() + value.size())
          << "a number and nothing else (no time stamps here): " << value;
    }
    const std::string family = familyOf(s.Name);
    enter(family, line);
    if (types.count(family) && types[family] == "counter") {
      EXPECT_GE(s.Value, 0) << s.Name;
      // The length test asks for at least one character before _total, and also keeps the position
      // passed to compare from wrapping round for short names.
      EXPECT_EQ(s.Name.size() > 6 && s.Name.compare(s.Name.size() - 6, 6, "_total") == 0, true) << s.Name;
    }
    // Name and labels together identify a series, so a{x="1"} becomes "a|x=1". The value is left
    // out: the same key with another value is still a repetition.
    std::string key = s.Name;
    for (const auto& [k, v] : s.Labels) key += "|" + k + "=" + v;
    EXPECT_TRUE(series.insert(key).second) << "repeated series " << key;
    out.push_back(s);
  }
  // Histograms: buckets cumulative in ascending le, +Inf last and equal to _count.
  for (const auto& [family, type] : types) {
    // Histograms are checked in a second pass, once all samples are there, as the count and the
    // sum can come after the buckets.
    if (type != "histogram") continue;
    SCOPED_TRACE(family);
    // The starting bound is below any real one, so the first bucket passes. The -1 marks a count
    // not seen: with only le="1" and a count of 1, infCount stays -1 and the comparison fails.
    double lastLe = -INFINITY, lastCount = 0, infCount = -1, count = -1;
    bool sum = false;
    for (const TSeries& s : out) {
      if (s.Name == family + "_bucket") {
        ASSERT_TRUE(s.Labels.count("le"));
        const double le = s.Labels.at("le") == "+Inf" ? INFINITY : std::stod(s.Labels.at("le"));
        EXPECT_GT(le, lastLe);
        EXPECT_GE(s.Value, lastCount);
        lastLe = le;
        lastCount = s.Value;
        if (std::isinf(le)) infCount = s.Value;
      }
      if (s.Name == family + "_count") count = s.Value;
      if (s.Name == family + "_sum") sum = true;
    }
    EXPECT_TRUE(std::isinf(lastLe)) << "a +Inf bucket";
    EXPECT_EQ(infCount, count);
    EXPECT_TRUE(sum);
  }
}

// Returns the first series of that name that has all the given labels; further labels are ignored.
// It returns -1 if there is none, so an expected 0 also proves that the series is present.
double ValueOf(const std::vector<TSeries>& all, const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  for (const TSeries& s : all) {
    if (s.Name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) match = match && s.Labels.count(k) && s.Labels.at(k) == v;
    if (match) return s.Value;
  }
  return -1;
}

// The reader itself: each of these breaks one rule and must not pass.
TEST(WebMetrics, TheStrictReaderRefusesBrokenExpositions) {
  // Each text is as short as its broken rule allows. The interleaved one gives its last sample a
  // label, so that it does not count as a repeated series too.
  const char* broken[] = {
      "a_total 1",                                                     // no final line break
      "# TYPE a counter\na 1\n",                                        // a counter without _total
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",                          // TYPE twice
      "a 1\n# TYPE a gauge\n",                                          // TYPE after a sample
      "a 1\nb 2\na{x=\"1\"} 3\n",                                       // family interleaved
      "a{x=\"1\"} 1\na{x=\"1\"} 2\n",                                    // repeated series
      "1a 1\n",                                                         // bad name
      "a{x-y=\"1\"} 1\n",                                                // bad label name
      "a{x=\"\\q\"} 1\n",                                                // bad escape
      "a one\n",                                                        // no number
      "# TYPE h histogram\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n",  // not cumulative
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",                             // no +Inf
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    testing::TestPartResultArray results;
    {
      // While this reporter exists, failures on this thread go into `results` instead of failing
      // the test. It must be gone before the check below, whose own failure has to count.
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      std::vector<TSeries> all;
      ReadStrictly(text, all);
    }
    EXPECT_GT(results.size(), 0) << "passed: " << text;
  }
}

// The figures are produced first: a link, a subscriber, counted responses, two extra metrics and
// two kinds of failure. Only then is the page requested, read strictly and compared.
TEST(WebMetrics, TheExpositionFollowsTheFormatWithTheFiguresOfTheProgram) {
  TCoreSimModule sim(SimModel("RS", 4, 2), OwnLoopback(121));
  tarvo::core::TTarvoFX core;
  tarvo::core::TTarvoManager& m = *core.TarvoManager();
  m.Tarvo->SetTimeout(500);
  m.Tarvo->SetAddress(0x31);
  m.SetConnectionString(sim.ConnectionString());
  {
    // The guard covers only the connecting and is released at the end of the block, before the
    // test waits for the polling to deliver data.
    TWriteGuard<tarvo::core::TTarvoManager> g(m);
    ASSERT_TRUE(m.Connect());
  }
  core.Feed().PublishLink("online");
  TPushStream events;
  TWebContext context;
  context.Core = &core;
  context.Events = &events;
  // The subscription counts for as long as this handle is kept, which is what makes
  // tarvofx_push_subscribers 1.
  auto subscriber = events.Subscribe();
  ASSERT_TRUE(WaitUntil([&] { return core.Documents().Current()->Status.Ok; }, 15000));
  // The responses are counted by hand here, and the rendered page must show exactly these: 2 for
  // code 200 and 1 for 404.
  context.Responses.Count(200);
  context.Responses.Count(200);
  context.Responses.Count(404);
  // Another unit's figures, with a name, help and label that need care.
  const int bridge = context.Metrics.AddGauge("tarvofx_mqtt connected", "1 while \\ the bridge\nis connected",
                                              [] { return 1.0; });
  context.Metrics.Add([](TMetricsWriter& w) {
    w.Family("tarvofx_mqtt_messages_total", "Messages sent", "counter");
    // The topic holds a quote, a backslash and a line break. The reader resolves the escapes, so
    // the check below finds the series by this same plain text.
    w.Sample("tarvofx_mqtt_messages_total", 3, {{"topic", "a\"b\\c\nd"}, {"qos", "1"}});
  });
  // One request refused by the module, one lost.
  sim.Refuse(0x31);
  m.Tarvo->SetTimeout(200);
  ASSERT_TRUE(WaitUntil([&] { return m.Quality().Figures().Failures[2] > 0; }, 5000));
  // Refusing ends before the module is told to keep silent for one request; otherwise the request
  // could be refused instead of timing out.
  sim.Refuse(0);
  sim.Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = 1; });
  ASSERT_TRUE(WaitUntil([&] { return m.Quality().Figures().Failures[0] > 0; }, 5000));
  // A failure has just been counted, so the test waits for a good answer before it expects
  // tarvofx_module_answering to be 1.
  ASSERT_TRUE(WaitUntil([&] { return m.Quality().Answering(); }, 5000));

  TWebResponse r = HandleWebRequest(context, Req("GET", "/metrics"));
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, MetricsContentType);
  std::vector<TSeries> all;
  ReadStrictly(r.Body, all);
  EXPECT_EQ(ValueOf(all, "tarvofx_link_state", {{"state", "online"}}), 1);
  // A state that does not apply is still listed, with the value 0. If it were missing, ValueOf
  // would return -1.
  EXPECT_EQ(ValueOf(all, "tarvofx_link_state", {{"state", "no-answer"}}), 0);
  EXPECT_EQ(ValueOf(all, "tarvofx_module_answering"), 1);
  EXPECT_GE(ValueOf(all, "tarvofx_link_failures_total", {{"kind", "refused"}}), 1);
  EXPECT_GE(ValueOf(all, "tarvofx_link_failures_total", {{"kind", "timeout"}}), 1);
  EXPECT_EQ(ValueOf(all, "tarvofx_link_failures_total", {{"kind", "hangup"}}), 0);
  EXPECT_GT(ValueOf(all, "tarvofx_link_requests_total"), 4);
  EXPECT_GT(ValueOf(all, "tarvofx_link_round_trip_seconds_count"), 0);
  EXPECT_GT(ValueOf(all, "tarvofx_poll_cycles_total"), 0);
  // Neither the refusal nor the lost request reopened the connection: there is one opening and no
  // reconnection.
  EXPECT_EQ(ValueOf(all, "tarvofx_link_openings_total"), 1);
  EXPECT_EQ(ValueOf(all, "tarvofx_link_reconnections_total"), 0);
  EXPECT_EQ(ValueOf(all, "tarvofx_module_info", {{"module", "tarvo-0012-0345"}}), 1);
  EXPECT_EQ(ValueOf(all, "tarvofx_http_requests_total", {{"code", "200"}}), 2);
  EXPECT_EQ(ValueOf(all, "tarvofx_http_requests_total", {{"code", "404"}}), 1);
  EXPECT_EQ(ValueOf(all, "tarvofx_push_subscribers"), 1);
  EXPECT_EQ(ValueOf(all, "tarvofx_mqtt_connected"), 1);
  EXPECT_EQ(ValueOf(all, "tarvofx_mqtt_messages_total", {{"topic", "a\"b\\c\nd"}}), 3);
  // The value is in seconds since 1970, so this lower bound rejects a missing series, a zero and a
  // time counted from program start.
  EXPECT_GT(ValueOf(all, "tarvofx_link_last_error_timestamp_seconds", {{"kind", "timeout"}}), 1.6e9);

  context.Metrics.Remove(bridge);
  // Removing by number takes the whole family out of the text, HELP and TYPE lines included, since
  // its name must not occur at all.
  EXPECT_EQ(RenderMetrics(context).find("tarvofx_mqtt_connected"), std::string::npos);

  // The link view for the page.
  TWebResponse view = HandleWebRequest(context, Req("GET", "/link.json"));
  ASSERT_EQ(view.Status, 200);
  EXPECT_EQ(view.ContentType, "application/json; charset=utf-8");
  EXPECT_NE(view.Body.find("\"state\":\"online\",\"since\":null"), std::string::npos) << view.Body;
  EXPECT_TRUE(std::regex_search(view.Body, std::regex("\"roundTripMedianMs\":[0-9.]+,\"roundTripP95Ms\":[0-9.]+")))
      << view.Body;
  // The timeout came after the refusal, so it is the last error. The time is only matched by its
  // first two digits, the century of the year.
  EXPECT_TRUE(std::regex_search(view.Body, std::regex("\"lastError\":\\{\"kind\":\"timeout\",\"instruction\":\"[0-9A-F]{2}\",\"time\":\"20")))
      << view.Body;
  // GET only; in proxy mode they are still the program's own.
  EXPECT_EQ(HandleWebRequest(context, Req("POST", "/metrics")).Status, 405);
  context.ProxyMode = true;
  EXPECT_EQ(HandleWebRequest(context, Req("GET", "/metrics")).Status, 200);
  subscriber.reset();
}

}  // namespace
