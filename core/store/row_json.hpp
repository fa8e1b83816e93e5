// A result row as a JSON object: columns in order, integers, reals and text
// as they were stored, NULL (and blobs, which no JSON reply carries) as null.
#pragma once

#include <nlohmann/json.hpp>

#include "store/db.hpp"

namespace kavio::store {

nlohmann::ordered_json row_json(const Row& row);

}  // namespace kavio::store
