// calc/generator: test support, a seeded generator of computation-language
// programs drawn from the grammar, mutations of them (deep brackets, long
// literals, huge numbers, nested loops, stray characters) and of JSON inputs.
// The same seed always gives the same cases. Test and fuzz programs only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kavio::calc::testing {

// Both members are shared state: each draw advances the one engine, so adding, dropping or moving
// a pick() call shifts all the draws after it and changes what a given seed produces.
class ProgramGenerator {
 public:
  // program() and input() draw from the same engine, so a case depends on the calls made before it
  // as well as on the seed.
  explicit ProgramGenerator(std::uint64_t seed) : rng_(seed) {}

  // One program: a grammar program, mutated one time in three.
  std::string program() {
    // Starting again from "data" keeps names of an earlier program out of this one, and means
    // some_name() has at least one entry to choose from.
    names_ = {"data"};
    std::string body;
    const int statements = 1 + pick(5);
    for (int k = 0; k < statements; ++k) body += statement(1, 0);
    // Four spaces match level 1, so this return closes the body of solve whatever statements came
    // before it.
    body += "    return " + (pick(2) ? number(0) : expression(0)) + "\n";
    std::string src = "def solve(data):\n" + body;
    if (pick(3) == 0) src = mutate(std::move(src));
    return src;
  }

  // One input: a small random document, sometimes deep or odd.
  nlohmann::ordered_json input() {
    switch (pick(8)) {
      case 0: {
        nlohmann::ordered_json deep = 1;
        // array() makes a one-element array in each round, whereas a bare brace initialiser around
        // a single json value may be read as a copy. The result is 1 inside 25 arrays.
        for (int k = 0; k < 25; ++k) deep = nlohmann::ordered_json::array({deep});
        return deep;
      }
      case 1: return nlohmann::ordered_json(std::string(static_cast<std::size_t>(100 + pick(9000)), 'x'));
      default: return json(0);
    }
  }

 private:
  // Gives 0 to n - 1, so n must be above zero. The remainder is used because the engine's sequence
  // is fixed by the standard, while the mapping of std::uniform_int_distribution is left to each
  // library.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  std::string indent(int level) { return std::string(static_cast<std::size_t>(4 * level), ' '); }

  std::string fresh_name() {
    static const char* POOL[] = {"a", "b", "total", "items", "n", "word", "x1", "acc"};
    std::string n = POOL[pick(8)];
    names_.push_back(n);
    return n;
  }

  // Scope is not tracked: a name made inside an if branch can be drawn later although that branch
  // may not run.
  std::string some_name() { return names_[static_cast<std::size_t>(pick(static_cast<int>(names_.size())))]; }

  // Kinds 0, 4 and 5 all become assignments. Above level 3 the kind is forced to 0, which ends the
  // recursion, so the deepest statement sits at level 4, or 16 spaces.
  std::string statement(int level, int loops) {
    const int kind = level > 3 ? 0 : pick(6);
    const std::string in = indent(level);
    switch (kind) {
      case 1:
        return in + "if " + (pick(2) ? number(0) : expression(0)) + ":\n" + statement(level + 1, loops) +
               (pick(2) ? in + "else:\n" + statement(level + 1, loops) : std::string());
      case 2: {
        // The iterable is drawn before fresh_name() records the loop variable, so a new variable
        // is not offered as its own iterable. The assignment case draws its value first for the
        // same reason.
        const std::string iter = pick(2) ? "range(" + std::to_string(pick(60)) + ")" : some_name();
        const std::string var = fresh_name();
        return in + "for " + var + " in " + iter + ":\n" + statement(level + 1, loops + 1) +
               (pick(3) == 0 ? indent(level + 1) + (pick(2) ? "break\n" : "continue\n") : std::string());
      }
      case 3: return in + "return " + (pick(3) ? number(0) : expression(0)) + "\n";
      default: {
        const std::string value = pick(5) ? number(0) : expression(0);
        return in + fresh_name() + " = " + value + "\n";
      }
    }
  }

  std::string literal() {
    switch (pick(9)) {
      case 0: return std::to_string(static_cast<int>(pick(2000)) - 1000);
      case 1: return std::to_string(pick(100)) + "." + std::to_string(pick(100));
      case 2: return "'w" + std::to_string(pick(10)) + " x'";
      case 3: return "\"a,b,,c\"";
      case 4: return pick(2) ? "True" : "False";
      case 5: return "None";
      case 6: return "[1, 2.5, 'z']";
      case 7: return "{'k': 1, 'j': [2]}";
      default: return "[]";
    }
  }

  // An expression that mostly evaluates: integers over integers.
  std::string number(int depth) {
    // From depth 3 on, only a plain integer from -100 to 99 is returned, which bounds the
    // recursion.
    if (depth > 2) return std::to_string(pick(200) - 100);
    switch (pick(7)) {
      case 0: return std::to_string(pick(2000) - 1000);
      case 1: return "(" + number(depth + 1) + (pick(2) ? " + " : " * ") + number(depth + 1) + ")";
      case 2: return "abs(" + number(depth + 1) + ")";
      case 3: return "len(range(" + std::to_string(pick(50)) + "))";
      case 4: return "sum([" + number(depth + 1) + ", " + number(depth + 1) + "])";
      case 5: return "max([" + number(depth + 1) + ", " + number(depth + 1) + "])";
      // The divisor is 1 to 9, so this division cannot be by zero.
      default: return "(" + number(depth + 1) + " // " + std::to_string(1 + pick(9)) + ")";
    }
  }

  // Types are not matched, so many results fail when evaluated. Past depth 3 only a literal or a
  // known name comes back.
  std::string expression(int depth) {
    if (depth > 3) return pick(2) ? literal() : some_name();
    static const char* BINARY[] = {"+", "-", "*", "/", "//", "%", "**", "==", "!=", "<", "<=", ">", ">=",
                                   "in", "not in", "and", "or"};
    static const char* UNARY_CALLS[] = {"abs", "len", "keys", "values", "lower", "upper", "sorted",
                                        "max", "min", "sum", "range", "round", "split"};
    switch (pick(9)) {
      case 0: return literal();
      case 1: return some_name();
      case 2:
      // The 17 here and the 13 below must equal the lengths of BINARY and UNARY_CALLS.
      case 3: return "(" + expression(depth + 1) + " " + BINARY[pick(17)] + " " + expression(depth + 1) + ")";
      case 4: return std::string(UNARY_CALLS[pick(13)]) + "(" + expression(depth + 1) + ")";
      case 5: return expression(depth + 1) + "[" + expression(depth + 1) + "]";
      case 6: return expression(depth + 1) + "[" + std::to_string(pick(5) - 2) + ":" + (pick(2) ? "" : "-1") + "]";
      case 7:
        return pick(2) ? "get(" + expression(depth + 1) + ", 'k', 0)"
                       : "join(',', " + expression(depth + 1) + ")";
      default: return "(" + expression(depth + 1) + " if " + expression(depth + 1) + " else " + expression(depth + 1) + ")";
    }
  }

  std::string mutate(std::string src) {
    const std::size_t at = src.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(src.size())));
    switch (pick(10)) {
      // The text has 7829 characters, under the 8000 named in the checker's length message, so the
      // parser's recursion bound has to stop it.
      case 0: return "def solve(data):\n    return " + std::string(3900, '[') + std::string(3900, ']') + "\n";
      case 1: return "def solve(data):\n    return '" + std::string(7000, 'q') + "'\n";
      case 2: return "def solve(data):\n    return 1e309\n";
      case 3: return "def solve(data):\n    return 1234567890123456789012345678901234567890\n";
      case 4: return "def solve(data):\n    return 'a' * 8001\n";
      case 5:
        return "def solve(data):\n    n = 0\n    for i in range(40):\n        for j in range(40):\n"
               "            n = n + i * j\n    return n\n";
      case 6: return src.erase(at, 1);
      case 7: {
        static const char STRAY[] = "([{}]):.,'\"\\#@=*\t\n";
        // The 1 taken from sizeof leaves out the terminating null character.
        return src.insert(at, 1, STRAY[pick(static_cast<int>(sizeof STRAY - 1))]);
      }
      // Repeats the stretch from at / 2 to at: with at = 10, characters 5 to 9 appear twice.
      case 8: return src.substr(0, at) + src.substr(at / 2);
      default: return src + src;
    }
  }

  nlohmann::ordered_json json(int depth) {
    // Past depth 2 only the four scalar cases remain, so arrays and objects nest at most three
    // deep.
    switch (depth > 2 ? pick(4) : pick(7)) {
      case 0: return pick(1000) - 500;
      case 1: return pick(100) / 7.0;
      case 2: return "t" + std::to_string(pick(50));
      case 3: return pick(2) == 0;
      case 4: {
        auto a = nlohmann::ordered_json::array();
        for (int k = pick(5); k > 0; --k) a.push_back(json(depth + 1));
        return a;
      }
      case 5: {
        auto o = nlohmann::ordered_json::object();
        // Keys come from six names, so a repeated key overwrites and the object can end up smaller
        // than the count drawn.
        for (int k = pick(4); k > 0; --k) o["k" + std::to_string(pick(6))] = json(depth + 1);
        return o;
      }
      default: return nullptr;
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> names_;
};

}  // namespace kavio::calc::testing
