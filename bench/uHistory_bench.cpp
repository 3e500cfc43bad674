// The history's costs: the recorder per input/output change and per value sample (CPU
// of the whole program, through the feed, the tracker and SQLite), the bytes on disk
// per day for an 8/8 module with a change a second, and /history.json over a week of
// 10-second samples (60 480 per series) with its ratio to the 50 ms target.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench/uBenchReport.h"
#include "history/query/uHistoryDocuments.h"
#include "history/record/uHistoryRecorder.h"
#include "history/record/uHistoryWriter.h"

using namespace tarvo::history;
using tarvo::core::TModuleEvent;
using tarvo::core::TModuleEventType;
using tarvo::core::TModuleFeed;
using tarvo::core::TModulePicture;

namespace {

// Feeds synthetic module pictures and events into the history code and reports CPU time, file size
// or answer time. The data takes one of three routes into a scratch SQLite file: through the feed
// and a recorder with its own thread, through a tracker and writer driven directly on the calling
// thread, or as one ready-made batch for the query measurement. On the first two routes an
// "online" link event goes ahead of the first picture, and later states are built as small changes
// to that picture. The scratch folder has to outlive the stores opened in it.
constexpr std::int64_t Day = 86400000;

// Sums the CPU time of all threads in the process, so work done on the recorder's thread is
// counted too; 2 s and 500 000 ns give 2 000 500 us.
double ProcessCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A scratch file of the benchmark's own, removed afterwards.
struct TScratch {
  // The process id and the name keep parallel runs and the benchmarks of one run apart; a folder
  // left by an earlier process with the same id is emptied first.
  explicit TScratch(const char* name)
      : Folder(std::filesystem::temp_directory_path() / ("tarvofx-bench-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
  }
  ~TScratch() { std::filesystem::remove_all(Folder); }
  std::string File() const { return (Folder / "history.sqlite").string(); }
  std::filesystem::path Folder;
};

// Turns a failed open into an exception, so callers can use the result without a null check.
std::shared_ptr<THistoryStore> Open(const std::string& file) {
  TStoreError error;
  std::shared_ptr<THistoryStore> store = THistoryStore::Open(file, error);
  if (!store) throw std::runtime_error(error.Detail);
  return store;
}

// An 8/8 module with a thermometer, every value current.
std::shared_ptr<TModulePicture> Picture(std::int64_t timeMs) {
  auto p = std::make_shared<TModulePicture>();
  p->Sequence = 1;
  p->TimeMs = timeMs;
  p->Valid = true;
  p->Info.Valid = true;
  p->Info.ProductNumber = 12;
  p->Info.SerialNumber = 345;
  auto c = std::make_shared<tarvo::core::DM_TConfigurationData>();
  c->Valid = true;
  for (int i = 0; i < 8; ++i) {
    c->Inputs.push_back({});
    c->Inputs.back().Name = "Input " + std::to_string(i + 1);
    c->Outputs.push_back({});
    c->Outputs.back().Name = "Output " + std::to_string(i + 1);
  }
  c->Thermometers.push_back({});
  // Pictures copied from this one share this configuration object, so it must not be changed
  // afterwards.
  p->Configuration = c;
  p->Inputs.assign(8, false);
  p->Outputs.assign(8, false);
  p->Counters.assign(8, 0);
  p->Temperature = 21.5;
  p->InputErrors = p->OutputErrors = p->CounterErrors = p->TemperatureErrors = 0;
  return p;
}

// The row count is a running total since the recorder started, not an increment. Gives up with
// false after 30 s; the else belongs to the inner if, so the thread sleeps 200 us between looks.
bool WaitWritten(const THistoryRecorder& recorder, std::uint64_t rows) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorder.Written() < rows)
    if (std::chrono::steady_clock::now() > end) return false;
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  return true;
}

// Counts the calling thread only, which fits the benchmarks that run the tracker and the writer
// directly, without a recorder thread.
double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Input changes through the feed, the recorder's thread and SQLite into the file, 2000
// at once (one transaction): the CPU of the whole program per change.
void BM_RecorderBurstPerChange(benchmark::State& state) {
  TScratch scratch("burst");
  TModuleFeed feed;
  THistoryRecorder recorder(feed, Open(scratch.File()), {}, {});
  recorder.Start();
  feed.PublishLink("online");
  feed.PublishPicture(Picture(TModuleFeed::NowMs()));
  // Waits for the first states of 8 inputs and 8 outputs, so that writing them is not charged to
  // the measured changes.
  if (!WaitWritten(recorder, 16)) return state.SkipWithError("no first states");
  std::uint64_t rows = recorder.Written();
  std::vector<bool> inputs(8, false);
  int n = 0;
  double cpu = 0;
  std::int64_t changes = 0;
  for (auto _ : state) {
    const double c0 = ProcessCpuUs();
    // The count n runs on across iterations and each step flips one input's remembered state, so
    // every publish is a real change; a burst flips each input 250 times. The wait below relies on
    // this, as it expects 2000 more rows.
    for (int i = 0; i < 2000; ++i, ++n) {
      const int index = n % 8;
      inputs[index] = !inputs[index];
      feed.PublishIo(0, index, inputs[index], 3, tarvo::core::TIoCause::Polled);
    }
    rows += 2000;
    if (!WaitWritten(recorder, rows)) return state.SkipWithError("changes not written");
    // Read only once the rows are written, so the recorder thread's share falls inside the
    // interval.
    cpu += ProcessCpuUs() - c0;
    changes += 2000;
  }
  recorder.Stop();
  state.counters["cpu_us_per_change"] = cpu / static_cast<double>(changes);
  state.SetItemsProcessed(changes);
}
// Real time decides the number of iterations, because this thread mostly sleeps while the
// recorder's thread works and its own CPU time would say little.
BENCHMARK(BM_RecorderBurstPerChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The recorder's work on its own thread for one change or one picture of changed
// values, each written in a transaction of its own as they come in practice (a change
// a second): the tracker, the writer and SQLite, CPU of this thread.
struct TWriterPath {
  // Members are initialised in the order of their declaration, so the store and the writer exist
  // before the tracker's callback can use them. The callback captures this, so the object must
  // stay where it was built.
  explicit TWriterPath(const char* name) : Scratch(name), Store(Open(Scratch.File())), Writer(Store),
      Tracker([this](const std::string& ident) {
        TLastValues last;
        Writer.LastValues(ident, last, Error);
        return last;
      }, Timing()) {
    TModuleEvent link;
    link.Type = TModuleEventType::Link;
    link.TimeMs = Now;
    link.Link = "online";
    // Bypasses Handle, so nothing is committed yet; rows this event yields go out with the first
    // picture.
    Tracker.Handle(link, Now, Rows);
    Publish(Picture(Now));
  }
  static TTrackerTiming Timing() {
    TTrackerTiming t;
    t.MinSampleMs = 0;  // every value kept
    return t;
  }
  void Publish(std::shared_ptr<TModulePicture> p) {
    // Kept before the pointer is moved into the event, because Next copies from it.
    Last = p;
    TModuleEvent e;
    e.Type = TModuleEventType::Picture;
    e.TimeMs = p->TimeMs;
    e.Picture = std::move(p);
    Handle(e);
  }
  // Now must already stand at the event's time, since both tracker calls use it. Committing here
  // gives each event its own transaction, and a failed write throws and ends the run.
  void Handle(const TModuleEvent& e) {
    Tracker.Handle(e, Now, Rows);
    Tracker.Tick(Now, Rows);
    if (!Writer.Add(Rows, Error) || !Writer.Commit(Error)) throw std::runtime_error(Error.Detail);
  }
  // Moves the clock on by a second and returns a changeable copy of the last published picture.
  // Last stays as it is until Publish, so two calls without one in between give the same sequence
  // number twice.
  std::shared_ptr<TModulePicture> Next() {
    Now += 1000;
    auto n = std::make_shared<TModulePicture>(*Last);
    n->Sequence = Last->Sequence + 1;
    n->TimeMs = Now;
    return n;
  }
  // Declared first and so destroyed last: the folder is removed after the store and the writer are
  // gone.
  TScratch Scratch;
  std::shared_ptr<THistoryStore> Store;
  THistoryWriter Writer;
  TStoreError Error;
  THistoryTracker Tracker;
  TTrackedRows Rows;
  std::shared_ptr<TModulePicture> Last;
  std::int64_t Now = 1719835200000;
};

void BM_RecorderPerChange(benchmark::State& state) {
  TWriterPath path("change");
  int n = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpuUs();
    path.Now += 1000;
    TModuleEvent e;
    e.Type = TModuleEventType::Io;
    e.TimeMs = path.Now;
    e.Index = n % 8;
    // Events 0 to 7 switch the inputs on one after another and 8 to 15 switch them off again, so
    // each differs from the state before it.
    e.State = (n / 8) % 2 == 0;
    ++n;
    path.Handle(e);
    cpu += ThreadCpuUs() - c0;
  }
  state.counters["cpu_us_per_change"] = cpu / static_cast<double>(n);
}
BENCHMARK(BM_RecorderPerChange)->Unit(benchmark::kMicrosecond);

void BM_RecorderPerSample(benchmark::State& state) {
  TWriterPath path("sample");
  double cpu = 0;
  std::int64_t samples = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpuUs();
    auto next = path.Next();
    for (auto& c : next->Counters) ++c;
    next->Temperature += 0.1;
    path.Publish(next);
    cpu += ThreadCpuUs() - c0;
    // Eight counters and one temperature change in every picture.
    samples += 9;
  }
  state.counters["cpu_us_per_sample"] = cpu / static_cast<double>(samples);
}
BENCHMARK(BM_RecorderPerSample)->Unit(benchmark::kMicrosecond);

// A day of an 8/8 module with a change a second (inputs and outputs taking turns, each
// input's counter counting its rising edges, the temperature moving every 10 s), as
// the tracker keeps it and the writer commits it every second: the file's size.
void BM_BytesPerDay(benchmark::State& state) {
  for (auto _ : state) {
    TScratch scratch("day");
    auto store = Open(scratch.File());
    THistoryWriter writer(store);
    TStoreError error;
    // Passes no timing, so the tracker's default sampling rules decide what is kept, unlike in
    // TWriterPath.
    THistoryTracker tracker([&](const std::string& ident) {
      TLastValues last;
      writer.LastValues(ident, last, error);
      return last;
    });
    TTrackedRows rows;
    const std::int64_t t0 = 1719835200000;
    auto p = Picture(t0);
    TModuleEvent link;
    link.Type = TModuleEventType::Link;
    link.TimeMs = t0;
    link.Link = "online";
    tracker.Handle(link, t0, rows);
    for (int second = 0; second < 86400; ++second) {
      const std::int64_t t = t0 + second * 1000ll;
      // A fresh copy each second, since the previous picture has already been handed out in an
      // event.
      auto next = std::make_shared<TModulePicture>(*p);
      next->Sequence = p->Sequence + 1;
      next->TimeMs = t;
      // Seconds 0 and 1 flip input 0 and output 0, seconds 2 and 3 the next pair, and second 16
      // returns to the first. An input therefore rises every 32 s, 2700 times a day, and its
      // counter moves only then.
      const int index = (second / 2) % 8;
      if (second % 2 == 0) {
        next->Inputs[index] = !next->Inputs[index];
        if (next->Inputs[index]) ++next->Counters[index];
      } else {
        next->Outputs[index] = !next->Outputs[index];
      }
      // Climbs by 0.1 every 10 s from 21.0 to 22.9, then starts again at second 200.
      if (second % 10 == 0) next->Temperature = 21.0 + (second / 10 % 20) / 10.0;
      p = next;
      TModuleEvent e;
      e.Type = TModuleEventType::Picture;
      e.TimeMs = t;
      e.Picture = next;
      tracker.Handle(e, t, rows);
      tracker.Tick(t, rows);
      if (!writer.Add(rows, error) || !writer.Commit(error)) return state.SkipWithError(error.Detail.c_str());
    }
    // Rows the tracker still holds at the end of the day are collected and committed before
    // anything is measured.
    tracker.Stop(t0 + Day, rows);
    writer.Add(rows, error);
    writer.Commit(error);
    TRetentionResult checkpoint;
    // The sizes below are read after this call, so they describe the store once retention has run.
    store->ApplyRetention(t0 + Day, 90, 1ll << 40, checkpoint, error);
    state.counters["rows_per_day"] = static_cast<double>(writer.Written());
    state.counters["db_bytes_per_day"] = static_cast<double>(store->SizeBytes());
    state.counters["bytes_per_row"] = static_cast<double>(store->SizeBytes()) / static_cast<double>(writer.Written());
    struct stat wal {};
    // Reported apart from the store's own size figure; a missing -wal file counts as 0.
    state.counters["wal_bytes"] = ::stat((scratch.File() + "-wal").c_str(), &wal) == 0 ? static_cast<double>(wal.st_size) : 0;
  }
}
BENCHMARK(BM_BytesPerDay)->Iterations(1)->Unit(benchmark::kMillisecond);

// /history.json for a week of 10-second samples: eight counters and the temperature
// (60 480 samples each) and an input changing every minute (10 080 changes), 1200 points.
void BM_HistoryJsonWeek(benchmark::State& state) {
  TScratch scratch("week");
  auto store = Open(scratch.File());
  const std::int64_t now = TModuleFeed::NowMs(), from = now - 7 * Day;
  TStoreError error;
  std::int64_t module = 0;
  store->FindOrAddModule("tarvo-0012-0345", from, module, error);
  TStoreBatch batch;
  for (int k = 0; k < 9; ++k) {
    TSeriesRecord s;
    const TSeriesKey key = k < 8 ? TSeriesKey{TSeriesKind::Counter, k + 1} : TSeriesKey{TSeriesKind::Temperature, 1};
    store->FindOrAddSeries(module, key, "", k < 8 ? "" : "C", true, s, error);
    // 60 480 steps of 10 s fill exactly seven days, the last sample lying 10 s before now. Counter
    // 1 grows by 1 a sample and counter 8 by 8; the temperature climbs from 20 to just under 30
    // and repeats every 360 samples, which is an hour.
    for (int i = 0; i < 60480; ++i)
      batch.Samples.push_back({s.Id, {from + i * 10000ll, k < 8 ? i * (k + 1.0) : 20.0 + i % 360 / 36.0, TChangeCause::None}});
  }
  TSeriesRecord in1;
  store->FindOrAddSeries(module, {TSeriesKind::Input, 1}, "Door", "", true, in1, error);
  // The extra 5 ms keeps the input's changes off the timestamps of the other samples.
  for (int i = 0; i < 10080; ++i) batch.Samples.push_back({in1.Id, {from + i * 60000ll + 5, i % 2 * 1.0, TChangeCause::Polled}});
  if (!store->Write(batch, error)) return state.SkipWithError(error.Detail.c_str());
  auto source = std::make_shared<THistorySource>();
  source->Readers = THistoryReaders::ForFile(scratch.File(), 4);
  // A fixed status stands in for a running recorder, which this benchmark does not start.
  source->Status = [](char) { return THistoryStatus{"recording", ""}; };
  std::map<std::string, tarvo::web::TWebContext::TDocumentProvider> documents;
  RegisterHistoryDocuments(documents, source);
  tarvo::web::TWebRequest request;
  request.Method = "GET";
  request.Query = "from=" + std::to_string(from) + "&to=" + std::to_string(now) + "&points=1200";
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Calls the registered handler directly, so the time covers the query and building the answer
    // but no HTTP transfer.
    const tarvo::web::TWebResponse r = documents["/history.json"](request);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.Status != 200) return state.SkipWithError(r.Body.c_str());
    bytes = r.Body.size();
  }
  ReportLatency(state, ms);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  // Has to follow ReportLatency, since it reads the median from the counters; 25 ms would give
  // 0.5, and anything above 1 misses the target.
  state.counters["median_to_target"] = state.counters["median_ms"] / 50.0;
}
BENCHMARK(BM_HistoryJsonWeek)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
