// The indented text form of a JSON value, for documents printed to the
// owner's terminal: each member on its own line, indented by `indent` spaces
// per level, "," and ": " separators, empty containers as [] and {},
// non-ASCII escaped as in the readable form (json_text.hpp). Kept apart from
// json_text.hpp so that header stays stable. Pure; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kavio::util {

std::string json_indented(const nlohmann::ordered_json& value, int indent = 2);

}  // namespace kavio::util
