/*
 * Wraps SQLite's C calls so that failures to open, prepare, step, execute and commit come back as
 * an Error with the library's message. A Database hands out Statements and Transactions that work
 * on its raw connection, so both must end before it does. A Statement is bound, stepped until it
 * yields false, and reset before it is bound again. The questions locked(), tooLong() and full()
 * read the connection's latest result code and so belong directly after the call that failed.
 */
#include "registry/sqlite.hpp"

#include "text/hex.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace mapper::registry::sqlite {

namespace {

// The path as an SQLite URI: only these characters mean something there.
std::string uriPath(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    // A bare '?' would start the URI's parameters and a '#' its fragment; "a#1" becomes
    // "file:a%231".
    if (c == '%' || c == '?' || c == '#') {
      uri += '%';
      text::writeHex(uri, static_cast<unsigned char>(c), 2);
    } else {
      uri += c;
    }
  }
  return uri;
}

// Sleeps in growing steps while another connection holds the lock, until the deadline.
int waitForLock(void* deadline, int tries) {
  using Clock = Database::Clock;
  const auto left = *static_cast<const Clock::time_point*>(deadline) - Clock::now();
  // Returning 0 makes SQLite give up, and the blocked call fails as busy; any other value makes it
  // try again.
  if (left <= Clock::duration::zero()) return 0;
  // The steps are 1, 2, 4 ms and so on, staying at 64 ms once tries reaches 6; the last sleep is
  // cut to the time left.
  const auto step = std::chrono::milliseconds(1 << std::min(tries, 6));
  std::this_thread::sleep_for(std::min<Clock::duration>(left, step));
  return 1;
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

// SQLite binds a null pointer as NULL, which an empty view may hold; it is the empty text.
void Statement::bind(int parameter, std::string_view text) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes. The size is passed
  // along, so the view needs no terminating zero.
  sqlite3_bind_text64(statement_.get(), parameter, text.data() != nullptr ? text.data() : "",
                      text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Statement::bind(int parameter, std::int64_t number) {
  sqlite3_bind_int64(statement_.get(), parameter, number);
}

std::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message lives in the connection, which is reached through the statement because a
  // Statement holds no Database.
  return std::unexpected(Error{sqlite3_errmsg(sqlite3_db_handle(statement_.get()))});
}

void Statement::reset() {
  // The result only repeats a failure that step() has already reported. Until it is reset, a
  // select that has not finished keeps its read transaction open.
  sqlite3_reset(statement_.get());
  // sqlite3_reset() alone keeps the bindings, which would leave pointers to texts the caller may
  // have freed.
  sqlite3_clear_bindings(statement_.get());
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

bool Statement::isText(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_TEXT;
}

std::string_view Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_.get(), column);
  // The size is asked after the text, since fetching the text may convert the value and change its
  // length. The view points into the statement's memory and ends with the next step or reset.
  const int size = sqlite3_column_bytes(statement_.get(), column);
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

Transaction::~Transaction() {
  // A failure may have ended the transaction already; then there is nothing to roll back.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, Error> Transaction::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(Error{sqlite3_errmsg(db_)});
  // Disarms the destructor, which could otherwise roll back a later transaction on the same
  // connection.
  db_ = nullptr;
  return {};
}

void Database::Close::operator()(sqlite3* db) const {
  // sqlite3_close() refuses while a statement is not finalized, and the connection would then stay
  // open.
  sqlite3_close(db);
}

std::expected<Database, Error> Database::open(const std::string& path, Access access) {
  // With NOMUTEX, SQLite does not serialise calls on the connection, so two threads must not use
  // it at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (access) {
    case Access::readOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case Access::readWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Access::create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Access::immutable:
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      break;
  }
  // The immutable parameter can only be given in a URI, so this access alone sets the URI flag and
  // escapes the path.
  const std::string name = access == Access::immutable ? uriPath(path) + "?immutable=1" : path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Even a failed open hands back a connection, which carries the reason and must be closed.
  Database db(raw);
  // SQLite gives no connection only when it cannot allocate one, so there is none to ask for the
  // reason.
  if (raw == nullptr) return std::unexpected(Error{"out of memory"});
  if (rc != SQLITE_OK) return std::unexpected(db.reason());
  return db;
}

std::expected<void, Error> Database::execute(const char* sql) {
  // Execution stops at the first statement that fails; outside a transaction, those before it stay
  // in effect.
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(reason());
  return {};
}

std::expected<Statement, Error> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement in the text is compiled, and whatever follows it is ignored.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK)
    return std::unexpected(reason());
  return Statement(raw);
}

std::expected<std::string, Error> Database::value(const char* sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // No row gives the empty string, which a caller cannot tell from an empty or NULL value.
  if (!*row) return std::string();
  // Copied, because the view points into the statement, which is finalized on return.
  return std::string(statement->text(0));
}

std::expected<Transaction, Error> Database::begin() {
  if (auto begun = execute("BEGIN"); !begun) return std::unexpected(begun.error());
  return Transaction(db_.get());
}

std::expected<Transaction, Error> Database::beginImmediate() {
  if (auto begun = execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return Transaction(db_.get());
}

bool Database::locked() const {
  return sqlite3_errcode(db_.get()) == SQLITE_BUSY;
}

bool Database::tooLong() const {
  return sqlite3_errcode(db_.get()) == SQLITE_TOOBIG;
}

bool Database::full() const {
  return sqlite3_errcode(db_.get()) == SQLITE_FULL;
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_.get());
}

std::int64_t Database::lastInsertId() const {
  return sqlite3_last_insert_rowid(db_.get());
}

bool Database::readOnly() const {
  return sqlite3_db_readonly(db_.get(), "main") == 1;
}

void Database::waitForLocksUntil(Clock::time_point deadline) {
  // The handler is registered once with the address of a heap object. Later calls only change the
  // time stored there, and moving the Database leaves that address valid.
  if (!deadline_) {
    deadline_ = std::make_unique<Clock::time_point>();
    sqlite3_busy_handler(db_.get(), waitForLock, deadline_.get());
  }
  *deadline_ = deadline;
}

void Database::limitLength(int bytes) {
  sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, bytes);
}

void Database::keepLogOnClose() {
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Database::releaseMemory() {
  sqlite3_db_release_memory(db_.get());
}

Error Database::reason() const {
  return Error{sqlite3_errmsg(db_.get())};
}

}  // namespace mapper::registry::sqlite
