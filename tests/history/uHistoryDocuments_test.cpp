// The documents as the web server calls them: answers, refusals with their reason, a
// history that is off, the temperature limits of the module, and the chart library
// served from its package folder by fixed names only.
#include "history/query/uHistoryDocuments.h"

#include <gtest/gtest.h>

#include <fstream>

#include "history/uChartLibrary.h"
#include "tests/history/HistoryTestSupport.h"

using namespace tarvo::history;
using tarvo::web::TWebRequest;
using tarvo::web::TWebResponse;

namespace {

// Calls the document providers directly through their map of paths, without a web server in
// between. TDocuments registers them over an in-memory store with one input sample, or over no
// store at all to stand for a history that is off, and it pins the clock so that default ranges
// stay the same. The temperature limits are tested from a module's picture alone, and the chart
// library from a folder of files.
constexpr std::int64_t T0 = 1719835200000;

struct TDocuments {
  explicit TDocuments(bool withStore) {
    TStoreError error;
    if (withStore) {
      Store = THistoryStore::Open(THistoryStore::Memory, error);
      std::int64_t m = 0;
      TSeriesRecord in1;
      Store->FindOrAddModule("tarvo-0012-0345", T0, m, error);
      Store->FindOrAddSeries(m, {TSeriesKind::Input, 1}, "Dveře", "", true, in1, error);
      TStoreBatch batch;
      batch.Samples = {{in1.Id, {T0 + 1000, 1, TChangeCause::Reported}}};
      Store->Write(batch, error);
      // Without a store the readers stay unset, and the documents have just the status to answer
      // from.
      Source->Readers = THistoryReaders::ForStore(Store);
    }
    Source->Status = [withStore](char language) {
      return withStore ? THistoryStatus{"recording", ""}
                       : THistoryStatus{"off", language == 'e' ? "History is off" : "Historie je vypnutá"};
    };
    // Reads the member at each call, so a test can switch language between two requests. It
    // captures this, so a TDocuments must not be copied or moved after construction.
    Source->Language = [this] { return Language; };
    // One minute after T0, so the default range of the last hour includes the sample at T0 + 1000.
    Source->Clock = [] { return T0 + 60000; };
    RegisterHistoryDocuments(Map, Source);
  }
  TWebResponse Get(const std::string& path, const std::string& query = "") {
    TWebRequest r;
    r.Method = "GET";
    r.Path = path;
    r.Query = query;
    // at throws for a path that was not registered, which fails the test at once instead of
    // calling an empty function.
    return Map.at(path)(r);
  }
  std::shared_ptr<THistoryStore> Store;
  std::shared_ptr<THistorySource> Source = std::make_shared<THistorySource>();
  std::map<std::string, tarvo::web::TWebContext::TDocumentProvider> Map;
  char Language = 'c';
};

// The name must match exactly, upper and lower case included. A missing header gives an empty
// string, so comparing with the expected value fails cleanly.
std::string Header(const TWebResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.Headers)
    if (n == name) return v;
  return {};
}

}  // namespace

TEST(HistoryDocuments, AnswersAndRefusals) {
  TTimeZone zone("UTC");
  TDocuments d(true);
  struct TRow {
    const char* Path;
    const char* Query;
    int Status;
    const char* Contains;
  };
  // The second row ends its range at 1719835201000, exactly the time of the only sample. The end
  // is exclusive, so it counts 0 samples.
  const TRow rows[] = {
      {"/history.json", "", 200, "\"points\":[[1719835201000,1,1,1]]"},  // the last hour by the clock
      {"/history.json", "series=in1&from=0&to=1719835201000", 200, "\"samples\":0"},
      {"/history.json", "series=nonsense", 400, "unknown series \"nonsense\""},
      {"/history.json", "points=0", 400, "points must be"},
      {"/history.json", "module=tarvo-0001-0001", 404, "no module \"tarvo-0001-0001\""},
      {"/history.csv", "", 200, "2024-07-01T12:00:01.000+00:00;1"},
      {"/events.json", "", 200, "{\"t\":1719835201000,\"kind\":\"input\",\"number\":1,\"name\":\"Dveře\",\"state\":\"on\","
                                "\"cause\":\"reported\"}"},
      {"/events.json", "kinds=link", 200, "\"events\":[]"},
      {"/events.csv", "from=later", 400, "from must be"},
      {"/events.csv", "", 200, ";vstup;1;Dveře;zap;hlášení modulu"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(std::string(row.Path) + "?" + row.Query);
    const TWebResponse r = d.Get(row.Path, row.Query);
    EXPECT_EQ(r.Status, row.Status) << r.Body;
    EXPECT_NE(r.Body.find(row.Contains), std::string::npos) << r.Body;
  }
  const TWebResponse csv = d.Get("/history.csv", "from=1719835200000");
  EXPECT_EQ(csv.ContentType, "text/csv; charset=utf-8");
  // The stamp in the file name is the start of the range: from is 12:00 UTC, while the pinned
  // clock already stands at 12:01.
  EXPECT_EQ(Header(csv, "Content-Disposition"), "attachment; filename=\"tarvofx-history-tarvo-0012-0345-20240701-1200.csv\"");
  EXPECT_EQ(Header(d.Get("/history.json"), "Cache-Control"), "no-store");
  d.Language = 'e';
  EXPECT_NE(d.Get("/events.csv").Body.find(",input,1,Dveře,on,reported"), std::string::npos);
}

TEST(HistoryDocuments, AHistoryThatIsOffSaysWhy) {
  // No store is opened, so both documents must manage with the status alone: JSON still answers
  // 200 with a null module, CSV refuses with 503 and the message in the current language.
  TDocuments d(false);
  const TWebResponse json = d.Get("/history.json");
  EXPECT_EQ(json.Status, 200);
  EXPECT_NE(json.Body.find("{\"status\":\"off\",\"message\":\"Historie je vypnutá\",\"module\":null"), std::string::npos)
      << json.Body;
  d.Language = 'e';
  const TWebResponse csv = d.Get("/events.csv");
  EXPECT_EQ(csv.Status, 503);
  EXPECT_EQ(csv.Body, "History is off\n");
}

TEST(HistoryDocuments, TheModulesTemperatureLimits) {
  auto p = MakePicture(12, 345, 0, 3, T0);
  // The picture's configuration is replaced by an editable copy, and the same object is then
  // shared with the picture. That is why the change to Enabled near the end takes effect without
  // assigning it again.
  auto c = std::make_shared<tarvo::core::DM_TConfigurationData>(*p->Configuration);
  c->Outputs[0].Thermostat.Bit7 = true;  // a thermostat output: its two limits in either order
  // Limits are held in tenths of a degree: 225 and 200 become 22.5 and 20.0. The larger one is
  // given first, and the result must still have the lower as Low.
  c->Outputs[0].Thermostat.Limit1 = 225;
  c->Outputs[0].Thermostat.Limit2 = 200;
  c->Outputs[1].Thermostat.Bit7 = true;  // a pulse output is no thermostat
  c->Outputs[1].PulseMode = true;
  c->Thermometers[0].Enabled = 1;
  c->Thermometers[0].Low = -50;
  c->Thermometers[0].High = 305;
  p->Configuration = c;
  const std::vector<TTemperatureLimit> limits = TemperatureLimits(*p);
  // Two and not three: the second output has the thermostat bit as well, but its pulse mode rules
  // it out.
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].Kind, "thermostat");
  EXPECT_EQ(limits[0].Output, 1);
  EXPECT_EQ(limits[0].Name, "Output 1");
  EXPECT_DOUBLE_EQ(limits[0].Low, 20.0);
  EXPECT_DOUBLE_EQ(limits[0].High, 22.5);
  EXPECT_EQ(limits[1].Kind, "alarm");
  EXPECT_DOUBLE_EQ(limits[1].Low, -5.0);
  EXPECT_DOUBLE_EQ(limits[1].High, 30.5);
  c->Thermometers[0].Enabled = 0;
  // The thermostat's limits remain when the alarm is switched off.
  EXPECT_EQ(TemperatureLimits(*p).size(), 1u) << "limits not watched are not drawn";
}

TEST(HistoryDocuments, TheChartLibraryByItsFixedNamesOnly) {
  TScratchFolder folder;
  // Just this one file is created, so the style sheet requested below is missing on disk.
  std::ofstream(folder.File("dygraph.min.js")) << "/* the library */";
  std::map<std::string, tarvo::web::TWebContext::TDocumentProvider> documents;
  RegisterChartLibrary(documents, folder.Path.string());
  // The paths are registered whether or not their files exist; a missing file shows up on request,
  // as a 404 that names the package to install.
  EXPECT_EQ(documents.size(), 4u);
  TWebRequest r;
  r.Method = "GET";
  const TWebResponse js = documents.at("/javascript/dygraphs/dygraph.min.js")(r);
  EXPECT_EQ(js.Status, 200);
  EXPECT_EQ(js.Body, "/* the library */");
  EXPECT_EQ(js.ContentType, "application/x-javascript");
  const TWebResponse css = documents.at("/javascript/dygraphs/dygraph.min.css")(r);
  EXPECT_EQ(css.Status, 404);
  EXPECT_NE(css.Body.find("libjs-dygraphs"), std::string::npos);
  // Debian's package, as the program serves it by default.
  std::map<std::string, tarvo::web::TWebContext::TDocumentProvider> debian;
  RegisterChartLibrary(debian);
  // Checked only where the package is installed, so the test also passes on a machine without it.
  if (std::ifstream(std::string(DygraphsFolder) + "/dygraph.min.js")) {
    const TWebResponse real = debian.at("/javascript/dygraphs/dygraph.min.js")(r);
    EXPECT_EQ(real.Status, 200);
    EXPECT_NE(real.Body.find("Dygraph"), std::string::npos);
  }
}
