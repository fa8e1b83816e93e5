// The one scanner of a statement's leading keywords, shared by the
// transaction model (is it a changing statement?), the migration runner
// (does a script hold transaction statements?) and the long-writer
// diagnostic. Internal to the store room.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavio::store {

// Up to n leading words of letters, upper-cased, with blanks and comments
// skipped before each; fewer when the statement has fewer.
std::vector<std::string> leading_keywords(std::string_view sql, std::size_t n);

// The first of them, "" when the statement starts with none.
std::string first_keyword(std::string_view sql);

}  // namespace kavio::store
