/*
 * Moves values between JSON and SQLite statements for the learning store. bind_json writes a JSON
 * value into a statement parameter according to its type; row_json reads the current row back, and
 * rows_json repeats that for the rows still to come. A statement must be prepared and bound before
 * it is read. write_transaction groups such writes so that they are committed together or rolled
 * back.
 */
#include "learning/brain_rows.hpp"

#include "base/text.hpp"

namespace pelmora::learning {

using positions::StateStatement;

void bind_json(StateStatement& stmt, int index, const Json& v) {
  if (v.is_null()) stmt.bind_null(index);
  else if (v.is_boolean()) stmt.bind_int64(index, v.get<bool>() ? 1 : 0);
  else if (v.is_number_integer()) stmt.bind_int64(index, v.get<long long>());
  else if (v.is_number_unsigned()) stmt.bind_int64(index, static_cast<long long>(v.get<unsigned long long>()));
  else if (v.is_number_float()) stmt.bind_double(index, v.get<double>());
  else if (v.is_string()) stmt.bind_text(index, v.get_ref<const std::string&>());
  else stmt.bind_text(index, base::dump_line(v));
}

// Two columns with the same name share one key and the later one wins, so a join needs aliases.
Json row_json(const StateStatement& stmt) {
  Json row = Json::object();
  const int n = stmt.column_count();
  for (int i = 0; i < n; ++i) {
    switch (stmt.column_kind(i)) {
      case StateStatement::Kind::integer: row[stmt.column_name(i)] = stmt.column_int64(i); break;
      case StateStatement::Kind::real: row[stmt.column_name(i)] = stmt.column_double(i); break;
      case StateStatement::Kind::null: row[stmt.column_name(i)] = nullptr; break;
      default: row[stmt.column_name(i)] = stmt.column_text(i).value_or(""); break;
    }
  }
  return row;
}

Json rows_json(StateStatement& stmt) {
  Json rows = Json::array();
  while (stmt.step()) rows.push_back(row_json(stmt));
  return rows;
}

double column_number(const StateStatement& stmt, int index) {
  switch (stmt.column_kind(index)) {
    case StateStatement::Kind::integer: return static_cast<double>(stmt.column_int64(index));
    case StateStatement::Kind::real: return stmt.column_double(index);
    case StateStatement::Kind::text:
      return base::finite_number_from_text(stmt.column_text(index).value_or("")).value_or(0.0);
    default: return 0.0;
  }
}

std::string brain_stamp(base::SysTime t) { return base::fmt_utc(t, "%Y-%m-%dT%H:%M:%S"); }

std::string brain_stamp_now() { return brain_stamp(base::now()); }

void write_transaction(positions::StateDb& db, const std::function<void()>& body) {
  // Stands outside the try block: if BEGIN fails, as it does inside an open transaction, no
  // ROLLBACK is sent that would undo the outer one.
  db.exec("BEGIN IMMEDIATE");
  try {
    body();
    db.exec("COMMIT");
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (...) {
      // Nothing left to undo: SQLite already ended the transaction.
    }
    // Rethrows the exception from the body or COMMIT; one raised by ROLLBACK has already been
    // swallowed by the inner handler.
    throw;
  }
}

}  // namespace pelmora::learning
