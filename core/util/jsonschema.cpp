// Turns a JSON Schema document into a graph of nodes and checks JSON values against it. compile()
// lets a Compiler give each schema location one Node, addressed by its index, so a recursive
// reference becomes an edge back to a node that exists already. Sibling keywords are linked next,
// and cycles that would not advance through the value are refused before a Schema is handed out.
// Validation then walks the graph with a fresh Evaluator per run, which either gathers violations
// up to a limit or stops at the first failure. The width macro must precede pcre2.h, which picks
// its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/jsonschema.hpp"

#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

namespace kavio::util::jsonschema {

using nlohmann::ordered_json;

// The compiled form and what it is built of. Named, not unnamed: Compiled,
// which the header declares, holds these types.
namespace form {

// Schema levels a document may nest (references included) and evaluation
// levels an instance may take through recursive references.
constexpr std::size_t MAX_SCHEMA_DEPTH = 512;
// Tested only where a $ref is followed. Without references the nesting of an evaluation is already
// bounded by the nesting of the schema.
constexpr std::size_t MAX_EVAL_DEPTH = 2048;
// Deepest value enum, const and uniqueItems compare; deeper ones never match.
constexpr std::size_t MAX_COMPARE_DEPTH = 512;

// Pattern limits: a runaway backtracking search stops as a failed match.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
// The depth and heap limits bind PCRE2's interpreter; JIT code works on its own stack, bounded by
// JIT_STACK_MAX, and obeys the match limit.
constexpr std::uint32_t DEPTH_LIMIT = 10'000;
constexpr std::uint32_t HEAP_LIMIT_KIB = 20'000;
// One mebibyte. The stack starts at 32 KiB and grows up to this; a pattern that needs more ends in
// a match error, which Pattern::search turns into Failed.
constexpr std::size_t JIT_STACK_MAX = 1 << 20;

// ---------------------------------------------------------------- patterns

enum class Search { Found, NotFound, Failed };

// The scratch objects a match needs, owned together. The context carries the limits and the JIT
// stack, so both must be set on it before the first match.
struct MatchTools {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  MatchTools() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
    pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
    // Null when no JIT stack can be had, as in a PCRE2 built without JIT; the context then keeps
    // its default.
    jit_stack = pcre2_jit_stack_create(32 * 1024, JIT_STACK_MAX, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    // Only "matched or not" is asked: one pair of offsets is enough.
    data = pcre2_match_data_create(1, nullptr);
  }
  ~MatchTools() {
    pcre2_match_data_free(data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  // The members are raw owning pointers, so a copy would free them twice.
  MatchTools(const MatchTools&) = delete;
  MatchTools& operator=(const MatchTools&) = delete;
};

// A match writes to its data block and JIT stack, so two threads must not share them. One set per
// thread also spares an allocation for every search.
MatchTools& match_tools() {
  thread_local MatchTools tools;
  return tools;
}

// Owns one compiled expression. It is held by shared pointer because a patternProperties child and
// the additionalProperties keyword beside it use the same one.
class Pattern {
 public:
  // Empty error text on success.
  static std::shared_ptr<Pattern> compile(std::string_view source, std::string& error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Pattern and subject are read as UTF-8, and classes such as \w and \d follow Unicode
    // properties. DOLLAR_ENDONLY makes $ match at the very end alone: "^a$" does not match "a"
    // followed by a newline.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR buf[160];
      pcre2_get_error_message(code, buf, sizeof buf);
      error = reinterpret_cast<const char*>(buf);
      return nullptr;
    }
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves, under the same limits
    return std::shared_ptr<Pattern>(new Pattern(re));
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The search is unanchored: the pattern "b" is found in "abc". A schema that means the whole
  // text has to write ^ and $ itself.
  Search search(std::string_view subject) const {
    MatchTools& t = match_tools();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, t.data,
                               t.context);
    if (rc >= 0) return Search::Found;  // 0: matched, offsets did not fit
    if (rc == PCRE2_ERROR_NOMATCH) return Search::NotFound;
    return Search::Failed;  // a limit, or a subject that is not UTF-8
  }

 private:
  explicit Pattern(pcre2_code* c) : code_(c) {}
  pcre2_code* code_;
};

// ----------------------------------------------------------------- numbers

// Exact for every 64-bit integer and every double (64-bit mantissa).
long double number_value(const ordered_json& v) {
  // Unsigned has to be asked first, because the library's is_number_integer() is true for unsigned
  // values too, and reading one above the signed range as int64 would change it.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// |value| = mantissa * 10^exponent, from the shortest decimal text that reads
// back as the value, so 0.0075 is 75e-4 and multipleOf works on what was written.
struct Decimal {
  // Wide enough for both sources: a 64-bit integer as it stands, or the at most 17 digits of a
  // double's shortest text.
  std::uint64_t mantissa = 0;
  int exponent = 0;
};

Decimal decimal_of(const ordered_json& v) {
  Decimal d;
  if (v.is_number_unsigned()) {
    d.mantissa = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    // The sign is dropped, as it does not affect divisibility. Negating the smallest int64
    // directly would overflow, so one is added first: -9223372036854775808 becomes
    // 9223372036854775807, and the one is added back in unsigned arithmetic.
    d.mantissa = i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
  } else {
    char buf[64];
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // double: 0.0075 gives "7.5e-03".
    const auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int digits = 0;
    for (char c : sci.substr(0, e))
      if (c >= '0' && c <= '9') d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(c - '0'), ++digits;
    int exp10 = 0;
    // from_chars accepts a minus sign but no plus, so the plus in "1e+20" is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // The digits were gathered as a whole number, so the point moves right by all but the first of
    // them: "7.5e-03" has two digits, and -3 - 1 gives 75e-4.
    d.exponent = exp10 - (digits - 1);
  }
  while (d.mantissa != 0 && d.mantissa % 10 == 0) d.mantissa /= 10, ++d.exponent;
  return d;
}

// Tests x / m for a whole result on the mantissas, with k as the difference of the exponents, so
// no binary rounding enters. The divisor m must not be zero, which the compiler ensures by
// refusing a multipleOf that is not above 0.
bool is_multiple(const Decimal& x, const Decimal& m) {
  if (x.mantissa == 0) return true;
  const int k = x.exponent - m.exponent;
  using U = unsigned __int128;
  // Computes x.mantissa * 10^k modulo m.mantissa one factor at a time; the remainder stays below
  // 2^64, so ten times it fits 128 bits. For 3 and 0.75 (75e-2), k is 2 and r runs 3, 30, 300 % 75
  // = 0: a multiple.
  if (k >= 0) {
    U r = x.mantissa % m.mantissa;
    for (int j = 0; j < k && r != 0; ++j) r = (r * 10) % m.mantissa;
    return r == 0;
  }
  // Here x has more decimals than m, so the powers of ten go to the divisor. For 0.75 (75e-2) and
  // 5 the divisor grows 5, 50, 500, and 500 exceeds 75: no multiple. Leaving at that point also
  // keeps the product from overflowing.
  U divisor = m.mantissa;
  for (int j = 0; j < -k; ++j) {
    divisor *= 10;
    if (divisor > x.mantissa) return false;
  }
  return x.mantissa % divisor == 0;
}

// ---------------------------------------------------------------- equality

bool equal(const ordered_json& a, const ordered_json& b, std::size_t depth = 0) {
  // Past the limit even identical values count as different; this bounds the recursion.
  if (depth > MAX_COMPARE_DEPTH) return false;
  // Comes before the type test because the library has separate types for signed, unsigned and
  // floating numbers, while 1 and 1.0 must be equal here.
  if (a.is_number() && b.is_number()) return number_value(a) == number_value(b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ordered_json::value_t::null: return true;
    case ordered_json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case ordered_json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case ordered_json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i], depth + 1)) return false;
      return true;
    }
    // Member order does not matter. With equal sizes and unique keys, finding each member of a in
    // b is enough. The lookup in an ordered object is a linear scan, so the cost grows with the
    // product of the sizes.
    case ordered_json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal(it.value(), *other, depth + 1)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Thrown by identity() and caught in Evaluator::unique; it leaves the recursion from any level
// without a result to pass back.
struct TooDeep {};

// Nesting depth of a value, without recursion.
bool deeper_than(const ordered_json& v, std::size_t limit) {
  std::vector<std::pair<const ordered_json*, std::size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    // The entry is copied before it is popped, since the pushes below may also move the stack's
    // storage.
    auto [p, d] = stack.back();
    stack.pop_back();
    // The outermost value has depth 0, the same count equal() and identity() use, so the shared
    // limit means the same in all three.
    if (d > limit) return true;
    if (p->is_array() || p->is_object())
      for (const auto& item : *p) stack.push_back({&item, d + 1});
  }
  return false;
}

// A text equal for values that are equal above: numbers by value, members
// sorted; strings length-prefixed so no content can imitate structure.
void identity(std::string& out, const ordered_json& v, std::size_t depth) {
  if (depth > MAX_COMPARE_DEPTH) throw TooDeep{};
  switch (v.type()) {
    case ordered_json::value_t::null: out += 'n'; return;
    case ordered_json::value_t::boolean: out += v.get<bool>() ? 't' : 'f'; return;
    // Signed and unsigned share the letter i, so 5 has one text whichever way it was stored. The
    // semicolon ends the number; without it the items 1, 2 could not be told from 12.
    case ordered_json::value_t::number_integer: out += 'i' + std::to_string(v.get<std::int64_t>()) + ';'; return;
    case ordered_json::value_t::number_unsigned: out += 'i' + std::to_string(v.get<std::uint64_t>()) + ';'; return;
    case ordered_json::value_t::number_float: {
      const double d = v.get<double>();
      // A float without a fraction is written as an integer, so 1.0 yields "i1;" like 1, and -0.0
      // yields "i0;".
      if (std::isfinite(d) && d == std::trunc(d)) {
        // The upper bound is exclusive: 2^63 is exactly representable as a double but not as
        // int64, and the cast would be undefined. Values from there up to 2^64 take the unsigned
        // branch below.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          out += 'i' + std::to_string(static_cast<std::int64_t>(d)) + ';';
          return;
        }
        if (d > 0 && d < 18446744073709551616.0) {
          out += 'i' + std::to_string(static_cast<std::uint64_t>(d)) + ';';
          return;
        }
      }
      // Fractions and whole values outside the 64-bit ranges: the shortest round-trip text differs
      // for different doubles.
      char buf[64];
      const auto res = std::to_chars(buf, buf + sizeof buf, d);
      out += 'd';
      out.append(buf, res.ptr);
      out += ';';
      return;
    }
    case ordered_json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      out += 's' + std::to_string(s.size()) + ':';
      out += s;
      return;
    }
    // Each item's text marks its own end, so no separator is needed: [1, "ab"] becomes
    // "[i1;s2:ab]".
    case ordered_json::value_t::array:
      out += '[';
      for (const auto& item : v) identity(out, item, depth + 1);
      out += ']';
      return;
    case ordered_json::value_t::object: {
      // Pointers are sorted rather than members, so large values are not copied and the input
      // stays as it is. {"b":1,"a":2} becomes "{1:ai2;1:bi1;}", the same text as with the members
      // swapped.
      std::vector<std::pair<const std::string*, const ordered_json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return *x.first < *y.first; });
      out += '{';
      for (const auto& [k, val] : members) {
        out += std::to_string(k->size()) + ':';
        out += *k;
        identity(out, *val, depth + 1);
      }
      out += '}';
      return;
    }
    default: out += '?'; return;
  }
}

// ------------------------------------------------------------ compiled form

enum class Kw {
  Type, Enum, Const, MultipleOf, Minimum, Maximum, ExclusiveMinimum, ExclusiveMaximum, MinLength, MaxLength,
  Pattern, Items, PrefixItems, MinItems, MaxItems, UniqueItems, Contains, Required, Properties,
  PatternProperties, AdditionalProperties, MinProperties, MaxProperties, AllOf, AnyOf, OneOf, Not, Ref,
};

// One bit per type, so a list of types becomes a single mask: null and string give 1 + 64 = 65.
enum TypeBit : unsigned {
  T_NULL = 1, T_BOOLEAN = 2, T_OBJECT = 4, T_ARRAY = 8, T_NUMBER = 16, T_INTEGER = 32, T_STRING = 64,
};

// A subschema with the path segment it is reported under. The node is an index into
// Compiled::nodes, which lets a recursive schema refer back to a node still being built.
struct Child {
  std::string segment;  // property name, pattern source or item index
  int node = -1;
  std::shared_ptr<Pattern> pattern;  // patternProperties only
};

// One record serves all keywords, and kind decides which fields carry meaning: types for type,
// limit for the four bounds, decimal for multipleOf, children or child for subschemas. The others
// keep their defaults.
struct Keyword {
  Kw kind = Kw::Type;
  std::string name;
  unsigned types = 0;
  long double limit = 0;
  Decimal decimal;
  // The bound of the length and size keywords. For items it is the number of prefixItems schemas,
  // set by link_siblings, and thus the index of the first element that items applies to.
  std::uint64_t count = 0;
  bool flag = false;
  std::shared_ptr<Pattern> pattern;
  // A copy of the enum or const value, so the compiled form does not depend on the schema document
  // staying alive.
  ordered_json value;
  std::vector<Child> children;
  std::vector<std::string> names;
  int child = -1;
  // additionalProperties: the names and patterns of its siblings.
  std::unordered_set<std::string> known;
  std::vector<std::shared_ptr<Pattern>> known_patterns;
};

// One schema. A boolean schema has no keywords and answers with bool_value; location is the path
// it was compiled under, used to name a reference cycle.
struct Node {
  bool is_bool = false;
  bool bool_value = true;
  std::string location;
  std::vector<Keyword> keywords;
};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The map key for a schema location. Escaping keeps different paths apart: the single name "a/b"
// gives "/a~1b", the two names a and b give "/a/b". join() does not escape and serves messages
// only.
std::string pointer_key(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    for (char c : p) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
  }
  return out;
}

// These words stop the compilation, whereas an unknown word is passed over: each would constrain
// or redirect validation, so ignoring it would quietly give a different verdict.
bool is_refused_keyword(std::string_view k) {
  static const std::set<std::string_view> refused = {
      "if", "then", "else", "dependentRequired", "dependentSchemas", "propertyNames", "unevaluatedItems",
      "unevaluatedProperties", "minContains", "maxContains", "$dynamicRef", "$dynamicAnchor", "$anchor",
      "$recursiveRef",
  };
  return refused.count(k) != 0;
}

}  // namespace form

// The result of a compilation, which evaluation only reads. Nodes refer to each other by index,
// and root stays -1 until the Compiler has finished the top-level schema.
struct Compiled {
  std::deque<form::Node> nodes;
  int root = -1;
};

namespace {

using namespace form;

// Builds one Compiled from one document. Both are held by reference and must outlive run(). A
// refusal throws SchemaError and leaves the output half built, to be discarded.
class Compiler {
 public:
  Compiler(const ordered_json& doc, Compiled& out) : doc_(doc), out_(out) {}

  void run() {
    std::vector<std::string> root;
    out_.root = compile(doc_, root, 0);
    // Has to wait until every node has its keywords: an edge may lead to a node that was still
    // empty when the reference to it was compiled.
    find_cycles();
  }

 private:
  [[noreturn]] void refuse(const std::vector<std::string>& at, const std::string& reason) {
    throw SchemaError(join(at), reason);
  }
  // Takes the path by value, so appending the keyword leaves the caller's path unchanged.
  [[noreturn]] void refuse(std::vector<std::string> at, const std::string& key, const std::string& reason) {
    at.push_back(key);
    throw SchemaError(join(at), reason);
  }

  int compile(const ordered_json& s, std::vector<std::string>& at, std::size_t depth) {
    const std::string key = pointer_key(at);
    // A location compiled before, or still being compiled further up the call chain, gives its
    // existing index. This ends recursive references and lets several references share a node.
    if (auto it = by_pointer_.find(key); it != by_pointer_.end()) return it->second;
    if (depth > MAX_SCHEMA_DEPTH) refuse(at, "schema nested too deeply");
    if (!s.is_object() && !s.is_boolean()) refuse(at, "a schema must be an object or a boolean");
    const int id = static_cast<int>(out_.nodes.size());
    out_.nodes.emplace_back();
    out_.nodes[id].location = join(at);
    // Registered before the members are read. A property whose schema is {"$ref": "#"} then finds
    // the root's index; registered later, it would start compiling the root again and again.
    by_pointer_[key] = id;
    if (s.is_boolean()) {
      out_.nodes[id].is_bool = true;
      out_.nodes[id].bool_value = s.get<bool>();
      return id;
    }
    std::vector<Keyword> keywords;
    for (auto it = s.begin(); it != s.end(); ++it) {
      const std::string& k = it.key();
      const ordered_json& v = it.value();
      if (is_refused_keyword(k)) refuse(at, k, "keyword not supported");
      if (k == "$id") {
        // At the root $id is accepted and has no effect, because references are resolved inside
        // this document only.
        if (!at.empty()) refuse(at, k, "an $id below the root is not supported");
        continue;
      }
      if (k == "$defs") {
        if (!v.is_object()) refuse(at, k, "must be an object");
        // Definitions are compiled even when nothing refers to them, so an unusable one is refused
        // here. They add no keyword to the node and so check nothing by themselves.
        for (auto d = v.begin(); d != v.end(); ++d) {
          at.push_back(k);
          at.push_back(d.key());
          compile(d.value(), at, depth + 1);
          at.pop_back();
          at.pop_back();
        }
        continue;
      }
      if (auto kw = keyword(k, v, at, depth)) keywords.push_back(std::move(*kw));
    }
    // Waits for the whole member list, because additionalProperties may stand before the
    // properties it depends on.
    link_siblings(keywords);
    out_.nodes[id].keywords = std::move(keywords);
    return id;
  }

  // Compiles a subschema one level deeper, with its segments on the path for that time. The path
  // is popped by the same number, so the caller finds it as before.
  int child(const ordered_json& v, std::vector<std::string>& at, std::initializer_list<std::string> path,
            std::size_t depth) {
    for (const auto& p : path) at.push_back(p);
    const int id = compile(v, at, depth + 1);
    for (std::size_t i = 0; i < path.size(); ++i) at.pop_back();
    return id;
  }

  long double number(const std::string& k, const ordered_json& v, const std::vector<std::string>& at) {
    if (!v.is_number()) refuse(at, k, "must be a number");
    return number_value(v);
  }

  std::uint64_t count(const std::string& k, const ordered_json& v, const std::vector<std::string>& at) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // A float without a fraction is accepted: 2.0 counts as 2, while 2.5 is refused. The test
      // against 2^64 precedes the cast, which would be undefined beyond it.
      if (d >= 0 && d == std::trunc(d) && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    }
    refuse(at, k, "must be a non-negative integer");
  }

  std::vector<Child> schema_list(const std::string& k, const ordered_json& v, std::vector<std::string>& at,
                                 std::size_t depth) {
    if (!v.is_array() || v.empty()) refuse(at, k, "must be a non-empty array of schemas");
    std::vector<Child> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string index = std::to_string(i);
      // The index serves as segment, so a failure in the first branch of allOf is reported below
      // "allOf/0".
      out.push_back({index, child(v[i], at, {k, index}, depth), nullptr});
    }
    return out;
  }

  std::shared_ptr<Pattern> pattern(const std::string& source, std::vector<std::string> at) {
    std::string error;
    auto p = Pattern::compile(source, error);
    if (!p) throw SchemaError(join(at), "pattern does not compile: " + error);
    return p;
  }

  // Checks the form of one schema member and translates it. Subschemas are compiled on the way, so
  // this function and compile() call each other. None means the name has no effect on validation.
  std::optional<Keyword> keyword(const std::string& k, const ordered_json& v, std::vector<std::string>& at,
                                 std::size_t depth) {
    static const std::map<std::string_view, Kw> kinds = {
        {"type", Kw::Type}, {"enum", Kw::Enum}, {"const", Kw::Const}, {"multipleOf", Kw::MultipleOf},
        {"minimum", Kw::Minimum}, {"maximum", Kw::Maximum}, {"exclusiveMinimum", Kw::ExclusiveMinimum},
        {"exclusiveMaximum", Kw::ExclusiveMaximum}, {"minLength", Kw::MinLength}, {"maxLength", Kw::MaxLength},
        {"pattern", Kw::Pattern}, {"items", Kw::Items}, {"prefixItems", Kw::PrefixItems},
        {"minItems", Kw::MinItems}, {"maxItems", Kw::MaxItems}, {"uniqueItems", Kw::UniqueItems},
        {"contains", Kw::Contains}, {"required", Kw::Required}, {"properties", Kw::Properties},
        {"patternProperties", Kw::PatternProperties}, {"additionalProperties", Kw::AdditionalProperties},
        {"minProperties", Kw::MinProperties}, {"maxProperties", Kw::MaxProperties}, {"allOf", Kw::AllOf},
        {"anyOf", Kw::AnyOf}, {"oneOf", Kw::OneOf}, {"not", Kw::Not}, {"$ref", Kw::Ref},
    };
    const auto found = kinds.find(k);
    if (found == kinds.end()) return std::nullopt;  // an annotation or a word of no vocabulary
    Keyword kw;
    kw.kind = found->second;
    kw.name = k;
    switch (kw.kind) {
      case Kw::Type: {
        static const std::map<std::string_view, unsigned> bits = {
            {"null", T_NULL}, {"boolean", T_BOOLEAN}, {"object", T_OBJECT}, {"array", T_ARRAY},
            {"number", T_NUMBER}, {"integer", T_INTEGER}, {"string", T_STRING}};
        auto add = [&](const ordered_json& name) {
          const auto b = name.is_string() ? bits.find(name.get_ref<const std::string&>()) : bits.end();
          if (b == bits.end()) refuse(at, k, "unknown type");
          // The bit for this name is set already, so the list names it twice.
          if (kw.types & b->second) refuse(at, k, "repeated type");
          kw.types |= b->second;
        };
        if (v.is_array()) {
          for (const auto& name : v) add(name);
        } else {
          add(v);
        }
        break;
      }
      case Kw::Enum:
      case Kw::Const:
        if (kw.kind == Kw::Enum && !v.is_array()) refuse(at, k, "must be an array");
        // Anything accepted here is shallow enough for equal() to compare to the bottom, so a
        // depth cut-off cannot hide a match with an equal instance.
        if (deeper_than(v, MAX_COMPARE_DEPTH)) refuse(at, k, "value nested too deeply");
        kw.value = v;
        break;
      case Kw::MultipleOf:
        // Zero would make is_multiple divide by zero, and a negative step is refused along with
        // it.
        if (!v.is_number() || !(number_value(v) > 0)) refuse(at, k, "must be a number above 0");
        kw.decimal = decimal_of(v);
        break;
      case Kw::Minimum:
      case Kw::Maximum:
      case Kw::ExclusiveMinimum:
      case Kw::ExclusiveMaximum: kw.limit = number(k, v, at); break;
      case Kw::MinLength:
      case Kw::MaxLength:
      case Kw::MinItems:
      case Kw::MaxItems:
      case Kw::MinProperties:
      case Kw::MaxProperties: kw.count = count(k, v, at); break;
      case Kw::Pattern: {
        if (!v.is_string()) refuse(at, k, "must be a string");
        auto here = at;
        here.push_back(k);
        kw.pattern = pattern(v.get<std::string>(), here);
        break;
      }
      case Kw::UniqueItems:
        if (!v.is_boolean()) refuse(at, k, "must be a boolean");
        kw.flag = v.get<bool>();
        break;
      case Kw::Items:
        if (v.is_array()) refuse(at, k, "the array form of items is prefixItems");
        kw.child = child(v, at, {k}, depth);
        break;
      case Kw::Contains:
      case Kw::Not:
      case Kw::AdditionalProperties: kw.child = child(v, at, {k}, depth); break;
      case Kw::PrefixItems:
      case Kw::AllOf:
      case Kw::AnyOf:
      case Kw::OneOf: kw.children = schema_list(k, v, at, depth); break;
      case Kw::Required: {
        if (!v.is_array()) refuse(at, k, "must be an array of strings");
        std::unordered_set<std::string> seen;
        for (const auto& name : v) {
          if (!name.is_string()) refuse(at, k, "must be an array of strings");
          if (!seen.insert(name.get<std::string>()).second) refuse(at, k, "repeated name");
          kw.names.push_back(name.get<std::string>());
        }
        break;
      }
      case Kw::Properties:
      case Kw::PatternProperties: {
        if (!v.is_object()) refuse(at, k, "must be an object of schemas");
        for (auto it = v.begin(); it != v.end(); ++it) {
          // The key is kept as segment in both cases: a property name to look up for properties,
          // the source text of an expression for patternProperties.
          Child c{it.key(), child(it.value(), at, {k, it.key()}, depth), nullptr};
          if (kw.kind == Kw::PatternProperties) c.pattern = pattern(it.key(), [&] {
              auto here = at;
              here.push_back(k);
              here.push_back(it.key());
              return here;
            }());
          kw.children.push_back(std::move(c));
        }
        break;
      }
      case Kw::Ref: kw.child = reference(v, at, depth); break;
    }
    return kw;
  }

  // Follows a local JSON pointer through the raw document and compiles what it finds. The target
  // may lie anywhere in the document, also under a member that is no keyword.
  int reference(const ordered_json& v, std::vector<std::string>& at, std::size_t depth) {
    if (!v.is_string()) refuse(at, "$ref", "must be a string");
    const std::string& ref = v.get_ref<const std::string&>();
    if (ref.empty() || ref[0] != '#') refuse(at, "$ref", "a reference must stay in this document");
    if (ref.size() > 1 && ref[1] != '/') refuse(at, "$ref", "anchors are not supported");
    std::string fragment;
    // Starts after the # and undoes percent escapes before the pointer is split, so
    // "#/$defs/a%20b" names the definition "a b". A %2F becomes a separator; a slash inside a name
    // is written ~1.
    for (std::size_t i = 1; i < ref.size(); ++i) {
      if (ref[i] != '%') {
        fragment += ref[i];
        continue;
      }
      auto hex = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Both digits must exist and be hexadecimal; the second is looked at only if the first is
      // good. "%41" gives 4 * 16 + 1 = 65, the letter A.
      const int hi = i + 2 < ref.size() ? hex(ref[i + 1]) : -1;
      const int lo = hi >= 0 ? hex(ref[i + 2]) : -1;
      if (lo < 0) refuse(at, "$ref", "malformed percent escape");
      fragment += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    std::vector<std::string> target;
    const ordered_json* node = &doc_;
    std::size_t pos = 0;
    // pos stands on a slash and next on the following one. "/a/b" gives "a" from positions 0 and
    // 2, then "b" up to the end. A bare "#" leaves the fragment empty, so the loop is skipped and
    // the target is the whole document.
    while (pos < fragment.size()) {
      const std::size_t next = fragment.find('/', pos + 1);
      const std::string raw = fragment.substr(pos + 1, (next == std::string::npos ? fragment.size() : next) - pos - 1);
      std::string token;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '~') {
          token += raw[i];
        } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          // Each escape is decoded once and its result is not read again, so "~01" becomes "~1"
          // and not a slash.
          token += raw[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          refuse(at, "$ref", "malformed pointer");
        }
      }
      if (node->is_object()) {
        auto it = node->find(token);
        if (it == node->end()) refuse(at, "$ref", "reference target missing");
        node = &*it;
      } else if (node->is_array()) {
        // An array index is plain decimal without leading zeros. Fewer than ten digits keeps
        // std::stoul in range.
        const bool digits = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                            (token == "0" || token[0] != '0') && token.size() < 10;
        if (!digits || std::stoul(token) >= node->size()) refuse(at, "$ref", "reference target missing");
        node = &(*node)[std::stoul(token)];
      } else {
        refuse(at, "$ref", "reference target missing");
      }
      target.push_back(std::move(token));
      if (next == std::string::npos) break;
      pos = next;
    }
    // Compiled under the target's own path, not that of the reference, so by_pointer_ gives the
    // same node as reaching the schema by nesting. The depth keeps counting, which bounds long
    // chains of references.
    return compile(*node, target, depth + 1);
  }

  // additionalProperties sees the names and patterns of its own object.
  static void link_siblings(std::vector<Keyword>& keywords) {
    for (auto& kw : keywords) {
      if (kw.kind != Kw::AdditionalProperties) continue;
      for (const auto& other : keywords) {
        if (other.kind == Kw::Properties)
          for (const auto& c : other.children) kw.known.insert(c.segment);
        if (other.kind == Kw::PatternProperties)
          for (const auto& c : other.children) kw.known_patterns.push_back(c.pattern);
      }
    }
    // With two prefixItems schemas, items starts at index 2; without prefixItems the count stays 0
    // and items covers the whole array.
    for (auto& kw : keywords) {
      if (kw.kind != Kw::Items) continue;
      for (const auto& other : keywords)
        if (other.kind == Kw::PrefixItems) kw.count = other.children.size();
    }
  }

  // A reference cycle that applies in place (never descending into the
  // instance) would recurse for ever, whatever the instance.
  void find_cycles() {
    // Depth-first search with its own stack. Meeting a node that is still on the current path
    // closes a cycle; a finished node cannot lead to one and is not entered again.
    std::vector<int> state(out_.nodes.size(), 0);  // 0 new, 1 on the path, 2 done
    std::vector<std::pair<int, std::size_t>> stack;
    for (int start = 0; start < static_cast<int>(out_.nodes.size()); ++start) {
      if (state[start]) continue;
      stack.push_back({start, 0});
      state[start] = 1;
      while (!stack.empty()) {
        auto& [id, next] = stack.back();
        const auto edges = in_place_edges(id);
        if (next >= edges.size()) {
          state[id] = 2;
          stack.pop_back();
          continue;
        }
        // The position advances before the push below, because push_back may move the stack and
        // leave id and next dangling.
        const int to = edges[next++];
        if (state[to] == 1) throw SchemaError(out_.nodes[to].location, "reference cycle");
        if (state[to] == 0) {
          state[to] = 1;
          stack.push_back({to, 0});
        }
      }
    }
  }

  // The edges that apply a schema to the same value. Keywords such as properties, items and
  // contains move on to a part of the value, so recursion through them ends with the data and is
  // not listed.
  std::vector<int> in_place_edges(int id) const {
    std::vector<int> out;
    for (const auto& kw : out_.nodes[id].keywords) {
      if (kw.kind == Kw::Ref || kw.kind == Kw::Not) out.push_back(kw.child);
      if (kw.kind == Kw::AllOf || kw.kind == Kw::AnyOf || kw.kind == Kw::OneOf)
        for (const auto& c : kw.children) out.push_back(c.node);
    }
    return out;
  }

  const ordered_json& doc_;
  Compiled& out_;
  std::map<std::string, int> by_pointer_;
};

// --------------------------------------------------------------- evaluation

std::size_t code_points(const std::string& s) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9 and counts as
  // 1, so minLength and maxLength measure characters rather than bytes.
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Tests the value's kind against the mask; a value stored as an integer satisfies both integer and
// number.
bool type_matches(const ordered_json& v, unsigned types) {
  switch (v.type()) {
    case ordered_json::value_t::null: return types & T_NULL;
    case ordered_json::value_t::boolean: return types & T_BOOLEAN;
    case ordered_json::value_t::object: return types & T_OBJECT;
    case ordered_json::value_t::array: return types & T_ARRAY;
    case ordered_json::value_t::string: return types & T_STRING;
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return types & (T_NUMBER | T_INTEGER);
    case ordered_json::value_t::number_float: return types & T_NUMBER;
    default: return false;
  }
}

// The state of one validation run. It borrows the compiled form, and its path holds views of names
// stored there, so the form must outlive it.
class Evaluator {
 public:
  // out == nullptr: validity only, stopping at the first failure.
  Evaluator(const Compiled& c, std::vector<Violation>* out, std::size_t max_errors, std::size_t depth = 0)
      : c_(c), out_(out), max_(max_errors), depth_(depth) {}

  bool eval(int id, const ordered_json& v) {
    const Node& n = c_.nodes[id];
    if (n.is_bool) return n.bool_value || report("false");
    ++depth_;
    bool ok = true;
    for (const Keyword& kw : n.keywords) {
      path_.push_back(kw.name);
      if (!check(kw, v)) ok = false;
      path_.pop_back();
      // Checked after the pop so the path stays balanced. A failure alone does not end the loop,
      // so that later keywords can add their own violations.
      if (stop_) break;
    }
    --depth_;
    return ok;
  }

  bool stopped() const { return stop_; }

 private:
  // Returns false in every case, which lets a check read as "condition || report(name)": the
  // violation is recorded only when the condition fails, and the result is already the right one.
  bool report(const char* keyword) {
    if (out_) {
      std::string location;
      for (std::size_t i = 0; i < path_.size(); ++i) {
        if (i) location += '/';
        location += path_[i];
      }
      out_->push_back({std::move(location), keyword});
      // The list has reached its limit; the loops look at stop_ and unwind without further checks.
      if (out_->size() >= max_) stop_ = true;
    } else {
      stop_ = true;
    }
    return false;
  }

  // A trial run for anyOf, oneOf, not and contains. Its own evaluator keeps a failed branch from
  // adding violations or stopping the outer run, and the depth is handed on so that recursion
  // through trial runs is still counted.
  bool valid(int id, const ordered_json& v) const {
    Evaluator sub(c_, nullptr, 0, depth_);
    return sub.eval(id, v);
  }

  bool descend(int id, const ordered_json& v, std::string_view segment) {
    path_.push_back(segment);
    const bool ok = eval(id, v);
    path_.pop_back();
    return ok;
  }

  // Applies one keyword. A keyword for another kind of value passes: minimum says nothing about a
  // text, and required nothing about a list.
  bool check(const Keyword& kw, const ordered_json& v) {
    switch (kw.kind) {
      case Kw::Type: return type_matches(v, kw.types) || report("type");
      case Kw::Enum:
        for (const auto& e : kw.value)
          if (equal(v, e)) return true;
        return report("enum");
      case Kw::Const: return equal(v, kw.value) || report("const");
      case Kw::MultipleOf:
        return !v.is_number() || is_multiple(decimal_of(v), kw.decimal) || report("multipleOf");
      case Kw::Minimum: return !v.is_number() || number_value(v) >= kw.limit || report("minimum");
      case Kw::Maximum: return !v.is_number() || number_value(v) <= kw.limit || report("maximum");
      case Kw::ExclusiveMinimum: return !v.is_number() || number_value(v) > kw.limit || report("exclusiveMinimum");
      case Kw::ExclusiveMaximum: return !v.is_number() || number_value(v) < kw.limit || report("exclusiveMaximum");
      case Kw::MinLength:
        return !v.is_string() || code_points(v.get_ref<const std::string&>()) >= kw.count || report("minLength");
      case Kw::MaxLength:
        return !v.is_string() || code_points(v.get_ref<const std::string&>()) <= kw.count || report("maxLength");
      case Kw::Pattern:
        // A search that failed on a limit is reported like one that found nothing, so an undecided
        // text does not pass.
        return !v.is_string() || kw.pattern->search(v.get_ref<const std::string&>()) == Search::Found ||
               report("pattern");
      case Kw::MinItems: return !v.is_array() || v.size() >= kw.count || report("minItems");
      case Kw::MaxItems: return !v.is_array() || v.size() <= kw.count || report("maxItems");
      case Kw::MinProperties: return !v.is_object() || v.size() >= kw.count || report("minProperties");
      case Kw::MaxProperties: return !v.is_object() || v.size() <= kw.count || report("maxProperties");
      case Kw::UniqueItems: return !kw.flag || !v.is_array() || unique(v) || report("uniqueItems");
      case Kw::Items: {
        if (!v.is_array() || v.size() <= kw.count) return true;
        const Node& target = c_.nodes[kw.child];
        // A boolean schema gives the same verdict for every remaining item, so one violation at
        // items stands for them all.
        if (target.is_bool) return target.bool_value || report("items");
        bool ok = true;
        // The call comes before "&& ok"; the other way round, the first bad item would keep the
        // later ones from being checked.
        for (std::size_t i = kw.count; i < v.size() && !stop_; ++i) ok = eval(kw.child, v[i]) && ok;
        return ok;
      }
      case Kw::PrefixItems: {
        if (!v.is_array()) return true;
        bool ok = true;
        for (std::size_t i = 0; i < kw.children.size() && i < v.size() && !stop_; ++i)
          ok = descend(kw.children[i].node, v[i], kw.children[i].segment) && ok;
        return ok;
      }
      case Kw::Contains: {
        if (!v.is_array()) return true;
        // One matching item is enough. An empty array has none and is reported.
        for (const auto& item : v)
          if (valid(kw.child, item)) return true;
        return report("contains");
      }
      case Kw::Required: {
        if (!v.is_object()) return true;
        bool ok = true;
        for (const auto& name : kw.names) {
          if (v.contains(name)) continue;
          // One violation per missing name, though the location does not tell which name it was.
          ok = report("required");
          if (stop_) break;
        }
        return ok;
      }
      case Kw::Properties: {
        if (!v.is_object()) return true;
        bool ok = true;
        for (const auto& c : kw.children) {
          auto it = v.find(c.segment);
          if (it == v.end()) continue;
          ok = descend(c.node, *it, c.segment) && ok;
          if (stop_) break;
        }
        return ok;
      }
      case Kw::PatternProperties: {
        if (!v.is_object()) return true;
        bool ok = true;
        // A member is checked under each pattern its name matches, not just the first.
        for (const auto& c : kw.children) {
          for (auto it = v.begin(); it != v.end() && !stop_; ++it) {
            const Search s = c.pattern->search(it.key());
            // Whether the schema applies to this name is unknown, so the member is refused rather
            // than left unchecked.
            if (s == Search::Failed) {
              ok = report("patternProperties");
            } else if (s == Search::Found) {
              ok = descend(c.node, it.value(), c.segment) && ok;
            }
          }
          if (stop_) break;
        }
        return ok;
      }
      case Kw::AdditionalProperties: {
        if (!v.is_object()) return true;
        const Node& target = c_.nodes[kw.child];
        // Everything is allowed, so the pattern searches can be skipped.
        if (target.is_bool && target.bool_value) return true;
        bool ok = true;
        for (auto it = v.begin(); it != v.end() && !stop_; ++it) {
          if (kw.known.count(it.key())) continue;
          bool covered = false, failed = false;
          for (const auto& p : kw.known_patterns) {
            const Search s = p->search(it.key());
            if (s == Search::Found) covered = true;
            if (s == Search::Failed) failed = true;
            // The first pattern that matches or fails decides; later ones are not tried.
            if (covered || failed) break;
          }
          if (covered) continue;
          // One refusal covers every extra name, as the keyword is one rule.
          if (failed || target.is_bool) return report("additionalProperties");
          ok = eval(kw.child, it.value()) && ok;
        }
        return ok;
      }
      case Kw::AllOf: {
        bool ok = true;
        for (const auto& c : kw.children) {
          ok = descend(c.node, v, c.segment) && ok;
          if (stop_) break;
        }
        return ok;
      }
      case Kw::AnyOf:
        for (const auto& c : kw.children)
          if (valid(c.node, v)) return true;
        return report("anyOf");
      case Kw::OneOf: {
        int passing = 0;
        // Stops at the second passing branch, since the verdict can no longer change. None passing
        // is a violation as well.
        for (const auto& c : kw.children)
          if (valid(c.node, v) && ++passing > 1) break;
        return passing == 1 || report("oneOf");
      }
      case Kw::Not: return !valid(kw.child, v) || report("not");
      case Kw::Ref:
        // Only recursion through references can go this deep; refuse, do not overflow.
        if (depth_ >= MAX_EVAL_DEPTH) return report("$ref");
        return eval(kw.child, v);
    }
    return true;
  }

  static bool unique(const ordered_json& v) {
    // Compares the items through their identity texts in a set, which takes one pass instead of
    // comparing each pair. [1, 1.0] gives "i1;" twice and is not unique.
    std::unordered_set<std::string> seen;
    seen.reserve(v.size());
    try {
      for (const auto& item : v) {
        std::string key;
        identity(key, item, 0);
        if (!seen.insert(std::move(key)).second) return false;
      }
    } catch (const TooDeep&) {
      // An item nested too deeply to be written out leaves the question open, and the answer is
      // then no.
      return false;
    }
    return true;
  }

  const Compiled& c_;
  std::vector<Violation>* out_;
  std::size_t max_;
  // Grows with each eval() in progress and includes the depth inherited from an outer evaluator.
  std::size_t depth_;
  bool stop_ = false;
  std::vector<std::string_view> path_;
};

}  // namespace

// Throws SchemaError for a schema that cannot be used. The result keeps copies of what it needs,
// so the document may be dropped afterwards.
Schema compile(const ordered_json& schema) {
  auto compiled = std::make_shared<Compiled>();
  Compiler(schema, *compiled).run();
  Schema s;
  s.compiled_ = std::move(compiled);
  return s;
}

std::vector<Violation> Schema::validate(const ordered_json& instance, std::size_t max_errors) const {
  std::vector<Violation> out;
  // A limit of 0 returns an empty list without looking at the instance, so there the empty list
  // does not mean valid.
  if (max_errors == 0) return out;
  Evaluator(*compiled_, &out, max_errors).eval(compiled_->root, instance);
  return out;
}

// Gives the verdict alone and stops at the first failure, so it costs less than validate() on an
// instance with many.
bool Schema::is_valid(const ordered_json& instance) const {
  return Evaluator(*compiled_, nullptr, 0).eval(compiled_->root, instance);
}

// The location already ends in the keyword's own segment: a wrong type of property a reads
// "properties/a/type (type)".
std::string describe(const Violation& v) { return v.location + " (" + v.keyword + ")"; }

}  // namespace kavio::util::jsonschema
