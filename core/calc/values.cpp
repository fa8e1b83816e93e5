/*
 * Builds the calculator's values, moves them between JSON, UTF-8 and in-memory form, and compares,
 * measures and serialises them. Outside data enters through from_json, which copies structure but
 * applies no budgets; document then walks the value with check_value, writes its text with json_of
 * and returns it with a key-sorted copy. Text, lists and objects sit behind shared pointers to
 * const, which lets equality and sorting use pointer identity as a shortcut. Integers of arbitrary
 * size are compared with doubles exactly, and become doubles through one shared rounding routine.
 * Failures leave as InvalidCode or BudgetExceeded, thrown by the small helpers invalid, budget and
 * failed.
 */
#include "calc/values.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace kavio::calc {

namespace {

// The fixed names after "Computation failed: ", one per failure kind.
constexpr const char* FAILURE_NAMES[] = {"key", "index", "type", "value", "overflow", "division"};

}  // namespace

Value Value::text(Text v) {
  Value x;
  x.kind = Kind::Str;
  x.s = std::make_shared<const Text>(std::move(v));
  return x;
}

Value Value::list(List v) {
  Value x;
  x.kind = Kind::List;
  x.l = std::make_shared<const List>(std::move(v));
  return x;
}

Value Value::object(Obj v) {
  Value x;
  x.kind = Kind::Object;
  x.o = std::make_shared<const Obj>(std::move(v));
  return x;
}

// Linear scan in insertion order, so with a repeated key the first one wins. The pointer refers
// into members and dies with the object or with any change that moves its elements.
const Value* Obj::find(const Text& key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

void invalid(const std::string& message) { throw InvalidCode(message); }
void budget(const std::string& message) { throw BudgetExceeded(message); }
// The enum value is used directly as an index, so the order of FAILURE_NAMES must follow the order
// of Failure, and a new failure kind needs a name at the same position.
void failed(Failure kind) {
  throw InvalidCode(std::string("Computation failed: ") + FAILURE_NAMES[static_cast<int>(kind)]);
}

// On malformed input the result is false and `out` keeps the code points decoded before the bad
// one, so use it only after true. Reserving the byte count is always enough, since a code point
// takes at least one byte.
bool from_utf8(std::string_view in, Text& out) {
  out.clear();
  out.reserve(in.size());
  std::size_t pos = 0;
  char32_t c;
  while (pos < in.size()) {
    if (!util::next_code_point(in, pos, c)) return false;
    out.push_back(c);
  }
  return true;
}

std::string to_utf8(const Text& in) {
  std::string out;
  out.reserve(in.size());
  for (char32_t c : in) util::append_utf8(out, c);
  return out;
}

unsigned bit_length(const Int& v) {
  // msb is defined only for positive numbers, hence the zero case here and the abs below. It
  // counts from bit 0, so 5 (binary 101) gives 2 and the length is 3; -5 also gives 3.
  if (v.is_zero()) return 0;
  return static_cast<unsigned>(boost::multiprecision::msb(boost::multiprecision::abs(v))) + 1;
}

namespace {

// Rounds a positive magnitude to 53 significant bits, half to even; `sticky`
// says that nonzero bits below `m` were already dropped. Gives m' * 2^shift.
double round_magnitude(const Int& m, bool sticky, long scale) {
  const unsigned bits = bit_length(m);
  // Up to 53 bits fit a double exactly, so nothing is rounded and `sticky` is not consulted. A
  // caller that passes sticky must therefore supply more than 53 bits, as ratio_to_double does.
  if (bits <= 53) return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(m)), static_cast<int>(scale));
  const unsigned extra = bits > 53 ? bits - 53 : 0;
  Int mant = m >> extra;
  bool up = false;
  if (extra > 0) {
    const Int rem = m & ((Int(1) << extra) - 1);
    const Int half = Int(1) << (extra - 1);
    // Exactly half goes to the even mantissa, unless sticky shows the true value lies above half.
    // For 2^53 + 1 the mantissa is 2^52, even, so it stays and gives 2^53; for 2^53 + 3 it is 2^52
    // + 1, odd, so it rounds up and gives 2^53 + 4.
    up = rem > half || (rem == half && (sticky || (mant & 1) != 0));
  }
  // The carry can turn the mantissa into 2^53, which has 54 bits but is still exact as a double,
  // so no renormalising is needed.
  if (up) mant += 1;
  return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(mant)), static_cast<int>(scale + extra));
}

}  // namespace

// Sign is handled apart because round_magnitude takes positive input only. An integer too large
// for a double comes back as an infinity, not as an exception, so callers that need a finite
// result must test for it.
double int_to_double(const Int& v) {
  if (v.is_zero()) return 0.0;
  const double mag = round_magnitude(boost::multiprecision::abs(v), false, 0);
  return v.sign() < 0 ? -mag : mag;
}

double ratio_to_double(const Int& num, const Int& den) {
  // A zero numerator keeps the sign of the denominator, as floating-point division does: 0 / -3 is
  // -0.0. `den` must be nonzero; callers have to rule that out beforehand.
  if (num.is_zero()) return (den.sign() < 0) ? -0.0 : 0.0;
  const bool negative = (num.sign() < 0) != (den.sign() < 0);
  const Int a = boost::multiprecision::abs(num);
  const Int b = boost::multiprecision::abs(den);
  // Scale so the quotient carries 55 or 56 bits: two guard bits beyond the
  // 53 kept, and the remainder as the sticky bit.
  const long shift = 55 - (static_cast<long>(bit_length(a)) - static_cast<long>(bit_length(b)));
  // Only one side is shifted, always to the left, so no bits are lost before the division. For 1 /
  // 3 the lengths are 1 and 2, shift is 56, and 2^56 / 3 yields a 55-bit quotient with remainder
  // 1.
  Int n = shift > 0 ? Int(a << shift) : a;
  Int d = shift < 0 ? Int(b << -shift) : b;
  Int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  // Without the remainder as sticky, a quotient that looks like an exact tie could round down to
  // even although the true ratio is slightly above half.
  const double mag = round_magnitude(q, !r.is_zero(), -shift);
  return negative ? -mag : mag;
}

namespace {

// The exact integer value of an integral double.
Int integral_double(double d) {
  int exp = 0;
  const double m = std::frexp(std::fabs(d), &exp);   // d = m * 2^exp, m in [0.5, 1)
  // A double holds 53 significant bits, so scaling the fraction by 2^53 gives a whole number. For
  // 6.0, m is 0.75 and exp is 3; the final right shift by 50 restores 6 and drops only zero bits
  // because d is integral.
  auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
  Int out(mant);
  const int shift = exp - 53;
  if (shift >= 0)
    out <<= shift;
  else
    out >>= -shift;
  return d < 0 ? Int(-out) : out;
}

}  // namespace

// Converting the integer to double instead would make 2^53 + 1 equal to 2^53. Comparing with the
// floor stays exact: 3 against 3.5 ties with floor 3, and the leftover fraction makes the integer
// smaller. `d` must be finite.
int compare_int_double(const Int& i, double d) {
  const double fl = std::floor(d);
  const Int f = integral_double(fl);
  if (i < f) return -1;
  if (i > f) return 1;
  return fl == d ? 0 : -1;
}

// Operands must be Int or Float: whatever is not Int is read as a double, so a Bool has to pass
// through as_number first. The mixed case with the integer on the right swaps the operands and
// negates the result.
int compare_numbers(const Value& a, const Value& b) {
  if (a.kind == Kind::Int && b.kind == Kind::Int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (a.kind == Kind::Int) return compare_int_double(a.i, b.f);
  if (b.kind == Kind::Int) return -compare_int_double(b.i, a.f);
  return a.f < b.f ? -1 : (a.f > b.f ? 1 : 0);
}

double as_double(const Value& v) { return v.kind == Kind::Int ? int_to_double(v.i) : v.f; }

std::string int_text(const Int& v) { return v.str(); }

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool truthy(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return false;
    case Kind::Bool: return v.b;
    case Kind::Int: return !v.i.is_zero();
    case Kind::Float: return v.f != 0.0;
    case Kind::Str: return !v.s->empty();
    case Kind::List: return !v.l->empty();
    case Kind::Object: return !v.o->members.empty();
    case Kind::Other: return true;
  }
  return true;
}

namespace {

bool numeric_like(const Value& v) { return v.kind == Kind::Int || v.kind == Kind::Float || v.kind == Kind::Bool; }

Value as_number(const Value& v) { return v.kind == Kind::Bool ? Value::integer(v.b ? 1 : 0) : v; }

}  // namespace

bool equal(const Value& a, const Value& b) {
  // Booleans count as numbers here, so true equals 1 and 1.0, and 1 equals 1.0. This has to come
  // before the kind test below, which would call them different.
  if (numeric_like(a) && numeric_like(b)) {
    if (a.kind == Kind::Bool && b.kind == Kind::Bool) return a.b == b.b;
    return compare_numbers(as_number(a), as_number(b)) == 0;
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Str: return a.s == b.s || *a.s == *b.s;
    case Kind::List: {
      if (a.l == b.l) return true;
      if (a.l->size() != b.l->size()) return false;
      for (std::size_t k = 0; k < a.l->size(); ++k)
        if (!equal((*a.l)[k], (*b.l)[k])) return false;
      return true;
    }
    // Member order does not matter: {a, b} equals {b, a} when the values match. Equal sizes plus a
    // one-way lookup are enough only while keys are unique within an object.
    case Kind::Object: {
      if (a.o == b.o) return true;
      if (a.o->members.size() != b.o->members.size()) return false;
      for (const auto& [k, v] : a.o->members) {
        const Value* other = b.o->find(k);
        if (!other || !equal(v, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

namespace {

// Both totals run over the whole tree, so many small parts can exhaust a budget together. Object
// keys count as values too: {"a": 1} counts 3 (object, key, number) and one character.
struct CheckWalk {
  std::size_t count = 0;
  std::size_t chars = 0;

  void visit_text_length(std::size_t n, int depth) {
    ++count;
    chars += n;
    if (count > MAX_VALUES || chars > MAX_JSON) budget("Aggregate value budget exceeded");
    if (depth > MAX_DEPTH) budget("JSON nesting budget exceeded");
    if (n > MAX_STRING) budget("String budget exceeded");
  }

  void walk(const Value& v, int depth) {
    // visit_text_length does its own counting, so returning here keeps a string from being counted
    // twice.
    if (v.kind == Kind::Str) return visit_text_length(v.s->size(), depth);
    ++count;
    if (count > MAX_VALUES || chars > MAX_JSON) budget("Aggregate value budget exceeded");
    if (depth > MAX_DEPTH) budget("JSON nesting budget exceeded");
    switch (v.kind) {
      case Kind::Null:
      case Kind::Bool: return;
      case Kind::Int:
        if (bit_length(v.i) > MAX_INTEGER_BITS) budget("Integer growth budget exceeded");
        return;
      case Kind::Float:
        // NaN compares false with everything, so the magnitude test alone would let it through.
        if (!std::isfinite(v.f) || std::fabs(v.f) > MAX_NUMBER) budget("Numeric growth budget exceeded");
        return;
      case Kind::List:
        // The size is tested before the descent, so an oversized list is refused without visiting
        // its items.
        if (v.l->size() > MAX_ITEMS) budget("Collection budget exceeded");
        for (const auto& item : *v.l) walk(item, depth + 1);
        return;
      case Kind::Object:
        if (v.o->members.size() > MAX_ITEMS) budget("Collection budget exceeded");
        for (const auto& [k, item] : v.o->members) {
          visit_text_length(k.size(), depth + 1);
          walk(item, depth + 1);
        }
        return;
      default: invalid("Only JSON values are supported");
    }
  }
};

void append_text(std::string& out, const Text& t) { util::append_json_string(out, to_utf8(t), util::NonAscii::Keep); }

void write_json(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.b ? "true" : "false"; return;
    case Kind::Int: out += int_text(v.i); return;
    case Kind::Float:
      if (!std::isfinite(v.f)) invalid("Expected finite JSON data");
      out += util::float_repr(v.f);
      return;
    case Kind::Str: append_text(out, *v.s); return;
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *v.l) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      // Sorting pointers gives ordered keys without copying members or touching the shared, const
      // object.
      std::vector<const std::pair<Text, Value>*> order;
      order.reserve(v.o->members.size());
      for (const auto& m : v.o->members) order.push_back(&m);
      std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : order) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, m->first);
        out.push_back(':');
        write_json(out, m->second);
      }
      out.push_back('}');
      return;
    }
    default: invalid("Expected finite JSON data");
  }
}

Value sorted_copy(const Value& v) {
  if (v.kind == Kind::List) {
    List items;
    items.reserve(v.l->size());
    bool changed = false;
    for (const auto& item : *v.l) {
      items.push_back(sorted_copy(item));
      // Strings and scalars are never altered, so comparing the list and object pointers detects
      // every change. A list such as [1, [2, 3]] is returned as it is, sharing its storage; one
      // that holds an object is rebuilt, because objects always get new storage.
      changed = changed || items.back().l != item.l || items.back().o != item.o;
    }
    return changed ? Value::list(std::move(items)) : v;
  }
  if (v.kind == Kind::Object) {
    Obj o;
    o.members.reserve(v.o->members.size());
    for (const auto& [k, item] : v.o->members) o.members.emplace_back(k, sorted_copy(item));
    std::stable_sort(o.members.begin(), o.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return Value::object(std::move(o));
  }
  return v;
}

}  // namespace

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte character such as C3
  // A9 counts once. The input must be valid UTF-8 for the count to be right.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t check_value(const Value& v) {
  CheckWalk walk;
  walk.walk(v, 0);
  return walk.count;
}

std::string json_of(const Value& v) {
  std::string out;
  write_json(out, v);
  return out;
}

std::pair<Value, std::string> document(const Value& v) {
  // Must come first: write_json and sorted_copy recurse without a depth limit of their own and
  // rely on this check.
  check_value(v);
  std::string text = json_of(v);
  // The walk summed only string and key characters; this measures the finished text, including
  // punctuation, digits and escapes, so it can still fail after the walk has passed.
  if (code_points(text) > MAX_JSON) budget("JSON size budget exceeded");
  return {sorted_copy(v), std::move(text)};
}

Value from_json(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::null();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::integer(Int(j.get<std::int64_t>()));
    // Unsigned numbers need their own case: values above the int64 maximum would not survive the
    // signed read.
    case nlohmann::json::value_t::number_unsigned: return Value::integer(Int(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float: return Value::fraction(j.get<double>());
    case nlohmann::json::value_t::string: {
      Text t;
      if (!from_utf8(j.get_ref<const std::string&>(), t)) invalid("Expected finite JSON data");
      return Value::text(std::move(t));
    }
    case nlohmann::json::value_t::array: {
      List items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_json(item));
      return Value::list(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Obj o;
      o.members.reserve(j.size());
      for (const auto& [k, item] : j.items()) {
        Text key;
        if (!from_utf8(k, key)) invalid("Expected finite JSON data");
        o.members.emplace_back(std::move(key), from_json(item));
      }
      return Value::object(std::move(o));
    }
    default: invalid("Only JSON values are supported");
  }
}

nlohmann::ordered_json to_json(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.b;
    case Kind::Int:
      if (v.i >= std::numeric_limits<std::int64_t>::min() && v.i <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(v.i);
      // Covers 2^63 up to 2^64 - 1. From 2^64 on, and below the int64 minimum, the result is a
      // decimal string, so a reader must expect either type.
      if (v.i.sign() > 0 && v.i <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(v.i);
      // A JSON value holds no wider integer; a fraction would lose digits.
      return v.i.str();
    case Kind::Float: return v.f;
    case Kind::Str: return to_utf8(*v.s);
    case Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : *v.l) out.push_back(to_json(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      // Assigning by key means a repeated key keeps its first position but takes the last value.
      for (const auto& [k, item] : v.o->members) out[to_utf8(k)] = to_json(item);
      return out;
    }
    default: invalid("Expected finite JSON data");
  }
}

const char* type_word(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "string";
    case Kind::List: return "list";
    case Kind::Object: return "object";
    default: return "unknown";
  }
}

}  // namespace kavio::calc
