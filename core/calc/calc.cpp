// The step-counting interpreter of the computation language and compute().
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "calc/syntax.hpp"
#include "calc/calc.hpp"
#include "calc/values.hpp"
#include "util/json_text.hpp"
#include "util/unicode_case.hpp"

namespace kavio::calc {

namespace {

// How a statement ended. Anything but Normal stops the enclosing blocks one by one until a loop
// takes Break or Continue, or run() is reached with Return.
enum class Flow { Normal, Break, Continue, Return };

bool is_int(const Value& v) { return v.kind == Kind::Int; }

// Text counts its char32_t units, an object its members. Scalars count as 0, so they add nothing
// to the argument charge in call().
std::size_t length_of(const Value& v) {
  switch (v.kind) {
    case Kind::Str: return v.s->size();
    case Kind::List: return v.l->size();
    case Kind::Object: return v.o->members.size();
    default: return 0;
  }
}

// Floor division and remainder of integers, the remainder taking the
// divisor's sign.
void int_divmod(const Int& a, const Int& b, Int& q, Int& r) {
  if (b.is_zero()) failed(Failure::Division);
  boost::multiprecision::divide_qr(a, b, q, r);
  // divide_qr truncates toward zero, so a remainder whose sign differs from the divisor's is moved
  // by one step. For -7 and 2 it gives q = -3, r = -1, corrected to q = -4, r = 1.
  if (!r.is_zero() && ((r.sign() < 0) != (b.sign() < 0))) {
    q -= 1;
    r += b;
  }
}

// Works from the remainder instead of flooring a / b, since that quotient may already be rounded
// up: 1.0 / 0.1 gives 10, but the remainder is just under 0.1, so the result here is 9.
double float_floordiv(double a, double b) {
  if (b == 0.0) failed(Failure::Division);
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    // fmod takes the sign of a. For -7.0 and 2.0 it gives -1, div is -3, and the sign mismatch
    // lowers it to -4.
    if ((b < 0) != (mod < 0)) div -= 1.0;
  }
  if (div != 0.0) {
    double floordiv = std::floor(div);
    // div should be close to a whole number; if rounding left it just below one, floor would lose
    // a whole unit, and this puts it back.
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
  }
  // A zero quotient keeps the sign that the true quotient would have, so a negative zero survives.
  return std::copysign(0.0, a / b);
}

double float_mod(double a, double b) {
  if (b == 0.0) failed(Failure::Division);
  double mod = std::fmod(a, b);
  if (mod != 0.0) {
    // Moves the remainder to the divisor's side, in step with float_floordiv: -7.0 and 2.0 give -1
    // from fmod, then 1.
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    // A zero remainder also takes the divisor's sign.
    mod = std::copysign(0.0, b);
  }
  return mod;
}

// Exact in Int. round() passes at most 12, as it limits the digits first.
Int pow10(unsigned n) {
  Int v = 1;
  for (unsigned k = 0; k < n; ++k) v *= 10;
  return v;
}

// num / den rounded half to even to an integer; den > 0.
Int round_half_even(const Int& num, const Int& den) {
  Int q, r;
  int_divmod(num, den, q, r);   // r in [0, den)
  const Int twice = r * 2;
  // r is never negative here, so one test serves both signs. 5/2 gives q = 2, a tie on an even q,
  // and stays 2; 7/2 gives q = 3, a tie on an odd q, and becomes 4; -5/2 gives q = -3 and becomes
  // -2.
  if (twice > den || (twice == den && (q & 1) != 0)) q += 1;
  return q;
}

// `a` in a repetition: a list or text with an integer count.
bool repeatable(const Value& a) { return a.kind == Kind::List || a.kind == Kind::Str; }

// Returns -1, 0 or 1. Text is compared unit by unit, without regard to language or case. Any other
// pair of kinds is refused, and invalid() must not return, since no value follows it.
int order(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  if (a.kind == Kind::Str && b.kind == Kind::Str) return a.s->compare(*b.s) < 0 ? -1 : (*a.s == *b.s ? 0 : 1);
  invalid("Order only numbers or strings");
}

// The refusals of sorted(), max() and min() over the items' kinds.
void check_orderable(const List& items) {
  bool numbers = false, texts = false;
  for (const auto& v : items) {
    if (v.is_number())
      numbers = true;
    else if (v.kind == Kind::Str)
      texts = true;
    else
      invalid("Sort/min/max require numbers or strings");
  }
  if (numbers && texts) invalid("Cannot order mixed text and numbers");
}

struct Builtin {
  const char* name;
  int min_args;
  int max_args;
};

// call() looks names and argument counts up here, and builtin() then picks the code by name. A new
// builtin needs an entry in both; with only an entry here it would end in the refusal at the end
// of builtin().
constexpr Builtin BUILTIN_ARITY[] = {{"abs", 1, 1},   {"get", 2, 3},    {"join", 2, 2},   {"keys", 1, 1},
                                     {"len", 1, 1},   {"lower", 1, 1},  {"max", 1, 1},    {"min", 1, 1},
                                     {"range", 1, 3}, {"round", 1, 2},  {"sort_by", 2, 2}, {"sorted", 1, 1},
                                     {"split", 1, 2}, {"sum", 1, 1},    {"upper", 1, 1},  {"values", 1, 1}};

// Walks the syntax tree directly. Statements change env_ and report a Flow, expressions return a
// Value, and both draw on the same step budget. Refusals leave as exceptions, so after one the
// object is not fit for another run; run_program makes a new one each time.
class Interpreter {
 public:
  // Public because run_program reads both after the run. run() does not reset them, so they count
  // from the object's creation.
  std::int64_t steps = 0;
  std::int64_t iterations = 0;

  // Starts with data as the sole variable. A function that ends without a return statement yields
  // null, because ret_ is set to null first.
  Value run(const Node& function, const Value& data) {
    env_.clear();
    env_.emplace("data", data);
    ret_ = Value::null();
    block(function, F::body);
    return ret_;
  }

 private:
  void advance() {
    // Exactly MAX_STEPS steps are allowed; the next one is refused. Code that adds to steps
    // directly has to call this afterwards for the budget to be checked.
    if (++steps > MAX_STEPS) budget("Operation budget exceeded");
  }

  // Scope guard for nesting: counts up on entry and down on every way out of the scope. It keeps
  // deeply nested programs from exhausting the native stack, as the interpreter itself is
  // recursive.
  struct Depth {
    Depth(int& d, const char* message) : d_(d) {
      if (++d_ > MAX_DEPTH) budget(message);
    }
    ~Depth() { --d_; }
    int& d_;
  };

  Flow block(const Node& owner, F field) {
    Depth depth(statement_depth_, "Statement depth exceeded");
    for (const auto& [f, kid] : owner.kids) {
      // A node keeps the children of all its fields in one list, so an if statement's body and
      // orelse are told apart by this filter. A field without children runs nothing and ends as
      // Normal.
      if (f != field) continue;
      const Flow flow = statement(*kid);
      if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
  }

  Flow statement(const Node& n) {
    advance();
    switch (n.kind) {
      case K::assign: {
        // The value is computed before the name is bound, so x = x + 1 reads the old x.
        Value v = eval(*n.first(F::value));
        env_.insert_or_assign(n.first(F::target)->text, std::move(v));
        return Flow::Normal;
      }
      case K::expr: eval(*n.first(F::value)); return Flow::Normal;
      // Only the chosen branch runs, and its Flow is passed on, so a break inside an if still
      // reaches the loop.
      case K::if_: return block(n, truthy(eval(*n.first(F::test))) ? F::body : F::orelse);
      case K::for_: return loop(n);
      case K::return_: {
        const Node* value = n.first(F::value);
        ret_ = value ? eval(*value) : Value::null();
        return Flow::Return;
      }
      case K::pass: return Flow::Normal;
      case K::break_:
      case K::continue_:
        // loops_ is above 0 only while a loop body runs, so a stray break is refused here instead
        // of ending the function quietly.
        if (loops_ == 0) invalid("Loop control outside a loop");
        return n.kind == K::break_ ? Flow::Break : Flow::Continue;
      default: invalid(std::string("Unsupported syntax: ") + kind_name(n.kind));
    }
  }

  Flow loop(const Node& n) {
    // it is a copy held for the whole loop, so assigning to the same variable inside the body does
    // not change what is iterated.
    const Value it = eval(*n.first(F::iter));
    const std::string& name = n.first(F::target)->text;
    auto step = [&](Value item) {
      // The count is shared by all loops of the run: an outer loop of 10 around an inner loop of
      // 10 uses 10 + 100 = 110.
      if (++iterations > MAX_ITERATIONS) budget("Iteration budget exceeded");
      // Variables live in one flat scope, so the loop name overwrites an existing variable and
      // keeps its last item after the loop.
      env_.insert_or_assign(name, std::move(item));
      ++loops_;
      const Flow flow = block(n, F::body);
      --loops_;
      return flow;
    };
    // Break ends only this loop, so the outside sees Normal. Return also ends it but is passed on
    // to end the function. Continue simply becomes Normal and the next item follows.
    auto handle = [](Flow f, bool& stop) {
      if (f == Flow::Break) {
        stop = true;
        return Flow::Normal;
      }
      if (f == Flow::Return) {
        stop = true;
        return Flow::Return;
      }
      return Flow::Normal;
    };
    bool stop = false;
    if (it.kind == Kind::List) {
      for (const auto& item : it.items()) {
        const Flow f = handle(step(item), stop);
        if (stop) return f;
      }
    } else if (it.kind == Kind::Object) {
      // An object yields its keys, in member order; text yields pieces of one char32_t each.
      for (const auto& [k, v] : it.obj().members) {
        const Flow f = handle(step(Value::text(k)), stop);
        if (stop) return f;
      }
    } else if (it.kind == Kind::Str) {
      for (char32_t c : it.str()) {
        const Flow f = handle(step(Value::text(Text(1, c))), stop);
        if (stop) return f;
      }
    } else {
      invalid("Iterate only JSON collections");
    }
    return Flow::Normal;
  }

  // The single way into evaluate(), so that every value produced is measured and charged.
  // Recursive evaluation must go through here, not through evaluate(), or the depth and step
  // limits would be bypassed.
  Value eval(const Node& n) {
    Depth depth(expression_depth_, "Evaluation depth exceeded");
    advance();
    Value v = evaluate(n);
    // Larger values cost more steps. The sum is added without a test, and the advance() after it
    // enforces the budget.
    steps += static_cast<std::int64_t>(check_value(v));
    advance();
    return v;
  }

  Value evaluate(const Node& n) {
    switch (n.kind) {
      case K::constant: return n.literal;
      case K::name: {
        auto it = env_.find(n.text);
        // Builtin names are not in env_, so a bare len that was never assigned is an unknown
        // variable.
        if (it == env_.end()) invalid("Unknown local variable: " + n.text);
        return it->second;
      }
      case K::list: {
        List items;
        for (const auto& [f, kid] : n.kids)
          if (f == F::item) items.push_back(eval(*kid));
        return Value::list(std::move(items));
      }
      case K::dict: return dict(n);
      case K::subscript: return subscript(n);
      case K::binop: {
        Value left = eval(*n.first(F::left));
        Value right = eval(*n.first(F::right));
        return arithmetic(n.first(F::op)->kind, left, right);
      }
      case K::unaryop: {
        const K op = n.first(F::op)->kind;
        Value v = eval(*n.first(F::operand));
        // not works on the truth value of any kind, so it is handled before the number check that
        // the signs need.
        if (op == K::not_) return Value::boolean(!truthy(v));
        if (!v.is_number()) invalid("Arithmetic requires numbers");
        if (op == K::pos) return v;
        return v.kind == Kind::Int ? Value::integer(-v.i) : Value::fraction(-v.f);
      }
      case K::boolop: {
        const bool is_and = n.first(F::op)->kind == K::and_;
        Value last;
        for (const auto& [f, kid] : n.kids) {
          if (f != F::value) continue;
          last = eval(*kid);
          // Stops and returns the operand itself, not a boolean: "and" stops at the first falsy
          // one, "or" at the first truthy one. 0 or "x" gives "x", and the operands after the
          // deciding one are not evaluated.
          if (truthy(last) != is_and) return last;
        }
        return last;
      }
      case K::compare: return compare(n);
      case K::ifexp:
        // The branch that is not chosen is never evaluated, so it costs no steps and cannot fail.
        return truthy(eval(*n.first(F::test))) ? eval(*n.first(F::body)) : eval(*n.first(F::orelse));
      case K::call: return call(n);
      default: invalid(std::string("Unsupported syntax: ") + kind_name(n.kind));
    }
  }

  // Evaluates all keys first and then all values, pairing them by position, so the node must hold
  // as many values as keys.
  Value dict(const Node& n) {
    std::vector<Value> keys, values;
    for (const auto& [f, kid] : n.kids) {
      if (f != F::key) continue;
      Value k = eval(*kid);
      if (k.kind != Kind::Str) invalid("JSON object keys must be strings");
      keys.push_back(std::move(k));
    }
    for (const auto& [f, kid] : n.kids)
      if (f == F::value) values.push_back(eval(*kid));
    Obj o;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      auto hit = std::find_if(o.members.begin(), o.members.end(),
                              [&](const auto& m) { return m.first == keys[k].str(); });
      // A repeated key keeps its first place but takes the last value: {"a": 1, "b": 2, "a": 3}
      // becomes a = 3, b = 2.
      if (hit != o.members.end())
        hit->second = std::move(values[k]);
      else
        o.members.emplace_back(keys[k].str(), std::move(values[k]));
    }
    return Value::object(std::move(o));
  }

  // A list or text position from an integer, counting negatives from the end.
  static std::size_t position(const Int& index, std::size_t size) {
    Int i = index;
    // With size 5, -1 becomes 4, while -6 becomes -1 and fails below. The arithmetic is done in
    // Int, so a huge index cannot wrap into range.
    if (i.sign() < 0) i += size;
    if (i.sign() < 0 || i >= size) failed(Failure::Index);
    return static_cast<std::size_t>(i);
  }

  Value subscript(const Node& n) {
    const Value container = eval(*n.first(F::value));
    if (container.kind != Kind::Object && container.kind != Kind::List && container.kind != Kind::Str)
      invalid("Index only JSON objects, lists or strings");
    const Node& index = *n.first(F::index);
    // A slice is not a value of its own, so it is handled before the index would be evaluated as
    // an expression.
    if (index.kind == K::slice) return slice(container, index);
    const Value key = eval(index);
    if (container.kind == Kind::Object) {
      if (key.kind != Kind::Str) invalid("Object indexes must be strings");
      const Value* v = container.obj().find(key.str());
      // A missing key is a failure here; the get builtin returns a default or null instead.
      if (!v) failed(Failure::Key);
      return *v;
    }
    if (!is_int(key)) invalid("List/string indexes must be integers");
    if (container.kind == Kind::List) return container.items()[position(key.i, container.items().size())];
    return Value::text(Text(1, container.str()[position(key.i, container.str().size())]));
  }

  Value slice(const Value& container, const Node& s) {
    if (container.kind == Kind::Object) invalid("Cannot slice an object");
    auto bound = [&](F f, std::optional<Int>& out) {
      const Node* b = s.first(f);
      if (!b) return;
      Value v = eval(*b);
      // An explicit null bound counts as one left out.
      if (v.kind == Kind::Null) return;
      if (!is_int(v)) invalid("Slice bounds must be integers");
      out = v.i;
    };
    std::optional<Int> lower, upper, step_given;
    bound(F::lower, lower);
    bound(F::upper, upper);
    bound(F::step, step_given);
    const Int step = step_given.value_or(Int(1));
    if (step.is_zero()) failed(Failure::Value);
    const Int len = length_of(container);
    // Bounds clipped as a sequence slice clips them.
    auto adjust = [&](const std::optional<Int>& b, const Int& fallback) -> Int {
      if (!b) return fallback;
      Int v = *b;
      // A negative bound counts from the end, and what is still out of range is clipped, never
      // refused. With length 5 and a positive step, -10 becomes 0 and 99 becomes 5; with a
      // negative step they become -1 and 4.
      if (v.sign() < 0) {
        v += len;
        if (v.sign() < 0) v = step.sign() < 0 ? Int(-1) : Int(0);
      } else if (v >= len) {
        v = step.sign() < 0 ? Int(len - 1) : len;
      }
      return v;
    };
    const Int start = adjust(lower, step.sign() < 0 ? Int(len - 1) : Int(0));
    // Going backwards, the default stop is -1, one before the first item, so that index 0 is
    // included. Length 5 with step -1 runs from 4 and picks 4, 3, 2, 1, 0.
    const Int stop = adjust(upper, step.sign() < 0 ? Int(-1) : len);
    std::vector<std::size_t> picks;
    if (step.sign() > 0) {
      // The clipping above keeps each picked index within the container, so the cast and the
      // unchecked access below hold.
      for (Int i = start; i < stop; i += step) picks.push_back(static_cast<std::size_t>(i));
    } else {
      for (Int i = start; i > stop; i += step) picks.push_back(static_cast<std::size_t>(i));
    }
    if (container.kind == Kind::List) {
      List out;
      out.reserve(picks.size());
      for (auto k : picks) out.push_back(container.items()[k]);
      return Value::list(std::move(out));
    }
    Text out;
    out.reserve(picks.size());
    for (auto k : picks) out.push_back(container.str()[k]);
    return Value::text(std::move(out));
  }

  // Handles chains such as 1 < x < 10. Each operator child sets op for the comparator after it,
  // and each right side becomes the next left side, so a middle operand is evaluated once. The
  // first false link ends the chain and later operands are not evaluated.
  Value compare(const Node& n) {
    Value left = eval(*n.first(F::left));
    K op = K::eq;
    for (const auto& [f, kid] : n.kids) {
      if (f == F::op) {
        op = kid->kind;
        continue;
      }
      if (f != F::comparator) continue;
      Value right = eval(*kid);
      if (!compare_one(op, left, right)) return Value::boolean(false);
      left = std::move(right);
    }
    return Value::boolean(true);
  }

  static bool compare_one(K op, const Value& a, const Value& b) {
    switch (op) {
      case K::eq: return equal(a, b);
      case K::noteq: return !equal(a, b);
      case K::lt: return order(a, b) < 0;
      case K::lte: return order(a, b) <= 0;
      case K::gt: return order(a, b) > 0;
      case K::gte: return order(a, b) >= 0;
      // The operands are swapped: in "a in b" the right side is the collection.
      case K::in: return contains(b, a);
      case K::notin: return !contains(b, a);
      default: invalid(std::string("Unsupported syntax: ") + kind_name(op));
    }
  }

  static bool contains(const Value& haystack, const Value& needle) {
    switch (haystack.kind) {
      case Kind::List:
        return std::any_of(haystack.items().begin(), haystack.items().end(),
                           [&](const Value& v) { return equal(v, needle); });
      case Kind::Object:
        // A list or object cannot be a key and fails; another kind that is not text simply is not
        // found.
        if (needle.kind == Kind::List || needle.kind == Kind::Object) failed(Failure::Type);
        return needle.kind == Kind::Str && haystack.obj().find(needle.str()) != nullptr;
      case Kind::Str:
        if (needle.kind != Kind::Str) failed(Failure::Type);
        // For text this looks for a substring, not for a single character, so empty text is found
        // in any text.
        return haystack.str().find(needle.str()) != Text::npos;
      default: invalid("Membership requires a JSON collection");
    }
  }

  static Value arithmetic(K op, const Value& a, const Value& b) {
    if (op == K::add && a.kind == b.kind && (a.kind == Kind::List || a.kind == Kind::Str)) {
      // The size is tested before the result is built, so an oversized one is never allocated.
      if (length_of(a) + length_of(b) > (a.kind == Kind::List ? MAX_ITEMS : MAX_STRING))
        budget("Concatenation budget exceeded");
      if (a.kind == Kind::Str) return Value::text(a.str() + b.str());
      List out = a.items();
      out.insert(out.end(), b.items().begin(), b.items().end());
      return Value::list(std::move(out));
    }
    // The count may stand on either side: 3 * "ab" and "ab" * 3 both give "ababab".
    if (op == K::mult && ((repeatable(a) && is_int(b)) || (is_int(a) && repeatable(b)))) {
      const Value& seq = repeatable(a) ? a : b;
      const Int& count = repeatable(a) ? b.i : a.i;
      // Bounding the count comes first, so that the cast to long and the multiplication for total
      // stay in range. A count of zero or below gives an empty result, though a hugely negative
      // one is still refused.
      if (boost::multiprecision::abs(count) > MAX_ITEMS) budget("Repetition budget exceeded");
      const long times = count.sign() > 0 ? static_cast<long>(count) : 0;
      const std::size_t total = length_of(seq) * static_cast<std::size_t>(times);
      if (total > (seq.kind == Kind::List ? MAX_ITEMS : MAX_STRING)) budget("Repetition budget exceeded");
      if (seq.kind == Kind::Str) {
        Text out;
        out.reserve(total);
        for (long k = 0; k < times; ++k) out += seq.str();
        return Value::text(std::move(out));
      }
      List out;
      out.reserve(total);
      for (long k = 0; k < times; ++k) out.insert(out.end(), seq.items().begin(), seq.items().end());
      return Value::list(std::move(out));
    }
    if (!a.is_number() || !b.is_number()) invalid("Arithmetic requires numbers");
    // Powers leave before the kind split, since power() has its own limits and handles both
    // integer and fractional bases.
    if (op == K::pow) return power(a, b);
    if (a.kind == Kind::Int && b.kind == Kind::Int) {
      switch (op) {
        case K::add: return Value::integer(a.i + b.i);
        case K::sub: return Value::integer(a.i - b.i);
        case K::mult: return Value::integer(a.i * b.i);
        case K::div:
          if (b.i.is_zero()) failed(Failure::Division);
          // Division of two integers always gives a fraction, so 4 / 2 is 2.0. It works on the
          // exact integers, not on two values already rounded to double.
          return Value::fraction(ratio_to_double(a.i, b.i));
        case K::floordiv:
        case K::mod: {
          Int q, r;
          int_divmod(a.i, b.i, q, r);
          return Value::integer(op == K::floordiv ? q : r);
        }
        default: invalid(std::string("Unsupported syntax: ") + kind_name(op));
      }
    }
    // Reached when at least one side is a fraction; an integer on the other side is converted.
    const double x = as_double(a), y = as_double(b);
    switch (op) {
      case K::add: return Value::fraction(x + y);
      case K::sub: return Value::fraction(x - y);
      case K::mult: return Value::fraction(x * y);
      case K::div:
        if (y == 0.0) failed(Failure::Division);
        return Value::fraction(x / y);
      case K::floordiv: return Value::fraction(float_floordiv(x, y));
      case K::mod: return Value::fraction(float_mod(x, y));
      default: invalid(std::string("Unsupported syntax: ") + kind_name(op));
    }
  }

  static Value power(const Value& base, const Value& exponent) {
    // The exponent must be an integer from -32 to 32 and the base at most 1,000,000 in size, which
    // bounds the size of an exact integer result before it is computed.
    if (!is_int(exponent) || boost::multiprecision::abs(exponent.i) > 32) budget("Power budget exceeded");
    const bool base_ok = base.kind == Kind::Int ? boost::multiprecision::abs(base.i) <= 1000000
                                                : std::fabs(base.f) <= 1e6;
    if (!base_ok) budget("Power budget exceeded");
    const long e = static_cast<long>(exponent.i);
    if (base.kind == Kind::Int) {
      if (e >= 0) return Value::integer(boost::multiprecision::pow(base.i, static_cast<unsigned>(e)));
      if (base.i.is_zero()) failed(Failure::Division);
      // A negative exponent turns an integer base into a fraction: 2 to the power -2 gives den = 4
      // and 0.25. Zero was refused just before, as den would be 0.
      const Int den = boost::multiprecision::pow(base.i, static_cast<unsigned>(-e));
      return Value::fraction(ratio_to_double(Int(1), den));
    }
    if (base.f == 0.0 && e < 0) failed(Failure::Division);
    const double r = std::pow(base.f, static_cast<double>(e));
    if (!std::isfinite(r)) failed(Failure::Overflow);
    return Value::fraction(r);
  }

  // ---- builtins

  Value call(const Node& n) {
    // The name is looked up only in the table, so a variable called len does not hide the builtin.
    const std::string& name = n.first(F::func)->text;
    const Builtin* spec = nullptr;
    for (const auto& b : BUILTIN_ARITY)
      if (name == b.name) spec = &b;
    if (!spec) invalid("Call only documented computation builtins, with positional arguments; repair the program "
                       "and retry code_evaluate.");
    int count = 0;
    for (const auto& [f, kid] : n.kids) count += f == F::arg;
    // Counted before the arguments are evaluated, so a call with the wrong number fails without
    // running them.
    if (count < spec->min_args || count > spec->max_args) invalid(std::string("Wrong argument count for ") + name);
    std::vector<Value> args;
    for (const auto& [f, kid] : n.kids)
      if (f == F::arg) args.push_back(eval(*kid));
    // Charges for the work the builtin is about to do on its input: a list of 100 items adds 100
    // steps. The advance() that follows tests the budget before that work starts.
    for (const auto& a : args) steps += static_cast<std::int64_t>(std::min<std::size_t>(length_of(a), MAX_ITEMS));
    advance();
    return builtin(name, args);
  }

  // Relies on call() having checked the argument count: args[0] is read at once, and args[1]
  // without a test in the branches that take two.
  Value builtin(const std::string& name, const std::vector<Value>& args) {
    const Value& a = args[0];
    if (name == "abs") {
      if (!a.is_number()) invalid("Arithmetic requires numbers");
      return a.kind == Kind::Int ? Value::integer(boost::multiprecision::abs(a.i)) : Value::fraction(std::fabs(a.f));
    }
    if (name == "len") {
      if (a.kind != Kind::Str && a.kind != Kind::List && a.kind != Kind::Object)
        invalid("len requires a JSON collection");
      return Value::integer(Int(length_of(a)));
    }
    if (name == "keys" || name == "values") {
      if (a.kind != Kind::Object) invalid("keys/values require an object");
      List out;
      for (const auto& [k, v] : a.obj().members) out.push_back(name == "keys" ? Value::text(k) : v);
      return Value::list(std::move(out));
    }
    if (name == "lower" || name == "upper") {
      if (a.kind != Kind::Str) invalid("Case conversion requires text");
      // Case mapping works on UTF-8, so the text is converted there and back.
      const std::string mapped = util::case_mapped(to_utf8(a.str()), name == "upper" ? util::LetterCase::Upper
                                                                                     : util::LetterCase::Lower);
      Text out;
      from_utf8(mapped, out);
      return Value::text(std::move(out));
    }
    if (name == "sorted") {
      if (a.kind != Kind::List) invalid("Sort/min/max require numbers or strings");
      check_orderable(a.items());
      List out = a.items();
      // The sort is stable, so items that compare equal, such as 1 and 1.0, keep their order.
      std::stable_sort(out.begin(), out.end(), [](const Value& x, const Value& y) { return order(x, y) < 0; });
      return Value::list(std::move(out));
    }
    if (name == "max" || name == "min") {
      if (a.kind != Kind::List) invalid(name + " requires a list");
      check_orderable(a.items());
      // An empty list passes the kind check, so it has to be stopped here, before front() is read.
      if (a.items().empty()) failed(Failure::Value);
      const bool want_max = name == "max";
      const Value* best = &a.items().front();
      for (const auto& v : a.items()) {
        const int c = order(v, *best);
        // Only a strictly better item replaces best, so among equals the first one wins.
        if (want_max ? c > 0 : c < 0) best = &v;
      }
      return *best;
    }
    if (name == "sum") {
      if (a.kind != Kind::List) invalid("sum requires a list");
      Value total = Value::integer(0);
      // Adds through arithmetic(), so the total becomes a fraction once a fraction joins in. Each
      // item costs a step and each partial total is checked, not just the final one. An empty list
      // gives 0.
      for (const auto& v : a.items()) {
        advance();
        if (!v.is_number()) invalid("Arithmetic requires numbers");
        total = arithmetic(K::add, total, v);
        check_value(total);
      }
      return total;
    }
    if (name == "range") return range(args);
    if (name == "round") return round(args);
    if (name == "get") {
      if (a.kind != Kind::Object || args[1].kind != Kind::Str) invalid("get requires an object and a string key");
      const Value* v = a.obj().find(args[1].str());
      if (v) return *v;
      return args.size() == 3 ? args[2] : Value::null();
    }
    if (name == "split") return split(args);
    if (name == "join") {
      const Value& list = args[1];
      auto refuse = [] { invalid("join requires separator text and a list of strings"); };
      if (a.kind != Kind::Str || list.kind != Kind::List) refuse();
      std::size_t total = 0;
      for (const auto& v : list.items()) {
        if (v.kind != Kind::Str) refuse();
        total += v.str().size();
      }
      // One separator fewer than there are strings: "ab" and "c" joined by ", " need 3 + 2 = 5.
      // The guard keeps the unsigned subtraction from wrapping on an empty list.
      if (!list.items().empty()) total += a.str().size() * (list.items().size() - 1);
      if (total > MAX_STRING) budget("Join size budget exceeded");
      Text out;
      out.reserve(total);
      bool first = true;
      for (const auto& v : list.items()) {
        if (!first) out += a.str();
        first = false;
        out += v.str();
      }
      return Value::text(std::move(out));
    }
    if (name == "sort_by") {
      const Value& key = args[1];
      auto refuse = [] { invalid("sort_by requires a list of objects and a key"); };
      if (a.kind != Kind::List || key.kind != Kind::Str) refuse();
      for (const auto& v : a.items())
        if (v.kind != Kind::Object) refuse();
      List members;
      for (const auto& v : a.items()) {
        // The key values are gathered first, so a missing key or mixed kinds is refused before any
        // sorting.
        const Value* m = v.obj().find(key.str());
        if (!m) invalid("sort_by key must exist on every object");
        members.push_back(*m);
      }
      check_orderable(members);
      // Positions are sorted instead of the objects, comparing the gathered values, and the
      // objects are copied once in the final order. Equal values keep their input order.
      std::vector<std::size_t> idx(members.size());
      for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = k;
      std::stable_sort(idx.begin(), idx.end(),
                       [&](std::size_t x, std::size_t y) { return order(members[x], members[y]) < 0; });
      List out;
      for (auto k : idx) out.push_back(a.items()[k]);
      return Value::list(std::move(out));
    }
    invalid("Call only documented computation builtins, with positional arguments; repair the program and retry "
            "code_evaluate.");
  }

  static Value range(const std::vector<Value>& args) {
    for (const auto& v : args)
      if (!is_int(v)) invalid("Range arguments must be integers");
    Int start = 0, stop, step = 1;
    if (args.size() == 1) {
      stop = args[0].i;
    } else {
      start = args[0].i;
      stop = args[1].i;
      if (args.size() == 3) step = args[2].i;
    }
    if (step.is_zero()) failed(Failure::Value);
    Int count = 0;
    // Rounds the division up: 0 to 10 by 3 gives (10 + 2) / 3 = 4 items, 0, 3, 6, 9. The downward
    // case mirrors it: 5 to 0 by -2 gives (5 + 2 - 1) / 2 = 3 items, 5, 3, 1. If the step leads
    // away from stop, count stays 0.
    if (step.sign() > 0 && start < stop) count = (stop - start + step - 1) / step;
    if (step.sign() < 0 && start > stop) count = (start - stop - step - 1) / (-step);
    // The length is known before anything is built, which also makes the cast of count to long
    // below fit.
    if (count > MAX_ITEMS) budget("Range budget exceeded");
    List out;
    Int v = start;
    for (long k = 0; k < static_cast<long>(count); ++k, v += step) out.push_back(Value::integer(v));
    return Value::list(std::move(out));
  }

  static Value round(const std::vector<Value>& args) {
    const Value& x = args[0];
    if (!x.is_number()) invalid("Arithmetic requires numbers");
    long digits = 0;
    if (args.size() == 2) {
      if (!is_int(args[1])) invalid("Arithmetic requires numbers");
      if (boost::multiprecision::abs(args[1].i) > 12) invalid("Round precision is limited to 12 digits");
      digits = static_cast<long>(args[1].i);
    }
    if (x.kind == Kind::Int) {
      if (digits >= 0) return x;
      // Negative digits round to tens, hundreds and so on: 1250 with -2 has unit 100, 12.5 goes to
      // the even 12, and the result is 1200.
      const Int unit = pow10(static_cast<unsigned>(-digits));
      return Value::integer(round_half_even(x.i, unit) * unit);
    }
    // The double's exact value m * 2^e, scaled by 10^digits and rounded.
    if (x.f == 0.0 || !std::isfinite(x.f)) return x;
    int exp = 0;
    const double m = std::frexp(std::fabs(x.f), &exp);
    // frexp gives m in [0.5, 1), so m * 2^53 is a whole number that holds all 53 bits of the
    // double; lowering exp by 53 keeps the value the same.
    Int mant(static_cast<std::uint64_t>(std::ldexp(m, 53)));
    exp -= 53;
    Int num = mant, den = 1;
    if (exp >= 0)
      num <<= exp;
    else
      den <<= -exp;
    if (digits >= 0)
      num *= pow10(static_cast<unsigned>(digits));
    else
      den *= pow10(static_cast<unsigned>(-digits));
    // Ties are judged on the stored value, not on the decimal that was written: 2.675 is stored
    // slightly below that, so two digits give 2.67. 2.5 is stored exactly and gives 2.0.
    const Int q = round_half_even(num, den);
    double r = digits >= 0 ? ratio_to_double(q, pow10(static_cast<unsigned>(digits)))
                           : int_to_double(q * pow10(static_cast<unsigned>(-digits)));
    if (x.f < 0) r = -r;
    // A small negative number that rounds to zero stays a negative zero.
    if (r == 0.0) r = std::copysign(0.0, x.f);
    return Value::fraction(r);
  }

  static Value split(const std::vector<Value>& args) {
    for (const auto& v : args)
      if (v.kind != Kind::Str) invalid("split requires strings");
    const Text& s = args[0].str();
    constexpr std::size_t MAX_SPLITS = MAX_ITEMS;
    List out;
    if (args.size() == 2) {
      const Text& sep = args[1].str();
      // Empty separator text would match without moving forward, so it is refused before the
      // search.
      if (sep.empty()) failed(Failure::Value);
      std::size_t from = 0;
      std::size_t splits = 0;
      while (splits < MAX_SPLITS) {
        const std::size_t at = s.find(sep, from);
        if (at == Text::npos) break;
        // Neighbouring separators give empty pieces: "a,,b" split at "," gives "a", "" and "b".
        out.push_back(Value::text(s.substr(from, at - from)));
        from = at + sep.size();
        ++splits;
      }
      // The rest is added even when it is empty, so empty text gives one empty piece and "a," ends
      // with one.
      out.push_back(Value::text(s.substr(from)));
      return Value::list(std::move(out));
    }
    // Without a separator, runs of white space divide the words and never give empty pieces; blank
    // text gives an empty list.
    std::size_t i = 0, n = s.size();
    std::size_t splits = 0;
    while (splits < MAX_SPLITS) {
      while (i < n && is_space(s[i])) ++i;
      if (i == n) break;
      const std::size_t j = i;
      while (i < n && !is_space(s[i])) ++i;
      out.push_back(Value::text(s.substr(j, i - j)));
      ++splits;
    }
    // Reached with text left only when the split limit stopped the loop; the rest goes in as one
    // piece, with just its leading space removed.
    if (i < n) {
      while (i < n && is_space(s[i])) ++i;
      if (i != n) out.push_back(Value::text(s.substr(i)));
    }
    return Value::list(std::move(out));
  }

  std::unordered_map<std::string, Value> env_;
  Value ret_;
  int loops_ = 0;
  int statement_depth_ = 0;
  int expression_depth_ = 0;
};

}  // namespace

// output_json is already JSON text and goes in as it is. The hash is not escaped, so it must
// contain no quotes or backslashes. The keys come in the same order as in result_json().
std::string ComputeResult::result_text() const {
  std::string out = "{\"output\":";
  out += output_json;
  out += ",\"source_hash\":\"" + source_hash + "\",\"steps\":" + std::to_string(steps) +
         ",\"iterations\":" + std::to_string(iterations) + "}";
  return out;
}

nlohmann::ordered_json ComputeResult::result_json() const {
  return {{"output", output}, {"source_hash", source_hash}, {"steps", steps}, {"iterations", iterations}};
}

// The source is checked before the data is converted, so a program that is refused costs no
// conversion.
ComputeResult compute(std::string_view source, const nlohmann::ordered_json& data) {
  const Program program = check_program(source);
  return run_program(program, from_json(data));
}

ComputeResult run_program(const Program& program, const Value& data, Value* exact) {
  // The input passes through document() just as the returned value does below, so the program
  // works on that form and not on the caller's value.
  const Value input = document(data).first;
  Interpreter interpreter;
  const Value returned = interpreter.run(*program.function(), input);
  auto [output, text] = document(returned);
  ComputeResult r;
  r.output_json = std::move(text);
  r.output = to_json(output);
  r.source_hash = program.source_hash;
  r.steps = interpreter.steps;
  r.iterations = interpreter.iterations;
  // Moved last, because to_json() above still reads output. A caller that passes no pointer gets
  // only the JSON forms.
  if (exact) *exact = std::move(output);
  return r;
}

std::string check_source(std::string_view source) { return check_program(source).source_hash; }

// The measured size is dropped; the call matters only for the refusal it may raise.
void _check(const nlohmann::ordered_json& value) { check_value(from_json(value)); }

nlohmann::ordered_json _document(const nlohmann::ordered_json& value) {
  return to_json(document(from_json(value)).first);
}

std::string _json(const nlohmann::ordered_json& value) { return json_of(from_json(value)); }

}  // namespace kavio::calc
