#include "store/sql_words.hpp"

#include <cctype>

namespace kavio::store {

std::vector<std::string> leading_keywords(std::string_view sql, std::size_t n) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (words.size() < n) {
    while (i < sql.size()) {
      if (std::isspace(static_cast<unsigned char>(sql[i]))) {
        ++i;
      } else if (sql.compare(i, 2, "--") == 0) {
        const auto nl = sql.find('\n', i);
        i = nl == std::string_view::npos ? sql.size() : nl + 1;
      } else if (sql.compare(i, 2, "/*") == 0) {
        const auto end = sql.find("*/", i + 2);
        i = end == std::string_view::npos ? sql.size() : end + 2;
      } else {
        break;
      }
    }
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
    }
    if (word.empty()) break;
    words.push_back(std::move(word));
  }
  return words;
}

std::string first_keyword(std::string_view sql) {
  auto words = leading_keywords(sql, 1);
  return words.empty() ? std::string() : std::move(words.front());
}

}  // namespace kavio::store
