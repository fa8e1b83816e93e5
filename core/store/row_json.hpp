// A result row as a JSON object: columns in order, integers, reals and text
// as they were stored, NULL (and blobs, which no JSON reply carries) as null.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::store {

nlohmann::ordered_json row_json(const Row& row);

// A query's rows as JSON objects, read straight from the statement (the same
// objects as row_json of each row of Db::query).
std::vector<nlohmann::ordered_json> query_json(Db& con, std::string_view sql, const std::vector<Param>& params = {});

// A column value as row_json shows it: integer, real, text, or null (a blob
// included); the second takes a text without copying it.
nlohmann::ordered_json value_json(const Value& v);
nlohmann::ordered_json value_json(Value&& v);

// Appends the JSON text of row_json's value for `v` (util/json_text's forms).
void append_value_json(std::string& out, const Value& v, util::NonAscii non_ascii);

// util::compact_json of query_json's rows as one array, written straight from
// the statement's columns. each_row, when given, sees the statement at every
// row, after the row's text is written.
std::string query_json_text(Db& con, std::string_view sql, const std::vector<Param>& params = {},
                            const std::function<void(const Stmt&)>& each_row = {});

// query_json_text's text for rows already in hand: `names` the columns, each
// row their values in that order (as Stmt::value gives them).
std::string rows_json_text(const std::vector<std::string>& names, const std::vector<std::vector<Value>>& rows);
// The same rows' objects appended to `out`, separated by commas, without the
// brackets of the list.
void append_row_objects_json(std::string& out, const std::vector<std::string>& names,
                             const std::vector<std::vector<Value>>& rows);

}  // namespace kavio::store
