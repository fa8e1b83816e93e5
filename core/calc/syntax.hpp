// calc/syntax: the computation language's syntax tree, parser and program
// check, private to calc/ and the generated tools. Every operator and every
// read/write marker is a node of its own, so node counts and levels charge
// them; children are kept in source order, each tagged with the field it fills.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calc/values.hpp"

namespace kavio::calc {

// Node kinds. Their names (kind_name) are the words after "Unsupported
// syntax: " and feed the source hash, so they never change.
enum class K : std::uint8_t {
  program, function, parameters, parameter, assign, augassign, if_, for_, while_, return_, expr, pass, break_,
  continue_, import, try_, with, class_, delete_, global, nonlocal, raise, assert_, name, load, store,
  constant, list, tuple, set, dict, listcomp, setcomp, dictcomp, generator, comprehension, subscript, slice,
  attribute, binop, unaryop, boolop, compare, ifexp, call, keyword, starred, lambda, namedexpr, fstring,
  yield, add, sub, mult, div, floordiv, mod, pow, matmult, lshift, rshift, bit_or, bit_xor, bit_and, neg, pos,
  not_, invert, and_, or_, eq, noteq, lt, lte, gt, gte, in, notin, is, isnot,
};

// Fields a child may fill (their names feed the source hash too).
enum class F : std::uint8_t {
  body, decorator, params, returns, arg, default_, vararg, kwonly, kwarg, annotation, target, value, op, test,
  orelse, iter, ctx, item, key, expand, element, generator, ifs, index, lower, upper, step, left, right,
  operand, comparator, func, keyword, handler,
};

const char* kind_name(K k);
const char* field_name(F f);

struct Node {
  K kind;
  std::string text;   // names: variable, parameter, function, attribute, keyword
  Value literal;      // constants
  std::vector<std::pair<F, std::unique_ptr<Node>>> kids;

  explicit Node(K k) : kind(k) {}
  Node* add(F f, std::unique_ptr<Node> n) {
    kids.emplace_back(f, std::move(n));
    return kids.back().second.get();
  }
  // The first child filling `f`, or none.
  const Node* first(F f) const;
};

// A checked program: the tree and its source hash.
struct Program {
  std::unique_ptr<Node> tree;
  std::string source_hash;
  const Node* function() const { return tree->kids.front().second.get(); }
};

// The program check in its fixed order; raises InvalidCode / BudgetExceeded.
Program check_program(std::string_view source);

// compute() for a checked program: normalises `data`, runs solve(data) and
// normalises the result; `output`, when given, receives the exact value.
ComputeResult run_program(const Program& program, const Value& data, Value* output = nullptr);

}  // namespace kavio::calc
