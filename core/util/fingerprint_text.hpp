// The text fingerprints are hashed over: keys sorted by code point at every
// level, ", " and ": " separators, non-ASCII kept as UTF-8 unless asked to
// escape it (the readable form of util/json_text.hpp over sorted keys).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/json_text.hpp"

namespace kavio::util {

std::string fingerprint_text(const nlohmann::ordered_json& value, NonAscii non_ascii = NonAscii::Keep);

}  // namespace kavio::util
