// A result row as a JSON object: columns in order, integers, reals and text
// as they were stored, NULL (and blobs, which no JSON reply carries) as null.
#pragma once

#include <nlohmann/json.hpp>

#include "store/db.hpp"

namespace kavio::store {

nlohmann::ordered_json row_json(const Row& row);

// A query's rows as JSON objects, read straight from the statement (the same
// objects as row_json of each row of Db::query).
std::vector<nlohmann::ordered_json> query_json(Db& con, std::string_view sql, const std::vector<Param>& params = {});

}  // namespace kavio::store
