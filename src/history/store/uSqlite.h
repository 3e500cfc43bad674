#pragma once
// A thin RAII layer over one SQLite connection and its prepared statements, for the
// history store only. Every failing call throws TSqliteFailure with SQLite's result
// code and the system's errno, which the store turns into its own result; nothing
// outside the store sees an exception.
//
// Usage:
//   TSqliteDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
//   TSqliteStatement s(db, "SELECT t, value FROM sample WHERE series = ?1");
//   s.Bind(1, seriesId);
//   while (s.Step()) use(s.Int64(0), s.Double(1));
//
// Thread rules: one thread at a time per connection and its statements (the store's lock).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tarvo::history {

class TSqliteFailure : public std::runtime_error {
 public:
  TSqliteFailure(int code, int systemErrno, const std::string& doing, const std::string& message)
      : std::runtime_error(doing + ": " + message), Code(code), SystemErrno(systemErrno), Message(message) {}
  int Code;             // the primary result code (SQLITE_FULL, SQLITE_CORRUPT, ...)
  int SystemErrno;      // the errno behind an I/O error, 0 when none
  std::string Message;  // SQLite's words ("disk I/O error"), without what was being done
};

class TSqliteDb {
 public:
  TSqliteDb(const std::string& path, int flags);
  ~TSqliteDb();
  TSqliteDb(const TSqliteDb&) = delete;
  TSqliteDb& operator=(const TSqliteDb&) = delete;

  // Runs statements that return nothing the caller needs.
  void Exec(std::string_view sql);
  // The first column of the first row of a query, as integer or text.
  std::int64_t QueryInt(std::string_view sql);
  std::string QueryText(std::string_view sql);
  std::int64_t LastInsertId() const;
  // Throws the connection's last error, with what was being done.
  [[noreturn]] void Fail(int code, std::string_view doing) const;

  sqlite3* Handle() const { return FDb; }

 private:
  sqlite3* FDb = nullptr;
};

class TSqliteStatement {
 public:
  TSqliteStatement(TSqliteDb& db, std::string_view sql);
  ~TSqliteStatement();
  TSqliteStatement(const TSqliteStatement&) = delete;
  TSqliteStatement& operator=(const TSqliteStatement&) = delete;

  // Parameters are 1-based; binding resets a statement that was stepped before.
  TSqliteStatement& Bind(int index, std::int64_t value);
  TSqliteStatement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  TSqliteStatement& Bind(int index, double value);
  TSqliteStatement& Bind(int index, std::string_view text);
  TSqliteStatement& BindNull(int index);
  // True while there is a row; false when done (the statement then resets itself).
  bool Step();
  // Steps a statement that returns no rows.
  void Run();
  void Reset();

  bool IsNull(int column) const;
  std::int64_t Int64(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;

 private:
  void ResetIfStepped();
  TSqliteDb& FDb;
  sqlite3_stmt* FStmt = nullptr;
  bool FStepped = false;
};

// A transaction that rolls back unless committed.
class TSqliteTransaction {
 public:
  explicit TSqliteTransaction(TSqliteDb& db);
  ~TSqliteTransaction();
  TSqliteTransaction(const TSqliteTransaction&) = delete;
  TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;
  void Commit();

 private:
  TSqliteDb& FDb;
  bool FOpen = true;
};

}  // namespace tarvo::history
