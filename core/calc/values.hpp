// calc/values: the computation language's values and exact numbers, private
// to calc/ and the generated tools. Values are immutable once made: lists,
// objects and texts sit behind shared pointers to const and are shared, never
// copied.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calc/calc.hpp"

namespace kavio::calc {

using Int = boost::multiprecision::cpp_int;
using Text = std::u32string;

// Other: a literal of a kind JSON has no value for (bytes, complex, ellipsis).
enum class Kind : std::uint8_t { Null, Bool, Int, Float, Str, List, Object, Other };

struct Value;
using List = std::vector<Value>;
struct Obj;

struct Value {
  Kind kind = Kind::Null;
  bool b = false;
  double f = 0.0;
  Int i;
  std::shared_ptr<const Text> s;
  std::shared_ptr<const List> l;
  std::shared_ptr<const Obj> o;

  static Value null() { return {}; }
  static Value boolean(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
  }
  static Value integer(Int v) {
    Value x;
    x.kind = Kind::Int;
    x.i = std::move(v);
    return x;
  }
  static Value fraction(double v) {
    Value x;
    x.kind = Kind::Float;
    x.f = v;
    return x;
  }
  static Value text(Text v);
  static Value list(List v);
  static Value object(Obj v);
  static Value other() {
    Value x;
    x.kind = Kind::Other;
    return x;
  }

  bool is_number() const { return kind == Kind::Int || kind == Kind::Float; }
  const Text& str() const { return *s; }
  const List& items() const { return *l; }
  const Obj& obj() const { return *o; }
};

struct Obj {
  std::vector<std::pair<Text, Value>> members;   // insertion order, unique keys
  const Value* find(const Text& key) const;
};

// Failures by message family.
[[noreturn]] void invalid(const std::string& message);
[[noreturn]] void budget(const std::string& message);
// "Computation failed: <kind>"; kinds: key, index, type, value, overflow, division.
enum class Failure { Key, Index, Type, Value, Overflow, Division };
[[noreturn]] void failed(Failure kind);

// UTF-8 <-> code points. from_utf8 answers false for malformed input.
bool from_utf8(std::string_view in, Text& out);
std::string to_utf8(const Text& in);
// Characters of UTF-8 text.
std::size_t code_points(std::string_view utf8);

// Exact numbers.
unsigned bit_length(const Int& v);                  // of the magnitude; 0 for 0
double int_to_double(const Int& v);                 // correctly rounded
double ratio_to_double(const Int& num, const Int& den);   // den != 0; correctly rounded
int compare_int_double(const Int& i, double d);     // -1, 0, 1; d finite
int compare_numbers(const Value& a, const Value& b);   // Int / Float only
double as_double(const Value& v);                   // Int or Float
std::string int_text(const Int& v);

// The white-space class of split() and of a blank source: the code points
// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t c);

bool truthy(const Value& v);
bool equal(const Value& a, const Value& b);

// The value check: the number of values walked (every scalar, list, object
// and key); raises the budget or type error of the first offending part.
std::size_t check_value(const Value& v);
// Canonical JSON text (sorted keys, compact, non-ASCII kept).
std::string json_of(const Value& v);
// Normalisation as a document: check, encode within MAX_JSON characters,
// give the value back with every object in sorted key order and its text.
std::pair<Value, std::string> document(const Value& v);

Value from_json(const nlohmann::ordered_json& j);
// Integers beyond 64 bits become their decimal digits as text, exactly.
nlohmann::ordered_json to_json(const Value& v);

// The type word of a value for test reports.
const char* type_word(const Value& v);

}  // namespace kavio::calc
