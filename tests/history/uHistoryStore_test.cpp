// The history file: what is written is there after reopening (also for the sqlite3
// tool), modules never mix, retention by age and by size, and files that cannot be
// used say why.
#include "history/store/uHistoryStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "tests/history/HistoryTestSupport.h"

using namespace tarvo::history;

namespace {

constexpr std::int64_t Day = 86400000;
constexpr std::int64_t T0 = 1719835200000;
constexpr std::int64_t Forever = std::numeric_limits<std::int64_t>::max();

// Reads the whole series, oldest first. The check is EXPECT_TRUE since a function that returns a
// value cannot use the fatal ASSERT form.
std::vector<TSampleRecord> All(THistoryStore& store, std::int64_t series) {
  std::vector<TSampleRecord> out;
  TStoreError error;
  EXPECT_TRUE(store.VisitSamples(series, 0, Forever, false, [&](const TSampleRecord& s) {
    out.push_back(s);
    return true;
  }, error)) << error.Detail;
  return out;
}

}  // namespace

TEST(HistoryStore, WhatIsWrittenIsThereAfterReopeningAndModulesStayApart) {
  TScratchFolder folder;
  const std::string file = folder.File("state/tarvofx/history.sqlite");  // the folder is made
  TStoreError error;
  std::int64_t a = 0, b = 0;
  TSeriesRecord aIn1, bIn1, aTemp;
  {
    // The block closes the store, so what is checked after it comes from the reopened file and not
    // from this connection.
    auto store = THistoryStore::Open(file, error);
    ASSERT_TRUE(store) << error.Detail;
    ASSERT_TRUE(store->FindOrAddModule("tarvo-0012-0345", T0, a, error));
    ASSERT_TRUE(store->FindOrAddModule("tarvo-0012-0999", T0, b, error));
    EXPECT_NE(a, b);
    ASSERT_TRUE(store->FindOrAddSeries(a, {TSeriesKind::Input, 1}, "Dveře", "", true, aIn1, error));
    ASSERT_TRUE(store->FindOrAddSeries(b, {TSeriesKind::Input, 1}, "Brána", "", true, bIn1, error));
    ASSERT_TRUE(store->FindOrAddSeries(a, {TSeriesKind::Temperature, 1}, "", "C", true, aTemp, error));
    EXPECT_NE(aIn1.Id, bIn1.Id) << "the same input of two modules is two series";
    TStoreBatch batch;
    batch.Samples = {{aIn1.Id, {T0 + 1, 1, TChangeCause::Reported}},
                     {aIn1.Id, {T0 + 2, 0, TChangeCause::Command}},
                     {bIn1.Id, {T0 + 3, 1, TChangeCause::Polled}},
                     {aTemp.Id, {T0 + 4, 21.5, TChangeCause::None}}};
    batch.Events = {{a, {T0 + 5, TEventKind::Link, 0, "lost", "no answer", ""}},
                    {a, {T0 + 6, TEventKind::Command, 2, "done", "web", "type=s&id=2"}}};
    // Only a is marked as seen again, at T0 + 6, while b stays at T0; the module list checked
    // below therefore has a first.
    batch.ModulesSeen = {{a, T0 + 6}};
    ASSERT_TRUE(store->Write(batch, error)) << error.Detail;
  }
  auto store = THistoryStore::Open(file, error);
  ASSERT_TRUE(store) << error.Detail;
  std::int64_t again = 0;
  ASSERT_TRUE(store->FindOrAddModule("tarvo-0012-0345", T0 + 100, again, error));
  EXPECT_EQ(again, a) << "a restart continues the same module";
  TSeriesRecord in1;
  ASSERT_TRUE(store->FindOrAddSeries(a, {TSeriesKind::Input, 1}, "other", "", true, in1, error));
  EXPECT_EQ(in1.Id, aIn1.Id);
  EXPECT_EQ(in1.Label, "Dveře") << "finding a series leaves it as it is";
  EXPECT_EQ(All(*store, aIn1.Id), (std::vector<TSampleRecord>{{T0 + 1, 1, TChangeCause::Reported},
                                                              {T0 + 2, 0, TChangeCause::Command}}));
  EXPECT_EQ(All(*store, bIn1.Id), (std::vector<TSampleRecord>{{T0 + 3, 1, TChangeCause::Polled}}));
  std::vector<TEventRecord> events;
  ASSERT_TRUE(store->VisitEvents(a, 0, Forever, true, [&](const TEventRecord& e) {
    events.push_back(e);
    return true;
  }, error));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Detail, "type=s&id=2") << "newest first";
  EXPECT_EQ(events[1].Cause, "no answer");
  std::vector<TModuleRecord> modules;
  ASSERT_TRUE(store->Modules(modules, error));
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].Ident, "tarvo-0012-0345") << "the module seen last comes first";
  std::optional<TSampleRecord> before;
  // The bound is exclusive: there is a sample at T0 + 2 itself, but the one at T0 + 1 must come
  // back.
  ASSERT_TRUE(store->LastBefore(aIn1.Id, T0 + 2, before, error));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->TimeMs, T0 + 1);
#ifdef TARVO_SQLITE3_EXE
  // The file is an ordinary SQLite database in WAL mode that the sqlite3 tool reads.
  EXPECT_EQ(Sqlite3(file, "PRAGMA journal_mode"), "wal\n");
  // Besides the values this pins the numbers kept in the file: kind 0 is Input, and the causes are
  // 0 for Polled, 1 for Reported and 2 for Command. Renumbering those enums would give existing
  // files another meaning.
  EXPECT_EQ(Sqlite3(file,
                    "SELECT m.ident, s.kind, s.number, x.t, x.value, x.cause FROM sample x JOIN series s ON "
                    "s.id = x.series JOIN module m ON m.id = s.module WHERE s.kind = 0 ORDER BY x.t"),
            "tarvo-0012-0345|0|1|1719835200001|1.0|1\n"
            "tarvo-0012-0345|0|1|1719835200002|0.0|2\n"
            "tarvo-0012-0999|0|1|1719835200003|1.0|0\n");
#endif
}

TEST(HistoryStore, RetentionByAgeKeepsTheValueInForce) {
  auto store = [] {
    TStoreError error;
    return THistoryStore::Open(THistoryStore::Memory, error);
  }();
  ASSERT_TRUE(store);
  TStoreError error;
  std::int64_t m = 0;
  TSeriesRecord door, temp;
  ASSERT_TRUE(store->FindOrAddModule("tarvo-0012-0345", T0, m, error));
  ASSERT_TRUE(store->FindOrAddSeries(m, {TSeriesKind::Input, 1}, "", "", true, door, error));
  ASSERT_TRUE(store->FindOrAddSeries(m, {TSeriesKind::Temperature, 1}, "", "C", true, temp, error));
  TStoreBatch batch;
  for (int day = 0; day < 100; ++day) {
    batch.Samples.push_back({temp.Id, {T0 + day * Day, 20.0 + day % 5, TChangeCause::None}});
    if (day == 3 || day == 5) batch.Samples.push_back({door.Id, {T0 + day * Day, day == 3 ? 1.0 : 0.0, TChangeCause::Polled}});
    batch.Events.push_back({m, {T0 + day * Day, TEventKind::Link, 0, day % 2 ? "online" : "lost", "", ""}});
  }
  ASSERT_TRUE(store->Write(batch, error));
  const std::int64_t now = T0 + 99 * Day;
  TRetentionResult result;
  // The size limit of 2^40 bytes is far more than the data needs, so age alone decides what goes.
  ASSERT_TRUE(store->ApplyRetention(now, 30, 1ll << 40, result, error)) << error.Detail;
  // Days 69..99 stay, and day 68's value, in force at the limit (now - 30 days).
  std::vector<TSampleRecord> temps = All(*store, temp.Id);
  // Days 69 to 99 are 99 - 69 + 1 = 31 samples, and day 68 makes 32.
  ASSERT_EQ(temps.size(), 32u);
  EXPECT_EQ(temps.front().TimeMs, T0 + 68 * Day);
  EXPECT_EQ(temps.back().TimeMs, now);
  // The door has not changed for 94 days: its last state is still known.
  EXPECT_EQ(All(*store, door.Id), (std::vector<TSampleRecord>{{T0 + 5 * Day, 0.0, TChangeCause::Polled}}));
  int events = 0;
  ASSERT_TRUE(store->VisitEvents(m, 0, Forever, false, [&](const TEventRecord& e) {
    EXPECT_GE(e.TimeMs, now - 30 * Day);
    ++events;
    return true;
  }, error));
  // Unlike samples, events leave nothing behind for the state in force: only days 69 to 99 remain,
  // 31 of them, and the other 69 of the hundred go.
  EXPECT_EQ(events, 31);
  EXPECT_EQ(result.DeletedEvents, 69);
  EXPECT_EQ(result.DeletedSamples, 68 + 1);  // the temperatures before day 68, the door's first change
}

TEST(HistoryStore, RetentionBySizeRemovesTheOldestUntilItFits) {
  TScratchFolder folder;
  const std::string file = folder.File("history.sqlite");
  TStoreError error;
  auto store = THistoryStore::Open(file, error);
  ASSERT_TRUE(store) << error.Detail;
  std::int64_t m = 0;
  ASSERT_TRUE(store->FindOrAddModule("tarvo-0012-0345", T0, m, error));
  std::vector<TSeriesRecord> series(8);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(store->FindOrAddSeries(m, {TSeriesKind::Counter, i + 1}, "", "", true, series[i], error));
  // About 4 MB: 8 series of 10-second samples over three days.
  TStoreBatch batch;
  const std::int64_t span = 3 * Day;
  // Three days in steps of 10 seconds are 25920 times, which with 8 series makes 207360 samples,
  // all handed over in one Write().
  for (std::int64_t t = 0; t < span; t += 10000)
    for (const TSeriesRecord& s : series) batch.Samples.push_back({s.Id, {T0 + t, static_cast<double>(t / 1000), TChangeCause::None}});
  ASSERT_TRUE(store->Write(batch, error));
  const std::int64_t before = store->SizeBytes();
  // If the file were small already, the retention below would have nothing to remove and the test
  // would show nothing.
  ASSERT_GT(before, 3 * 1024 * 1024);
  const std::int64_t limit = 1024 * 1024;
  TRetentionResult result;
  // The 90 days are more than the three days of data, so nothing is old enough to go by age and
  // only the size limit is at work.
  ASSERT_TRUE(store->ApplyRetention(T0 + span, 90, limit, result, error)) << error.Detail;
  std::printf("size retention: %lld -> %lld bytes, %lld samples removed\n", static_cast<long long>(result.SizeBefore),
              static_cast<long long>(result.SizeAfter), static_cast<long long>(result.DeletedSamples));
  EXPECT_LE(result.SizeAfter, limit);
  // A store that simply emptied itself would pass the upper limit; this lower one, 256 KB, catches
  // that.
  EXPECT_GT(result.SizeAfter, limit / 4) << "no more than needed goes";
  EXPECT_LE(store->SizeBytes(), limit);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  for (const TSeriesRecord& s : series) {
    const std::vector<TSampleRecord> left = All(*store, s.Id);
    // Fatal, since left[1] is read below and needs at least two samples.
    ASSERT_GT(left.size(), 10u);
    EXPECT_EQ(left.back().TimeMs, T0 + span - 10000) << "the newest stay";
    // Index 1 and not 0, because the first sample may be the much older value in force at the
    // limit. With about 4 MB cut to 1 MB, roughly the last quarter of the span is left, well after
    // its middle.
    EXPECT_GT(left[1].TimeMs, T0 + span / 2) << "the oldest went (but the one value in force at the limit)";
  }
}

TEST(HistoryStore, FilesThatCannotBeUsedSayWhy) {
  TScratchFolder folder;
  TStoreError error;
  // Not a database at all.
  const std::string garbage = folder.File("garbage.sqlite");
  // The unnamed stream is destroyed at the end of this statement, which writes the text out before
  // Open() looks at the file.
  std::ofstream(garbage) << std::string(8192, 'x');
  EXPECT_FALSE(THistoryStore::Open(garbage, error));
  EXPECT_EQ(error.Kind, TStoreFailure::Corrupt) << error.Detail;
  // A database of some other program.
#ifdef TARVO_SQLITE3_EXE
  const std::string other = folder.File("other.sqlite");
  // A sound SQLite file, but without the history tables. The kind is Corrupt here too, so only the
  // detail tells it from a file that is no database.
  Sqlite3(other, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  EXPECT_FALSE(THistoryStore::Open(other, error));
  EXPECT_EQ(error.Kind, TStoreFailure::Corrupt);
  EXPECT_NE(error.Detail.find("no Tarvo FX history file"), std::string::npos) << error.Detail;
#endif
  // Damaged inside: the header and the schema are whole, the tables' pages are not.
  const std::string damaged = folder.File("damaged.sqlite");
  {
    // The store has to be closed before the test deletes its log and writes over its pages, hence
    // the block.
    auto store = THistoryStore::Open(damaged, error);
    ASSERT_TRUE(store);
    std::int64_t m = 0;
    TSeriesRecord s;
    ASSERT_TRUE(store->FindOrAddModule("tarvo-0012-0345", T0, m, error));
    ASSERT_TRUE(store->FindOrAddSeries(m, {TSeriesKind::Input, 1}, "", "", true, s, error));
    TStoreBatch batch;
    for (int i = 0; i < 2000; ++i) batch.Samples.push_back({s.Id, {T0 + i, 1.0 * (i % 2), TChangeCause::Polled}});
    ASSERT_TRUE(store->Write(batch, error));
    TRetentionResult ignored;
    // The result is not looked at; the call is here for the checkpoint. The -wal file is deleted
    // next, and rows that were only in it would be gone.
    ASSERT_TRUE(store->ApplyRetention(T0, 0, 0, ignored, error));  // checkpoints the log into the file
  }
  ::unlink((damaged + "-wal").c_str());
  ::unlink((damaged + "-shm").c_str());
  {
    // Opening with in and out together keeps the contents; out alone would empty the file.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0, std::ios::end);
    const std::streamoff size = f.tellp();
    // Makes sure there are pages past the first two, or the loop below would have little or
    // nothing to damage.
    ASSERT_GT(size, 4 * 4096);
    // Starts at byte 8192, so the first two blocks of 4096 stay as written and the file still
    // begins like a history file.
    for (std::streamoff at = 2 * 4096; at < size; at += 4096) {
      f.seekp(at);
      f << std::string(4096, '\xA5');
    }
  }
  // The damage must be found by Open() itself, before anyone asks for a sample.
  EXPECT_FALSE(THistoryStore::Open(damaged, error));
  EXPECT_EQ(error.Kind, TStoreFailure::Corrupt) << error.Detail;
  // A folder that cannot be created.
  if (::geteuid() != 0) {
    // Left out for root, whom permission bits do not stop. Mode 0500 lets the owner list and enter
    // the folder but not create sub in it.
    const std::string locked = folder.File("locked");
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    EXPECT_FALSE(THistoryStore::Open(locked + "/sub/history.sqlite", error));
    EXPECT_EQ(error.Kind, TStoreFailure::Unwritable);
    EXPECT_NE(error.Detail.find("Permission denied"), std::string::npos) << error.Detail;
    // A file that cannot be written.
    const std::string readOnly = folder.File("readonly.sqlite");
    // Makes a valid history file and closes it at once, so the refusal below comes from the file's
    // mode and not from its contents: Unwritable and not Corrupt.
    ASSERT_TRUE(THistoryStore::Open(readOnly, error));
    ::unlink((readOnly + "-wal").c_str());
    ::unlink((readOnly + "-shm").c_str());
    ASSERT_EQ(::chmod(readOnly.c_str(), 0400), 0);
    EXPECT_FALSE(THistoryStore::Open(readOnly, error));
    EXPECT_EQ(error.Kind, TStoreFailure::Unwritable) << error.Detail;
  }
}
