/*
 * Pins the language's answers as whole strings, so a changed digit, key order or word in a refusal
 * fails a row. Small builders wrap statements or one expression in a solve function, outcome()
 * runs it in process and folds the result or refusal into one line, and run_table() compares that
 * line with the expected one. Other tests call the value check, the encoder and the source hash
 * directly. The last group sends the same kind of request to the kavio-harness executable over
 * stdin, so it needs that program built first. The tests share no mutable state and can run in any
 * order.
 */
#include "calc/calc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "calc/generator.hpp"
#include "calc/values.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"

namespace kavio::calc {
namespace {

using nlohmann::ordered_json;

// "ok <output>" / "InvalidCode <message>" / "BudgetExceeded <message>".
std::string outcome(const std::string& source, const ordered_json& data = nullptr) {
  // BudgetExceeded derives from InvalidCode, so its handler has to come first; with the two
  // swapped, every budget refusal would be reported as "InvalidCode". An exception of any other
  // type is not caught here and fails the calling test.
  try {
    return "ok " + compute(source, data).output_json;
  } catch (const BudgetExceeded& e) {
    return std::string("BudgetExceeded ") + e.what();
  } catch (const InvalidCode& e) {
    return std::string("InvalidCode ") + e.what();
  }
}

// The lines must bring their own indentation and final newline. ret() adds both for a single
// expression: ret("1") is "def solve(data):\n    return 1\n", 30 characters, a length the size
// tests build on.
std::string body(const std::string& lines) { return "def solve(data):\n" + lines; }
std::string ret(const std::string& expr) { return body("    return " + expr + "\n"); }

// One table row. The in-process tables write a refusal as "InvalidCode message", the harness table
// as "InvalidCode: message", so rows cannot be moved between them unchanged.
struct Case {
  std::string source;
  std::string expected;
  // Rows that leave this out run with JSON null. A braced list whose elements are all pairs
  // starting with a string becomes an object, any other braced list an array: {{"b", 1}, {"a", 2}}
  // is an object, {1, 2, 3} an array.
  ordered_json data = nullptr;
};

// Starts from an explicit array so that n = 0 would give [] and not null. range_list(3) is
// [0,1,2].
ordered_json range_list(int n) {
  ordered_json out = ordered_json::array();
  for (int k = 0; k < n; ++k) out.push_back(k);
  return out;
}

// EXPECT_EQ lets the remaining rows run after a mismatch, and the program text is printed because
// a row has no name of its own.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.source, c.data), c.expected) << c.source;
}

// negations(2) is "-(-(1))". The parentheses keep each minus a separate operator, and an odd count
// yields -1. With the return at level 2, 21 negations fill levels 3 to 23 and the operand sits at
// 24, which equals MAX_DEPTH; one more negation passes it.
std::string negations(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "-(";
  return s + "1" + std::string(static_cast<std::size_t>(n), ')');
}

// Sorted keys and unescaped non-ASCII, the same form as the output text, so an expected value can
// be built as JSON and not typed out.
std::string canon(const ordered_json& j) { return util::json_text(j, util::JsonForm::Canonical, util::NonAscii::Keep); }

// Carries the "InvalidCode " prefix that outcome() writes; the harness table cuts the prefix off
// and puts its own in front.
const std::string CALL_TEXT =
    "InvalidCode Call only documented computation builtins, with positional arguments; repair the program and "
    "retry code_evaluate.";

// Each row breaks one stage of the check while passing those before it. The 3900 nested brackets,
// for example, make a source of 7829 characters, inside the size limit, so the refusal has to come
// from the parser.
TEST(CodeTools, ProgramCheckStepsInOrder) {
  // The padding is a trailing comment of 7970 '#' characters after the 30 of ret("1"), which gives
  // a valid program of exactly MAX_SOURCE. Adding one more in the table below crosses the limit
  // and changes nothing else.
  const std::string max_source = ret("1") + std::string(8000 - ret("1").size(), '#');
  ASSERT_EQ(max_source.size(), 8000u);
  run_table({
      {max_source, "ok 1"},
      {max_source + "#", "InvalidCode Source must contain 1 to 8000 characters"},
      {" \n\t ", "InvalidCode Source must contain 1 to 8000 characters"},
      {"def solve(data)\n    return 1\n", "InvalidCode Invalid computation syntax"},
      {"def solve(data):\nreturn 1\n", "InvalidCode Invalid computation syntax"},
      {ret(std::string(3900, '[') + std::string(3900, ']')), "InvalidCode Invalid computation syntax"},
      {ret("[" + [] {
         // Five hundred literals already equal MAX_NODES before the list, the return and the
         // function around them are counted, so the total goes over while the source stays near
         // 1000 characters.
         std::string s;
         for (int k = 0; k < 500; ++k) s += "1,";
         return s;
       }() + "]"),
       "BudgetExceeded Syntax node budget exceeded"},
      {ret("1") + "x = 1\n", "InvalidCode Define exactly one function: def solve(data)"},
      {ret("1") + ret("2"), "InvalidCode Define exactly one function: def solve(data)"},
      {"def solve(x):\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      {"def solve(data, more):\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      {"def solve(data=1):\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      {"def solve(*data):\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      {"def solve(data: int):\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      {"def solve(data) -> int:\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      {"@cached\ndef solve(data):\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      {"def main(data):\n    return 1\n", "InvalidCode Required signature: def solve(data)"},
      // The return is level 2, each negation one more, the innermost operand and operator below it.
      {ret(negations(21)), "ok -1"},
      {ret(negations(22)), "BudgetExceeded Syntax nesting budget exceeded"},
  });
}

// These programs parse, so the refusal comes from the check of constructs and not from the syntax
// stage. The messages are instructions the model follows to repair its program, which is why even
// the suggested replacement code is compared word for word.
TEST(CodeTools, ConstructRefusalsNameTheFirstNodeBreadthFirst) {
  // Literals are bounded before anything runs: the 40-digit integer is over the 128-bit limit,
  // whose largest value has 39 digits, and 1e309 is beyond the range of a double. Calls on an
  // attribute get advice that depends on the method name: append and extend have their own text,
  // while lower gets the general one.
  run_table({
      {body("    items = []\n    items.append(1)\n"),
       "InvalidCode Attribute methods are unsupported. Replace items.append(value) with items = items + [value] "
       "using your local variable name; then retry code_evaluate."},
      {body("    items = []\n    items.extend([1])\n"),
       "InvalidCode Attribute methods are unsupported. Replace items.extend(values) with items = items + values; "
       "then retry code_evaluate."},
      {ret("'A'.lower()"),
       "InvalidCode Attribute methods are unsupported. Use positional builtins such as lower(text), split(text), "
       "sorted(items), or get(object, key); then retry code_evaluate."},
      {body("    print(data)\n"), CALL_TEXT},
      {ret("len(x=1)"), CALL_TEXT},
      {ret("len(*data)"), CALL_TEXT},
      {ret("solve(data)"), CALL_TEXT},
      {ret("data.items"), "InvalidCode Unsupported syntax: attribute"},
      {ret("[x for x in data]"), "InvalidCode Unsupported syntax: listcomp"},
      {ret("lambda: 1"), "InvalidCode Unsupported syntax: lambda"},
      {ret("(1, 2)"), "InvalidCode Unsupported syntax: tuple"},
      {ret("{1, 2}"), "InvalidCode Unsupported syntax: set"},
      {body("    while True:\n        pass\n"), "InvalidCode Unsupported syntax: while"},
      {body("    x = 1\n    x += 1\n"), "InvalidCode Unsupported syntax: augassign"},
      {body("    import os\n"), "InvalidCode Unsupported syntax: import"},
      {body("    try:\n        pass\n    except:\n        pass\n"), "InvalidCode Unsupported syntax: try"},
      {body("    with data as d:\n        pass\n"), "InvalidCode Unsupported syntax: with"},
      {body("    del data\n"), "InvalidCode Unsupported syntax: delete"},
      {body("    global x\n"), "InvalidCode Unsupported syntax: global"},
      {ret("f'{data}'"), "InvalidCode Unsupported syntax: fstring"},
      {ret("(y := 1)"), "InvalidCode Unsupported syntax: namedexpr"},
      {ret("1 | 2"), "InvalidCode Unsupported syntax: bitor"},
      {ret("~1"), "InvalidCode Unsupported syntax: invert"},
      {ret("data is None"), "InvalidCode Unsupported syntax: is"},
      {ret("data is not None"), "InvalidCode Unsupported syntax: isnot"},
      {ret("[*data]"), "InvalidCode Unsupported syntax: starred"},
      {body("    def helper(data):\n        return 1\n    return 2\n"), "InvalidCode Nested functions are not supported"},
      {body("    " + std::string(49, 'a') + " = 1\n"), "InvalidCode Invalid variable name"},
      {body("    _x = 1\n"), "InvalidCode Invalid variable name"},
      {body("    solve = 1\n"), "InvalidCode Invalid variable name"},
      {body("    len = 3\n"), "InvalidCode Builtin names cannot be assigned"},
      {body("    data[0] = 1\n"), "InvalidCode Assign one local variable; mutation of input is not supported"},
      {body("    a = b = 1\n"), "InvalidCode Assign one local variable; mutation of input is not supported"},
      {body("    a, b = 1, 2\n"), "InvalidCode Assign one local variable; mutation of input is not supported"},
      {body("    for a, b in data:\n        pass\n"), "InvalidCode For loops require one local variable and no else clause"},
      {body("    for a in data:\n        pass\n    else:\n        pass\n"),
       "InvalidCode For loops require one local variable and no else clause"},
      {ret("b'x'"), "InvalidCode Only JSON values are supported"},
      {ret("1j"), "InvalidCode Only JSON values are supported"},
      {ret("..."), "InvalidCode Only JSON values are supported"},
      {ret("{**data}"), "InvalidCode Dictionary expansion is not supported"},
      {ret("1234567890123456789012345678901234567890"), "BudgetExceeded Integer growth budget exceeded"},
      {ret("1e309"), "BudgetExceeded Numeric growth budget exceeded"},
      // Breadth first: the call one level up is refused before the attribute that comes first in the text.
      {ret("[[data.x], print(1)]"), CALL_TEXT},
  });
}

// Scope and loop control are settled while running, not beforehand. With null data the break
// inside "if data:" is not reached and the program returns 1, while a bare continue is refused. A
// loop variable keeps its last value after the loop, so breaking at i == 3 returns 3.
TEST(CodeTools, StatementsScopeAndLoops) {
  // Nested loops draw on one iteration budget: 30 by 30 makes 900 inner passes, 930 with the outer
  // ones, both under 1000, while 40 by 40 would need 1600. The last row makes just 200 passes but
  // reads a 100-item list each time, at least 20000 steps against MAX_STEPS of 12000, so the step
  // budget ends it.
  run_table({
      {body("    x = 1\n"), "ok null"},
      {body("    return\n"), "ok null"},
      {body("    if data:\n        y = 1\n    else:\n        y = 2\n    return y\n"), "ok 2"},
      {body("    if data == 1:\n        y = 1\n    elif data == 2:\n        y = 2\n    else:\n        y = 3\n    return y\n"),
       "ok 2", 2},
      {body("    for c in 'abc':\n        last = c\n    return last\n"), "ok \"c\""},
      {body("    out = []\n    for k in data:\n        if k == 'b':\n            continue\n        out = out + [k]\n"
            "    return out\n"),
       "ok [\"a\",\"c\"]", {{"c", 1}, {"b", 2}, {"a", 3}}},
      {body("    for i in range(10):\n        if i == 3:\n            break\n    return i\n"), "ok 3"},
      {body("    for i in range(10):\n        if i == 3:\n            return i\n    return -1\n"), "ok 3"},
      {body("    return missing\n"), "InvalidCode Unknown local variable: missing"},
      {body("    return len\n"), "InvalidCode Unknown local variable: len"},
      {body("    for x in 5:\n        pass\n"), "InvalidCode Iterate only JSON collections"},
      {body("    continue\n"), "InvalidCode Loop control outside a loop"},
      {body("    if data:\n        break\n    return 1\n"), "ok 1"},
      {body("    n = 0\n    for i in range(30):\n        for j in range(30):\n            n = n + 1\n    return n\n"),
       "ok 900"},
      {body("    n = 0\n    for i in range(40):\n        for j in range(40):\n            n = n + 1\n    return n\n"),
       "BudgetExceeded Iteration budget exceeded"},
      // Every read of a large value is charged its value count.
      {body("    for i in range(200):\n        x = data\n    return 1\n"), "BudgetExceeded Operation budget exceeded",
       range_list(100)},
  });
  // The counters of a run: statement, expression, value count and builtin argument charges.
  const auto r = compute(ret("len(data)"), {1, 2, 3});
  // An exact count, so any change to what a statement, expression, value or argument costs shows
  // up here. Such a change also moves the point at which a long program is refused. The iteration
  // counter stays at 0 because there is no loop.
  EXPECT_EQ(r.steps, 14);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.source_hash.size(), 64u);
}

// Booleans equal the numbers 1 and 0 but cannot be ordered or negated. Chains and and/or stop
// early: "1 < 0 < missing" is false without reading the unknown name. Strings are indexed by
// character, not byte, so 'héllo'[1] is "é".
TEST(CodeTools, ExpressionsAndComparisons) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Converting it before comparing would
  // round it to 9007199254740992.0 and turn the expected true and false around. A repeated key in
  // a literal keeps its first place and takes the last value, so keys() gives b before a, while
  // the output text sorts them.
  run_table({
      {ret("[True == 1, 1 == 1.0, False != 0, True in [1], [1, 2] == [1.0, 2], {'a': 1, 'b': 2} == {'b': 2, 'a': 1}]"),
       "ok [true,true,false,true,true,true]"},
      {ret("[1 < 2 < 3, 3 > 2 > 2, 'a' < 'b', 9007199254740993 > 9007199254740992.0, 9007199254740993 == 9007199254740992.0]"),
       "ok [true,false,true,true,false]"},
      {ret("1 < 'a'"), "InvalidCode Order only numbers or strings"},
      {ret("True < 2"), "InvalidCode Order only numbers or strings"},
      {ret("1 < 0 < missing"), "ok false"},
      {ret("['a' in 'cat', 'k' in {'k': 1}, 1 in {'k': 1}, 3 not in [1, 2]]"), "ok [true,true,false,true]"},
      {ret("1 in 5"), "InvalidCode Membership requires a JSON collection"},
      {ret("1 in 'abc'"), "InvalidCode Computation failed: type"},
      {ret("[1] in {'k': 1}"), "InvalidCode Computation failed: type"},
      {ret("[0 or None, 1 and 2, 0 and missing, 1 or missing, not [], 3 if 0 else 4]"), "ok [null,2,0,1,true,4]"},
      {ret("[data['b'], data['a'][-1], 'héllo'[1], [1, 2, 3][-3]]"), "ok [2,3,\"é\",1]", {{"b", 2}, {"a", {1, 2, 3}}}},
      {ret("data['x']"), "InvalidCode Computation failed: key", ordered_json::object()},
      {ret("[1][1]"), "InvalidCode Computation failed: index"},
      {ret("5[0]"), "InvalidCode Index only JSON objects, lists or strings"},
      {ret("{'a': 1}[0]"), "InvalidCode Object indexes must be strings"},
      {ret("[1]['a']"), "InvalidCode List/string indexes must be integers"},
      {ret("[1][True]"), "InvalidCode List/string indexes must be integers"},
      {ret("['abcdef'[1:4], 'abcdef'[::-2], [1, 2, 3][-2:], [1, 2, 3][:None], 'abc'[5:], [1, 2, 3][10:-10:-1]]"),
       "ok [\"bcd\",\"fdb\",[2,3],[1,2,3],\"\",[3,2,1]]"},
      {ret("{'a': 1}[0:1]"), "InvalidCode Cannot slice an object"},
      {ret("'abc'[0.5:]"), "InvalidCode Slice bounds must be integers"},
      {ret("'abc'[::0]"), "InvalidCode Computation failed: value"},
      {ret("{'b': 1, 'a': 2, 'b': 3}"), "ok {\"a\":2,\"b\":3}"},
      {ret("keys({'b': 1, 'a': 2, 'b': 3})"), "ok [\"b\",\"a\"]"},
      {ret("{1: 2}"), "InvalidCode JSON object keys must be strings"},
      {ret("-True"), "InvalidCode Arithmetic requires numbers"},
  });
}

// Division floors and the remainder takes the sign of the divisor: -7 // 2 is -4, 7 % -3 is -2 and
// -7 % 3 is 2. True division gives a fraction even when it comes out even, so 4 / 2 is 2.0.
TEST(CodeTools, ArithmeticIsExact) {
  // 65536 ** 7 * 65535 + (65536 ** 7 - 1) is 2^112 * (2^16 - 1) + 2^112 - 1 = 2^128 - 1, the
  // largest magnitude in 128 bits; 65536 ** 7 * 65536 is one more and is refused. Powers have
  // limits on base and exponent as well as on the result, so 2 ** 33 is refused although it is
  // small. Repetition bounds the count itself: [] * 1001 fails although its result would be empty.
  run_table({
      {ret("True + 1"), "InvalidCode Arithmetic requires numbers"},
      {ret("'a' + 1"), "InvalidCode Arithmetic requires numbers"},
      {ret("[1 + 2, 1 + 2.0, 4 / 2, 7 // 2, -7 // 2, 7 % -3, -7 % 3, 7.5 // -2, -7.5 % 2, 2 ** -2, (-2) ** 3]"),
       "ok [3,3.0,2.0,3,-4,-2,2,-4.0,0.5,0.25,-8]"},
      {ret("[1000000 ** 5 / 3, 1 / 3, 65536 ** 7 * 65535 + (65536 ** 7 - 1), -(65536 ** 7 * 65535 + (65536 ** 7 - 1))]"),
       "ok [3.333333333333333e+29,0.3333333333333333,340282366920938463463374607431768211455,"
       "-340282366920938463463374607431768211455]"},
      {ret("65536 ** 7 * 65536"), "BudgetExceeded Integer growth budget exceeded"},
      {ret("1 / 0"), "InvalidCode Computation failed: division"},
      {ret("1 // 0.0"), "InvalidCode Computation failed: division"},
      {ret("1 % 0"), "InvalidCode Computation failed: division"},
      {ret("0 ** -1"), "InvalidCode Computation failed: division"},
      {ret("2 ** 32"), "ok 4294967296"},
      {ret("2 ** 33"), "BudgetExceeded Power budget exceeded"},
      {ret("1000001 ** 2"), "BudgetExceeded Power budget exceeded"},
      {ret("2 ** 0.5"), "BudgetExceeded Power budget exceeded"},
      {ret("1000000 ** 6"), "ok 1000000000000000000000000000000000000"},
      {ret("1000000 ** 7"), "BudgetExceeded Integer growth budget exceeded"},
      {ret("1e60 * 1e60"), "BudgetExceeded Numeric growth budget exceeded"},
      {ret("[[1] + [2], 'a' + 'b', [0] * 3, 2 * 'ab', 'x' * -1]"), "ok [[1,2],\"ab\",[0,0,0],\"abab\",\"\"]"},
      {ret("range(600) + range(401)"), "BudgetExceeded Concatenation budget exceeded"},
      {ret("'a' * 8001"), "BudgetExceeded Repetition budget exceeded"},
      {ret("[] * 1001"), "BudgetExceeded Repetition budget exceeded"},
      {ret("[1] * True"), "InvalidCode Arithmetic requires numbers"},
  });
}

// Ties round to the even neighbour: 2.5 gives 2.0, 3.5 gives 4.0 and 1250 to hundreds gives 1200.
// round(2.675, 2) is 2.67 because the nearest double lies just below 2.675. An integer stays an
// integer. Among equal values max keeps the first, so [1, 3.0, 3] gives 3.0.
TEST(CodeTools, BuiltinsWithTheirRefusals) {
  // Several rows pass their inputs and fail on the result. Two addends of 2^127 fit, but their sum
  // is 2^128; 1000 commas split into 1001 parts; two 4000-character strings joined by ten
  // characters make 8010, above MAX_STRING. sort_by is stable: the two objects with a = 2 keep
  // their order, n = 1 before n = 2.
  run_table({
      {ret("[abs(-3), abs(-2.5), len('héllo'), len([1]), len({'a': 1}), keys(data), values(data)]"),
       "ok [3,2.5,5,1,1,[\"a\",\"b\"],[2,1]]", {{"b", 1}, {"a", 2}}},
      {ret("abs(True)"), "InvalidCode Arithmetic requires numbers"},
      {ret("len(3)"), "InvalidCode len requires a JSON collection"},
      {ret("keys([])"), "InvalidCode keys/values require an object"},
      {ret("len()"), "InvalidCode Wrong argument count for len"},
      {ret("get({}, 'a', 1, 2)"), "InvalidCode Wrong argument count for get"},
      {ret("[upper('straße'), lower('ΣΑΣ'), upper('ǆ'), lower('İ')]"), "ok [\"STRASSE\",\"σας\",\"Ǆ\",\"i̇\"]"},
      {ret("upper(1)"), "InvalidCode Case conversion requires text"},
      {ret("[sorted([3, 1.5, 2]), sorted(['b', 'a']), max([1, 3.0, 3]), min(['b', 'a']), sorted([])]"),
       "ok [[1.5,2,3],[\"a\",\"b\"],3.0,\"a\",[]]"},
      {ret("sorted([1, 'a'])"), "InvalidCode Cannot order mixed text and numbers"},
      {ret("sorted([True])"), "InvalidCode Sort/min/max require numbers or strings"},
      {ret("sorted('ab')"), "InvalidCode Sort/min/max require numbers or strings"},
      {ret("max(3)"), "InvalidCode max requires a list"},
      {ret("min(3)"), "InvalidCode min requires a list"},
      {ret("max([])"), "InvalidCode Computation failed: value"},
      {ret("[sum([]), sum([1, 2]), sum([1, 0.5])]"), "ok [0,3,1.5]"},
      {ret("sum(1)"), "InvalidCode sum requires a list"},
      {ret("sum([True])"), "InvalidCode Arithmetic requires numbers"},
      {ret("sum([65536 ** 7 * 32768, 65536 ** 7 * 32768, 1])"), "BudgetExceeded Integer growth budget exceeded"},
      {ret("[range(3), range(1, 3), range(5, 0, -2), range(0)]"), "ok [[0,1,2],[1,2],[5,3,1],[]]"},
      {ret("len(range(1000))"), "ok 1000"},
      {ret("range(1001)"), "BudgetExceeded Range budget exceeded"},
      {ret("range(0, 10, 0)"), "InvalidCode Computation failed: value"},
      {ret("range(1.0)"), "InvalidCode Range arguments must be integers"},
      {ret("range(True)"), "InvalidCode Range arguments must be integers"},
      {ret("[round(2.5), round(3.5), round(7), round(2.675, 2), round(-0.5), round(1250, -2), round(1351, -2), round(0.125, 2)]"),
       "ok [2.0,4.0,7,2.67,-0.0,1200,1400,0.12]"},
      {ret("round(1.0, 13)"), "InvalidCode Round precision is limited to 12 digits"},
      {ret("round('a')"), "InvalidCode Arithmetic requires numbers"},
      {ret("[get(data, 'a'), get(data, 'z'), get(data, 'z', 5)]"), "ok [1,null,5]", {{"a", 1}}},
      {ret("get([], 'a')"), "InvalidCode get requires an object and a string key"},
      {ret("[split('a,,b', ','), split('  two \\u3000 words \\n'), split(''), split('a--b-', '--')]"),
       "ok [[\"a\",\"\",\"b\"],[\"two\",\"words\"],[],[\"a\",\"b-\"]]"},
      {ret("split('a', '')"), "InvalidCode Computation failed: value"},
      {ret("split(1)"), "InvalidCode split requires strings"},
      {ret("split(',' * 1000, ',')"), "BudgetExceeded Collection budget exceeded"},
      {ret("join(', ', ['a', 'b'])"), "ok \"a, b\""},
      {ret("join(',', [1])"), "InvalidCode join requires separator text and a list of strings"},
      {ret("join('x' * 10, ['aaaa' * 1000, 'bbbb' * 1000])"), "BudgetExceeded Join size budget exceeded"},
      {ret("sort_by([{'a': 2, 'n': 1}, {'a': 1}, {'a': 2, 'n': 2}], 'a')"),
       "ok [{\"a\":1},{\"a\":2,\"n\":1},{\"a\":2,\"n\":2}]"},
      {ret("sort_by([1], 'a')"), "InvalidCode sort_by requires a list of objects and a key"},
      {ret("sort_by([{'a': 1}, {}], 'a')"), "InvalidCode sort_by key must exist on every object"},
      {ret("sort_by([{'a': 1}, {'a': 'x'}], 'a')"), "InvalidCode Cannot order mixed text and numbers"},
  });
}

// Calls to_json directly, because a 100-digit integer could not come out of a program limited to
// 128 bits. Most JSON readers lose digits beyond 64 bits, so the value form switches to text
// there.
TEST(CodeTools, IntegersBeyondSixtyFourBitsKeepEveryDigitInTheJsonValue) {
  // The first, middle and last digits differ, so a digit dropped at either end would change the
  // text and not just its length.
  const std::string hundred = "1" + std::string(98, '7') + "3";
  ASSERT_EQ(hundred.size(), 100u);
  for (const std::string& digits : {hundred, "-" + hundred, std::string("18446744073709551616"),
                                    std::string("-9223372036854775809")})
    EXPECT_EQ(to_json(Value::integer(Int(digits))), ordered_json(digits)) << digits;
  // The edges of 64 bits stay JSON integers.
  EXPECT_EQ(to_json(Value::integer(Int("18446744073709551615"))), ordered_json(18446744073709551615ULL));
  // The two edges are 2^64 - 1 and -2^63; the loop above covers the first value past each of them,
  // which has to become text.
  EXPECT_EQ(to_json(Value::integer(Int("-9223372036854775808"))), ordered_json(INT64_MIN));
  // 1024 ** 10 is 2^100, past 64 bits but within 128. One run is checked in both forms:
  // result_json holds the integers as strings, while output_json writes the same digits as plain
  // numbers.
  const auto r = compute(ret("[1024 ** 10, -(65536 ** 7 * 65535)]"), nullptr);
  EXPECT_EQ(r.result_json()["output"],
            (ordered_json{"1267650600228229401496703205376", "-340277174624079928635746076935438991360"}));
  EXPECT_EQ(r.output_json, "[1267650600228229401496703205376,-340277174624079928635746076935438991360]");
}

TEST(CodeTools, ValueCheckAndDocuments) {
  // array() forces one more level on each pass; plain braces around a single JSON value may copy
  // it instead of wrapping it. 25 levels are one too many, and the 24 built next are the deepest
  // accepted.
  ordered_json deep = 1;
  for (int k = 0; k < 25; ++k) deep = ordered_json::array({deep});
  ordered_json ok_deep = 1;
  for (int k = 0; k < 24; ++k) ok_deep = ordered_json::array({ok_deep});
  // Passes the value check; its canonical JSON is 12001 characters.
  const ordered_json over_json = {std::string(7999, 'x'), std::string(3995, 'y')};
  // Three separate totals are probed. The two strings of over_json have 11994 characters and pass
  // the value check, but four quotes, a comma and two brackets bring the text to 12001, over
  // MAX_JSON. Strings of 7000 and 5001 characters already fail as an aggregate. Five references to
  // a 1000-item list count as 5000 values, over MAX_VALUES, although each list alone is allowed.
  run_table({
      {ret("data"), "ok " + std::string(24, '[') + "1" + std::string(24, ']'), ok_deep},
      {ret("data"), "BudgetExceeded JSON nesting budget exceeded", deep},
      {ret("data"), "BudgetExceeded Collection budget exceeded", range_list(1001)},
      {ret("data"), "BudgetExceeded String budget exceeded", std::string(8001, 'x')},
      {ret("data"), "BudgetExceeded JSON size budget exceeded", over_json},
      {ret("data"), "BudgetExceeded Aggregate value budget exceeded",
       ordered_json{std::string(7000, 'a'), std::string(5001, 'b')}},
      {ret("[data, data, data, data, data]"), "BudgetExceeded Aggregate value budget exceeded", range_list(1000)},
  });
  // JSON has no NaN, so such a value can only be built in C++; the value check has to stop it
  // before it reaches the encoder.
  EXPECT_THROW(_check(ordered_json(std::nan(""))), BudgetExceeded);
  // The canonical forms: 3 and 3.0 differ, shortest floats, sorted keys, non-ASCII kept.
  EXPECT_EQ(_json({{"b", 3}, {"a", 3.0}, {"é", 1e16}, {"c", 0.1}}), "{\"a\":3.0,\"b\":3,\"c\":0.1,\"é\":1e+16}");
  // The encoder called alone, without the value check in front of it, must also refuse a number
  // JSON cannot write. EXPECT_THROW accepts derived types, so a BudgetExceeded would satisfy this
  // line too.
  EXPECT_THROW(_json(ordered_json(INFINITY)), InvalidCode);
  // ordered_json keeps insertion order, so finding "a" first shows that _document did the sorting.
  EXPECT_EQ(_document({{"b", 1}, {"a", 2}}).begin().key(), "a");
  EXPECT_EQ(compute(ret("1024 ** 10"), nullptr).output_json, "1267650600228229401496703205376");
  // Input is normalised before the run, so a program sees the keys of data sorted, unlike those of
  // an object literal, which stay in the order written.
  EXPECT_EQ(compute(ret("keys(data)"), {{"b", 1}, {"a", 2}}).output_json, "[\"a\",\"b\"]");
}

// Layout that leaves the program's meaning alone must not change the hash: indent width, blank
// lines, comments, redundant parentheses, line breaks inside brackets and quote style.
TEST(CodeTools, SourceHashIgnoresLayoutCommentsAndQuoting) {
  const std::string plain = body("    x = 'a' + \"b\"\n    if x:\n        return [x, 1]\n    return None\n");
  const std::string dressed = "# leading comment\n\ndef solve(data):   # header\n\n\n  x = \"a\" + 'b'  # tail\n"
                              "  if (x):\n\n      return [x,\n              1]\n  return None\n\n";
  // Adds triple quotes, a raw string without escapes and an if body on the header line, all of
  // which parse to the same program.
  const std::string triple = body("    x = '''a''' + r'b'\n    if x: return [x, 1]\n    return None\n");
  const std::string h = check_source(plain);
  EXPECT_EQ(check_source(dressed), h);
  EXPECT_EQ(check_source(triple), h);
  // Windows line ends and tab indentation must give the same hash as well, since source text can
  // arrive in either form.
  EXPECT_EQ(check_source("def solve(data):\r\n\tx = 'a' + 'b'\r\n\tif x:\r\n\t\treturn [x, 1]\r\n\treturn None\r\n"), h);
  // Any change of name, literal or construct changes it.
  EXPECT_NE(check_source(body("    y = 'a' + \"b\"\n    if y:\n        return [y, 1]\n    return None\n")), h);
  // 1 and 1.0 compare equal in the language but print differently, so the hash has to tell them
  // apart; the same goes for 1 and True in the next check.
  EXPECT_NE(check_source(body("    x = 'a' + \"b\"\n    if x:\n        return [x, 1.0]\n    return None\n")), h);
  EXPECT_NE(check_source(body("    x = 'a' + \"b\"\n    if x:\n        return [x, True]\n    return None\n")), h);
  // A bare return and "return None" both yield null, yet they hash differently: the hash follows
  // the written construct, not the result.
  EXPECT_NE(check_source(body("    x = 'a' + \"b\"\n    if x:\n        return [x, 1]\n    return\n")), h);
  // Both slices contain the same single literal, so the hash must also record which bound it
  // fills.
  EXPECT_NE(check_source(ret("data[1:]")), check_source(ret("data[:1]")));
  // Fixed across releases: stored tools compare against it.
  EXPECT_EQ(check_source(ret("1")), "53e5b10cb18c07fde1eed466c9bb30453e1d7cd25c97b687ebc8d15ce419e22c");
}

// The fixed seed makes a failure repeatable. An exception outside the InvalidCode family passes
// through outcome() and fails the test, which is how an unexpected error is noticed.
TEST(CodeTools, GeneratedProgramsAreDeterministicAndNeverEscape) {
  testing::ProgramGenerator gen(20261217);
  // Without this count the test would still pass if every generated program were refused by the
  // check; more than 40 of the 400 must produce a result.
  int answered = 0;
  for (int k = 0; k < 400; ++k) {
    const std::string source = gen.program();
    const ordered_json data = gen.input();
    const std::string first = outcome(source, data);
    EXPECT_EQ(outcome(source, data), first) << source;
    // rfind with position 0 looks only at the start of the string, so this is a prefix test; the
    // bool adds 1 or 0.
    answered += first.rfind("ok ", 0) == 0;
  }
  // The generator reaches the interpreter, not only the refusals.
  EXPECT_GT(answered, 40);
}

// ---------------------------------------------------------------- harness

util::ProcessResult harness(const std::string& verb, const std::string& request) {
  // getenv returns null when the variable is unset, and a std::string must not be built from null,
  // hence the fallback to the current directory.
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  util::ProcessOptions o;
  o.stdin_mode = util::StdinMode::Text;
  o.stdin_text = request;
  // Bounds a hanging child process, so a stuck harness cannot block the whole test run.
  o.timeout = std::chrono::seconds(5);
  return util::run_process({program, verb}, o);
}

ordered_json harness_compute(const std::string& source, const ordered_json& data = nullptr) {
  const auto r = harness("compute", ordered_json{{"source", source}, {"data", data}}.dump());
  // A refused program still exits with 0 and reports the refusal in its JSON, so another code
  // means the request itself failed. It is EXPECT and not ASSERT because the fatal form needs a
  // function returning void.
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  return ordered_json::parse(r.output);
}

TEST(CodeToolsHarness, ComputeTable) {
  // Builds the n by n counting loop, so the accepted and refused sizes differ in nothing but the
  // number.
  auto loops = [](int n) {
    return body("    n = 0\n    for i in range(" + std::to_string(n) + "):\n        for j in range(" + std::to_string(n) +
                "):\n            n = n + 1\n    return n\n");
  };
  const std::string append_text =
      "Attribute methods are unsupported. Replace items.append(value) with items = items + [value] using your local "
      "variable name; then retry code_evaluate.";
  // The output's exact text, or "<error>: <message>".
  const std::vector<Case> rows = {
      {ret("range(1000)"), canon(range_list(1000))},
      {ret("range(1001)"), "BudgetExceeded: Range budget exceeded"},
      {ret("2 ** 32"), "4294967296"},
      {ret("2 ** 33"), "BudgetExceeded: Power budget exceeded"},
      {ret("1000000 ** 6"), "1000000000000000000000000000000000000"},
      {ret("1000000 ** 7"), "BudgetExceeded: Integer growth budget exceeded"},
      {ret("round(2.5)"), "2.0"},
      {ret("round(3.5)"), "4.0"},
      {ret("round(7)"), "7"},
      {ret("round(1.0, 13)"), "InvalidCode: Round precision is limited to 12 digits"},
      {ret("True + 1"), "InvalidCode: Arithmetic requires numbers"},
      {ret("True == 1"), "true"},
      {ret("1 == 1.0"), "true"},
      {body("    items = []\n    items.append(data)\n"), "InvalidCode: " + append_text},
      {body("    print(x)\n"), "InvalidCode: " + CALL_TEXT.substr(std::string("InvalidCode ").size())},
      {loops(30), "900"},
      {loops(40), "BudgetExceeded: Iteration budget exceeded"},
      {"def solve(x):\n    return x\n", "InvalidCode: Required signature: def solve(data)"},
      {ret("1") + std::string(8001 - ret("1").size(), ' '), "InvalidCode: Source must contain 1 to 8000 characters"},
      {ret("keys(data)"), "[\"a\",\"b\"]", {{"b", 1}, {"a", 2}}},
      {ret("keys({\"b\": 1, \"a\": 2})"), "[\"b\",\"a\"]"},
      {ret("[1024 ** 10, 3, 3.0]"), "[1267650600228229401496703205376,3,3.0]"},
  };
  for (const auto& row : rows) {
    const auto r = harness("compute", ordered_json{{"source", row.source}, {"data", row.data}}.dump());
    // Stops the test here, since without a normal exit there is no answer to parse.
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    const auto got = ordered_json::parse(r.output);
    if (got.contains("error")) {
      EXPECT_EQ(got["error"].get<std::string>() + ": " + got["message"].get<std::string>(), row.expected) << row.source;
      continue;
    }
    // The output is cut from the raw line and not taken from the parsed JSON, because parsing
    // would turn 1267650600228229401496703205376 into a double and lose digits, and could hide a
    // difference in spacing or key order.
    const std::string line = r.output;
    const auto end = line.find(",\"source_hash\":");
    ASSERT_EQ(line.rfind("{\"output\":", 0), 0u) << line;
    // The prefix {"output": is 10 characters long. For {"output":900,"source_hash":... the search
    // finds the comma at 13, and substr(10, 3) gives "900".
    EXPECT_EQ(line.substr(10, end - 10), row.expected) << row.source;
    EXPECT_EQ(got["source_hash"].get<std::string>().size(), 64u);
  }
  // Deep brackets inside the size limit: refused, and the harness still answers.
  const auto deep = harness_compute(ret(std::string(3900, '[') + std::string(3900, ']')));
  EXPECT_EQ(deep["error"], "InvalidCode");
  // Accepts either refusal, as the point here is that the child process survives deep nesting and
  // still replies; the in-process table fixes which message it is.
  EXPECT_TRUE(deep["message"] == "Invalid computation syntax" || deep["message"] == "Syntax node budget exceeded");
  // One hash for layout, comments and quote style.
  EXPECT_EQ(harness_compute(body("    return 'x'\n"))["source_hash"],
            harness_compute("# note\ndef solve(data):\n\n    return \"x\"   # done\n")["source_hash"]);
  // Input is read strictly: a repeated key or 1e999 never reaches compute.
  EXPECT_EQ(harness("compute", "{\"source\": \"x\", \"data\": {\"a\": 1, \"a\": 2}}").exit_code, 2);
  // The source "x" is no valid solve program either, so a request that got as far as compute would
  // exit with 0 and an InvalidCode answer. Exit code 2 shows that the reading of the request
  // refused it; 1e999 is too large for a double.
  EXPECT_EQ(harness("compute", "{\"source\": \"x\", \"data\": 1e999}").exit_code, 2);
}

// Each request is run in two separate processes, so equal answers cannot come from state kept
// between calls, and anything that varies from one process to the next would show.
TEST(CodeToolsHarness, SeededBurstAlwaysAnswersAlike) {
  testing::ProgramGenerator gen(7);
  for (int k = 0; k < 40; ++k) {
    // Elements of a braced list are evaluated left to right, so program() is drawn before input()
    // and the sequence from the seed stays the same with every compiler.
    const std::string request = ordered_json{{"source", gen.program()}, {"data", gen.input()}}.dump();
    const auto first = harness("compute", request);
    ASSERT_EQ(first.exit_code, 0) << request << first.error_output;
    const auto answer = ordered_json::parse(first.output);
    // A null or differently named error fails here, which limits the harness to the same three
    // endings as compute() itself.
    EXPECT_TRUE(answer.contains("output") || answer["error"] == "InvalidCode" || answer["error"] == "BudgetExceeded")
        << first.output;
    const auto second = harness("compute", request);
    EXPECT_EQ(second.exit_code, 0);
    // Compares the raw text, so the hash, the step counts and the member order must match too, not
    // just the output value.
    EXPECT_EQ(second.output, first.output) << request;
  }
}

}  // namespace
}  // namespace kavio::calc
