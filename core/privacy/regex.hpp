// A compiled PCRE2 pattern (UTF and UCP always on, JIT when available).
// Compile once, match from any thread: each thread matches into match data
// of its own, reused across calls. Subjects must be valid UTF-8 (see
// valid_utf8). Offsets are bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavio::privacy {

struct Match {
  std::string_view subject;
  // Byte ranges; group 0 is the whole match. An unset group is (npos, npos).
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t start() const { return groups[0].first; }
  std::size_t end() const { return groups[0].second; }
  std::string_view str(std::size_t g = 0) const;
  bool has(std::size_t g) const;
};

class Regex {
 public:
  // Without Multiline, "$" matches only at the very end of the subject;
  // DollarBeforeNewline lets it match before one final line break too.
  // With Multiline, "$" matches before every line break either way.
  enum Flags : std::uint32_t { None = 0, Caseless = 1, Multiline = 2, DotAll = 4, DollarBeforeNewline = 8 };

  // std::invalid_argument for a pattern PCRE2 refuses (the pattern is ours,
  // so this is a programming fault, or a vault too large for one pattern).
  explicit Regex(std::string_view pattern, std::uint32_t flags = None);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // First match at or after byte offset start.
  bool search(std::string_view subject, Match& m, std::size_t start = 0) const;
  bool search(std::string_view subject, std::size_t start = 0) const;
  // As search(), for a subject already known to be valid UTF-8 (what
  // valid_utf8 returned, or a piece of it cut at character boundaries),
  // which is then not checked again.
  bool search_valid(std::string_view subject, Match& m, std::size_t start = 0) const;
  bool search_valid(std::string_view subject, std::size_t start = 0) const;

  // Every non-overlapping match, left to right (the matches replace() and
  // split() see); the subject's UTF-8 is checked once. fn may use patterns.
  void scan(std::string_view subject, const std::function<void(const Match&)>& fn) const;
  // Every non-overlapping match, left to right, replaced by fn(match).
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;
  // Literal replacement ("$" has no meaning here).
  std::string replace(std::string_view subject, std::string_view literal) const;
  // Pieces between matches.
  std::vector<std::string> split(std::string_view subject) const;

 private:
  // checked: the subject was validated as UTF-8 by an earlier search.
  bool search_from(std::string_view subject, Match& m, std::size_t start, bool checked) const;
  void* code_ = nullptr;   // pcre2_code_8
  std::uint32_t groups_ = 0;   // capture groups + 1
};

// Pattern text that matches the given text literally (every character
// outside ASCII letters and digits written as \x{...}).
std::string regex_literal(std::string_view text);

}  // namespace kavio::privacy
