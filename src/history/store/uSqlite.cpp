/*
 * Wraps an SQLite connection, its prepared statements and a transaction in objects that release
 * them on destruction, and turns result codes into TSqliteFailure. Errors reported after opening
 * go through TSqliteDb::Fail, which reads the connection's last error and so has to run before
 * another call replaces it. A statement is bound, stepped until Step returns false, then bound
 * again; FStepped tells whether a reset is due first.
 */
#include "history/store/uSqlite.h"

#include <sqlite3.h>

namespace tarvo::history {

TSqliteDb::TSqliteDb(const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &FDb, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const int code = FDb != nullptr ? sqlite3_extended_errcode(FDb) : rc;
    const int systemErrno = FDb != nullptr ? sqlite3_system_errno(FDb) : 0;
    const std::string message = FDb != nullptr ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc);
    // A failed open can still leave a handle, and the destructor does not run when a constructor
    // throws, so it is closed here, once the message has been copied out of it.
    sqlite3_close(FDb);
    FDb = nullptr;
    throw TSqliteFailure(code & 0xFF, systemErrno, "open", message);
  }
  sqlite3_extended_result_codes(FDb, 1);
}

TSqliteDb::~TSqliteDb() {
  // Statements are gone by now (they are members of the store, destroyed first).
  sqlite3_close(FDb);
}

void TSqliteDb::Fail(int code, std::string_view doing) const {
  // The low byte is the primary code: 778 (SQLITE_IOERR_WRITE) & 0xFF gives 10 (SQLITE_IOERR).
  throw TSqliteFailure(code & 0xFF, sqlite3_system_errno(FDb), std::string(doing), sqlite3_errmsg(FDb));
}

void TSqliteDb::Exec(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(FDb, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(rc, text.substr(0, 40));
}

std::int64_t TSqliteDb::QueryInt(std::string_view sql) {
  TSqliteStatement s(*this, sql);
  // No row gives 0, just as a stored 0 or NULL does.
  return s.Step() ? s.Int64(0) : 0;
}

std::string TSqliteDb::QueryText(std::string_view sql) {
  TSqliteStatement s(*this, sql);
  return s.Step() ? s.Text(0) : std::string();
}

std::int64_t TSqliteDb::LastInsertId() const { return sqlite3_last_insert_rowid(FDb); }

TSqliteStatement::TSqliteStatement(TSqliteDb& db, std::string_view sql) : FDb(db) {
  const int rc = sqlite3_prepare_v3(db.Handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &FStmt, nullptr);
  if (rc != SQLITE_OK) db.Fail(rc, "prepare " + std::string(sql.substr(0, 40)));
}

TSqliteStatement::~TSqliteStatement() { sqlite3_finalize(FStmt); }

void TSqliteStatement::ResetIfStepped() {
  if (!FStepped) return;
  // SQLite refuses to bind in the middle of a run; this reset keeps the other bindings, while
  // Reset clears them.
  sqlite3_reset(FStmt);
  FStepped = false;
}

TSqliteStatement& TSqliteStatement::Bind(int index, std::int64_t value) {
  ResetIfStepped();
  const int rc = sqlite3_bind_int64(FStmt, index, value);
  if (rc != SQLITE_OK) FDb.Fail(rc, "bind");
  return *this;
}

TSqliteStatement& TSqliteStatement::Bind(int index, double value) {
  ResetIfStepped();
  const int rc = sqlite3_bind_double(FStmt, index, value);
  if (rc != SQLITE_OK) FDb.Fail(rc, "bind");
  return *this;
}

TSqliteStatement& TSqliteStatement::Bind(int index, std::string_view text) {
  ResetIfStepped();
  // SQLITE_TRANSIENT makes SQLite copy the text, as the view's buffer may be gone by the time of
  // Step.
  const int rc = sqlite3_bind_text(FStmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) FDb.Fail(rc, "bind");
  return *this;
}

TSqliteStatement& TSqliteStatement::BindNull(int index) {
  ResetIfStepped();
  const int rc = sqlite3_bind_null(FStmt, index);
  if (rc != SQLITE_OK) FDb.Fail(rc, "bind");
  return *this;
}

bool TSqliteStatement::Step() {
  FStepped = true;
  const int rc = sqlite3_step(FStmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(FStmt);
    FStepped = false;
    return false;
  }
  // sqlite3_reset returns the same error; the message stays with the connection.
  sqlite3_reset(FStmt);
  FStepped = false;
  FDb.Fail(rc, "step");
}

void TSqliteStatement::Run() {
  while (Step()) {
  }
}

void TSqliteStatement::Reset() {
  sqlite3_reset(FStmt);
  sqlite3_clear_bindings(FStmt);
  FStepped = false;
}

bool TSqliteStatement::IsNull(int column) const { return sqlite3_column_type(FStmt, column) == SQLITE_NULL; }
std::int64_t TSqliteStatement::Int64(int column) const { return sqlite3_column_int64(FStmt, column); }
double TSqliteStatement::Double(int column) const { return sqlite3_column_double(FStmt, column); }
std::string TSqliteStatement::Text(int column) const {
  // The text is fetched before its byte count, since fetching may convert the value and change its
  // length. NULL gives an empty string.
  const unsigned char* text = sqlite3_column_text(FStmt, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(FStmt, column)))
                         : std::string();
}

// IMMEDIATE asks for the write lock now, so a busy database fails here and not halfway through the
// writes.
TSqliteTransaction::TSqliteTransaction(TSqliteDb& db) : FDb(db) { FDb.Exec("BEGIN IMMEDIATE"); }

TSqliteTransaction::~TSqliteTransaction() {
  // Calls SQLite directly, because Exec could throw out of a destructor; the result is dropped.
  if (FOpen) sqlite3_exec(FDb.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void TSqliteTransaction::Commit() {
  FDb.Exec("COMMIT");
  // Reached only when COMMIT worked; otherwise FOpen stays true and the destructor rolls back.
  FOpen = false;
}

}  // namespace tarvo::history
