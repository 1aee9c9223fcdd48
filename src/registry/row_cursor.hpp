#pragma once
// Steps through the registrations of a file in the order of their ids, from the least SQLite can
// hold, yielding one decoded row at a time. A row with a value too long for the connection to
// read is yielded as one that does not decode, and the rows after it are read on.

#include "error/error.hpp"
#include "registry/registry.hpp"
#include "registry/sqlite.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace mapper::registry {

class RowCursor {
 public:
  // The queries the cursor runs, prepared by the file beside its others.
  static constexpr std::string_view kSelect =
      "SELECT id, hostname, duids, iaids, ipv4s, last_seen, source FROM registrations WHERE id "
      ">= ?1 ORDER BY id";
  static constexpr std::string_view kNextId =
      "SELECT id FROM registrations WHERE id >= ?1 ORDER BY id LIMIT 1";

  // `longest` is the connection's length limit, named in the reason of a row over it.
  RowCursor(sqlite::Database& db, sqlite::Statement& select, sqlite::Statement& nextId,
            int longest);
  ~RowCursor();
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;

  struct Row {
    std::int64_t id;
    std::expected<payload, Error> client;  // or why the row holds none
    std::string_view lastSeen, source;     // valid until the next step
  };
  // The next row; none once every row was read.
  std::expected<std::optional<Row>, Error> next();

 private:
  // Reads on after `id`; false when no id can follow it.
  bool past(std::int64_t id);
  std::expected<std::optional<Row>, Error> skipTooLong(const Error& failure);

  sqlite::Database& db_;
  sqlite::Statement& select_;
  sqlite::Statement& nextId_;
  int longest_;
  std::int64_t from_;   // the first id not read yet
  bool bound_ = false;  // whether select_ reads from from_
  bool done_ = false;
};

}  // namespace mapper::registry
