// Query strings and form bodies as the window's routes read and write them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavio::http {

// Query parsing as the form rules read it: "&"-separated, "+" is a blank,
// percent escapes decoded, items with an empty value dropped.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& query);
std::string percent_decode(const std::string& text, bool plus_is_space);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kavio::http
