#pragma once
// The few parts of SQLite's C API the registrations file uses, owned so that a connection and
// its statements are closed on every path, and failing with the library's own reason.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mapper::registry::sqlite {

class Statement {
 public:
  Statement() = default;  // none yet
  // Binds the text to the 1-based parameter; the text must outlive the next step().
  void bind(int parameter, std::string_view text);
  void bind(int parameter, std::int64_t number);
  // True while a row is ready, false once the statement is done.
  std::expected<bool, std::string> step();
  // Makes the statement ready to run again, bindings cleared.
  void reset();

  std::int64_t integer(int column) const;
  bool isText(int column) const;
  std::string_view text(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

class Database {
 public:
  Database() = default;  // none yet
  // sqlite3_open_v2 with these SQLITE_OPEN_* flags.
  static std::expected<Database, std::string> open(const std::string& path, int flags);

  // Runs one or more statements that return no rows.
  std::expected<void, std::string> execute(const char* sql);
  std::expected<Statement, std::string> prepare(std::string_view sql);
  // The first column of the first row of a query such as a PRAGMA.
  std::expected<std::string, std::string> value(const char* sql);

  // SQLite's result code of the last call that failed, such as SQLITE_BUSY.
  int code() const { return sqlite3_errcode(db_.get()); }
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const { return sqlite3_changes64(db_.get()); }
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }

  // The file was opened writable but SQLite could only open it for reading.
  bool readOnly() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::string reason() const { return sqlite3_errmsg(db_.get()); }
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace mapper::registry::sqlite
