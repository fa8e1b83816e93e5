// A read of JSON text that builds nothing: for callers that look at a few
// members of many small texts. Every event is accepted; a reader overrides
// the ones it looks at (calling the base for containers, which keeps the
// depth). Strictness is that of the library's parse: a text that the
// decoding parse refuses is refused here too.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace kavio::util {

class JsonWalk : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  // False when the text does not parse.
  bool walk(std::string_view text) { return nlohmann::ordered_json::sax_parse(text, this); }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_++ == 0) top_ = Top::Object;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_++ == 0) top_ = Top::Array;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 protected:
  // The nesting of the value read next: 1 for a member or element of the
  // top-level container.
  int depth() const { return depth_; }
  bool in_top_object() const { return depth_ == 1 && top_ == Top::Object; }
  bool in_top_array() const { return depth_ == 1 && top_ == Top::Array; }

 private:
  enum class Top { Scalar, Object, Array };
  int depth_ = 0;
  Top top_ = Top::Scalar;
};

}  // namespace kavio::util
