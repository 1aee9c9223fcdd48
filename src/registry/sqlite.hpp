#pragma once
// The few parts of SQLite's C API the registrations file uses, owned so that a connection, its
// statements and its transactions end on every path, and failing with the library's own
// reason. No other file calls SQLite.

#include "error/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace mapper::registry::sqlite {

class Statement {
 public:
  Statement() = default;  // none yet
  // Binds the text to the 1-based parameter; the text must outlive the next step().
  void bind(int parameter, std::string_view text);
  void bind(int parameter, std::int64_t number);
  // True while a row is ready, false once the statement is done.
  std::expected<bool, Error> step();
  // Makes the statement ready to run again, bindings cleared.
  void reset();

  std::int64_t integer(int column) const;
  bool isText(int column) const;
  std::string_view text(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

class Database;

// A transaction on a connection: rolled back when it ends without a commit, whatever a failure
// left of it, so the next one on the connection starts clean.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Once committed, the transaction is over; one that fails to commit is rolled back when it
  // ends.
  std::expected<void, Error> commit();

 private:
  friend class Database;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // none once committed
};

class Database {
 public:
  using Clock = std::chrono::steady_clock;

  // How a file is opened. `create` makes a missing file; `immutable` reads one as it lies on the
  // disk, taking no lock and writing nothing beside it.
  enum class Access { readOnly, readWrite, create, immutable };

  Database() = default;  // none yet
  Database(Database&&) noexcept = default;
  // The connection held closes before the deadline its busy handler reads goes.
  Database& operator=(Database&& other) noexcept {
    db_ = std::move(other.db_);
    deadline_ = std::move(other.deadline_);
    return *this;
  }
  static std::expected<Database, Error> open(const std::string& path, Access access);

  // Runs one or more statements that return no rows.
  std::expected<void, Error> execute(const char* sql);
  std::expected<Statement, Error> prepare(std::string_view sql);
  // The first column of the first row of a query such as a PRAGMA.
  std::expected<std::string, Error> value(const char* sql);

  // BEGIN, which takes the write lock at the first write, and BEGIN IMMEDIATE, which takes it
  // now.
  std::expected<Transaction, Error> begin();
  std::expected<Transaction, Error> beginImmediate();

  // What the last call that failed met: another connection's lock, a value over the length
  // limit, a full database.
  bool locked() const;
  bool tooLong() const;
  bool full() const;
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;
  std::int64_t lastInsertId() const;

  // The file was opened writable but SQLite could only open it for reading.
  bool readOnly() const;

  // While another connection holds a lock, waits in growing steps until `deadline` rather than
  // failing at once; the deadline may be moved before every call.
  void waitForLocksUntil(Clock::time_point deadline);
  // Refuses to read or write a text or blob longer than `bytes`.
  void limitLength(int bytes);
  // Closes without checkpointing the log and deleting it and its index, which then may not be
  // this file's any more.
  void keepLogOnClose();
  // Forgets the pages read so far, so the next transaction reads them afresh.
  void releaseMemory();

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  Error reason() const;
  // Read by the busy handler, which holds its address; none until the first wait is set.
  // Declared first, so it outlives the connection.
  std::unique_ptr<Clock::time_point> deadline_;
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace mapper::registry::sqlite
