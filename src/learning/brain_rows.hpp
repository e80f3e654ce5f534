#pragma once
// The trading brain's bridge between JSON values and SQLite statements:
// binding a value, reading a row as a map addressable by column name, the
// store's time stamps, and a write transaction that takes the database's
// write lock at its start.

#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/clock.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {

// null as NULL, booleans as 1/0, integers and floats as themselves, text as
// text; a list or map as its one-line JSON text.
void bind_json(positions::StateStatement& stmt, int index, const Json& value);
// The current row: column name -> integer, float, text or null.
Json row_json(const positions::StateStatement& stmt);
// Every remaining row.
Json rows_json(positions::StateStatement& stmt);
// A column of the current row as a number (0.0 for NULL or text that is not
// a number).
double column_number(const positions::StateStatement& stmt, int index);

// The store's time form: UTC "%Y-%m-%dT%H:%M:%S", without a zone.
std::string brain_stamp(base::SysTime t);
std::string brain_stamp_now();

// BEGIN IMMEDIATE (the write lock at once, waiting out the busy time-out
// instead of failing on an upgrade), the body, COMMIT; a failure rolls back
// and rethrows.
void write_transaction(positions::StateDb& db, const std::function<void()>& body);

}  // namespace pelmora::learning
