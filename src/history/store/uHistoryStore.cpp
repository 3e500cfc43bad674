// The history file: schema, writing in batches, retention, and the reads the documents need.
#include "history/store/uHistoryStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "history/store/uSqlite.h"

namespace tarvo::history {

namespace {

constexpr std::int64_t ApplicationId = 0x54465848;  // "TFXH"
constexpr std::int64_t DayMs = 86400000;

// Open refuses a file whose user_version differs from SchemaVersion, so a change here needs a new
// version number. The INTEGER PRIMARY KEY columns are SQLite's row ids, which is why LastInsertId
// gives the id of a new module or series. WITHOUT ROWID stores samples and rollups in key order,
// so a time range of one series is one contiguous scan. The UNIQUE constraints also provide the
// indexes for finding a module by ident and a series by key.
constexpr const char* Schema = R"(
CREATE TABLE module(
  id INTEGER PRIMARY KEY,
  ident TEXT NOT NULL UNIQUE,
  first_ms INTEGER NOT NULL,
  last_ms INTEGER NOT NULL);
CREATE TABLE series(
  id INTEGER PRIMARY KEY,
  module INTEGER NOT NULL REFERENCES module(id),
  kind INTEGER NOT NULL,
  number INTEGER NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  unit TEXT NOT NULL DEFAULT '',
  shown INTEGER NOT NULL DEFAULT 1,
  UNIQUE(module, kind, number));
CREATE TABLE sample(
  series INTEGER NOT NULL,
  t INTEGER NOT NULL,
  value REAL NOT NULL,
  cause INTEGER,
  PRIMARY KEY(series, t)) WITHOUT ROWID;
CREATE TABLE rollup(
  series INTEGER NOT NULL,
  level INTEGER NOT NULL,
  t INTEGER NOT NULL,
  min REAL NOT NULL,
  max REAL NOT NULL,
  last REAL NOT NULL,
  last_t INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(series, level, t)) WITHOUT ROWID;
CREATE TABLE event(
  id INTEGER PRIMARY KEY,
  module INTEGER NOT NULL,
  t INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  number INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT '',
  cause TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '');
CREATE INDEX event_by_time ON event(t);
)";

std::string SystemText(int systemErrno) { return systemErrno != 0 ? std::string(": ") + std::strerror(systemErrno) : ""; }

// The folder of a new file, made private to the user as the XDG state folder should be.
bool MakeFolder(const std::string& path, TStoreError& error) {
  namespace fs = std::filesystem;
  // A bare file name such as "history.db" has no parent: it goes into the current folder and
  // nothing is created.
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return true;
  std::error_code ec;
  // A folder that already exists keeps its permissions; the chmod below is for one created here.
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  if (ec) {
    error = {TStoreFailure::Unwritable, "cannot create the folder " + folder.string() + ": " + ec.message()};
    return false;
  }
  ::chmod(folder.c_str(), 0700);
  return true;
}

}  // namespace

// Sorts SQLite's result codes by what the caller can do about them. Busy is the one kind that
// THistoryWriter::Commit waits out; it passes the others on as failures.
TStoreError StoreErrorOf(const TSqliteFailure& failure) {
  TStoreError e;
  e.Detail = failure.Message + SystemText(failure.SystemErrno);
  switch (failure.Code) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: e.Kind = TStoreFailure::Corrupt; break;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH: e.Kind = TStoreFailure::Unwritable; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: e.Kind = TStoreFailure::Busy; break;
    default: e.Kind = TStoreFailure::Other; break;
  }
  return e;
}

// The SQL of one connection, prepared once and reused, so a statement may be used only under the
// store's lock. AddRollup starts a rollup from one sample or merges into it: with last 5 at time
// 100, a late sample of 7 at time 90 can raise max to 7, but last stays 5, as the older time
// loses. DeleteOld keeps the newest sample under the limit: with samples at 10, 20 and 30 and a
// limit of 25, only 10 goes.
struct THistoryStore::TStatements {
  explicit TStatements(TSqliteDb& db)
      : FindModule(db, "SELECT id FROM module WHERE ident = ?1"),
        AddModule(db, "INSERT INTO module(ident, first_ms, last_ms) VALUES(?1, ?2, ?2)"),
        SeenModule(db, "UPDATE module SET last_ms = max(last_ms, ?2) WHERE id = ?1"),
        FindSeries(db, "SELECT id, label, unit, shown FROM series WHERE module = ?1 AND kind = ?2 AND number = ?3"),
        AddSeries(db, "INSERT INTO series(module, kind, number, label, unit, shown) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"),
        UpdateSeries(db, "UPDATE series SET label = ?2, unit = ?3, shown = ?4 WHERE id = ?1"),
        AddSample(db,
                  "INSERT INTO sample(series, t, value, cause) VALUES(?1, ?2, ?3, ?4) "
                  "ON CONFLICT(series, t) DO UPDATE SET value = excluded.value, cause = excluded.cause"),
        AddRollup(db,
                  "INSERT INTO rollup(series, level, t, min, max, last, last_t, n) VALUES(?1, ?2, ?3, ?4, ?4, ?4, ?5, 1) "
                  "ON CONFLICT(series, level, t) DO UPDATE SET min = min(min, excluded.min), "
                  "max = max(max, excluded.max), "
                  "last = CASE WHEN excluded.last_t >= last_t THEN excluded.last ELSE last END, "
                  "last_t = max(last_t, excluded.last_t), n = n + 1"),
        Rollups(db,
                "SELECT t, min, max, last, n FROM rollup WHERE series = ?1 AND level = ?2 AND t >= ?3 AND t < ?4 "
                "ORDER BY t"),
        DeleteRollups(db, "DELETE FROM rollup WHERE series = ?1 AND level = ?2 AND t < ?3"),
        AddEvent(db,
                 "INSERT INTO event(module, t, kind, number, state, cause, detail) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
        Modules(db, "SELECT id, ident, first_ms, last_ms FROM module ORDER BY last_ms DESC, id DESC"),
        SeriesOf(db, "SELECT id, kind, number, label, unit, shown FROM series WHERE module = ?1 ORDER BY kind, number"),
        AllSeries(db, "SELECT id FROM series"),
        LastBefore(db, "SELECT t, value, cause FROM sample WHERE series = ?1 AND t < ?2 ORDER BY t DESC LIMIT 1"),
        RangeUp(db, "SELECT t, value, cause FROM sample WHERE series = ?1 AND t >= ?2 AND t < ?3 ORDER BY t"),
        RangeDown(db, "SELECT t, value, cause FROM sample WHERE series = ?1 AND t >= ?2 AND t < ?3 ORDER BY t DESC"),
        EventsUp(db,
                 "SELECT t, kind, number, state, cause, detail FROM event WHERE t >= ?2 AND t < ?3 AND module = ?1 "
                 "ORDER BY t, id"),
        EventsDown(db,
                   "SELECT t, kind, number, state, cause, detail FROM event WHERE t >= ?2 AND t < ?3 AND module = ?1 "
                   "ORDER BY t DESC, id DESC"),
        SecondOldest(db, "SELECT t FROM sample WHERE series = ?1 ORDER BY t LIMIT 1 OFFSET 1"),
        // Everything before the newest sample under the limit: that one stays.
        DeleteOld(db,
                  "DELETE FROM sample WHERE series = ?1 AND t < ?2 AND "
                  "t < (SELECT max(t) FROM sample WHERE series = ?1 AND t < ?2)"),
        DeleteEvents(db, "DELETE FROM event WHERE t < ?1") {}

  TSqliteStatement FindModule, AddModule, SeenModule, FindSeries, AddSeries, UpdateSeries, AddSample, AddRollup,
      Rollups, DeleteRollups, AddEvent,
      Modules, SeriesOf, AllSeries, LastBefore, RangeUp, RangeDown, EventsUp, EventsDown, SecondOldest, DeleteOld,
      DeleteEvents;
};

THistoryStore::THistoryStore(std::string path, std::unique_ptr<TSqliteDb> db)
    : FPath(std::move(path)), FDb(std::move(db)) {}

THistoryStore::~THistoryStore() {
  // Statements before the connection they belong to.
  FStatements.reset();
  FDb.reset();
}

// Preparing compiles the SQL against the schema, so the tables must exist by now. Both callers run
// it inside their try block, which turns a TSqliteFailure into their error.
void THistoryStore::Prepare() { FStatements = std::make_unique<TStatements>(*FDb); }

// Runs work under the connection's lock and turns a TSqliteFailure into error and false. The mutex
// is not recursive: work that called a public operation of the same store would deadlock, which is
// why SizeLocked exists beside SizeBytes. On success error is left as it was, so callers go by the
// return value.
bool THistoryStore::Guard(const std::function<void()>& work, TStoreError& error) {
  std::lock_guard<std::mutex> lock(FLock);
  try {
    work();
    return true;
  } catch (const TSqliteFailure& failure) {
    error = StoreErrorOf(failure);
    return false;
  }
}

std::unique_ptr<THistoryStore> THistoryStore::Open(const std::string& path, TStoreError& error) {
  const bool memory = path == Memory;
  if (!memory && !MakeFolder(path, error)) return nullptr;
  try {
    auto db = std::make_unique<TSqliteDb>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // SQLite may open a write-protected file read-only although read-write was asked for, so
    // success alone does not prove that it can be written.
    if (!memory && sqlite3_db_readonly(db->Handle(), "main") == 1) {
      error = {TStoreFailure::Unwritable, "the file is read-only"};
      return nullptr;
    }
    // Wait up to 2 seconds for another connection's lock before giving up with SQLITE_BUSY.
    db->Exec("PRAGMA busy_timeout = 2000");
    // Reading the schema is the first look at the file: a file of something else says so here.
    const std::int64_t tables = db->QueryInt("SELECT count(*) FROM sqlite_master");
    const std::int64_t application = db->QueryInt("PRAGMA application_id");
    const std::int64_t version = db->QueryInt("PRAGMA user_version");
    // Neither tables nor an application id: a new or empty file, which may be set up. auto_vacuum
    // has to be chosen before the first table exists, and the journal mode cannot change to WAL
    // inside a transaction, so both precede it.
    if (tables == 0 && application == 0) {
      // Pages freed by retention go back to the file system.
      db->Exec("PRAGMA auto_vacuum = INCREMENTAL");
      if (!memory) db->Exec("PRAGMA journal_mode = WAL");
      // The tables and both header numbers are committed together. If setup is cut short, the file
      // still has no tables and application id 0, and the next Open starts over.
      TSqliteTransaction create(*db);
      db->Exec(Schema);
      db->Exec("PRAGMA application_id = " + std::to_string(ApplicationId));
      db->Exec("PRAGMA user_version = " + std::to_string(SchemaVersion));
      create.Commit();
    } else if (application != ApplicationId) {
      // Checked before the version, since another program's user_version says nothing about this
      // schema. A file with tables but application id 0 ends here too.
      error = {TStoreFailure::Corrupt, "it is no Tarvo FX history file"};
      return nullptr;
    } else if (version != SchemaVersion) {
      error = {TStoreFailure::Corrupt, "it was written by another version of the program (schema " +
                                           std::to_string(version) + ")"};
      return nullptr;
    }
    if (!memory && db->QueryText("PRAGMA journal_mode = WAL") != "wal") {
      error = {TStoreFailure::Unwritable, "the file cannot be switched to write-ahead logging"};
      return nullptr;
    }
    // WAL with NORMAL: a power cut may lose the last batches, never the file.
    db->Exec("PRAGMA synchronous = NORMAL");
    // After a checkpoint, a log that has grown beyond 4 MiB is cut back to that size when it is
    // reset.
    db->Exec("PRAGMA journal_size_limit = 4194304");
    // A first read of every table, so that damage shows now and not at the first write.
    db->QueryInt("SELECT count(*) FROM module");
    db->QueryInt("SELECT count(*) FROM series");
    // One row is enough here; counting all samples would make opening slower as the file grows.
    db->QueryInt("SELECT count(*) FROM (SELECT 1 FROM sample LIMIT 1)");
    std::unique_ptr<THistoryStore> store(new THistoryStore(path, std::move(db)));
    store->Prepare();
    return store;
  } catch (const TSqliteFailure& failure) {
    error = StoreErrorOf(failure);
    return nullptr;
  }
}

// Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. The application
// id and version are not looked at, so Open must have accepted the file before. Read-write mode
// lets the connection take part in WAL's shared index, though it is meant for reading.
std::unique_ptr<THistoryStore> THistoryStore::OpenReader(const std::string& path, TStoreError& error) {
  try {
    auto db = std::make_unique<TSqliteDb>(path, SQLITE_OPEN_READWRITE);
    db->Exec("PRAGMA busy_timeout = 2000");
    std::unique_ptr<THistoryStore> store(new THistoryStore(path, std::move(db)));
    store->Prepare();
    return store;
  } catch (const TSqliteFailure& failure) {
    error = StoreErrorOf(failure);
    return nullptr;
  }
}

// nowMs is used for a new module only, as both its first and last time; a known module's times
// stay untouched here.
bool THistoryStore::FindOrAddModule(const std::string& ident, std::int64_t nowMs, std::int64_t& id,
                                    TStoreError& error) {
  return Guard(
      [&] {
        TSqliteStatement& find = FStatements->FindModule;
        find.Bind(1, ident);
        if (find.Step()) {
          id = find.Int64(0);
          // The query stopped on its row, so it must be reset to end its read and be ready for the
          // next Bind.
          find.Reset();
          return;
        }
        FStatements->AddModule.Bind(1, ident).Bind(2, nowMs).Run();
        // Still under the lock, so no other insert on this connection can come between.
        id = FDb->LastInsertId();
      },
      error);
}

// For a known series the record carries the stored label, unit and shown, not the arguments.
// THistoryWriter::Add compares them with its row and queues an update when they differ.
bool THistoryStore::FindOrAddSeries(std::int64_t module, TSeriesKey key, const std::string& label,
                                    const std::string& unit, bool shown, TSeriesRecord& record, TStoreError& error) {
  return Guard(
      [&] {
        record = {};
        record.Module = module;
        record.Key = key;
        TSqliteStatement& find = FStatements->FindSeries;
        find.Bind(1, module).Bind(2, static_cast<int>(key.Kind)).Bind(3, key.Number);
        if (find.Step()) {
          record.Id = find.Int64(0);
          record.Label = find.Text(1);
          record.Unit = find.Text(2);
          record.Shown = find.Int64(3) != 0;
          find.Reset();
          return;
        }
        FStatements->AddSeries.Bind(1, module)
            .Bind(2, static_cast<int>(key.Kind))
            .Bind(3, key.Number)
            .Bind(4, label)
            .Bind(5, unit)
            .Bind(6, shown ? 1 : 0)
            .Run();
        record.Id = FDb->LastInsertId();
        record.Label = label;
        record.Unit = unit;
        record.Shown = shown;
      },
      error);
}

// One transaction for the whole batch: a failing statement skips the Commit below. The batch is
// const, so the caller still has its rows for another try.
bool THistoryStore::Write(const TStoreBatch& batch, TStoreError& error) {
  if (batch.Empty()) return true;
  return Guard(
      [&] {
        TSqliteTransaction transaction(*FDb);
        TStatements& s = *FStatements;
        // A second sample of the same series and millisecond replaces value and cause. Each rollup
        // starts at the sample's time rounded down to its level: at level 60000, time 125000 gives
        // 125000 / 60000 = 2, so it starts at 120000.
        for (const TStoreBatch::TSample& row : batch.Samples) {
          s.AddSample.Bind(1, row.Series).Bind(2, row.Sample.TimeMs).Bind(3, row.Sample.Value);
          // No cause is stored as NULL, which SampleOf reads back as None. It must be bound
          // explicitly, because SQLite keeps the previous row's binding across a reset.
          if (row.Sample.Cause == TChangeCause::None) s.AddSample.BindNull(4);
          else s.AddSample.Bind(4, static_cast<int>(row.Sample.Cause));
          s.AddSample.Run();
          // Its rollups, for ranges too long to read sample by sample.
          for (std::int64_t level : RollupLevelsOf(row.Kind))
            s.AddRollup.Bind(1, row.Series)
                .Bind(2, level)
                .Bind(3, row.Sample.TimeMs / level * level)
                .Bind(4, row.Sample.Value)
                .Bind(5, row.Sample.TimeMs)
                .Run();
        }
        for (const TStoreBatch::TEvent& row : batch.Events) {
          const TEventRecord& e = row.Event;
          s.AddEvent.Bind(1, row.Module)
              .Bind(2, e.TimeMs)
              .Bind(3, static_cast<int>(e.Kind))
              .Bind(4, e.Number)
              .Bind(5, e.State)
              .Bind(6, e.Cause)
              .Bind(7, e.Detail)
              .Run();
        }
        // Applied in batch order, so the last of several updates to one series wins.
        for (const TSeriesRecord& series : batch.SeriesUpdates)
          s.UpdateSeries.Bind(1, series.Id).Bind(2, series.Label).Bind(3, series.Unit).Bind(4, series.Shown ? 1 : 0).Run();
        // The statement takes the larger time, so an older one never moves last_ms back.
        for (const auto& [module, lastMs] : batch.ModulesSeen) s.SeenModule.Bind(1, module).Bind(2, lastMs).Run();
        transaction.Commit();
      },
      error);
}

// The caller must be inside Guard. The page count includes free pages: 1000 pages of 4096 bytes
// are 4096000, however full they are.
std::int64_t THistoryStore::SizeLocked() {
  return FDb->QueryInt("PRAGMA page_count") * FDb->QueryInt("PRAGMA page_size");
}

// Returns 0 when the query fails.
std::int64_t THistoryStore::SizeBytes() {
  std::int64_t size = 0;
  TStoreError ignored;
  Guard([&] { size = SizeLocked(); }, ignored);
  return size;
}

// Holds the store's lock throughout, so other operations on this store wait until age, size and
// checkpoint are done.
bool THistoryStore::ApplyRetention(std::int64_t nowMs, int keepDays, std::int64_t maxBytes,
                                   TRetentionResult& result, TStoreError& error) {
  return Guard(
      [&] {
        TStatements& s = *FStatements;
        result = {};
        result.SizeBefore = SizeLocked();
        std::vector<std::int64_t> series;
        while (s.AllSeries.Step()) series.push_back(s.AllSeries.Int64(0));
        // One transaction per cutoff. A rollup goes only when its whole span ended before the
        // cutoff, hence cutoff - level: with cutoff 1000000 and level 60000 the limit is 940000,
        // so the rollup starting at 900000 goes and the one at 960000 stays.
        const auto deleteBefore = [&](std::int64_t cutoff) {
          TSqliteTransaction transaction(*FDb);
          for (std::int64_t id : series) {
            s.DeleteOld.Bind(1, id).Bind(2, cutoff).Run();
            // sqlite3_changes reports the latest finished statement, so it is read before the
            // rollup deletes overwrite it.
            result.DeletedSamples += sqlite3_changes(FDb->Handle());
            for (std::int64_t level : RollupLevels) s.DeleteRollups.Bind(1, id).Bind(2, level).Bind(3, cutoff - level).Run();
          }
          s.DeleteEvents.Bind(1, cutoff).Run();
          result.DeletedEvents += sqlite3_changes(FDb->Handle());
          transaction.Commit();
          // Deleting only puts pages on the free list. Without this step the page count would not
          // fall and the size loop would see no progress.
          FDb->Exec("PRAGMA incremental_vacuum");
        };
        // A keepDays of 0 or less turns the age limit off; 30 gives a cutoff 2592000000 ms before
        // now.
        if (keepDays > 0) deleteBefore(nowMs - static_cast<std::int64_t>(keepDays) * DayMs);
        // Then by size: a share of the time span from the oldest sample on, as large as
        // the share of the file that must go, until it fits.
        const std::int64_t target = maxBytes - maxBytes / 10;
        // A maxBytes of 0 or less turns the size limit off. The pass count bounds the time spent
        // under the lock.
        for (int pass = 0; maxBytes > 0 && pass < 20; ++pass) {
          const std::int64_t size = SizeLocked();
          // Trimming starts above maxBytes but then goes on down to target, so that the next few
          // writes do not trigger it again. With a limit of 100 MB, a file of 95 MB is left alone,
          // while one of 105 MB is cut towards 90 MB.
          if (size <= maxBytes && pass == 0) break;
          if (size <= target) break;
          // Measured from the second-oldest sample of each series, since the oldest may be the one
          // kept as its state in force and could lie far back. A series with fewer than two
          // samples has nothing to delete and is passed over.
          std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
          for (std::int64_t id : series) {
            s.SecondOldest.Bind(1, id);
            if (s.SecondOldest.Step()) oldest = std::min(oldest, s.SecondOldest.Int64(0));
            s.SecondOldest.Reset();
          }
          // No series has two samples, or no time span is left to cut.
          if (oldest == std::numeric_limits<std::int64_t>::max() || oldest >= nowMs) break;
          // With size 120 and target 90 the share is 30 / 120 = 0.25; for oldest 1000000 and now
          // 5000000 the cutoff becomes 2000000. The floor of 0.01 avoids tiny steps near the
          // target.
          const double share = std::max(0.01, static_cast<double>(size - target) / static_cast<double>(size));
          // At least 1 ms past the second-oldest sample, so that DeleteOld can remove the one
          // before it.
          const std::int64_t cutoff =
              oldest + std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(nowMs - oldest) * share));
          const std::int64_t before = result.DeletedSamples + result.DeletedEvents;
          deleteBefore(cutoff);
          if (result.DeletedSamples + result.DeletedEvents == before && cutoff >= nowMs) break;
        }
        // PASSIVE copies what it can from the log into the file without waiting for readers or
        // writers.
        FDb->Exec("PRAGMA wal_checkpoint(PASSIVE)");
        result.SizeAfter = SizeLocked();
      },
      error);
}

// The most recently seen module comes first. Use the list only when the result is true, as a
// failure may leave it partly filled.
bool THistoryStore::Modules(std::vector<TModuleRecord>& modules, TStoreError& error) {
  return Guard(
      [&] {
        modules.clear();
        TSqliteStatement& q = FStatements->Modules;
        while (q.Step()) modules.push_back({q.Int64(0), q.Text(1), q.Int64(2), q.Int64(3)});
      },
      error);
}

// An unknown module id is no error: the list is then empty and the result true.
bool THistoryStore::SeriesOf(std::int64_t module, std::vector<TSeriesRecord>& series, TStoreError& error) {
  return Guard(
      [&] {
        series.clear();
        TSqliteStatement& q = FStatements->SeriesOf;
        q.Bind(1, module);
        while (q.Step()) {
          TSeriesRecord r;
          r.Id = q.Int64(0);
          r.Module = module;
          r.Key = {static_cast<TSeriesKind>(q.Int64(1)), static_cast<int>(q.Int64(2))};
          r.Label = q.Text(3);
          r.Unit = q.Text(4);
          r.Shown = q.Int64(5) != 0;
          series.push_back(std::move(r));
        }
      },
      error);
}

namespace {

// Steps a bound query, handing each row to row() until it returns false; the query is
// reset after a stop too, so that it holds no read transaction.
template <class TRow>
void EachRow(TSqliteStatement& q, TRow row) {
  while (q.Step())
    if (!row(q)) break;
  q.Reset();
}

// Expects the columns t, value, cause in this order; LastBefore, RangeUp and RangeDown must all
// keep to it.
TSampleRecord SampleOf(const TSqliteStatement& q) {
  return {q.Int64(0), q.Double(1), q.IsNull(2) ? TChangeCause::None : ChangeCauseFromNumber(static_cast<int>(q.Int64(2)))};
}

}  // namespace

// True with an empty sample means that there is none before beforeMs. The limit itself is
// excluded: with samples at 10 and 20, a beforeMs of 20 finds 10.
bool THistoryStore::LastBefore(std::int64_t series, std::int64_t beforeMs, std::optional<TSampleRecord>& sample,
                               TStoreError& error) {
  return Guard(
      [&] {
        sample.reset();
        TSqliteStatement& q = FStatements->LastBefore;
        q.Bind(1, series).Bind(2, beforeMs);
        if (q.Step()) sample = SampleOf(q);
        q.Reset();
      },
      error);
}

// Neighbouring ranges such as [0, 1000) and [1000, 2000) deliver a sample at 1000 once. A visitor
// that stops early still gives true; false means that SQLite failed.
bool THistoryStore::VisitSamples(std::int64_t series, std::int64_t from, std::int64_t to, bool newestFirst,
                                 const TSampleVisitor& visit, TStoreError& error) {
  return Guard(
      [&] {
        TSqliteStatement& q = newestFirst ? FStatements->RangeDown : FStatements->RangeUp;
        q.Bind(1, series).Bind(2, from).Bind(3, to);
        EachRow(q, [&](const TSqliteStatement& r) { return visit(SampleOf(r)); });
      },
      error);
}

// Selects by the rollup's start: at level 60000, a from of 90000 leaves out the rollup starting at
// 60000 although it reaches into the range. A level that is not stored gives no rows and true.
bool THistoryStore::VisitRollups(std::int64_t series, std::int64_t level, std::int64_t from, std::int64_t to,
                                 const TRollupVisitor& visit, TStoreError& error) {
  return Guard(
      [&] {
        TSqliteStatement& q = FStatements->Rollups;
        q.Bind(1, series).Bind(2, level).Bind(3, from).Bind(4, to);
        EachRow(q, [&](const TSqliteStatement& r) {
          return visit({r.Int64(0), r.Double(1), r.Double(2), r.Double(3), static_cast<std::size_t>(r.Int64(4))});
        });
      },
      error);
}

// The event id decides between events of the same millisecond, so newest first is the exact
// reverse of time order.
bool THistoryStore::VisitEvents(std::int64_t module, std::int64_t from, std::int64_t to, bool newestFirst,
                                const TEventVisitor& visit, TStoreError& error) {
  return Guard(
      [&] {
        TSqliteStatement& q = newestFirst ? FStatements->EventsDown : FStatements->EventsUp;
        q.Bind(1, module).Bind(2, from).Bind(3, to);
        EachRow(q, [&](const TSqliteStatement& r) {
          TEventRecord e;
          e.TimeMs = r.Int64(0);
          e.Kind = static_cast<TEventKind>(r.Int64(1));
          e.Number = static_cast<int>(r.Int64(2));
          e.State = r.Text(3);
          e.Cause = r.Text(4);
          e.Detail = r.Text(5);
          return visit(e);
        });
      },
      error);
}

}  // namespace tarvo::history
