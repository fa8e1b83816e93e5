// calc: the bounded computation language the chat model writes (one
// `def solve(data)` in an indentation syntax, parsed, checked against a
// closed list of constructs and run by our own step-counting interpreter).
// The chat keeps programs of it as generated tools (chat/tools/generated_tools.hpp).
//
// Contract: pure functions of their arguments; nothing here touches a
// database, file, clock, model or network, and no program text reaches any
// host evaluator. Every call builds its own interpreter, so any number of
// runs may proceed on any threads. Every refusal is an InvalidCode (or its
// BudgetExceeded) carrying exactly one fixed message the model can repair
// from; what() is that message.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace kavio::calc {

inline constexpr std::size_t MAX_SOURCE = 8000;
inline constexpr std::size_t MAX_NODES = 500;
inline constexpr int MAX_DEPTH = 24;
inline constexpr std::int64_t MAX_STEPS = 12000;
inline constexpr std::int64_t MAX_ITERATIONS = 1000;
inline constexpr std::size_t MAX_ITEMS = 1000;
inline constexpr std::size_t MAX_STRING = 8000;
inline constexpr std::size_t MAX_JSON = 12000;
inline constexpr unsigned MAX_INTEGER_BITS = 128;
inline constexpr double MAX_NUMBER = 1e100;
inline constexpr std::size_t MAX_VALUES = 4000;

// The sixteen builtins in code-point order.
inline constexpr const char* BUILTINS[] = {"abs",   "get",     "join",   "keys",  "len",   "lower",
                                           "max",   "min",     "range",  "round", "sort_by", "sorted",
                                           "split", "sum",     "upper",  "values"};

class InvalidCode : public util::ValueError {
 public:
  explicit InvalidCode(const std::string& message) : util::ValueError(message) {}
};

class BudgetExceeded : public InvalidCode {
 public:
  explicit BudgetExceeded(const std::string& message) : InvalidCode(message) {}
};

// One run: the normalised output (as canonical JSON text, exact, and as a
// JSON value whose integers beyond 64 bits are their digits as text), the
// program's source hash and the counters spent.
struct ComputeResult {
  std::string output_json;
  nlohmann::ordered_json output;
  std::string source_hash;
  std::int64_t steps = 0;
  std::int64_t iterations = 0;
  // {"output", "source_hash", "steps", "iterations"} as canonical-kept JSON
  // text in that member order (integers in full).
  std::string result_text() const;
  // The same object as a JSON value.
  nlohmann::ordered_json result_json() const;
};

// Checks the program, normalises `data`, runs solve(data) and normalises its
// result. Raises InvalidCode / BudgetExceeded.
ComputeResult compute(std::string_view source, const nlohmann::ordered_json& data);

// The program check alone; the source hash (64 lower-case hex digits).
std::string check_source(std::string_view source);

// The value check of one JSON value (first offending part raises).
void _check(const nlohmann::ordered_json& value);
// The value check, then the canonical encoding within MAX_JSON characters;
// the value decoded back (objects in sorted key order).
nlohmann::ordered_json _document(const nlohmann::ordered_json& value);
// The canonical JSON text: sorted keys, compact, non-ASCII kept, integers in
// full, fractions in shortest round-trip form with a point or an exponent.
std::string _json(const nlohmann::ordered_json& value);

}  // namespace kavio::calc
