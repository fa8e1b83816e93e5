/*
 * Holds the schema validator to its contract with literal schemas, instances and expected results.
 * Most tests are tables of JSON text that read() parses and a loop compiles; errors() also
 * validates the instance and turns the violations into "location (keyword)" strings for
 * comparison. The SchemaErrors tests check where and in what order violations are reported,
 * SchemaValues checks equality and numeric edges, SchemaCompile checks which schemas are refused
 * or let through, and SchemaBounds checks hostile sizes and use from several threads. The tests
 * share only the helpers and LIMIT_SCHEMA, so they can run in any order.
 */
#include "util/jsonschema.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "util/strict_json.hpp"

namespace kavio::util::jsonschema {
namespace {

using nlohmann::ordered_json;

// The result is an ordered_json, which keeps members as written; the expected order of violations
// rests on that.
ordered_json read(const std::string& text) { return parse_strict_json(text); }

// Compiles the schema anew on every call. A refused schema throws SchemaError out of here and
// fails the test, so tables that go through this helper may hold only schemas that compile.
std::vector<std::string> errors(const std::string& schema, const std::string& instance, std::size_t max = 8) {
  std::vector<std::string> out;
  for (const auto& v : compile(read(schema)).validate(read(instance), max)) out.push_back(describe(v));
  return out;
}

using Errors = std::vector<std::string>;

// A tool's argument schema as a catalogue gives it.
const char* const LIMIT_SCHEMA = R"({
  "type": "object",
  "properties": {"limit": {"type": "integer", "minimum": 1, "maximum": 12},
                 "query": {"type": "string", "minLength": 1, "maxLength": 2},
                 "mode": {"enum": ["exact", "fuzzy"]},
                 "id": {"type": "string", "pattern": "^[a-z]+:[0-9]+$"}},
  "required": ["limit"],
  "additionalProperties": false
})";

// Rows run against LIMIT_SCHEMA, and an empty list means the instance is valid. A wrong type is
// reported alone: true and 2.5 break no bound of limit, so only type appears.
TEST(SchemaErrors, LocationAndKeywordOfEachFailure) {
  struct Case {
    const char* instance;
    Errors want;
  };
  // The two emoji in query are four UTF-16 units and eight UTF-8 bytes but two code points, so
  // they just meet maxLength 2. Two unknown members, extra and more, give one additionalProperties
  // violation, not two. The last row breaks four rules and fixes their order: properties as the
  // schema lists them, then additionalProperties.
  const Case cases[] = {
      {R"({"limit": 3})", {}},
      {R"({"limit": 3.0})", {"properties/limit/type (type)"}},
      {R"({"limit": 3e0})", {"properties/limit/type (type)"}},
      {R"({"limit": true})", {"properties/limit/type (type)"}},
      {R"({"limit": 13})", {"properties/limit/maximum (maximum)"}},
      {R"({"limit": 0})", {"properties/limit/minimum (minimum)"}},
      {R"({"limit": 2.5})", {"properties/limit/type (type)"}},
      {R"({})", {"required (required)"}},
      {R"([])", {"type (type)"}},
      {R"({"limit": 1, "extra": 1, "more": 2})", {"additionalProperties (additionalProperties)"}},
      {R"({"limit": 1, "query": "\ud83d\ude00\ud83d\ude00"})", {}},
      {R"({"limit": 1, "query": "abc"})", {"properties/query/maxLength (maxLength)"}},
      {R"({"limit": 1, "query": ""})", {"properties/query/minLength (minLength)"}},
      {R"({"limit": 1, "mode": "EXACT"})", {"properties/mode/enum (enum)"}},
      {R"({"limit": 1, "id": "mail:12"})", {}},
      {R"({"limit": 1, "id": "x mail:12"})", {"properties/id/pattern (pattern)"}},
      {R"({"limit": 14, "query": "long", "mode": 1, "x": 0})",
       {"properties/limit/maximum (maximum)", "properties/query/maxLength (maxLength)",
        "properties/mode/enum (enum)", "additionalProperties (additionalProperties)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(errors(LIMIT_SCHEMA, c.instance), c.want) << c.instance;
}

// Builds twenty properties that all fail, so that the cap and the order can be seen apart from
// each other.
TEST(SchemaErrors, AtMostMaxErrorsInSchemaOrder) {
  ordered_json schema = {{"type", "object"}, {"properties", ordered_json::object()}};
  ordered_json instance = ordered_json::object();
  // Values run from 100 to 119, each above the maximum of 5. The names also show the order: sorted
  // by text, p10 would come right after p1, while schema order gives p0 to p7 as the first eight.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "p" + std::to_string(i);
    schema["properties"][name] = {{"type", "integer"}, {"maximum", 5}};
    instance[name] = 100 + i;
  }
  const Schema s = compile(schema);
  const auto eight = s.validate(instance, 8);
  ASSERT_EQ(eight.size(), 8u);
  for (std::size_t i = 0; i < eight.size(); ++i)
    EXPECT_EQ(describe(eight[i]), "properties/p" + std::to_string(i) + "/maximum (maximum)");
  EXPECT_EQ(s.validate(instance, 100).size(), 20u);
  EXPECT_EQ(s.validate(instance, 1).size(), 1u);
  // A cap of 0 gives an empty list even for this invalid instance, so an empty result proves
  // validity only when max_errors is at least 1. is_valid does not depend on the cap.
  EXPECT_TRUE(s.validate(instance, 0).empty());
  EXPECT_FALSE(s.is_valid(instance));
}

// Shows how a location is built when the failing keyword sits behind a reference or inside another
// keyword.
TEST(SchemaErrors, ThroughReferencesAndApplicators) {
  struct Case {
    const char* schema;
    const char* instance;
    Errors want;
  };
  // Locations follow the schema, never the instance: items 5 and 7 both exceed 3 and give the same
  // location twice, with no index. allOf reports the failure inside its branch, while anyOf,
  // oneOf, not and contains report only themselves. A false schema has no keyword to name, so
  // "false" stands in, and at the root the empty location leaves a leading blank. For multipleOf,
  // 0.0075 is 75 steps of 0.0001 and must pass despite binary rounding; 0.00751 is 75.1 steps and
  // must fail.
  const Case cases[] = {
      {R"({"$defs": {"n": {"type": "integer"}}, "properties": {"a": {"$ref": "#/$defs/n"}}})", R"({"a": "x"})",
       {"properties/a/$ref/type (type)"}},
      {R"({"definitions": {"a": {"type": "string"}}, "$ref": "#/definitions/a"})", "1", {"$ref/type (type)"}},
      {R"({"definitions": {"a": {"type": "string"}}, "$ref": "#/definitions/a"})", R"("x")", {}},
      {R"({"allOf": [{"minimum": 2}, {"maximum": 1}]})", "5", {"allOf/1/maximum (maximum)"}},
      {R"({"anyOf": [{"type": "string"}, {"minimum": 9}]})", "5", {"anyOf (anyOf)"}},
      {R"({"oneOf": [{"minimum": 1}, {"maximum": 9}]})", "5", {"oneOf (oneOf)"}},
      {R"({"not": {"type": "integer"}})", "5", {"not (not)"}},
      {R"({"items": {"maximum": 3}})", "[1, 5, 7]", {"items/maximum (maximum)", "items/maximum (maximum)"}},
      {R"({"prefixItems": [{"type": "string"}, {"type": "integer"}], "items": false})", R"(["a", 1, 2])",
       {"items (items)"}},
      {R"({"prefixItems": [{"type": "string"}, false]})", R"(["a", 1])", {"prefixItems/1 (false)"}},
      {R"({"contains": {"const": 2}})", "[1, 3]", {"contains (contains)"}},
      {R"({"patternProperties": {"^x-": {"type": "string"}}})", R"({"x-a": 1, "b": 1})",
       {"patternProperties/^x-/type (type)"}},
      {R"({"additionalProperties": {"type": "string"}, "properties": {"a": true}})", R"({"a": 1, "b": 2})",
       {"additionalProperties/type (type)"}},
      {R"({"required": ["a", "b", "c"]})", R"({"b": 1})", {"required (required)", "required (required)"}},
      {R"({"properties": {"a": false}})", R"({"a": 1})", {"properties/a (false)"}},
      {"false", "1", {" (false)"}},
      {R"({"uniqueItems": true})", R"([1, {"a": 1, "b": 2}, {"b": 2, "a": 1.0}])", {"uniqueItems (uniqueItems)"}},
      {R"({"multipleOf": 0.0001})", "0.0075", {}},
      {R"({"multipleOf": 0.0001})", "0.00751", {"multipleOf (multipleOf)"}},
      {R"({"minProperties": 1, "maxItems": 1})", R"({})", {"minProperties (minProperties)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(errors(c.schema, c.instance), c.want) << c.schema << " / " << c.instance;
}

// Covers comparisons that a detour through double or a loose type check would get wrong.
TEST(SchemaValues, NumbersByValueObjectsRegardlessOfOrder) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // 9007199254740993 is 2^53 + 1 and would round to 2^53 as a double, so it must stay distinct
  // from 9007199254740992.0. In the same way 9223372036854775808 must exceed a maximum one below
  // it, though both round to 2^63. The "a\n" row needs $ to match only at the very end, where
  // PCRE2 by default also accepts the place before a final newline.
  const Case cases[] = {
      {R"({"const": 1})", "1.0", true},
      {R"({"const": 1.0})", "1", true},
      {R"({"const": 1})", "true", false},
      {R"({"const": 0})", "false", false},
      {R"({"enum": [false]})", "0", false},
      {R"({"const": {"a": 1, "b": [2]}})", R"({"b": [2.0], "a": 1})", true},
      {R"({"const": {"a": 1}})", R"({"a": 1, "b": 2})", false},
      {R"({"enum": [[1, 2]]})", "[2, 1]", false},
      {R"({"uniqueItems": true})", "[1, true]", true},
      {R"({"uniqueItems": true})", "[0, false, null, \"0\", [], {}]", true},
      {R"({"uniqueItems": true})", "[18446744073709551615, 1.8446744073709552e19]", true},
      {R"({"uniqueItems": true})", "[9007199254740993, 9007199254740992.0]", true},
      {R"({"uniqueItems": true})", "[9007199254740992, 9007199254740992.0]", false},
      {R"({"type": "integer"})", "18446744073709551615", true},
      {R"({"type": "integer"})", "1.0", false},
      {R"({"type": "number"})", "true", false},
      {R"({"type": ["integer", "null"]})", "null", true},
      {R"({"maximum": 9223372036854775807})", "9223372036854775808", false},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
      {R"({"exclusiveMaximum": 3})", "3.0", false},
      {R"({"multipleOf": 3})", "1e300", false},
      {R"({"multipleOf": 1e-300})", "1e300", true},
      {R"({"multipleOf": 2})", "18446744073709551614", true},
      {R"({"multipleOf": 0.5})", "-7.5", true},
      {R"({"maxLength": 2})", "\"\\u00e9\\u00e9\"", true},
      {R"({"minLength": 3})", "\"\\ud83d\\ude00\\ud83d\\ude00\"", false},
      {R"({"pattern": "\\p{L}{3}"})", "\"x\\u00e9\\u00e8\\u00ea\"", true},
      {R"({"pattern": "^a$"})", "\"a\\n\"", false},
      {R"({"format": "email"})", "\"not an address\"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compile(read(c.schema)).is_valid(read(c.instance)), c.valid) << c.schema << " / " << c.instance;
}

// Each row must be refused, and the location in the exception must point at the offending keyword
// or subschema.
TEST(SchemaCompile, FailsClosedWithTheLocation) {
  struct Case {
    const char* schema;
    const char* location;
  };
  // A bad keyword under $defs is refused even when nothing refers to it. A reference cycle is
  // reported at a schema on the cycle, not at its $ref, so a root that refers to itself gives the
  // empty location. allOf and not stay on the same instance value and so do not break a cycle. In
  // "a~2" the escape is invalid, because a JSON pointer knows only ~0 and ~1.
  const Case cases[] = {
      {R"({"if": {}})", "if"},
      {R"({"properties": {"a": {"then": {}}}})", "properties/a/then"},
      {R"({"items": {"else": true}})", "items/else"},
      {R"({"$defs": {"x": {"dependentRequired": {}}}})", "$defs/x/dependentRequired"},
      {R"({"dependentSchemas": {}})", "dependentSchemas"},
      {R"({"propertyNames": {"maxLength": 3}})", "propertyNames"},
      {R"({"unevaluatedProperties": false})", "unevaluatedProperties"},
      {R"({"unevaluatedItems": false})", "unevaluatedItems"},
      {R"({"contains": {}, "minContains": 2})", "minContains"},
      {R"({"maxContains": 2})", "maxContains"},
      {R"({"$dynamicRef": "#meta"})", "$dynamicRef"},
      {R"({"$dynamicAnchor": "meta"})", "$dynamicAnchor"},
      {R"({"$anchor": "a"})", "$anchor"},
      {R"({"$recursiveRef": "#"})", "$recursiveRef"},
      {R"({"$ref": "http://example.com/schema.json"})", "$ref"},
      {R"({"$ref": "other.json#/a"})", "$ref"},
      {R"({"properties": {"a": {"$ref": "#anchor"}}})", "properties/a/$ref"},
      {R"({"$ref": "#/$defs/missing"})", "$ref"},
      {R"({"$ref": "#/$defs/a~2"})", "$ref"},
      {R"({"$ref": 1})", "$ref"},
      {R"({"$defs": {"a": {"$id": "http://x/a"}}})", "$defs/a/$id"},
      {R"({"$ref": "#"})", ""},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
       "$defs/a"},
      {R"({"not": {"$ref": "#"}})", ""},
      {R"({"type": "int"})", "type"},
      {R"({"type": ["string", "string"]})", "type"},
      {R"({"maxLength": -1})", "maxLength"},
      {R"({"minItems": 1.5})", "minItems"},
      {R"({"maximum": "12"})", "maximum"},
      {R"({"multipleOf": 0})", "multipleOf"},
      {R"({"required": ["a", "a"]})", "required"},
      {R"({"required": "a"})", "required"},
      {R"({"enum": "a"})", "enum"},
      {R"({"uniqueItems": 1})", "uniqueItems"},
      {R"({"items": [{"type": "string"}]})", "items"},
      {R"({"allOf": []})", "allOf"},
      {R"({"properties": {"a": 1}})", "properties/a"},
      {R"({"properties": []})", "properties"},
      {R"({"pattern": "(unclosed"})", "pattern"},
      {R"({"patternProperties": {"[z-a]": true}})", "patternProperties/[z-a]"},
      {"1", ""},
      {R"("object")", ""},
      {"null", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    try {
      compile(read(c.schema));
      // Reached only when compile() returned. Just SchemaError is caught below, so an exception of
      // another type fails the test too and cannot pass for a refusal.
      ADD_FAILURE() << c.schema << ": compiled";
    } catch (const SchemaError& e) {
      EXPECT_EQ(e.location(), c.location) << c.schema;
    }
  }
}

// The ignored words carry content that would be refused if it were read as a schema, such as the
// "if" inside x-internal and inside the unused entry of definitions.
TEST(SchemaCompile, IgnoresAnnotationsAndUnknownWords) {
  const char* schema = R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "$id": "https://example.com/t",
    "$comment": "c", "title": "t", "description": "d", "default": 1, "examples": [1],
    "deprecated": false, "readOnly": true, "writeOnly": false, "format": "date",
    "contentMediaType": "text/plain", "x-internal": {"if": 1}, "definitions": {"unused": {"if": {}}},
    "additionalItems": false, "dependencies": {"a": ["b"]}, "$recursiveAnchor": true,
    "type": "integer"
  })";
  const Schema s = compile(read(schema));
  EXPECT_TRUE(s.is_valid(read("1")));
  // The type keyword beside all the ignored words still has to work, so ignoring them must not
  // switch off the rest.
  EXPECT_FALSE(s.is_valid(read("\"1\"")));
  // A property called like a keyword is a name, not a keyword.
  EXPECT_TRUE(compile(read(R"({"properties": {"if": {"type": "string"}, "$ref": {}}})")).is_valid(read(R"({"if": "x"})")));
}

// (a+)+ can split a run of n letters in 2^(n-1) ways, and a backtracking search may try them all
// before giving up.
TEST(SchemaBounds, RunawayPatternIsAPatternFailure) {
  const Schema s = compile(read(R"({"properties": {"a": {"pattern": "(a+)+$"}}})"));
  // The closing b makes $ fail after every split, which brings out the worst case.
  ordered_json instance = {{"a", std::string(20000, 'a') + "b"}};
  const auto started = std::chrono::steady_clock::now();
  const auto got = s.validate(instance);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), "properties/a/pattern (pattern)");
  // Generous: a search without limits would run for ages, not seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Without the b the greedy first try matches, so the limits must not refuse a text merely for
  // its 20,000 characters.
  EXPECT_TRUE(s.is_valid(ordered_json{{"a", std::string(20000, 'a')}}));
}

// Feeds in depths and widths that would exhaust the stack or take quadratic time if handled
// naively.
TEST(SchemaBounds, DeepAndWideValuesStayBounded) {
  // 100,000 nested arrays against a recursive schema: refused, no overflow.
  ordered_json deep = ordered_json::array();
  // Wraps from the inside out. The moves matter: a copy on each pass would duplicate the whole
  // nest so far.
  for (int i = 0; i < 100000; ++i) {
    ordered_json outer = ordered_json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // This recursion compiles, unlike the cycles in FailsClosedWithTheLocation, because items steps
  // into the instance before the reference comes round again.
  const Schema tree = compile(read(R"({"$defs": {"t": {"type": "array", "items": {"$ref": "#/$defs/t"}}},
                                       "$ref": "#/$defs/t"})"));
  // Every level is an array, so the shape fits the schema; the one violation comes from the depth
  // and names $ref, the keyword that recurses.
  const auto got = tree.validate(deep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].keyword, "$ref");
  EXPECT_FALSE(tree.is_valid(deep));

  // Values compared deeper than the limit never count as equal or unique.
  ordered_json nested = 1;
  for (int i = 0; i < 600; ++i) nested = ordered_json::array({nested});
  // The two items plainly differ, yet the result is invalid: a comparison that cannot be finished
  // counts against the instance.
  EXPECT_FALSE(compile(read(R"({"uniqueItems": true})")).is_valid(ordered_json::array({nested, 2})));
  ordered_json const_schema = ordered_json::object();
  const_schema["const"] = nested;
  // A const value too deep to compare is refused up front instead of at each validation.
  EXPECT_THROW(compile(const_schema), SchemaError);

  // A schema 100,000 levels deep is refused at compile.
  ordered_json deep_schema = {{"type", "array"}};
  for (int i = 0; i < 100000; ++i) {
    ordered_json outer = ordered_json::object();
    outer["items"] = std::move(deep_schema);
    deep_schema = std::move(outer);
  }
  EXPECT_THROW(compile(deep_schema), SchemaError);

  // 100,000 items: each checked, unique ones found in one pass.
  ordered_json wide = ordered_json::array();
  for (int i = 0; i < 100000; ++i) wide.push_back(i);
  EXPECT_TRUE(compile(read(R"({"items": {"type": "integer"}, "uniqueItems": true})")).is_valid(wide));
  // 99999.0 equals the integer 99999 already in the list, so it is a duplicate by value.
  wide.push_back(99999.0);
  EXPECT_EQ(compile(read(R"({"uniqueItems": true})")).validate(wide).size(), 1u);
  // All but the values 0 to 10 exceed the maximum, which is 99,990 items; the list still stops at
  // eight.
  EXPECT_EQ(compile(read(R"({"items": {"maximum": 10}})")).validate(wide, 8).size(), 8u);
}

// Four threads share one Schema and both instances, and each alternates a passing and a failing
// check.
TEST(SchemaBounds, OneSchemaServesSeveralThreads) {
  const Schema s = compile(read(LIMIT_SCHEMA));
  const ordered_json good = read(R"({"limit": 2, "id": "mail:1"})");
  const ordered_json bad = read(R"({"limit": 2, "id": "mail:x"})");
  // One counter per thread: each thread writes only its own element, so no lock is needed.
  std::vector<int> wrong(4, 0);
  {
    // The jthreads join when this block ends, so the counters are final before they are compared.
    // t is captured by value because the loop changes it while threads start.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          if (!s.is_valid(good)) ++wrong[t];
          const auto got = s.validate(bad);
          if (got.size() != 1 || describe(got[0]) != "properties/id/pattern (pattern)") ++wrong[t];
        }
      });
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Places the marker text as a wrong-typed value, as an unknown member name and as an over-long
// string, the three ways instance text could slip into a violation here.
TEST(SchemaErrors, NoInstanceValueInAnyError) {
  const Schema s = compile(read(LIMIT_SCHEMA));
  const auto got = s.validate(read(R"({"limit": "SECRET", "SECRET-KEY": 1, "query": "SECRETSECRET"})"));
  // Without this an empty result would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_FALSE(got.empty());
  for (const auto& v : got) {
    EXPECT_EQ(v.location.find("SECRET"), std::string::npos);
    EXPECT_EQ(v.keyword.find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavio::util::jsonschema
