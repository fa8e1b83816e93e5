/*
 * Turns result rows into JSON by two roads that have to agree: objects built as
 * nlohmann::ordered_json, and text written straight into a string. Both keep column order, and
 * both settle a repeated name alike: it stays at its first position and shows its last column's
 * value. The value forms are decided in value_json, in append_value_json and in the switch of
 * query_json_text, so a change to one belongs in all three. Functions that take a whole result
 * look for repeated names once; row_json sees one row at a time and leans on the answer
 * unique_names remembers per thread.
 */
#include "store/row_json.hpp"

#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace kavio::store {

namespace {

// Whether a result's column names are all different. Rows of one statement
// share their names, so the answer is kept (with the names held) for the last
// statement seen.
bool unique_names(const Row& row) {
  // Holding the shared_ptr rather than a bare address keeps the vector alive, so a later result's
  // names cannot land at the same address and match by accident.
  thread_local std::shared_ptr<const std::vector<std::string>> last;
  thread_local bool last_unique = true;
  const auto& shared = row.shared_names();
  if (shared && shared == last) return last_unique;
  const auto& names = row.names();
  std::unordered_set<std::string_view> seen;
  bool unique = true;
  for (const auto& n : names)
    if (!seen.insert(n).second) {
      unique = false;
      break;
    }
  // A row without shared names leaves the remembered answer alone and is checked afresh each time.
  if (shared) last = shared, last_unique = unique;
  return unique;
}

using Members = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;

// ordered_map derives from this vector type, so the cast reaches the vector's own emplace_back,
// which does not look for an equal key. The caller must therefore know that the names differ, and
// must pass a value that already is an object, since get_ptr gives null for anything else.
Members& members_of(nlohmann::ordered_json& object) {
  return static_cast<Members&>(*object.get_ptr<nlohmann::ordered_json::object_t*>());
}

}  // namespace

nlohmann::ordered_json value_json(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

nlohmann::ordered_json value_json(Value&& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return value_json(static_cast<const Value&>(v));
}

nlohmann::ordered_json row_json(const Row& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto& names = row.names();
  if (!unique_names(row)) {
    // A later column of the same name takes the earlier one's place.
    for (std::size_t i = 0; i < row.size(); ++i) out[names[i]] = value_json(row[i]);
    return out;
  }
  // Names known to differ: append without the ordered map's search per key.
  auto& members = members_of(out);
  members.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) members.emplace_back(names[i], value_json(row[i]));
  return out;
}

std::vector<nlohmann::ordered_json> query_json(Db& con, std::string_view sql, const std::vector<Param>& params) {
  Stmt st = con.prepare(sql);
  st.bind_all(params);
  std::vector<nlohmann::ordered_json> out;
  std::vector<std::string> names;
  bool unique = true;
  while (st.step()) {
    const int n = st.column_count();
    // Names are read at the first row and reused for the rest; a result without rows returns an
    // empty vector.
    if (names.empty() && n > 0) {
      std::unordered_set<std::string> seen;
      for (int i = 0; i < n; ++i) {
        names.push_back(st.column_name(i));
        // Once false, `unique` stays false: columns a, a, b take it through true, false, false.
        unique = seen.insert(names.back()).second && unique;
      }
    }
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    if (unique) {
      auto& members = members_of(row);
      members.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) members.emplace_back(names[static_cast<std::size_t>(i)], value_json(st.value(i)));
    } else {
      for (int i = 0; i < n; ++i) row[names[static_cast<std::size_t>(i)]] = value_json(st.value(i));
    }
    out.push_back(std::move(row));
  }
  return out;
}

void append_value_json(std::string& out, const Value& v, util::NonAscii non_ascii) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters; to_chars adds no
    // terminator, so the length comes from the returned pointer.
    char digits[24];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *n).ptr - digits));
  }
  else if (const auto* d = std::get_if<double>(&v)) out += util::float_repr(*d);
  else if (const auto* s = std::get_if<std::string>(&v)) util::append_json_string(out, *s, non_ascii);
  else out += "null";
}

namespace {

// Per member of a row's object: its key as JSON text and the column whose
// value it shows (a later column of the same name takes the earlier one's
// place, as in row_json).
std::vector<std::pair<std::string, std::size_t>> json_members(std::size_t n,
                                                              const std::function<std::string(std::size_t)>& name_of) {
  std::vector<std::pair<std::string, std::size_t>> members;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = name_of(i);
    // `at` maps a name to its place in `members`, not to its column. For columns a, b, a the third
    // finds a at place 0 and changes its column from 0 to 2, giving a from column 2, then b from
    // column 1.
    const auto [it, fresh] = at.try_emplace(name, members.size());
    if (fresh) {
      std::string key;
      util::append_json_string(key, name, util::NonAscii::Escape);
      members.emplace_back(std::move(key), i);
    } else {
      members[it->second].second = i;
    }
  }
  return members;
}

}  // namespace

std::string query_json_text(Db& con, std::string_view sql, const std::vector<Param>& params,
                            const std::function<void(const Stmt&)>& each_row) {
  Stmt st = con.prepare(sql);
  st.bind_all(params);
  std::string out = "[";
  std::vector<std::pair<std::string, std::size_t>> members;
  bool first_row = true;
  while (st.step()) {
    if (first_row)
      members = json_members(static_cast<std::size_t>(st.column_count()),
                             [&](std::size_t i) { return st.column_name(static_cast<int>(i)); });
    else
      out += ',';
    first_row = false;
    out += '{';
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (m) out += ',';
      out += members[m].first;
      out += ':';
      const int i = static_cast<int>(members[m].second);
      switch (st.value_index(i)) {
        case 1: out += std::to_string(st.get_int(i)); break;
        case 2: out += util::float_repr(st.get_double(i)); break;
        case 3: util::append_json_string(out, st.text_view(i), util::NonAscii::Escape); break;
        default: out += "null";   // NULL, and a blob as row_json shows it
      }
    }
    out += '}';
    // Runs before the next step(), while the statement still stands on this row.
    if (each_row) each_row(st);
  }
  out += ']';
  return out;
}

void append_row_objects_json(std::string& out, const std::vector<std::string>& names,
                             const std::vector<std::vector<Value>>& rows) {
  if (rows.empty()) return;
  const auto members = json_members(names.size(), [&](std::size_t i) { return names[i]; });
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out += ',';
    first = false;
    out += '{';
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (m) out += ',';
      out += members[m].first;
      out += ':';
      // at() throws std::out_of_range for a row shorter than a column needed here, with `out`
      // already holding the text written before it; values beyond the names are ignored.
      append_value_json(out, row.at(members[m].second), util::NonAscii::Escape);
    }
    out += '}';
  }
}

std::string rows_json_text(const std::vector<std::string>& names, const std::vector<std::vector<Value>>& rows) {
  std::string out = "[";
  append_row_objects_json(out, names, rows);
  out += ']';
  return out;
}

}  // namespace kavio::store
