// What the documents answer from a store: the points of long ranges from the rollups
// equal those from every sample, the value in force at the start, the module chosen,
// and the event list merged in time order within its limit.
#include "history/query/uHistoryAnswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>

using namespace tarvo::history;

namespace tarvo::history {
// Readable points in a failure's message.
void PrintTo(const TPoint& p, std::ostream* os) { *os << "{" << p.TimeMs << " " << p.Min << " " << p.Max << " " << p.Last << "}"; }
}  // namespace tarvo::history

namespace {

constexpr std::int64_t T0 = 1719835200000;
constexpr std::int64_t Day = 86400000;

struct TFixture {
  TFixture() {
    TStoreError error;
    Store = THistoryStore::Open(THistoryStore::Memory, error);
    EXPECT_TRUE(Store) << error.Detail;
    EXPECT_TRUE(Store->FindOrAddModule("tarvo-0012-0345", T0, ModuleA, error));
    EXPECT_TRUE(Store->FindOrAddModule("tarvo-0012-0999", T0, ModuleB, error));
  }
  TSeriesRecord Series(std::int64_t module, TSeriesKey key, const std::string& label = "") {
    TSeriesRecord s;
    TStoreError error;
    EXPECT_TRUE(Store->FindOrAddSeries(module, key, label, "", true, s, error));
    return s;
  }
  void Write(TStoreBatch& batch) {
    TStoreError error;
    ASSERT_TRUE(Store->Write(batch, error)) << error.Detail;
    batch.Clear();
  }
  std::unique_ptr<THistoryStore> Store;
  std::int64_t ModuleA = 0, ModuleB = 0;
};

THistoryParams Range(std::int64_t from, std::int64_t to, int points) {
  THistoryParams p;
  p.FromMs = from;
  p.ToMs = to;
  p.Points = points;
  p.Limit = 1000;
  return p;
}

}  // namespace

TEST(HistoryAnswer, LongRangesFromTheRollupsEqualEverySample) {
  TFixture f;
  const TSeriesRecord counter = f.Series(f.ModuleA, {TSeriesKind::Counter, 1});
  const TSeriesRecord door = f.Series(f.ModuleA, {TSeriesKind::Input, 1}, "Door");
  // Three days of irregular samples: a counter that also falls now and then, a door.
  TStoreBatch batch;
  std::vector<std::pair<std::int64_t, double>> counts, doors;
  std::uint32_t seed = 7;
  double value = 0;
  for (std::int64_t t = T0; t < T0 + 3 * Day;) {
    seed = seed * 1103515245 + 12345;
    t += 1 + seed % 40000;
    value = seed % 97 == 0 ? 0 : value + seed % 5;
    counts.emplace_back(t, value);
    batch.Samples.push_back({counter.Id, {t, value, TChangeCause::None}, TSeriesKind::Counter});
    if (seed % 7 == 0) {
      doors.emplace_back(t, doors.size() % 2 ? 0.0 : 1.0);
      batch.Samples.push_back({door.Id, {t, doors.back().second, TChangeCause::Polled}, TSeriesKind::Input});
    }
  }
  f.Write(batch);
  for (const auto& [from, to, points] : {std::tuple{T0 + 12345, T0 + 3 * Day - 999, 200},
                                         std::tuple{T0 - Day, T0 + 2 * Day, 70}, std::tuple{T0, T0 + Day, 1000}}) {
    SCOPED_TRACE(points);
    THistoryAnswer answer;
    TStoreError error;
    THistoryParams params = Range(from, to, points);
    params.AllSeries = false;
    params.Series = {counter.Key, door.Key};
    ASSERT_TRUE(BuildHistoryAnswer(*f.Store, params, "tarvo-0012-0345", answer, error)) << error.Detail;
    ASSERT_EQ(answer.Series.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const auto grid = ChooseRollupGrid(from, to, points, RollupLevelsOf(i == 0 ? TSeriesKind::Counter : TSeriesKind::Input));
      // What every sample gives: each its own point while they are few, else the grid's buckets.
      const auto& samples = i == 0 ? counts : doors;
      const auto inRange = std::count_if(samples.begin(), samples.end(), [&](const auto& x) { return x.first >= from && x.first < to; });
      TBucketReducer plain(from, to, points);
      std::optional<TGridReducer> onGrid;
      if (grid) onGrid.emplace(from, to, *grid);
      for (const auto& [t, v] : samples) {
        if (onGrid) onGrid->Add(t, v, v, v, 1);
        plain.Add(t, v);
      }
      const bool few = inRange <= points;
      const TReducedSeries e = few || !onGrid ? plain.Finish() : onGrid->Finish();
      EXPECT_EQ(answer.Series[i].Data.Points, e.Points) << answer.Series[i].Series.Label;
      EXPECT_EQ(answer.Series[i].Data.Samples, static_cast<std::size_t>(inRange));
      EXPECT_EQ(answer.Series[i].Data.BucketMs, e.BucketMs);
      if (i == 0) {
        EXPECT_FALSE(few) << "the counter's range has more samples than points";
      }
    }
  }
}

TEST(HistoryAnswer, TheValueInForceAndTheModuleChosen) {
  TFixture f;
  const TSeriesRecord a = f.Series(f.ModuleA, {TSeriesKind::Output, 1});
  const TSeriesRecord b = f.Series(f.ModuleB, {TSeriesKind::Output, 1});
  TStoreBatch batch;
  batch.Samples = {{a.Id, {T0, 1, TChangeCause::Command}}, {a.Id, {T0 + 5000, 0, TChangeCause::Polled}},
                   {b.Id, {T0 + 100, 1, TChangeCause::Polled}}};
  batch.ModulesSeen = {{f.ModuleB, T0 + 100}};
  f.Write(batch);
  THistoryAnswer answer;
  TStoreError error;
  // Not asked for a module, none recorded now: the one seen last.
  ASSERT_TRUE(BuildHistoryAnswer(*f.Store, Range(T0 + 1000, T0 + 2000, 10), "", answer, error));
  EXPECT_EQ(answer.Module.Ident, "tarvo-0012-0999");
  // The module being recorded; a series asked for that the file does not have is empty.
  THistoryParams params = Range(T0 + 1000, T0 + 9000, 10);
  params.AllSeries = false;
  params.Series = {{TSeriesKind::Output, 1}, {TSeriesKind::Counter, 9}};
  ASSERT_TRUE(BuildHistoryAnswer(*f.Store, params, "tarvo-0012-0345", answer, error));
  EXPECT_EQ(answer.Module.Ident, "tarvo-0012-0345");
  ASSERT_EQ(answer.Series.size(), 2u);
  ASSERT_TRUE(answer.Series[0].Before);
  EXPECT_EQ(*answer.Series[0].Before, (TSampleRecord{T0, 1, TChangeCause::Command}));
  EXPECT_EQ(answer.Series[0].Data.Points, (std::vector<TPoint>{{T0 + 5000, 0, 0, 0}}));
  EXPECT_EQ(answer.Series[1].Series.Id, 0);
  EXPECT_TRUE(answer.Series[1].Data.Points.empty());
  // A module asked for by name that the file has never seen.
  params.Module = "tarvo-0001-0001";
  ASSERT_TRUE(BuildHistoryAnswer(*f.Store, params, "tarvo-0012-0345", answer, error));
  EXPECT_FALSE(answer.HasModule);
}

TEST(HistoryAnswer, EventsInTimeOrderWithinTheLimit) {
  TFixture f;
  const TSeriesRecord in1 = f.Series(f.ModuleA, {TSeriesKind::Input, 1}, "Door");
  const TSeriesRecord out2 = f.Series(f.ModuleA, {TSeriesKind::Output, 2}, "Light");
  const TSeriesRecord other = f.Series(f.ModuleB, {TSeriesKind::Input, 1}, "Gate");
  TStoreBatch batch;
  // Spread over three days, so that the list is read in several windows.
  for (int i = 0; i < 30; ++i) {
    const std::int64_t t = T0 + i * (Day / 10);
    batch.Samples.push_back({in1.Id, {t, i % 2 * 1.0, TChangeCause::Polled}});
    if (i % 3 == 0) batch.Samples.push_back({out2.Id, {t + 1, 1, TChangeCause::Command}});
    if (i % 10 == 0) batch.Events.push_back({f.ModuleA, {t + 2, TEventKind::Link, 0, "lost", "no answer", ""}});
    batch.Samples.push_back({other.Id, {t, 1, TChangeCause::Polled}});
  }
  batch.Events.push_back({f.ModuleA, {T0 + 7, TEventKind::Command, 2, "done", "web", "type=s&id=2"}});
  f.Write(batch);
  TEventList list;
  TStoreError error;
  THistoryParams all = Range(T0, T0 + 3 * Day, 10);
  ASSERT_TRUE(BuildEventList(*f.Store, all, "tarvo-0012-0345", false, list, error));
  EXPECT_EQ(list.Lines.size(), 30u + 10 + 3 + 1);
  EXPECT_FALSE(list.Truncated);
  for (std::size_t i = 1; i < list.Lines.size(); ++i) EXPECT_LE(list.Lines[i - 1].TimeMs, list.Lines[i].TimeMs);
  for (const TEventLine& l : list.Lines) EXPECT_NE(l.Name, "Gate") << "another module's events stay out";
  EXPECT_EQ(list.Lines[0].Name, "Door");
  EXPECT_EQ(list.Lines[1].Kind, TEventKind::Output);
  EXPECT_EQ(list.Lines[1].State, "on");
  EXPECT_EQ(list.Lines[1].Cause, "command");
  EXPECT_EQ(list.Lines[2].Kind, TEventKind::Link);
  EXPECT_EQ(list.Lines[3].Name, "type=s&id=2");
  // The newest first, limited, and of the kinds asked for.
  THistoryParams some = all;
  some.Limit = 5;
  some.Kinds = {TEventKind::Output, TEventKind::Link};
  ASSERT_TRUE(BuildEventList(*f.Store, some, "tarvo-0012-0345", true, list, error));
  ASSERT_EQ(list.Lines.size(), 5u);
  EXPECT_TRUE(list.Truncated);
  EXPECT_EQ(list.Lines[0].TimeMs, T0 + 27 * (Day / 10) + 1);
  for (std::size_t i = 1; i < list.Lines.size(); ++i) EXPECT_GE(list.Lines[i - 1].TimeMs, list.Lines[i].TimeMs);
  for (const TEventLine& l : list.Lines) EXPECT_TRUE(l.Kind == TEventKind::Output || l.Kind == TEventKind::Link);
  // Exactly as many as the limit: nothing more, so not truncated.
  some.Limit = 10 + 3;
  ASSERT_TRUE(BuildEventList(*f.Store, some, "tarvo-0012-0345", true, list, error));
  EXPECT_EQ(list.Lines.size(), 13u);
  EXPECT_FALSE(list.Truncated);
}
