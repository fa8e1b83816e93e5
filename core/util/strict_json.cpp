#include "util/strict_json.hpp"

#include <cmath>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

namespace kavio::util {

namespace {

using nlohmann::ordered_json;

// A character pointer that publishes how far the lexer has read, so that the
// reader's own refusals (a repeated key, a depth past the limit) get an offset.
struct CountingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** read_to = nullptr;

  reference operator*() const { return *p; }
  CountingIter& operator++() {
    *read_to = ++p;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }
  bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// The lexer's messages quote the input; only a fixed reason leaves here.
std::string reason_of(const std::string& what) {
  struct Rule {
    const char* needle;
    const char* reason;
  };
  static const Rule rules[] = {
      {"ill-formed UTF-8", "invalid UTF-8"},
      {"surrogate", "lone surrogate"},
      {"control character", "control character in a string"},
      {"unexpected end of input", "unexpected end of input"},
      {"expected end of input", "text after the value"},
      {"invalid literal", "invalid literal"},
      {"invalid number", "invalid number"},
      {"number overflow", "number out of range"},
      {"after backslash", "invalid escape"},
      {"hex digits", "invalid escape"},
  };
  for (const auto& r : rules)
    if (what.find(r.needle) != std::string::npos) return r.reason;
  return "syntax error";
}

class Builder {
  static constexpr std::size_t INDEXED_FROM = 32;

 public:
  using string_t = ordered_json::string_t;
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using binary_t = ordered_json::binary_t;

  Builder(std::size_t max_depth, const char* begin, const char* const* read_to)
      : max_depth_(max_depth), begin_(begin), read_to_(read_to) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& text) {
    // The lexer turns integers past 64 bits and overflowing exponents into
    // doubles; neither would be written back as it was read.
    if (text.find_first_of(".eE") == string_t::npos) return fail("integer outside 64 bits");
    if (!std::isfinite(v)) return fail("number out of range");
    return put(v);
  }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return fail("syntax error"); }

  bool start_object(std::size_t) {
    if (++depth_ > max_depth_) return fail("nested too deeply");
    ordered_json* v = place(ordered_json::object());
    stack_.push_back(v);
    if (indexes_.size() < stack_.size()) indexes_.resize(stack_.size());
    return true;
  }
  bool key(string_t& k) {
    auto& obj = stack_.back()->get_ref<ordered_json::object_t&>();
    if (obj.size() < INDEXED_FROM) {
      for (const auto& m : obj)
        if (m.first == k) return fail("repeated key");
    } else {
      // Large objects get a key index, so a 100,000-member object reads in linear time.
      auto& index = indexes_[stack_.size() - 1];
      if (!index) {
        index = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& m : obj) index->insert(m.first);
      }
      if (!index->insert(k).second) return fail("repeated key");
    }
    obj.emplace_back(std::move(k), nullptr);
    member_ = &obj.back().second;
    return true;
  }
  bool end_object() {
    --depth_;
    stack_.pop_back();
    indexes_[stack_.size()].reset();
    return true;
  }
  bool start_array(std::size_t) {
    if (++depth_ > max_depth_) return fail("nested too deeply");
    ordered_json* v = place(ordered_json::array());
    stack_.push_back(v);
    return true;
  }
  bool end_array() {
    --depth_;
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    failure_ = {reason_of(ex.what()), position};
    return false;
  }

  ordered_json& root() { return root_; }
  const StrictJsonFailure& failure() const { return failure_; }

 private:
  template <class V>
  bool put(V&& v) {
    place(ordered_json(std::forward<V>(v)));
    return true;
  }

  // Stores a value where the document is at and returns where it now lives.
  // Array elements are reached through the stack only while their array is
  // the innermost open one, so growth of an outer array cannot move them.
  ordered_json* place(ordered_json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ordered_json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<ordered_json::array_t&>();
      arr.emplace_back(std::move(v));
      return &arr.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool fail(const char* reason) {
    failure_ = {reason, static_cast<std::size_t>(*read_to_ - begin_)};
    return false;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  const char* begin_;
  const char* const* read_to_;
  ordered_json root_;
  std::vector<ordered_json*> stack_;
  // Per open object (by stack position), once it has INDEXED_FROM members.
  std::vector<std::unique_ptr<std::unordered_set<std::string>>> indexes_;
  ordered_json* member_ = nullptr;
  StrictJsonFailure failure_;
};

}  // namespace

StrictJsonError::StrictJsonError(StrictJsonFailure f)
    : ValueError("JSON refused: " + f.reason + " at byte " + std::to_string(f.offset)), failure_(std::move(f)) {}

std::optional<ordered_json> try_parse_strict_json(std::string_view text, StrictJsonFailure* failure,
                                                  std::size_t max_depth) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    if (failure) *failure = {"byte order mark", 0};
    return std::nullopt;
  }
  const char* begin = text.data();
  const char* read_to = begin;
  Builder sax(max_depth, begin, &read_to);
  CountingIter first{begin, &read_to};
  CountingIter last{begin + text.size(), &read_to};
  // The lexer takes a NUL byte for the end of input; inside a string it is a
  // refused control character, anywhere else it is text the value does not own.
  const std::size_t nul = text.find('\0');
  if (!ordered_json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false)) {
    if (failure) {
      *failure = sax.failure();
      // The lexer counts the end of input as one character read.
      if (failure->offset > text.size()) failure->offset = text.size();
      if (nul != std::string_view::npos && failure->offset >= nul && failure->reason == "unexpected end of input")
        *failure = {"syntax error", nul};
    }
    return std::nullopt;
  }
  if (nul != std::string_view::npos) {
    if (failure) *failure = {"text after the value", nul};
    return std::nullopt;
  }
  return std::move(sax.root());
}

ordered_json parse_strict_json(std::string_view text, std::size_t max_depth) {
  StrictJsonFailure failure;
  auto v = try_parse_strict_json(text, &failure, max_depth);
  if (!v) throw StrictJsonError(std::move(failure));
  return std::move(*v);
}

}  // namespace kavio::util
