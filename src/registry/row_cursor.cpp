/*
 * Walks the registrations by id over two statements borrowed from the caller. from_ holds the
 * first id still unread, and bound_ tells whether the select already runs from there, so an
 * ordinary next() only steps it. When a step fails on an overlong value, skipTooLong() gets that
 * row's id from the second statement, moves from_ past it and has the following call bind the
 * select anew.
 */
#include "registry/row_cursor.hpp"

#include "registry/stored_row.hpp"

#include <limits>
#include <string>

namespace mapper::registry {

namespace {

std::optional<std::string_view> textOf(const sqlite::Statement& row, int column) {
  if (!row.isText(column)) return std::nullopt;
  return row.text(column);
}

}  // namespace

RowCursor::RowCursor(sqlite::Database& db, sqlite::Statement& select, sqlite::Statement& nextId,
                     int longest)
    : db_(db),
      select_(select),
      nextId_(nextId),
      longest_(longest),
      from_(std::numeric_limits<std::int64_t>::min()) {}

RowCursor::~RowCursor() {
  select_.reset();
}

bool RowCursor::past(std::int64_t id) {
  // The greatest id has no successor, and adding 1 to it would overflow.
  if (id == std::numeric_limits<std::int64_t>::max()) return false;
  from_ = id + 1;
  return true;
}

auto RowCursor::next() -> std::expected<std::optional<Row>, Error> {
  if (done_) return std::nullopt;
  if (!bound_) {
    select_.reset();
    select_.bind(1, from_);
    bound_ = true;
  }
  auto row = select_.step();
  // tooLong() reads the connection's latest result code, so it is asked before any other statement
  // runs.
  if (!row) return db_.tooLong() ? skipTooLong(row.error()) : std::unexpected(row.error());
  if (!*row) {
    done_ = true;
    select_.reset();
    return std::nullopt;
  }
  const std::int64_t id = select_.integer(0);
  // Even when this ends the walk, select_ is not reset here: the texts returned below still point
  // into its row.
  done_ = !past(id);
  return Row{
      id,
      decodeRow({textOf(select_, 1), textOf(select_, 2), textOf(select_, 3), textOf(select_, 4)}),
      select_.text(5), select_.text(6)};
}

// The row's value is too long to be read at all; the next id names it, and the rows after it
// are selected anew.
auto RowCursor::skipTooLong(const Error& failure) -> std::expected<std::optional<Row>, Error> {
  nextId_.reset();
  nextId_.bind(1, from_);
  auto next = nextId_.step();
  // Without an id there is nothing to skip past, so the caller gets the first failure, not this
  // query's.
  if (!next || !*next) {
    nextId_.reset();
    return std::unexpected(failure);
  }
  const std::int64_t id = nextId_.integer(0);
  nextId_.reset();
  done_ = !past(id);
  bound_ = false;
  if (done_) select_.reset();
  return Row{
      id,
      std::unexpected(Error{"ein Wert ist länger als " + std::to_string(longest_) + " Bytes"}),
      {},
      {}};
}

}  // namespace mapper::registry
